// Duplicate sets: pairs are compared by the 5' positions and strands of both
// ends, single reads by their own; the best-scored copy of each set survives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/readproc/dedup.h"
#include "base/profile.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

namespace {

// Decides which reads of one window are duplicates and reports them through the sets and tallies
// in MarkDupArgs. markDup joins mates found in the list, completes distant pairs from the
// score-info records, and reduces each pair to a PairEnds entry whose fields can be compared.
// Sorting puts equal entries side by side with the best last, so one look at the next neighbour
// decides each. Reads left without a usable mate become FragmentEnd entries and are judged after
// the pairs, because they must first be checked against the ends of the surviving ones.
struct FragmentEnd {
  int32_t library;
  uint32_t pos;
  int32_t score;
  int32_t ordinal;
  int8_t strand;
  uint8_t duplicate;
  uint8_t hasMappedMate;
  Read* read;
};

// One end of a surviving pair. Library is not part of the key because markDup keeps a separate set
// for each library.
struct EndKey {
  uint32_t pos;
  int32_t strand;
  bool operator<(const EndKey& o) const { return pos != o.pos ? pos < o.pos : strand < o.strand; }
};

// An entry has at least one of its two reads, and mates share a name, so either read will do.
const char* recordName(const PairEnds& p) { return p.read1 ? p.read1->name : p.read2->name; }
// When the lower end is not in the window, its start is taken from the mate position stored in the
// read that is.
uint32_t lowerStart(const PairEnds& p) { return p.read1 ? p.read1->pos : p.read2->mpos; }

// Returns the root of i and shortens the path on the way by pointing each visited node at its
// grandparent. In the chain 0, 1, 2, 3 a search from 0 links 0 to 2 and returns 3.
int unionFind(std::vector<int>& parent, int i) {
  while (parent[size_t(i)] != i) {
    parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    i = parent[size_t(i)];
  }
  return i;
}

}  // namespace

// The name needs at least four colons after its first character, and its last three fields must be
// whole numbers. "M:1:FC:2:1101:1500:2000" gives tile 1101, x 1500 and y 2000. The outputs may be
// partly written even when the result is false.
bool parseOpticalName(const char* name, int* tile, int* x, int* y) {
  if (!name || !*name) return false;
  int colons = 0;
  for (const char* p = name + 1; *p; p++)
    if (*p == ':') colons++;
  if (colons <= 3) return false;
  // The text after the third ':' from the end.
  const char* p = name + strlen(name);
  int seen = 0;
  while (p > name + 1) {
    --p;
    if (*p == ':' && ++seen == 3) break;
  }
  char tail;
  // The extra character catches trailing text: "2000/1" as the last field makes sscanf return 4,
  // so the name is rejected.
  return sscanf(p + 1, "%d:%d:%d%c", tile, x, y, &tail) == 3;
}

// Takes one run of n equal pairs and counts those lying close to another on the same tile of the
// same read group. Only the pass owning the first entry's read1 counts the run, so passes that
// merely see it as context return 0.
int countOpticalDups(const PairEnds* r, int n, uint32_t lb, uint32_t pb, uint32_t pe, int d) {
  if (!r[0].read1 || !ownedRead(r[0].read1, lb, pb, pe)) return 0;
  std::map<std::pair<const ReadGroup*, int16_t>, std::vector<std::pair<int, int>>> groups;
  for (int i = 0; i < n; i++) {
    const Read* rd = r[i].read1 ? r[i].read1 : r[i].read2;
    if (!rd) continue;
    int tile, x, y;
    if (!parseOpticalName(rd->name, &tile, &x, &y)) continue;
    groups[{rd->readGroup, int16_t(tile)}].emplace_back(x, y);
  }
  int total = 0;
  for (auto& [key, pts] : groups) {
    if (key.second < 0) continue;
    std::sort(pts.begin(), pts.end());
    std::vector<int> parent(pts.size());
    std::iota(parent.begin(), parent.end(), 0);
    int clusters = int(pts.size());
    for (size_t i = 0; i < pts.size(); i++)
      for (size_t j = i + 1; j < pts.size() && int64_t(pts[j].first) - pts[i].first <= d; j++) {
        if (std::llabs(int64_t(pts[j].second) - pts[i].second) > d) continue;
        int a = unionFind(parent, int(i)), b = unionFind(parent, int(j));
        if (a != b) {
          parent[size_t(a)] = b;
          clusters--;
        }
      }
    // Each cluster keeps one original. With d at 100, the points (1000,1000), (1080,1050) and
    // (1160,1100) form one cluster through the middle point, although the outer two are 160 apart,
    // and add 2.
    total += int(pts.size()) - clusters;
  }
  return total;
}

