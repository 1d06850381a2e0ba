#include "algo/model/variant_model.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/model/model_file.h"
#include "algo/model/variant_expression.h"
#include "algo/model/variant_features.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

void VariantModel::scoreRecords(const VCFLine* const* lines, size_t count, VCFRecord* records) {
  for (size_t i = 0; i < count; ++i) scoreRecord(*lines[i], records[i]);
}

TNModel::TNModel(const ModelSources* sources) : sources_(sources), types_(variantTypeNames.size()) {
  if (!sources->training.empty()) throw std::invalid_argument("this is model initialization for applying");
}

TNModel::~TNModel() {
  for (VariantExpression* e : expressions_) delete e;
}

bool TNModel::load(const std::string& path) {
  readDocument(readModelFile(path));
  return true;
}

namespace {

// The document's long strings (the forests' texts, tens of megabytes) would
// cost the JSON parser most of the load, a byte at a time. They are cut out
// first, each unescaped here into `strings` and replaced in `skeleton` by a
// short marker string. False, with nothing cut, when the text holds a marker
// already or a long string with anything but printable ASCII and the simple
// escapes: the parser then reads the whole text as it stands.
constexpr size_t kLongString = 4096;
constexpr std::string_view kMarker = "\\u0001qv:";  // as JSON text; parsed, "\x01qv:" and the index

bool unescapeString(const char* b, const char* e, std::string& out) {
  out.clear();
  out.reserve(size_t(e - b));
  while (b < e) {
    const char* run = b;
    while (b < e && *b != '\\') {
      const auto c = static_cast<unsigned char>(*b);
      if (c < 0x20 || c >= 0x80) return false;
      ++b;
    }
    out.append(run, size_t(b - run));
    if (b == e) break;
    if (e - b < 2) return false;
    char c = b[1];
    switch (c) {
      case '"': case '\\': case '/': break;
      case 'n': c = '\n'; break;
      case 't': c = '\t'; break;
      case 'r': c = '\r'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      default: return false;
    }
    out.push_back(c);
    b += 2;
  }
  return true;
}

bool cutLongStrings(const std::string& text, std::string& skeleton, std::vector<std::string>& strings) {
  skeleton.clear();
  strings.clear();
  if (text.find(kMarker) != std::string::npos) return false;
  const char* p = text.data();
  const size_t n = text.size();
  size_t copied = 0;
  for (size_t i = 0;;) {
    const void* q = std::memchr(p + i, '"', n - i);
    if (!q) break;
    const size_t open = size_t(static_cast<const char*>(q) - p);
    size_t j = open + 1;
    while (true) {
      while (j < n && p[j] != '"' && p[j] != '\\') ++j;
      if (j >= n) return false;  // unterminated: the parser says so
      if (p[j] == '"') break;
      j += 2;
    }
    if (j - open - 1 >= kLongString) {
      std::string value;
      if (!unescapeString(p + open + 1, p + j, value)) return false;
      skeleton.append(p + copied, open - copied);
      skeleton += '"';
      skeleton += kMarker;
      skeleton += std::to_string(strings.size());
      skeleton += '"';
      strings.push_back(std::move(value));
      copied = j + 1;
    }
    i = j + 1;
  }
  if (strings.empty()) return false;
  skeleton.append(p + copied, n - copied);
  return true;
}

}  // namespace

