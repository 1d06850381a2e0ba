// The "CNV" algorithm: counts, in one traversal, the reads of every sample
// over every padded capture target, then writes the read-count table and
// either builds a panel of normals from many normals or tangent-normalises
// one case against a stored panel, segments it and writes its calls.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/coverage_files.h"
#include "algo/cnv/panel_of_normals.h"
#include "algo/cnv/target_weight_matrix.h"
#include "readdata/ref/interval.h"

class Read;

class CNV : public Algo {
 public:
  // Per shard: target index -> one count per sample, only for targets hit.
  struct Result : Algo::Result {
    std::map<int32_t, std::vector<int32_t>> counts;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, CNV* algo);
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;
    // Counts add up whatever the item they come from: the items of a shard
    // share one result, each item looking up its targets afresh.
    bool continuesItems() const override { return true; }
    void beginItem() override;

   private:
    CNV* owner_;
    std::map<int32_t, std::vector<int32_t>> counts_;
    int32_t cursor_ = 0;
    const char* contig_ = nullptr;
    const std::vector<TargetInterval>* contigTargets_ = nullptr;
    const std::vector<int32_t>* contigIndex_ = nullptr;
    std::vector<char> refBuffer_;
    std::vector<Read*> reads_;
  };

  CNV(DriverContext* context, int argc, char** argv);
  ~CNV() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  void printSettings() const;
  void createPanelOfNormals();
  void callCopyNumber(TargetWeightMatrix& cases);

 private:
  void parseOptions(int argc, char** argv);
  // The target tables (set-up) and the sample tables (init).
  void prepareTargets();
  void prepareSamples();
  // The files the run writes besides the output and the count table (the
  // tangent-normal tables, the panel's dumps, the debug tables): claimed at
  // set-up with them.
  std::vector<std::string> derivedOutputs() const;
  // The line that follows a refusal of the panel's target list: the file,
  // the first target that differs and the fix.
  std::string panelMismatch() const;

  // Settings.
  std::string output_;
  std::string coverageFile_;
  std::string targetPath_;
  std::unique_ptr<IntervalList> targetList_;
  std::string ponPath_;
  std::string coveragePath_;
  bool createPon_ = false;
  bool createCoverage_ = false;
  bool noInput_ = false;
  bool noQc_ = false;
  bool dumpPon_ = false;
  double minMedianTargetPercentile_ = 25.0;
  double maxZeroSamplePercentile_ = 2.0;
  double maxZeroTargetPercentile_ = 5.0;
  double outlierMedianSamplePercentile_ = 2.5;
  double truncatePercentile_ = 0.1;
  int32_t numEigenSamples_ = -1;
  int32_t targetPadding_ = 250;
  int32_t minTargetPerSegment_ = 2;
  double alpha_ = 0.01;
  int32_t nperm_ = 10000;
  int32_t kmax_ = 25;
  int32_t nmin_ = 200;
  double eta_ = 0.05;
  double trim_ = 0.025;
  std::string undoSplits_;
  double undoPrune_ = 0.05;
  int32_t undoSD_ = 3;
  double outlierCutoff_ = 0.1;
  double neutralThreshold_ = 2.0;

  // Targets: the padded and split targets per contig, the index of each
  // (-1 for an empty one), and the indexed list in reference order.
  std::map<std::string, std::vector<TargetInterval>> padded_;
  std::map<std::string, std::vector<int32_t>> paddedIndex_;
  std::vector<const TargetInterval*> indexed_;
  // Each indexed target's (begin, end) as the file has it, before padding
  // and splitting: what a message quotes.
  std::vector<std::pair<uint32_t, uint32_t>> listedAt_;
  std::map<std::string, int32_t> targetIndex_;
  // Samples: sorted names and the column of each merged-header sample.
  std::deque<std::string> sampleNames_;
  std::vector<int32_t> columnOfSample_;
  std::vector<std::string> contigOrder_;

  // Run state.
  std::unique_ptr<TargetWeightMatrix> ownWorking_;
  TargetWeightMatrix* working_ = nullptr;
  std::unique_ptr<LoadedTargetWeights> coverage_;
  std::unique_ptr<TargetWeightMatrix> qc_;
  std::unique_ptr<PanelOfNormals> panel_;
};
