/*
 * Checks three parts of model training: merging separately trained forests, scoring cutoffs, and
 * labelling rows from truth records. The forest test trains one-tree forests on generated data,
 * passes them on as text, and compares the merged forest with the sum of its parts. The labelling
 * test feeds lines to a clone between beginShard() and takeResult(), then merges that result into
 * the model it was cloned from. Random draws start from fixed seeds, so exact comparisons are
 * possible.
 */
#include <cmath>
#include <set>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/forest_merge.h"
#include "algo/model/model_file.h"
#include "algo/model/model_test_util.h"
#include "algo/model/tn_model_train.h"
#include "algo/model/variant_features.h"

namespace {

using model_test::Line;
using model_test::testHeader;

// Two noisy classes over three features; row i of `count`.
void rows(int count, cv::Mat& X, cv::Mat& Y) {
  X.create(count, 3, CV_32F);
  Y.create(count, 1, CV_32F);
  cv::RNG rng(99);
  for (int i = 0; i < count; ++i) {
    // Every third row is class 1, so 300 rows hold 100 of them.
    const int label = i % 3 == 0;
    Y.at<float>(i, 0) = float(label);
    // Class 1 is shifted by 0.7, 1.4 and 2.1 in the three features against noise of deviation 1.
    // The classes overlap, which leaves room for trees to differ.
    for (int j = 0; j < 3; ++j) X.at<float>(i, j) = float(rng.gaussian(1.0) + label * (j + 1) * 0.7);
  }
}

std::string oneTree(const cv::Mat& X, const cv::Mat& Y, uint32_t seed) {
  // Seeding must come right before training, since any draw in between would change the tree.
  cv::theRNG() = cv::RNG(seed);
  cv::Mat varType(4, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  varType.at<uchar>(3, 0) = cv::ml::VAR_CATEGORICAL;
  auto forest = cv::ml::RTrees::create();
  forest->setMaxDepth(6);
  forest->setMinSampleCount(5);
  // Trying two of the three features at each split makes the split candidates depend on the seed
  // too.
  forest->setActiveVarCount(2);
  // Without this the text would carry no var_importance list for the merge test to add up.
  forest->setCalculateVarImportance(true);
  forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0.0005));
  forest->train(cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                          varType));
  return forestText(*forest);
}

cv::Ptr<cv::ml::RTrees> load(const std::string& text) {
  // MEMORY makes the library treat the string as the content itself, not as a file name.
  cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  auto f = cv::ml::RTrees::create();
  f->read(fs["my_model"]);
  return f;
}

