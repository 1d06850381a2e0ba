// Checks the log10 kernel, the rank-sum test, the inverse error functions and
// the quality tables against independent computations (long double, lgamma,
// Boost.Math, brute-force enumeration).
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "base/log10_math.h"
#include "base/quality_tables.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds the powers directly, relying on the wide exponent range of long double: 10^-1000 is zero in
// a double but not in the x87 extended format. An empty list or one of only -infinity gives
// log10(0), which is -infinity.
long double exact_log10_sum(const std::vector<double>& v) {
  long double s = 0;
  for (double x : v) s += std::pow(10.0L, (long double)x);
  return std::log10(s);
}

// Uses lgamma(n + 1) = ln(n!), divided by ln 10. The _r form returns the sign through a pointer
// and does not write the global signgam.
long double exact_log10_factorial(long long n) {
  int sign;
  return lgammal_r((long double)n + 1, &sign) / std::log(10.0L);
}

TEST(Log10Sum, ApproxEdgeCases) {
  EXPECT_DOUBLE_EQ(approx_log10_sum(0, 0), std::log10(2.0));
  EXPECT_EQ(approx_log10_sum(-20, 0), 0.0);
  // -infinity stands for a probability of zero, so adding it must return the other operand
  // unchanged, and two of them must not turn into NaN.
  EXPECT_EQ(approx_log10_sum(-kInf, -3), -3.0);
  EXPECT_EQ(approx_log10_sum(-3, -kInf), -3.0);
  EXPECT_EQ(approx_log10_sum(-kInf, -kInf), -kInf);
  EXPECT_EQ(approx_log10_sum(-8, 0), 0.0);  // difference of exactly 8 needs no correction
  EXPECT_TRUE(std::isnan(approx_log10_sum(std::nan(""), 0)));
  EXPECT_FLOAT_EQ(approx_log10_sum_f(0, 0), std::log10(2.0f));
  EXPECT_EQ(approx_log10_sum_f(-std::numeric_limits<float>::infinity(), -3), -3.0f);
  EXPECT_EQ(approx_log10_sum_f(-20, 0), 0.0f);
  // The sum is 0.1 + 0.01 + 0.001 = 0.111. Two approximate additions are chained, so the tolerance
  // is twice the table error of about 2.5e-5.
  EXPECT_NEAR(approx_log10_sum(-1, -2, -3), std::log10(0.111), 5e-5);
}

// The table step of 1e-4 with a rounded index bounds the error by the
// largest slope of log10(1 + 10^-d) (1/2) times half a step.
TEST(Log10Sum, ApproxMatchesExactWithinTableStep) {
  std::mt19937_64 rng(7);
  // Differences run up to 9 to pass the cutoff at 8, where the dropped correction is only about
  // 4e-9.
  std::uniform_real_distribution<double> base(-300, 5), diff(0, 9);
  double worst = 0, worst_f = 0;
  for (int i = 0; i < 200000; ++i) {
    double a = base(rng), b = a - diff(rng);
    long double exact = exact_log10_sum({a, b});
    worst = std::max(worst, (double)std::fabs(approx_log10_sum(a, b) - exact));
    float af = (float)a, bf = (float)b;
    // The reference starts from the values already rounded to float, so rounding of the inputs is
    // not counted as an error of the function.
    long double exact_f = exact_log10_sum({af, bf});
    worst_f = std::max(worst_f, (double)std::fabs(approx_log10_sum_f(af, bf) - exact_f));
  }
  // The bound is 1/2 times half a step of 5e-5, which is 2.5e-5, with a little room for rounding.
  EXPECT_LT(worst, 2.6e-5);
  EXPECT_GT(worst, 1e-6);  // it is an approximation
  EXPECT_LT(worst_f, 2.6e-5 + 4e-5);  // plus float rounding of values up to 300
}

