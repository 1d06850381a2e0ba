// "VarCal": variant quality recalibration. The traversal collects the INFO
// annotations of a call set with the flags of training resources at the same
// positions; the finishing step normalises them, trains a positive mixture
// model on training sites and a negative one on the worst-scoring variants,
// and writes one VQSLOD and culprit per variant to an indexed recal VCF, the
// truth-sensitivity tranches and optional plot data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/training_params.h"
#include "algo/varcal/variant_data.h"
#include "base/lcg_random.h"
#include "readdata/ref/fasta.h"

class GaussianMixtureModel;
class VCFCache;
struct VCFLine;

class VarCal : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::vector<VariantDatum> data;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, VarCal* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    void collect(uint32_t begin, uint32_t end, std::vector<VCFLine*>& lines, bool aggregate);

    std::vector<VCFCache*> aggregates_;
    std::vector<TrainingResource> resources_;
    VCFCache* input_ = nullptr;
    std::vector<VCFLine*> lines_;
    std::vector<VariantDatum> data_;
  };

  VarCal(DriverContext* context, int argc, char** argv);
  ~VarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // Selection of a record's class by the run's variant type.
  bool selects(int typeBits) const;

 private:
  // One training resource: `reader`, its file as opened at set-up, and its
  // "--resource_param" text.
  void parseResourceParam(std::unique_ptr<VCFCache> reader, const std::string& text);
  void reportNonFinite();
  void checkTrainingSize(const char* set, size_t n, int dim) const;
  void topUpNegative(const std::vector<VariantDatum*>& all, std::vector<VariantDatum*>& negative,
                     size_t minimum) const;
  void run();
  void writeRecalFile(const std::vector<VariantDatum*>& data);
  void createTranches(const std::vector<VariantDatum*>& data);
  std::vector<VariantDatum*> drawPlotSample(const std::vector<VariantDatum*>& positive,
                                            const std::vector<VariantDatum*>& negative);
  void writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel* positive,
                     GaussianMixtureModel* negative);
  void releaseReaders();

  int32_t varType_ = 1;
  std::string varTypeText_ = "SNP";
  bool allPoly_ = false;
  double targetTitv_ = 2.15;
  int32_t plotSampleSize_ = 1000;
  int32_t plotSimuSteps_ = 60;
  std::vector<std::string> annotations_;
  std::string recalPath_;
  std::string plotPath_;
  std::string vcfPath_;
  std::vector<double> tranches_;
  std::string tranchesPath_;
  std::set<std::string> ignoredFilters_;
  std::vector<std::string> aggregatePaths_;
  std::vector<std::pair<std::string, std::string>> resourceParams_;
  // The readers of the resources and of the input, opened at set-up; init
  // hands them on.
  std::vector<std::unique_ptr<VCFCache>> resourceReaders_;
  std::unique_ptr<VCFCache> inputReader_;
  std::vector<VariantDatum> data_;
  std::vector<double> means_;
  std::vector<double> deviations_;
  TrainingParams params_;
  std::vector<Contig> contigs_;
  ContigMap contigMap_;
  LcgRandom rng_{0};
  std::vector<VCFCache*> aggregateReaders_;
  std::vector<TrainingResource> resources_;
  VCFCache* input_ = nullptr;
  std::string commandLine_;  // unquoted
};