TEST(ForestMerge, SeedsChangeTreesAndVotesAdd) {
  cv::Mat X, Y;
  rows(300, X, Y);
  // The library draws the bootstrap and the split candidates from the
  // calling thread's generator: the seed alone fixes the tree.
  EXPECT_EQ(oneTree(X, Y, 7), oneTree(X, Y, 7));
  std::vector<std::string> texts;
  std::set<std::string> distinct;
  for (uint32_t s = 1; s <= 8; ++s) {
    // The product wraps at 32 bits, but the odd multiplier keeps the eight seeds distinct.
    texts.push_back(oneTree(X, Y, s * 2654435761u));
    // Comparing from "trees:" on ignores the fields before it, so two texts count as different
    // only if their trees differ.
    distinct.insert(texts.back().substr(texts.back().find("trees:")));
  }
  EXPECT_EQ(distinct.size(), texts.size());
  const std::string merged = mergeForests(texts);
  auto forest = load(merged);
  ASSERT_EQ(forest->getRoots().size(), texts.size());
  cv::Mat sum, votes;
  for (const std::string& t : texts) {
    // Row 0 of the votes holds the class labels and the later rows the counts per sample. Hence
    // the first result is cloned whole and later ones add only from row 1.
    load(t)->getVotes(X, votes, 0);
    if (sum.empty())
      sum = votes.clone();
    else
      sum.rowRange(1, sum.rows) += votes.rowRange(1, votes.rows);
  }
  forest->getVotes(X, votes, 0);
  EXPECT_EQ(cv::countNonZero(votes != sum), 0);

  cv::FileStorage fs(merged, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  double oob = 0;
  std::vector<float> importance(3, 0.0f), v;
  for (const std::string& t : texts) {
    cv::FileStorage one(t, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    // The merged forest must report the mean of the out-of-bag errors but the plain sum of the
    // importances.
    oob += float(one["my_model"]["oob_error"]);
    readFloatList(one["my_model"]["var_importance"], v);
    for (size_t k = 0; k < v.size(); ++k) importance[k] += v[k];
  }
  EXPECT_DOUBLE_EQ(double(fs["my_model"]["oob_error"]), oob / double(texts.size()));
  EXPECT_EQ(int(fs["my_model"]["ntrees"]), 8);
  readFloatList(fs["my_model"]["var_importance"], v);
  EXPECT_EQ(v, importance);
}

TEST(ModelTraining, CutoffGridAndYouden) {
  const std::vector<float> grid = cutoffGrid();
  ASSERT_EQ(grid.size(), 49u);
  EXPECT_EQ(grid.front(), 0.02f);
  // The expected end lies five float steps below 0.98f, more than the four this check tolerates,
  // so a grid ending at exactly 0.98f would fail.
  EXPECT_FLOAT_EQ(grid.back(), 0.9799997f);
  // Perfectly separated at 0.5; ties between 0.2 and 0.6 all score 1.
  const std::vector<float> perf = youden({0.1f, 0.7f, 0.8f, 0.15f}, {0, 1, 1, 0}, {0.05f, 0.2f, 0.6f, 0.75f}, nullptr);
  // Each value is sensitivity + specificity - 1. At 0.05 all four scores pass, giving 1 + 0 - 1 =
  // 0; at 0.75 only 0.8 passes, giving 0.5 + 1 - 1 = 0.5.
  EXPECT_EQ(perf, (std::vector<float>{0.0f, 1.0f, 1.0f, 0.5f}));
  // One class only: every performance is NaN.
  EXPECT_TRUE(std::isnan(youden({0.3f, 0.9f}, {1, 1}, {0.5f}, nullptr)[0]));
}

TEST(TNModelTrain, LabelsFromTheLastTruthRecordOfThePair) {
  VCFHeader h = testHeader();
  // Sources 0 and 1 form one pair and 2 and 3 another; the third value is 1 for the truth source
  // of a pair.
  std::vector<ModelSource> sources = {{nullptr, &h, 1, 0}, {nullptr, &h, 0, 0},
                                      {nullptr, &h, 1, 0}, {nullptr, &h, 0, 0}};
  // SNP rows get one column, DP, and INDEL rows two, DP and MQ.
  TNModelTrain model(&sources, {"DP"}, {"DP", "MQ"});
  std::unique_ptr<VariantModel> m(model.clone());
  m->beginShard();
  struct Step {
    int source;
    const char* line;
  } steps[] = {
      {1, "chr1\t5\t.\tA\tC\t30\t.\tDP=1"},         // before any truth: 0
      {0, "chr1\t10\t.\tA\tC\t30\t.\t."},
      {1, "chr1\t10\t.\tA\tC\t30\t.\tDP=2"},        // equal: 1
      {1, "chr1\t10\t.\tA\tG\t30\t.\tDP=3"},        // other ALT: 0
      {1, "chr1\t10\t.\ta\tc\t30\t.\tDP=4"},        // other case: 0
      {0, "chr1\t20\t.\tA\tC,T\t30\t.\t."},
      {1, "chr1\t20\t.\tA\tC,T\t30\t.\tDP=5"},      // whole ALT text, an INDEL row: 1
      {0, "chr1\t30\t.\tA\tC\t30\t.\t."},
      {0, "chr1\t40\t.\tA\tT\t30\t.\t."},
      {1, "chr1\t30\t.\tA\tC\t30\t.\tDP=6"},        // matches the earlier truth only: 0
      {2, "chr2\t50\t.\tA\tC\t30\t.\t."},
      {3, "chr1\t50\t.\tA\tC\t30\t.\tDP=7"},        // second pair, other contig: 0
      {3, "chr1\t40\t.\tA\tT\t30\t.\tDP=8"},        // the first pair's truth is not this pair's: 0
      {2, "chr1\t60\t.\tACG\tA\t30\t.\t."},
      {3, "chr1\t60\t.\tACG\tA\t30\t.\tDP=9;MQ=3"}, // INDEL: 1
  };
  // Each Line owns the text its parsed line was made from. Keeping them all on the heap leaves
  // earlier truth lines valid and at a fixed address while later lines are added.
  std::vector<std::unique_ptr<Line>> keep;
  for (const Step& s : steps) {
    keep.push_back(std::make_unique<Line>(s.line));
    m->addLine(s.source, keep.back()->line);
  }
  std::unique_ptr<VariantModel::Result> r(m->takeResult());
  // `r` still owns the result, so this merge() must not delete it.
  model.merge(Shard(), r.get());
  const auto& snp = model.data().types[0];
  const auto& indel = model.data().types[1];
  EXPECT_EQ(std::vector<int32_t>(snp.labels.begin(), snp.labels.end()), (std::vector<int32_t>{0, 1, 0, 0, 0, 0, 0}));
  std::vector<double> dps;
  for (const auto& row : snp.rows) dps.push_back(row[0]);
  // DP serves as a row number: 5 and 9 are absent because those lines became INDEL rows, and truth
  // lines add no rows.
  EXPECT_EQ(dps, (std::vector<double>{1, 2, 3, 4, 6, 7, 8}));
  EXPECT_EQ(std::vector<int32_t>(indel.labels.begin(), indel.labels.end()), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(indel.rows[1], (std::vector<double>{9, 3}));
  // The DP=5 line has no MQ, and an absent value must stay NaN.
  EXPECT_TRUE(std::isnan(indel.rows[0][1]));
  // A new shard forgets the truth records.
  m->beginShard();
  Line again("chr1\t60\t.\tACG\tA\t30\t.\tDP=9");
  m->addLine(3, again.line);
  std::unique_ptr<VariantModel::Result> r2(m->takeResult());
  // This line earned label 1 before the new shard. The cast to a reference throws if the result
  // has another type.
  EXPECT_EQ(dynamic_cast<TNModelTrain::Result&>(*r2).types[1].labels.front(), 0);
}

}  // namespace