TEST(Log10Sum, Exact) {
  std::vector<double> ninf = {-kInf, -kInf};
  EXPECT_EQ(log10_sum(ninf.data(), ninf.data() + 2), -kInf);
  std::vector<double> zeros = {0, 0};
  EXPECT_DOUBLE_EQ(log10_sum(zeros.data(), zeros.data() + 2), std::log10(2.0));
  // An empty range sums to zero, whose log10 is -infinity.
  EXPECT_EQ(log10_sum(zeros.data(), zeros.data()), -kInf);
  // These powers all underflow to zero in a double, so the sum comes out right only if the largest
  // exponent is factored out before raising 10 to the rest.
  std::vector<double> v = {-1000.5, -1001, -999.25, -kInf, -1003.125};
  EXPECT_NEAR(log10_sum(v), (double)exact_log10_sum(v), 1e-12);
  EXPECT_NEAR(log10_sum(v, 1), (double)exact_log10_sum({-1001, -999.25, -kInf, -1003.125}), 1e-12);
  // The two indexes form a half-open range: 1 to 2 takes in just -1001, and 3 to 3 below takes in
  // nothing.
  EXPECT_NEAR(log10_sum(v, 1, 2), -1001.0, 1e-12);
  EXPECT_EQ(log10_sum(v, 3, 3), -kInf);
  std::vector<float> vf = {-10.5f, -11, -9.25f};
  EXPECT_NEAR(log10_sum_f(vf), (double)exact_log10_sum({-10.5, -11, -9.25}), 1e-5);
}

TEST(Log10Normalize, Cases) {
  std::vector<double> a = {0, 0};
  normalize_log10(a, false);
  EXPECT_DOUBLE_EQ(a[0], 0.5);
  EXPECT_DOUBLE_EQ(a[1], 0.5);
  std::vector<double> b = {0, 0};
  normalize_log10(b, true);
  EXPECT_DOUBLE_EQ(b[0], -std::log10(2.0));
  EXPECT_DOUBLE_EQ(b[1], -std::log10(2.0));
  std::vector<double> c = {-3, -5};
  // The third argument keeps the values in log space and only shifts them by their maximum: -3
  // becomes 0 and -5 becomes -2. Nothing is scaled to sum to 1.
  normalize_log10(c, true, true);
  EXPECT_EQ(c, (std::vector<double>{0, -2}));
  // 10^-400 is zero in a double, so normalising by plain powers would divide zero by zero. The
  // results are compared with a reference formed from the copy taken before the call.
  std::vector<double> d = {-400, -401, -402.5, -kInf};
  std::vector<double> orig = d;
  normalize_log10(d.data(), d.data() + d.size(), false, false);
  long double total = exact_log10_sum(orig);
  for (size_t i = 0; i < d.size(); ++i)
    EXPECT_NEAR(d[i], (double)std::pow(10.0L, orig[i] - total), 1e-13);
  std::vector<double> empty;
  // There is no maximum to take from an empty vector; the call just has to return.
  normalize_log10(empty, false);
  std::vector<float> f = {0, 0};
  normalize_log10_f(f, false);
  EXPECT_FLOAT_EQ(f[0], 0.5f);
}

TEST(Log10Tables, IntAndFactorial) {
  EXPECT_EQ(log10_int(0), -kInf);
  EXPECT_TRUE(std::isnan(log10_int(-1)));
  EXPECT_TRUE(std::isnan(log10_factorial(-1)));
  EXPECT_EQ(log10_factorial(0), 0.0);
  for (int n : {1, 2, 7, 100, 200, 201, 5000, 123456789})
    EXPECT_NEAR(log10_int(n), std::log10((long double)n), 1e-15 * std::max(1.0, std::log10(n)));
  for (int n : {1, 2, 10, 170, 199, 200, 201, 1000, 100000, 2000000000}) {
    long double e = exact_log10_factorial(n);
    // The tolerance is absolute for small factorials and relative for large ones, because the
    // logarithm for n = 2000000000 exceeds 10^10 and a fixed 1e-13 would lie below the spacing of
    // doubles.
    EXPECT_NEAR(log10_factorial(n), (double)e, std::max(1e-13, 1e-14 * (double)e)) << n;
    EXPECT_NEAR(log10_factorial_f(n), (double)e, std::max(1e-4, 1e-6 * (double)e)) << n;
  }
  EXPECT_DOUBLE_EQ(log10_factorial(10), std::log10(3628800.0));
  EXPECT_FLOAT_EQ(log10_int_f(1000), 3.0f);
}

