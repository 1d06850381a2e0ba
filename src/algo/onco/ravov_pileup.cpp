// The screening of the pileup somatic caller inside one window: overlapping
// mates, the allele-fraction and initial-LOD stages, and the per-read
// observations of the loci that survive both.
#include <algorithm>
#include <cmath>

#include "algo/onco/ravov.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"

namespace {

using O = RAvovObservation;
// Room each observation list gets up front; releaseObservations uses the same figure to decide
// which lists give their memory back.
constexpr size_t kObservationRoom = 1000;

// A read without a read group is not a tumor read, so callers that split reads into two groups put
// it with the normal.
bool tumorRead(const Read& r, int32_t tumorIndex) { return r.readGroup && r.readGroup->sampleIndex == tumorIndex; }

// BAM CIGAR operation codes.
enum { kOpM = 0, kOpI = 1, kOpD = 2, kOpS = 4, kOpEq = 7, kOpX = 8 };

// Lets collectObservations skip indelProximity for reads whose CIGAR could not produce a mark.
bool hasIndel(const Read& r) {
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t op = readCigarWord(r, i) & 0xf;
    if (op == kOpI || op == kOpD) return true;
  }
  return false;
}

// Marks read offsets within 5 bases of an insertion (1) or a deletion (2);
// the first mark an offset gets stays.
void indelProximity(const Read& r, std::vector<uint8_t>& marks) {
  // Zeroing here wipes the marks of the previous read, because the caller reuses one buffer. A
  // negative length gives an empty list.
  marks.assign(size_t(std::max(r.len, 0)), 0);
  int32_t o = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i);
    const uint32_t op = w & 0xf;
    const int32_t len = int32_t(w >> 4);
    if (op == kOpI || op == kOpD) {
      const uint8_t mark = op == kOpI ? 1 : 2;
      // For 20M2D30M the deletion is met at o = 20, so offsets 15 to 25 get mark 2. The range
      // depends on where the indel starts in the read, not on its length, and is cut at both read
      // ends.
      for (int32_t x = std::max(0, o - 5); x < std::min(r.len, o + 6); ++x)
        if (!marks[size_t(x)]) marks[size_t(x)] = mark;
    }
    // Only operations that consume read bases advance the offset; a deletion leaves it unchanged.
    if (op == kOpM || op == kOpI || op == kOpS || op == kOpEq || op == kOpX) o += len;
  }
}

void reserveObservations(std::vector<O>& list) {
  if (list.capacity() < kObservationRoom) list.reserve(kObservationRoom);
}

}  // namespace

// Tallies one base already chosen from an overlapping pair. Tumor depth is kept per base because
// selectByFraction needs allele fractions, while the normal needs only a total. countSingleReads
// applies the same rule inline, so a change to one must be made in the other. The position must
// lie inside the window, as it indexes loci_ directly.
inline void RAvov::Engine::countBase(bool tumor, const Read& read, uint32_t pos, char base, uint8_t qual) {
  const int k = ravov::baseIndex(base);
  if (read.mapq == 0 || k > 3) return;
  Locus& L = loci_[pos - winBegin_];
  const bool pass = int32_t(qual) >= algo_->param.min_base_qual;
  const bool q20 = qual >= 20;
  if (tumor) {
    L.tumor[k] += pass;
    L.tumorQ20 += q20;
  } else {
    L.normalDepth += pass;
    L.normalQ20 += q20;
  }
}

// First pass over reads without an overlapping mate. It fills the depths that selectByFraction
// reads, so it has to finish before that stage runs.
void RAvov::Engine::countSingleReads(const std::vector<Read*>& reads, uint32_t b, uint32_t e) {
  for (Read* r : reads) {
    uint32_t from, to;
    if (!readSpan(*r, b, e, from, to)) continue;
    const bool tumor = tumorRead(*r, algo_->tumorIndex);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarBlock blk;
    r->initBlocks(blk, from, to, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (r->nextBlock(blk)) {
      if (blk.kind == CIGAR_KIND_DEL) {
        // A deletion makes the locus seen, which is enough to get a coverage line, but adds no
        // depth.
        for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) loci_[uint32_t(p) - winBegin_].flags |= kSeen;
        continue;
      }
      Locus* L = &loci_[uint32_t(blk.refBegin) - winBegin_];
      // From here to the end of the block b is the base pointer and hides the window start of the
      // same name.
      const char* b = bases + blk.readBegin;
      const uint8_t* q = quals + blk.readBegin;
      const int32_t n = blk.refEnd - blk.refBegin;
      for (int32_t i = 0; i < n; ++i) L[i].flags |= kSeen;
      // Reads of mapping quality 0 show where reads go, nothing more.
      if (r->mapq == 0) continue;
      const int32_t minQual = algo_->param.min_base_qual;
      for (int32_t i = 0; i < n; ++i) {
        const int k = ravov::baseIndex(b[i]);
        if (k > 3) continue;
        const bool pass = int32_t(q[i]) >= minQual, q20 = q[i] >= 20;
        if (tumor) {
          L[i].tumor[k] += pass;
          L[i].tumorQ20 += q20;
        } else {
          L[i].normalDepth += pass;
          L[i].normalQ20 += q20;
        }
      }
    }
  }
}

