// Depth of coverage: per-locus depths in total and per group of read groups
// (by sample, read group, library, platform, center or their combinations),
// and depth histograms per group, per interval and per gene from which the
// summary files are written. The engine counts (coverage_engine.cpp); the
// algorithm merges shards in traversal order and writes the files
// (coverage_metrics.cpp, coverage_files.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/profile.h"

class Read;
class RefSeqTable;
struct TraversalItem;

// The depth histogram layout shared by every histogram of a run.
struct DepthBins {
  int32_t low = 1, high = 500, count = 499, scale = 1;  // scale 1 log, 0 linear
  std::vector<int32_t> bins;     // ascending lower bounds, first 0, last high
  std::vector<int16_t> lookup;   // bin number by depth, for depths below high

  // Fills bins and lookup; bins that would not increase are dropped, so every
  // depth maps inside the histogram.
  void build();
  int32_t bin(int64_t d) const {
    if (d < 0) return 0;
    if (d < high && size_t(d) < lookup.size()) return lookup[size_t(d)];
    return int32_t(bins.size()) - 1;
  }
  int32_t size() const { return int32_t(bins.size()); }
};

struct DepthHistogram {
  std::vector<int64_t> counts;  // one per bin, empty until first used
  int64_t n = 0;

  void add(const DepthHistogram& other);
};

struct GroupDepth : DepthHistogram {
  int64_t depthSum = 0;
};

// Statistics of a stretch of loci. Group vectors follow the group order of
// their partition mask.
struct CoverageStats {
  int64_t loci = 0;
  int64_t depthSum = 0;
  std::map<int32_t, std::vector<GroupDepth>> groupDepths;
  std::map<int32_t, std::vector<DepthHistogram>> rankDepths;

  void add(const CoverageStats& other);
};

// What finished intervals leave for the summary files, in traversal order:
// their interval summary lines, the ranks of their group medians and their
// statistics (summed, for the run's totals and per gene). A finished
// interval needs nothing else, so its histograms are released at once.
struct IntervalDigest {
  std::map<int32_t, std::string> rows;                    // per mask, finished lines
  std::map<int32_t, std::vector<DepthHistogram>> ranks;  // per mask, one per rank
  CoverageStats total;
  std::map<size_t, CoverageStats> genes;  // by gene slot (0: no gene)
  int64_t intervals = 0;

  bool empty() const { return intervals == 0; }
  // Bytes held, roughly.
  int64_t bytes() const;
};

class CoverageMetrics : public Algo {
 public:
  // One piece's result: the shard's per-locus file (last piece), the
  // digest of the intervals the engine finished since its previous result,
  // then, unless `own` is false, the statistics of this piece, an interval
  // cut by a shard border that the merge completes.
  class Result : public Algo::Result {
   public:
    std::string tmpPath;
    IntervalDigest digest;
    bool own = true;
    CoverageStats stats;
    int64_t memoryUsage() const override { return 1024 + digest.bytes(); }
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, CoverageMetrics* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t begin, uint32_t end) override;
    Algo::Result* takeResult() override;
    // The items of a shard share its per-locus file; each item's statistics
    // go with its own piece, so the merge still sums them per interval.
    bool continuesItems() const override { return true; }
    Algo::Result* endItem() override;

   private:
    // Ends the current piece: an interval it holds whole joins the digest
    // and true is returned; otherwise its statistics stay for the result.
    bool digestPiece();
    struct Block {
      int32_t kind;  // 1 aligned, 4 deletion
      int64_t begin, end;
      int32_t readBegin;
    };
    void collectBlocks(const Read& r, uint32_t begin, uint32_t last, std::vector<Block>& out) const;
    bool mapqPasses(const Read& r) const;
    void countBlock(const Read& r, const Block& b, int64_t from, int64_t to);
    void countPair(const Read& first, const Read& second, uint32_t begin, uint32_t last);
    // The per-locus depths, line and histograms of [begin, last).
    void countLoci(const char* contig, uint32_t begin, uint32_t last, uint32_t refBegin);
    void writeLocus(const char* contig, uint32_t p, int64_t depth);

