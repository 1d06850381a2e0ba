// The counting side of CoverageMetrics: per window, the read bases (and
// deletions) covering every position per read group, mate overlaps counted
// once on request, then per locus the total and group depths, the per-locus
// line and the shard's histograms.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "algo/metrics/coverage_metrics.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

// Counters for one locus when base counts are printed. Slot 0 is the depth, and the slots after it
// follow the order of BaseIndex, so the table, countBlock and writeLocus must change together.
constexpr int kFields = 7;  // depth, A, C, G, T, N, D

// A, C, G, T, N, D (either case) -> 1..6 (the counter after depth); any other
// letter counts as N.
struct BaseIndex {
  uint8_t of[256];
  BaseIndex() {
    // Everything starts as N, and the known letters then overwrite their own entries, so no byte
    // value can index past the seven counters.
    for (int i = 0; i < 256; i++) of[i] = 5;
    const char* up = "ACGTND";
    const char* lo = "acgtnd";
    for (int i = 0; i < 6; i++) {
      of[uint8_t(up[i])] = uint8_t(i + 1);
      of[uint8_t(lo[i])] = uint8_t(i + 1);
    }
  }
};
const BaseIndex& baseIndex() {
  static const BaseIndex t;
  return t;
}

// True when no byte of q[0, n) has its high bit set.
bool qualitiesBelow128(const uint8_t* q, int64_t n) {
  // All bytes are ORed together and the high bits tested once at the end. The tail bytes land in
  // the lowest byte of the word, whose high bit the mask also covers. An empty range gives true.
  uint64_t any = 0;
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, q + k, 8);
    any |= w;
  }
  for (; k < n; k++) any |= q[k];
  return !(any & 0x8080808080808080ull);
}

// Digits are written backwards from the end of the buffer. Negating v + 1 and adding the one back
// as unsigned keeps the smallest int64_t from overflowing. The do loop makes zero print as "0".
void appendInt(std::string& s, int64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  const bool neg = v < 0;
  uint64_t u = neg ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) *--p = '-';
  s.append(p, size_t(e - p));
}

// "%.2f" of depth / n, without printf on the per-locus path. A value exactly
// halfway in decimal may not be halfway in binary, so those few go through
// printf, which rounds the binary value.
void appendAverage(std::string& s, int64_t depth, int64_t n) {
  if (n <= 0) {
    s += "0.00";
    return;
  }
  // Works in hundredths with an integer remainder: depth 5 over 3 groups gives 500 / 3 = 166
  // remainder 2, and as 2 * 2 > 3 it rounds up to 167, printed as "1.67".
  const int64_t scaled = depth * 100, q = scaled / n, rem = scaled % n;
  // The exact decimal tie. 201 / 200 is 1.005, but the nearest double lies just below it, so
  // printf gives "1.00" where rounding up here would give "1.01".
  if (2 * rem == n && n > 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", double(depth) / double(n));
    s += buf;
    return;
  }
  const int64_t v = q + (2 * rem > n ? 1 : 0);
  appendInt(s, v / 100);
  s += '.';
  s += char('0' + (v % 100) / 10);
  s += char('0' + v % 10);
}

}  // namespace

CoverageMetrics::Engine::Engine(WalkerContext* c, CoverageMetrics* a)
    : Algo::Engine(c, a), cm(a), fields(a->printBaseCounts ? kFields : 1) {
  // Builds the shared table now rather than in the middle of the first count.
  baseIndex();
}

// The stream is still open here only if takeResult did not get to close it, for instance after an
// exception.
CoverageMetrics::Engine::~Engine() {
  if (tmp) {
    std::fclose(tmp);
    tmp = nullptr;
  }
}