// Hands the callback at most one base per pair and position, so a fragment sequenced twice counts
// once. Pairs are stored as neighbouring entries, hence the step of two. With a prefix, only loci
// that are still candidates are handed over. Both the counting and the scoring pass go through
// here, which keeps their choice of mate identical.
template <typename Use>
void RAvov::Engine::resolvePairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e, bool tumorOnly,
                                 const std::vector<uint32_t>* prefix, Use use) {
  // Per position of the pair's span: bases and qualities of both mates, bit
  // 1/2 for an A, C, G or T base of the first/second mate, 0x40/0x80 for a
  // deletion of the first/second mate.
  struct Cell {
    char base[2];
    uint8_t qual[2];
    uint8_t bits;
  };
  std::vector<Cell> cells;
  for (size_t k = 0; k + 1 < pairs.size(); k += 2) {
    Read* mates[2] = {pairs[k], pairs[k + 1]};
    // The first mate's read group decides for the whole pair.
    const bool tumor = tumorRead(*mates[0], algo_->tumorIndex);
    if (tumorOnly && !tumor) continue;
    // Normal pairs keep a disagreeing non-reference base; tumor pairs only
    // when building a panel of normals.
    const bool preferAlt = !tumor || algo_->param.detect_pon;
    // The span runs from the earlier start to the later end, cut to the window, so it also holds
    // positions that only one mate covers.
    const uint32_t lo = std::max(b, std::min(mates[0]->pos, mates[1]->pos));
    const uint32_t hi = std::min(e, std::max(mates[0]->end, mates[1]->end));
    if (lo >= hi) continue;
    if (prefix && !anyCandidate(*prefix, winBegin_, lo, hi)) continue;
    // Cleared for each pair; a cell whose bits stay 0 had neither a base nor a deletion and yields
    // nothing.
    cells.assign(hi - lo, Cell{{0, 0}, {0, 0}, 0});
    for (int m = 0; m < 2; ++m) {
      Read* r = mates[m];
      uint32_t from, to;
      if (!readSpan(*r, lo, hi, from, to)) continue;
      const char* bases = r->getBases();
      const uint8_t* quals = r->getQuals();
      CigarBlock blk;
      r->initBlocks(blk, from, to, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
      while (r->nextBlock(blk)) {
        for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) {
          loci_[uint32_t(p) - winBegin_].flags |= kSeen;
          Cell& c = cells[uint32_t(p) - lo];
          if (blk.kind == CIGAR_KIND_DEL) {
            c.bits |= m == 0 ? 0x40 : 0x80;
            continue;
          }
          const int32_t off = blk.readBegin + (p - blk.refBegin);
          c.base[m] = bases[off];
          c.qual[m] = quals[off];
          // A base such as N sets no bit, so the other mate is judged as if it stood alone at this
          // position.
          if (ravov::baseIndex(bases[off]) < 4) c.bits |= m == 0 ? 1 : 2;
        }
      }
    }
    for (uint32_t p = lo; p < hi; ++p) {
      // Equal neighbouring prefix counts mean that this locus is not a candidate.
      if (prefix && (*prefix)[p - winBegin_] == (*prefix)[p + 1 - winBegin_]) continue;
      const Cell& c = cells[p - lo];
      const char ref = refAt(p);
      int pick = -1;
      // Agreeing mates give the better quality: A at 30 and A at 35 yield the second mate, and a
      // tie yields the first. When they disagree, preferAlt takes the second mate if its base is
      // not the reference, otherwise the first; without preferAlt the position yields nothing.
      if ((c.bits & 3) == 3) {
        if (c.base[0] == c.base[1]) pick = c.qual[1] > c.qual[0] ? 1 : 0;
        else if (preferAlt) pick = c.base[1] != ref ? 1 : 0;
      } else if (c.bits & 1) {
        if (!(c.bits & 0x80)) pick = 0;
      } else if (c.bits & 2) {
        // With the first mate deleted here, the second mate's base survives only if it differs
        // from the reference and preferAlt is set.
        if (!(c.bits & 0x40)) pick = 1;
        else if (preferAlt && c.base[1] != ref) pick = 1;
      }
      if (pick >= 0) use(*mates[pick], tumor, p, c.base[pick], c.qual[pick]);
    }
  }
}

