// driver_test only: developer subcommands of the model-based filter.
//
//   driver_test --algo TestModelFeatures --vcf in.vcf.gz --features "QUAL,DP"
//       prints, per record, the feature values from the parsed record, a "|",
//       and the values from the raw line ("%.10g", nan where absent).
//   driver_test --algo TestModelTrain --csv rows.csv --snp "QUAL,DP"
//       --indel "QUAL" [--snp-cutoff C] [--indel-cutoff C] [--trees N]
//       [--depth D] model.out
//       trains one small forest per type from rows "TYPE,LABEL,f1,f2,..."
//       (TYPE SNP or INDEL, LABEL 0 or 1, an empty cell is missing) and
//       writes a sealed model file.
//   driver_test --algo TestModelDump --model model.file
//       prints the opened document of a model file.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/algo.h"
#include "algo/model/model_file.h"
#include "algo/model/variant_expression.h"
#include "algo/model/variant_features.h"
#include "algo/model/variant_model.h"
#include "base/option_set.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Each subcommand does all its work in finish(), so merge() only frees the result it is handed and
// createEngine() supplies no engine. Derived constructors call parse() to fill their option map,
// and finish() reads that map later.
class ToolBase : public Algo {
 public:
  ToolBase(DriverContext* ctx, char** argv) : Algo(ctx, argv[0], 0x4) {}
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 protected:
  // Parses long options into `values` (by name); returns the words left.
  std::vector<std::string> parse(const OptionSet::Option* options, int argc, char** argv,
                                 std::map<std::string, std::string>& values) {
    OptionSet set;
    set.addAll(options);
    // Help mode prints the usage and leaves `values` empty, so callers must test the mode again
    // before they rely on an option or a positional word.
    if (context->mode == kModeHelp) {
      printUsage(kUsageReads, "", &set);
      return {};
    }
    int idx = 0, c;
    // parse() returns 0 for a known long option and puts its position in idx, -1 at the end. An
    // option given twice keeps its last value, since the map entry is overwritten.
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw std::invalid_argument(name + ": unknown option");
      values[set.options()[size_t(idx)].name] = optarg ? optarg : "";
    }
    // The words from optind on are the positional arguments; only the training tool uses them.
    return std::vector<std::string>(argv + optind, argv + argc);
  }
};

