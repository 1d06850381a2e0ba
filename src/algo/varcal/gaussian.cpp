/*
 * Fits and evaluates one Gaussian of the mixture on top of LAPACK. Training repeats a fixed cycle:
 * resetAccumulators, per-chunk sums filled by the caller, updateMu, per-chunk scatters taken
 * around that new mean, updateSigma, then precomputeBayes for the next densities. precompute and
 * precomputeBayes fill the same precision, row pointers and cachedDenomLog10, so the last one
 * called decides what logDensity10 returns, and a changed sigma has no effect there until one of
 * them runs again. logDensity10Drawn instead factors sigma afresh. Matrices go to the column-major
 * LAPACK routines unconverted, which works because they are symmetric.
 */
#include "algo/varcal/gaussian.h"

#include <algorithm>
#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "algo/varcal/datum.h"
#include "base/lapack.h"
#include "base/lcg_random.h"
#include "base/strfmt.h"

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLnTwoPi = 1.8378770664093453;
constexpr double kLn10 = 2.302585092994046;
// Turns a quadratic form into log10 units: a form of 2 gives -0.4343, the log10 of e^-1.
constexpr double kMinusHalfLog10E = -0.21714724095162588;
// Stand-ins for the log determinant of a matrix that is not positive
// definite: the smallest normal double, in log10 and in natural log.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;
constexpr double kSingularRepair = 1e-4;

// Cholesky (lower) of a copy of `m`; the factor's diagonal is on a's diagonal.
int cholesky(const std::vector<double>& m, int d, std::vector<double>& a) {
  a = m;
  int info = 0;
  // LAPACK's lower triangle is the upper one in row-major terms. For a symmetric matrix both hold
  // the same values, and the diagonal lies at the same places either way.
  const char uplo = 'L';
  dpotrf_(&uplo, &d, a.data(), &d, &info, 1);
  return info;
}

// Sum of log(L_ii) in the given base (log10 or natural log), i ascending.
template <class Log>
double choleskyLogDet(const std::vector<double>& m, int d, double fallback, Log log) {
  std::vector<double> a;
  const int info = cholesky(m, d, a);
  if (info != 0) {
    std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    return fallback;
  }
  double s = 0.0;
  for (int i = 0; i < d; ++i) s += log(a[size_t(i) * size_t(d) + size_t(i)]);
  // The determinant is the squared product of the factor's diagonal: for diag(4, 9) the factor has
  // 2 and 3, and 2 * ln 6 = ln 36.
  return 2 * s;
}


}  // namespace

MultivariateGaussian::MultivariateGaussian(int dimension)
    : dimension(dimension),
      mu(size_t(dimension), 0.0),
      sigma(size_t(dimension) * size_t(dimension), 0.0),
      precision(size_t(dimension) * size_t(dimension), 0.0),
      precisionRows(size_t(dimension), nullptr) {}

// The pointers lead into precision's own storage, so they are set after invertSigma has assigned
// it. Until the first call they are null and logDensity10 must not run.
void MultivariateGaussian::pointRows() {
  for (int i = 0; i < dimension; ++i) precisionRows[size_t(i)] = &precision[size_t(i) * size_t(dimension)];
}

bool MultivariateGaussian::invertSigma() {
  const int d = dimension;
  std::vector<int> ipiv(size_t(d) + 1);
  const int lwork = std::max(1, d * d);
  std::vector<double> work(static_cast<size_t>(lwork));
  // Repairs go to this copy only: sigma itself (its determinant, its dump)
  // stays what training made of it.
  std::vector<double> repaired = sigma;
  for (int attempt = 0;; ++attempt) {
    // dgetrf_ overwrites its input with the factors, so every attempt starts again from the
    // repaired matrix.
    precision = repaired;
    int info = 0;
    dgetrf_(&d, &d, precision.data(), &d, ipiv.data(), &info);
    if (info == 0) dgetri_(&d, precision.data(), &d, ipiv.data(), work.data(), &lwork, &info);
    if (info == 0) return true;
    // A negative status is a bad argument, which repair cannot mend.
    if (info < 0) return false;
    // The inverse of a singular matrix is garbage that would score every
    // datum as NaN or infinity: lift the diagonal and try again.
    std::fprintf(stderr, "Covariance matrix is singular (info = %d)\n", info);
    // With D = 3 this allows four inversions, the last with 3e-4 added to the diagonal. After this
    // return precision holds leftover factors, not an inverse.
    if (attempt >= d) return false;
    for (int i = 0; i < d; ++i) repaired[size_t(i) * size_t(d) + size_t(i)] += kSingularRepair;
  }
}