void CoverageMetrics::Engine::beginShard() {
  Algo::Engine::beginShard();
  stats = CoverageStats();
  digest = IntervalDigest();
  // Left empty when no per-locus output is wanted. In that case tmp also stays null, which is what
  // countLoci and process test before they write.
  tmpPath.clear();
  if (cm->omitBaseOutput) return;
  tmpPath = tempfile(cm->outputPath, 0);
  // A failed run leaves no shard file behind.
  tmp = outputs::open_stream(tmpPath, "w");
  if (!tmp) {
    // errno is saved first because building the message may change it.
    const int e = errno;
    throw std::runtime_error(cm->name + ": Cannot open file " + cm->outputPath + ", " + std::strerror(e));
  }
}

Algo::Result* CoverageMetrics::Engine::takeResult() {
  auto* r = new Result;
  if (tmp) {
    // The fwrite calls in process and writeLocus do not look at their results. A failed write
    // stays recorded in the stream's error flag and surfaces here, before the result is handed
    // over.
    const bool bad = std::fflush(tmp) != 0 || std::ferror(tmp);
    const int e = errno;
    const bool closeFailed = std::fclose(tmp) != 0;
    tmp = nullptr;
    if (bad || closeFailed) {
      delete r;
      throw std::runtime_error(
          qv::format(ERRFMT("Failed to close file %s: %s\n"), cm->outputPath.c_str(), std::strerror(bad ? e : errno)));
    }
  }
  r->tmpPath = tmpPath;
  // Must run before stats is moved out: digestPiece may turn the counts into a finished interval
  // in digest and leave stats empty, and then own is false.
  r->own = !digestPiece();
  r->stats = std::move(stats);
  stats = CoverageStats();
  r->digest = std::move(digest);
  digest = IntervalDigest();
  return r;
}

bool CoverageMetrics::Engine::digestPiece() {
  // A piece that is its interval whole finishes it here; one cut by a shard
  // border is completed by the merge, which joins its pieces.
  const Shard& s = context->shard;
  const TraversalItem* item = s.source;
  // With an interval of 100 to 200, a shard of 100 to 200 finishes it here, while a shard of 100
  // to 150 returns false and keeps its raw counts in stats.
  if (!item || s.start != item->begin || s.end != item->end) return false;
  cm->digestInterval(item->contig, item->begin, item->end, stats, digest);
  // The counts now live in the digest. Left in place, they would be added again to the next
  // interval.
  stats = CoverageStats();
  return true;
}

Algo::Result* CoverageMetrics::Engine::endItem() {
  // The per-locus lines stay in the shard's file, appended with its last
  // piece. A finished interval waits in the digest for the next result.
  if (digestPiece()) return nullptr;
  auto* r = new Result;
  r->stats = std::move(stats);
  stats = CoverageStats();
  r->digest = std::move(digest);
  digest = IntervalDigest();
  return r;
}

bool CoverageMetrics::Engine::mapqPasses(const Read& r) const {
  return int32_t(r.mapq) >= cm->minMapQual && int32_t(r.mapq) <= cm->maxMapQual;
}

void CoverageMetrics::Engine::collectBlocks(const Read& r, uint32_t begin, uint32_t last,
                                            std::vector<Block>& out) const {
  out.clear();
  // A local copy of the window, which clipToFragment may narrow for this read. Nothing is
  // collected if no part of it remains.
  uint32_t wb = begin, we = last;
  // Past a short fragment's end a read shows adapter, not genome.
  clipToFragment(r, wb, we);
  if (we <= wb) return;
  CigarBlock b;
  r.initBlocks(b, wb, we, 1 | 4);
  while (r.nextBlock(b))
    if (b.refEnd > b.refBegin) out.push_back(Block{b.kind, b.refBegin, b.refEnd, b.readBegin});
}

