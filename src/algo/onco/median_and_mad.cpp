/*
 * Sorts the offsets and takes their middle, then does the same with their distances from it.
 */
#include "algo/onco/median_and_mad.h"

#include <algorithm>
#include <cmath>

std::pair<double, double> medianAndMad(std::vector<uint64_t>& v) {
  if (v.empty()) return {-1.0, -1.0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size(), mid = n / 2;
  // For 1, 2, 4, 9 this is 6 / 2 = 3; the deviations 1, 1, 2, 6 then give 1.5.
  const double median = n % 2 ? double(v[mid]) : double(float(v[mid - 1] + v[mid]) / 2.0f);
  std::vector<double> dev(n);
  for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(median - double(v[i]));
  std::sort(dev.begin(), dev.end());
  const double mad = n % 2 ? dev[mid] : (dev[mid - 1] + dev[mid]) / 2.0;
  return {median, mad};
}