TEST(Log10Tables, Binomial) {
  // Choosing more than n, or a negative count, gives NaN and not -infinity, so bad arguments stay
  // distinct from a probability of zero.
  EXPECT_TRUE(std::isnan(log10_binomial(5, 6)));
  EXPECT_TRUE(std::isnan(log10_binomial(-1, 0)));
  EXPECT_TRUE(std::isnan(log10_binomial(5, -1)));
  EXPECT_NEAR(log10_binomial(10, 3), std::log10(120.0), 1e-13);
  // Across the table boundary and far beyond it.
  for (auto [n, k] : std::vector<std::pair<int, int>>{{250, 30}, {201, 200}, {1000000, 500000}, {2000000000, 7}}) {
    long double e = exact_log10_factorial(n) - exact_log10_factorial(k) - exact_log10_factorial(n - k);
    // Three factorials of magnitude log10(n!) cancel: the rounding of the
    // largest one bounds the error.
    double tol = std::max(1e-10, 8e-16 * (double)exact_log10_factorial(n));
    EXPECT_NEAR(log10_binomial(n, k), (double)e, tol) << n << " " << k;
  }
}

TEST(Log10Tables, BinomialProb) {
  // The third argument is the log10 of the success probability. With 0, success is certain, so
  // exactly 3 successes in 10 trials cannot happen.
  EXPECT_EQ(log10_binomial_prob(10, 3, 0), -kInf);
  // An argument above 0 would mean a probability above 1. For 3 of 10 successes even 1e-17 yields
  // NaN, although 10 raised to it rounds to 1.
  EXPECT_TRUE(std::isnan(log10_binomial_prob(10, 3, 1e-17)));
  EXPECT_NEAR(log10_binomial_prob(10, 10, 1e-19), 0.0, 1e-15);
  // No successes with probability 0, all successes with certainty: probability 1.
  EXPECT_EQ(log10_binomial_prob(10, 0, -kInf), 0.0);
  EXPECT_EQ(log10_binomial_prob(10, 10, 0), 0.0);
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    // With n = 0 only k = 0 is possible, and the test on n avoids nothing but a needless draw.
    int n = rng() % 400, k = n ? rng() % (n + 1) : 0;
    // Gives -1/128 down to -1000/128 = -7.8125. These fractions are exact in float as well, so
    // both versions below get the same probability, and none is 1, which would break the
    // reference's log10(1 - p).
    double lp = -std::ldexp((double)(rng() % 1000 + 1), -7);
    long double p = std::pow(10.0L, (long double)lp);
    long double e = exact_log10_factorial(n) - exact_log10_factorial(k) - exact_log10_factorial(n - k) +
                    k * std::log10(p) + (n - k) * std::log10(1 - p);
    EXPECT_NEAR(log10_binomial_prob(n, k, lp), (double)e, 1e-9 * std::max(1.0L, std::fabs(e)));
    EXPECT_NEAR(log10_binomial_prob_f(n, k, (float)lp), (double)e, 1e-3 * std::max(1.0L, std::fabs(e)));
  }
}

// --- rank-sum test: independent brute force over the raw values -------------

struct Samples {
  std::vector<int> a, b;
};