std::pair<double, double> MultivariateGaussian::plainDenomLog10() const {
  const double logdet = choleskyLogDet(sigma, dimension, kLog10MinNormal, [](double x) { return std::log10(x); });
  // For D = 1 and sigma = 1 this is -0.3991, the log10 of 1 / sqrt(2 pi).
  const double term = -0.5 * double(dimension) * kLog10TwoPi - 0.5 * logdet;
  return {term, logdet};
}

bool MultivariateGaussian::precompute() {
  // A failed inverse does not stop the steps below, so the caller has to check the result before
  // it uses any density.
  const bool ok = invertSigma();
  pointRows();
  cachedDenomLog10 = plainDenomLog10().first;
  return ok;
}

double MultivariateGaussian::logDensity10(const Datum& datum) const {
  const int d = dimension;
  // The length is not checked: the datum must hold at least D values, and a NaN among them makes
  // the density NaN.
  const double* x = datum.annotations.data();
  // Small fixed buffer: D is the number of annotations, rarely above a dozen.
  double diffBuf[32];
  std::vector<double> diffVec;
  double* diff = diffBuf;
  if (d > 32) {
    diffVec.resize(size_t(d));
    diff = diffVec.data();
  }
  for (int j = 0; j < d; ++j) diff[j] = x[j] - mu[size_t(j)];
  double s = 0.0;
  for (int i = 0; i < d; ++i) {
    const double* row = precisionRows[size_t(i)];
    double t = 0.0;
    for (int j = 0; j < d; ++j) t += row[j] * diff[j];
    s += t * diff[i];
  }
  return s * kMinusHalfLog10E + cachedDenomLog10;
}

double MultivariateGaussian::logDensity10Drawn(const double* x, const bool* drawn) const {
  const size_t d = size_t(dimension);
  // Small fixed buffers: D is the number of annotations, rarely above a dozen.
  double aBuf[16 * 16], vBuf[16];
  std::vector<double> aVec, vVec;
  double* a = aBuf;
  double* v = vBuf;
  if (d > 16) {
    aVec.resize(d * d);
    vVec.resize(d);
    a = aVec.data();
    v = vVec.data();
  }
  for (size_t i = 0; i < d; ++i) {
    // A drawn place contributes 0 - mu, so x may hold NaN there.
    v[i] = (drawn[i] ? 0.0 : x[i]) - mu[i];
    for (size_t j = 0; j <= i; ++j) a[i * d + j] = sigma[i * d + j];
    // Variances of independent terms add. With D = 1, mu = 0, sigma = 3 and the annotation drawn,
    // the variance is 4 and the result -0.700.
    if (drawn[i]) a[i * d + i] += 1.0;
  }
  // Cholesky factor in the lower triangle, then L y = v: the quadratic form
  // is |y|^2 and the log determinant twice the sum of log L_ii.
  double lnDet = 0.0;
  // Factors in place, column by column from the left, since column j is built from the finished
  // columns before it.
  for (size_t j = 0; j < d; ++j) {
    double s = a[j * d + j];
    for (size_t k = 0; k < j; ++k) s -= a[j * d + k] * a[j * d + k];
    // Written as a negation so that a NaN pivot is caught along with zero and negative ones.
    if (!(s > 0)) return std::numeric_limits<double>::quiet_NaN();
    const double l = std::sqrt(s);
    a[j * d + j] = l;
    lnDet += 2 * std::log(l);
    for (size_t i = j + 1; i < d; ++i) {
      double t = a[i * d + j];
      for (size_t k = 0; k < j; ++k) t -= a[i * d + k] * a[j * d + k];
      a[i * d + j] = t / l;
    }
  }
  double quad = 0.0;
  for (size_t i = 0; i < d; ++i) {
    // The entries of v before i already hold y, so the substitution needs no second buffer.
    double t = v[i];
    for (size_t k = 0; k < i; ++k) t -= a[i * d + k] * v[k];
    v[i] = t / a[i * d + i];
    quad += v[i] * v[i];
  }
  return -0.5 * (double(d) * kLnTwoPi + lnDet + quad) / kLn10;
}

