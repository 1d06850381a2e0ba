// Brent's derivative-free search (golden section with parabolic steps) for
// the maximum or minimum of a function of one variable on a closed interval.
// The best point evaluated is returned both on convergence and when the step
// limit is reached; reaching the limit is not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

// 0 maximises, anything else minimises.
using GoalType = int;
constexpr GoalType kMaximize = 0;
constexpr GoalType kMinimize = 1;

class BrentOptimizer {
 public:
  BrentOptimizer(int32_t maxIterations, double relativeThreshold, double absoluteThreshold)
      : maxIterations(maxIterations), relativeThreshold(relativeThreshold), absoluteThreshold(absoluteThreshold) {}
  virtual ~BrentOptimizer() = default;

  // (point, f(point)). Bounds in either order; the start point is used as it
  // is. maxIterations below 1 means no step limit: the search then also ends
  // once its working point is NaN, which could never converge. An empty f
  // throws std::bad_function_call before any evaluation.
  std::pair<double, double> optimize(const std::function<double(double)>& f, GoalType goal, double lo, double hi,
                                     double start) const;

  int32_t maxIterations;
  double relativeThreshold;
  double absoluteThreshold;
};

// Equal within one unit in the last place; +0 and -0 are equal, and values of
// opposite sign only when together they lie within one unit of zero.
bool ulpEquals(double x, double y);

// The allele-fraction model's process-wide optimiser {1000, 0.001, 0.001}.
BrentOptimizer& alleleFractionOptimizer();