// Gives one pair per distinct value in rising order: its count in a, then in b. For a = {1, 2, 2}
// and b = {2, 3} the result is (1,0), (2,1), (0,1).
std::vector<std::pair<int, int>> groups_of(const Samples& s) {
  std::vector<int> all = s.a;
  all.insert(all.end(), s.b.begin(), s.b.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::pair<int, int>> g;
  for (int v : all)
    g.emplace_back((int)std::count(s.a.begin(), s.a.end(), v), (int)std::count(s.b.begin(), s.b.end(), v));
  return g;
}

// Mann-Whitney U of sample a: pairs won plus half the ties.
double mann_whitney_u(const std::vector<int>& a, const std::vector<int>& b) {
  // For a = {1, 2, 2} and b = {2, 3} each 2 in a ties once with the 2 in b, so u = 0.5 + 0.5 = 1.
  double u = 0;
  for (int x : a)
    for (int y : b) u += x > y ? 1 : x == y ? 0.5 : 0;
  return u;
}

// Mid-p lower tail by permuting the labels of the pooled values, turned into
// a standard normal quantile.
double brute_force_exact_z(const Samples& s) {
  std::vector<int> pooled = s.a;
  pooled.insert(pooled.end(), s.b.begin(), s.b.end());
  std::vector<int> label(pooled.size(), 1);
  std::fill(label.begin(), label.begin() + s.a.size(), 0);
  // next_permutation visits every distinct arrangement once only when it starts from the sorted
  // one. Two samples of 9 need C(18,9) = 48620 rounds, so cases must stay small.
  std::sort(label.begin(), label.end());
  double u0 = mann_whitney_u(s.a, s.b);
  double less = 0, equal = 0, total = 0;
  do {
    std::vector<int> a, b;
    for (size_t i = 0; i < pooled.size(); ++i) (label[i] == 0 ? a : b).push_back(pooled[i]);
    double u = mann_whitney_u(a, b);
    // U moves in steps of 0.5, so the margin of 1e-9 only absorbs rounding and can't merge
    // different values.
    if (u < u0 - 1e-9) ++less;
    else if (u < u0 + 1e-9) ++equal;
    ++total;
  } while (std::next_permutation(label.begin(), label.end()));
  // Half of the ties with the observed U count as lower. For a = {5} and b = {1}, u0 = 1 and the
  // arrangements give 1 and 0, so p = (1 + 0.5) / 2 = 0.75. The observed arrangement is itself a
  // tie, so p never reaches 0 or 1 and the quantile stays finite.
  double p = (less + equal / 2) / total;
  return boost::math::quantile(boost::math::normal(), p);
}

double normal_approx_z(const Samples& s, int alternative) {
  double nA = s.a.size(), nB = s.b.size(), N = nA + nB;
  double u = mann_whitney_u(s.a, s.b);
  double tie = 0;
  for (auto [c1, c2] : groups_of(s)) {
    double f = c1 + c2;
    // A value that occurs once adds 1 - 1 = 0, so only real ties reduce the variance.
    tie += f * f * f - f;
  }
  // If all values are equal, tie is N^3 - N and the bracket becomes (N + 1) - (N + 1) = 0, so
  // callers must not pass a single group.
  double var = nA * nB / 12.0 * ((N + 1) - tie / (N * (N - 1)));
  double d = u - nA * nB / 2;
  // The continuity correction of half a step follows the sign of a one-sided alternative. For 0 it
  // moves d towards zero, and leaves it alone if it is already zero.
  double cc = alternative ? (alternative > 0 ? 0.5 : -0.5) : (d > 0 ? 0.5 : d < 0 ? -0.5 : 0);
  return (d - cc) / std::sqrt(var);
}

TEST(RankSum, Degenerate) {
  RankSumTest t;
  EXPECT_TRUE(std::isnan(t.zScore(0, 5, {{0, 5}})));
  EXPECT_TRUE(std::isnan(t.zScore(3, 0, {{3, 0}})));
  double z = t.zScore(3, 4, {{3, 4}});
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));  // exact branch: -sqrt(2) * 0
  // A sample of 12 is past the size handled by enumeration, so this takes the normal
  // approximation, where the zero is positive.
  z = t.zScore(12, 4, {{12, 4}});
  EXPECT_EQ(z, 0.0);
  EXPECT_FALSE(std::signbit(z));
  // Groups that do not add up to the sample sizes are refused, not enumerated.
  EXPECT_TRUE(std::isnan(t.zScore(3, 3, {{3, 2}})));
  // The first group alone holds 5 values of a sample said to have 3.
  EXPECT_TRUE(std::isnan(t.zScore(3, 3, {{5, 3}})));
}

