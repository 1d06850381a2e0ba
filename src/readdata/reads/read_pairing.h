// The one rule that makes two records the two ends of one fragment: the same
// name, the same read group and input (so the same sample), one the first
// segment (0x40) and the other the last (0x80), and both primary (neither
// 0x100 nor 0x800). Names recur across samples, libraries split over read
// groups, and duplicate copies of a record keep its name and flag, so the
// name alone pairs unrelated records. When a list holds more than one record
// for either end of a fragment, none of them is paired: which one is the mate
// cannot be told, and their mate fields stay as they came. Such fragments are
// counted for one warning line at the end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/reads/read.h"

// 0 for a first segment, 1 for a last one, -1 for a record that is no end of
// a pair (single-end, a middle segment, secondary or supplementary).
inline int fragmentEnd(uint32_t flag) {
  if (flag & 0x900) return -1;
  const uint32_t ends = flag & 0xC0;
  return ends == 0x40 ? 0 : ends == 0x80 ? 1 : -1;
}

// Name, read group and input: what both ends of a fragment share.
struct FragmentKey {
  std::string_view name;
  const ReadGroup* readGroup = nullptr;
  uint32_t input = 0;

  explicit FragmentKey(const Read& r) : name(r.name ? r.name : ""), readGroup(r.readGroup), input(r.inputIndex) {}
  FragmentKey(std::string_view n, const ReadGroup* g, uint32_t in) : name(n), readGroup(g), input(in) {}
  bool operator==(const FragmentKey& o) const {
    return readGroup == o.readGroup && input == o.input && name == o.name;
  }
};

struct FragmentKeyHash {
  size_t operator()(const FragmentKey& k) const {
    size_t h = std::hash<std::string_view>()(k.name);
    h ^= std::hash<const void*>()(k.readGroup) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h ^ (size_t(k.input) * 0x100000001b3ull);
  }
};

// Records an ambiguous fragment for the run's warning; each fragment counts
// once per run, however many windows meet it. At most kMaxAmbiguousNoted are
// kept (a 64-bit digest each), so a genome whose every name recurs cannot
// exhaust memory; past that the warning says "at least".
void noteAmbiguousFragment(const FragmentKey& key);
constexpr size_t kMaxAmbiguousNoted = size_t(1) << 18;
// The number of distinct fragments noted so far (at most kMaxAmbiguousNoted).
size_t ambiguousFragmentCount();
// Writes the warning line when fragments were noted (end of the run).
void reportAmbiguousFragments();
// Forgets the noted fragments (tests).
void resetAmbiguousFragments();

// Pairs the records of a list: after the call mates[i] is the index of item
// i's other end, or -1. `get(i)` gives item i's read, or null for an item that
// takes no part. Returns the number of fragments left unpaired because more
// than one record qualified for an end; they are noted for the warning.
template <class Get>
size_t pairFragments(size_t n, Get get, std::vector<int32_t>& mates) {
  struct Ends {
    int32_t at[2] = {-1, -1};
    uint8_t count[2] = {0, 0};
  };
  mates.assign(n, -1);
  std::unordered_map<FragmentKey, Ends, FragmentKeyHash> byKey;
  byKey.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Read* r = get(i);
    if (!r) continue;
    const int e = fragmentEnd(r->flagWord());
    if (e < 0) continue;
    Ends& s = byKey[FragmentKey(*r)];
    s.at[e] = int32_t(i);
    if (s.count[e] < 2) ++s.count[e];
  }
  size_t ambiguous = 0;
  for (const auto& [key, s] : byKey) {
    if (s.count[0] > 1 || s.count[1] > 1) {
      ++ambiguous;
      noteAmbiguousFragment(key);
      continue;
    }
    if (s.count[0] == 1 && s.count[1] == 1) {
      mates[size_t(s.at[0])] = s.at[1];
      mates[size_t(s.at[1])] = s.at[0];
    }
  }
  return ambiguous;
}

inline size_t pairFragments(const std::vector<Read*>& reads, std::vector<int32_t>& mates) {
  return pairFragments(reads.size(), [&](size_t i) -> const Read* { return reads[i]; }, mates);
}
