// The mixture model end to end: recovery of known clusters, the convergence
// rule, thread-count independence, the scoring rules for missing values and
// infinite scores, culprits, the printed model and held-out scores.
#include "algo/varcal/mixture_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/tranche.h"
#include "algo/varcal/variant_data.h"
#include "base/lcg_random.h"
#include "base/thread_coop.h"
#include "test_paths.h"

namespace {

using Data = std::vector<std::unique_ptr<Datum>>;

std::vector<Datum*> pointers(const Data& data) {
  std::vector<Datum*> p;
  for (const auto& d : data) p.push_back(d.get());
  return p;
}

Datum* addDatum(Data& data, std::vector<double> values) {
  auto d = std::make_unique<Datum>();
  d->missing.assign(values.size(), false);
  d->annotations = std::move(values);
  data.push_back(std::move(d));
  return data.back().get();
}

// 20,000 points around (2,2,2) with unit variance, then 10,000 around
// (-2,-2,-2) with variance 0.5.
Data twoClusters(int64_t seed) {
  LcgRandom rng(seed);
  Data data;
  for (int i = 0; i < 30000; ++i) {
    const bool first = i < 20000;
    const double centre = first ? 2.0 : -2.0, sd = first ? 1.0 : std::sqrt(0.5);
    std::vector<double> v(3);
    for (double& x : v) x = centre + sd * rng.nextGaussian();
    addDatum(data, v);
  }
  return data;
}

std::string modelText(const GaussianMixtureModel& m) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  m.printModel(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// A pool of n threads (none for 0). run() executes fn as a task of the pool,
// as the recalibration's finishing task does, while this thread only waits:
// exactly n threads work.
class Pool {
 public:
  explicit Pool(int n) : n_(n) {
    for (int i = 0; i < n; ++i) pool_.add_thread([] {});
  }
  ~Pool() { pool_.join(); }
  thread_coop* get() { return n_ ? &pool_ : nullptr; }
  template <class F>
  void run(F fn) {
    if (!n_) return fn();
    pool_.submit(fn).get();
  }

 private:
  int n_;
  thread_coop pool_;
};

TEST(MixtureModel, TrainingRecoversTwoClusters) {
  Data data = twoClusters(20240611);
  auto p = pointers(data);
  TrainingParams params;
  LcgRandom rng(47382911);
  GaussianMixtureModel model(4, 3, params, &rng);
  model.train(p);
  // Components grouped by the nearer true mean. A cluster may end up split
  // between two components (variational Bayes does not always empty a
  // surplus one, and the covariance floor keeps both halves wide): each
  // group's weight and weighted mean are those of its cluster.
  const std::vector<double> centres = {2.0, -2.0};
  const double shares[2] = {2.0 / 3, 1.0 / 3};
  double groupWeight[2] = {0, 0}, strayWeight = 0;
  std::vector<double> groupMean[2] = {std::vector<double>(3, 0.0), std::vector<double>(3, 0.0)};
  for (int k = 0; k < model.numGaussians; ++k) {
    const double w = std::pow(10.0, model.mixtureWeightLog10[size_t(k)]);
    const auto& mu = model.components[size_t(k)]->mu;
    int group = -1;
    for (int c = 0; c < 2; ++c) {
      double dist = 0;
      for (double m : mu) dist += (m - centres[size_t(c)]) * (m - centres[size_t(c)]);
      if (std::sqrt(dist) < 1.0) group = c;
    }
    if (group < 0) {
      strayWeight += w;
      continue;
    }
    groupWeight[group] += w;
    for (size_t j = 0; j < 3; ++j) groupMean[group][j] += w * mu[j];
  }
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(groupWeight[c], shares[c], 0.02) << modelText(model);
    for (double m : groupMean[c]) EXPECT_NEAR(m / groupWeight[c], centres[size_t(c)], 0.1) << c << modelText(model);
  }
  EXPECT_LT(strayWeight, 0.01);
  // Near either mean scores above 5 standard deviations away from both.
  Data probes;
  for (auto v : std::vector<std::vector<double>>{{2, 2, 2}, {1.8, 2.1, 2.2}, {-2, -2, -2}, {-2.1, -1.9, -2}})
    addDatum(probes, v);
  const double far = 5 * std::sqrt(0.5);
  for (auto v : std::vector<std::vector<double>>{{7, 2, 2}, {2, -3, 2}, {-2 - far, -2, -2}, {-2, -2, -2 + far}})
    addDatum(probes, v);
  auto pp = pointers(probes);
  model.evaluateData(pp, false);
  for (int near = 0; near < 4; ++near)
    for (int away = 4; away < 8; ++away) EXPECT_GT(pp[size_t(near)]->lod, pp[size_t(away)]->lod) << near << " " << away;
  EXPECT_TRUE(model.isUsable());
}

TEST(MixtureModel, SingleComponentStopsAtMinIter) {
  for (int minIter : {2, 5}) {
    Data data;
    LcgRandom gen(5);
    for (int i = 0; i < 500; ++i) addDatum(data, {gen.nextGaussian(), gen.nextGaussian()});
    auto p = pointers(data);
    TrainingParams params;
    params.debug = 1;
    params.min_iter = minIter;
    params.restarts = 1;
    LcgRandom rng(1);
    GaussianMixtureModel model(1, 2, params, &rng);
    testing::internal::CaptureStderr();
    model.train(p);
    const std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string line;
    std::vector<std::string> iters;
    while (std::getline(lines, line))
      if (line.rfind("iter ", 0) == 0) iters.push_back(line);
    ASSERT_EQ(int(iters.size()), minIter) << err;
    for (int i = 0; i < minIter; ++i)
      EXPECT_EQ(iters[size_t(i)], "iter " + std::to_string(i) + ": mixture weight delta 0.00000");
    EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \n"), std::string::npos);
    EXPECT_NE(err.find("Model after EM\nGaussianMixtureModel: \n"), std::string::npos);
  }
}

// Everything a run produces: both printed models, every score and culprit.
std::string fullRun(int threads, bool consistent) {
  Data data = twoClusters(777);
  // Every tenth datum misses its second annotation, so scoring draws.
  for (size_t i = 0; i < data.size(); i += 10) data[i]->missing[1] = true;
  auto all = pointers(data);
  std::vector<Datum*> negative(all.begin() + 25000, all.end());
  TrainingParams params;
  params.partsize = 1000;
  params.consistent = consistent;
  // Enough passes to diverge on any reordering; short for the sanitizer runs.
  params.kmeans_iter = 20;
  params.max_iter = 25;
  // Two starts: the averaged model, at less cost than the default number.
  params.restarts = 2;
  LcgRandom rng(47382911);
  Pool pool(threads);
  std::string out;
  pool.run([&] {
    GaussianMixtureModel good(4, 3, params, &rng), bad(2, 3, params, &rng);
    good.pool = bad.pool = pool.get();
    // The fold models train as pool tasks beside each other.
    good.crossFit = true;
    good.train(all);
    good.evaluateData(all, false);
    bad.train(negative);
    bad.evaluateData(all, true);
    findCulprit(all, &good, &bad);
    out = modelText(good) + modelText(bad);
    for (const Datum* d : all)
      out += hex(d->lod) + " " + hex(d->heldOutLod) + " " + std::to_string(d->culprit) + "\n";
    EXPECT_TRUE(good.isUsable() && bad.isUsable());
  });
  return out;
}

// Empty when equal, else the first differing line of each: the full texts
// are far too long for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, r;
  for (int n = 1;; ++n) {
    const bool more = bool(std::getline(x, l)), moreB = bool(std::getline(y, r));
    if (!more && !moreB) return "";
    if (more != moreB || l != r) return "line " + std::to_string(n) + ": '" + l + "' vs '" + r + "'";
  }
}

