#include "algo/varcal/mixture_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/lcg_random.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"

namespace {

constexpr double kMinusHalfLog10E = -0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kLargest = std::numeric_limits<double>::max();
// Folds of the held-out scores. Each fold model trains on 7/8 of the data,
// close to what the output model sees, whatever the number of starts.
constexpr size_t kHeldOutFolds = 8;
// Smallest eigenvalue of a covariance, in units of the training data's
// variance of each annotation: along no direction is a component narrower
// than about a third of the data's spread. Call annotations pile up on
// exact values (mapping quality 60, allele balance 0); narrower components
// settle on such piles, which then score far above their neighbours, and
// which piles they take depends on the random start.
constexpr double kEigenvalueFloor = 0.1;

// glibc's exp10 is accurate to an ulp or so and faster than pow(10, x).
double pow10(double x) { return exp10(x); }

bool isMissing(const Datum& d, size_t j) {
  return d.missing.empty() ? std::isnan(d.annotations[j]) : bool(d.missing[j]);
}

// log10(sum 10^s_k) without overflow: m + log10(sum 10^(s_k - m)), m the
// first largest value.
double log10SumLog10(const double* s, int n) {
  double m = s[0];
  for (int k = 1; k < n; ++k)
    if (s[k] > m) m = s[k];
  double t = 0.0;
  for (int k = 0; k < n; ++k) t += pow10(s[k] - m);
  return std::log10(t) + m;
}

// log10(10^a + 10^b); -infinity stands for zero.
double log10Add(double a, double b) {
  if (std::isinf(a) && a < 0) return b;
  if (std::isinf(b) && b < 0) return a;
  const double m = std::max(a, b);
  return m + std::log10(pow10(a - m) + pow10(b - m));
}

// Waits for every future, helping with the pool's work meanwhile, then
// rethrows the first failure: no task outlives the data its caller owns.
void waitAll(thread_coop& pool, std::vector<std::future<void>>& futures) {
  std::exception_ptr failure;
  for (auto& f : futures) {
    try {
      pool.wait(&f, &f + 1);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

GaussianMixtureModel::GaussianMixtureModel(int numGaussians, int dimension, const TrainingParams& params,
                                           LcgRandom* rng)
    : numGaussians(numGaussians),
      params(params),
      priorMean(size_t(dimension), 0.0),
      priorSigma(size_t(dimension) * size_t(dimension), 0.0),
      mixtureWeightLog10(size_t(numGaussians), std::log10(1.0 / numGaussians)),
      responsibilities(size_t(numGaussians)),
      rng(rng),
      dimension_(dimension) {
  for (int i = 0; i < dimension; ++i) priorSigma[size_t(i) * size_t(dimension) + size_t(i)] = 1.0 / 200.0;
  createComponents();
}

// Fresh components with the prior's hyper-parameters and equal weights; the
// old ones belong to whoever holds them.
void GaussianMixtureModel::createComponents() {
  components.clear();
  components.reserve(size_t(numGaussians));
  for (int k = 0; k < numGaussians; ++k) {
    auto* g = new BayesianMultivariateGaussian(dimension_);
    g->cachedDenomLog10 = 0.0;
    g->hp_a = params.prior_counts;
    g->hp_b = params.shrinkage;
    g->hp_lambda = params.dirichlet;
    components.push_back(g);
  }
  mixtureWeightLog10.assign(size_t(numGaussians), std::log10(1.0 / numGaussians));
  responsibilities.assign(size_t(numGaussians), {});
  readyForEvaluation = false;
}

std::string trainingSizeProblem(const std::string& setName, size_t n, int dimension) {
  if (n >= size_t(dimension) + 1) return {};
  return qv::format("the %s training set has %lu variant%s, fewer than the %d (annotations + 1) a model of %d "
                    "annotation%s needs",
                    setName.c_str(), (unsigned long)n, n == 1 ? "" : "s", dimension + 1, dimension,
                    dimension == 1 ? "" : "s");
}

void GaussianMixtureModel::measureScale(const std::vector<Datum*>& data) {
  const size_t dim = size_t(dimension_);
  dataScale.assign(dim, 1.0);
  if (data.empty()) return;
  for (size_t j = 0; j < dim; ++j) {
    double sum = 0.0;
    for (const Datum* d : data) sum += d->annotations[j];
    const double mean = sum / double(data.size());
    double sq = 0.0;
    for (const Datum* d : data) sq += (d->annotations[j] - mean) * (d->annotations[j] - mean);
    const double v = sq / double(data.size());
    // A constant annotation has no scale of its own: the data are
    // normalised, so one unit is the natural one.
    if (v > 0 && std::isfinite(v)) dataScale[j] = v;
  }
}

GaussianMixtureModel::~GaussianMixtureModel() {
  for (auto* g : components) delete g;
}

int GaussianMixtureModel::chunkCount(size_t n) const {
  return int((int64_t(n) - 1) / params.partsize + 1);
}

template <class F>
void GaussianMixtureModel::forChunks(size_t n, bool serial, F&& fn) {
  const int chunks = chunkCount(n);
  const size_t p = size_t(params.partsize);
  auto range = [&](int c) {
    const size_t b = size_t(c) * p;
    return std::make_pair(std::min(b, n), std::min(b + p, n));
  };
  if (!pool || serial) {
    for (int c = 0; c < chunks; ++c) {
      auto [b, e] = range(c);
      fn(c, b, e);
    }
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(size_t(chunks));
  for (int c = 0; c < chunks; ++c) {
    auto [b, e] = range(c);
    futures.push_back(pool->submit([&fn, c, b = b, e = e] { fn(c, b, e); }));
  }
  waitAll(*pool, futures);
}

void GaussianMixtureModel::train(std::vector<Datum*>& data) {
  const std::string problem = trainingSizeProblem(setName, data.size(), dimension_);
  if (!problem.empty()) throw std::runtime_error(problem);
  measureScale(data);
  const int starts = std::max(1, params.restarts);
  if (starts == 1) {
    trainOnce(data);
    if (crossFit) trainFoldModels(data, numGaussians);
    return;
  }
  // EM ends in a local optimum that depends on the random start. Call
  // annotations offer many optima that fit the training data about equally
  // well but differ far from it, where most false calls lie: keeping the
  // best-fitting start still picked a different one for every seed, and the
  // order of those calls with it. The model is the average of all starts
  // (each start's weights divided by their number), whose density far from
  // the data no longer hangs on one start.
  const int perStart = numGaussians;
  std::vector<std::unique_ptr<BayesianMultivariateGaussian>> kept;
  std::vector<double> weights;
  for (int s = 0; s < starts; ++s) {
    if (s > 0) {
      numGaussians = perStart;
      createComponents();
    }
    trainOnce(data);
    if (params.debug) std::fprintf(stderr, "start %d: training log10 likelihood %.6f\n", s, logLikelihood(data));
    for (size_t k = 0; k < components.size(); ++k) {
      kept.emplace_back(components[k]);
      weights.push_back(mixtureWeightLog10[k] - std::log10(double(starts)));
    }
    components.clear();
  }
  numGaussians = int(kept.size());
  for (auto& g : kept) components.push_back(g.release());
  mixtureWeightLog10 = weights;
  responsibilities.assign(size_t(numGaussians), {});
  readyForEvaluation = false;
  if (crossFit) trainFoldModels(data, perStart);
}

void GaussianMixtureModel::trainFoldModels(std::vector<Datum*>& data, int perStart) {
  // Training data are dealt into folds by their order; fold f's model is
  // one start (as many components as each start of this model) trained on
  // the others. One start rather than this model's average of all: on a
  // million records the average costs minutes per model, and a single start
  // scores the data it did not see, on average, a little lower than the
  // average would, so the cut errs towards keeping more true variants. The
  // fold models run as pool tasks beside each other (their chunks nested
  // below them), each with its own generator, seeded from a copy of the
  // run's generator: the output model, and every fold model, are the same
  // at any thread count.
  const size_t folds = kHeldOutFolds;
  foldModels_.clear();
  foldRngs_.clear();
  for (Datum* d : data) d->fold = -1;
  TrainingParams p = params;
  p.debug = false;
  p.restarts = 1;
  // The largest fold leaves the fewest data to train on.
  const size_t fewest = data.size() - (data.size() + folds - 1) / folds;
  if (!trainingSizeProblem(setName, fewest, dimension_).empty()) return;
  LcgRandom seeds(*rng);
  for (size_t f = 0; f < folds; ++f) {
    foldRngs_.push_back(std::make_unique<LcgRandom>(seeds.nextLong()));
    foldModels_.push_back(std::make_unique<GaussianMixtureModel>(perStart, dimension_, p, foldRngs_.back().get()));
    foldModels_.back()->setName = setName;
    foldModels_.back()->pool = pool;
  }
  // Each task deals its own part, so only the parts being trained exist.
  auto trainFold = [&](size_t f) {
    std::vector<Datum*> part;
    part.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i)
      if (i % folds != f) part.push_back(data[i]);
    GaussianMixtureModel& m = *foldModels_[f];
    m.train(part);
    // Only scoring is left: the per-datum state of training goes now, not
    // when the last fold is done.
    std::vector<std::vector<double>>(m.responsibilities.size()).swap(m.responsibilities);
    std::vector<const MultivariateGaussian*>().swap(m.assigned_);
    if (m.isUsable()) m.prepareEvaluation();
  };
  if (!pool) {
    for (size_t f = 0; f < folds; ++f) trainFold(f);
  } else {
    std::vector<std::future<void>> futures;
    for (size_t f = 0; f < folds; ++f) futures.push_back(pool->submit([&trainFold, f] { trainFold(f); }));
    waitAll(*pool, futures);
  }
  for (const auto& m : foldModels_)
    if (!m->isUsable()) {
      foldModels_.clear();
      return;
    }
  for (size_t i = 0; i < data.size(); ++i) data[i]->fold = int32_t(i % folds);
}

void GaussianMixtureModel::trainOnce(std::vector<Datum*>& data) {
  initRandomModel(data, params.kmeans_iter);
  if (params.debug) {
    std::fputs("Model after random init\n", stderr);
    printModel(stderr);
  }
  do {
    for (int i = 0; i < params.max_iter; ++i) {
      EStep(data);
      MStep(data);
      const double delta = updateMixtureWeights();
      if (params.debug) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
      if (i >= params.min_iter - 1 && delta < params.prob_tol) break;
    }
  } while (params.max_iter >= 1 && removeLightest());
  // Without a single E-step there are no responsibilities to turn into
  // maximum-likelihood components; the random start stays as it is.
  if (params.max_iter >= 1) evaluateModelParam(data);
  if (params.debug) {
    std::fputs("Model after EM\n", stderr);
    printModel(stderr);
  }
}

void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int passes) {
  static ProfileCounter* counter = get_profile_counter("VBEM::initRandomModel");
  ProfileTimer timer(counter);
  for (auto* g : components) g->randomizeMu(*rng);
  for (int i = 0; i < passes; ++i) {
    kmeansAssign(data);
    kmeansUpdate(data);
  }
  for (auto* g : components) {
    g->probSum = 1.0 / numGaussians;
    g->randomizeSigma(*rng);
  }
}

void GaussianMixtureModel::kmeansAssign(std::vector<Datum*>& data) {
  assigned_.assign(data.size(), nullptr);
  forChunks(data.size(), false, [&](int, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      Datum* d = data[i];
      double best = kLargest;
      const MultivariateGaussian* winner = nullptr;
      for (auto* g : components) {
        const double dist = g->squaredDistance(d->annotations.data());
        if (dist < best) {
          best = dist;
          winner = g;
        }
      }
      assigned_[i] = winner;
    }
  });
}

void GaussianMixtureModel::kmeansUpdate(std::vector<Datum*>& data) {
  const int k = numGaussians;
  const size_t dim = size_t(dimension_);
  for (auto* g : components) std::fill(g->mu.begin(), g->mu.end(), 0.0);
  const int chunks = chunkCount(data.size());
  std::vector<std::vector<double>> sums(size_t(std::max(chunks, 0)), std::vector<double>(size_t(k) * dim, 0.0));
  std::vector<std::vector<int32_t>> counts(size_t(std::max(chunks, 0)), std::vector<int32_t>(size_t(k), 0));
  forChunks(data.size(), false, [&](int c, size_t b, size_t e) {
    // kmeansPartialSums
    double* s = sums[size_t(c)].data();
    int32_t* n = counts[size_t(c)].data();
    for (size_t i = b; i < e; ++i) {
      const Datum* d = data[i];
      for (int j = 0; j < k; ++j) {
        if (components[size_t(j)] != assigned_[i]) continue;
        n[j] += 1;
        for (size_t a = 0; a < dim; ++a) s[size_t(j) * dim + a] += d->annotations[a];
      }
    }
  });
  std::vector<int32_t> total(size_t(k), 0);
  for (int c = 0; c < chunks; ++c)
    for (int j = 0; j < k; ++j) {
      std::vector<double>& mu = components[size_t(j)]->mu;
      for (size_t a = 0; a < dim; ++a) mu[a] += sums[size_t(c)][size_t(j) * dim + a];
      total[size_t(j)] += counts[size_t(c)][size_t(j)];
    }
  for (int j = 0; j < k; ++j) {
    auto* g = components[size_t(j)];
    if (total[size_t(j)] == 0) {
      g->randomizeMu(*rng);
    } else {
      for (double& v : g->mu) v /= double(total[size_t(j)]);
    }
  }
}

void GaussianMixtureModel::EStep(std::vector<Datum*>& data) {
  static ProfileCounter* counter = get_profile_counter("VBEM::EStep");
  static ProfileCounter* computeCounter = get_profile_counter("EStep_compute");
  ProfileTimer timer(counter);
  const int k = numGaussians;
  const size_t n = data.size();
  double sumAlpha = 0.0;
  for (auto* g : components) sumAlpha += g->hp_lambda;
  for (int j = 0; j < k; ++j) {
    if (!components[size_t(j)]->precomputeBayes(sumAlpha)) {
      setUnusable();
      if (failure.empty()) failure = "a covariance matrix could not be inverted in training";
    }
    responsibilities[size_t(j)].resize(n, 0.0);
  }
  forChunks(n, false, [&](int, size_t b, size_t e) {
    ProfileTimer t(computeCounter);
    std::vector<double> l(static_cast<size_t>(k));
    for (size_t i = b; i < e; ++i) {
      const Datum& d = *data[i];
      for (int j = 0; j < k; ++j) l[size_t(j)] = components[size_t(j)]->logDensity10(d);
      double m = l[0];
      for (int j = 1; j < k; ++j)
        if (l[size_t(j)] > m) m = l[size_t(j)];
      double s = 0.0;
      for (int j = 0; j < k; ++j) {
        l[size_t(j)] = pow10(l[size_t(j)] - m);
        s += l[size_t(j)];
      }
      for (int j = 0; j < k; ++j) responsibilities[size_t(j)][i] = l[size_t(j)] / s;
    }
  });
}

void GaussianMixtureModel::MStep(std::vector<Datum*>& data) {
  static ProfileCounter* counter = get_profile_counter("VBEM::MStep");
  ProfileTimer timer(counter);
  mStep(data, priorMean, priorSigma, false, params.shrinkage, params.dirichlet, params.prior_counts);
}

void GaussianMixtureModel::mStep(std::vector<Datum*>& data, const std::vector<double>& m0,
                                 const std::vector<double>& w0inv, bool ml, double beta0, double alpha0,
                                 double nu0) {
  static ProfileCounter* muCounter = get_profile_counter("accumMu_compute");
  static ProfileCounter* sigmaCounter = get_profile_counter("accumSigma_compute");
  const int k = numGaussians;
  const size_t dim = size_t(dimension_);
  const int chunks = chunkCount(data.size());
  for (auto* g : components) g->resetAccumulators(chunks, ml);

  forChunks(data.size(), false, [&](int c, size_t b, size_t e) {
    ProfileTimer t(muCounter);
    std::vector<double> w(size_t(k), 0.0);
    for (size_t i = b; i < e; ++i) {
      const double* x = data[i]->annotations.data();
      for (int j = 0; j < k; ++j) {
        const double r = responsibilities[size_t(j)][i];
        w[size_t(j)] += r;
        double* sum = components[size_t(j)]->chunkMuSums[size_t(c)].data();
        for (size_t a = 0; a < dim; ++a) sum[a] = x[a] * r + sum[a];
      }
    }
    for (int j = 0; j < k; ++j) components[size_t(j)]->chunkProbSums[size_t(c)] += w[size_t(j)];
  });
  for (auto* g : components) g->updateMu(chunks, m0, beta0);

  forChunks(data.size(), false, [&](int c, size_t b, size_t e) {
    ProfileTimer t(sigmaCounter);
    std::vector<double> s(size_t(k) * dim * dim, 0.0);
    std::vector<double> diff(dim);
    for (size_t i = b; i < e; ++i) {
      const double* x = data[i]->annotations.data();
      for (int j = 0; j < k; ++j) {
        const double r = responsibilities[size_t(j)][i];
        const std::vector<double>& mu = components[size_t(j)]->mu;
        for (size_t a = 0; a < dim; ++a) diff[a] = x[a] - mu[a];
        double* sk = &s[size_t(j) * dim * dim];
        for (size_t a = 0; a < dim; ++a) {
          const double da = diff[a] * r;
          for (size_t l = a; l < dim; ++l) sk[a * dim + l] = diff[l] * da + sk[a * dim + l];
        }
      }
    }
    for (int j = 0; j < k; ++j) {
      std::vector<double>& out = components[size_t(j)]->chunkScatters[size_t(c)];
      std::copy(s.begin() + std::ptrdiff_t(size_t(j) * dim * dim), s.begin() + std::ptrdiff_t(size_t(j + 1) * dim * dim),
                out.begin());
    }
  });
  for (auto* g : components) g->updateSigma(chunks, m0, w0inv, ml, beta0, alpha0, nu0);
  if (ml) return;
  // The E-step's covariance is sigma / hp_a: the floor scales with it.
  if (dataScale.size() != dim) measureScale(data);
  for (auto* g : components) g->floorEigenvalues(dataScale, kEigenvalueFloor * g->hp_a);
}

double GaussianMixtureModel::updateMixtureWeights() {
  const int k = numGaussians;
  double s = 0.0;
  for (auto* g : components) s += g->probSum;
  std::vector<double> w(static_cast<size_t>(k));
  for (int j = 0; j < k; ++j) w[size_t(j)] = std::log10(components[size_t(j)]->probSum / s);
  double m = w[0];
  for (int j = 1; j < k; ++j)
    if (w[size_t(j)] > m) m = w[size_t(j)];
  double t = 0.0;
  for (int j = 0; j < k; ++j) {
    w[size_t(j)] = pow10(w[size_t(j)] - m);
    t += w[size_t(j)];
  }
  for (int j = 0; j < k; ++j) w[size_t(j)] = std::log10(w[size_t(j)] / t);
  double delta = 0.0;
  for (int j = 0; j < k; ++j) delta += std::fabs(mixtureWeightLog10[size_t(j)] - w[size_t(j)]);
  mixtureWeightLog10 = w;
  return delta;
}

void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data) {
  static ProfileCounter* counter = get_profile_counter("VBEM::evaluateModelParam");
  ProfileTimer timer(counter);
  const std::vector<double> m0(size_t(dimension_), 0.0);
  const std::vector<double> w0inv(size_t(dimension_) * size_t(dimension_), 0.0);
  mStep(data, m0, w0inv, true, 0.0, 0.0, 0.0);
  // Without the prior the covariances are the data's alone, singular for a
  // component of collinear or too few points: floored here as in training.
  if (dataScale.size() != size_t(dimension_)) measureScale(data);
  for (auto* g : components) {
    if (g->probSum > 1e-20) g->floorEigenvalues(dataScale, kEigenvalueFloor);
    g->ensurePositiveDefinite(1e-4);
  }
  updateMixtureWeights();
  dropDegenerate();
  readyForEvaluation = false;
}

size_t componentParameters(int dimension) {
  return size_t(dimension) + size_t(dimension) * size_t(dimension + 1) / 2;
}

// Variational Bayes leaves components whose mass is too small to pin down
// their own mean and covariance (fewer data than the two have free
// parameters): each such covariance is fitted to its few points, which are
// the training sites in the tails, and they then score far above sites just
// like them that were not in training. The lightest such component is
// removed and training resumes, so that the others take its data over; the
// heaviest component always stays.
bool GaussianMixtureModel::removeLightest() {
  if (numGaussians < 2) return false;
  int lightest = 0;
  for (int k = 1; k < numGaussians; ++k)
    if (components[size_t(k)]->probSum < components[size_t(lightest)]->probSum) lightest = k;
  if (!(components[size_t(lightest)]->probSum < double(componentParameters(dimension_)))) return false;
  if (params.debug)
    std::fprintf(stderr, "removing component %d: mass %.3f below %lu\n", lightest,
                 components[size_t(lightest)]->probSum, (unsigned long)componentParameters(dimension_));
  delete components[size_t(lightest)];
  components.erase(components.begin() + lightest);
  responsibilities.erase(responsibilities.begin() + lightest);
  mixtureWeightLog10.erase(mixtureWeightLog10.begin() + lightest);
  --numGaussians;
  return true;
}

// A component that ends with the mass of a handful of data describes those
// points, not a population: its density spikes where they lie and its scores
// would be noise. It is left out of scoring (weight zero); the heaviest
// component always stays.
void GaussianMixtureModel::dropDegenerate() {
  const double minMass = double(dimension_) + 1;
  int heaviest = 0;
  for (int k = 1; k < numGaussians; ++k)
    if (components[size_t(k)]->probSum > components[size_t(heaviest)]->probSum) heaviest = k;
  double kept = -std::numeric_limits<double>::infinity();
  for (int k = 0; k < numGaussians; ++k) {
    double& w = mixtureWeightLog10[size_t(k)];
    if (k != heaviest && !(components[size_t(k)]->probSum >= minMass)) w = -std::numeric_limits<double>::infinity();
    kept = log10Add(kept, w);
  }
  for (double& w : mixtureWeightLog10)
    if (!std::isinf(w)) w -= kept;
}

void GaussianMixtureModel::prepareEvaluation() {
  for (auto* g : components)
    if (!g->precompute()) {
      setUnusable();
      if (failure.empty()) failure = "a covariance matrix could not be inverted";
    }
  readyForEvaluation = true;
}

double GaussianMixtureModel::logLikelihood(std::vector<Datum*>& data) {
  if (!readyForEvaluation) prepareEvaluation();
  const int k = numGaussians;
  std::vector<double> sums(size_t(std::max(chunkCount(data.size()), 0)), 0.0);
  forChunks(data.size(), false, [&](int c, size_t b, size_t e) {
    std::vector<double> s(static_cast<size_t>(k));
    double t = 0.0;
    for (size_t i = b; i < e; ++i) {
      for (int j = 0; j < k; ++j)
        s[size_t(j)] = mixtureWeightLog10[size_t(j)] + components[size_t(j)]->logDensity10(*data[i]);
      t += log10SumLog10(s.data(), k);
    }
    sums[size_t(c)] = t;
  });
  double total = 0.0;
  for (double v : sums) total += v;
  return total;
}

double GaussianMixtureModel::scoreDatum(const Datum& datum) const {
  if (std::find(datum.missing.begin(), datum.missing.end(), true) != datum.missing.end())
    return scoreDatumWithMissing(datum);
  const int k = numGaussians;
  double buf[64] = {};
  std::vector<double> big;
  double* s = buf;
  if (k > 64) {
    big.resize(size_t(k));
    s = big.data();
  }
  for (int j = 0; j < k; ++j) s[j] = mixtureWeightLog10[size_t(j)] + components[size_t(j)]->logDensity10(datum);
  return log10SumLog10(s, k);
}

double GaussianMixtureModel::scoreDatumWithMissing(const Datum& datum) const {
  // The average the draws estimate, taken exactly: a handful of draws per
  // datum gave scores whose noise (the density swings by orders of magnitude
  // between draws) reordered the data from one seed to the next. The average
  // runs over the evaluations the draws make: one of the values as they
  // stand (a missing value holds what normalisation filled it with, the
  // place training saw it), then "iter_for_marginal" per missing annotation,
  // each with that annotation drawn and, in mode 0, the missing annotations
  // before it drawn too (they keep their last draw) and those after it at
  // their values; in the other mode all drawn together. Under a component
  // the average over standard normal values of a set of annotations is the
  // Gaussian density at the datum with 0 in their places and 1 added to
  // their variances. The datum's values stay as they are.
  const int k = numGaussians;
  const size_t dim = size_t(dimension_);
  std::unique_ptr<bool[]> missing(new bool[dim]);
  std::unique_ptr<bool[]> drawn(new bool[dim]);
  int count = 0;
  for (size_t j = 0; j < dim; ++j) {
    missing[j] = isMissing(datum, j);
    drawn[j] = false;
    count += missing[j];
  }
  const double iter = double(std::max(params.iter_for_marginal, 0));
  const double evaluations = 1 + iter * count;
  const double asTheyStand = -std::log10(evaluations);
  const double perSet = iter > 0 ? std::log10(iter / evaluations) : 0.0;
  const double allTogether = iter > 0 ? std::log10(iter * count / evaluations) : 0.0;
  const double* x = datum.annotations.data();
  std::vector<double> s(static_cast<size_t>(k));
  for (int c = 0; c < k; ++c) {
    const MultivariateGaussian* g = components[size_t(c)];
    std::fill(drawn.get(), drawn.get() + dim, false);
    double total = asTheyStand + g->logDensity10(datum);
    if (iter > 0) {
      if (params.iter_for_marginal_mode == 0) {
        for (size_t j = 0; j < dim; ++j)
          if (missing[j]) {
            drawn[j] = true;
            total = log10Add(total, perSet + g->logDensity10Drawn(x, drawn.get()));
          }
      } else {
        total = log10Add(total, allTogether + g->logDensity10Drawn(x, missing.get()));
      }
    }
    s[size_t(c)] = mixtureWeightLog10[size_t(c)] + total;
  }
  return log10SumLog10(s.data(), k);
}

double GaussianMixtureModel::scoreAnnotation(const Datum& datum, int j) const {
  if (isMissing(datum, size_t(j))) return std::numeric_limits<double>::quiet_NaN();
  const int k = numGaussians;
  std::vector<double> s(static_cast<size_t>(k));
  const double x = datum.annotations[size_t(j)];
  for (int c = 0; c < k; ++c) {
    const auto* g = components[size_t(c)];
    const double mu = g->mu[size_t(j)];
    // The diagonal element itself serves as the deviation: it only decides
    // which annotation is named culprit.
    const double sd = g->sigmaAt(j, j);
    const double t = (x - mu) / sd;
    s[size_t(c)] = ((t * t * kMinusHalfLog10E) - std::log10(kSqrtTwoPi * sd)) + mixtureWeightLog10[size_t(c)];
  }
  return log10SumLog10(s.data(), k);
}

void GaussianMixtureModel::evaluateRange(std::vector<Datum*>& data, size_t begin, size_t end, bool contrastive,
                                         LcgRandom& gen) {
  for (size_t i = begin; i < end; ++i) {
    if (!isUsable()) return;
    Datum& d = *data[i];
    const double l = scoreDatum(d);
    if (std::isnan(l)) {
      setUnusable();
      return;
    }
    if (contrastive) {
      if (std::fabs(d.lod) > kLargest) {
        d.lod = params.min_accept_lod * (gen.nextDouble() + 1);
        d.heldOutLod = d.lod;
      } else {
        d.lod = (d.prior - l) + d.lod;
        d.heldOutLod = std::fabs(d.heldOutLod) > kLargest ? d.lod : (d.prior - l) + d.heldOutLod;
      }
    } else {
      d.lod = l;
      d.heldOutLod = l;
      if (d.fold >= 0 && size_t(d.fold) < foldModels_.size()) {
        const double h = foldModels_[size_t(d.fold)]->scoreDatum(d);
        if (!std::isnan(h)) d.heldOutLod = h;
      }
    }
  }
}

void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool contrastive) {
  static ProfileCounter* counter = get_profile_counter("VBEM::evaluateData");
  ProfileTimer timer(counter);
  if (!readyForEvaluation) prepareEvaluation();
  if (params.debug) std::fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
  if (params.consistent) {
    forChunks(data.size(), true,
              [&](int, size_t b, size_t e) { evaluateRange(data, b, e, contrastive, *rng); });
    if (!isUsable() && failure.empty()) failure = "a variant's score is not a number";
    return;
  }
  // Every chunk gets its own generator, seeded from one draw of the run's
  // generator and the chunk number, so the draws do not depend on which
  // thread runs which chunk.
  const int32_t h = int32_t(uint32_t(uint64_t(rng->nextLong())));
  const uint32_t hu = uint32_t(h);
  const int chunks = chunkCount(data.size());
  std::vector<LcgRandom> gens;
  gens.reserve(size_t(std::max(chunks, 0)));
  for (int c = 0; c < chunks; ++c) {
    const uint32_t mix = uint32_t(c) + 0x9e3779b9u + (hu << 6) + uint32_t(h >> 2);
    gens.emplace_back(int64_t(int32_t(hu ^ mix)));
  }
  forChunks(data.size(), false,
            [&](int c, size_t b, size_t e) { evaluateRange(data, b, e, contrastive, gens[size_t(c)]); });
  if (!isUsable() && failure.empty()) failure = "a variant's score is not a number";
}

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* positive, GaussianMixtureModel* negative) {
  static ProfileCounter* counter = get_profile_counter("findCulprit");
  ProfileTimer timer(counter);
  positive->forChunks(data.size(), false, [&](int, size_t b, size_t e) {
    // culpritRange
    for (size_t i = b; i < e; ++i) {
      Datum& d = *data[i];
      int best = -1;
      double least = kLargest;
      // Components know D annotations; a longer vector has nothing to score.
      const size_t n = std::min(d.annotations.size(), size_t(positive->dimension_));
      for (size_t j = 0; j < n; ++j) {
        const double g = positive->scoreAnnotation(d, int(j));
        const double bad = negative->scoreAnnotation(d, int(j));
        if (std::isnan(g) || std::isnan(bad)) continue;
        if (g - bad < least) {
          least = g - bad;
          best = int(j);
        }
      }
      d.culprit = best;
    }
  });
}

void GaussianMixtureModel::printModel(FILE* out) const {
  std::fputs("GaussianMixtureModel: \n", out);
  std::vector<std::pair<double, int>> order;
  for (int k = 0; k < numGaussians; ++k) order.emplace_back(mixtureWeightLog10[size_t(k)], k);
  std::sort(order.begin(), order.end());
  // Heaviest first; equal weights print the higher index first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::fprintf(out, "Gaussians[%d]:\n", it->second);
    std::fprintf(out, "    mixtureWeightLog10 = %f\n", it->first);
    components[size_t(it->second)]->dump(out, "    ");
  }
}
