#include "readdata/reads/mate_pairs.h"

#include <string_view>
#include <unordered_map>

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

// The one pairing scan: reads that `eligible` accepts are paired by name in
// list order; when `replaces(earlier, later)` holds, the later read takes the
// earlier one's place as the candidate instead of pairing with it. Pairs are
// moved to `out` (earlier first); the rest keep their order.
template <class Eligible, class Replaces>
void extractPairs(std::vector<Read*>& reads, std::vector<Read*>& out, Eligible eligible,
                  Replaces replaces) {
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<char> moved(reads.size(), 0);
  bool any = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    Read* r = reads[i];
    if (!eligible(r)) continue;
    auto [it, fresh] = seen.try_emplace(std::string_view(r->name), i);
    if (fresh) continue;
    if (replaces(reads[it->second], r)) {
      it->second = i;
      continue;
    }
    out.push_back(reads[it->second]);
    out.push_back(r);
    moved[it->second] = moved[i] = 1;
    any = true;
    seen.erase(it);
  }
  if (any) compact(reads, moved);
}

void extractOverlappingMates(std::vector<Read*>& reads, std::vector<Read*>& out) {
  extractPairs(
      reads, out, [](const Read* r) { return r->mpos != kNoMate && r->mpos < r->end; },
      [](const Read*, const Read*) { return false; });
}

void extractOverlappingPairs(std::vector<Read*>& reads, std::vector<Read*>& out) {
  extractPairs(
      reads, out, [](const Read* r) { return (r->flag & 0x1) != 0; },
      [](const Read* earlier, const Read* later) { return later->pos >= earlier->end; });
}

void extractMatePairs(std::vector<Read*>& reads, std::vector<Read*>& out, uint32_t mask) {
  extractPairs(
      reads, out, [mask](const Read* r) { return (r->flag & 0x1) && !(r->flagWord() & mask); },
      [](const Read*, const Read*) { return false; });
}
