// Signal preparation before segmentation (log2, contig runs, outlier
// smoothing, trimmed SD, stopping boundary) and the calls after it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/math/distributions/normal.hpp>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/segments.h"

namespace {

// Trimmed SD of neighbour differences, inflated to estimate the SD of a
// normal signal from the kept share of differences.
double trimmedDifferenceSD(const double* x, int32_t n, double t) {
  if (n < 2) return 0;
  // For n = 101 and t = 0.025, the 95 smallest of 100 differences are kept.
  const int32_t keep = int32_t(std::lround((n - 1) * (1 - 2 * t)));
  // Zero kept differences would mean a division by zero in the sum below.
  if (keep <= 0) return 0;
  const boost::math::normal_distribution<double> normal(0.0, 1.0);
  const double a = boost::math::quantile(normal, 1 - t);
  double inflation = 0;
  // Midpoint rule over 10000 cells from -a to a, giving the variance of a standard normal cut off
  // at those points. At t = 0.025, a is about 1.96 and the result about 0.76, so the factor is
  // about 1.32.
  for (int i = 0; i <= 19998; i += 2) {
    const double x0 = i * a / 10000 + (a / 10000 - a);
    const double phi = std::exp(-x0 * x0 / 2) / 2.5066282746310002;
    inflation += phi * x0 * x0 / (1 - 2 * t) * 2 * a / 10000;
  }
  const double factor = 1 / inflation;
  std::vector<double> d(size_t(n) - 1);
  for (int32_t i = 0; i + 1 < n; ++i) d[size_t(i)] = std::fabs(x[i + 1] - x[i]);
  // Sorting moves the largest differences, such as jumps between levels, to the end, where the sum
  // leaves them out.
  std::sort(d.begin(), d.end());
  double sum = 0;
  // The 0.5 is there because the difference of two independent values has twice the variance of
  // one.
  for (int32_t i = 0; i < keep && i < n - 1; ++i) sum += d[size_t(i)] * d[size_t(i)] * 0.5 / keep;
  return std::sqrt(factor * sum);
}

}  // namespace

// Values that are not positive have no logarithm, so they are dropped together with their targets.
// signal, targets and probeCount change together to keep one index valid for all.
void Segments::toLog2() {
  int32_t positive = 0;
  for (int32_t i = 0; i < probeCount; ++i)
    if (signal[size_t(i)] > 0) ++positive;
  if (positive == probeCount) {
    for (int32_t i = 0; i < probeCount; ++i) signal[size_t(i)] = std::log2(signal[size_t(i)]);
    return;
  }
  std::unique_ptr<double[]> kept(new double[size_t(positive)]);
  std::vector<const TargetInterval*> keptTargets;
  keptTargets.reserve(size_t(positive));
  for (int32_t i = 0; i < probeCount; ++i) {
    if (signal[size_t(i)] > 0) {
      // The size of keptTargets serves as the write index, so the value must be stored before the
      // target is appended.
      kept[keptTargets.size()] = std::log2(signal[size_t(i)]);
      keptTargets.push_back(targets[size_t(i)]);
    }
  }
  signal = std::move(kept);
  targets = std::move(keptTargets);
  probeCount = positive;
}

void Segments::buildContigRuns() {
  contigRuns.clear();
  for (int32_t i = 0; i < probeCount; ++i) {
    const char* c = targets[size_t(i)]->contig;
    if (contigRuns.empty() || contigRuns.back().name != c)
      contigRuns.push_back({c, 1});
    else
      ++contigRuns.back().count;
  }
  // An empty signal still gets one run of length zero, so the list is never empty.
  if (contigRuns.empty()) contigRuns.push_back({"", 0});
}

double Segments::trimmedSD(double trim) const {
  return trimmedDifferenceSD(signal.get(), probeCount, trim < 0 ? params.trim : trim);
}

void Segments::smoothOutliers() {
  const double sigma = trimmedDifferenceSD(signal.get(), probeCount, 0.025);
  const double outlier = outlierScale * sigma;
  const double margin = smoothingScale * sigma;
  const int32_t region = smoothingRegion;
  const double* x = signal.get();
  // Results go to a copy, so a smoothed value does not influence how its neighbours are judged.
  std::unique_ptr<double[]> out(new double[size_t(probeCount)]);
  std::copy(x, x + probeCount, out.get());
  std::vector<double> window;
  int32_t b = 0;
  for (const ContigRun& run : contigRuns) {
    const int32_t e = b + run.count;
    for (int32_t i = b; i < e; ++i) {
      // The window is clipped to the contig's own run.
      const int32_t lo = std::max(b, i - region), hi = std::min(e - 1, i + region);
      // A target alone on its contig has no neighbourhood to be judged by.
      if (lo == hi) continue;
      bool near = false, above = true, below = true;
      for (int32_t l = lo; l <= hi && !near; ++l) {
        if (l == i) continue;
        if (std::fabs(x[i] - x[l]) <= outlier) near = true;
        if (!(x[i] > x[l])) above = false;
        if (!(x[i] < x[l])) below = false;
      }
      // A value changes only if it lies beyond all its neighbours on one side and farther than
      // `outlier` from each. With outlier 1 and margin 0.5, the 5 in 0, 0, 5, 0, 0 becomes 0.5.
      if (near || (!above && !below)) continue;
      window.assign(x + lo, x + hi + 1);
      const double med = median(window.data(), int(window.size()), true);
      out[size_t(i)] = above ? med + margin : med - margin;
    }
    b = e;
  }
  signal = std::move(out);
}

// The order matters: toLog2 may drop targets, so runs are counted after it; smoothing needs those
// runs; and the SD is taken from the smoothed signal.
void Segments::prepare(bool smooth, bool log2) {
  if (log2) toLog2();
  buildContigRuns();
  if (smooth) smoothOutliers();
  trimmedSd = trimmedSD(params.trim);
  buildStoppingBoundary();
}

// Derives the calling threshold from the data: values of segments below the cutoff are pooled,
// those far from the pool's mean are dropped, and the SD of the rest becomes h.
void Segments::callSegments(double outlier_cutoff, double neutral_threshold) {
  const double* source = sourceValues ? sourceValues : signal.get();
  std::vector<double> sample;
  for (const auto& g : segments)
    if (std::log2(g->mean) < outlier_cutoff) sample.insert(sample.end(), source + g->start, source + g->end);
  double m = 0, s = 0;
  if (!sample.empty()) {
    double sum = 0;
    for (double v : sample) sum += v;
    m = sum / double(sample.size());
    s = standardDeviation(sample.data(), int(sample.size()));
  }
  std::vector<double> kept;
  // The comparison is strict, so a pool without spread keeps nothing and h is 0; any mean other
  // than 1 is then called.
  for (double v : sample)
    if (std::fabs(v - m) < neutral_threshold * s) kept.push_back(v);
  const double h = kept.empty() ? 0.0 : standardDeviation(kept.data(), int(kept.size()));
  if (tncnv_debug_level == 2)
    std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", int(sample.size()), m, s);
  if (tncnv_debug_level != 0) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", h);
  for (auto& g : segments) {
    const double l = std::log2(g->mean);
    // With h = 0.2, a mean of 1.2 (log2 about 0.26) is called 1, while 0.9 (about -0.15) stays 0.
    g->call = l < -h ? -1 : (l > h ? 1 : 0);
  }
}
