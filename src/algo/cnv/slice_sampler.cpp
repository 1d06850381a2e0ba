/*
 * Moves a value to a random new one under a log density. A random level below the density at the
 * current point defines the slice; an interval around that point is doubled outwards, then shrunk
 * by each rejected draw. The second function supplies a starting width.
 */
#include "algo/cnv/slice_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kMargin = 1e-10;
constexpr int kMaxDoublings = 16;
constexpr int kMaxProposals = 100;

}  // namespace

double sliceSample(Random48& rng, const LogDensity& logDensity, double lower, double upper, double current,
                   double width) {
  const double minusInf = -std::numeric_limits<double>::infinity();
  const double x0 = std::min(upper - kMargin, std::max(lower + kMargin, current));
  // Subtracting an Exp(1) variate equals multiplying the density by a uniform number, but in logs,
  // where tiny densities do not underflow.
  const double level = logDensity(x0) - exponentialVariate(1.0, rng);

  double L = x0 - rng.nextDouble() * width;
  double R = L + width;
  double fL = L > lower ? logDensity(L) : minusInf;
  double fR = R < upper ? logDensity(R) : minusInf;

  for (int i = 0; i < kMaxDoublings && (fL > level || fR > level); ++i) {
    const double span = R - L;
    if (rng.nextBoolean()) {
      L -= span;
      fL = L > lower ? logDensity(L) : minusInf;
    } else {
      R += span;
      fR = R < upper ? logDensity(R) : minusInf;
    }
  }

  double x1 = L + rng.nextDouble() * (R - L);
  for (int i = 0; i < kMaxProposals; ++i) {
    if (lower < x1 && x1 < upper && logDensity(x1) > level) break;
    if (x1 < x0)
      L = x1;
    else
      R = x1;
    x1 = L + rng.nextDouble() * (R - L);
  }
  return std::min(upper - kMargin, std::max(lower + kMargin, x1));
}

double estimateSliceWidth(const LogDensity& logDensity, double x) {
  // At x = 0 the step h is 0, so d2 is 0/0, a NaN; it fails the d2 < 0 test and the fallback
  // returns 0.
  const double h = std::min(0.5 * std::fabs(x), 1e-6);
  const double fPlus = logDensity(x + h);
  const double f0 = logDensity(x);
  const double fMinus = logDensity(x - h);
  const double d2 = (fPlus - 2 * f0 + fMinus) / (h * h);
  if (d2 < 0) return std::sqrt(-1 / d2);
  return std::fabs(x) / 10;
}
