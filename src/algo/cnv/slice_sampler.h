// One univariate slice-sampling update with interval doubling (at most 16
// doublings) and shrinkage (at most 100 evaluated proposals) on an open
// interval, and a step width from the log-density's curvature.
#pragma once

#include <functional>

#include "algo/cnv/random_variates.h"

using LogDensity = std::function<double(double)>;

// The new value, within [lower + 1e-10, upper - 1e-10]. Points on or beyond a
// bound count as outside the slice and are never evaluated.
double sliceSample(Random48& rng, const LogDensity& logDensity, double lower, double upper, double current,
                   double width);

// sqrt(-1 / f'') by a central difference when the log-density is concave at
// x, else |x| / 10 (so 0 at x = 0).
double estimateSliceWidth(const LogDensity& logDensity, double x);
