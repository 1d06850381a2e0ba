/*
 * Moves pairs of reads that share a name from `reads` to `out`, under three different tests for
 * which reads may pair. Each function scans once, holding the index of an unmatched read by name,
 * and pushes the earlier read just before the later one. Matched indices are marked and removed
 * after the scan, so indices stay valid during it.
 */
#include "readdata/mate_pairs.h"

#include <string_view>
#include <unordered_map>

namespace {

constexpr uint32_t kNoMate = 0xFFFFFFFFu;

// Drops the marked entries of `reads`, keeping the order of the others.
void compact(std::vector<Read*>& reads, const std::vector<char>& moved) {
  // Example: with reads A B C D and marks on B and D, A and C move to slots 0 and 1 and the size
  // becomes 2.
  size_t w = 0;
  for (size_t i = 0; i < reads.size(); ++i)
    if (!moved[i]) reads[w++] = reads[i];
  reads.resize(w);
}

}  // namespace

void extractOverlappingMates(std::vector<Read*>& reads, std::vector<Read*>& out) {
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<char> moved(reads.size(), 0);
  bool any = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    Read* r = reads[i];
    if (r->mpos == kNoMate || r->mpos >= r->end) continue;
    auto [it, fresh] = seen.try_emplace(std::string_view(r->name), i);
    if (fresh) continue;
    out.push_back(reads[it->second]);
    out.push_back(r);
    moved[it->second] = moved[i] = 1;
    any = true;
    // Dropping the entry lets a third read of that name start a new pair.
    seen.erase(it);
  }
  if (any) compact(reads, moved);
}

void extractOverlappingPairs(std::vector<Read*>& reads, std::vector<Read*>& out) {
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<char> moved(reads.size(), 0);
  bool any = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    Read* r = reads[i];
    if (!(r->flag & 0x1)) continue;
    auto [it, fresh] = seen.try_emplace(std::string_view(r->name), i);
    if (fresh) continue;
    // The earlier read ends at or before this one starts, so this one takes its place as the
    // candidate for later reads of that name.
    if (r->pos >= reads[it->second]->end) {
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

void extractMatePairs(std::vector<Read*>& reads, std::vector<Read*>& out, uint32_t mask) {
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<char> moved(reads.size(), 0);
  bool any = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    Read* r = reads[i];
    if (!(r->flag & 0x1) || (r->flagWord() & mask)) continue;
    auto [it, fresh] = seen.try_emplace(std::string_view(r->name), i);
    if (fresh) continue;
    out.push_back(reads[it->second]);
    out.push_back(r);
    moved[it->second] = moved[i] = 1;
    any = true;
    seen.erase(it);
  }
  if (any) compact(reads, moved);
}
