#include "readdata/reads/mate_pairs.h"

#include "readdata/reads/read_pairing.h"

namespace {

constexpr uint32_t kNoMate = 0xFFFFFFFFu;

// Drops the marked entries of `reads`, keeping the order of the others.
void compact(std::vector<Read*>& reads, const std::vector<char>& moved) {
  size_t w = 0;
  for (size_t i = 0; i < reads.size(); ++i)
    if (!moved[i]) reads[w++] = reads[i];
  reads.resize(w);
}

}  // namespace

// The one pairing scan: the reads that `eligible` accepts are paired by the
// fragment rule (read_pairing.h); a pair whose ends `keep(earlier, later)`
// accepts moves to `out`, earlier first, in the order of the later ends. The
// rest keep their order.
template <class Eligible, class Keep>
void extractPairs(std::vector<Read*>& reads, std::vector<Read*>& out, Eligible eligible, Keep keep) {
  std::vector<int32_t> mates;
  pairFragments(reads.size(), [&](size_t i) -> const Read* { return eligible(reads[i]) ? reads[i] : nullptr; },
                mates);
  std::vector<char> moved(reads.size(), 0);
  bool any = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    const int32_t j = mates[i];
    if (j < 0 || size_t(j) > i || !keep(reads[size_t(j)], reads[i])) continue;
    out.push_back(reads[size_t(j)]);
    out.push_back(reads[i]);
    moved[size_t(j)] = moved[i] = 1;
    any = true;
  }
  if (any) compact(reads, moved);
}

void extractOverlappingMates(std::vector<Read*>& reads, std::vector<Read*>& out) {
  extractPairs(
      reads, out, [](const Read* r) { return r->mpos != kNoMate && r->mpos < r->end; },
      [](const Read*, const Read*) { return true; });
}

void extractOverlappingPairs(std::vector<Read*>& reads, std::vector<Read*>& out) {
  extractPairs(
      reads, out, [](const Read* r) { return (r->flag & 0x1) != 0; },
      [](const Read* earlier, const Read* later) { return later->pos < earlier->end; });
}

void extractMatePairs(std::vector<Read*>& reads, std::vector<Read*>& out, uint32_t mask) {
  extractPairs(
      reads, out, [mask](const Read* r) { return (r->flag & 0x1) && !(r->flagWord() & mask); },
      [](const Read*, const Read*) { return true; });
}
