// Read-pair evidence: which reads take part in the pair count, which ranges
// a pair supports, and window queries on ordered position maps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/TNsv/sv_records.h"
#include "readdata/reads/read_pairing.h"
#include "readdata/vcf/vcf_line.h"

class Read;

// Read name -> the mate evidence lines written under that name.
using MateLines = std::unordered_map<std::string, std::vector<VCFLine>>;
// Fragment -> why its reads were set aside; they are not counted again. Keyed
// by the fragment (read_pairing.h), not the name alone: a namesake in the
// other sample is another fragment.
using FILTEDREADFLAG = uint8_t;
using FilteredNames = FragmentMap<FILTEDREADFLAG>;

// What `MatePairInfo` finds out about a read that takes part.
struct MatePair {
  std::string mateContig;
  int32_t pairKind = 0;  // 0 opposite strands, 1 same strand, 2 mate unmapped
  bool isTumor = false;
  bool isForward = false;
  uint32_t pos = 0;
  uint32_t end = 0;
  uint32_t matePos = 0;
  uint32_t mateEnd = 0;
};

// The read's name when it takes part (quality, flags, window, not filtered,
// exactly one mate line at its position, and the pair seen from its first
// end); null otherwise.
const char* MatePairInfo(const Read& read, uint32_t lower1, uint32_t lower2, uint32_t upper,
                         const char* contig, const FilteredNames& filtered, MatePair& out,
                         const MateLines& mates, int32_t tumorSample, int32_t minMapq);

// One candidate interval [start, end) with its mate window; counts go to
// `record`'s four counters.
struct RangeEntry {
  uint32_t end = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  int32_t mateKey = 0;  // the partner contig
  BNDIndex* record = nullptr;
};
struct RangeCell {
  bool present = false;
  std::map<uint32_t, std::vector<RangeEntry>> starts;
};
// Rows of cells; row 2 holds the intervals counted without a mate window.
using RangeTable = std::vector<std::vector<RangeCell>>;

void CountPairIntoRanges(RangeTable& table, int32_t mateKey, uint32_t a, int row, bool tumor,
                         int column, uint32_t b);

// True when `map` holds a key in [max(a + 1, b), min(c, a + d + 1)); `upper`
// is the first key >= the window's end, `lower` the first key >= its start.
template <class Map>
bool KeysInWindow(const Map& map, typename Map::const_iterator& upper,
                  typename Map::const_iterator& lower, int64_t a, int64_t b, int64_t c, int64_t d) {
  const int64_t lo = std::max(a + 1, b), hi = std::min(c, a + d + 1);
  if (lo >= hi) return false;
  upper = map.lower_bound(typename Map::key_type(hi));
  if (upper == map.begin()) return false;
  lower = map.lower_bound(typename Map::key_type(lo));
  return lower != upper;
}

// True when entry `key` of table `t` holds a position in
// [max(a + 1, c), min(d, b + extents[t])).
template <class Key>
bool HasPositionInWindow(const std::vector<std::map<Key, std::set<uint32_t>>>& tables, int64_t a,
                         int64_t b, int64_t c, int64_t d, const std::vector<int64_t>& extents,
                         size_t t, const Key& key) {
  auto it = tables[t].find(key);
  if (it == tables[t].end()) return false;
  const int64_t lo = std::max(a + 1, c), hi = std::min(d, b + extents[t]);
  if (lo >= hi || lo > int64_t(UINT32_MAX)) return false;
  auto p = it->second.lower_bound(uint32_t(lo));
  return p != it->second.end() && int64_t(*p) < hi;
}
