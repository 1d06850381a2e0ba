/*
 * Fits per-segment copy-ratio means, one variance shared by all segments and an outlier fraction
 * by Markov chain sampling. initialize() copies each segment's coverage and sets the starting
 * state; sample() then repeats sweep(), which redraws each parameter given the current values of
 * the others, and stores the states after burn-in. The summary methods read only those stored
 * states, so they come last. Segment s has the same index in the coverage, mean and indicator
 * lists.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/modellers.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/slice_sampler.h"
#include "base/log10_math.h"

namespace {

// Sample variance by the corrected two-pass formula; 0/0 below two values.
double sampleVarianceOf(const std::vector<double>& x) {
  // The second term, s * s / n, would be zero in exact arithmetic; it takes out the rounding error
  // left in the mean.
  const double n = double(x.size());
  double sum = 0;
  for (double v : x) sum += v;
  const double m = sum / n;
  double ss = 0, s = 0;
  for (double v : x) {
    ss += (v - m) * (v - m);
    s += v - m;
  }
  return (ss - s * s / n) / (n - 1);
}

}  // namespace

void CopyRatioModeller::initialize(const std::vector<JointSegment>& list) {
  segments = list;
  segmentMeans.clear();
  outlierIndicators.clear();
  coverage.clear();
  segmentMeanSamples.clear();
  outlierIndicatorSamples.clear();
  varianceSamples.clear();
  outlierProbabilitySamples.clear();
  numTargets = 0;
  minCoverage = 2147483647.0;
  maxCoverage = -2147483647.0;

  double varianceSum = 0;
  int varianceCount = 0;
  std::vector<double> all;
  for (const JointSegment& s : segments) {
    std::vector<double> values;
    if (s.copyRatioCount > 0 && s.copyRatioList) {
      const double* signal = s.copyRatioList->signal.get();
      values.assign(signal + s.copyRatioFirst, signal + s.copyRatioEnd);
    }
    for (double v : values) {
      ++numTargets;
      if (v < minCoverage) minCoverage = v;
      if (v > maxCoverage) maxCoverage = v;
    }
    all.insert(all.end(), values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    // An empty segment gets a NaN mean here. It keeps the lists aligned and does no harm, because
    // the likelihood loops have no values to visit for it.
    segmentMeans.push_back(sum / double(values.size()));
    // A segment of fewer than two targets has no variance (0/0), which
    // would make every width NaN for the whole fit: it is left out.
    if (values.size() >= 2) {
      varianceSum += sampleVarianceOf(values);
      ++varianceCount;
    }
    outlierIndicators.emplace_back(values.size(), false);
    coverage.push_back(std::move(values));
  }
  // The pooled variance is used only when no segment has two targets.
  meanSegmentVariance = varianceCount > 0 ? varianceSum / double(varianceCount) : sampleVarianceOf(all);
  // Step widths follow the expected spread of each parameter. With variance 0.04, 200 targets and
  // 2 segments, varianceWidth is sqrt(0.08 / 200) / 10 = 0.002 and segmentMeanWidth is sqrt(0.08 /
  // 200) = 0.02.
  varianceWidth = std::sqrt(2 * meanSegmentVariance / double(numTargets)) / 10;
  segmentMeanWidth = std::sqrt(double(segments.size()) * meanSegmentVariance / double(numTargets));
  // Outliers are taken as uniform over the observed range, so a range of 4 gives a density of 1/4,
  // or -1.386 as a natural logarithm.
  logOutlierDensity = -std::log(maxCoverage - minCoverage);
  variance = meanSegmentVariance;
  outlierProbability = 0.05;
}

// Gaussian log likelihood of the targets not flagged as outliers. The 2 pi term is dropped because
// it does not depend on v, but halfLog does and must be counted once per target.
double CopyRatioModeller::varianceLogLikelihood(double v) const {
  const double halfLog = 0.5 * std::log(v);
  double sum = 0;
  for (size_t s = 0; s < coverage.size(); ++s) {
    const double mu = segmentMeans[s];
    const auto& x = coverage[s];
    const auto& out = outlierIndicators[s];
    for (size_t j = 0; j < x.size(); ++j)
      if (!out[j]) sum -= (x[j] - mu) * (x[j] - mu) / (2 * v) + halfLog;
  }
  return sum;
}

// The log-variance term is left out here because it is constant while only m varies.
double CopyRatioModeller::segmentMeanLogLikelihood(double m, uint64_t s) const {
  const auto& x = coverage[s];
  const auto& out = outlierIndicators[s];
  double sum = 0;
  for (size_t j = 0; j < x.size(); ++j)
    if (!out[j]) sum -= (x[j] - m) * (x[j] - m) / (2 * variance);
  return sum;
}

double CopyRatioModeller::sampleVariance(Random48& rng) const {
  return sliceSample(
      rng, [this](double v) { return varianceLogLikelihood(v); }, 1e-10, 10, variance, varianceWidth);
}

// Draws from the Beta posterior by inverting its distribution at one uniform number. The prior
// Beta(5, 95) has mean 0.05, the starting value; with 20 of 200 targets flagged the posterior is
// Beta(25, 275), with mean 0.083.
double CopyRatioModeller::sampleOutlierProbability(Random48& rng) const {
  int64_t k = 0;
  for (const auto& bits : outlierIndicators) k += std::count(bits.begin(), bits.end(), true);
  const double a = 5.0 + double(k);
  const double b = 95.0 + double(numTargets) - double(k);
  return boost::math::ibeta_inv(a, b, rng.nextDouble());
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(Random48& rng) const {
  std::vector<double> out;
  out.reserve(coverage.size());
  for (size_t s = 0; s < coverage.size(); ++s) {
    if (coverage[s].empty()) {
      // The placeholder keeps later segments at their own index.
      out.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    out.push_back(sliceSample(
        rng, [this, s](double m) { return segmentMeanLogLikelihood(m, s); }, minCoverage, maxCoverage,
        segmentMeans[s], segmentMeanWidth));
  }
  return out;
}

// Weighs the uniform outlier density against the Gaussian inlier density for each target. With p =
// 0.05, a range of 4 and v = 0.04, a target on its mean is an outlier with probability about
// 0.007, and one 1.0 away with about 0.999.
std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(Random48& rng) const {
  constexpr double kLog10E = 0.4342944819032518;
  const double p = outlierProbability, v = variance;
  const double lout = kLog10E * (std::log(p) + logOutlierDensity);
  const double inlierLead = std::log(1 - p) - 0.5 * std::log(2 * M_PI * v);
  std::vector<std::vector<bool>> out(coverage.size());
  for (size_t s = 0; s < coverage.size(); ++s) {
    const auto& x = coverage[s];
    out[s].assign(x.size(), false);
    for (size_t j = 0; j < x.size(); ++j) {
      const double d = x[j] - segmentMeans[s];
      const double lin = kLog10E * (inlierLead - d * d / (2 * v));
      double prob;
      // The limits of the normalised pair where one term vanishes.
      if (lin == -std::numeric_limits<double>::infinity()) {
        prob = 1;
      } else if (lout == -std::numeric_limits<double>::infinity()) {
        prob = 0;
      } else {
        double pair[2] = {lout, lin};
        normalize_log10(pair, pair + 2, false, false);
        prob = pair[0];
      }
      // One uniform number is drawn per target even when prob is 0 or 1, so the number of draws in
      // this step does not depend on the data values.
      out[s][j] = prob > rng.nextDouble();
    }
  }
  return out;
}

// The order matters: each draw uses what the previous ones have just replaced. The means see the
// new variance but the old indicators, and the indicators see the new values of all three.
void CopyRatioModeller::sweep(Random48& rng) {
  variance = sampleVariance(rng);
  outlierProbability = sampleOutlierProbability(rng);
  segmentMeans = sampleSegmentMeans(rng);
  outlierIndicators = sampleOutlierIndicators(rng);
}

// Counting starts at 1, so numSamples = 100 with numBurnIn = 50 runs 99 sweeps and keeps the last
// 50. A second call continues from the current state and appends to the stored samples;
// initialize() clears them.
void CopyRatioModeller::sample(Random48& rng, int numSamples, int numBurnIn) {
  for (int i = 1; i < numSamples; ++i) {
    sweep(rng);
    if (i < numBurnIn) continue;
    varianceSamples.push_back(variance);
    outlierProbabilitySamples.push_back(outlierProbability);
    segmentMeanSamples.push_back(segmentMeans);
    outlierIndicatorSamples.push_back(outlierIndicators);
  }
}

PosteriorSummary CopyRatioModeller::varianceSummary(double alpha) const {
  return posteriorSummary(varianceSamples, alpha);
}

PosteriorSummary CopyRatioModeller::outlierProbabilitySummary(double alpha) const {
  return posteriorSummary(outlierProbabilitySamples, alpha);
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanSummaries(double alpha) const {
  return columnSummaries(segmentMeanSamples, segments.size(), alpha);
}