// Left squared: k-means only compares these distances with each other.
double MultivariateGaussian::squaredDistance(const double* x) const {
  double s = 0.0;
  for (int j = 0; j < dimension; ++j) {
    const double e = mu[size_t(j)] - x[j];
    s += e * e;
  }
  return s;
}

void MultivariateGaussian::randomizeMu(LcgRandom& rng) {
  for (int j = 0; j < dimension; ++j) mu[size_t(j)] = 8 * rng.nextDouble() - 4;
}

void MultivariateGaussian::randomizeSigma(LcgRandom& rng) {
  const int d = dimension;
  std::vector<double> l(size_t(d) * size_t(d), 0.0);
  for (int i = 0; i < d; ++i) {
    for (int j = i; j < d; ++j) {
      // Separate statements fix the order of the two draws. Inside one expression the compiler
      // could choose either order, and the same seed could give another start.
      const double u = rng.nextDouble();
      const bool negative = rng.nextBoolean();
      // A draw of 0.2 with the negative flag gives -(0.25 + 0.55) = -0.8. The offset keeps the
      // diagonal away from zero.
      l[size_t(j) * size_t(d) + size_t(i)] = (u * 1.25 + 0.55) * (negative ? -1.0 : 1.0);
      if (j != i) l[size_t(i) * size_t(d) + size_t(j)] = 0.0;
    }
  }
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      // For example, rows (1, 0) and (-0.8, 1) of the triangle give variances 1 and 1.64 and
      // covariance -0.8.
      double s = 0.0;
      for (int k = 0; k < d; ++k) s += l[size_t(i) * size_t(d) + size_t(k)] * l[size_t(j) * size_t(d) + size_t(k)];
      sigmaAt(i, j) = s;
    }
}

bool MultivariateGaussian::ensurePositiveDefinite(double eps) {
  const int d = dimension;
  if (probSum <= 1e-20) {
    // A tiny positive mass keeps the log10 in updateMixtureWeights finite. The fills below also
    // wipe out the NaN values that a maximum-likelihood step leaves after dividing by zero mass.
    probSum = 1e-20;
    std::fill(mu.begin(), mu.end(), 0.0);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (int i = 0; i < d; ++i) sigmaAt(i, i) = eps;
  }
  int info = 0;
  std::vector<double> a;
  for (int attempt = 0; attempt < d; ++attempt) {
    info = cholesky(sigma, d, a);
    if (info <= 0) break;
    // A positive status is the 1-based order of the leading block that failed, so info - 1 is that
    // block's last diagonal element. A negative status ends the loop and yields false.
    sigmaAt(info - 1, info - 1) += eps;
  }
  return info == 0;
}

