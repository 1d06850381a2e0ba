// "TNsv": one pass over tumor and normal reads that leaves the evidence of
// somatic structural variants in two sorted, indexed files: the clip file
// (one line per breakpoint where several tumor reads are soft-clipped alike
// and no normal or unclipped tumor read contradicts it) and the pair file
// (one line per read of an abnormal pair, placed at its mate's position so
// that both ends of a pair meet when the file is read in order). Each shard
// writes unsorted part files; the merge hands them to two VcfSorters.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class Read;
class VcfSorter;

class TNsv : public Algo {
 public:
  struct OncoSVAlgoParam {
    int32_t max_locus_gap = 0;
    int32_t min_read_support = 3;
    int32_t max_seq_padding = 150;
    int32_t min_mut_len = 10;
    int32_t init_min_read_support = 1;
    int32_t gaptolinit = 20;
    int32_t MinSVSize = 150;
    int32_t MaxSVSize = 1000000;
    int32_t MinMutLen = 40;
    int32_t MinReadSupport = 8;
    int32_t InitMinMutLen = 70;
    int32_t InitMinReadSupport = 5;
    int32_t minMatchLen = 40;
    int32_t minReadPairSupport = 10;
    int32_t isize_margin = 500;
    int32_t min_maq_sv = 6;
    int32_t syn_mode = 0;
    int32_t min_isize = -500;
    int32_t max_isize = 1000;
    int32_t pairend_mode = 1;
    int32_t sv_min_read_support = -1000;
    bool min_maq_sv_given = false;
    std::string sv_type;
  };

  // The texts a caller that embeds the detector gives it, in this order.
  struct Inputs {
    std::string normalSample;
    std::string tumorSample;
    std::string outputPath;
    std::string dataPath;
    std::string matePath;
  };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    std::string dataPath, matePath;  // removed with the result unless merged
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, TNsv* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    // The lines of evidence region [a, d) of `contig` from `reads` (fetched
    // over [s, e), coordinate order). Returns whether clip lines were made.
    static bool extractEvidence(const char* contig, uint32_t a, uint32_t d, const std::vector<Read*>& reads,
                                const OncoSVAlgoParam& param, uint32_t s, uint32_t e, int32_t tumorIndex,
                                FILE* dataOut, FILE* mateOut);

   private:
    void closeParts();
    std::string dataPath_, matePath_;
    FILE* dataFile_ = nullptr;
    FILE* mateFile_ = nullptr;
    std::vector<Read*> reads_;
  };

  TNsv(DriverContext* context, int argc, char** argv);
  TNsv(DriverContext* context, const std::string& name, const OncoSVAlgoParam& param, const Inputs& inputs);
  ~TNsv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  void checkSamples();

  OncoSVAlgoParam param;
  std::string tumorSample, normalSample;
  int32_t tumorIndex = -1, normalIndex = -1;
  std::string outputPath, matePath, dataPath;

 private:
  // The sorter of one evidence file; its header declares `infoLines`.
  void openSorter(std::string& path, const char* suffix, const char* infoLines, std::unique_ptr<VcfSorter>& sorter);
  bool standalone_ = false;
  std::unique_ptr<VcfSorter> dataSorter_, mateSorter_;
};

// The read offset aligned to reference position `pos` in blocks
// {reference begin, reference end, read offset}, or -1.
int32_t mapRefToRead(uint32_t pos, const std::vector<std::array<int32_t, 3>>& blocks);
