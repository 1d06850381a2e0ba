/*
 * Turns a read depth into the chance that a LOD test is passed: find the smallest read count that
 * reaches the threshold, then sum the binomial tail from there. The tumor and strand calculators
 * share the threshold search and the tail sum, while the normal one does both in a single
 * function. Each calculator's build stores the parameters that power later uses for depths beyond
 * the table, so it has to run first. It also replaces the memo, whose values would belong to the
 * old parameters.
 */
#include "algo/onco/somatic_power.h"

#include <cmath>

#include "base/log10_math.h"

namespace {

// Works in log10 so that large coefficients do not overflow. The ends of p are answered directly,
// since their logarithms are not finite.
double binomialProb(int32_t n, int32_t k, double p) {
  if (k < 0 || k > n) return 0.0;
  if (p <= 0.0) return k == 0 ? 1.0 : 0.0;
  if (p >= 1.0) return k == n ? 1.0 : 0.0;
  return std::pow(10.0, log10_binomial_prob(n, k, std::log10(p)));
}

}  // namespace

std::pair<int32_t, double> minAltReadsForLod(int32_t n, double e, double fc, double T) {
  const auto L = [&](int32_t i, double f) {
    const double pRef = f * e + (1 - f) * (1 - e);
    const double pAlt = f * (1 - e) + (1 - f) * e;
    return (n - i) * std::log10(pRef) + i * std::log10(pAlt);
  };
  // Holds the LOD one count below. With 5.0 there, 8.0 here and T 6.0, the fraction is 1 - 1/3,
  // about 0.67.
  double previous = 0.0;
  for (int32_t i = 0; i <= n; ++i) {
    // At n = 0 this is NaN, the comparison with fc fails and lod is 0, so a positive T yields k =
    // -1.
    const double f = double(i) / double(n);
    const double lod = f > fc ? L(i, f) - L(i, fc) : 0.0;
    if (lod >= T) return {i, 1.0 - (T - previous) / (lod - previous)};
    previous = lod;
  }
  return {-1, 0.0};
}

double altReadPower(int32_t n, int32_t k, double e, double x, double fraction, double d) {
  const double p = (1 - e) * x + (1 - x) * e * d;
  double tail = 0.0;
  for (int32_t j = std::max(k, 0); j <= n; ++j) tail += binomialProb(n, j, p);
  if (k > 0) tail += fraction * binomialProb(n, k - 1, p);
  return tail;
}

// Here i counts reference reads, weighed against an even mix of both alleles. At n 10 and e 0.001,
// ten reference reads give about 3.01 and nine about 0.01, so a T of 2.2 needs all ten.
double normalPower(int32_t n, double e, double T) {
  const double h = std::log10(0.5 * e + 0.5 * (1 - e));
  const double le = std::log10(e), l1e = std::log10(1 - e);
  double previous = 0.0;
  for (int32_t i = 0; i <= n; ++i) {
    const double lod = i * l1e + (n - i) * le - (i * h + (n - i) * h);
    if (lod >= T) {
      double power = 0.0;
      // j reference reads mean n - j errors, hence the swapped count.
      for (int32_t j = i; j <= n; ++j) power += binomialProb(n, n - j, e);
      if (i > 0) power += binomialProb(n, n - i + 1, e) * (1.0 - (T - previous) / (lod - previous));
      return power;
    }
    previous = lod;
  }
  return 0.0;
}

// ------------------------------------------------------------------ tumor

double TumorPowerCalculator::compute(int32_t n) const {
  const auto [k, fraction] = minAltReadsForLod(n, e_, fc_, T_);
  return k < 0 ? 0.0 : altReadPower(n, k, e_, x_, fraction, full_ ? 1.0 : 0.0);
}

void TumorPowerCalculator::build(int32_t depths, double e, double fc, double T, double x, bool fullError) {
  e_ = e, fc_ = fc, T_ = T, x_ = x, full_ = fullError;
  table_.assign(size_t(std::max(depths, 0)), 0.0);
  // compute reads the members, so they are set before this loop.
  for (int32_t n = 0; n < depths; ++n) table_[size_t(n)] = compute(n);
  memo_ = std::make_unique<PowerMemo<double>>();
}

double TumorPowerCalculator::power(int32_t depth) const {
  if (depth < 0) return 0.0;
  if (size_t(depth) < table_.size()) return table_[size_t(depth)];
  return memo_->get(depth, [&] { return compute(depth); });
}

// ------------------------------------------------------------------ strand

void StrandPowerCalculator::build(int32_t depths, double e, double fc, double T, double d) {
  // x arrives only with each query, so the table keeps the threshold count and fraction rather
  // than a finished power.
  e_ = e, fc_ = fc, T_ = T, d_ = d;
  minAlt_.assign(size_t(std::max(depths, 0)), -1);
  fraction_.assign(size_t(std::max(depths, 0)), 0.0);
  for (int32_t n = 0; n < depths; ++n) {
    const auto [k, fraction] = minAltReadsForLod(n, e, fc, T);
    minAlt_[size_t(n)] = k;
    fraction_[size_t(n)] = fraction;
  }
  memo_ = std::make_unique<PowerMemo<std::pair<int32_t, double>>>();
}

double StrandPowerCalculator::power(int32_t depth, double x) const {
  if (depth < 0) return 0.0;
  std::pair<int32_t, double> kf;
  if (size_t(depth) < minAlt_.size()) kf = {minAlt_[size_t(depth)], fraction_[size_t(depth)]};
  else kf = memo_->get(depth, [&] { return minAltReadsForLod(depth, e_, fc_, T_); });
  // A depth that cannot reach the threshold has no power, whatever x is.
  return kf.first < 0 ? 0.0 : altReadPower(depth, kf.first, e_, x, kf.second, d_);
}

// ------------------------------------------------------------------ normal

void NormalPowerCalculator::build(int32_t depths, double e, double T) {
  e_ = e, T_ = T;
  table_.assign(size_t(std::max(depths, 0)), 0.0);
  for (int32_t n = 0; n < depths; ++n) table_[size_t(n)] = normalPower(n, e, T);
  memo_ = std::make_unique<PowerMemo<double>>();
}

double NormalPowerCalculator::power(int32_t depth) const {
  if (depth < 0) return 0.0;
  if (size_t(depth) < table_.size()) return table_[size_t(depth)];
  // Uses the stored e_ and T_, so deep values agree with those in the table.
  return memo_->get(depth, [&] { return normalPower(depth, e_, T_); });
}
