#include "algo/cnv/order_stats.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/lcg_random.h"

namespace {

const char kPartitionError[] = "Failed to perform array partition.";

// The pivot seed is fixed: the result does not depend on it, and a fixed seed
// keeps the running time of a given input repeatable.
constexpr int64_t kPivotSeed = 0x5EEDC0DE;

bool anyNan(const double* values, int n) {
  for (int i = 0; i < n; ++i)
    if (std::isnan(values[i])) return true;
  return false;
}

// After selectKth(values, 0, n, k) the values before k are all <= s[k]; the
// largest of them is s[k - 1], so the second rank needs no second selection.
double maxOf(const double* values, int lo, int end) {
  double m = values[lo];
  for (int i = lo + 1; i < end; ++i)
    if (values[i] > m) m = values[i];
  return m;
}

double minOf(const double* values, int lo, int end) {
  double m = values[lo];
  for (int i = lo + 1; i < end; ++i)
    if (values[i] < m) m = values[i];
  return m;
}

// Runs fn on `values` itself or on a private copy.
template <typename Fn>
double onValues(double* values, int n, bool inPlace, Fn fn) {
  if (n <= 0) throw std::invalid_argument(kPartitionError);
  if (anyNan(values, n)) return std::nan("");
  if (inPlace) return fn(values);
  std::unique_ptr<double[]> copy(new double[n]);
  std::copy(values, values + n, copy.get());
  return fn(copy.get());
}

}  // namespace

int partitionArray(double* values, int lo, int hi, int pivotIndex) {
  if (pivotIndex < lo || pivotIndex > hi) throw std::invalid_argument(kPartitionError);
  const double v = values[pivotIndex];
  if (std::isnan(v)) return pivotIndex;
  if (lo >= hi) return hi;
  int i = lo, j = hi;
  double a = values[i], b = values[j];
  for (;;) {
    // The pivot value itself stops both scans, so neither leaves [lo, hi].
    while (a < v) a = values[++i];
    while (b > v) b = values[--j];
    if (a != b) {
      if (i >= j) return j;
      values[i] = b;
      values[j] = a;
      std::swap(a, b);
      continue;
    }
    if (i >= j) return j;
    // Both ends hold the pivot value: step over the run of equal values from
    // both sides in turn, so long runs of ties do not stall the partition.
    for (;;) {
      if (--j <= i) return j;
      b = values[j];
      if (b != a) break;
      if (j <= ++i) return j;
      a = values[i];
      if (a != b) break;
    }
  }
}

double selectKth(double* values, int lo, int end, int k, LcgRandom& rng) {
  int last = end - 1;
  for (;;) {
    if (last == lo) return values[last];
    if (last < lo) throw std::invalid_argument(kPartitionError);
    const uint32_t span = uint32_t(last - lo) + 1;
    const int pivot = lo + int(uint32_t(rng.next(31)) % span);
    const int p = partitionArray(values, lo, last, pivot);
    if (std::isnan(values[p])) return values[p];
    if (p == k) return values[p];
    if (p > k)
      last = p - 1;
    else
      lo = p + 1;
  }
}

double selectKth(double* values, int lo, int end, int k) {
  LcgRandom rng(kPivotSeed);
  return selectKth(values, lo, end, k, rng);
}

double median(double* values, int n, bool inPlace) {
  return onValues(values, n, inPlace, [n](double* v) {
    LcgRandom rng(kPivotSeed);
    if (n % 2 == 1) return selectKth(v, 0, n, (n - 1) / 2, rng);
    const double a = selectKth(v, 0, n, n / 2, rng);
    const double b = maxOf(v, 0, n / 2);
    return (a + b) * 0.5;
  });
}

double percentile(double* values, int n, bool inPlace, double p) {
  if (std::isnan(p) && n > 0) return p;
  return onValues(values, n, inPlace, [n, p](double* v) {
    LcgRandom rng(kPivotSeed);
    if (p <= 0) return selectKth(v, 0, n, 0, rng);
    const double pos = p >= 100 ? double(n) : double(n + 1) * p / 100;
    const double fl = std::floor(pos);
    if (fl <= 0) return selectKth(v, 0, n, 0, rng);
    if (fl >= n) return selectKth(v, 0, n, n - 1, rng);
    const int d = int(fl);
    const double lo = selectKth(v, 0, n, d - 1, rng);
    const double hi = minOf(v, d, n);
    return (hi - lo) * (pos - d) + lo;
  });
}

double medianOfCopy(const double* values, int n) { return median(const_cast<double*>(values), n, false); }

double vectorMedian(const std::vector<double>& v, int n) {
  return median(const_cast<double*>(v.data()), n, false);
}

double vectorPercentile(const std::vector<double>& v, int n, double p) {
  return percentile(const_cast<double*>(v.data()), n, false, p);
}

double standardDeviation(const double* values, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / n;
  double sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = values[i] - mean;
    sq += d * d;
  }
  return std::sqrt(sq / (n - 1));
}
