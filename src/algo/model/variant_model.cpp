#include "algo/model/variant_model.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/model_file.h"
#include "algo/model/variant_expression.h"
#include "algo/model/variant_features.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

TNModel::TNModel(const ModelSources* sources) : sources_(sources), types_(variantTypeNames.size()) {
  if (!sources->training.empty()) throw std::invalid_argument("this is model initialization for applying");
  for (TypeModel& t : types_) t.forest = cv::ml::RTrees::create();
}

TNModel::~TNModel() {
  for (VariantExpression* e : expressions_) delete e;
}

bool TNModel::load(const std::string& path) {
  readDocument(readModelFile(path));
  return true;
}

void TNModel::readDocument(const std::string& text) {
  // The pool is the only parallelism: OpenCV's own threads would make each
  // engine's scoring fight the others for the cores.
  cv::setNumThreads(0);
  nlohmann::json doc = nlohmann::json::parse(text);
  for (size_t t = 0; t < variantTypeNames.size(); ++t) {
    nlohmann::json& entry = doc["Models"][variantTypeNames[t]];
    TypeModel& model = types_[t];
    model.cutoff = entry["cutoff"].get<float>();
    model.modelType = entry.contains("ModelType") ? entry["ModelType"].get<std::string>() : std::string("RF");
    const std::string features =
        entry.contains("Features") ? entry["Features"].get<std::string>() : doc["Features"].get<std::string>();
    model.features = splitAtComma(features);
    const std::string forest = entry[model.modelType].get<std::string>();
    cv::FileStorage fs(forest, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    model.forest = cv::ml::RTrees::create();
    model.forest->read(fs["my_model"]);
    model.flat.load(fs["my_model"]);
    // A forest whose width differs from the feature list keeps the library's
    // own handling of the mismatch.
    if (!model.flat.empty() && model.flat.featureCount() != int(model.features.size())) model.flat = FlatForest();
    fs.release();
  }
  for (VariantExpression* e : expressions_) delete e;
  expressions_.clear();
  for (const VCFHeader* header : sources_->scoring) {
    for (const TypeModel& model : types_) {
      try {
        expressions_.push_back(new VariantExpression(*header, model.features));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + ". Please use Quorvane Pelwick tumor/normal vcf as input.");
      }
    }
  }
}

cv::Mat featureRow(const std::vector<double>& values) {
  cv::Mat row(1, int(values.size()), CV_32F);
  for (size_t i = 0; i < values.size(); ++i)
    row.at<float>(0, int(i)) = std::isnan(values[i]) ? cv::ml::TrainData::missingValue() : float(values[i]);
  return row;
}

double TNModel::probability(const cv::ml::RTrees& forest, const std::vector<double>& values) {
  cv::Mat votes;
  forest.getVotes(featureRow(values), votes, 0);
  // Row 0 holds the class labels, row 1 the sample's vote per class.
  double yes = 0;
  for (int c = 0; c < votes.cols; ++c) {
    const int n = votes.at<int>(1, c);
    if (votes.at<int>(0, c) == 1) yes += n;
  }
  const double trees = double(forest.getRoots().size());
  return trees > 0 ? yes / trees : std::numeric_limits<double>::quiet_NaN();
}

void TNModel::predict(const VCFLine& line, VCFRecord& record) const {
  const VCFHeader* header = sources_->scoring.at(0);
  recordFromLine(header->samples, line, record);
  const int type = variantTypeOfRecord(record) - 1;
  std::vector<double> values;
  expressions_[size_t(type)]->evaluate(record, values);
  const TypeModel& model = types_[size_t(type)];
  const bool flat = !model.flat.empty() && values.size() == size_t(model.flat.featureCount());
  const double p = flat ? model.flat.probability(values.data()) : probability(*model.forest, values);
  record.addInfo("ML_PROB", p);
  if (p > double(model.cutoff)) {
    if (record.filters.empty()) record.addFilter("PASS");
  } else {
    record.addFilter("MLrejected");
  }
}