TEST(MixtureModel, ResultsDoNotDependOnThreads) {
  // Every run starts from fresh data and a fresh generator of the same seed.
  const std::string serial = fullRun(1, false);
  EXPECT_EQ(firstDifference(serial, fullRun(2, false)), "");
  EXPECT_EQ(firstDifference(serial, fullRun(8, false)), "");
  EXPECT_EQ(firstDifference(fullRun(0, true), fullRun(8, true)), "");
}

// A hand-made 2-component model over 3 annotations, ready to score.
std::unique_ptr<GaussianMixtureModel> handModel(const TrainingParams& params, LcgRandom* rng) {
  auto m = std::make_unique<GaussianMixtureModel>(2, 3, params, rng);
  m->components[0]->mu = {0, 0, 0};
  m->components[0]->sigma = {1, 0.2, 0, 0.2, 1, 0, 0, 0, 2};
  m->components[1]->mu = {1, -1, 0.5};
  m->components[1]->sigma = {0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5};
  m->mixtureWeightLog10 = {std::log10(0.7), std::log10(0.3)};
  m->prepareEvaluation();
  return m;
}

// The generator of chunk c, derived from one draw of the model's generator.
LcgRandom chunkGenerator(LcgRandom modelRng, int c) {
  const int32_t h = int32_t(uint32_t(uint64_t(modelRng.nextLong())));
  const uint32_t mixed = uint32_t(c) + 0x9e3779b9u + (uint32_t(h) << 6) + uint32_t(h >> 2);
  return LcgRandom(int64_t(int32_t(uint32_t(h) ^ mixed)));
}

