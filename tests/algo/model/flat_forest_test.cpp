/*
 * Checks FlatForest, a second evaluator for random forests, against OpenCV's own RTrees. Forests
 * are trained on generated rows, written as text, sometimes edited, and then read by both sides,
 * so the two always judge the same text. Votes and probabilities must match exactly, row by row
 * and through each batch walk. The other tests cover texts and forests that FlatForest must
 * refuse, after which it has to be empty.
 */
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/flat_forest.h"
#include "algo/model/model_file.h"
#include "algo/model/variant_model.h"

namespace {

constexpr int kFeatures = 4;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Two overlapping classes with the given response labels; features centred
// below zero, so a missing value's substitute (0) and the left default
// direction send it different ways. About one cell in eight is missing.
void rows(int count, float negative, float positive, cv::Mat& X, cv::Mat& Y) {
  X.create(count, kFeatures, CV_32F);
  Y.create(count, 1, CV_32F);
  // The fixed seed gives the same features on each call with the same count; only the labels in Y
  // follow the arguments.
  cv::RNG rng(17);
  for (int i = 0; i < count; ++i) {
    const bool pos = i % 3 == 0;
    Y.at<float>(i, 0) = pos ? positive : negative;
    for (int j = 0; j < kFeatures; ++j) {
      // Negative rows centre on -3 in each feature. For positive rows the shift grows with the
      // column: feature 0 centres on -2.2 and feature 3 on 0.2, so the later columns separate the
      // classes better.
      float v = float(rng.gaussian(1.0) + (pos ? 0.8 * (j + 1) : 0.0) - 3.0);
      if (rng.uniform(0, 8) == 0) v = cv::ml::TrainData::missingValue();
      X.at<float>(i, j) = v;
    }
  }
}

// Trains a forest on 600 generated rows and returns it as text. Callers edit that text before
// loading it, which is how the tests reach layouts that training alone would not give them.
std::string train(int trees, int depth, float negative, float positive) {
  cv::Mat X, Y;
  rows(600, negative, positive, X, Y);
  // Sets the thread's shared generator from the arguments, so the state at the start of training
  // does not depend on which tests ran before.
  cv::theRNG() = cv::RNG(trees * 31 + depth);
  // One entry per feature plus a last one for the response. Marking the response categorical makes
  // this a classification forest even though the labels are stored as floats.
  cv::Mat varType(kFeatures + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  varType.at<uchar>(kFeatures, 0) = cv::ml::VAR_CATEGORICAL;
  auto forest = cv::ml::RTrees::create();
  forest->setMaxDepth(depth);
  forest->setMinSampleCount(2);
  // Surrogate splits have to stay off, because FlatForest refuses a text that contains them, as a
  // case further down shows.
  forest->setUseSurrogates(false);
  forest->setActiveVarCount(2);
  // Stops on the number of trees alone, which lets the vote test assert that treeCount equals the
  // requested number.
  forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, trees, 0.0));
  forest->train(cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                          varType));
  return forestText(*forest);
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. Replacing "\n" with "\r\n" would otherwise find
  // the same newline again and never end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

struct Case {
  const char* name;
  int trees;
  int depth;
  float negative, positive;  // response labels
  bool invert;               // every split written as "gt"
  bool dropSubstitute;       // no "missing_subst": default directions
};

class FlatForestVotes : public ::testing::TestWithParam<Case> {};

