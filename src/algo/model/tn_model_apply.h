// "TNModelApply": scores every record of a VCF with a trained model file and
// writes it with INFO ML_PROB and FILTER PASS or MLrejected, sharded and
// indexed; the accepted count and rate are printed at the end.
#pragma once

#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/model/variant_model.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_writer.h"

class VCFCache;

class TNModelApply : public VariantModel {
 public:
  class Result : public VariantModel::Result {
   public:
    int32_t positives = 0;
    int32_t total = 0;
    float rate = 0;
  };

  TNModelApply(const ModelSources* sources, const std::string& modelPath);
  ~TNModelApply() override;

  VariantModel* clone() override;
  void addLine(int, const VCFLine&) override {}
  bool scoreRecord(const VCFLine& line, VCFRecord& record) override;
  void scoreRecords(const VCFLine* const* lines, size_t count, VCFRecord* records) override;
  void beginShard() override;
  VariantModel::Result* takeResult() override;
  void merge(const Shard& shard, VariantModel::Result* result) override;
  std::string summary() override;

  const Result& counts() const { return counts_; }

 private:
  TNModelApply(const ModelSources* sources, TNModel* model) : sources_(sources), model_(model), clone_(true) {}

  const ModelSources* sources_;
  TNModel* model_;
  bool clone_ = false;
  Result counts_;
};

class TNModelApplyAlgo : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    ~Result() override {
      delete writerResult;
      delete modelResult;
    }
    std::string path;
    VCFWriter::Result* writerResult = nullptr;
    VariantModel::Result* modelResult = nullptr;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, TNModelApplyAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    VCFCache* cache_ = nullptr;
    const VCFHeader* header_;
    VariantModel* model_ = nullptr;
    std::string outputPath_;
    std::string tempPath_;
    VCFWriter* writer_ = nullptr;
    std::vector<VCFLine*> lines_;
    // The shard's lines before this position are scored and written.
    uint32_t scoredEnd_ = 0;
    // The records of one batch of lines, reused: each keeps its interned
    // names and value slots from batch to batch.
    std::vector<VCFRecord> records_;
  };

  TNModelApplyAlgo(DriverContext* context, int argc, char** argv);
  ~TNModelApplyAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

 private:
  std::string inputPath_, outputPath_, modelPath_;
  VCFCache* cache_ = nullptr;
  TNModelApply* model_ = nullptr;
  VCFWriter* writer_ = nullptr;
  VCFHeader inputHeader_;
  ModelSources sources_;
};