double linearScore(const GaussianMixtureModel& m, const Datum& d) {
  double s = 0;
  for (int k = 0; k < 2; ++k)
    s += std::pow(10.0, m.mixtureWeightLog10[size_t(k)] + m.components[size_t(k)]->logDensity10(d));
  return s;
}

// A datum with missing annotations scores one evaluation of its values as
// they stand plus the exact expectation over the missing ones, weighted as
// "iter_for_marginal" evaluations per missing annotation, taken one after
// the other (mode 0: an annotation taken before stays drawn, one after it
// keeps its value) or all together (other modes). The test replays that
// many random draws per datum a long time: their average converges on the
// score. The model itself draws nothing and the datum stays as it was. The values as they stand are where training saw them (a missing
// value holds its fill), and there the model is narrow: leaving that one
// evaluation out scored such data far lower, by an amount that changed with
// the components' widths and so with the seed.
TEST(MixtureModel, MissingAnnotationsScoreTheirValuesPlusTheExactExpectation) {
  for (int mode : {0, 1}) {
    TrainingParams params;
    params.iter_for_marginal_mode = mode;
    params.iter_for_marginal = 3;
    LcgRandom rng(31337);
    auto model = handModel(params, &rng);
    // Component 0 narrow around the filled values, as training makes it.
    model->components[0]->mu = {0.05, 0, -0.05};
    model->components[0]->sigma = {0.02, 0, 0, 0, 1, 0.1, 0, 0.1, 0.03};
    model->prepareEvaluation();
    Data data;
    Datum* d = addDatum(data, {0.02, 0.7, -0.1});
    d->missing = {true, false, true};
    const Datum before = *d;
    auto p = pointers(data);
    model->evaluateData(p, false);
    LcgRandom draws(5);
    double total = 0;
    const int runs = 100000, missing = 2, evaluations = 1 + 3 * missing;
    for (int r = 0; r < runs; ++r) {
      Datum replay = before;
      double sum = linearScore(*model, replay);
      if (mode == 0) {
        for (size_t j : {size_t(0), size_t(2)})
          for (int i = 0; i < 3; ++i) {
            replay.annotations[j] = draws.nextGaussian();
            sum += linearScore(*model, replay);
          }
      } else {
        for (int i = 0; i < 3 * missing; ++i) {
          replay.annotations[0] = draws.nextGaussian();
          replay.annotations[2] = draws.nextGaussian();
          sum += linearScore(*model, replay);
        }
      }
      total += sum / evaluations;
    }
    EXPECT_NEAR(d->lod, std::log10(total / runs), 0.005) << mode;
    EXPECT_TRUE(std::isfinite(d->lod));
    EXPECT_EQ(d->annotations, before.annotations) << mode;
    EXPECT_EQ(d->missing, before.missing);
  }
}

TEST(MixtureModel, ContrastiveScoring) {
  TrainingParams params;
  LcgRandom rng(8);
  auto model = handModel(params, &rng);
  Data data;
  Datum* inf = addDatum(data, {0.1, 0.2, 0.3});
  inf->lod = INFINITY;
  Datum* plain = addDatum(data, {0.5, -0.5, 1.0});
  plain->lod = 1.5;
  plain->prior = -0.2;
  LcgRandom gen = chunkGenerator(rng, 0);
  const double l = model->scoreDatum(*plain);
  auto p = pointers(data);
  model->evaluateData(p, true);
  EXPECT_EQ(inf->lod, -2000.0 * (gen.nextDouble() + 1));
  EXPECT_GE(inf->lod, -4000.0);
  EXPECT_LT(inf->lod, -2000.0);
  EXPECT_EQ(plain->lod, (-0.2 - l) + 1.5);
}