// Counts [from, to) of one block of r by the block rule.
void CoverageMetrics::Engine::countBlock(const Read& r, const Block& b, int64_t from, int64_t to) {
  // Empty ranges are expected, since countPair passes them when a block has no part before the
  // overlap. The range must lie inside the current window, because the indexes below are not
  // checked. A read without a read group is counted nowhere.
  if (to <= from || !r.readGroup || !mapqPasses(r)) return;
  // Counters are laid out by read group, then position, then field. This is the start of the read
  // group's part.
  int32_t* c = counts.data() + size_t(r.readGroup->index) * winLen * size_t(fields);
  if (b.kind == 4) {
    if (cm->ignoreDelSites) return;
    if (fields == 1) {
      if (cm->includeDel) {
        // A range is stored as a step up at its start and a step down past its end, and countLoci
        // turns the steps into depths. In a window starting at 100, the range 103 to 106 adds 1 at
        // slot 3 and takes 1 at slot 6, giving depth 1 at slots 3, 4 and 5. The extra slot per
        // read group takes the step down of a range that reaches the window's end.
        int32_t* d = steps.data() + size_t(r.readGroup->index) * (winLen + 1);
        d[from - winBegin]++;
        d[to - winBegin]--;
      }
      return;
    }
    for (int64_t p = from; p < to; p++) {
      int32_t* x = c + size_t(p - winBegin) * kFields;
      // The deletion counter always rises, but the depth includes deletions only on request, so
      // the letter counters and D can add up to more than the depth.
      x[6]++;
      if (cm->includeDel) x[0]++;
    }
    return;
  }
  // Read offsets of [from, to) and the window's counters from `from` on.
  const uint8_t* quals = r.quals + (b.readBegin + (from - b.begin));
  const int64_t n = to - from;
  const int32_t minQ = cm->minBaseQual, maxQ = cm->maxBaseQual;
  if (fields == 1) {
    // The default quality range passes every stored quality (a missing one
    // is 0xFF): the whole block is then one step up and one down.
    if (minQ <= 0 && maxQ >= 127 && qualitiesBelow128(quals, n)) {
      int32_t* d = steps.data() + size_t(r.readGroup->index) * (winLen + 1);
      d[from - winBegin]++;
      d[to - winBegin]--;
      return;
    }
    // Bases that need a quality test go straight into counts. Both ways can be used within one
    // window, because countLoci adds the running sum of the steps on top.
    int32_t* x = c + (from - winBegin);
    for (int64_t k = 0; k < n; k++) x[k] += int32_t(quals[k]) >= minQ && int32_t(quals[k]) <= maxQ;
    return;
  }
  const uint8_t* idx = baseIndex().of;
  const char* bases = r.bases + (b.readBegin + (from - b.begin));
  for (int64_t k = 0; k < n; k++) {
    const int32_t q = quals[k];
    if (q < minQ || q > maxQ) continue;
    int32_t* x = c + size_t(from + k - winBegin) * kFields;
    x[idx[uint8_t(bases[k])]]++;
    x[0]++;
  }
}

