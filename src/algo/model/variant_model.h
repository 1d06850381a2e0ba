// The per-thread model interface of the two model algorithms, and TNModel,
// the trained forests of the applying side: it loads a model file, binds
// each type's features to the scored VCF's header and scores one record at a
// time (INFO ML_PROB, FILTER PASS or MLrejected).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/algo.h"
#include "algo/model/flat_forest.h"

class VCFCache;
class VCFHeader;
struct VCFLine;
struct VCFRecord;
class VariantExpression;

// The usage form the two model algorithms share: "Usage for NAME: " with the
// example one column further left.
inline constexpr UsageForm kModelUsageForm{.head = ": \n ", .indent = "        "};

// One training source: a truth set (kind 1) or a call set (kind 0).
struct ModelSource {
  VCFCache* cache = nullptr;
  VCFHeader* header = nullptr;
  uint32_t kind = 0;
  uint8_t flag = 0;
};

struct ModelSources {
  std::vector<ModelSource> training;     // truth and call set of each pair in turn
  std::vector<const VCFHeader*> scoring;  // headers of the inputs to score
};

class VariantModel {
 public:
  class Result {
   public:
    virtual ~Result() = default;
    virtual int64_t memoryUsage() const { return 1024; }
  };

  virtual ~VariantModel() = default;
  // A model for one engine: it shares this one's read-only parts.
  virtual VariantModel* clone() = 0;
  virtual void addLine(int source, const VCFLine& line) = 0;
  // Scores one line into `record`; true when the record is rejected.
  virtual bool scoreRecord(const VCFLine& line, VCFRecord& record) = 0;
  // Scores `count` lines into records[0, count), one at a time unless a
  // model can do better with them together.
  virtual void scoreRecords(const VCFLine* const* lines, size_t count, VCFRecord* records);
  virtual void beginShard() {}
  virtual Result* takeResult() { return nullptr; }
  virtual void merge(const Shard& shard, Result* result) = 0;
  virtual std::string summary() = 0;
};

class TNModel {
 public:
  struct TypeModel {
    // The forest flattened for scoring; empty when it uses splits the flat
    // evaluator leaves to the library.
    FlatForest flat;
    // The library's own forest: read only when `flat` is empty.
    cv::Ptr<cv::ml::RTrees> forest;
    std::vector<std::string> features;
    float cutoff = 0;
    std::string modelType;
  };

  // Throws std::invalid_argument when the sources hold training sources.
  explicit TNModel(const ModelSources* sources);
  virtual ~TNModel();
  TNModel(const TNModel&) = delete;
  TNModel& operator=(const TNModel&) = delete;

  // Reads the model file and binds the features; sealing faults end the
  // process, document and binding faults throw.
  bool load(const std::string& path);
  // Reads a document text into the type models, then builds the expressions.
  void readDocument(const std::string& text);
  // Fills the record from the line and scores it.
  void predict(const VCFLine& line, VCFRecord& record) const;
  // The same for `count` lines into records[0, count): the rows of each type
  // go through its forest together, so the trees' nodes are loaded once per
  // batch rather than once per record.
  void predict(const VCFLine* const* lines, size_t count, VCFRecord* records) const;
  // The forest's class-1 vote share for one feature row; NaN features reach
  // the forest as missing values, as in training.
  static double probability(const cv::ml::RTrees& forest, const std::vector<double>& values);

  const std::vector<TypeModel>& typeModels() const { return types_; }

 private:
  const ModelSources* sources_;
  std::vector<VariantExpression*> expressions_;  // input-major: 2 * input + type
  std::vector<TypeModel> types_;
};

// A feature row with NaN cells as the forest's missing value.
cv::Mat featureRow(const std::vector<double>& values);
