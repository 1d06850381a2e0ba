// Junction finding between soft-clip breakpoints: seed-and-extend matching of
// split reads, anchored overlaps, facing clips, and the output of junctions
// near known breakpoint positions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/TNsv/sv_qual_score.h"
#include "algo/TNsv/sv_records.h"

class FAHandle;

// Every k-base text of a point's clip-last sequence -> its offsets, in
// decreasing order. The keys view the indexed text, which must outlive it.
using SeedIndex = std::unordered_map<std::string_view, std::vector<int32_t>>;
void BuildSeedIndex(std::string_view seq, int32_t k, SeedIndex& index);

// 0 when B's seed, found in A's index, extends to a match of at least
// minTotal bases with minExt on each side of the seed; 1 otherwise. Outputs
// (starts, total, match lengths, insLen, p1) change only on success.
int SeedMatch(std::string_view a, std::string_view b, std::string_view seed,
              const SeedIndex& index, int32_t seedPos, int32_t k, int32_t bp, int32_t& startA,
              int32_t& startB, int32_t& total, int32_t minTotal, int32_t minExt,
              int32_t& matchBack, int32_t& matchFwd, int32_t& insLen, char side, int32_t& p1);
// A junction of A (indexed) and B (partner) from a seed match; the new
// junction is owned by the caller.
bool MatchSplitPair(const SeedIndex& index, PointMu& a, PointMu& b, int32_t contigA,
                    int32_t contigB, std::string_view clipLastA, uint32_t minDistance,
                    uint32_t maxDistance, BNDIndex*& out, int32_t minTotal, int32_t minExt,
                    int32_t k, int32_t insLen0, int32_t bp);
// Overlap of P at `offset` in S around `anchor` (an offset of S).
int AnchoredOverlap(std::string_view s, std::string_view p, int32_t offset, int32_t& start1,
                    int32_t& start2, int32_t& length, int32_t minOverlap, int32_t anchor,
                    int32_t minFlank, int32_t& fwdLength, int32_t& backLength);
bool MatchAnchoredPair(std::string_view s, std::string_view p, int32_t offset,
                       int32_t insOffset, int32_t minOverlap, PointMu& a, PointMu& b,
                       int32_t anchor, int32_t minFlank, int32_t contigA, int32_t contigB,
                       BNDIndex*& out);
// Pairs a right clip with a following left clip whose sequences agree with a
// shift of 0 to 10 bases: prints the DEL/DUP line, or queues a candidate for
// realignment when a side has low mapping quality.
bool MatchFacingClips(PointMu& r, PointMu& l, const char* contig1, const char* contig2,
                      FILE* out, std::vector<SplitSeq>& joined, GroupList& groups,
                      const PointMap& points, int32_t& counter, std::vector<SVCandidate>& single,
                      std::vector<SVCandidate>& dbl, uint32_t minSize, uint32_t maxSize,
                      FAHandle* fa = nullptr);

void PrintJunctionsNearKnown(JunctionPtrMap& map, const KnownPositions& left,
                             const KnownPositions& right, FILE* out, uint32_t limit,
                             GroupList& groups, const QualScore& qs, double threshold,
                             bool fullWeight, FAHandle* fa, const std::vector<std::string>& contigs);
