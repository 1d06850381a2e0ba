// "TNModelTrain": learns the random-forest variant filter from pairs of truth
// and call VCFs. Engines turn every call record into a feature row labelled
// by whether it equals the pair's truth record; the merged rows train one
// forest per variant type, as single-tree forests on the task pool, and the
// cutoff maximising sensitivity + specificity - 1 on held-out rows is kept.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/model/variant_model.h"

class VCFCache;
class VCFHeader;

class TNModelTrain : public VariantModel {
 public:
  class Result : public VariantModel::Result {
   public:
    struct TypeData {
      std::deque<std::vector<double>> rows;
      std::deque<int32_t> labels;
    };
    std::vector<TypeData> types;  // variantTypeNames order
  };

  // Sources: truth set of pair k at 2k, its call set at 2k + 1. Throws
  // std::runtime_error when a feature does not bind to a call set's header.
  TNModelTrain(const std::vector<ModelSource>* sources, const std::vector<std::string>& snpFeatures,
               const std::vector<std::string>& indelFeatures);
  ~TNModelTrain() override;

  VariantModel* clone() override;
  // Lines of one pair come ordered by POS, END, then source index.
  void addLine(int source, const VCFLine& line) override;
  bool scoreRecord(const VCFLine&, VCFRecord&) override { return false; }
  // Empties the rows and forgets the pairs' truth records: a record of
  // another shard is never compared, whichever engine ran it.
  void beginShard() override;
  VariantModel::Result* takeResult() override;
  void merge(const Shard& shard, VariantModel::Result* result) override;
  std::string summary() override { return ""; }

  const Result& data() const { return result_; }

 private:
  struct Truth {
    int32_t label = 0;
    uint32_t pos = 0, end = 0;
    int32_t type = 0;
    std::string contig, ref, alt;
  };

  TNModelTrain(const std::vector<ModelSource>* sources, const std::vector<VariantExpression*>& expressions);

  const std::vector<ModelSource>* sources_;
  bool clone_ = false;
  std::vector<VariantExpression*> expressions_;  // 3 per pair: none, SNP, INDEL
  std::vector<Truth> truths_;
  Result result_;
};

class TNModelTrainAlgo : public Algo {
 public:
  struct Param {
    std::string paramPath;
    std::vector<std::string> truthPaths, callPaths;
    std::string modelPath;
    std::string tuningPath;
    bool tuning = false;
    std::vector<std::string> snpFeatures, indelFeatures;
    int32_t maxDepth = 15;
    int32_t minSampleCount = 5;
    float regressionAccuracy = 0;
    bool useSurrogates = true;
    int32_t maxCategories = 10;
    bool calVarImportance = true;
    int32_t nactiveVars = -1;
    int32_t ntrees = 100;
    float forestAccuracy = 0.0005f;
    int32_t termCriteria = 1;
    float trainingPercentage = 1;
  };

  struct VariantTypeForest {
    cv::Ptr<cv::ml::RTrees> forest;
    float cutoff = 0;
    std::string modelType;
  };

  class Result : public Algo::Result {
   public:
    ~Result() override { delete model; }
    VariantModel::Result* model = nullptr;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, TNModelTrainAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    std::vector<VCFCache*> calls_, truths_;
    VariantModel* model_ = nullptr;
    std::vector<std::pair<VCFLine*, int>> work_;
    std::vector<VCFLine*> lines_;
  };

  TNModelTrainAlgo(DriverContext* context, int argc, char** argv);
  ~TNModelTrainAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // Trains variant type `typeIndex` from the merged rows into its forest.
  void trainModel(int typeIndex);
  void writeModel();

  const Param& param() const { return param_; }
  const std::vector<uint32_t>& seeds() const { return seeds_; }
  const std::vector<VariantTypeForest>& forests() const { return forests_; }
  std::ostream* tuning() { return param_.tuning ? &tuning_ : nullptr; }

 private:
  void readParams();
  void release();

  Param param_;
  std::vector<ModelSource> sources_;
  std::vector<VCFHeader*> headers_;
  TNModelTrain* model_ = nullptr;
  std::vector<VCFCache*> truthCaches_, callCaches_;
  std::vector<VariantTypeForest> forests_;
  int32_t seed_ = 2046;
  std::vector<uint32_t> seeds_;
  // Over the descriptor the output's open gives, so /dev/stdout keeps the
  // process's own standard output.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> tuningBuf_;
  std::ostream tuning_{nullptr};
  int64_t tuningCleanup_ = 0;
  std::atomic<int32_t> progress_{0};
  // The row shuffles' own generator: the process-wide rand() is shared with
  // every other thread of the run.
  struct random_data shuffleState_;
  int32_t shuffleBuffer_[32];  // 128 bytes, aligned for the generator
  friend int shuffleDraw(TNModelTrainAlgo* algo);
};

// One draw of the shuffle generator (the rand() sequence of srand(1024)).
int shuffleDraw(TNModelTrainAlgo* algo);
// The cutoff grid: 0.02, 0.04, ... up to 0.98 in single precision.
std::vector<float> cutoffGrid();
// Youden's index of each cutoff over the given rows' probabilities and labels.
std::vector<float> youden(const std::vector<float>& probabilities, const std::vector<int>& labels,
                          const std::vector<float>& cutoffs, std::ostream* report);