TEST(MixtureModel, NaNScoreStopsEveryChunk) {
  for (int threads : {0, 8}) {
    TrainingParams params;
    params.partsize = 2;
    LcgRandom rng(8);
    auto model = handModel(params, &rng);
    Data data;
    for (int i = 0; i < 8; ++i) addDatum(data, {0.1 * i, 0.2, 0.3})->lod = 99;
    data[2]->annotations[1] = NAN;  // not flagged missing: scores NaN
    auto p = pointers(data);
    Pool pool(threads);
    model->pool = pool.get();
    pool.run([&] { model->evaluateData(p, false); });
    EXPECT_FALSE(model->isUsable());
    EXPECT_EQ(data[2]->lod, 99);
    EXPECT_EQ(data[3]->lod, 99) << "the rest of the chunk is skipped";
    if (threads == 0) {
      EXPECT_NE(data[0]->lod, 99);
      EXPECT_NE(data[1]->lod, 99);
      for (int i = 4; i < 8; ++i) EXPECT_EQ(data[size_t(i)]->lod, 99) << i;
    }
  }
}

TEST(MixtureModel, Culprits) {
  TrainingParams params;
  LcgRandom rng(1);
  GaussianMixtureModel good(2, 3, params, &rng), bad(2, 3, params, &rng);
  for (auto* m : {&good, &bad})
    for (int k = 0; k < 2; ++k) {
      m->components[size_t(k)]->sigma = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      m->mixtureWeightLog10[size_t(k)] = std::log10(0.5);
    }
  // Good data sit at 0, bad data at 3 (and 2.5), in every annotation.
  good.components[0]->mu = {0, 0, 0};
  good.components[1]->mu = {0.1, 0.1, 0.1};
  bad.components[0]->mu = {3, 3, 3};
  bad.components[1]->mu = {2.5, 2.5, 2.5};
  struct Case {
    std::vector<double> values;
    std::vector<bool> missing;
    int culprit;
  } cases[] = {
      {{3, 3, 0}, {false, false, false}, 0},   // tie between 0 and 1: lowest index
      {{0, 3, 3}, {false, false, false}, 1},
      {{0, 1, 4}, {false, false, false}, 2},
      {{3, 1, 4}, {true, false, false}, 2},    // the missing one is never culprit
      {{3, 3, 3}, {true, true, true}, -1},
  };
  Data data;
  for (const Case& c : cases) addDatum(data, c.values)->missing = c.missing;
  auto p = pointers(data);
  findCulprit(p, &good, &bad);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i]->culprit, cases[i].culprit) << i;
}