bool MultivariateGaussian::floorEigenvalues(const std::vector<double>& scale, double floor) {
  const int d = dimension;
  const size_t n = size_t(d);
  for (double v : sigma)
    if (!std::isfinite(v)) return false;
  std::vector<double> root(n), a(n * n), w(n);
  // The scales must be positive, because their roots are divisors below. Dividing them out lets
  // one floor serve annotations of very different spread.
  for (size_t i = 0; i < n; ++i) root[i] = std::sqrt(scale[i]);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) a[i * n + j] = sigma[i * n + j] / (root[i] * root[j]);
  const char jobz = 'V', uplo = 'L';
  // A length of -1 makes the first dsyev_ call a workspace query: it only writes the best size to
  // query.
  int lwork = -1, info = 0;
  double query = 0;
  dsyev_(&jobz, &uplo, &d, a.data(), &d, w.data(), &query, &lwork, &info, 1, 1);
  lwork = std::max(1, int(query));
  std::vector<double> work(static_cast<size_t>(lwork));
  if (info == 0) dsyev_(&jobz, &uplo, &d, a.data(), &d, w.data(), work.data(), &lwork, &info, 1, 1);
  // The working copy may be overwritten by now, but sigma is still intact, so the fallback lifts
  // it in its own units.
  if (info != 0) {
    // No decomposition: lifting the diagonal by the floor bounds the
    // eigenvalues from below just as well.
    for (size_t i = 0; i < n; ++i) sigma[i * n + i] += floor * scale[i];
    return true;
  }
  bool lifted = false;
  // With a floor of 0.1, eigenvalues 0.02 and 1.5 become 0.1 and 1.5. The negated test lifts a NaN
  // too.
  for (double& v : w)
    if (!(v >= floor)) {
      v = floor;
      lifted = true;
    }
  // Leaving before the rebuild spares sigma its rounding errors.
  if (!lifted) return false;
  // Eigenvector k is column k of the (column-major) result: a[k * n + i].
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) {
      // Sums the eigenvectors' outer products weighted by the floored eigenvalues. One result is
      // written to both triangles, which keeps sigma exactly symmetric, and the roots restore the
      // units.
      double s = 0.0;
      for (size_t k = 0; k < n; ++k) s += w[k] * a[k * n + i] * a[k * n + j];
      sigma[i * n + j] = sigma[j * n + i] = s * root[i] * root[j];
    }
  return true;
}

void MultivariateGaussian::dump(FILE* out, const char* prefix) const {
  const int d = dimension;
  double det = 1.0;
  if (d >= 1) {
    std::vector<double> lu = sigma;
    std::vector<int> ipiv(size_t(d) + 1);
    int info = 0;
    dgetrf_(&d, &d, lu.data(), &d, ipiv.data(), &info);
    // The determinant is the product of U's diagonal, with its sign flipped for each row swap.
    // Pivots are 1-based, so i + 1 means row i stayed in place.
    for (int i = 0; i < d; ++i) {
      det *= lu[size_t(i) * size_t(d) + size_t(i)];
      if (ipiv[size_t(i)] != i + 1) det = -det;
    }
  }
  // Lines are built as strings: with many annotations or huge values they
  // outgrow any fixed buffer.
  std::string line = prefix;
  line += qv::format("hp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n", hp_a,
                     hp_b, hp_lambda, probSum, cachedDenomLog10, det);
  std::fputs(line.c_str(), out);

  line = prefix;
  line += "mu = [ ";
  for (int j = 0; j < d; ++j) line += qv::format("%5.6f\t", mu[size_t(j)]);
  if (!line.empty() && line.back() == '\t') line.pop_back();
  line += " ]\n";
  std::fputs(line.c_str(), out);

  for (int i = 0; i < d; ++i) {
    line = i == 0 ? std::string(prefix) + "sigma = " : std::string("        ") + prefix;
    for (int j = 0; j < d; ++j) line += qv::format("%5.6f\t", sigmaAt(i, j));
    if (line.back() == '\t') line.pop_back();
    line += '\n';
    std::fputs(line.c_str(), out);
  }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int dimension)
    : MultivariateGaussian(dimension),
      shrinkageTerm(size_t(dimension) * size_t(dimension), 0.0),
      scatter(size_t(dimension) * size_t(dimension), 0.0) {}

bool BayesianMultivariateGaussian::precomputeBayes(double sumAlpha) {
  const int d = dimension;
  const bool ok = invertSigma();
  // sigma holds the undivided M-step sum here, so its inverse times hp_a is the expected
  // precision.
  for (double& v : precision) v *= hp_a;
  pointRows();
  double q = 0.0;
  // The arguments must stay positive, so hp_a has to exceed D - 1. With hp_a = 20 and D = 3 they
  // are 10, 9.5 and 9.
  for (int j = 0; j < d; ++j) q += boost::math::digamma((hp_a - j) * 0.5);
  const double lndet = choleskyLogDet(sigma, d, kLnMinNormal, [](double x) { return std::log(x); });
  const double e = (double(d) * kLn2 + (q - lndet)) * 0.5;
  // The expected log weight is already included, so the E-step adds no mixture weight, unlike
  // scoring after precompute. The 2 pi term is left out: it is equal for all components and
  // cancels when responsibilities are normalised.
  cachedDenomLog10 =
      ((boost::math::digamma(hp_lambda) - boost::math::digamma(sumAlpha) + e) + (-double(d) / (2 * hp_b))) / kLn10;
  return ok;
}

