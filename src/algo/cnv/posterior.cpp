/*
 * Condenses a list of samples into a mode, an interval and nine percentiles. posteriorSummary
 * checks its input, takes the mode from posteriorMode, finds the interval on a sorted copy, and
 * finishes with deciles. columnSummaries repeats this for each column of a set of sweeps. No state
 * is kept between calls, and the caller's samples stay in their order.
 */
#include "algo/cnv/posterior.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "algo/cnv/brent.h"
#include "algo/cnv/order_stats.h"

double posteriorMode(const std::vector<double>& samples) {
  const size_t n = samples.size();
  if (n == 0) return std::nan("");
  double sum = 0;
  for (double x : samples) sum += x;
  const double mean = sum / double(n);
  // Tested before the range is taken, since std::min and std::max can pass over a NaN.
  if (std::isnan(mean)) return mean;
  // A single draw has no spread to smooth: it is the mode.
  if (n == 1) return samples[0];
  double ss = 0, s = 0;
  double lo = samples[0], hi = samples[0];
  for (double x : samples) {
    ss += (x - mean) * (x - mean);
    s += x - mean;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  // In exact arithmetic s is zero; subtracting s * s / n removes the rounding error left in the
  // mean.
  const double sd = std::sqrt((ss - s * s / double(n)) / double(n - 1));
  // Without spread the bandwidth h would approach zero and the division in density would break
  // down.
  if (std::fabs(sd) < 1e-10) return mean;
  const double h = 1.06 * sd * std::pow(double(n), -0.2);
  const double logH = std::log(h);
  auto density = [&](double x) {
    double f = 0;
    for (double xi : samples) {
      const double z = (x - xi) / h;
      f += std::exp(-0.5 * z * z - 0.9189385332046727 - logH);
    }
    return f / double(n);
  };
  const BrentOptimizer brent(100, 0.01, 0.01 * (hi - lo));
  return brent.optimize(density, kMaximize, lo, hi, mean).first;
}

std::array<double, 9> deciles(const std::vector<double>& samples) {
  if (samples.empty()) throw std::invalid_argument("Cannot get percentile for zero-length dataset.");
  std::array<double, 9> out{};
  for (int i = 0; i < 9; ++i) out[size_t(i)] = vectorPercentile(samples, int(samples.size()), 10.0 * (i + 1));
  return out;
}

PosteriorSummary posteriorSummary(const std::vector<double>& samples, double alpha) {
  if (samples.empty()) throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
  if (!(alpha > 0 && alpha < 1)) throw std::invalid_argument("Alpha should be within 0 and 1.");
  PosteriorSummary out;
  out.mode = posteriorMode(samples);
  if (std::isnan(out.mode)) {
    out.lower = out.upper = out.mode;
  } else {
    std::vector<double> s(samples);
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    // With n = 10 and alpha = 0.25, k is 7, so the windows s[0..7], s[1..8] and s[2..9] are
    // compared.
    const size_t k = size_t(std::floor((1 - alpha) * double(n)));
    out.lower = s.front();
    out.upper = s.back();
    double width = out.upper - out.lower;
    for (size_t i = 0; i + k < n; ++i) {
      // The strict comparison keeps the leftmost of equally narrow windows.
      if (s[i + k] - s[i] < width) {
        width = s[i + k] - s[i];
        out.lower = s[i];
        out.upper = s[i + k];
      }
    }
  }
  out.percentiles = deciles(samples);
  return out;
}

std::vector<PosteriorSummary> columnSummaries(const std::vector<std::vector<double>>& sweeps, size_t ncol,
                                              double alpha) {
  std::vector<PosteriorSummary> out;
  out.reserve(ncol);
  std::vector<double> column;
  for (size_t j = 0; j < ncol; ++j) {
    column.clear();
    // Every sweep must hold at least ncol entries; the index is not checked.
    for (const auto& sweep : sweeps) column.push_back(sweep[j]);
    out.push_back(posteriorSummary(column, alpha));
  }
  return out;
}
