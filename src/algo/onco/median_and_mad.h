// Median and median absolute deviation of read-position offsets, shared by
// the tumor-normal callers' read-position statistics.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Sorts `values` ascending in place. An empty list gives (-1, -1). An even
// count halves the sum of the two middle values in single precision; the
// deviation (the median of |median - v|, the mean of the two middle ones for
// an even count) is computed in double precision.
std::pair<double, double> medianAndMad(std::vector<uint64_t>& values);