void BayesianMultivariateGaussian::resetAccumulators(int chunks, bool ml) {
  const size_t dd = size_t(dimension) * size_t(dimension);
  // The small start value keeps updateMu's division defined for a component without data. The
  // maximum-likelihood form starts at zero so that the mass is the data's alone.
  probSum = ml ? 0.0 : 1e-10;
  std::fill(mu.begin(), mu.end(), 0.0);
  std::fill(sigma.begin(), sigma.end(), 0.0);
  std::fill(shrinkageTerm.begin(), shrinkageTerm.end(), 0.0);
  std::fill(scatter.begin(), scatter.end(), 0.0);
  chunkProbSums.assign(size_t(chunks), 0.0);
  chunkMuSums.resize(size_t(chunks));
  for (auto& v : chunkMuSums) v.assign(size_t(dimension), 0.0);
  chunkScatters.resize(size_t(chunks));
  for (auto& m : chunkScatters) m.assign(dd, 0.0);
}

void BayesianMultivariateGaussian::updateMu(int chunks, const std::vector<double>& m0, double beta0) {
  const int d = dimension;
  // Chunks are added in index order, so rounding does not depend on which thread finished first.
  for (int c = 0; c < chunks; ++c) {
    probSum += chunkProbSums[size_t(c)];
    const std::vector<double>& s = chunkMuSums[size_t(c)];
    for (int j = 0; j < d; ++j) mu[size_t(j)] += s[size_t(j)];
  }
  for (double& v : mu) v /= probSum;
  // With beta0 = 2 and mass 6 the data weigh 0.75 and the prior 0.25. With beta0 = 0 and some mass
  // the data weigh 1 and the shrinkage term vanishes.
  dataWeight = probSum / (beta0 + probSum);
  priorWeight = 1 - dataWeight;
  const double g = dataWeight * beta0;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j)
      shrinkageTerm[size_t(i) * size_t(d) + size_t(j)] =
          (g * (mu[size_t(i)] - m0[size_t(i)])) * (mu[size_t(j)] - m0[size_t(j)]);
}

void BayesianMultivariateGaussian::updateSigma(int chunks, const std::vector<double>& m0,
                                               const std::vector<double>& w0inv, bool ml, double beta0,
                                               double alpha0, double nu0) {
  const int d = dimension;
  const size_t dd = size_t(d) * size_t(d);
  for (int c = 0; c < chunks; ++c) {
    const std::vector<double>& s = chunkScatters[size_t(c)];
    for (size_t k = 0; k < dd; ++k) scatter[k] += s[k];
  }
  // The chunks fill the upper triangle only, so it is mirrored before the full matrices are added.
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < i; ++j) scatter[size_t(i) * size_t(d) + size_t(j)] = scatter[size_t(j) * size_t(d) + size_t(i)];
  for (size_t k = 0; k < dd; ++k) sigma[k] += scatter[k];
  for (size_t k = 0; k < dd; ++k) sigma[k] += w0inv[k];
  for (size_t k = 0; k < dd; ++k) sigma[k] += shrinkageTerm[k];
  // The prior is blended in only now because the chunk scatters and the shrinkage term need the
  // plain data mean. With weights 0.25 and 0.75, a prior mean of 0 and a data mean of 4 give 3.
  for (int j = 0; j < d; ++j) mu[size_t(j)] = priorWeight * m0[size_t(j)] + dataWeight * mu[size_t(j)];
  if (ml) {
    // Only this form divides by the mass. Otherwise sigma stays a sum, and precomputeBayes makes
    // up for it through hp_a.
    for (double& v : sigma) v /= probSum;
    return;
  }
  hp_a = nu0 + probSum;
  hp_b = beta0 + probSum;
  hp_lambda = probSum + alpha0;
}
