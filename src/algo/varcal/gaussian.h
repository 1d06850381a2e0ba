// One component of a recalibration mixture: a multivariate Gaussian over the
// D annotations, and its variational-Bayes form with the hyper-parameters and
// the per-chunk accumulators of the M-step. All densities are log10 values.
//
// Matrices are D x D doubles, row-major. Components are created, trained and
// evaluated by their GaussianMixtureModel only.
//
// Threads: logDensity10 is read-only and may run on many threads at once;
// during an M-step the task of chunk c writes only entry c of the chunk
// vectors; every other operation runs on one thread while no task uses the
// component.
#pragma once

#include <cstdio>
#include <utility>
#include <vector>

class Datum;
class LcgRandom;

class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int dimension);
  virtual ~MultivariateGaussian() = default;
  MultivariateGaussian(const MultivariateGaussian&) = delete;
  MultivariateGaussian& operator=(const MultivariateGaussian&) = delete;

  // precision = inverse of sigma (LU). A singular sigma is reported
  // ("Covariance matrix is singular (info = %d)") and the inverse is taken
  // of a copy with 1e-4 added to its diagonal, at most D times; sigma itself
  // is left alone. False when the copy stays singular.
  bool invertSigma();
  // (plain log10 normalising term, log10 det sigma) by Cholesky; a failed
  // factorisation is reported and the smallest normal double stands in for
  // the determinant.
  std::pair<double, double> plainDenomLog10() const;
  // Scoring form: inverse, row pointers and the plain normalising term.
  // False when the inverse failed.
  bool precompute();
  // log10 density of the first D annotations under the last precompute.
  double logDensity10(const Datum& datum) const;
  // log10 of the density at x averaged over standard normal values of the
  // annotations flagged in `drawn` (x's own values there are not read):
  // exactly, as the density of (x with 0 at those places) under a Gaussian
  // whose covariance has 1 added to their diagonal elements. Reads sigma and
  // mu only. NaN when that covariance is not positive definite.
  double logDensity10Drawn(const double* x, const bool* drawn) const;
  double squaredDistance(const double* x) const;
  // Each mean coordinate uniform in [-4, 4): two steps per coordinate.
  void randomizeMu(LcgRandom& rng);
  // L L^T from a random lower triangle (three steps per element, by
  // columns); its diagonal has magnitude in [0.55, 1.8), so it is positive
  // definite.
  void randomizeSigma(LcgRandom& rng);
  // Resets an empty component (probSum <= 1e-20) to mean 0, covariance
  // eps * I; then adds eps to the diagonal element where Cholesky fails, at
  // most D tries. Returns whether the last try succeeded.
  bool ensurePositiveDefinite(double eps);
  // Lifts every eigenvalue of sigma, measured in units of `scale` (one
  // variance per annotation: the matrix sigma_ij / sqrt(scale_i scale_j)),
  // to at least `floor`, keeping the eigenvectors. A covariance fitted to
  // collinear or too few points is singular, and its densities, and with
  // them every score, run off to huge values; the floor bounds them.
  // Returns whether anything was lifted; sigma is untouched when not, and
  // when it holds a value that is not finite.
  bool floorEigenvalues(const std::vector<double>& scale, double floor);
  // Weights, determinant, mean and covariance as text lines.
  void dump(FILE* out, const char* prefix) const;

  double& sigmaAt(int i, int j) { return sigma[size_t(i) * size_t(dimension) + size_t(j)]; }
  double sigmaAt(int i, int j) const { return sigma[size_t(i) * size_t(dimension) + size_t(j)]; }

  int dimension;
  std::vector<double> mu;
  std::vector<double> sigma;      // covariance; the Wishart scale matrix in the M-step
  std::vector<double> precision;  // inverse of sigma (times hp_a in the E-step form)
  std::vector<const double*> precisionRows;
  double probSum = 0.0;  // responsibility mass
  double hp_a = 0.0;     // Wishart degrees of freedom
  double hp_b = 0.0;     // precision scale of the mean
  double hp_lambda = 0.0;  // Dirichlet concentration of the weight
  double cachedDenomLog10 = 0.0;

 protected:
  void pointRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  explicit BayesianMultivariateGaussian(int dimension);

  // E-step form: precision times hp_a and the expected log weight and log
  // determinant (natural-log Cholesky) in log10, given the sum of hp_lambda
  // over the mixture. False when the inverse failed.
  bool precomputeBayes(double sumAlpha);

  // The M-step: reset, per-chunk sums (by the model's tasks), mean, per-chunk
  // scatters (by the tasks), covariance and hyper-parameters. With ml the
  // maximum-likelihood mean and covariance result and the hyper-parameters
  // keep their values.
  void resetAccumulators(int chunks, bool ml);
  void updateMu(int chunks, const std::vector<double>& m0, double beta0);
  void updateSigma(int chunks, const std::vector<double>& m0, const std::vector<double>& w0inv, bool ml,
                   double beta0, double alpha0, double nu0);

  std::vector<double> shrinkageTerm;
  std::vector<double> scatter;
  double dataWeight = 0.0;
  double priorWeight = 0.0;
  std::vector<double> chunkProbSums;
  std::vector<std::vector<double>> chunkMuSums;
  std::vector<std::vector<double>> chunkScatters;  // upper triangle only
};
