// The random-forest filter's prediction alone: the library's vote count
// (TNModel::probability) against the flat evaluator, per record and over
// batches of records, on a forest of 100 trees of depth up to 15 over 10
// features (about one value in twenty missing), as TNModelApply scores them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/flat_forest.h"
#include "algo/model/model_file.h"
#include "algo/model/variant_model.h"

namespace {

constexpr int kFeatures = 10;
constexpr int kRows = 4096;

struct Fixture {
  cv::Ptr<cv::ml::RTrees> forest;
  FlatForest flat;
  std::vector<std::vector<double>> rows;

  Fixture() {
    cv::Mat X(20000, kFeatures, CV_32F), Y(20000, 1, CV_32F);
    cv::RNG rng(11);
    for (int i = 0; i < X.rows; ++i) {
      // Values 0 to 3 out of ten, so about 40% of the rows get label 1.
      const int label = rng.uniform(0, 10) < 4;
      Y.at<float>(i, 0) = float(label);
      for (int j = 0; j < kFeatures; ++j) {
        // Label 1 shifts the mean by 0, 0.3 or 0.6 depending on j % 3, so features 0, 3, 6 and 9
        // carry no signal and the classes overlap.
        float v = float(rng.gaussian(1.0) + label * 0.3 * (j % 3));
        if (rng.uniform(0, 20) == 0) v = cv::ml::TrainData::missingValue();
        X.at<float>(i, j) = v;
      }
    }
    // One entry per feature plus a last one for the response. Marking the response categorical
    // makes the trees classify and vote on labels rather than regress.
    cv::Mat varType(kFeatures + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
    varType.at<uchar>(kFeatures, 0) = cv::ml::VAR_CATEGORICAL;
    // Training draws from OpenCV's default generator, so it is seeded here to grow the same forest
    // on each run.
    cv::theRNG() = cv::RNG(5);
    auto trained = cv::ml::RTrees::create();
    trained->setMaxDepth(15);
    trained->setMinSampleCount(2);
    trained->setUseSurrogates(false);
    trained->setActiveVarCount(3);
    // COUNT alone, with no accuracy criterion, so training goes on to the full 100 trees.
    trained->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT, 100, 0.0));
    trained->train(cv::ml::TrainData::create(X, cv::ml::ROW_SAMPLE, Y, cv::noArray(), cv::noArray(), cv::noArray(),
                                             varType));
    const std::string text = forestText(*trained);
    // Both evaluators are loaded from the same serialised text, so they score the same trees and
    // their timings can be compared.
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    forest = cv::ml::RTrees::create();
    forest->read(fs["my_model"]);
    if (!flat.load(fs["my_model"])) std::abort();
    cv::RNG draw(23);
    for (int i = 0; i < kRows; ++i) {
      std::vector<double> row(kFeatures);
      for (double& v : row)
        v = draw.uniform(0, 20) == 0 ? std::numeric_limits<double>::quiet_NaN() : draw.gaussian(1.2);
      rows.push_back(row);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LibraryVotes(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    // The index wraps after 4096 rows, and the sum is kept so that the calls cannot be optimised
    // away.
    sum += TNModel::probability(*f.forest, f.rows[i++ % kRows]);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LibraryVotes);

void BM_FlatPerRecord(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    sum += f.flat.probability(f.rows[i++ % kRows].data());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FlatPerRecord);

// Rows converted once, then every tree over the batch.
void BM_FlatBatch(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t batch = size_t(state.range(0));
  std::vector<float> prepared(batch * kFeatures);
  std::vector<int32_t> yes(batch);
  size_t at = 0;
  for (auto _ : state) {
    // Row k of the batch fills kFeatures floats from k * kFeatures on. The conversion is inside
    // the loop, so its cost is part of the batch figure. With batches of 512, eight iterations go
    // through all 4096 rows.
    for (size_t k = 0; k < batch; ++k) f.flat.prepareRow(f.rows[(at + k) % kRows].data(), &prepared[k * kFeatures]);
    f.flat.labelVotes(prepared.data(), batch, 1, yes.data());
    benchmark::DoNotOptimize(yes.data());
    at += batch;
  }
  // Counts rows, not batches, so items per second compares directly with the per-record
  // benchmarks.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
}
BENCHMARK(BM_FlatBatch)->Arg(64)->Arg(512);

}  // namespace