TEST_P(FlatForestVotes, EqualTheLibrarysVotes) {
  const Case& c = GetParam();
  std::string text = train(c.trees, c.depth, c.negative, c.positive);
  // The edit is made before either side reads the text, so the library too works with inverted
  // splits and remains a valid reference.
  if (c.invert) replaceAll(text, "le:", "gt:");
  if (c.dropSubstitute) {
    const size_t p = text.find("   missing_subst:");
    ASSERT_NE(p, std::string::npos);
    // Removes the whole line including its newline, since a blank line left inside the document
    // would make the direct reader refuse it.
    text.erase(p, text.find('\n', p) + 1 - p);
  }
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  auto forest = cv::ml::RTrees::create();
  forest->read(fs["my_model"]);
  FlatForest flat;
  ASSERT_TRUE(flat.load(fs["my_model"]));
  // A fatal check, because the vote shares below are divided by c.trees and would mean nothing
  // with another number of trees.
  ASSERT_EQ(flat.treeCount(), size_t(c.trees));
  // Read straight from the text, the same forest.
  FlatForest direct;
  ASSERT_TRUE(direct.loadText(text));
  EXPECT_TRUE(direct == flat);
  ASSERT_EQ(flat.featureCount(), kFeatures);

  // Rows: a grid of ordinary values, then for every split of the forest (so
  // at every depth) its variable at the threshold exactly, just above it,
  // missing, +inf, -inf and the library's missing marker itself.
  std::vector<std::vector<double>> table;
  for (double a : {-4.0, -3.0, -2.0, 0.0})
    for (double b : {-3.5, -1.0, 2.0}) table.push_back({a, b, a + b, -b});
  table.push_back({kNaN, kNaN, kNaN, kNaN});
  table.push_back({kInf, -kInf, kInf, -kInf});
  for (const cv::ml::DTrees::Split& s : forest->getSplits()) {
    // Each split adds 12 rows: six values for its variable, placed in each of two base rows. The
    // value equal to the threshold and the next float above it must fall on different sides, which
    // catches a mix-up of < and <=.
    for (double v : {double(s.c), double(std::nextafter(s.c, FLT_MAX)), kNaN, kInf, -kInf, double(FLT_MAX)}) {
      // The braced list holds copies of the two rows, so base stays valid when push_back makes the
      // table reallocate. The bases are {-4, -3.5, -7.5, 3.5} and {-2, -1, -3, 1}.
      for (const std::vector<double>& base : {table[0], table[7]}) {
        std::vector<double> row = base;
        row[size_t(s.varIdx)] = v;
        table.push_back(row);
      }
    }
  }
  size_t disagreements = 0;
  std::vector<float> prepared(kFeatures);
  std::vector<float> batch;
  std::vector<int32_t> votes(flat.classLabels().size());
  std::vector<double> probabilities;
  for (const std::vector<double>& row : table) {
    cv::Mat expected;
    // In the library's result, row 0 holds the class labels and row 1 the number of votes for
    // each. The loop below compares both rows column by column, so the label order has to agree as
    // well.
    forest->getVotes(featureRow(row), expected, 0);
    ASSERT_EQ(expected.cols, int(flat.classLabels().size()));
    flat.prepareRow(row.data(), prepared.data());
    // Prepared rows are laid end to end, kFeatures floats each, which is the layout that
    // labelVotes walks below.
    batch.insert(batch.end(), prepared.begin(), prepared.end());
    flat.votes(prepared.data(), votes.data());
    for (int k = 0; k < expected.cols; ++k) {
      EXPECT_EQ(flat.classLabels()[size_t(k)], expected.at<int>(0, k));
      // Mismatches are only counted here and checked once after the loop, so one failure message
      // gives their number over the whole table.
      if (votes[size_t(k)] != expected.at<int>(1, k)) ++disagreements;
    }
    const double p = TNModel::probability(*forest, row);
    probabilities.push_back(p);
    // Takes the row as it is, not the prepared one, and must match the library's probability to
    // the last bit, without a tolerance.
    EXPECT_EQ(flat.probability(row.data()), p);
  }
  EXPECT_EQ(disagreements, 0u);
  // The batch walk every way (vector lanes where the processor has them),
  // over the whole table and over a prefix too short for one full group.
  for (FlatForest::Walk walk :
       {FlatForest::Walk::kFastest, FlatForest::Walk::kEightLanes, FlatForest::Walk::kScalar}) {
    for (size_t n : {table.size(), size_t(5)}) {
      // Filled with -1, which cannot be a number of votes, so a row that a walk leaves unwritten
      // fails the comparison. This matters most for the five-row prefix, which does not fill a
      // group.
      std::vector<int32_t> yes(n, -1);
      flat.labelVotes(batch.data(), n, 1, yes.data(), walk);
      for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(double(yes[i]) / double(c.trees), probabilities[i]) << i << " of " << n << ", walk " << int(walk);
    }
  }
}

