// The Gaussian mixture model of variant recalibration: K components over the
// D annotations, trained by variational-Bayes EM from a k-means start, then
// turned into maximum-likelihood components that score data (a datum with
// missing annotations scores its values as they stand and the expectation
// over those annotations) and name each variant's culprit annotation.
//
// Every parallel step cuts the data into chunks of "partsize" and runs one
// pool task per chunk; a task writes only its own data and its own chunk
// entries, and all chunk results are combined on the calling thread in chunk
// order. So the same data and seed give the same model, scores and culprits
// for any number of threads (but not for another partsize).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/datum.h"
#include "algo/varcal/gaussian.h"
#include "algo/varcal/training_params.h"

class LcgRandom;
class thread_coop;

class GaussianMixtureModel {
 public:
  // rng: the run's generator, not owned; used only on the calling thread.
  GaussianMixtureModel(int numGaussians, int dimension, const TrainingParams& params, LcgRandom* rng);
  virtual ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  // The EM loop, "restarts" times from fresh k-means starts (the generator
  // continuing); a component left with less mass than its free parameters
  // is removed and the loop resumes with the others (the heaviest always
  // stays). With R > 1 starts the model is their average: the components of
  // all starts, each start's weights lowered by log10(R). Called once.
  // Throws std::runtime_error when the data are fewer than D + 1: no
  // covariance can be estimated from them.
  void train(std::vector<Datum*>& data);
  // Sum over the data of the model's log10 likelihood of each annotation
  // vector as it stands (missing values at their imputed values, no draws).
  double logLikelihood(std::vector<Datum*>& data);
  // Scores every datum into its lod: the log10 likelihood, or with
  // contrastive the prior log odds plus the stored positive score minus this
  // model's. A NaN score clears `usable` and stops every chunk at its next
  // datum.
  void evaluateData(std::vector<Datum*>& data, bool contrastive);
  void printModel(FILE* out) const;

  // The steps of training, public for tests and benchmarks.
  void initRandomModel(std::vector<Datum*>& data, int passes);
  void kmeansAssign(std::vector<Datum*>& data);
  void kmeansUpdate(std::vector<Datum*>& data);
  void EStep(std::vector<Datum*>& data);
  void MStep(std::vector<Datum*>& data);
  double updateMixtureWeights();
  void evaluateModelParam(std::vector<Datum*>& data);
  void prepareEvaluation();
  double scoreDatum(const Datum& datum) const;
  double scoreDatumWithMissing(const Datum& datum) const;
  // One annotation's log10 likelihood under the diagonal of each component,
  // or NaN when it is missing.
  double scoreAnnotation(const Datum& datum, int j) const;

  // Whether component k takes part in scoring: a component left with the
  // mass of fewer than D + 1 data after training is dropped (weight zero).
  bool isDropped(int k) const { return std::isinf(mixtureWeightLog10[size_t(k)]); }
  // The per-annotation variances of the training data that the covariance
  // floor is measured in (1 where a variance is zero); set by train, or by
  // the first M-step of a model driven step by step.
  void measureScale(const std::vector<Datum*>& data);

  bool isUsable() const { return usable.load(std::memory_order_relaxed); }
  void setUnusable() { usable.store(false, std::memory_order_relaxed); }

  // Number of chunks for n data: floor((n - 1) / partsize) + 1, truncated
  // toward zero, so n = 0 gives one empty chunk (none when partsize is 1).
  int chunkCount(size_t n) const;

  int numGaussians;
  TrainingParams params;
  std::vector<double> priorMean;   // m0
  std::vector<double> priorSigma;  // W0inv
  std::vector<BayesianMultivariateGaussian*> components;  // owned
  std::vector<double> mixtureWeightLog10;
  std::vector<std::vector<double>> responsibilities;  // [k][i]
  bool readyForEvaluation = false;
  // Cleared by any chunk task, read by all before every datum; relaxed order
  // is enough: a task may score a few more data after another cleared it.
  std::atomic<bool> usable{true};
  LcgRandom* rng;
  thread_coop* pool = nullptr;  // null: chunks run in order on the calling thread
  std::string setName = "training";  // in messages: "the <setName> training set"
  std::string failure;  // why the model became unusable; calling thread only
  std::vector<double> dataScale;
  // Also train one model per fold of the training data (8 folds, whatever
  // "restarts" says), on the other folds, so that scoring gives each trained
  // datum the score of a model that did not see it (Datum::heldOutLod).
  bool crossFit = false;

 private:
  // The nearest component of each training datum in the k-means start,
  // kept by the model (the fold models share the data while they train).
  std::vector<const MultivariateGaussian*> assigned_;
  std::vector<std::unique_ptr<GaussianMixtureModel>> foldModels_;
  std::vector<std::unique_ptr<LcgRandom>> foldRngs_;
  void trainFoldModels(std::vector<Datum*>& data, int perStart);
  // Runs fn(c, begin, end) for every chunk: as pool tasks submitted and
  // waited for in chunk order, or in order on this thread. Every task is
  // waited for before a failure is rethrown, so none outlives its caller.
  template <class F>
  void forChunks(size_t n, bool serial, F&& fn);
  void createComponents();
  void trainOnce(std::vector<Datum*>& data);
  bool removeLightest();
  void dropDegenerate();
  void mStep(std::vector<Datum*>& data, const std::vector<double>& m0, const std::vector<double>& w0inv, bool ml,
             double beta0, double alpha0, double nu0);
  void evaluateRange(std::vector<Datum*>& data, size_t begin, size_t end, bool contrastive, LcgRandom& rng);
  int dimension_;
  friend void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* positive, GaussianMixtureModel* negative);
};

// Free parameters of one full-covariance component in `dimension`
// annotations: its mean and the distinct entries of its covariance.
size_t componentParameters(int dimension);

// Empty when n data suffice to train a model of `dimension` annotations,
// else the reason naming the set ("positive", "negative", ...) and its size.
std::string trainingSizeProblem(const std::string& setName, size_t n, int dimension);

// Sets every datum's culprit: the annotation whose positive score minus
// negative score is lowest (ties to the lowest index), -1 when none scores.
// Runs in chunks on the positive model's pool.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* positive, GaussianMixtureModel* negative);
