// Breakend pairs and insertions outside syn mode: seeds of the clip
// breakpoints, the sequence match that joins two breakpoints anywhere in the
// genome, the insertion candidates of adjacent clips, the search ranges the
// read-pair stage counts into, and the writers of BND and INS records.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/TNsv/sv_qual_score.h"
#include "algo/TNsv/sv_read_pairs.h"
#include "algo/TNsv/sv_records.h"

class FAHandle;
class thread_coop;
struct Contig;

// Contig name -> dense SV contig index, in name order, for the contigs that
// have breakpoints; `names` and `contigs` list them by that index.
struct SvContigIndex {
  std::map<std::string, int> byName;
  std::vector<const Contig*> contigs;
  std::vector<std::string> names;
};
SvContigIndex BuildContigIndexMap(const std::vector<Contig>& list, const PointMap& points);

// Contig name -> key -> insertion pairs held by value.
using InsertionMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;

// One search range of one breakend: [lower bound (its key), end) with the
// partner's range [low, high) and the partner contig in mateKey.
// Group -> side ('L' 0, 'R' 1) -> contig index -> lower bound -> ranges.
using RangeSide = std::map<uint32_t, std::map<uint32_t, std::vector<RangeEntry>>>;
using RangeGroups = std::vector<std::array<RangeSide, 2>>;
RangeGroups NewRangeGroups();

// Positions of breakpoints used by well-scored records, by side ('L' 0,
// 'R' 1). Only which positions are present is ever read, so a set stands for
// the per-position counts.
using SideCounters = std::array<KnownPositions, 2>;

inline int SideIndex(const PointMu& p) { return p.type == 'L' ? 0 : 1; }

// The half-open search range of a breakpoint of `side` at `p`; throws
// std::logic_error with `check` when upper < lower.
void BreakendRange(char side, int64_t p, int64_t margin, uint32_t& lo, uint32_t& up);

// Joined sequences and seed of every breakpoint; `support` is the effective
// minimum read support, `minMatchLen` the shortest usable joined sequence.
void PrepareSeeds(PointMap& points, int32_t support, int32_t minMatchLen);

// The first later breakpoint (same contig after `index`, then later contigs)
// whose junction matches seed breakpoint `index` of `contig`; null for none.
// The plain form scans every later breakpoint; the other looks candidates up
// in `seeds` and tries them in the same order.
struct SeedTable;
BNDIndex* MatchClippedSequences(PointMap::iterator contig, uint32_t index, const GroupList& groups,
                                int32_t minSupport, uint32_t minLength, uint32_t k, PointMap& points,
                                uint32_t minDistance, uint32_t maxDistance, int32_t minExt,
                                int32_t insLen0, const SvContigIndex& index_, const SeedTable* seeds);

// Seed text -> the breakpoints having it, in scan order (contig name, index).
struct SeedTable {
  struct Entry {
    uint32_t order;  // rank in scan order
    int32_t contig;  // SV contig index
    uint32_t index;  // in its contig's list
    PointMu* point;
  };
  std::unordered_map<std::string_view, std::vector<Entry>> bySeed;
  std::map<std::string, uint32_t> firstOrder;  // contig name -> order of its index 0
};
SeedTable BuildSeedTable(PointMap& points, const SvContigIndex& index);

// Stage of the breakend pairs: one match task per breakpoint (inline without
// a pool); results enter the map in submission order.
void FindBreakendPairs(thread_coop* pool, PointMap& points, const GroupList& groups, int32_t support,
                       int32_t minMatchLen, int32_t minSvSize, const SvContigIndex& index,
                       JunctionPtrMap& out, bool debug);

// Insertion candidates of adjacent opposite-side breakpoints.
void FindInsertionCandidates(PointMap& points, const GroupList& groups, const SvContigIndex& index,
                             int32_t support, InsertionMap& out);

// Everything a writer needs beside the pairs.
struct SvWriteContext {
  FILE* out = nullptr;
  GroupList* groups = nullptr;
  SideCounters* counters = nullptr;
  const QualScore* qs = nullptr;
  FAHandle* fa = nullptr;
  const std::vector<std::string>* names = nullptr;
  int32_t* insertions = nullptr;  // the insertion counter
  double passThreshold = 30;
  double countThreshold = 30;
  int scoreMode = 0;
};

// The connected form: mode non-zero turns every available pair into a range
// of its first breakpoint (groups returned, widest span in `widest`); mode 0
// writes them with x3 = 0 and x4 = 2147483647.
RangeGroups GenerateIntervalsFromConnectedBNDs(JunctionPtrMap& pairs, int mode, int margin, bool countScored,
                                               const SvWriteContext& w, uint32_t& widest);
// The insertion form: ranges on both sides in group 2, or direct writes.
void GenerateIntervalsFromConnectedBNDs(InsertionMap& pairs, int mode, int margin, bool countScored,
                                        RangeGroups& groups, const SvWriteContext& w, uint32_t& widest);

// Writers of the read-pair stage.
void PrintBreakendPairs(JunctionPtrMap& pairs, int lowGap, int highGap, int gapMargin, bool checkLayout,
                        const SvWriteContext& w);
void PrintInsertionClusters(InsertionMap& pairs, uint32_t minSupport, bool filterSupport, const SvWriteContext& w);
void PrintFilteredInsertions(InsertionMap& pairs, uint32_t maxDistance, uint32_t minSupport, const SvWriteContext& w);
void PrintInsertionRecord(BNDIndex& b, uint32_t dL, uint32_t dR, const SvWriteContext& w);
// b.pos minus the nearest 'L' position at or before it, and the nearest 'R'
// position at or after it minus b.pos; 2147483647 where there is none.
void NearestScoredSides(const BNDIndex& b, const SideCounters& c, const std::vector<std::string>& names,
                        uint32_t out[2]);

// The breakend-pair score with read-pair counts x3 (normal) and x4 (tumor).
int BreakendPairScore(const BNDIndex& b, double x3, double x4, const QualScore& qs, int scoreMode);
// The two lines of one pair, REF bases from the reference or the anchors.
void WriteBreakendPair(BNDIndex& b, double score, const SvWriteContext& w);
// The insertion score with counts A, B, C and the line.
double InsertionPairScore(const BNDIndex& b, const uint64_t A[2], const uint64_t B[2], const uint64_t C[2],
                          const QualScore& qs, int scoreMode);
void WriteInsertion(const BNDIndex& b, double score, const SvWriteContext& w);
bool BothActive(const BNDIndex& b, const GroupList& groups);
