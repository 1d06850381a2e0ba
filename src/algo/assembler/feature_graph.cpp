// Features and scaffolds of the feature-graph assembler: the per-position
// allele table from the read clips, the soft-clipped ends per position, the
// filter that keeps supported alleles and the per-read scaffold keys.
#include "algo/assembler/feature_graph.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Takes the whole string as a base-10 number that fits 32 bits: "12x" fails because end stops at
// the x, and 2147483648 fails the range test. On failure out keeps its old value.
bool parseInt(const char* v, int32_t& out) {
  if (!v || !*v) return false;
  // strtoll reports overflow only through errno and does not reset it on success, so a value left
  // by an earlier call would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end || errno != 0 || n < INT32_MIN || n > INT32_MAX) return false;
  out = int32_t(n);
  return true;
}

bool parseDouble(const char* v, double& out) {
  if (!v || !*v) return false;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (*end || errno == ERANGE) return false;
  out = d;
  return true;
}

}  // namespace

bool setFeatureGraphOption(FeatureGraphParams& p, const std::string& name, const char* value,
                           const std::string& who) {
  auto bad = [&]() { return std::invalid_argument(who + ": invalid " + name + " " + (value ? value : "")); };
  // The two arrays are paired by position, so a new integer option needs its pointer and its name
  // at the same index in both.
  int32_t* ints[] = {&p.fg_min_base_qual, &p.fg_min_depth, &p.fg_min_indel_support, &p.fg_min_snp_support,
                     &p.fg_min_scaffold_support, &p.fg_max_haplotype, &p.fg_extend_softclip_thresh};
  const char* intNames[] = {"fg_min_base_qual", "fg_min_depth", "fg_min_indel_support", "fg_min_snp_support",
                            "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip_thresh"};
  for (size_t i = 0; i < sizeof ints / sizeof ints[0]; ++i) {
    if (name != intNames[i]) continue;
    if (!parseInt(value, *ints[i])) throw bad();
    // Qualities are bytes: a threshold outside them (a negative one read as
    // unsigned included) would make every base count or none.
    if (ints[i] == &p.fg_min_base_qual && uint32_t(p.fg_min_base_qual) > 255) throw bad();
    return true;
  }
  if (name == "fg_min_indel_ratio" || name == "fg_min_snp_ratio") {
    if (!parseDouble(value, name == "fg_min_indel_ratio" ? p.fg_min_indel_ratio : p.fg_min_snp_ratio)) throw bad();
    return true;
  }
  if (name == "fg_extend_softclip") {
    int32_t v = 0;
    if (!parseInt(value, v)) throw bad();
    // Any integer parses, but only 1 switches the option on; 0 and 2 both switch it off.
    p.fg_extend_softclip = v == 1;
    return true;
  }
  return false;
}

void Feature::addAllele(const std::string& seq, int32_t weight) {
  // The index offered is the one a new allele would get; for a known sequence try_emplace changes
  // nothing and returns the stored index. Adding A, C, A leaves A at index 0 with count 2, C at
  // index 1 with count 1, and depth 3.
  auto [it, fresh] = alleleIndex.try_emplace(seq, int32_t(alleles.size()));
  if (fresh) alleles.push_back({seq, weight});
  else alleles[size_t(it->second)].count += weight;
  ++depth;
}

bool PlacedSoftClip::holds(const Read* r) const {
  // The binary search needs reads sorted by this same pointer order. The cast only matches the
  // element type; the read is not changed.
  return std::binary_search(reads.begin(), reads.end(), const_cast<Read*>(r), std::less<Read*>());
}

bool ScaffoldKeyLess::operator()(const std::vector<int32_t>& x, const std::vector<int32_t>& y) const {
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    // Decided at the first difference: {0, 2} comes before {0, -1}, since -1 ranks last. Two
    // entries of -1 are equal and were skipped above, which keeps the ordering strict.
    return y[i] == -1 || (x[i] != -1 && x[i] < y[i]);
  }
  return x.size() < y.size();
}