// Needs no prefix, since candidates are not known until these counts are complete.
void RAvov::Engine::countOverlappingPairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e) {
  resolvePairs(pairs, b, e, false, nullptr, [&](Read& mate, bool tumor, uint32_t p, char base, uint8_t qual) {
    countBase(tumor, mate, p, base, qual);
  });
}

// Turns the depths into the first candidate list. An allele stays alive while its state is 0, and
// a locus while its excl_ code is 0: 1 means the reference is not A, C, G or T, 2 that no
// alternate reached the fraction, and selectByInitialLod adds 4. The arrays are indexed from b
// here but from winBegin_ in other methods, so b must be the window start.
void RAvov::Engine::selectByFraction(uint32_t b, uint32_t e) {
  const Param& p = algo_->param;
  const bool hasNormal = !algo_->normalSample.empty();
  excl_.assign(e - b, 0);
  // prefix1_[i] counts the candidates before i, which is why it has one extra entry. Codes 0, 2, 0
  // give 0, 1, 1, 2, and a range holds a candidate when the counts at its two ends differ.
  prefix1_.assign(e - b + 1, 0);
  for (uint32_t pos = b; pos < e; ++pos) {
    const uint32_t i = pos - b;
    Locus& L = loci_[i];
    const char ref = refAt(pos);
    const int r = ravov::baseIndex(ref);
    if (r > 3) {
      excl_[i] = 1;
      // The running count must be carried over even for a skipped locus, or later range tests
      // would be wrong. Such a locus gets no coverage line either.
      prefix1_[i + 1] = prefix1_[i];
      continue;
    }
    const int64_t tumorDepth = L.tumor[0] + L.tumor[1] + L.tumor[2] + L.tumor[3];
    const bool germlineSite = (L.flags & kDbsnp) && !(L.flags & kCosmic);
    // A dbSNP site that is not in COSMIC needs a normal depth of 19 instead of 8. Without a normal
    // sample only the tumor depth matters. setCallPowers repeats these limits on the final counts.
    const bool normalCovered = !hasNormal || L.normalDepth >= (germlineSite ? 19 : 8);
    if (tumorDepth >= 14 && normalCovered) L.flags |= kCovered;
    if (L.debug > 0) {
      auto tf = [](bool v) { return v ? 't' : 'f'; };
      std::fprintf(stderr,
                   "tumor_final_depth=%d normal_final_depth=%d isTumorCovered=%c isNormalCovered=%c isGermline=%c "
                   "noNormal=%c covered=%c\n",
                   int(tumorDepth), int(L.normalDepth), tf(tumorDepth >= 14),
                   tf(L.normalDepth >= (germlineSite ? 19 : 8)), tf(germlineSite), tf(!hasNormal),
                   tf(L.flags & kCovered));
    }
    if (L.flags & kSeen) writeCoverage(pos, L);
    // Stored for the scoring passes, which take the reference base from the locus.
    L.ref = ref;
    bool any = false;
    for (int x = 0; x < 4; ++x) {
      if (x == r) {
        L.state[x] = RAvovLocus::kReference;
        continue;
      }
      // Only the allele and the reference enter the fraction, so 3 alternate and 27 reference
      // bases give 0.1 whatever the other two bases show. With no depth for either it is 0.
      const int64_t both = L.tumor[x] + L.tumor[r];
      L.frac[x] = both ? double(L.tumor[x]) / double(both) : 0.0;
      if (L.frac[x] < p.min_tumor_allele_frac && !p.out_all_locus) L.state[x] = RAvovLocus::kLowFraction;
      any |= L.state[x] == 0;
    }
    if (!any) excl_[i] = 2;
    prefix1_[i + 1] = prefix1_[i] + (excl_[i] == 0 ? 1 : 0);
  }
}

