// Components against closed forms: inverse, normalising terms, densities,
// the generator's consumption of the random start, repair and the dump.
#include "algo/varcal/gaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/varcal/datum.h"
#include "base/lcg_random.h"

namespace {

std::string dumpText(const MultivariateGaussian& g, const char* prefix) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  g.dump(f, prefix);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Number of 48-bit steps that take `from` to `to`.
int stepsBetween(LcgRandom from, const LcgRandom& to) {
  int n = 0;
  while (from.state() != to.state() && n < 100000) {
    from.next(1);
    ++n;
  }
  return n;
}

TEST(Gaussian, InverseTermAndDensityOfATwoByTwo) {
  MultivariateGaussian g(2);
  g.mu = {1.0, -1.0};
  g.sigma = {2, 1, 1, 2};
  ASSERT_TRUE(g.precompute());
  const double expected[4] = {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(g.precision[size_t(i)], expected[i], 1e-15) << i;
  const double term = -0.798179868358115 - 0.5 * std::log10(3.0);
  EXPECT_NEAR(g.cachedDenomLog10, term, 1e-14);
  EXPECT_NEAR(g.plainDenomLog10().second, std::log10(3.0), 1e-14);
  // x - mu = (1, 0): quadratic form 2/3.
  Datum d;
  d.annotations = {2.0, -1.0};
  EXPECT_NEAR(g.logDensity10(d), -0.5 * std::log10(std::exp(1.0)) * (2.0 / 3) + term, 1e-14);
  EXPECT_DOUBLE_EQ(g.squaredDistance(d.annotations.data()), 1.0);
}

TEST(Gaussian, ZeroRowFallsBackToSmallestNormalDeterminant) {
  BayesianMultivariateGaussian g(2);
  g.sigma = {1, 0, 0, 0};
  testing::internal::CaptureStderr();
  const auto plain = g.plainDenomLog10();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 2)\n");
  EXPECT_EQ(plain.second, -307.6526555685888);
  EXPECT_NEAR(plain.first, -0.798179868358115 + 0.5 * 307.6526555685888, 1e-12);

  g.hp_a = 20;
  g.hp_b = 1;
  g.hp_lambda = 3;
  testing::internal::CaptureStderr();
  g.precomputeBayes(5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cholesky factorization failed (info = 2)\n"), std::string::npos) << err;
  // E = (2 ln 2 + psi(10) + psi(9.5) - lndet) / 2 with lndet = ln of the
  // smallest normal; weight term psi(3) - psi(5); minus D / (2 b) = 1.
  const double psi10 = 2.251752589066721, psi95 = 2.1977378764029494, psi3 = 0.9227843350984671,
               psi5 = 1.506117668431800;
  const double e = (2 * std::log(2.0) + (psi10 + psi95 + 708.3964185322641)) * 0.5;
  EXPECT_NEAR(g.cachedDenomLog10, (psi3 - psi5 + e - 1) / std::log(10.0), 1e-10);
}

TEST(Gaussian, RandomStartConsumesFixedSteps) {
  for (int d : {1, 2, 5}) {
    MultivariateGaussian g(d);
    LcgRandom rng(99);
    LcgRandom before = rng;
    g.randomizeSigma(rng);
    EXPECT_EQ(stepsBetween(before, rng), 3 * d * (d + 1) / 2) << d;
    before = rng;
    g.randomizeMu(rng);
    EXPECT_EQ(stepsBetween(before, rng), 2 * d) << d;
    for (double m : g.mu) {
      EXPECT_GE(m, -4.0);
      EXPECT_LT(m, 4.0);
    }
    // L L^T with |L_ii| in [0.55, 1.8): positive definite, so no repair.
    EXPECT_TRUE(g.ensurePositiveDefinite(1e-4));
  }
}

TEST(Gaussian, RandomCovarianceIsLowerTriangleProduct) {
  MultivariateGaussian g(2);
  LcgRandom rng(4242), replay(4242);
  g.randomizeSigma(rng);
  // Column 0: rows 0 and 1, then column 1: row 1; each a magnitude then a sign.
  double l[3];
  for (double& v : l) {
    const double u = replay.nextDouble();
    v = (u * 1.25 + 0.55) * (replay.nextBoolean() ? -1.0 : 1.0);
  }
  EXPECT_DOUBLE_EQ(g.sigma[0], l[0] * l[0]);
  EXPECT_DOUBLE_EQ(g.sigma[1], l[0] * l[1]);
  EXPECT_DOUBLE_EQ(g.sigma[2], l[1] * l[0]);
  EXPECT_DOUBLE_EQ(g.sigma[3], l[1] * l[1] + l[2] * l[2]);
}

TEST(Gaussian, RepairResetsEmptyComponentsAndLiftsFailingDiagonals) {
  struct Case {
    double probSum;
    std::vector<double> sigma;
    std::vector<double> mu;
    std::vector<double> wantSigma;
    std::vector<double> wantMu;
    double wantProbSum;
  } cases[] = {
      // Empty: mean and covariance reset whatever they held (NaN included).
      {1e-20, {NAN, 1, 1, NAN}, {NAN, 3}, {1e-4, 0, 0, 1e-4}, {0, 0}, 1e-20},
      {0.0, {5, 1, 1, 5}, {1, 2}, {1e-4, 0, 0, 1e-4}, {0, 0}, 1e-20},
      // Not empty: zero matrix lifted one diagonal element per try.
      {2e-20, {0, 0, 0, 0}, {1, 2}, {1e-4, 0, 0, 1e-4}, {1, 2}, 2e-20},
      // Already positive definite: untouched.
      {1.0, {2, 1, 1, 2}, {1, 2}, {2, 1, 1, 2}, {1, 2}, 1.0},
  };
  for (const Case& c : cases) {
    MultivariateGaussian g(2);
    g.probSum = c.probSum;
    g.sigma = c.sigma;
    g.mu = c.mu;
    g.ensurePositiveDefinite(1e-4);
    EXPECT_EQ(g.sigma, c.wantSigma) << c.probSum;
    EXPECT_EQ(g.mu, c.wantMu) << c.probSum;
    EXPECT_EQ(g.probSum, c.wantProbSum);
  }
}

TEST(Gaussian, SingularCovarianceIsReportedAndInvertedRepaired) {
  MultivariateGaussian g(2);
  g.sigma = {1, 1, 1, 1};  // rank one: LU meets an exact zero pivot
  testing::internal::CaptureStderr();
  EXPECT_TRUE(g.invertSigma());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Covariance matrix is singular (info = 2)\n");
  EXPECT_EQ(g.sigma, (std::vector<double>{1, 1, 1, 1}));
  // precision = inverse of sigma + 1e-4 I.
  const double a = 1 + 1e-4, det = a * a - 1;
  EXPECT_NEAR(g.precision[0], a / det, 1e-6 * a / det);
  EXPECT_NEAR(g.precision[1], -1 / det, 1e-6 / det);
  for (double v : g.precision) EXPECT_TRUE(std::isfinite(v));
}

TEST(Gaussian, DumpLayout) {
  MultivariateGaussian one(1);
  one.mu = {1.5};
  one.sigma = {2.0};
  EXPECT_EQ(dumpText(one, ">"),
            ">hp_a = 0.000000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.000000, "
            "cachedDenomLog10 = 0.000000, det = 2.000000\n"
            ">mu = [ 1.500000 ]\n"
            ">sigma = 2.000000\n");
  // Row swaps of the LU flip the determinant's sign back.
  MultivariateGaussian two(2);
  two.mu = {-1, 2};
  two.sigma = {1, 3, 3, 2};
  two.hp_a = 21.5;
  EXPECT_EQ(dumpText(two, "  "),
            "  hp_a = 21.500000, hp_b = 0.000000, hp_lambda = 0.000000, probSum = 0.000000, "
            "cachedDenomLog10 = 0.000000, det = -7.000000\n"
            "  mu = [ -1.000000\t2.000000 ]\n"
            "  sigma = 1.000000\t3.000000\n"
            "          3.000000\t2.000000\n");
  // Lines of any length: a value printed with hundreds of digits.
  MultivariateGaussian big(1);
  big.mu = {1e300};
  big.sigma = {1.0};
  const std::string text = dumpText(big, "");
  const std::string digits = "mu = [ 1000000000000000052504760255204420248704468581108159154915854115511802457988908"
                             "195786371375080447864043704443832883878176942523235360430575644792184786706982848"
                             "387200926575803737830233794788090059368953234970799945081119038967640880074652742"
                             "780142494579258788820056842838115669472196386865459400540160.000000 ]\n";
  EXPECT_NE(text.find(digits), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Gaussian, MStepWithChunksInOrder) {
  // Two chunks whose sums a one-datum-per-chunk accumulation would give.
  BayesianMultivariateGaussian g(1);
  g.resetAccumulators(2, false);
  EXPECT_EQ(g.probSum, 1e-10);
  g.chunkProbSums = {1.0, 3.0};
  g.chunkMuSums = {{2.0}, {6.0}};  // x = 2 with r = 1, x = 2 with r = 3
  const std::vector<double> m0 = {0.0}, w0 = {0.005};
  g.updateMu(2, m0, 1.0);
  const double n = 4 + 1e-10;
  EXPECT_NEAR(g.mu[0], 8 / n, 1e-15);
  EXPECT_NEAR(g.dataWeight, n / (1 + n), 1e-15);
  g.chunkScatters = {{0.5}, {0.25}};
  g.updateSigma(2, m0, w0, false, 1.0, 0.001, 20.0);
  EXPECT_NEAR(g.sigma[0], 0.75 + 0.005 + g.dataWeight * (8 / n) * (8 / n), 1e-12);
  EXPECT_NEAR(g.mu[0], g.dataWeight * 8 / n, 1e-15);
  EXPECT_EQ(g.hp_a, 20.0 + g.probSum);
  EXPECT_EQ(g.hp_b, 1.0 + g.probSum);
  EXPECT_EQ(g.hp_lambda, g.probSum + 0.001);
  // Maximum likelihood: plain weighted mean and covariance, hyper-parameters kept.
  g.resetAccumulators(2, true);
  g.chunkProbSums = {1.0, 3.0};
  g.chunkMuSums = {{2.0}, {6.0}};
  g.updateMu(2, {0.0}, 0.0);
  g.chunkScatters = {{0.5}, {0.25}};
  const double hpA = g.hp_a;
  g.updateSigma(2, {0.0}, {0.0}, true, 0.0, 0.0, 0.0);
  EXPECT_EQ(g.mu[0], 2.0);
  EXPECT_EQ(g.sigma[0], 0.75 / 4);
  EXPECT_EQ(g.hp_a, hpA);
}

}  // namespace