TEST(MixtureModel, PrintedModelMatchesGolden) {
  TrainingParams params;
  LcgRandom rng(1);
  GaussianMixtureModel m(2, 2, params, &rng);
  m.components[0]->mu = {1.25, -0.5};
  m.components[0]->sigma = {2, 0.5, 0.5, 1};
  m.components[1]->mu = {-3, 4};
  m.components[1]->sigma = {0.25, 0, 0, 4};
  for (int k = 0; k < 2; ++k) {
    auto* g = m.components[size_t(k)];
    g->hp_a = 120.5 + k;
    g->hp_b = 101.5 + k;
    g->hp_lambda = 100.001 + k;
    g->probSum = 100.0 + k;
  }
  m.prepareEvaluation();
  std::ifstream in(std::string(QV_SRC_DIR) + "/tests/data/varcal/mixture_model_print.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  // Equal weights: the higher index is printed first.
  EXPECT_EQ(modelText(m), golden.str());
  // Unequal weights: the heavier first.
  m.mixtureWeightLog10 = {std::log10(0.6), std::log10(0.4)};
  const std::string text = modelText(m);
  EXPECT_LT(text.find("Gaussians[0]"), text.find("Gaussians[1]"));
}

// Identical points leave a zero (or rank-one) covariance, in training (far
// from the origin the prior's 0.005 vanishes beside the mean's shrinkage
// term) and after the final step: the eigenvalue floor lifts it, so
// training and scores stay finite and nothing is singular.
TEST(MixtureModel, IdenticalPoints) {
  for (double v : {0.1, 1e7}) {
    Data data;
    for (int i = 0; i < 1000; ++i) addDatum(data, {v, v, v})->lod = 42;
    auto p = pointers(data);
    TrainingParams params;
    LcgRandom rng(47382911);
    GaussianMixtureModel model(4, 3, params, &rng);
    testing::internal::CaptureStderr();
    model.train(p);
    model.evaluateData(p, false);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const Datum* d : p) ASSERT_FALSE(std::isnan(d->lod)) << v;
    EXPECT_TRUE(model.isUsable()) << v;
    EXPECT_EQ(err.find("singular"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cholesky"), std::string::npos) << err;
    for (const Datum* d : p) ASSERT_TRUE(std::isfinite(d->lod));
  }
}

// Whether a covariance is positive definite: every leading minor of its
// Cholesky factorisation, by hand (D is small).
bool positiveDefinite(const std::vector<double>& m, int d) {
  std::vector<double> l(m.size(), 0.0);
  for (int j = 0; j < d; ++j) {
    double s = m[size_t(j * d + j)];
    for (int k = 0; k < j; ++k) s -= l[size_t(j * d + k)] * l[size_t(j * d + k)];
    if (!(s > 0)) return false;
    l[size_t(j * d + j)] = std::sqrt(s);
    for (int i = j + 1; i < d; ++i) {
      double t = m[size_t(i * d + j)];
      for (int k = 0; k < j; ++k) t -= l[size_t(i * d + k)] * l[size_t(j * d + k)];
      l[size_t(i * d + j)] = t / l[size_t(j * d + j)];
    }
  }
  return true;
}

// Two equal annotations (and, in the second case, a third that is their
// negative) make every covariance singular along their difference; the
// floor keeps each component positive definite in training and after the
// final step, and data off the line still score finitely and lower.
TEST(MixtureModel, CollinearAnnotationsStayPositiveDefinite) {
  for (int dim : {3, 4}) {
    Data data;
    LcgRandom gen(17);
    for (int i = 0; i < 3000; ++i) {
      const double x = (i % 2 ? 1.5 : -1.5) + 0.5 * gen.nextGaussian();
      std::vector<double> v = {x, x, gen.nextGaussian()};
      if (dim == 4) v.push_back(-x);
      addDatum(data, v);
    }
    auto p = pointers(data);
    TrainingParams params;
    params.max_iter = 30;
    LcgRandom rng(47382911);
    GaussianMixtureModel model(3, dim, params, &rng);
    testing::internal::CaptureStderr();
    model.train(p);
    Data probes;
    std::vector<double> on = {1.5, 1.5, 0}, off = {1.5, -1.5, 0};
    if (dim == 4) on.push_back(-1.5), off.push_back(-1.5);
    addDatum(probes, on);
    addDatum(probes, off);
    auto pp = pointers(probes);
    model.evaluateData(p, false);
    model.evaluateData(pp, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << dim;
    EXPECT_TRUE(model.isUsable());
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(positiveDefinite(model.components[size_t(k)]->sigma, dim)) << dim << " " << k << modelText(model);
    double lo = 1e300, hi = -1e300;
    for (const Datum* d : p) {
      ASSERT_TRUE(std::isfinite(d->lod));
      lo = std::min(lo, d->lod);
      hi = std::max(hi, d->lod);
    }
    // A floor of 0.1 of the unit variance caps the density near 10^(D/2).
    EXPECT_LT(hi, 0.5 * dim) << dim;
    EXPECT_GT(lo, -20.0) << dim;
    EXPECT_TRUE(std::isfinite(pp[1]->lod));
    // Off the line by 3 / sqrt(2) along a direction floored at a tenth of
    // the data's variance there (about 2.5): some 4 orders of magnitude.
    EXPECT_GT(pp[0]->lod, pp[1]->lod + 3);
  }
}

// A component left with the mass of fewer than D + 1 data after the final
// step is dropped from scoring; the rest share the weight.
TEST(MixtureModel, DegenerateComponentsAreDropped) {
  Data data;
  LcgRandom gen(3);
  for (int i = 0; i < 200; ++i) addDatum(data, {gen.nextGaussian(), gen.nextGaussian(), gen.nextGaussian()});
  auto p = pointers(data);
  TrainingParams params;
  LcgRandom rng(1);
  // Masses 3.5 (below D + 1 = 4: dropped), 4 (kept) and the remaining 192.5.
  GaussianMixtureModel model(3, 3, params, &rng);
  for (auto& r : model.responsibilities) r.assign(p.size(), 0.0);
  for (size_t i = 0; i < p.size(); ++i) {
    const int k = i < 3 ? 0 : i < 7 ? 1 : 2;
    model.responsibilities[size_t(k)][i] = 1.0;
  }
  model.responsibilities[0][7] = 0.5;
  model.responsibilities[2][7] = 0.5;
  model.evaluateModelParam(p);
  EXPECT_TRUE(model.isDropped(0));
  EXPECT_FALSE(model.isDropped(1));
  EXPECT_FALSE(model.isDropped(2));
  EXPECT_NEAR(std::pow(10.0, model.mixtureWeightLog10[1]) + std::pow(10.0, model.mixtureWeightLog10[2]), 1.0, 1e-12);
  EXPECT_NEAR(std::pow(10.0, model.mixtureWeightLog10[1]), 4.0 / 196.5, 1e-12);
  // The three points of the dropped component score as the others do: its
  // spike at their mean adds nothing.
  model.evaluateData(p, false);
  for (const Datum* d : p) ASSERT_TRUE(std::isfinite(d->lod));
  const double mean = -0.5 * 3 * std::log10(2 * M_PI);
  for (int i = 0; i < 3; ++i) EXPECT_LT(p[size_t(i)]->lod, mean + 1) << i;
  // All components light: the heaviest stays.
  GaussianMixtureModel light(2, 3, params, &rng);
  std::vector<Datum*> few(p.begin(), p.begin() + 6);
  for (auto& r : light.responsibilities) r.assign(few.size(), 0.0);
  for (size_t i = 0; i < few.size(); ++i) light.responsibilities[i < 2 ? 0 : 1][i] = 1.0;
  light.evaluateModelParam(few);
  EXPECT_TRUE(light.isDropped(0));
  EXPECT_FALSE(light.isDropped(1));
  EXPECT_EQ(light.mixtureWeightLog10[1], 0.0);
}

// A small group of training sites far from the rest (15 points in 6
// annotations, while a component there has 27 free parameters) gets no
// component of its own: one fitted to so few points scores them far above
// sites drawn from the same spread that were not in training, and the
// tranche cut rests on such tail sites. Without that component, held-out
// sites beside them score as they do; every component left carries at
// least its free parameters' worth of data.
TEST(MixtureModel, ComponentsLighterThanTheirParametersAreRemoved) {
  const int dim = 6;
  LcgRandom gen(5);
  Data data, held;
  auto tail = [&](Data& into) {
    std::vector<double> v(static_cast<size_t>(dim));
    for (size_t j = 0; j < v.size(); ++j) v[j] = (j == 0 ? 9.0 : 0.0) + gen.nextGaussian();
    addDatum(into, v);
  };
  for (int i = 0; i < 2000; ++i) {
    std::vector<double> v(static_cast<size_t>(dim));
    for (double& x : v) x = gen.nextGaussian();
    addDatum(data, v);
  }
  for (int i = 0; i < 15; ++i) tail(data);
  for (int i = 0; i < 15; ++i) tail(held);
  auto p = pointers(data), h = pointers(held);
  TrainingParams params;
  LcgRandom rng(47382911);
  GaussianMixtureModel model(4, dim, params, &rng);
  model.train(p);
  for (int k = 0; k < model.numGaussians; ++k)
    EXPECT_GE(model.components[size_t(k)]->probSum, double(componentParameters(dim))) << k << modelText(model);
  model.evaluateData(p, false);
  model.evaluateData(h, false);
  double trained = 0, untrained = 0;
  for (int i = 0; i < 15; ++i) {
    trained += p[size_t(2000 + i)]->lod / 15;
    untrained += h[size_t(i)]->lod / 15;
  }
  EXPECT_LT(trained - untrained, 0.5) << trained << " " << untrained << modelText(model);
  EXPECT_EQ(componentParameters(9), 54u);
}

// Fewer training data than D + 1 determine no covariance: refused, naming
// the set and its size.
TEST(MixtureModel, TooSmallTrainingSetIsRefused) {
  Data data;
  for (int i = 0; i < 3; ++i) addDatum(data, std::vector<double>(6, double(i)));
  auto p = pointers(data);
  TrainingParams params;
  LcgRandom rng(1);
  GaussianMixtureModel model(2, 6, params, &rng);
  model.setName = "negative";
  try {
    model.train(p);
    ADD_FAILURE() << "trained on 3 data in 6 dimensions";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "the negative training set has 3 variants, fewer than the 7 (annotations + 1) a model of 6 "
                 "annotations needs");
  }
  EXPECT_EQ(trainingSizeProblem("positive", 7, 6), "");
}

// Spearman's rank correlation (no ties expected among continuous scores).
double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  auto ranks = [](const std::vector<double>& v) {
    std::vector<size_t> order(v.size());
    for (size_t i = 0; i < v.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return v[x] < v[y]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < order.size(); ++i) r[order[i]] = double(i);
    return r;
  };
  const std::vector<double> ra = ranks(a), rb = ranks(b);
  const double n = double(a.size());
  double d2 = 0;
  for (size_t i = 0; i < ra.size(); ++i) d2 += (ra[i] - rb[i]) * (ra[i] - rb[i]);
  return 1 - 6 * d2 / (n * (n * n - 1));
}

// The VQSLOD ranking of a fixed call set hardly depends on the seed: a
// positive model on the good calls, a negative one on the worst-scoring.
TEST(MixtureModel, RankingIsStableAcrossSeeds) {
  std::vector<std::vector<double>> lods;
  for (int64_t seed : {47382911, 1, 2, 3, 4}) {
    LcgRandom gen(99);
    Data data;
    // 1,500 good calls in two groups, 300 bad ones spread wide, 4 annotations.
    for (int i = 0; i < 1800; ++i) {
      std::vector<double> v(4);
      if (i < 1500) {
        for (size_t j = 0; j < 4; ++j) v[j] = (i % 3 ? 0.8 : -0.8) * (j < 2 ? 1 : 0) + 0.6 * gen.nextGaussian();
      } else {
        for (double& x : v) x = -2 + 2.5 * gen.nextGaussian();
      }
      addDatum(data, v)->prior = 0;
    }
    auto all = pointers(data);
    std::vector<Datum*> good(all.begin(), all.begin() + 1500);
    TrainingParams params;
    LcgRandom rng(seed);
    GaussianMixtureModel pos(4, 4, params, &rng), neg(2, 4, params, &rng);
    pos.train(good);
    pos.evaluateData(all, false);
    std::vector<Datum*> bad;
    for (Datum* d : all)
      if (d->lod < -5) bad.push_back(d);
    ASSERT_GT(bad.size(), 50u);
    neg.train(bad);
    neg.evaluateData(all, true);
    std::vector<double> lod;
    for (const Datum* d : all) lod.push_back(d->lod);
    lods.push_back(lod);
  }
  for (size_t s = 1; s < lods.size(); ++s) EXPECT_GT(spearman(lods[0], lods[s]), 0.99) << s;
}

// Several starts make one model of all their components, each start's
// weights divided by the number of starts; the first start is the model a
// single start makes, and the average fits the data at least as well as
// the starts do on average (the log of a mean is at least the mean of logs).
TEST(MixtureModel, RestartsAreAveraged) {
  Data data = twoClusters(5);
  auto p = pointers(data);
  TrainingParams params;
  params.restarts = 1;
  LcgRandom rng1(8);
  GaussianMixtureModel single(4, 3, params, &rng1);
  single.train(p);
  params.restarts = 4;
  params.debug = 1;
  LcgRandom rng4(8);
  GaussianMixtureModel model(4, 3, params, &rng4);
  testing::internal::CaptureStderr();
  model.train(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(model.numGaussians, 16);
  ASSERT_EQ(model.components.size(), 16u);
  double sum = 0;
  for (double w : model.mixtureWeightLog10) sum += std::pow(10.0, w);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(model.components[size_t(k)]->mu, single.components[size_t(k)]->mu) << k;
    EXPECT_EQ(model.components[size_t(k)]->sigma, single.components[size_t(k)]->sigma) << k;
    EXPECT_DOUBLE_EQ(model.mixtureWeightLog10[size_t(k)], single.mixtureWeightLog10[size_t(k)] - std::log10(4.0));
  }
  double mean = 0;
  int starts = 0;
  for (size_t at = err.find("start "); at != std::string::npos; at = err.find("start ", at + 1)) {
    mean += std::stod(err.substr(err.find("likelihood ", at) + 11));
    ++starts;
  }
  ASSERT_EQ(starts, 4);
  EXPECT_GE(model.logLikelihood(p), mean / starts);
  EXPECT_TRUE(model.isUsable());
}

}  // namespace