// Adds tumor bases to the LODs of the surviving loci. The prefix is asked first for the whole read
// and then for each block, so that reads and blocks without a candidate are passed over before
// their bases are visited.
void RAvov::Engine::scoreSingleReads(const std::vector<Read*>& reads, uint32_t b, uint32_t e) {
  const int32_t minQual = algo_->param.min_base_qual;
  for (Read* r : reads) {
    if (!tumorRead(*r, algo_->tumorIndex) || r->mapq == 0) continue;
    uint32_t from, to;
    if (!readSpan(*r, b, e, from, to) || !anyCandidate(prefix1_, winBegin_, from, to)) continue;
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarBlock blk;
    r->initBlocks(blk, from, to, CIGAR_KIND_MATCH);
    while (r->nextBlock(blk)) {
      if (!anyCandidate(prefix1_, winBegin_, uint32_t(blk.refBegin), uint32_t(blk.refEnd))) continue;
      for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) {
        const uint32_t i = uint32_t(p) - winBegin_;
        if (excl_[i] != 0) continue;
        const int32_t off = blk.readBegin + (p - blk.refBegin);
        const int k = ravov::baseIndex(bases[off]);
        if (k > 3 || int32_t(quals[off]) < minQual) continue;
        Locus& L = loci_[i];
        ravov::updateSiteLods(L, ravov::baseIndex(L.ref), k, quals[off]);
      }
    }
  }
}

void RAvov::Engine::scoreOverlappingPairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e) {
  const int32_t minQual = algo_->param.min_base_qual;
  // The mapping quality is tested after a mate has been picked: if the picked mate has 0, the pair
  // adds nothing here, even when the other mate is mapped well.
  resolvePairs(pairs, b, e, true, &prefix1_, [&](Read& mate, bool, uint32_t p, char base, uint8_t qual) {
    const int k = ravov::baseIndex(base);
    if (k > 3 || int32_t(qual) < minQual || mate.mapq == 0) return;
    Locus& L = loci_[p - winBegin_];
    ravov::updateSiteLods(L, ravov::baseIndex(L.ref), k, qual);
  });
}

// Second screening stage, run after both scoring passes have added to the LODs. It narrows the
// list once more and builds prefix2_, which collectObservations uses in place of prefix1_.
void RAvov::Engine::selectByInitialLod(uint32_t b, uint32_t e) {
  const Param& p = algo_->param;
  prefix2_.assign(e - b + 1, 0);
  for (uint32_t i = 0; i < e - b; ++i) {
    if (excl_[i] == 0) {
      Locus& L = loci_[i];
      bool any = false;
      for (int x = 0; x < 4; ++x) {
        if (L.state[x] != 0) continue;
        // A LOD that is not a number fails too.
        if (!(L.lod[x] >= p.min_init_tumor_lod) && !p.out_all_locus) L.state[x] = RAvovLocus::kLowLod;
        any |= L.state[x] == 0;
      }
      if (!any) excl_[i] = 4;
    }
    prefix2_[i + 1] = prefix2_[i] + (excl_[i] == 0 ? 1 : 0);
  }
}

bool isNoisyRead(Read& r, const char* ref, uint32_t refStart, uint32_t refEnd, float maxClipFrac,
                 int32_t maxMismatchQsum) {
  // The tag pointer starts at the type byte, so this matches XT:A:M, with which BWA marks a read
  // placed by mate rescue.
  if (const auto* bam = dynamic_cast<const BAMRead*>(&r)) {
    const uint8_t* xt = bam->record().findTag("XT");
    if (xt && xt[0] == 'A' && xt[1] == 'M') return true;
  }
  if (r.len == 0) return true;
  // The total covers all CIGAR operations, deletions and hard clips included. 30S70M gives 0.3,
  // which is noisy at a limit of 0.3.
  int64_t soft = 0, total = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i);
    total += w >> 4;
    if ((w & 0xf) == kOpS) soft += w >> 4;
  }
  // In single precision, so that a fraction at the limit counts as noisy.
  if (total != 0 && float(soft) / float(total) >= maxClipFrac) return true;
  // Only the part of the read that lies over the supplied reference can be compared; a read wholly
  // outside it is not noisy on account of mismatches.
  const uint32_t from = std::max(r.pos, refStart), to = std::min(r.end, refEnd);
  if (from >= to) return false;
  const char* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  int64_t sum = 0;
  CigarBlock blk;
  r.initBlocks(blk, from, to, CIGAR_KIND_MATCH);
  while (r.nextBlock(blk)) {
    for (int32_t q = blk.refBegin; q < blk.refEnd; ++q) {
      const int32_t off = blk.readBegin + (q - blk.refBegin);
      if (bases[off] != ref[uint32_t(q) - refStart]) sum += quals[off];
    }
  }
  // The limit itself is still allowed, unlike the clipping limit above.
  return sum > maxMismatchQsum;
}

