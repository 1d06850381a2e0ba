// Indexes of discordant read pairs by the positions of both ends, for a
// clustering over whole pair tables (the window sweep does not use them),
// and a range-support count into a table of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "algo/TNsv/sv_read_pairs.h"

struct PairEnd {
  uint16_t contig = 0;
  int32_t pos = 0;
  int32_t third = 0;
  int32_t matePos = 0;
  int32_t fifth = 0;
};

// Pair modes: 0 "AI" and 1 "AO" (two ends), 2 "H" (one end, mate unmapped).
struct PairEntry {
  std::vector<PairEnd*> ends;  // not owned
  int32_t sample = 0;
  int32_t slot = 0;
  int32_t mode = 0;
  bool done = false;
};
using PairTable = std::map<std::string, PairEntry>;

// contig -> position -> mate contig -> mate position -> entries.
using PairEndMap = std::map<int32_t, std::map<int32_t, std::map<int32_t, std::map<int32_t, std::vector<PairEntry*>>>>>;
// Sample (2) -> mode group (3) -> map (group 0: one per end; 1, 2: by slot).
using PairEndIndex = std::vector<std::vector<std::vector<PairEndMap>>>;

void IndexPairEnds(PairTable& table, PairEndIndex& index, bool verbose);
void FilterAndIndexPairEnds(PairTable& table, const std::vector<std::string>& remove, PairEndIndex& index,
                            bool verbose);
void IndexOpenPairEnds(PairTable& table, PairEndIndex& index);

// (group, side, lower bound, range index) -> {flag clear, flag set} counts.
using RangeCountTable = std::map<std::tuple<uint32_t, int, uint32_t, size_t>, std::array<uint32_t, 2>>;
void CountRangeSupportTable(const RangeTable& selection, const std::string& mateContig, uint32_t pos, uint32_t group,
                            bool flag, int side, uint32_t matePos, RangeCountTable& counts,
                            const std::vector<std::string>& names);