TEST(RankSum, NormalExampleTopTen) {
  std::vector<std::pair<int, int>> g;
  for (int i = 0; i < 10; ++i) g.emplace_back(0, 1);
  for (int i = 0; i < 10; ++i) g.emplace_back(1, 0);
  // All of the first sample lies above the second, so U = 100 against a mean of 50. The correction
  // leaves 49.5, the variance is 100 / 12 * 21 = 175, and 49.5 / sqrt(175) equals 99 / sqrt(700).
  EXPECT_NEAR(RankSumTest().zScore(10, 10, g), 99 / std::sqrt(700.0), 1e-12);
  EXPECT_NEAR(RankSumTest().zScore(10, 10, g), 3.742, 5e-4);
}

TEST(RankSum, ExactMatchesBruteForce) {
  std::vector<Samples> cases = {
      {{1, 2, 2}, {2, 3}},
      {{5}, {1}},
      {{1}, {5}},
      {{1, 1, 4, 7, 7, 7}, {1, 2, 7, 8, 8}},
      {{3, 3, 3, 3, 3, 3, 3, 3, 9}, {3, 3, 1, 1, 2, 9, 9, 9, 10}},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{2, 4}, {1, 3, 5, 7, 9}},
  };
  for (const Samples& s : cases) {
    // The brute force computes a lower tail, so the test object is built with the matching
    // alternative, -1. No sample here has more than 9 values, which keeps the exact method in use.
    double z = RankSumTest(-1).zScore(s.a.size(), s.b.size(), groups_of(s));
    EXPECT_NEAR(z, brute_force_exact_z(s), 1e-12) << s.a.size() << " " << s.b.size();
  }
}

TEST(RankSum, NormalApproxMatchesTieCorrectedFormula) {
  std::mt19937 rng(11);
  for (int rep = 0; rep < 40; ++rep) {
    Samples s;
    int na = 1 + rng() % 30, nb = 1 + rng() % 30;
    // Two samples of at most 9 values would be enumerated exactly, so one is enlarged to force the
    // approximation.
    if (na <= 9 && nb <= 9) na += 10;
    int range = 2 + rng() % 20;  // small ranges give many ties
    // The shift of 0 to 2 moves the first sample upwards in some rounds, so the statistic is not
    // always centred.
    for (int i = 0; i < na; ++i) s.a.push_back(rng() % range + (rep % 3));
    for (int i = 0; i < nb; ++i) s.b.push_back(rng() % range);
    auto g = groups_of(s);
    // With a single distinct value the reference formula would divide by a variance of zero;
    // Degenerate covers that case.
    if (g.size() == 1) continue;
    for (int alt : {0, -1, 1})
      EXPECT_NEAR(RankSumTest(alt).zScore(na, nb, g), normal_approx_z(s, alt), 1e-10) << rep << " " << alt;
  }
}

// --- inverse error functions ---------------------------------------------------

TEST(Erfinv, SpecialValues) {
  EXPECT_EQ(erfcinv(1), 0.0);
  EXPECT_NEAR(erfinv(0.5), 0.4769362762044699, 1e-15);
  // At both ends erfinv is expected to return 0, whereas erfcinv gives infinities at its ends 0
  // and 2 and NaN outside them.
  EXPECT_EQ(erfinv(1), 0.0);
  EXPECT_EQ(erfinv(-1), 0.0);
  EXPECT_EQ(erfinv(0), 0.0);
  EXPECT_EQ(erfcinv(0), kInf);
  EXPECT_EQ(erfcinv(2), -kInf);
  EXPECT_TRUE(std::isnan(erfcinv(-0.5)));
  EXPECT_TRUE(std::isnan(erfcinv(2.5)));
}

