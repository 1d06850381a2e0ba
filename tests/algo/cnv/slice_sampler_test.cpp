#include "algo/cnv/slice_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(SliceSampler, StartIsClampedIntoOpenBounds) {
  std::vector<double> calls;
  Random48 rng(42);
  const LogDensity flat = [&](double x) {
    calls.push_back(x);
    return 0.0;
  };
  const double x = sliceSample(rng, flat, 0, 5, 0, 1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], 1e-10);
  EXPECT_GE(x, 1e-10);
  EXPECT_LE(x, 5 - 1e-10);
}

TEST(SliceSampler, ZeroWidthKeepsValue) {
  Random48 rng(3);
  const LogDensity gauss = [](double x) { return -x * x; };
  EXPECT_EQ(sliceSample(rng, gauss, -10, 10, 1.75, 0), 1.75);
}

// NaN makes the slice level NaN: no doubling, every proposal rejected, and
// the 101st proposal returned unevaluated. The draws are the exponential
// variate's, one for the interval and one per proposal.
TEST(SliceSampler, NanDensityReturnsHundredAndFirstProposal) {
  int calls = 0;
  const LogDensity nanDensity = [&](double) {
    ++calls;
    return std::numeric_limits<double>::quiet_NaN();
  };
  Random48 rng(11), expected(11);
  const double x = sliceSample(rng, nanDensity, -1e9, 1e9, 0.5, 1.0);
  EXPECT_EQ(calls, 1 + 2 + 100);
  exponentialVariate(1.0, expected);
  for (int i = 0; i < 1 + 101; ++i) expected.nextDouble();
  EXPECT_EQ(rng.state(), expected.state());
  EXPECT_LT(std::fabs(x - 0.5), 1.0);
}

TEST(SliceSampler, WidthEstimate) {
  struct Case {
    LogDensity f;
    double x, width, tolerance;
  };
  const Case cases[] = {
      {[](double x) { return -x * x; }, 0.0, 0.0, 0.0},
      {[](double x) { return x * x; }, 3.0, 0.3, 0.0},
      {[](double) { return 1.0; }, -4.0, 0.4, 0.0},
      {[](double x) { return -(x - 1) * (x - 1) / (2 * 0.09); }, 1.1, 0.3, 1e-3},
  };
  for (const Case& c : cases) EXPECT_NEAR(estimateSliceWidth(c.f, c.x), c.width, c.tolerance) << c.x;
}

// Chained updates of a Beta(3, 7) log-density reproduce its mean and
// variance; no evaluation ever falls on or beyond a bound.
TEST(SliceSampler, SamplesBetaDistribution) {
  bool outside = false;
  const LogDensity beta = [&](double x) {
    if (!(x > 0 && x < 1)) outside = true;
    return 2 * std::log(x) + 6 * std::log(1 - x);
  };
  Random48 rng(42);
  double x = 0.5;
  const double width = estimateSliceWidth(beta, x);
  const int n = 20000;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    x = sliceSample(rng, beta, 0, 1, x, width);
    sum += x;
    sq += x * x;
  }
  const double mean = sum / n, var = sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.3, 0.01);
  EXPECT_NEAR(var, 0.0191, 0.002);
  EXPECT_FALSE(outside);
}

}  // namespace
