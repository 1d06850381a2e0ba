// Training of one variant type's forest and the choice of its cutoff: rows
// shuffled and split, the training rows rebalanced when one class is rare,
// one single-tree forest per pool task (each seeded by its slot, so the
// forest never depends on the thread count), the trees merged, and the
// cutoff with the best Youden index on the validation rows kept.
#include <cmath>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/forest_merge.h"
#include "algo/model/model_file.h"
#include "algo/model/tn_model_train.h"
#include "algo/model/variant_features.h"
#include "algo/model/variant_model.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"

namespace {

std::mutex g_progressLock;

// Rows scored per pool task: enough to outweigh the task's overhead.
constexpr size_t kScoreBatch = 64;

void shuffle(TNModelTrainAlgo* algo, std::vector<int>& list) {
  for (size_t k = 1; k < list.size(); ++k) std::swap(list[k], list[size_t(shuffleDraw(algo)) % (k + 1)]);
}

struct TreeJob {
  const cv::Mat* X;
  const cv::Mat* Y;
  const cv::Mat* varType;
  const TNModelTrainAlgo::Param* param;
  int nactive;
};

std::string trainTreeTask(const TreeJob& job, uint32_t seed, std::atomic<int32_t>& progress, int& threshold,
                          int total) {
  // Each tree depends only on its seed and the data, whichever thread runs
  // it: the bootstrap and the active-variable draws use this generator.
  cv::theRNG() = cv::RNG(seed);
  auto data = cv::ml::TrainData::create(*job.X, cv::ml::ROW_SAMPLE, *job.Y, cv::noArray(), cv::noArray(),
                                        cv::noArray(), *job.varType);
  auto forest = cv::ml::RTrees::create();
  const TNModelTrainAlgo::Param& p = *job.param;
  forest->setMaxDepth(p.maxDepth);
  forest->setMinSampleCount(p.minSampleCount);
  forest->setRegressionAccuracy(p.regressionAccuracy);
  // The library has no surrogate splits: a missing value takes each node's
  // default direction, in training and in scoring alike.
  forest->setUseSurrogates(false);
  forest->setMaxCategories(p.maxCategories);
  forest->setCalculateVarImportance(p.calVarImportance);
  forest->setActiveVarCount(job.nactive);
  forest->setTermCriteria(cv::TermCriteria(p.termCriteria, 1, p.forestAccuracy));
  if (!forest->train(data)) throw std::runtime_error("Failed to train model");
  std::string text = forestText(*forest);
  if (progress.load() != -1) {
    const int done = ++progress;
    // Trees finish in any order on several threads: each step crossed is
    // reported once with its own share, so the lines do not depend on which
    // thread takes the lock first (on one thread done equals the step).
    std::lock_guard<std::mutex> lock(g_progressLock);
    while (threshold <= total && done >= threshold) {
      std::fprintf(stderr, "progress %d%% \n", int(std::ceil(threshold * 100.0 / total)));
      threshold = threshold == total ? total + 1 : std::min(threshold + int(std::ceil(total * 0.1)), total);
    }
  }
  return text;
}

void writeBlock(std::ostream& out, float cutoff, uint32_t tp, uint32_t tn, uint32_t fp, uint32_t fn, float perf) {
  const float sens = float(tp) / float(tp + fn), spec = float(tn) / float(tn + fp);
  const float prec = float(tp) / float(tp + fp), prec0 = float(tn) / float(tn + fn);
  out << "============prediction: TP " << tp << ", TN " << tn << ", FP " << fp << ", FN " << fn << "\n";
  out << "============cutoff is  " << cutoff << "\n";
  out << "============performance is " << perf << "\n";
  out << "1-PRECISION " << prec << "\n";
  out << "1-RECALL " << sens << "\n";
  out << "1-Fscore " << float(float(2 * tp) / float(tp + fn)) * prec / (sens + prec) << "\n";
  out << "0-PRECISION " << prec0 << "\n";
  out << "0-RECALL " << spec << "\n";
  out << "0-Fscore " << float(float(2 * tn) / float(tn + fp)) * prec0 / (spec + prec0) << "\n";
}

}  // namespace

std::vector<float> cutoffGrid() {
  std::vector<float> grid;
  // Accumulated in single precision, as the thresholds are compared: the
  // last one is 0.97999966, not 0.98.
  for (float v = 0.02f; double(v) <= 0.98; v = float(double(v) + 0.02)) grid.push_back(v);
  return grid;
}