void markDup(const MarkDupArgs& a) {
  std::vector<Read*>& list = *a.list;
  // An empty list ends here, as the window's contig is read from list[0] further down.
  if (list.empty()) return;
  static ProfileCounter* markCounter = get_profile_counter("markDup");
  static ProfileCounter* pairCounter = get_profile_counter("find_pairEnds");
  ProfileTimer timer(markCounter);
  const Dedup::Param& p = *a.param;
  const bool fixOn = a.fixes != nullptr;
  DedupCounters& counters = *a.counters;

  // 1. counters of the owned reads
  for (Read* r : list) {
    if (!ownedRead(r, a.lb, a.pb, a.pe)) continue;
    auto& c = counters[size_t(a.algo->libraryOf(r))];
    c["reads"]++;
    // Chimeric reads are counted in addition to the class chosen below, in which each read falls
    // into exactly one group.
    if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) c["chimeric_paired"]++;
    if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))
      c["secondary_supplementary"]++;
    else if (r->flag & BAM_FUNMAP)
      c["unmapped"]++;
    else if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
      c["paired"]++;
    else
      c["unpaired"]++;
  }

  // 2. candidates and ordinals
  const uint32_t mask = 0x900u | (fixOn ? 0u : 0x4u);
  std::vector<Read*> cand;
  std::map<Read*, int32_t> ordinal;
  // Ordinals count from the first read at or after pb, so reads before it get negative ones: with
  // head at 3, the read at index 1 has ordinal -2. This relies on the list being in position
  // order.
  size_t head = 0;
  while (head < list.size() && list[head]->pos < a.pb) head++;
  for (size_t i = 0; i < list.size(); i++) {
    ordinal[list[i]] = int32_t(int64_t(i) - int64_t(head));
    // Secondary and supplementary records never compete. Unmapped reads are kept only when mate
    // corrections are on, because they may need correcting too.
    if (!(list[i]->flagWord() & mask)) cand.push_back(list[i]);
  }
  auto ord = [&](Read* r) {
    auto it = ordinal.find(r);
    return it == ordinal.end() ? 0 : it->second;
  };
  const int32_t windowContig = readContigIndex(list[0]);
  auto fivePrime = [&](Read* r) { return uint32_t(readUnclippedFivePrime(*r, p.clip != 0)); };

  // A read whose end of its fragment has a second record among the
  // candidates has no mate, not even a distant one (step 5).
  std::unordered_set<const Read*> endTwice;
  {
    // This must run before the mates are extracted: the answers are matched to cand by index, and
    // the extraction changes cand.
    const std::vector<bool> twice = endsSeenTwice(cand);
    for (size_t i = 0; i < cand.size(); ++i)
      if (twice[i]) endTwice.insert(cand[i]);
  }

  // 3. pairs
  std::vector<Read*> pairs;
  {
    ProfileTimer tp(pairCounter);
    extractMatePairs(cand, pairs, fixOn ? 0u : uint32_t(BAM_FMUNMAP));
  }
  // The same vector under a new name: from here on it holds the reads that found no mate, and step
  // 4 may append to it.
  std::vector<Read*>& singles = cand;
  std::vector<PairEnds> ends;
  // Each pair yields either one entry or at most one more single, and each single at most one
  // entry, so this is enough room.
  ends.reserve(pairs.size() / 2 + singles.size());

  // 4.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Read* A = pairs[i];
    Read* B = pairs[i + 1];
    if (fixOn) {
      fixMatePair(*a.fixes, A, B, a.lb, a.pb, a.pe);
      bool am = !(A->flag & BAM_FUNMAP), bm = !(B->flag & BAM_FUNMAP);
      // Possible only with corrections on, since unmapped reads are otherwise filtered out above.
      // The mapped read of such a pair is judged alone in step 5.
      if (!am || !bm) {
        if (am) singles.push_back(A);
        if (bm) singles.push_back(B);
        continue;
      }
    }
    uint32_t pa = fivePrime(A), pb5 = fivePrime(B);
    // The end with the lower 5' position comes first, so copies of a fragment give the same key
    // whichever mate is listed first. With A at 500 and B at 420, B becomes read1.
    Read* r1 = pb5 < pa ? B : A;
    Read* r2 = r1 == A ? B : A;
    PairEnds e{};
    e.library = a.algo->libraryOf(A);
    e.read1 = r1;
    e.read2 = r2;
    e.pos1 = r1 == A ? pa : pb5;
    e.pos2 = r1 == A ? pb5 : pa;
    e.mateContig = mateContigIndex(r1);
    e.score = readQualityScore(*A) + readQualityScore(*B);
    // Bit 0 is the strand of the first end and bit 1 that of the second, so forward then reverse
    // gives 2.
    e.orientation = int8_t(((r1->flag & BAM_FREVERSE) ? 1 : 0) | ((r2->flag & BAM_FREVERSE) ? 2 : 0));
    e.ordinal = ord(r1);
    ends.push_back(e);
  }

  // 5. singles
  std::vector<Read*> fragments;
  for (Read* R : singles) {
    if (!(R->flag & BAM_FPAIRED) || (!fixOn && (R->flag & BAM_FMUNMAP))) {
      fragments.push_back(R);
      continue;
    }
    bool looked = false;
    const MateRecord* M = lookupMateInfo(p, *a.mateInfo, R, &looked, endTwice.count(R) != 0);
    // No lookup means the mate should have been in the window but was not paired, so the read is
    // compared by its own end only.
    if (!looked) {
      fragments.push_back(R);
      continue;
    }
    const int8_t strand = (R->flag & BAM_FREVERSE) ? 1 : 0;
    const int8_t mstrand = (R->flag & BAM_FMREVERSE) ? 1 : 0;
    if (fixOn) {
      if (!M) {
        if (!(R->flag & BAM_FUNMAP)) fragments.push_back(R);
        continue;
      }
      // The correction is made before the unmapped test, so that an unmapped read still gets its
      // mate fields fixed although it takes no part in the comparison.
      fixMateFromInfo(*a.fixes, R, *M, a.lb, a.pb, a.pe);
      if (R->flag & BAM_FUNMAP) continue;
      if (M->flagWord & BAM_FUNMAP) {
        fragments.push_back(R);
        continue;
      }
    } else if (!M) {
      // The mate is distant and has no record, so its end is unknown. mateMissing keeps the entry
      // from being marked in step 7, yet its known end still counts as that of a surviving pair.
      PairEnds e{};
      e.library = a.algo->libraryOf(R);
      e.read1 = R;
      e.pos1 = fivePrime(R);
      e.pos2 = 0;
      e.orientation = int8_t(strand | (mstrand << 1));
      e.ordinal = ord(R);
      e.score = readQualityScore(*R);
      e.mateContig = mateContigIndex(R);
      e.mateMissing = 1;
      if (e.mateContig < windowContig) {
        e.pos2 = e.pos1;
        e.pos1 = 0;
        e.orientation = int8_t(mstrand | (strand << 1));
        e.ordinal = 0;
        e.read1 = nullptr;
        e.read2 = R;
      }
      ends.push_back(e);
      continue;
    }
    PairEnds e{};
    e.library = a.algo->libraryOf(R);
    e.read1 = R;
    e.pos1 = fivePrime(R);
    // Without clipping, the mate's aligned end is used. The stored end is exclusive, so a reverse
    // mate with end 1100 has its 5' base at 1099.
    if (p.clip)
      e.pos2 = uint32_t(M->fivePrime);
    else
      e.pos2 = mstrand ? uint32_t(M->end - 1) : R->mpos;
    e.orientation = int8_t(strand | (mstrand << 1));
    e.ordinal = ord(R);
    e.score = readQualityScore(*R) + M->score;
    e.mateContig = mateContigIndex(R);
    // The ends are put in the order the mate's own window would use. A reverse read at 9000 with a
    // forward mate at 2000 becomes 2000, 9000 with orientation 2, just as when seen from the mate,
    // so both windows compare the same key.
    if (e.mateContig < windowContig || (e.mateContig == windowContig && e.pos2 < e.pos1)) {
      std::swap(e.pos1, e.pos2);
      e.orientation = int8_t(mstrand | (strand << 1));
      e.ordinal = M->ordinal;
      e.read1 = nullptr;
      e.read2 = R;
    }
    ends.push_back(e);
  }

  // 6. sort the pairs
  const bool tie = p.nameTieBreak != 0;
  // The fields up to pos2 bring copies together, and the rest order them from worst to best, as
  // the last of a run survives. Scores 900, 1200 and 1100 end up as 900, 1100, 1200. On equal
  // scores the name tie-break, when on, keeps the alphabetically smallest name.
  std::sort(ends.begin(), ends.end(), [tie](const PairEnds& x, const PairEnds& y) {
    if (x.library != y.library) return x.library < y.library;
    if (x.pos1 != y.pos1) return x.pos1 < y.pos1;
    if (x.orientation != y.orientation) return x.orientation < y.orientation;
    if (x.mateContig != y.mateContig) return x.mateContig < y.mateContig;
    if (x.pos2 != y.pos2) return x.pos2 < y.pos2;
    if (x.score != y.score) return x.score < y.score;
    if (tie) {
      int c = strcmp(recordName(x), recordName(y));
      if (c != 0) return c > 0;
    }
    uint32_t sx = lowerStart(x), sy = lowerStart(y);
    if (sx != sy) return sx < sy;
    // A larger ordinal sorts first, so the copy that comes earliest in the list is kept.
    if (x.ordinal != y.ordinal) return x.ordinal > y.ordinal;
    return strcmp(recordName(x), recordName(y)) > 0;
  });

  // 7. mark
  for (size_t i = 0; i + 1 < ends.size(); i++) {
    const PairEnds& x = ends[i];
    const PairEnds& y = ends[i + 1];
    if (x.library == y.library && x.mateContig == y.mateContig && x.orientation == y.orientation &&
        x.pos1 == y.pos1 && x.pos2 == y.pos2 && !x.mateMissing && !y.mateMissing)
      ends[i].duplicate = 1;
  }

  // 8. runs, optical duplicates, duplicate set and surviving pair ends
  std::vector<int64_t> optical(counters.size(), 0);
  std::vector<std::set<EndKey>> pairKeys(counters.size());
  size_t runStart = 0;
  for (size_t i = 0; i < ends.size(); i++) {
    PairEnds& e = ends[i];
    // The first unmarked entry is the survivor and closes the run. With marks 0, 1, 1, 0 the first
    // entry is a run of one and the other three form a run of three.
    if (!e.duplicate) {
      size_t n = i + 1 - runStart;
      if (n >= 2 && a.opticalPixDist > 0) {
        int k = countOpticalDups(&ends[runStart], int(n), a.lb, a.pb, a.pe, a.opticalPixDist);
        size_t lib = size_t(ends[runStart].library);
        optical[lib] += k;
        if (k > 0) (*a.histograms)[lib].add(double(k));
      }
      runStart = i + 1;
    }
    // Only reads present in the list can be marked; a distant mate is null here.
    if (e.duplicate) {
      if (e.read1) a.dupSet->insert(e.read1);
      if (e.read2) a.dupSet->insert(e.read2);
    } else {
      auto& keys = pairKeys[size_t(e.library)];
      // Only ends whose read is in the list are stored. An absent mate may lie on another contig,
      // and the key holds no contig to tell them apart.
      if (e.read1) keys.insert(EndKey{e.pos1, e.orientation & 1});
      if (e.read2) keys.insert(EndKey{e.pos2, (e.orientation >> 1) & 1});
    }
  }
  // 9.
  for (size_t lib = 0; lib < counters.size(); lib++) counters[lib]["optical_dup"] += uint64_t(optical[lib]);

  // 10. fragments
  std::vector<FragmentEnd> frags;
  for (Read* R : fragments) {
    const int32_t lib = a.algo->libraryOf(R);
    const uint32_t pos = fivePrime(R);
    const int8_t strand = (R->flag & BAM_FREVERSE) ? 1 : 0;
    const bool hasMappedMate = R->mateContigName() && !(R->flag & BAM_FMUNMAP);
    // A read without a mapped mate loses to a surviving pair sharing its end, whatever the scores,
    // and takes no further part.
    if (!hasMappedMate && pairKeys[size_t(lib)].count(EndKey{pos, strand})) {
      a.dupSet->insert(R);
      continue;
    }
    frags.push_back(FragmentEnd{lib, pos, readQualityScore(*R), ord(R), strand, 0, uint8_t(hasMappedMate), R});
  }
  // 11.
  std::sort(frags.begin(), frags.end(), [tie](const FragmentEnd& x, const FragmentEnd& y) {
    if (x.library != y.library) return x.library < y.library;
    if (x.pos != y.pos) return x.pos < y.pos;
    if (x.strand != y.strand) return x.strand < y.strand;
    // Reads with a mapped mate sort last, so they outrank mateless reads at the same end before
    // score is considered.
    if (x.hasMappedMate != y.hasMappedMate) return x.hasMappedMate < y.hasMappedMate;
    if (x.score != y.score) return x.score < y.score;
    if (tie) return strcmp(x.read->name, y.read->name) > 0;
    return x.ordinal > y.ordinal;
  });
  // 12.
  for (size_t i = 0; i + 1 < frags.size(); i++) {
    // A read whose mate is mapped is never marked here but can displace others. Mateless reads
    // scoring 300 and 500 beside one with a mapped mate scoring 100 are both marked.
    const FragmentEnd& x = frags[i];
    const FragmentEnd& y = frags[i + 1];
    if (x.library == y.library && x.pos == y.pos && x.strand == y.strand && !x.hasMappedMate)
      a.dupSet->insert(x.read);
  }
}