void TNModel::readDocument(const std::string& text) {
  // The pool is the only parallelism: OpenCV's own threads would make each
  // engine's scoring fight the others for the cores.
  cv::setNumThreads(0);
  std::string skeleton;
  std::vector<std::string> strings;
  nlohmann::json doc;
  if (cutLongStrings(text, skeleton, strings)) {
    try {
      doc = nlohmann::json::parse(skeleton);
    } catch (const nlohmann::json::parse_error&) {
      // The whole text's own error, with its positions.
      strings.clear();
      doc = nlohmann::json::parse(text);
    }
  } else {
    doc = nlohmann::json::parse(text);
  }
  // A string value, a cut-out one looked up by its marker.
  auto stringOf = [&](const nlohmann::json& field) -> const std::string& {
    if (!field.is_string()) (void)field.get<std::string>();  // the same type error as any other field's
    const std::string& value = field.get_ref<const std::string&>();
    if (!strings.empty() && value.size() > 4 && value.compare(0, 4, "\x01qv:") == 0) {
      const size_t index = std::stoul(value.substr(4));
      if (index < strings.size()) return strings[index];
    }
    return value;
  };
  for (size_t t = 0; t < variantTypeNames.size(); ++t) {
    nlohmann::json& entry = doc["Models"][variantTypeNames[t]];
    TypeModel& model = types_[t];
    model.cutoff = entry["cutoff"].get<float>();
    model.modelType = entry.contains("ModelType") ? stringOf(entry["ModelType"]) : std::string("RF");
    const std::string features = entry.contains("Features") ? stringOf(entry["Features"]) : stringOf(doc["Features"]);
    model.features = splitAtComma(features);
    const std::string& text = stringOf(entry[model.modelType]);
    // The forest's text as the library writes it is read directly; anything
    // else goes through the library's parser.
    model.forest.reset();
    if (model.flat.loadText(text) && model.flat.featureCount() == int(model.features.size())) continue;
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const cv::FileNode node = fs["my_model"];
    model.flat.load(node);
    // A forest whose width differs from the feature list keeps the library's
    // own handling of the mismatch.
    if (!model.flat.empty() && model.flat.featureCount() != int(model.features.size())) model.flat = FlatForest();
    // The library's forest is read only for what the flat one leaves to it:
    // reading it costs as much again as the flat forest.
    if (model.flat.empty()) {
      model.forest = cv::ml::RTrees::create();
      model.forest->read(node);
    }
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
  const VCFLine* one = &line;
  predict(&one, 1, &record);
}

namespace {

// The working rows of one thread's batches, kept between calls so that a
// batch allocates nothing once they have grown.
struct PredictScratch {
  std::vector<double> values;
  std::vector<float> rows[2];        // prepared rows by type, one after another
  std::vector<uint32_t> members[2];  // by type: the batch positions of its rows
  std::vector<int32_t> votes;
  std::vector<double> probability;  // by batch position
  std::vector<uint8_t> type;        // by batch position
};

}  // namespace

void TNModel::predict(const VCFLine* const* lines, size_t count, VCFRecord* records) const {
  static thread_local PredictScratch s;
  const VCFHeader* header = sources_->scoring.at(0);
  for (size_t t = 0; t < 2; ++t) {
    s.rows[t].clear();
    s.members[t].clear();
  }
  s.probability.resize(count);
  s.type.resize(count);
  for (size_t i = 0; i < count; ++i) {
    VCFRecord& record = records[i];
    recordFromLine(header->samples, *lines[i], record);
    const int type = variantTypeOfRecord(record) - 1;
    s.type[i] = uint8_t(type);
    expressions_[size_t(type)]->evaluate(record, s.values);
    const TypeModel& model = types_[size_t(type)];
    if (model.flat.empty()) {
      s.probability[i] = probability(*model.forest, s.values);
      continue;
    }
    std::vector<float>& rows = s.rows[type];
    const size_t at = rows.size();
    rows.resize(at + size_t(model.flat.featureCount()));
    model.flat.prepareRow(s.values.data(), rows.data() + at);
    s.members[type].push_back(uint32_t(i));
  }
  for (size_t t = 0; t < 2; ++t) {
    const std::vector<uint32_t>& members = s.members[t];
    if (members.empty()) continue;
    const FlatForest& flat = types_[t].flat;
    s.votes.resize(members.size());
    flat.labelVotes(s.rows[t].data(), members.size(), 1, s.votes.data());
    const double trees = double(flat.treeCount());
    for (size_t k = 0; k < members.size(); ++k) s.probability[members[k]] = double(s.votes[k]) / trees;
  }
  for (size_t i = 0; i < count; ++i) {
    VCFRecord& record = records[i];
    const double p = s.probability[i];
    record.addInfo("ML_PROB", p);
    if (p > double(types_[s.type[i]].cutoff)) {
      if (record.filters.empty()) record.addFilter("PASS");
    } else {
      record.addFilter("MLrejected");
    }
  }
}