// Labels 2 and 1 put label 1 in the first column instead of the second, and -1 checks a negative
// label. The single tree makes each probability 0 or 1, so one wrong turn cannot hide among other
// votes.
INSTANTIATE_TEST_SUITE_P(
    Forests, FlatForestVotes,
    ::testing::Values(Case{"OneTree", 1, 15, 0, 1, false, false}, Case{"HundredTrees", 100, 15, 0, 1, false, false},
                      Case{"LabelOneFirst", 20, 8, 2, 1, false, false},
                      Case{"NegativeLabel", 20, 8, -1, 1, false, false},
                      Case{"InvertedSplits", 20, 8, 0, 1, true, false},
                      Case{"DefaultDirection", 20, 8, 0, 1, false, true},
                      Case{"DefaultDirectionInverted", 20, 8, 0, 1, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FlatForest, CategoricalInputStaysWithTheLibrary) {
  std::string text = train(3, 4, 0, 1);
  const size_t p = text.find("var_type: [ 0,");
  ASSERT_NE(p, std::string::npos);
  // Changes only the declared type of the first input and leaves the trees as trained, so the
  // refusal must come from the var_type entry. The replaced text is 14 characters long.
  text.replace(p, 14, "var_type: [ 1,");
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  FlatForest flat;
  EXPECT_FALSE(flat.load(fs["my_model"]));
  EXPECT_TRUE(flat.empty());
}

// Texts the direct reader must either read into the forest the library's
// parser gives, or leave to it: layouts the library's writer does not
// produce, refusals and faults.
TEST(FlatForest, TextReaderReadsTheLibrarysLayoutOrLeavesTheText) {
  const std::string text = train(3, 5, 0, 1);
  // Returns a copy of the trained text with the first match, or with all set each match, replaced.
  // If the pattern is absent the test is marked failed, so a case cannot pass on a text that was
  // never changed.
  auto edit = [&](const std::string& from, const std::string& to, bool all = false) {
    std::string t = text;
    const size_t p = t.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p == std::string::npos) return t;
    if (all)
      replaceAll(t, from, to);
    else
      t.replace(p, from.size(), to);
    return t;
  };
  const size_t split = text.find("- { var:");
  ASSERT_NE(split, std::string::npos);
  const std::string splitLine = text.substr(split, text.find('\n', split) - split);
  // The column at which the split entry starts. Inserted lines are indented relative to it,
  // because nesting in YAML depends on indentation.
  const size_t splitIndent = split - text.rfind('\n', split) - 1;
  // Keeps the text up to the first comma, such as "- { var:2" from "- { var:2, quality:...". The
  // cases add their own remaining keys and the closing brace.
  const std::string firstSplitKey = splitLine.substr(0, splitLine.find(','));
  struct Case {
    const char* name;
    std::string text;
    bool direct;  // read directly
  } cases[] = {
      {"as written", text, true},
      {"CRLF line ends", edit("\n", "\r\n", true), true},
      {"trailing blank lines", text + "\n\n", true},
      {"a split map wrapped", edit(splitLine, splitLine.substr(0, splitLine.find(',') + 1) + "\n" +
                                                 std::string(splitIndent + 4, ' ') +
                                                 splitLine.substr(splitLine.find(',') + 1)),
       true},
      {"a surrogate split", edit(splitLine, splitLine + "\n" + std::string(splitIndent, ' ') + splitLine), false},
      {"an infinite threshold", edit(splitLine, firstSplitKey + ", quality:1., le:.Inf }"), false},
      {"a NaN threshold", edit(splitLine, firstSplitKey + ", quality:1., le:.Nan }"), false},
      {"a split without threshold", edit(splitLine, firstSplitKey + ", quality:1. }"), false},
      {"a categorical split", edit(splitLine, firstSplitKey + ", in:[ 1, 2 ] }"), false},
      {"a variable out of range", edit(firstSplitKey, "- { var:9"), false},
      {"a categorical input", edit("var_type: [ 0,", "var_type: [ 1,"), false},
      {"a class index out of range", edit("norm_class_idx: 0", "norm_class_idx: 7", true), false},
      {"a quoted field", edit("is_classifier: 1", "is_classifier: \"1\""), false},
      {"a regression forest", edit("is_classifier: 1", "is_classifier: 0"), false},
      {"no class labels", edit("class_labels:", "class_labelz:"), false},
      {"a node key unknown", edit("norm_class_idx:", "sample_count: 3\n" + std::string(splitIndent - 3, ' ') +
                                                         "norm_class_idx:"),
       false},
      {"tab indentation", edit("   var_count:", "\tvar_count:"), false},
      {"a blank line inside", edit("   var_count:", "\n   var_count:"), false},
      {"another top-level key", text + "other: 1\n", false},
      {"a key after the trees", text + "   missing_subst: [ 0., 0., 0., 0. ]\n", false},
      {"a truncated text", text.substr(0, text.size() / 2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatForest direct;
    // A refused text must also leave the forest empty, so no half-read trees remain. An accepted
    // text has to equal what load builds from the library's parse of the same text.
    EXPECT_EQ(direct.loadText(c.text), c.direct);
    if (!c.direct) {
      EXPECT_TRUE(direct.empty());
      continue;
    }
    cv::FileStorage fs(c.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    FlatForest parsed;
    ASSERT_TRUE(parsed.load(fs["my_model"]));
    EXPECT_TRUE(direct == parsed);
  }
}

}  // namespace