    CoverageMetrics* cm;
    // Counters per position: 7 (depth, A C G T N D) when the base counts are
    // printed, else the depth alone.
    int32_t fields;
    std::vector<int32_t> counts;  // [read group][position][fields]
    // With the depth alone: per read group, the depth steps at each position
    // of the window (and its end) of blocks counted whole.
    std::vector<int32_t> steps;
    uint32_t winBegin = 0;
    size_t winLen = 0;
    std::vector<char> ref;
    std::vector<Read*> reads, pairs;
    std::vector<Block> blocksA, blocksB;
    std::vector<int32_t> groupSums;  // per mask offset, per group, `fields` values
    struct PartStats {
      std::vector<GroupDepth>* groups;
      std::vector<DepthHistogram>* ranks;  // null without the locus statistics
    };
    std::vector<PartStats> partStats;  // per partition, for the current window
    std::vector<int64_t> sortScratch;
    std::string tmpPath;
    FILE* tmp = nullptr;
    std::string line;
    CoverageStats stats;
    IntervalDigest digest;
    // Stages of a window, each a ProfileScope (the clock only) inside the
    // walker's measurement of the shard.
    ProfileCounter* refStage = get_profile_counter("fetch_ref");
    ProfileCounter* fetchStage = get_profile_counter("fetch");
    ProfileCounter* overlapStage = get_profile_counter("find_overlaps");
    ProfileCounter* docStage = get_profile_counter("doc");
  };

  CoverageMetrics(DriverContext* context, int argc, char** argv);
  ~CoverageMetrics() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int) override { return new Engine(context, this); }

  // Adds one finished interval with its statistics to `out` (nothing for an
  // interval whose loci were all skipped). Engines call it concurrently.
  void digestInterval(const char* contig, uint32_t begin, uint32_t end, const CoverageStats& stats,
                      IntervalDigest& out) const;

  std::string partitionName(int32_t mask) const;
  std::string outputName(int32_t mask, const char* suffix) const;

  // The groups of one partition mask, in group order.
  struct Partition {
    int32_t mask = 0;
    std::vector<int32_t> groupOf;    // by read-group index
    std::vector<std::string> names;  // by group
  };

  // Settings, read by the engines.
  int32_t minMapQual = -1, maxMapQual = 2147483647, minBaseQual = -1, maxBaseQual = 127, countType = 0;
  bool omitBaseOutput = false, printBaseCounts = false, omitLocusStat = false, omitIntervalStat = false,
       omitSampleStat = false, includeRefN = false, ignoreDelSites = false, includeDel = false;
  bool countMultiple = false;
  std::vector<int32_t> thresholds;
  std::vector<Partition> partitions;  // ascending mask
  DepthBins bins;
  int32_t readGroups = 0;
  std::string outputPath;

 private:
  // An owned copy of a traversal item: the traversal's list is gone by the
  // time the last interval is written.
  struct Item {
    bool valid = false;
    bool hasContig = false;
    std::string contig;
    uint32_t begin = 0, end = 0;
  };
  // The interval being completed across shard borders, if any, is finished.
  void finishCurrent();
  // Writes a digest's lines and adds its counts to the run's.
  void applyDigest(IntervalDigest& digest);
  void writeSampleSummary();
  void writeSampleStatistics();
  void writeCumulativeCoverage();
  void writeIntervalStatistics();
  void writeGeneSummary();
  FILE* openSummary(const std::string& path);
  void closeSummary(FILE*& f, const std::string& path);
  // The five group columns and the threshold percentages of one group.
  std::string groupColumns(const GroupDepth& g, int64_t loci, bool perN) const;
  std::string groupHeader(const Partition& p) const;
  const Partition& partition(int32_t mask) const;

  FILE* output = nullptr;
  CoverageStats total, current;
  Item currentItem;
  std::map<int32_t, std::pair<FILE*, std::string>> intervalOutputs;
  std::map<int32_t, std::vector<DepthHistogram>> intervalRanks;
  std::unique_ptr<RefSeqTable> genes;
  std::vector<std::pair<std::string, CoverageStats>> geneStats;
};