std::vector<float> youden(const std::vector<float>& probabilities, const std::vector<int>& labels,
                          const std::vector<float>& cutoffs, std::ostream* report) {
  std::vector<float> out;
  for (float c : cutoffs) {
    uint32_t tp = 0, tn = 0, fp = 0, fn = 0;
    for (size_t i = 0; i < probabilities.size(); ++i) {
      const int predicted = probabilities[i] > c ? 1 : 0;
      if (predicted == labels[i])
        (predicted ? tp : tn)++;
      else
        (predicted ? fp : fn)++;
    }
    const float sens = float(tp) / float(tp + fn), spec = float(tn) / float(tn + fp);
    const float perf = sens + spec - 1;
    out.push_back(perf);
    if (report) writeBlock(*report, c, tp, tn, fp, fn, perf);
  }
  return out;
}

void TNModelTrainAlgo::trainModel(int typeIndex) {
  const TNModelTrain::Result::TypeData& data = model_->data().types[size_t(typeIndex)];
  const int n = int(data.rows.size());
  if (n == 0)
    throw std::runtime_error(
        qv::format("%s: no training records for %s model.", name.c_str(), variantTypeNames[size_t(typeIndex)].c_str()));
  const int ncols = int(data.rows[0].size());
  std::ostream* report = tuning();
  cv::Mat X(n, ncols, CV_32F), Y(n, 1, CV_32F);
  int positives = 0;
  for (int i = 0; i < n; ++i) {
    const std::vector<double>& row = data.rows[size_t(i)];
    for (int j = 0; j < ncols; ++j) {
      const double v = size_t(j) < row.size() ? row[size_t(j)] : NAN;
      X.at<float>(i, j) = std::isnan(v) ? cv::ml::TrainData::missingValue() : float(v);
    }
    Y.at<float>(i, 0) = float(data.labels[size_t(i)]);
    if (data.labels[size_t(i)] == 1) ++positives;
  }
  const float p = float(double(positives) / n);
  const int nactive = param_.nactiveVars < 1 ? int(std::ceil(std::sqrt(double(ncols)))) : param_.nactiveVars;

  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  shuffle(this, order);
  std::vector<int> train, valid, test;
  const float tp = param_.trainingPercentage;
  if (tp == 1.0f) {
    const size_t ntrain = size_t(std::ceil(n * 0.8));
    train.assign(order.begin(), order.begin() + long(ntrain));
    valid.assign(order.begin() + long(ntrain), order.end());
  } else {
    const size_t ntrain = size_t(std::ceil(float(n) * tp));
    const size_t nvalid = (size_t(n) - ntrain) / 2;
    train.assign(order.begin(), order.begin() + long(ntrain));
    valid.assign(order.begin() + long(ntrain), order.begin() + long(ntrain + nvalid));
    test.assign(order.begin() + long(ntrain + nvalid), order.end());
  }
  // A training list without one of the classes would build a forest that
  // answers the same for every call (and rebalancing would empty the list).
  int trainPositives = 0;
  for (int i : train) trainPositives += Y.at<float>(i, 0) == 1.0f;
  if (trainPositives == 0 || size_t(trainPositives) == train.size()) {
    const int missing = trainPositives == 0 ? 1 : 0;
    throw std::runtime_error(qv::format(
        "%s: cannot train the %s model: its %zu training records hold no %s calls (label %d); the training set "
        "needs both true and false calls of this type",
        name.c_str(), variantTypeNames[size_t(typeIndex)].c_str(), train.size(), missing ? "true" : "false", missing));
  }
  if (double(p) < 0.2 || double(p) > 0.8) {
    if (report)
      *report << "WARNING: The input data are highly imbalanced. Positive cases percentage is: " << p
              << " This might lead to prediction failure. The software will rebalance the training sample.\n";
    std::vector<int> pos, neg;
    for (int i : train) (Y.at<float>(i, 0) == 1.0f ? pos : neg).push_back(i);
    std::vector<int>& many = neg.size() > pos.size() ? neg : pos;
    std::vector<int>& few = neg.size() > pos.size() ? pos : neg;
    shuffle(this, many);
    many.resize(std::min(many.size(), 2 * few.size()));
    train = many;
    train.insert(train.end(), few.begin(), few.end());
    if (report)
      *report << "REBALANCE: positive cases-" << (neg.size() > pos.size() ? few.size() : many.size())
              << " | negative cases-" << (neg.size() > pos.size() ? many.size() : few.size()) << " | total-"
              << train.size() << "\n";
  }
  // The training rows in list order, copied: the library's sample index
  // breaks its out-of-bag importance (it indexes the list as rows). An empty
  // list trains on every row.
  cv::Mat Xt, Yt;
  if (train.empty()) {
    Xt = X;
    Yt = Y;
  } else {
    Xt.create(int(train.size()), ncols, CV_32F);
    Yt.create(int(train.size()), 1, CV_32F);
    for (size_t i = 0; i < train.size(); ++i) {
      X.row(train[i]).copyTo(Xt.row(int(i)));
      Yt.at<float>(int(i), 0) = Y.at<float>(train[i], 0);
    }
  }
  if (report)
    *report << "Params used:" << " max depth: " << param_.maxDepth << ", " << "min sample count: "
            << param_.minSampleCount << ", " << "regression accuracy: " << param_.regressionAccuracy << ", "
            << "use surrogates: " << int(param_.useSurrogates) << ", " << "max categories: " << param_.maxCategories
            << ", " << "cal var importance: " << int(param_.calVarImportance) << ", " << "nactive vars: " << nactive
            << ", " << "max num of tree in the forest: " << param_.ntrees << ", "
            << "forest accuracy: " << param_.forestAccuracy << ", " << "training sample number: " << train.size()
            << ", \n";
  cv::Mat varType(ncols + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
  varType.at<uchar>(ncols, 0) = cv::ml::VAR_CATEGORICAL;
  if (report) *report << "Dimension of X " << n << "," << ncols << "\nDimension of Y " << n << "," << 1 << "\n";

  // Training: one single-tree forest per slot, inline on a one-thread pool.
  const int ntrees = param_.ntrees;
  const TreeJob job{&Xt, &Yt, &varType, &param_, nactive};
  std::vector<std::string> texts(size_t(std::max(ntrees, 0)));
  progress_ = 0;
  int threshold = int(std::ceil(ntrees * 0.1));
  thread_coop* pool = context->pool;
  if (!pool || pool->thread_count() <= 1) {
    for (int i = 0; i < ntrees; ++i)
      texts[size_t(i)] = trainTreeTask(job, seeds_[size_t(typeIndex * ntrees + i)], progress_, threshold, ntrees);
  } else {
    std::vector<std::future<void>> futures;
    for (int i = 0; i < ntrees; ++i)
      futures.push_back(pool->submit([&, i] {
        texts[size_t(i)] = trainTreeTask(job, seeds_[size_t(typeIndex * ntrees + i)], progress_, threshold, ntrees);
      }));
    pool->wait(futures.begin(), futures.end());
  }
  const std::string merged = mergeForests(texts);
  VariantTypeForest& slot = forests_[size_t(typeIndex)];
  cv::FileStorage fs(merged, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  slot.forest = cv::ml::RTrees::create();
  slot.forest->read(fs["my_model"]);
  slot.modelType = "RF";

  // Scoring of held-out rows, in batches on the pool.
  auto score = [&](const std::vector<int>& rows) {
    std::vector<float> probs(rows.size(), 0.0f);
    auto batch = [&](size_t from) {
      std::vector<double> values(static_cast<size_t>(ncols));
      for (size_t k = from; k < std::min(rows.size(), from + kScoreBatch); ++k) {
        for (int j = 0; j < ncols; ++j) {
          const float v = X.at<float>(rows[k], j);
          values[size_t(j)] = v == cv::ml::TrainData::missingValue() ? NAN : double(v);
        }
        probs[k] = float(TNModel::probability(*slot.forest, values));
      }
    };
    if (!pool || pool->thread_count() <= 1) {
      for (size_t k = 0; k < rows.size(); k += kScoreBatch) batch(k);
    } else {
      std::vector<std::future<void>> futures;
      for (size_t k = 0; k < rows.size(); k += kScoreBatch) futures.push_back(pool->submit([&, k] { batch(k); }));
      pool->wait(futures.begin(), futures.end());
    }
    std::vector<int> labels;
    for (int r : rows) labels.push_back(int(Y.at<float>(r, 0)));
    return std::make_pair(probs, labels);
  };
  const std::vector<float> grid = cutoffGrid();
  const auto [probs, labels] = score(valid);
  const std::vector<float> perf = youden(probs, labels, grid, report);
  float best = 0.0f, bestJ = 0.0f;
  for (size_t i = 0; i < grid.size(); ++i)
    if (perf[i] > bestJ) {
      best = grid[i];
      bestJ = perf[i];
    }
  slot.cutoff = best;
  if (report && !test.empty()) {
    *report << "Testing data performance:-------\n";
    const auto [tprobs, tlabels] = score(test);
    youden(tprobs, tlabels, {best}, report);
  }
  if (report) *report << "*******Best cutoff chosen is " << best << "\n";
}