namespace {

// A small truth set fit by many components: each trained site raises its
// own density, so a cut placed among the trained sites' own scores passes
// fewer true variants the model never saw than the tranche promises. Held-out
// scores (each trained site scored by the model of the folds without it)
// place the cut where unseen true variants fall.
double unseenPassedAt90(bool crossFit, int64_t seed) {
  LcgRandom gen(seed);
  std::vector<std::unique_ptr<VariantDatum>> data;
  // Two overlapping skewed clusters in 3 annotations, 120 trained truth
  // sites, then 2,000 unseen ones from the same distribution.
  for (int i = 0; i < 2120; ++i) {
    auto d = std::make_unique<VariantDatum>();
    const double c = (i % 3 == 0) ? -1.5 : 1.0;
    const double e = std::exp(0.5 * gen.nextGaussian());
    d->annotations = {c + e, c * 0.5 + gen.nextGaussian(), e * gen.nextGaussian()};
    d->missing.assign(3, false);
    d->training = d->truth = i < 120;
    data.push_back(std::move(d));
  }
  std::vector<Datum*> all, trained;
  std::vector<VariantDatum*> scored;
  for (auto& d : data) {
    all.push_back(d.get());
    scored.push_back(d.get());
    if (d->training) trained.push_back(d.get());
  }
  TrainingParams params;
  params.restarts = 4;
  LcgRandom rng(seed + 1);
  GaussianMixtureModel good(4, 3, params, &rng);
  good.crossFit = crossFit;
  good.train(trained);
  good.evaluateData(all, false);
  EXPECT_TRUE(good.isUsable());
  const auto tranches = computeTranches(scored, {90.0}, 1);
  EXPECT_EQ(tranches.size(), 1u);
  if (tranches.empty()) return 0;
  int passed = 0;
  for (const VariantDatum* d : scored)
    if (!d->training && d->lod >= tranches[0].minVQSLod) ++passed;
  return passed / 2000.0;
}

// The held-out scores come from 8 folds whatever the number of starts: a
// single start must not halve the data its fold models learn from. Trained
// datum i falls in fold i mod 8 and gets a score of its own from the model
// that did not see it; data outside training have no fold.
TEST(MixtureModel, HeldOutFoldsAreEightWhateverTheStarts) {
  for (int restarts : {1, 2, 8}) {
    Data data;
    LcgRandom gen(21);
    for (int i = 0; i < 260; ++i) addDatum(data, {gen.nextGaussian(), 2 * gen.nextGaussian(), gen.nextGaussian()});
    auto all = pointers(data);
    std::vector<Datum*> trained(all.begin(), all.begin() + 200);
    TrainingParams params;
    params.restarts = restarts;
    LcgRandom rng(4);
    GaussianMixtureModel good(2, 3, params, &rng);
    good.crossFit = true;
    good.train(trained);
    good.evaluateData(all, false);
    ASSERT_TRUE(good.isUsable()) << restarts;
    int own = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]->fold, i < 200 ? int(i % 8) : -1) << "restarts " << restarts << ", datum " << i;
      if (i < 200) own += all[i]->heldOutLod != all[i]->lod;
    }
    EXPECT_EQ(own, 200) << restarts;
  }
}

TEST(MixtureModel, TrancheCutFromHeldOutScoresKeepsItsPromise) {
  double inSample = 0, heldOut = 0;
  for (int64_t seed : {11, 12, 13}) {
    inSample += unseenPassedAt90(false, seed) / 3;
    heldOut += unseenPassedAt90(true, seed) / 3;
  }
  // The promise is kept (a fold model is one start, a little more cautious
  // than the average of all: a share above 0.90) without giving up the
  // filter. Seeds 11-13 give 0.912 held-out, 0.861 in-sample; seeds 21-23 and
  // 31-33: in-sample 0.872-0.884, held-out 0.894-0.924.
  EXPECT_GE(heldOut, 0.89) << "in-sample cut " << inSample;
  EXPECT_LE(heldOut, 0.95) << "in-sample cut " << inSample;
  EXPECT_GT(heldOut - inSample, 0.015) << "in-sample cut " << inSample;
}

}  // namespace