TEST(Erfinv, AgreesWithBoostOverEveryRange) {
  std::vector<double> xs;
  for (double x = -0.99999; x < 1; x += 0.00037) xs.push_back(x);
  // Closes in on 1 and -1 geometrically. t stays above 1e-16, more than half the spacing of
  // doubles just below 1, so 1 - t never rounds to 1 itself.
  for (double t = 1e-3; t > 1e-16; t /= 3.1) {
    xs.push_back(1 - t);
    xs.push_back(-(1 - t));
  }
  xs.push_back(0.8);
  // Each limit is tested together with the very next double, so a jump between neighbouring values
  // would show. The list for erfcinv repeats them as 1 - 0.8 = 0.2 and 1 - 0.9975 = 0.0025.
  xs.push_back(std::nextafter(0.8, 1));
  xs.push_back(0.9975);
  xs.push_back(std::nextafter(0.9975, 1));
  xs.push_back(std::nextafter(1.0, 0));
  for (double x : xs) {
    if (x == 0) continue;
    double ref = boost::math::erf_inv(x);
    EXPECT_NEAR(erfinv(x), ref, 4e-16 * std::fabs(ref) + 1e-300) << x;
    EXPECT_NEAR(std::erf(erfinv(x)), x, 4e-16 * std::max(1.0, std::fabs(x)));
  }
  std::vector<double> ys;
  // Tiny arguments are reached only through erfcinv: 1 - 1e-305 is already 1 in a double, so
  // erfinv can't express them.
  for (double y = 1e-305; y < 0.3; y *= 1.9) ys.push_back(y);
  for (double y = 0.01; y < 1.99; y += 0.0071) ys.push_back(y);
  for (double y : {0.2, 0.0025, std::nextafter(0.0025, 0.0), 5e-16, std::nextafter(5e-16, 0.0), 1.8, 1.9975,
                   2 - 4.440892098500626e-16})
    ys.push_back(y);
  for (double y : ys) {
    // At 1 the reference is 0 and a relative tolerance would shrink to nothing; SpecialValues
    // checks that point exactly.
    if (y == 1) continue;
    double ref = boost::math::erfc_inv(y);
    EXPECT_NEAR(erfcinv(y), ref, 6e-16 * std::fabs(ref)) << y;
    if (y < 1) {
      // erfc changes by a factor 2z^2 faster than its argument in the tail.
      double z = erfcinv(y);
      EXPECT_NEAR(std::erfc(z), y, y * (1e-14 + 1e-15 * 2 * z * z)) << y;
    }
  }
}

// --- shared tables -------------------------------------------------------------

TEST(QualityTables, Values) {
  EXPECT_EQ(quality_error_table<double>[0], 1.0);
  EXPECT_EQ(quality_error_table<double>[10], 0.1);
  for (int q = 0; q < quality_error_table_size; ++q) {
    double e = (double)std::pow(10.0L, -q / 10.0L);
    EXPECT_NEAR(quality_error_table<double>[q], e, 4e-15 * e);  // rounded exponent -q/10
    // Single-precision power of a rounded single-precision exponent.
    EXPECT_NEAR(quality_error_table<float>[q], e, 4e-6 * e);
  }
  EXPECT_EQ(phredErrorTable, quality_error_table<double>);
}

