// "LocusCollector": the first pass of duplicate marking. It streams the
// mapped reads once and writes the score-info file: for every read whose mate
// is far away (another contig, or at least pair_start_dist_thr bases off), one
// VCF-shaped line placed at the MATE's position, so that the second pass finds
// it with an indexed query when it reaches the mate. Each shard writes its
// lines unsorted to a part file; the merge hands the parts to a VcfSorter,
// which writes the final sorted and indexed file in finish().
//
// Line layout (tab-separated, INFO fields separated by ';'):
//   mate contig, mate start + 1, "*" x5,
//   unclipped 5' position; end; quality score; flag word; ordinal; name
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class Read;
class VcfSorter;

class LocusCollector : public Algo {
 public:
  // What writeScoreInfo needs of the algorithm's settings.
  struct Params {
    int32_t pairStartDistThr = 600;
    int32_t scoreInfoReduce = 1;
    int32_t fixmateFlags = 0;
  };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    std::string path;  // the shard's part file; removed with the result unless merged
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, LocusCollector* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;
    // Writes the lines of the reads of `reads` that start in [begin, end).
    virtual void collect(uint32_t begin, uint32_t end, const std::vector<Read*>& reads);

   private:
    std::string outputPath_;
    std::string shardPath_;
    FILE* shardFile_ = nullptr;
    std::vector<Read*> reads_;
  };

  LocusCollector(DriverContext* context, int argc, char** argv);
  ~LocusCollector() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // One collected range [begin, end) of one window: the lines of the reads of
  // `reads` (the window's fetched list, which gives the ordinals) that start
  // in the range, in (5' position, strands, mate contig, ordinal) order.
  static void writeScoreInfo(const WalkerContext* context, int32_t begin, int32_t end,
                             const std::vector<Read*>& reads, const Params& params, FILE* out);

  int32_t readbehind = 0;
  int32_t readahead = 0;
  Params params;
  int32_t function = 0;  // 0 score_info, 1 fixmate
  int32_t blockSize = 1000000;
  std::string outputPath;

 private:
  FILE* output_ = nullptr;
  std::unique_ptr<VcfSorter> sorter_;
};
