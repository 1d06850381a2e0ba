/*
 * Checks medians, percentiles, standard deviation and rank selection against hand-worked values,
 * an expected error text and a brute-force reference. The small cases go through one helper that
 * picks the function to call, while the random test sorts a copy and recomputes the expected
 * values from it. Most comparisons are exact, so the reference formulas have to round just as the
 * tested code does.
 */
#include "algo/cnv/order_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/lcg_random.h"

namespace {

struct Case {
  std::vector<double> values;
  double p;  // NaN: the median
  double expected;
};

double run(std::vector<double> v, double p) {
  return std::isnan(p) ? median(v.data(), int(v.size()), false) : percentile(v.data(), int(v.size()), false, p);
}

TEST(OrderStats, MediansAndPercentilesOfSmallArrays) {
  const double M = std::nan("");
  // A percentile sits at position (n + 1) * p / 100 of the sorted values, counted from 1. For n =
  // 4 and p = 25 that is 1.25, a quarter of the way from 1 to 2; p = 80 gives 4, the last value,
  // and p = 10 gives 0.5, which clamps to the first.
  const std::vector<Case> cases = {
      {{5}, M, 5},          {{3, 1}, M, 2},           {{4, 1, 3, 2}, M, 2.5},
      {{1, 2, 3, 4}, 25, 1.25}, {{1, 2, 3, 4}, 50, 2.5}, {{1, 2, 3, 4}, 80, 4},
      {{1, 2, 3, 4}, 10, 1},    {{1, 2, 3, 4}, 0, 1},    {{1, 2, 3, 4}, -7, 1},
      {{1, 2, 3, 4}, 100, 4},   {{1, 2, 3, 4}, 250, 4},  {{7}, 33, 7},
      {{7}, 0, 7},              {{7}, 100, 7},           {{2, 2, 2, 1, 2}, M, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.values, c.p), c.expected) << "p=" << c.p << " n=" << c.values.size();
}

TEST(OrderStats, StandardDeviation) {
  const double v[] = {2, 4, 4, 4, 5, 5, 7, 9};
  // The mean is 5 and the squared deviations sum to 32, so the result is sqrt(32 / 7). The divisor
  // is n - 1, which leaves a single value without a result.
  EXPECT_EQ(standardDeviation(v, 8), 2.138089935299395);
  EXPECT_TRUE(std::isnan(standardDeviation(v, 1)));
}

TEST(OrderStats, EmptyRangesAreRejected) {
  double v[] = {1, 2};
  auto expectPartitionError = [](auto fn) {
    try {
      fn();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Failed to perform array partition.");
    }
  };
  expectPartitionError([&] { median(v, 0, false); });
  expectPartitionError([&] { percentile(v, 0, true, 50); });
  expectPartitionError([&] { selectKth(v, 1, 1, 1); });
  expectPartitionError([&] { partitionArray(v, 0, 1, 2); });
}

TEST(OrderStats, NanAmongValuesGivesNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::vector<double> v : {std::vector<double>{nan}, {1, nan, 3}, {nan, 1, 2, 3}, {4, 3, 2, nan}}) {
    EXPECT_TRUE(std::isnan(median(v.data(), int(v.size()), false)));
    EXPECT_TRUE(std::isnan(percentile(v.data(), int(v.size()), true, 30)));
  }
}

TEST(OrderStats, CopyLeavesInputAndInPlaceKeepsValues) {
  std::vector<double> v = {9, 1, 8, 2, 7, 3, 6, 4, 5, 0};
  const std::vector<double> original = v;
  EXPECT_EQ(median(v.data(), int(v.size()), false), 4.5);
  EXPECT_EQ(v, original);
  EXPECT_EQ(percentile(v.data(), int(v.size()), false, 50), 4.5);
  EXPECT_EQ(v, original);
  EXPECT_EQ(vectorMedian(v, 5), 7);
  EXPECT_EQ(medianOfCopy(v.data(), 3), 8);
  EXPECT_EQ(v, original);
  EXPECT_EQ(median(v.data(), int(v.size()), true), 4.5);
  // The in-place call may reorder v, so only the sorted contents can be compared.
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> sortedOriginal = original;
  std::sort(sortedOriginal.begin(), sortedOriginal.end());
  EXPECT_EQ(sorted, sortedOriginal);
}

// Against the order statistics read off a sorted copy, on arrays with many
// ties (values drawn from a small range) and without.
TEST(OrderStats, MatchSortedCopyOnRandomArrays) {
  LcgRandom rng(2024);
  const double ps[] = {0, 1, 5, 25, 33.3, 50, 75, 90, 99, 100};
  for (int trial = 0; trial < 1000; ++trial) {
    const int n = 1 + int(rng.nextDouble() * (trial % 10 == 0 ? 5000 : 300));
    // Three possible values force heavy ties, n values give some, and 2^30 give almost none.
    const int distinct = trial % 3 == 0 ? 3 : (trial % 3 == 1 ? n : 1 << 30);
    std::vector<double> v(n);
    for (double& x : v) x = double(int(rng.nextDouble() * distinct)) - distinct / 2.0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const double expectedMedian = n % 2 ? s[(n - 1) / 2] : (s[n / 2] + s[n / 2 - 1]) * 0.5;
    ASSERT_EQ(vectorMedian(v, n), expectedMedian) << "trial " << trial;
    for (double p : ps) {
      double expected;
      const double pos = p >= 100 ? n : (n + 1) * p / 100;
      const int d = int(std::floor(pos));
      // d is the 1-based rank at or below pos, and d >= n must be caught before s[d] is read. With
      // n = 10 and p = 99, pos is 10.89 and the last value is taken.
      if (p <= 0 || d <= 0)
        expected = s[0];
      else if (d >= n)
        expected = s[n - 1];
      else
        expected = (s[d] - s[d - 1]) * (pos - d) + s[d - 1];
      ASSERT_EQ(vectorPercentile(v, n, p), expected) << "trial " << trial << " p " << p;
    }
    // selectKth leaves the range partitioned around the selected rank.
    std::vector<double> w = v;
    const int k = int(rng.nextDouble() * n);
    ASSERT_EQ(selectKth(w.data(), 0, n, k), s[k]);
    // Values tied with s[k] may fall on either side, hence the inclusive comparisons.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(i <= k ? w[i] <= s[k] : w[i] >= s[k]) << trial << " " << i;
  }
}

}  // namespace
