/*
 * Checks a bounded one-dimensional search for a maximum or minimum, by its result and by the
 * points it visits. Recorder wraps a function and logs each argument, so the tests can count
 * evaluations and compare whole search paths. optimize() takes the function, the goal, two bounds
 * and a start, and returns the best point with its value.
 */
#include "algo/cnv/brent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

struct Recorder {
  std::function<double(double)> f;
  std::vector<double> points;
  std::function<double(double)> fn() {
    // The lambda keeps a pointer to this Recorder, which must outlive the returned function.
    // Points pile up over calls, so each search gets a new Recorder.
    return [this](double x) {
      points.push_back(x);
      return f(x);
    };
  }
};

// The log-likelihood of 12 hits in 60 trials without its constant; its peak is at 12 / 60 = 0.2.
double logLik(double p) { return 12 * std::log(p) + 48 * std::log(1 - p); }

TEST(Brent, SingleStepReturnsStartOnTie) {
  Recorder r{[](double) { return 3.0; }};
  BrentOptimizer opt(1, 0.001, 0.001);
  const auto [x, y] = opt.optimize(r.fn(), kMaximize, 0, 1, 0.25);
  // One evaluation at the start and one for the single step allowed.
  EXPECT_EQ(r.points.size(), 2u);
  EXPECT_EQ(x, 0.25);
  EXPECT_EQ(y, 3.0);

  Recorder better{[](double x) { return x; }};
  const auto res = opt.optimize(better.fn(), kMaximize, 0, 1, 0.25);
  ASSERT_EQ(better.points.size(), 2u);
  EXPECT_EQ(res.first, better.points[1]);
  EXPECT_GT(res.first, 0.25);
}

TEST(Brent, ConstantFunctionReturnsStart) {
  Recorder r{[](double) { return -2.0; }};
  const auto [x, y] = alleleFractionOptimizer().optimize(r.fn(), kMaximize, 0, 0.5, 0.3);
  EXPECT_EQ(x, 0.3);
  EXPECT_EQ(y, -2.0);
  EXPECT_LT(r.points.size(), 100u);
}

TEST(Brent, BoundOrderAndGoalDoNotChangeTheSearch) {
  BrentOptimizer opt(1000, 0.001, 0.001);
  Recorder ordered{logLik}, swapped{logLik}, minimised{[](double p) { return -logLik(p); }};
  const auto a = opt.optimize(ordered.fn(), kMaximize, 0, 0.5, 0.45);
  const auto b = opt.optimize(swapped.fn(), kMaximize, 0.5, 0, 0.45);
  const auto c = opt.optimize(minimised.fn(), kMinimize, 0, 0.5, 0.45);
  // Exact equality of the visited points: bounds must be sorted first, and minimising the negated
  // function must take the same decisions.
  EXPECT_EQ(ordered.points, swapped.points);
  EXPECT_EQ(ordered.points, minimised.points);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c.first, a.first);
  EXPECT_EQ(c.second, -a.second);
}

TEST(Brent, BinomialLikelihoodConverges) {
  Recorder r{logLik};
  const auto [x, y] = alleleFractionOptimizer().optimize(r.fn(), kMaximize, 0, 0.5, 0.45);
  // Twice the relative and absolute tolerance together, about 2 * (0.0002 + 0.001) = 0.0024 near
  // 0.2.
  const double tol2 = 2 * (0.001 * std::fabs(x) + 0.001);
  EXPECT_NEAR(x, 0.2, tol2);
  EXPECT_EQ(y, logLik(x));
  EXPECT_LT(r.points.size(), 50u);
  // lo = hi is a valid interval.
  Recorder point{logLik};
  EXPECT_EQ(alleleFractionOptimizer().optimize(point.fn(), kMaximize, 0.3, 0.3, 0.3).first, 0.3);
}

TEST(Brent, NanHandling) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN start runs to the step limit and returns a NaN point.
  Recorder r{logLik};
  BrentOptimizer limited(40, 0.001, 0.001);
  const auto res = limited.optimize(r.fn(), kMaximize, 0, 0.5, nan);
  // The start plus 40 steps.
  EXPECT_EQ(r.points.size(), 41u);
  EXPECT_TRUE(std::isnan(res.first));
  EXPECT_TRUE(std::isnan(res.second));
  // Without a step limit it ends as well.
  Recorder u{logLik};
  BrentOptimizer unlimited(0, 0.001, 0.001);
  EXPECT_TRUE(std::isnan(unlimited.optimize(u.fn(), kMaximize, 0, 0.5, nan).first));
  EXPECT_LT(u.points.size(), 5u);
  // A NaN value at the start gives way to the first step's point.
  Recorder s{[nan](double x) { return x == 0.45 ? nan : -1.0; }};
  const auto first = limited.optimize(s.fn(), kMaximize, 0, 0.5, 0.45);
  ASSERT_GE(s.points.size(), 2u);
  EXPECT_EQ(first.first, s.points[1]);
  EXPECT_EQ(first.second, -1.0);
}

TEST(Brent, EmptyFunctionThrows) {
  // Calling an empty std::function throws this by itself.
  EXPECT_THROW(alleleFractionOptimizer().optimize({}, kMaximize, 0, 1, 0.5), std::bad_function_call);
}

TEST(Brent, UlpEquality) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double x, y;
    bool equal;
  };
  // Values are equal when they are at most one representable step apart. Both zeros count as one
  // point, so -tiny and tiny are two steps apart and differ.
  const Case cases[] = {
      {0.0, -0.0, true},
      {-0.0, 0.0, true},
      {0.0, tiny, true},
      {-tiny, 0.0, true},
      {-0.0, tiny, true},
      {-tiny, tiny, false},
      {tiny, -tiny, false},
      {-0.0, 2 * tiny, false},
      {1.0, std::nextafter(1.0, 2.0), true},
      {1.0, std::nextafter(std::nextafter(1.0, 2.0), 2.0), false},
      {-1.0, std::nextafter(-1.0, -2.0), true},
      {-1.0, 1.0, false},
      {0.5, 0.5, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ulpEquals(c.x, c.y), c.equal) << c.x << " " << c.y;
}

}  // namespace
