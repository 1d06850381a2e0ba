// Soft-clipped read ends of the feature-graph assembler: clips that share a
// prefix next to the alignment are grouped, each group is aligned once to
// the reference beside its position, and the alignment becomes one allele
// per reference position, weighted by the group's reads.
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/smith_waterman.h"

using namespace SMITHWATERMAN;

namespace {

// seq points at a key of the clip map, so a group must not outlive that map.
struct ClipGroup {
  const std::string* seq;
  std::vector<Read*> reads;
};

// Turns an accepted alignment into (position, allele) pairs and adds them
// to the table with the group's weight. `clip` holds the clip's bases in
// reference order; V runs over reference positions.
void placeAlignment(const Cigar& cigar, bool leading, uint32_t start, uint32_t P, const char* refBases,
                    const std::string& clip, int32_t weight, std::vector<Feature>& table, PlacedSoftClip& out) {
  // A leading clip ends just before P, so its first position is found by stepping back over the
  // reference bases the CIGAR covers. With P = 120 and 3M1D2M that is 6 bases, so V starts at 114
  // and must finish at 120.
  int64_t V = P;
  if (leading) {
    int64_t covered = 0;
    for (int k = 0; k < cigar.numCigarElements(); ++k)
      if (Cigar::consumesReference(cigar.op(k))) covered += cigar.length(k);
    V = int64_t(P) - covered;
  }
  // An allele is held back until the next position starts, because an insertion may still lengthen
  // it. A trailing clip ACGTT at 200 with 2M2I1M gives 200:A, 201:CGT and 202:T. The last allele
  // is written by the flush after the loop.
  bool pending = false;
  int64_t cur = 0;
  std::string s;
  size_t next = 0;  // next clip base
  auto flush = [&]() {
    if (!pending) return;
    table[size_t(cur - start)].addAllele(s, weight);
    out.pairs.emplace_back(int32_t(cur), s);
  };
  const int count = cigar.numCigarElements();
  for (int e = 0; e < count; ++e) {
    // Leading clips are aligned against the reversed reference, so their operations are read from
    // the back to run in reference order.
    const int k = leading ? count - 1 - e : e;
    const uint32_t op = cigar.op(k);
    const int32_t L = cigar.length(k);
    if (op == kCigarI) {
      if (!pending) {
        // A clip that opens with inserted bases hangs them on the base
        // before, or on nothing at the window's first position.
        pending = true;
        if (V > int64_t(start)) {
          cur = V - 1;
          s.assign(1, refBases[size_t(cur - start)]);
        } else {
          cur = V;
          s.clear();
        }
      }
      s.append(clip, next, size_t(std::max(L, 0)));
      next += size_t(std::max(L, 0));
    } else if (op == kCigarM || op == kCigarD) {
      // Each reference position gets its own allele. For a deletion s stays empty, which is how
      // the table marks a missing base.
      for (int32_t j = 0; j < L; ++j) {
        flush();
        pending = true;
        cur = V + j;
        s.clear();
        if (op == kCigarM) {
          if (next >= clip.size()) throw std::runtime_error("invalid cigar op ");
          s += clip[next++];
        }
      }
      if (L > 0) V += L;
    } else {
      throw std::runtime_error("invalid cigar op ");
    }
  }
  flush();
  if (leading && V != int64_t(P)) throw std::runtime_error("pos != s + i");
}

void placeGroups(const SoftClipMap& map, bool leading, uint32_t start, uint32_t stop, uint32_t i,
                 const char* refBases, const std::string& revRef, std::vector<Feature>& table,
                 std::vector<PlacedSoftClip>& out, int32_t thresh) {
  if (map.empty()) return;
  const uint32_t n = stop - start;
  std::vector<ClipGroup> groups;
  for (const auto& [seq, reads] : map) {
    ClipGroup* home = nullptr;
    // A clip joins the first group whose longer sequence starts with it, so the longer one must
    // come earlier in the map. If ACGT with 1 read precedes AC with 2, there is one group of
    // weight 3.
    for (ClipGroup& g : groups) {
      if (g.seq->size() > seq.size() && g.seq->compare(0, seq.size(), seq) == 0) {
        home = &g;
        break;
      }
    }
    if (home) home->reads.insert(home->reads.end(), reads.begin(), reads.end());
    else groups.push_back({&seq, reads});
  }
  for (ClipGroup& g : groups) {
    // The entry is added before the checks below, so a clip that cannot be aligned or scores too
    // low still keeps its sequence and reads, with no pairs.
    out.emplace_back();
    PlacedSoftClip& pc = out.back();
    pc.seq = *g.seq;
    pc.reads = std::move(g.reads);
    // std::less orders unrelated pointers consistently, which a plain < does not guarantee.
    std::sort(pc.reads.begin(), pc.reads.end(), std::less<Read*>());
    // The alignment runs outward from the clip's edge. For a leading clip with n = 10 and i = 4,
    // revRef + 6 is reference base 3, followed by 2, 1 and 0. At i = 0 nothing lies to the left
    // and the clip is skipped.
    const char* ref = leading ? revRef.data() + (n - i) : refBases + i;
    const int32_t refLen = int32_t(leading ? i : n - i);
    if (refLen <= 0) continue;
    Cigar cigar;
    SWResult res;
    res.cigar = &cigar;
    {
      SWPairwiseAlignmentWithAlterPath aligner(false, READGLOBAL);
      aligner.align(res, ref, refLen, pc.seq.data(), int32_t(pc.seq.size()), &kRecoveryScoring, nullptr, 0);
    }
    // The threshold is per clip base: thresh 5 and 12 bases need a score of 60. The 64-bit product
    // cannot overflow.
    if (cigar.empty() || int64_t(res.score) < int64_t(thresh) * int64_t(pc.seq.size())) continue;
    const std::string clip = leading ? std::string(pc.seq.rbegin(), pc.seq.rend()) : pc.seq;
    const int32_t weight = int32_t(pc.reads.size());
    placeAlignment(cigar, leading, start, start + i, refBases, clip, weight, table, pc);
  }
}

}  // namespace