// Walks the block lists of two mates side by side in reference order. Stretches covered by one
// mate are counted for that mate, and stretches where aligned blocks of both overlap are counted
// at most once per position.
void CoverageMetrics::Engine::countPair(const Read& first, const Read& second, uint32_t begin, uint32_t last) {
  collectBlocks(first, begin, last, blocksA);
  collectBlocks(second, begin, last, blocksB);
  // When true, the overlap belongs to the first read alone, and the second read's bases there are
  // not consulted even if the first's fail the filters.
  const bool fromFirst = cm->countType == 1 || first.pos == second.pos;
  size_t i = 0, j = 0;
  while (i < blocksA.size() || j < blocksB.size()) {
    if (i >= blocksA.size()) {
      countBlock(second, blocksB[j], blocksB[j].begin, blocksB[j].end);
      j++;
      continue;
    }
    if (j >= blocksB.size()) {
      countBlock(first, blocksA[i], blocksA[i].begin, blocksA[i].end);
      i++;
      continue;
    }
    Block& a = blocksA[i];
    Block& b = blocksB[j];
    // A deletion is counted for its own read and never matched against the mate's blocks. The
    // mate's block stays where it is for the next round.
    if (a.kind == 4) {
      countBlock(first, a, a.begin, a.end);
      i++;
      continue;
    }
    if (b.kind == 4) {
      countBlock(second, b, b.begin, b.end);
      j++;
      continue;
    }
    if (b.begin >= a.end) {
      countBlock(first, a, a.begin, a.end);
      i++;
      continue;
    }
    if (b.end <= a.begin) {
      countBlock(second, b, b.begin, b.end);
      j++;
      continue;
    }
    // For blocks 100 to 150 and 120 to 170 the overlap is 120 to 150. The first read counts 100 to
    // 120 alone, the second has nothing before the overlap, and its remaining 150 to 170 is
    // handled in a later round.
    const int64_t s = std::max(a.begin, b.begin), e = std::min(a.end, b.end);
    countBlock(first, a, a.begin, s);
    countBlock(second, b, b.begin, s);
    if (fromFirst) {
      countBlock(first, a, s, e);
    } else {
      // The loop below bypasses countBlock, so the mapping quality and read group tests have to be
      // made here for each mate.
      const bool mf = mapqPasses(first) && first.readGroup, ms = mapqPasses(second) && second.readGroup;
      if (mf || ms) {
        const uint8_t* idx = baseIndex().of;
        for (int64_t p = s; p < e; p++) {
          const int32_t oa = a.readBegin + int32_t(p - a.begin), ob = b.readBegin + int32_t(p - b.begin);
          // Mates that disagree on the letter count for neither read. Where they agree, the first
          // read gets the count if its quality passes, otherwise the second, in that read's own
          // read group.
          if (first.bases[oa] != second.bases[ob]) continue;
          const int32_t qa = first.quals[oa], qb = second.quals[ob];
          const Read* who = nullptr;
          if (mf && qa >= cm->minBaseQual && qa <= cm->maxBaseQual)
            who = &first;
          else if (ms && qb >= cm->minBaseQual && qb <= cm->maxBaseQual)
            who = &second;
          if (!who) continue;
          int32_t* x =
              counts.data() + (size_t(who->readGroup->index) * winLen + size_t(p - winBegin)) * size_t(fields);
          if (fields == kFields) x[idx[uint8_t(first.bases[oa])]]++;
          x[0]++;
        }
      }
    }
    // Both blocks continue after the overlap, their read offsets with them.
    a.readBegin += int32_t(e - a.begin);
    // Moved only after readBegin, whose step is measured from the old begin.
    a.begin = e;
    b.readBegin += int32_t(e - b.begin);
    b.begin = e;
    // The overlap ends where the shorter block ends, so at least one block is used up each round
    // and the loop must finish.
    if (a.begin >= a.end) i++;
    if (b.begin >= b.end) j++;
  }
}

void CoverageMetrics::Engine::process(uint32_t begin, uint32_t end) {
  regionBegin = end;
  if (end <= begin) return;
  const char* contig = context->shard.contig;
  // The reference is fetched with a margin of 200 bases on both sides, cut at the contig start.
  // The buffer size and the index p - refBegin in countLoci both depend on this start.
  const uint32_t refBegin = begin > 200 ? begin - 200 : 0;
  int32_t got;
  {
    ProfileScope t(refStage);
    ref.resize(size_t(end) + 200 - refBegin);
    got = context->reference ? context->reference->fetch(contig, refBegin, end + 200, ref.data()) : -1;
  }
  if (got < 0) throw std::runtime_error(cm->name + ": failed to fetch the reference bases of contig " + contig);
  if (got == 0) return;
  // A short fetch shortens the window: begin 1000 gives refBegin 800, and with 900 bases returned
  // the loci stop at 1700 even if end is 2000.
  const uint32_t last = std::min<uint32_t>(end, refBegin + uint32_t(got));
  if (last <= begin) return;
  winBegin = begin;
  winLen = last - begin;
  // Sized by the shortened window and zeroed each time, so nothing carries over from the window
  // before.
  counts.assign(size_t(cm->readGroups) * winLen * size_t(fields), 0);
  if (fields == 1) steps.assign(size_t(cm->readGroups) * (winLen + 1), 0);

  reads.clear();
  pairs.clear();
  // Without a read source the loci are still walked and reported with depth zero.
  if (context->reads) {
    ProfileScope t(fetchStage);
    context->reads->getReads(begin, last, 0x704, reads);
  }
  if (cm->countType != 0) {
    ProfileScope t(overlapStage);
    extractOverlappingMates(reads, pairs);
  }
  ProfileScope t(docStage);
  for (Read* r : reads) {
    if (!mapqPasses(*r)) continue;
    // Only the base counts look at the letters.
    if (fields == kFields) r->getBases();
    collectBlocks(*r, begin, last, blocksA);
    for (const Block& b : blocksA) countBlock(*r, b, b.begin, b.end);
  }
  // Mates lie next to each other in pairs. Their mapping quality is not tested here, because one
  // mate may pass where the other fails, and countPair sorts that out.
  for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
    // Needed even when only depths are counted, since countPair compares the letters of the two
    // mates.
    pairs[k]->getBases();
    pairs[k + 1]->getBases();
    countPair(*pairs[k], *pairs[k + 1], begin, last);
  }
  countLoci(contig, begin, last, refBegin);
  if (tmp && !line.empty()) {
    std::fwrite(line.data(), 1, line.size(), tmp);
    line.clear();
  }
}