namespace {

// Clip and window are half-open, so a clip that ends exactly at start, or begins at stop, does not
// overlap. Collecting features and building scaffolds both use this test and so see the same
// clips.
bool acceptedClip(const ReadClip& c, uint32_t start, uint32_t stop, int32_t minClipLength, int32_t minMapQual) {
  return c.length() >= minClipLength && int32_t(c.read->mapq) >= minMapQual &&
         !(c.read->extraFlags & READ_XBADMATE) && c.refBegin < stop && c.refEnd > start;
}

// The qualities of a clip's read, indexed by read offset: the read's own, or
// a copy sized to the read with the overlapping mate's rule applied.
class ClipQuals {
 public:
  // With a mate, the result points into buf_ and holds until the next call that refills it. The
  // copy spans the whole read, so both cases take the same read offsets and the read's own
  // qualities stay as they were.
  const uint8_t* prepare(const ReadClip& c) {
    const Read& r = *c.read;
    if (!c.mate) return r.quals;
    buf_.assign(r.quals, r.quals + std::max(r.len, 0));
    c.getQuals(buf_.data() + c.qBegin);
    return buf_.data();
  }

 private:
  std::vector<uint8_t> buf_;
};

// The allele walk over a clip's aligned part in [lo, hi): calls
// flush(position, allele) for every allele, in reference order.
template <class Flush>
void alleleWalk(const ReadClip& c, uint32_t lo, uint32_t hi, uint32_t stop, const uint8_t* quals,
                int32_t minBaseQual, std::string& s, Flush flush) {
  const Read& r = *c.read;
  const char* bases = c.read->getBases();
  bool pending = false;
  uint32_t cur = 0;
  s.clear();
  // An allele is held back until the walk reaches another position, because a following block may
  // still add bases to it.
  auto doFlush = [&]() {
    if (pending) flush(cur, s);
  };
  CigarBlock b;
  r.initBlocks(b, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
  while (r.nextBlock(b)) {
    if (b.kind == CIGAR_KIND_DEL) {
      for (uint32_t p = uint32_t(b.refBegin); p < uint32_t(b.refEnd) && p < stop; ++p) {
        // A position that already holds an insertion keeps that allele. The other deleted
        // positions each get an empty one.
        if (pending && p == cur) continue;
        doFlush();
        s.clear();
        cur = p;
        pending = true;
      }
    } else if (b.kind == CIGAR_KIND_INS) {
      const uint32_t p = uint32_t(b.refBegin);
      // Callers index their tables by position minus start without a check, so nothing at or past
      // stop may be flushed. The allele still pending goes out after the loop.
      if (p >= stop) break;
      if (pending && p == cur) {
        // An insertion is keyed to the reference position that follows it: GT inserted before
        // position 100, whose read base is A, becomes the single allele GTA at 100.
        s.append(bases + b.readBegin, size_t(b.readEnd - b.readBegin));
      } else {
        doFlush();
        cur = p;
        pending = true;
        s.assign(bases + b.readBegin, size_t(b.readEnd - b.readBegin));
      }
    } else if (b.kind == CIGAR_KIND_MATCH) {
      for (uint32_t p = uint32_t(b.refBegin); p < uint32_t(b.refEnd) && p < stop; ++p) {
        const int32_t q = b.readBegin + int32_t(p - uint32_t(b.refBegin));
        if (pending && p == cur) {
          // The base after an insertion belongs to its allele whatever its quality.
          s += bases[q];
          continue;
        }
        doFlush();
        // Strictly above: with a threshold of 15, quality 15 is dropped and 16 counts. A dropped
        // base leaves nothing pending, so this read adds neither allele nor depth there.
        if (int32_t(quals[q]) > minBaseQual) {
          cur = p;
          pending = true;
          s.assign(1, bases[q]);
        } else {
          pending = false;
          s.clear();
        }
      }
    }
  }
  doFlush();
}

// lo and hi bound the clip inside the window; alnStart and alnEnd are the read's aligned ends,
// limited to it. For window 100-200, clip 90-160 and alignment 110-150 they are 100, 160, 110 and
// 150, so the leading soft clip covers 100-109 and the trailing one 150-159.
struct ClipGeometry {
  uint32_t lo, hi, alnStart, alnEnd;
  ClipGeometry(const ReadClip& c, uint32_t start, uint32_t stop)
      : lo(std::max(start, c.refBegin)),
        hi(std::min(stop, c.refEnd)),
        alnStart(std::min(stop, c.read->pos)),
        alnEnd(std::max(start, c.read->end)) {}
};

}  // namespace

void FeatureGraphAssembler::collectFeatures(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips,
                                            const char* refBases, std::vector<Feature>& table,
                                            std::vector<SoftClipSlot>& slots, int32_t minBaseQual,
                                            bool extendSoftclip, int32_t minClipLength, int32_t minMapQual) {
  // An empty window leaves table and slots as the caller passed them. start must not exceed stop,
  // since n is unsigned.
  if (start == stop) return;
  const uint32_t n = stop - start;
  table.assign(n, Feature());
  for (uint32_t i = 0; i < n; ++i) {
    table[i].pos = start + i;
    table[i].refBase = refBases[i];
  }
  // Clearing first drops the maps of an earlier window; resize alone would keep them in the slots
  // that remain.
  slots.clear();
  slots.resize(n);
  ClipQuals cq;
  std::string s, key;
  for (const ReadClip& c : clips) {
    if (!acceptedClip(c, start, stop, minClipLength, minMapQual)) continue;
    const uint8_t* quals = cq.prepare(c);
    const ClipGeometry g(c, start, stop);
    alleleWalk(c, g.lo, g.hi, stop, quals, minBaseQual, s,
               [&](uint32_t p, const std::string& a) { table[p - start].addAllele(a); });
    if (!extendSoftclip) continue;
    const Read& r = *c.read;
    const char* bases = c.read->getBases();
    const int64_t qb = c.qBegin, qe = std::min<int64_t>(c.qEnd, r.len);
    // A read aligned at or after the window's stop would key its leading
    // clip one past the last slot: such clips are skipped.
    if (g.lo < g.alnStart && g.alnStart < stop) {
      // Read offsets run from the clip's start here. With refBegin 90, qb 0, lo 100 and alnStart
      // 110, q goes from 19 down to 10, so the key is stored reversed. It ends at the first base
      // of too low quality, and an empty key is not stored.
      const int64_t first = int64_t(g.lo) - c.refBegin + qb;
      int64_t q = int64_t(g.alnStart) - 1 - c.refBegin + qb;
      key.clear();
      if (q < qe) {
        for (; q >= first && q >= qb && int32_t(quals[q]) > minBaseQual; --q) key += bases[q];
      }
      if (!key.empty()) slots[g.alnStart - start].leading[key].push_back(c.read);
    }
    if (g.alnEnd < g.hi) {
      // Offsets are counted back from the clip's end, because indels in the aligned part shift
      // those counted from its start. With qEnd 70, refEnd 160, alnEnd 150 and hi 160 the bases
      // are 60 to 69.
      const int64_t last = int64_t(g.hi) - 1 + c.qEnd - c.refEnd;
      int64_t q = int64_t(g.alnEnd) + c.qEnd - c.refEnd;
      key.clear();
      if (q >= qb) {
        for (; q <= last && q < qe && int32_t(quals[q]) > minBaseQual; ++q) key += bases[q];
      }
      // alnEnd is below hi, which is at most stop, so the slot exists without a further test.
      if (!key.empty()) slots[g.alnEnd - start].trailing[key].push_back(c.read);
    }
  }
}

void FeatureGraphAssembler::filterFeatures(const std::vector<Feature>& table, std::vector<Feature>& features,
                                           std::vector<Feature>& singles, const FeatureGraphParams& p) {
  for (const Feature& t : table) {
    if (t.depth < p.fg_min_depth) continue;
    Feature f;
    f.pos = t.pos;
    f.refBase = t.refBase;
    f.depth = t.depth;
    for (const FeatureAllele& a : t.alleles) {
      // The reference base is also a one-base allele and must pass the same limits. Deletions and
      // longer sequences take the indel limits.
      const bool snp = a.seq.size() == 1;
      const int32_t support = snp ? p.fg_min_snp_support : p.fg_min_indel_support;
      const double ratio = snp ? p.fg_min_snp_ratio : p.fg_min_indel_ratio;
      // Both limits apply: at depth 300 and ratio 0.01 an allele needs a count of 3 even if the
      // support limit is 2. Survivors are renumbered from 0 in f, and scaffold keys use those
      // numbers.
      if (a.count >= support && double(a.count) >= double(t.depth) * ratio) f.addAllele(a.seq, a.count);
    }
    if (f.alleles.empty()) continue;
    if (f.alleles.size() == 1) {
      const std::string& a = f.alleles[0].seq;
      // A position where just the reference base survived says nothing new. Another lone allele
      // goes to singles, as there is no choice for a scaffold to record.
      if (a.size() == 1 && a[0] == f.refBase) continue;
      singles.push_back(std::move(f));
    } else {
      features.push_back(std::move(f));
    }
  }
}

void FeatureGraphAssembler::setAlleleIndex(const std::vector<Feature>& features, std::vector<int32_t>& key,
                                           uint32_t pos, const std::string& allele, int32_t hint) {
  // The search only moves forward, so features must be in ascending position and hint must not lie
  // beyond the wanted one. A negative hint starts at 0.
  size_t i = size_t(std::max(hint, 0));
  while (i < features.size() && features[i].pos < pos) ++i;
  if (i >= features.size() || features[i].pos != pos) return;
  const auto it = features[i].alleleIndex.find(allele);
  // An allele that the filter removed leaves the entry as it was; a later call for the same
  // position overwrites an earlier one.
  if (it != features[i].alleleIndex.end()) key[i] = it->second;
}

void FeatureGraphAssembler::buildScaffolds(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips,
                                           int32_t minBaseQual, const std::vector<Feature>& features,
                                           const std::vector<PlacedSoftClipSlot>& placed, ScaffoldMap& scaffolds,
                                           int32_t minScaffoldSupport, bool extendSoftclip, int32_t minClipLength,
                                           int32_t minMapQual) {
  if (start == stop) return;
  const uint32_t n = stop - start;
  std::vector<int32_t> featureAt(n, -1);
  for (size_t i = 0; i < features.size(); ++i)
    if (features[i].pos >= start && features[i].pos < stop) featureAt[features[i].pos - start] = int32_t(i);
  std::vector<int32_t> key(features.size(), -1);
  auto flushKey = [&]() {
    // A read that matched no feature is not counted. With three features and a match only at the
    // middle one, allele 1, the key {-1, 1, -1} gains one.
    if (std::any_of(key.begin(), key.end(), [](int32_t v) { return v != -1; })) ++scaffolds[key];
    std::fill(key.begin(), key.end(), -1);
  };
  auto applyPlaced = [&](const std::vector<PlacedSoftClip>& list, const Read* r) {
    for (const PlacedSoftClip& pc : list) {
      if (!pc.holds(r)) continue;
      for (const auto& [pos, allele] : pc.pairs) {
        // Placed pairs may lie outside the window, where featureAt has no entry.
        if (pos < int32_t(start) || pos >= int32_t(stop)) continue;
        const int32_t f = featureAt[uint32_t(pos) - start];
        if (f >= 0) setAlleleIndex(features, key, uint32_t(pos), allele, f);
      }
      return;
    }
  };
  ClipQuals cq;
  std::string s;
  const Read* prev = nullptr;
  bool any = false;
  for (const ReadClip& c : clips) {
    if (!acceptedClip(c, start, stop, minClipLength, minMapQual)) continue;
    // The key builds up over neighbouring clips of one read, so a read's clips must be adjacent in
    // the list; otherwise it would count as several scaffolds.
    if (any && c.read != prev) flushKey();
    prev = c.read;
    any = true;
    const uint8_t* quals = cq.prepare(c);
    const ClipGeometry g(c, start, stop);
    // The slot is found by the same alnStart that collectFeatures used. The size test covers an
    // empty placed list and an alignment that starts at or after stop.
    if (extendSoftclip && g.lo < g.alnStart && g.alnStart - start < placed.size())
      applyPlaced(placed[g.alnStart - start].leading, c.read);
    // Repeating the walk with the same quality threshold gives the same allele strings as the
    // table, which the lookup by sequence depends on.
    alleleWalk(c, g.lo, g.hi, stop, quals, minBaseQual, s, [&](uint32_t p, const std::string& a) {
      const int32_t f = featureAt[p - start];
      if (f >= 0) setAlleleIndex(features, key, p, a, f);
    });
    if (extendSoftclip && g.alnEnd < g.hi && g.alnEnd - start < placed.size())
      applyPlaced(placed[g.alnEnd - start].trailing, c.read);
  }
  // The loop flushes only when the read changes, so the last read's key is still open here.
  if (any) flushKey();
  for (auto it = scaffolds.begin(); it != scaffolds.end();) {
    // A minimum of 0 or 1 keeps all scaffolds, as each was counted at least once; 2 drops those
    // seen in a single read.
    if (it->second < minScaffoldSupport) it = scaffolds.erase(it);
    else ++it;
  }
}