// table needs an entry for every window position, since alleles are added by offset from start.
// placed ends up with one slot per position, or empty for an empty window.
void FeatureGraphAssembler::extendSoftClips(uint32_t start, uint32_t stop, const char* refBases,
                                            const std::vector<SoftClipSlot>& slots, std::vector<Feature>& table,
                                            std::vector<PlacedSoftClipSlot>& placed, int32_t thresh) {
  placed.clear();
  if (start >= stop) return;
  const uint32_t n = stop - start;
  placed.resize(n);
  const std::string revRef(std::make_reverse_iterator(refBases + n), std::make_reverse_iterator(refBases));
  for (uint32_t i = 0; i < n && i < slots.size(); ++i) {
    placeGroups(slots[i].leading, true, start, stop, i, refBases, revRef, table, placed[i].leading, thresh);
    placeGroups(slots[i].trailing, false, start, stop, i, refBases, revRef, table, placed[i].trailing, thresh);
  }
}

void FeatureGraphAssembler::printPlacedSoftClips(FILE* out, const char* contig, uint32_t start,
                                                 const std::vector<PlacedSoftClipSlot>& placed) {
  for (size_t i = 0; i < placed.size(); ++i) {
    const uint32_t P = start + uint32_t(i);
    for (int side = 0; side < 2; ++side) {
      for (const PlacedSoftClip& pc : side == 0 ? placed[i].leading : placed[i].trailing) {
        std::fprintf(out, "%s softclip at %s:%u %s generates ", side == 0 ? "leading" : "trailing", contig, P,
                     pc.seq.c_str());
        for (const auto& [pos, allele] : pc.pairs) std::fprintf(out, "%d:%s ", pos, allele.c_str());
        std::fputc('\n', out);
      }
    }
  }
}