void CoverageMetrics::Engine::countLoci(const char* contig, uint32_t begin, uint32_t last, uint32_t refBegin) {
  const auto& parts = cm->partitions;
  const size_t nf = size_t(fields);
  if (fields == 1)
    for (int32_t rg = 0; rg < cm->readGroups; rg++) {
      // The running sum is updated first and then added to the position, on top of whatever
      // countBlock put there base by base.
      const int32_t* d = steps.data() + size_t(rg) * (winLen + 1);
      int32_t* x = counts.data() + size_t(rg) * winLen;
      int32_t run = 0;
      for (size_t i = 0; i < winLen; i++) x[i] += run += d[i];
    }
  size_t sumsSize = 0;
  for (const Partition& p : parts) sumsSize += p.names.size() * nf;
  groupSums.resize(sumsSize);
  // The shard's histograms of each partition, looked up at the first counted
  // locus of the window: a window without one leaves the shard's statistics
  // as they were (an interval all of whose loci are skipped reports nothing).
  partStats.clear();
  const int32_t nb = cm->bins.size();
  // partStats holds pointers into stats, whose contents endItem and takeResult move out, so they
  // are rebuilt for each window and must not be kept longer. Histograms that already exist are
  // kept and go on growing.
  auto prepare = [&] {
    for (const Partition& part : parts) {
      const size_t n = part.names.size();
      std::vector<GroupDepth>& g = stats.groupDepths[part.mask];
      if (g.empty()) g.resize(n);
      for (GroupDepth& gd : g)
        if (gd.counts.empty()) gd.counts.assign(size_t(nb), 0);
      std::vector<DepthHistogram>* r = nullptr;
      if (!cm->omitLocusStat) {
        r = &stats.rankDepths[part.mask];
        if (r->empty()) {
          r->resize(n);
          for (DepthHistogram& h : *r) h.counts.assign(size_t(nb), 0);
        }
      }
      partStats.push_back(PartStats{&g, r});
    }
  };
  const int32_t nrg = cm->readGroups;
  for (uint32_t p = begin; p < last; p++) {
    const size_t i = p - begin;
    const char base = ref[p - refBegin];
    // A skipped locus gets no output line and does not count in loci, so it does not weigh on
    // averages either.
    if (!cm->includeRefN && !(base == 'A' || base == 'C' || base == 'G' || base == 'T' || base == 'a' ||
                              base == 'c' || base == 'g' || base == 't'))
      continue;
    if (partStats.empty()) prepare();
    std::fill(groupSums.begin(), groupSums.end(), 0);
    int64_t depth = 0;
    size_t off = 0;
    for (const Partition& part : parts) {
      // Every partition regroups the same read group counters, and its sums start at off. With one
      // field and partitions of 3 and 1 groups, the first uses slots 0 to 2 and the second slot 3.
      for (int32_t rg = 0; rg < nrg; rg++) {
        const int32_t* x = counts.data() + (size_t(rg) * winLen + i) * nf;
        int32_t* s = groupSums.data() + off + size_t(part.groupOf[size_t(rg)]) * nf;
        for (size_t f = 0; f < nf; f++) s[f] += x[f];
      }
      off += part.names.size() * nf;
    }
    // Summed over the read groups directly, since adding up the partitions would count each base
    // once per partition.
    for (int32_t rg = 0; rg < nrg; rg++) depth += counts[(size_t(rg) * winLen + i) * nf];
    stats.loci++;
    stats.depthSum += depth;
    // Reads groupSums, so it has to come after the sums of this locus are filled.
    if (tmp) writeLocus(contig, p, depth);
    off = 0;
    for (size_t pi = 0; pi < parts.size(); pi++) {
      std::vector<GroupDepth>& g = *partStats[pi].groups;
      const size_t n = g.size();
      // With a single group the deepest group is that group, so its bin serves both histograms and
      // no sort is needed.
      if (n == 1) {
        const int32_t d = groupSums[off];
        const size_t b = size_t(cm->bins.bin(d));
        g[0].counts[b]++;
        g[0].n++;
        g[0].depthSum += d;
        if (partStats[pi].ranks) {
          DepthHistogram& h = (*partStats[pi].ranks)[0];
          h.counts[b]++;
          h.n++;
        }
        off += nf;
        continue;
      }
      sortScratch.clear();
      for (size_t k = 0; k < n; k++) {
        const int32_t d = groupSums[off + k * nf];
        GroupDepth& gd = g[k];
        gd.counts[size_t(cm->bins.bin(d))]++;
        gd.n++;
        gd.depthSum += d;
        sortScratch.push_back(d);
      }
      if (std::vector<DepthHistogram>* r = partStats[pi].ranks) {
        // Rank k collects the depth of the k-th deepest group at each locus, whichever group that
        // is: depths 5, 9 and 2 put 9 in rank 0, 5 in rank 1 and 2 in rank 2.
        std::sort(sortScratch.begin(), sortScratch.end(), std::greater<int64_t>());
        for (size_t k = 0; k < n; k++) {
          (*r)[k].counts[size_t(cm->bins.bin(sortScratch[k]))]++;
          (*r)[k].n++;
        }
      }
      off += n * nf;
    }
  }
}