bool RAvov::Engine::isNoisyRead(Read& r) const {
  const Param& p = algo_->param;
  return ::isNoisyRead(r, ref_.data(), refStart_, refStart_ + uint32_t(ref_.size()), p.max_read_clip_frac,
                       p.max_mismatch_qsum);
}

// Gathers what scoreLocus needs for the loci left by selectByInitialLod. Both mates of an
// overlapping pair go in, as do low-quality bases and reads of mapping quality 0; flags record the
// difference and scoring sorts it out. The lists must be empty on entry, which releaseObservations
// provides.
void RAvov::Engine::collectObservations(uint32_t b, uint32_t e) {
  const Param& p = algo_->param;
  // Maps a window offset to a dense list number, with -1 for loci that were dropped.
  slot_.assign(e - b, -1);
  size_t n = 0;
  for (uint32_t i = 0; i < e - b; ++i)
    if (excl_[i] == 0) slot_[i] = int32_t(n++);
  // The outer vectors grow together and are not shrunk here, so list k exists for both samples and
  // keeps its memory from window to window.
  if (tumorObs_.size() < n) {
    tumorObs_.resize(n);
    normalObs_.resize(n);
  }
  for (size_t k = 0; k < n; ++k) {
    reserveObservations(tumorObs_[k]);
    reserveObservations(normalObs_[k]);
  }
  for (Read* r : reads_) {
    uint32_t from, to;
    if (!readSpan(*r, b, e, from, to) || !anyCandidate(prefix2_, winBegin_, from, to)) continue;
    const bool tumor = tumorRead(*r, algo_->tumorIndex);
    const bool noisy = isNoisyRead(*r);
    // Proximity marks matter for the tumor only. marks_ may hold another read's values when this
    // is false, so it must not be read then.
    const bool marked = tumor && hasIndel(*r);
    if (marked) indelProximity(*r, marks_);
    const int32_t strand = (r->flag & 0x10) ? O::kReverse : O::kForward;
    const int32_t common = (tumor ? O::kTumor : 0) | strand | (r->mapq > 0 ? O::kMapped : 0) | (noisy ? 0 : O::kClean);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarBlock blk;
    r->initBlocks(blk, from, to, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (r->nextBlock(blk)) {
      if (!anyCandidate(prefix2_, winBegin_, uint32_t(blk.refBegin), uint32_t(blk.refEnd))) continue;
      for (int32_t q = blk.refBegin; q < blk.refEnd; ++q) {
        const int32_t s = slot_[uint32_t(q) - winBegin_];
        if (s < 0) continue;
        std::vector<O>& list = tumor ? tumorObs_[size_t(s)] : normalObs_[size_t(s)];
        O o;
        o.read = r;
        if (blk.kind == CIGAR_KIND_DEL) {
          // A deletion has neither kBase nor kQual. Its base of 0 is a placeholder equal to a real
          // base index, so kBase must be checked before the base is used. Quality 60 corresponds
          // to the error of 1e-6.
          o.flags = common;
          o.base = 0;
          o.qual = 60;
          o.err = 1e-6;
          list.push_back(o);
          continue;
        }
        const int32_t off = blk.readBegin + (q - blk.refBegin);
        const int k = ravov::baseIndex(bases[off]);
        if (k > 3) continue;
        o.flags = common | O::kBase;
        if (int32_t(quals[off]) >= p.min_base_qual) o.flags |= O::kQual;
        if (marked) {
          if (marks_[size_t(off)] == 2) o.flags |= O::kNearDel;
          else if (marks_[size_t(off)] == 1) o.flags |= O::kNearIns;
        }
        o.base = uint8_t(k);
        o.qual = quals[off];
        o.err = ravov::qualityTables().errorProb[o.qual];
        list.push_back(o);
      }
    }
  }
}

// To be called once the window's loci have been evaluated. A list of 1500 entries is freed and one
// of 900 is only emptied, so a single deep locus does not hold its memory for the rest of the run.
void RAvov::Engine::releaseObservations() {
  for (size_t k = 0; k < tumorObs_.size(); ++k) {
    for (std::vector<O>* list : {&tumorObs_[k], &normalObs_[k]}) {
      // Lists of a deep locus give their memory back; the others keep room.
      if (list->size() > kObservationRoom) std::vector<O>().swap(*list);
      else list->clear();
    }
  }
}