// NaN is spelled out here because printf may write it as "-nan" when the sign bit is set, which
// would make equal columns look different.
std::string number(double v) {
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

class TestModelFeatures : public ToolBase {
 public:
  TestModelFeatures(DriverContext* ctx, int argc, char** argv) : ToolBase(ctx, argv) {
    static const OptionSet::Option kModelToolOptions[] = {
        {"vcf", required_argument, 0, "VCF file"},
        {"features", required_argument, 0, "Comma-joined expressions"},
        {nullptr, 0, 0, nullptr},
    };
    parse(kModelToolOptions, argc, argv, values_);
  }

  void finish() override {
    if (context->mode == kModeHelp) return;
    const std::string path = values_["vcf"];
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) throw std::runtime_error("Failed to open " + path);
    VCFHeader header;
    header.read(in.get());
    // The expressions are built against the header, so it has to be read first. That read also
    // leaves the input at the first record.
    VariantExpression expr(header, splitAtComma(values_["features"]));
    std::string text;
    std::vector<char> line;
    std::vector<double> a, b;
    char buf[65536];
    while (true) {
      text.clear();
      int64_t n;
      // A line longer than the buffer arrives in pieces, which are appended until one ends in a
      // newline. A last line without a newline is still handled; text that stays empty means the
      // input has ended.
      while ((n = in->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        text.append(buf, size_t(n));
        if (text.back() == '\n') break;
      }
      if (text.empty()) break;
      if (text.back() == '\n') text.pop_back();
      line.assign(text.begin(), text.end());
      // VCFLine::parse() gets a pointer and no length, so the text needs a terminating NUL. The
      // vector lives outside the loop and must not change while `l` is in use.
      line.push_back('\0');
      VCFLine l;
      if (l.parse(line.data()) != 0) throw std::runtime_error("bad line in " + path);
      VCFRecord record;
      recordFromLine(header.samples, l, record);
      // A record from a line reads QUAL "." as 0; the parsed-record view
      // of the file keeps it missing.
      if (strcmp(l.column(VCFLine::kQual), ".") == 0) record.qual = std::nan("");
      // Both calls use the same expressions, so the two halves of the output should agree column
      // by column. With "QUAL,DP", QUAL 30 and DP 14, the printed row is 30, 14, "|", 30, 14,
      // separated by tabs.
      expr.evaluate(record, a);
      expr.evaluate(l, b);
      std::string out;
      for (double v : a) out += number(v) + "\t";
      out += "|";
      for (double v : b) out += "\t" + number(v);
      std::printf("%s\n", out.c_str());
    }
  }

 private:
  std::map<std::string, std::string> values_;
};

class TestModelTrain : public ToolBase {
 public:
  TestModelTrain(DriverContext* ctx, int argc, char** argv) : ToolBase(ctx, argv) {
    static const OptionSet::Option kModelToolOptions[] = {
        {"csv", required_argument, 0, "Rows TYPE,LABEL,features..."},
        {"snp", required_argument, 0, "SNP features"},
        {"indel", required_argument, 0, "INDEL features"},
        {"snp-cutoff", required_argument, 0, "SNP cutoff (default 0.5)"},
        {"indel-cutoff", required_argument, 0, "INDEL cutoff (default 0.5)"},
        {"trees", required_argument, 0, "Trees per forest (default 10)"},
        {"depth", required_argument, 0, "Maximum depth (default 4)"},
        {nullptr, 0, 0, nullptr},
    };
    words_ = parse(kModelToolOptions, argc, argv, values_);
    // Exactly one word, the output path, must remain. Help mode is exempt because parse() returns
    // no words there.
    if (context->mode != kModeHelp && words_.size() != 1) throw std::invalid_argument(name + ": one output path");
  }

  void finish() override {
    if (context->mode == kModeHelp) return;
    std::ifstream in(values_["csv"]);
    if (!in) throw std::runtime_error("Failed to open " + values_["csv"]);
    std::vector<std::vector<float>> rows[2];
    std::vector<int> labels[2];
    std::string text;
    while (std::getline(in, text)) {
      if (text.empty()) continue;
      std::vector<std::string> cells = splitAtComma(text);
      while (cells.size() < 3) cells.emplace_back();
      // Index 0 holds SNP rows and index 1 takes every other TYPE text. Thanks to the padding
      // above, a row "SNP,1" becomes label 1 with a single missing feature.
      const int t = cells[0] == "SNP" ? 0 : 1;
      labels[t].push_back(std::atoi(cells[1].c_str()));
      std::vector<float> row;
      // An empty cell gets the library's missing marker; strtof alone would turn it into a real 0.
      for (size_t i = 2; i < cells.size(); ++i)
        row.push_back(cells[i].empty() ? cv::ml::TrainData::missingValue() : std::strtof(cells[i].c_str(), nullptr));
      rows[t].push_back(row);
    }
    // Forest training draws its random numbers from this generator, so a fixed state makes
    // repeated runs on the same rows give the same trees. It is set once, so the INDEL forest
    // continues from where the SNP forest left the generator.
    cv::theRNG().state = 12345;
    std::vector<cv::Ptr<cv::ml::RTrees>> forests;
    std::vector<ModelDocumentEntry> entries;
    const char* keys[2] = {"snp", "indel"};
    for (int t = 0; t < 2; ++t) {
      if (rows[t].empty()) throw std::runtime_error(std::string("no rows for ") + keys[t]);
      // The first row of the type sets the feature count m, which the loop below reads from each
      // row; SNP and INDEL may differ in it. The check above ensures that this first row exists.
      const int n = int(rows[t].size()), m = int(rows[t][0].size());
      cv::Mat X(n, m, CV_32F), Y(n, 1, CV_32S);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) X.at<float>(i, j) = rows[t][size_t(i)][size_t(j)];
        Y.at<int>(i, 0) = labels[t][size_t(i)];
      }
      // One entry per feature plus a last one for the label. Marking the label categorical makes
      // the forest vote on classes 0 and 1 instead of fitting a number.
      cv::Mat varType(1, m + 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
      varType.at<uchar>(0, m) = cv::ml::VAR_CATEGORICAL;
      auto data = cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                            varType);
      auto forest = cv::ml::RTrees::create();
      forest->setMaxDepth(opt("depth", 4));
      forest->setMinSampleCount(2);
      forest->setRegressionAccuracy(0);
      forest->setUseSurrogates(false);
      forest->setMaxCategories(10);
      forest->setCalculateVarImportance(false);
      // Zero selects the library default, the square root of the feature count, as the number of
      // candidates tried at each split.
      forest->setActiveVarCount(0);
      // With MAX_ITER alone the tree count is the only stop; the out-of-bag error does not end
      // training early.
      forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, opt("trees", 10), 0));
      if (!forest->train(data)) throw std::runtime_error("Failed to train model");
      // The entries below hold plain pointers, so this vector must keep the forests alive until
      // buildModelDocument() has run.
      forests.push_back(forest);
      // The option name is built from the type key, as in "snp-cutoff". An option that was not
      // given reads as an empty string and yields 0.5.
      const std::string cut = values_[std::string(keys[t]) + "-cutoff"];
      entries.push_back({forest.get(), splitAtComma(values_[keys[t]]), cut.empty() ? 0.5f : std::strtof(cut.c_str(), nullptr)});
    }
    writeModelFile(words_[0], buildModelDocument(entries));
  }

 private:
  // A missing option reads as empty and gives the fallback: opt("depth", 4) is 4 without --depth
  // and 6 with "--depth 6".
  int opt(const char* key, int fallback) {
    const std::string v = values_[key];
    return v.empty() ? fallback : std::atoi(v.c_str());
  }
  std::map<std::string, std::string> values_;
  std::vector<std::string> words_;
};

class TestModelDump : public ToolBase {
 public:
  TestModelDump(DriverContext* ctx, int argc, char** argv) : ToolBase(ctx, argv) {
    static const OptionSet::Option kModelToolOptions[] = {
        {"model", required_argument, 0, "Model file"},
        {nullptr, 0, 0, nullptr},
    };
    parse(kModelToolOptions, argc, argv, values_);
  }
  void finish() override {
    if (context->mode == kModeHelp) return;
    const std::string doc = readModelFile(values_["model"]);
    // The explicit length writes the document byte for byte, even if it contains a NUL.
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::string> values_;
};

// These globals are constructed during static initialisation and tie each name accepted after
// --algo to its class.
TestAlgoBuilder<TestModelFeatures> featuresBuilder("TestModelFeatures", "__TEST__");
TestAlgoBuilder<TestModelTrain> trainBuilder("TestModelTrain", "__TEST__");
TestAlgoBuilder<TestModelDump> dumpBuilder("TestModelDump", "__TEST__");

}  // namespace
