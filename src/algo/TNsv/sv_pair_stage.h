// The read-pair stage: the tumor and normal reads are swept chunk by chunk
// on the task pool; their pairs count into the search ranges of known
// breakend pairs and insertions, join clip breakpoints of their own, and
// gather unmapped mates around clips into insertion clusters. The surviving
// pairs are then written in six passes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/TNsv/sv_breakend_pairs.h"
#include "algo/TNsv/tnsv.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

// Side ('L' 0, 'R' 1) -> contig index -> key position -> breakpoint indexes.
using ClipPositions = std::array<std::map<uint32_t, std::map<uint32_t, std::vector<uint32_t>>>, 2>;

// The listed breakpoints of the stage (readCount >= minCount), by index.
struct ReadPairPoints {
  ClipPositions positions;
  std::vector<PointMu*> points;
  std::vector<uint32_t> keys;
};
ReadPairPoints ListBreakpoints(PointMap& points, const SvContigIndex& index, int32_t minCount);

// [begin, end) chunks of `chunk` bases over one contig.
std::vector<std::pair<uint32_t, uint32_t>> ContigChunks(int64_t begin, int64_t end, uint32_t chunk);

// Read sources for the tasks of one stage: one clone (with its own reference
// copy) per thread that asks, released with the stage.
class ReadSourcePool;

struct PairTaskArgs {
  const SvContigIndex* index = nullptr;
  const FilteredNames* filtered = nullptr;
  const GroupList* groups = nullptr;
  const RangeGroups* ranges = nullptr;
  const ReadPairPoints* listed = nullptr;
  const TNsv::OncoSVAlgoParam* param = nullptr;
  uint32_t step = 1000;
  bool pairMode = true;
  bool unmappedMode = true;
  uint32_t lookBack = 620;
  uint32_t extension = 490;
  uint32_t minFlank = 10;
  uint32_t minDistance = 150;
  uint32_t maxDistance = 1000000;
  uint32_t minOverlap = 40;
  int maxShift = 60;
  int clusterDistance = 10;
  uint32_t maxSpan = 0;
  uint32_t reach[2] = {520, 620};
  uint32_t minSupport = 10;
  int tumorSample = -1;
};

// What one chunk task hands back: matched pairs in key order and cluster
// pairs by key.
struct PairTaskResult {
  std::vector<BNDIndex*> pairs;
  std::map<uint32_t, std::vector<BNDIndex>> clusters;
};

// One chunk of one contig. `evidence` is copied for the task; `reads` may be
// null (then no read is seen).
void ProcessContigReadPairs(const PairTaskArgs& a, const VCFCache& evidence, ReadSourcePool* reads,
                            uint32_t contigIndex, uint32_t regionBegin, uint32_t regionEnd, uint32_t contigLength,
                            PairTaskResult& out);

// Pairs unmapped-mate cluster `a` with `b`; true: stop scanning partners of
// `a` (too far, or a pair was recorded).
bool PairInsertionClusters(const BNDIndex& a, const BNDIndex& b, int contig, int maxGap, uint32_t minSupport,
                           std::map<uint32_t, std::vector<BNDIndex>>& out, bool reversed, size_t minClip = 20);

struct ClusterStageArgs {
  thread_coop* pool = nullptr;
  const VCFCache* evidence = nullptr;
  ReadCache* reads = nullptr;
  FAHandle* fa = nullptr;
  const SvContigIndex* index = nullptr;
  PointMap* points = nullptr;
  int32_t minCount = 2;  // T2
  bool fus = true;
  uint32_t chunk = 1000000;
  uint32_t widest = 0;
  const RangeGroups* ranges = nullptr;
  JunctionPtrMap* breakends = nullptr;
  InsertionMap* insertions = nullptr;
  const TNsv::OncoSVAlgoParam* param = nullptr;
  const TNsv::OncoSVAlgoParam* taskParam = nullptr;
  int tumorSample = -1;
  bool debug = false;
};
void ClusterAndResolvePairs(const ClusterStageArgs& a, const SvWriteContext& w);
