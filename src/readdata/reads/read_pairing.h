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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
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

// A fragment key that owns its name: for sets and maps of fragments that
// outlive the reads (fragments set aside, for example). Found by a Read's
// FragmentKey without copying its name.
struct FragmentId {
  std::string name;
  const ReadGroup* readGroup = nullptr;
  uint32_t input = 0;

  explicit FragmentId(const FragmentKey& k) : name(k.name), readGroup(k.readGroup), input(k.input) {}
  FragmentKey key() const { return FragmentKey(name, readGroup, input); }
};

struct FragmentIdHash {
  using is_transparent = void;
  size_t operator()(const FragmentKey& k) const { return FragmentKeyHash()(k); }
  size_t operator()(const FragmentId& f) const { return FragmentKeyHash()(f.key()); }
};

struct FragmentIdEqual {
  using is_transparent = void;
  static FragmentKey keyOf(const FragmentKey& k) { return k; }
  static FragmentKey keyOf(const FragmentId& f) { return f.key(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return keyOf(a) == keyOf(b);
  }
};

// Fragment -> value; `map.count(FragmentKey(read))` asks for a read's own
// fragment, so a namesake in another read group or input is another entry.
template <class T>
using FragmentMap = std::unordered_map<FragmentId, T, FragmentIdHash, FragmentIdEqual>;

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

// Marks the reads whose end of their fragment has a second record in the list:
// such a record has no mate anywhere, not even one looked up outside the list
// (the other end cannot tell which of the two is its mate). Null items take
// no part.
inline std::vector<bool> endsSeenTwice(const std::vector<Read*>& reads) {
  std::unordered_map<FragmentKey, std::array<uint8_t, 2>, FragmentKeyHash> count;
  count.reserve(reads.size());
  for (const Read* r : reads) {
    const int e = r ? fragmentEnd(r->flagWord()) : -1;
    if (e < 0) continue;
    uint8_t& c = count.try_emplace(FragmentKey(*r), std::array<uint8_t, 2>{0, 0}).first->second[size_t(e)];
    if (c < 2) ++c;
  }
  std::vector<bool> twice(reads.size(), false);
  for (size_t i = 0; i < reads.size(); ++i) {
    const int e = reads[i] ? fragmentEnd(reads[i]->flagWord()) : -1;
    if (e >= 0) twice[i] = count.find(FragmentKey(*reads[i]))->second[size_t(e)] > 1;
  }
  return twice;
}
