// The sequential stopping boundary of the permutation tests: after np
// permutations with e exceedances a test stops and accepts the change as soon
// as np reaches the entry for e, chosen so that the chance of another
// decision after all permutations is at most eta.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "algo/cnv/segments.h"
#include "base/log10_math.h"

namespace {

constexpr double kLn10 = 2.302585092994046;
constexpr double kLn2 = 0.6931471805599453;

double lnChoose(int32_t a, int32_t b) {
  return b <= a ? log10_binomial(a, b) * kLn10 : -1.7976931348623157e308;
}

// P(X <= k) for X hypergeometric: n draws without replacement from N items of
// which r are marked. The terms follow from the first by their ratio, so a
// call costs O(k) instead of a series of log-gamma evaluations per term; with
// r at most a few hundred the sum is as accurate as the first term.
double hypergeometricCdf(int64_t k, int64_t r, int64_t n, int64_t N) {
  const int64_t x0 = std::max<int64_t>(0, n + r - N);
  const int64_t x1 = std::min(r, n);
  if (k < x0) return 0;
  if (k >= x1) return 1;
  double term;
  if (x0 == 0) {
    // C(N - r, n) / C(N, n) as a product of r ratios.
    term = 1;
    for (int64_t i = 0; i < r; ++i) term *= double(N - n - i) / double(N - i);
  } else {
    auto lnC = [](int64_t a, int64_t b) {
      int sign;
      return lgamma_r(double(a + 1), &sign) - lgamma_r(double(b + 1), &sign) - lgamma_r(double(a - b + 1), &sign);
    };
    term = std::exp(lnC(r, x0) + lnC(N - r, n - x0) - lnC(N, n));
  }
  double sum = term;
  for (int64_t x = x0; x < k; ++x) {
    term *= double(r - x) * double(n - x) / (double(x + 1) * double(N - r - n + x + 1));
    sum += term;
  }
  return sum;
}

}  // namespace

int32_t stoppingBoundaryPoint(int32_t lo, int32_t hi, int32_t r, int32_t N, int32_t k, double eta) {
  while (hi - lo > 1) {
    const int32_t mid = (lo + hi) / 2;
    double c;
    if (r + mid - N > k)
      c = 0;
    else
      c = std::clamp(hypergeometricCdf(k, r, mid, N), 0.0, 1.0);
    if (c <= eta)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

double boundaryCrossingProbability(int32_t N, int32_t z, int32_t* s, double eta) {
  for (int32_t i = 0; i < z; ++i) s[i] = stoppingBoundaryPoint(i == 0 ? 1 : s[i - 1] + 1, N, z, N, i, eta);
  const double w = lnChoose(N, z);
  double p = std::exp(lnChoose(N - s[0], z) - w);
  if (z > 1) p += std::exp(lnChoose(N - s[1], z - 1) + std::log(double(s[0])) - w);
  if (z > 2) {
    const double a = std::log(double(s[0])) + std::log(double(s[0] - 1)) - kLn2;
    const double r = lnChoose(N - s[2], z - 2);
    p += std::exp(r + a - w) + std::exp(r + std::log(double(s[0])) + std::log(double(s[1] - s[0])) - w);
  }
  for (int32_t j = 3; j < z; ++j) {
    const double t0 = s[j - 3], t1 = s[j - 2], t2 = s[j - 1];
    const double r = lnChoose(N - s[j], z - j);
    const int32_t i0 = s[j - 3];
    p += std::exp(lnChoose(i0, j) + r - w) + std::exp(lnChoose(i0, j - 1) + std::log(t2 - t0) + r - w) +
         std::exp(lnChoose(i0, j - 2) + std::log(t1 - t0) + std::log(t2 - t1) + r - w) +
         std::exp(lnChoose(i0, j - 2) + std::log(t1 - t0) + std::log(t1 - t0 - 1) - kLn2 + r - w);
  }
  return p;
}

namespace {

std::vector<int32_t> buildTable(int32_t nperm, double alpha, double eta) {
  const int32_t m = int32_t(std::floor(nperm * alpha) + 1);
  std::vector<int32_t> table(size_t(m) * size_t(m + 1) / 2, 0);
  table[0] = nperm - int32_t(nperm * eta);
  if (m < 2) return table;
  double eta0 = eta;
  for (int32_t z = 2; z <= m; ++z) {
    int32_t* slice = table.data() + size_t(z) * size_t(z - 1) / 2;
    double etaHi = 1.1 * eta0;
    double pHi = boundaryCrossingProbability(nperm, z, slice, etaHi);
    double etaLo = 0.25 * eta0;
    double pLo = boundaryCrossingProbability(nperm, z, slice, etaLo);
    while ((etaHi - etaLo) / etaLo > 0.01) {
      eta0 = (eta - pLo) * (etaHi - etaLo) / (pHi - pLo) + etaLo;
      const double p = boundaryCrossingProbability(nperm, z, slice, eta0);
      if (p > eta) {
        etaHi = eta0;
        pHi = p;
      } else {
        etaLo = eta0;
        pLo = p;
      }
    }
  }
  return table;
}

}  // namespace

const std::vector<int32_t>& stoppingBoundary(int32_t nperm, double alpha, double eta) {
  // Tables are never removed, so a reference stays valid for the process.
  static std::mutex lock;
  static std::map<std::tuple<int32_t, double, double>, std::unique_ptr<std::vector<int32_t>>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[{nperm, alpha, eta}];
  if (!slot) slot = std::make_unique<std::vector<int32_t>>(buildTable(nperm, alpha, eta));
  return *slot;
}