TEST(QualityTables, MatchToMatch) {
  EXPECT_EQ(match_to_match_max_qual, 254);
  EXPECT_EQ(match_to_match_index(254, 254), match_to_match_table_size - 1);
  // The chance that neither error occurs is taken as 1 minus their sum, with 0 as the floor. Two
  // qualities of 10 give 1 - (0.1 + 0.1) = 0.8.
  auto expect = [](int lo, int hi) {
    long double s = std::pow(10.0L, -lo / 10.0L);
    if (hi - lo <= 80) s += std::pow(10.0L, -hi / 10.0L);
    return s >= 1 ? 0.0L : 1 - s;
  };
  // Only pairs with lo <= hi are visited, 255 * 256 / 2 = 32640 in all.
  for (int hi = 0; hi <= 254; ++hi)
    for (int lo = 0; lo <= hi; ++lo) {
      long double e = expect(lo, hi);
      ASSERT_NEAR(match_to_match_table<double>[match_to_match_index(lo, hi)], (double)e, 1e-15) << lo << " " << hi;
      ASSERT_NEAR(match_to_match_table<float>[match_to_match_index(lo, hi)], (double)e, 2e-7) << lo << " " << hi;
    }
  EXPECT_EQ(match_to_match_table<double>[match_to_match_index(0, 0)], 0.0);
  EXPECT_EQ(match_to_match_table<double>[match_to_match_index(2, 3)], 0.0);  // 0.63 + 0.50 >= 1
  // hi - lo = 81 leaves the smaller error out; 80 keeps it.
  EXPECT_EQ(match_to_match_table<double>[match_to_match_index(10, 91)], 1 - std::pow(10.0, -1.0));
  EXPECT_NE(match_to_match_table<double>[match_to_match_index(10, 90)], 1 - std::pow(10.0, -1.0));
}

// --- growth of the log10 caches while other threads read them --------------------

TEST(Log10Tables, ConcurrentGrowthAndReads) {
  std::atomic<bool> stop{false};
  // Readers count wrong values in an atomic, and the total is checked once after they have joined,
  // which keeps a broken table from flooding the output.
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load(std::memory_order_relaxed)) {
        // Starts at 1, since log10(0) is -infinity and the subtraction would give NaN, which never
        // compares greater than the tolerance.
        int n = 1 + rng() % 6000;
        if (std::fabs(log10_int(n) - std::log10((double)n)) > 1e-12) ++bad;
        int sign;
        if (std::fabs(log10_factorial(n) - lgamma_r(n + 1.0, &sign) / std::log(10.0)) > 1e-9 * n) ++bad;
        if (std::fabs(log10_int_f(n) - std::log10((float)n)) > 1e-5f) ++bad;
        int size = 0;
        // The pointer and the size belong together: a reader may use the table up to this size
        // even while another thread grows the cache.
        const double* tab = log10_int_table(&size);
        // Entry 0 is skipped because it holds -infinity. The factorial table below can start at 0,
        // as log10(0!) is 0.
        int i = 1 + rng() % (size - 1);
        if (std::fabs(tab[i] - std::log10((double)i)) > 1e-12) ++bad;
        const double* fact = log10_factorial_table(&size);
        i = rng() % size;
        // Table and function must agree exactly here, even if the cache grew between the two
        // reads.
        if (fact[i] != log10_factorial(i)) ++bad;
      }
    });
  std::vector<std::thread> growers;
  for (int t = 0; t < 2; ++t)
    growers.emplace_back([t] {
      // Both threads ask for interleaved sizes, 202, 299 and so on against 203, 300, so they
      // compete to grow the same caches. The last requests are 5925 and 5926, which is why at
      // least 5900 entries are expected afterwards.
      for (int n = 202 + t; n < 6000; n += 97) {
        extend_log10_caches(n);
        extend_log10_caches_f(n);
      }
    });
  // The growers are joined before stop is set, so readers keep running through the whole growth.
  for (auto& g : growers) g.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  int size = 0;
  log10_int_table(&size);
  EXPECT_GE(size, 5900);
  extend_log10_caches(10);  // never shrinks
  int size2 = 0;
  log10_int_table(&size2);
  EXPECT_EQ(size2, size);
  // 5990 lies beyond the last size requested by the growers, so the result must be right whether
  // or not it is cached.
  EXPECT_NEAR(log10_factorial(5990), exact_log10_factorial(5990), 1e-9);
}

}  // namespace