// Appends one line to the buffer: the position counted from 1, the total depth, the average per
// group for each partition, then the depth of every group. The column order follows the partitions
// and their names.
void CoverageMetrics::Engine::writeLocus(const char* contig, uint32_t p, int64_t depth) {
  line += contig;
  line += ':';
  appendInt(line, int64_t(p) + 1);
  line += '\t';
  appendInt(line, depth);
  for (const Partition& part : cm->partitions) {
    line += '\t';
    appendAverage(line, depth, int64_t(part.names.size()));
  }
  size_t off = 0;
  // Same order as counters 1 to 5, which is why s[1 + b] below belongs to letter b.
  static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
  for (const Partition& part : cm->partitions) {
    for (size_t k = 0; k < part.names.size(); k++) {
      const int32_t* s = groupSums.data() + off + k * size_t(fields);
      line += '\t';
      appendInt(line, s[0]);
      if (cm->printBaseCounts) {
        line += '\t';
        for (int b = 0; b < 5; b++) {
          line += kLetters[b];
          line += ':';
          appendInt(line, s[1 + b]);
          line += ' ';
        }
        // Slot 6 exists only with seven fields, so this must stay inside the printBaseCounts
        // branch.
        if (cm->includeDel) {
          line += "D:";
          appendInt(line, s[6]);
        }
      }
    }
    off += part.names.size() * size_t(fields);
  }
  line += '\n';
  // Written out in pieces of about 64 KiB to bound the buffer. process writes what is left at the
  // end of the window.
  if (line.size() >= (1 << 16)) {
    std::fwrite(line.data(), 1, line.size(), tmp);
    line.clear();
  }
}
