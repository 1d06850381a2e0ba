// Shared numeric kernel for log10 likelihoods: cached log10(n) and log10(n!)
// tables, exact and table-approximated log10 of sums of powers of ten,
// normalisation, binomial terms, the Mann-Whitney rank-sum z score and the
// inverse error functions.
//
// Every function is safe from any thread. The log10 tables may grow at run
// time (extend_log10_caches): growth builds a new table under a lock and
// publishes it with a release store; readers always see either the old or
// the new complete table, and old tables stay valid until exit, so a pointer
// obtained from log10_int_table() never dangles.
#pragma once

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace log10_detail {

// One immutable generation of the log10(n) and log10(n!) tables.
template <typename T>
struct Log10Tables {
  int size;
  const T* log10;      // entry 0 is -inf, entry n is log10(n)
  const T* log10fact;  // entry 0 is 0, entry n is entry n-1 + log10(n)
};

extern std::atomic<const Log10Tables<double>*> tables_d;
extern std::atomic<const Log10Tables<float>*> tables_f;

// log10(1 + 10^(-i/10000)) for i = 0..80000; float copy rounded from double.
constexpr int kCorrectionSize = 80001;
extern double correction_d[kCorrectionSize];
extern float correction_f[kCorrectionSize];

}  // namespace log10_detail

// ---------------------------------------------------------------------------
// Table lookups
// ---------------------------------------------------------------------------

// log10(n); -inf for 0, NaN for n < 0.
double log10_int(int n);
float log10_int_f(int n);

// log10(n!); NaN for n < 0. Beyond the table: lgamma(n + 1) * log10(e).
double log10_factorial(int n);
float log10_factorial_f(int n);

// Direct read access to the current log10(n) table (entry 0 is -inf) and its
// size, for callers that index it in inner loops after extend_log10_caches.
// The pointer stays valid for the life of the process.
const double* log10_int_table(int* size = nullptr);
const float* log10_int_table_f(int* size = nullptr);
// The same for the current log10(n!) table (entry 0 is 0).
const double* log10_factorial_table(int* size = nullptr);

// Grows the log10(n) and log10(n!) tables to at least n entries. Safe while
// other threads read the tables.
void extend_log10_caches(int n);
void extend_log10_caches_f(int n);

// ---------------------------------------------------------------------------
// Binomial terms
// ---------------------------------------------------------------------------

// log10 C(n, k); NaN when n < 0, k < 0 or n < k.
double log10_binomial(int n, int k);
float log10_binomial_f(int n, int k);

// log10 of P(k successes in n trials) with success probability 10^log10p.
// NaN when log10p > 1e-18; values in (0, 1e-18] count as certainty.
double log10_binomial_prob(int n, int k, double log10p);
float log10_binomial_prob_f(int n, int k, float log10p);

// ---------------------------------------------------------------------------
// Sums of powers of ten
// ---------------------------------------------------------------------------

// log10(sum of 10^x) over [first, last); -inf for an empty range or when the
// maximum is -inf.
double log10_sum(const double* first, const double* last);
double log10_sum(const std::vector<double>& v, size_t start, size_t end);
double log10_sum(const std::vector<double>& v, size_t start = 0);
float log10_sum_f(const float* first, const float* last);
float log10_sum_f(const std::vector<float>& v, size_t start, size_t end);
float log10_sum_f(const std::vector<float>& v, size_t start = 0);

// Approximately log10(10^a + 10^b): the larger value plus a correction read
// from a table with step 0.0001. Inline: the inner operation of likelihood
// summation.
inline double approx_log10_sum(double a, double b) {
  if (a > b) std::swap(a, b);
  if (a < -DBL_MAX) return b;
  double d = b - a;
  if (d >= 8.0) return b;
  if (!(d >= 0.0)) return a + b;  // NaN input stays NaN; +inf + +inf stays +inf
  return b + log10_detail::correction_d[static_cast<int>(d * 10000.0 + 0.5)];
}

inline double approx_log10_sum(double a, double b, double c) {
  return approx_log10_sum(a, approx_log10_sum(b, c));
}

inline float approx_log10_sum_f(float a, float b) {
  if (a > b) std::swap(a, b);
  if (a < -FLT_MAX) return b;
  float d = b - a;
  if (d >= 8.0f) return b;
  if (!(d >= 0.0f)) return a + b;
  // The index is computed in double so float and double agree on rounding.
  return b + log10_detail::correction_f[static_cast<int>(static_cast<double>(d) * 10000.0 + 0.5)];
}

inline float approx_log10_sum_f(float a, float b, float c) {
  return approx_log10_sum_f(a, approx_log10_sum_f(b, c));
}

// ---------------------------------------------------------------------------
// Normalisation
// ---------------------------------------------------------------------------

// Rewrites [first, last) in place. only_subtract_max: x - max. Otherwise with
// s = log10(sum of 10^x): keep_log10 gives x - s, else 10^(x - s).
void normalize_log10(double* first, double* last, bool keep_log10, bool only_subtract_max = false);
void normalize_log10(std::vector<double>& v, bool keep_log10, bool only_subtract_max = false);
void normalize_log10_f(float* first, float* last, bool keep_log10, bool only_subtract_max = false);
void normalize_log10_f(std::vector<float>& v, bool keep_log10, bool only_subtract_max = false);

// ---------------------------------------------------------------------------
// Rank-sum test
// ---------------------------------------------------------------------------

class RankSumTest {
 public:
  // 0: two-sided; otherwise its sign sets the direction of the continuity
  // correction of the normal approximation.
  int alternative = 0;

  RankSumTest() = default;
  explicit RankSumTest(int alt) : alternative(alt) {}

  // z score of the Mann-Whitney U statistic of sample 1 against sample 2.
  // groups: one (count in sample 1, count in sample 2) pair per distinct
  // value, in ascending order of value. NaN when nA or nB is 0. Exact mid-p
  // distribution when nA <= 9 and nB <= 9, else the tie-corrected normal
  // approximation with continuity correction.
  double zScore(int nA, int nB, const std::vector<std::pair<int, int>>& groups) const;
};

// ---------------------------------------------------------------------------
// Inverse error functions
// ---------------------------------------------------------------------------

// erfinv(x); 0 for |x| >= 1 and for x = 0.
double erfinv(double x);
// erfcinv(y) = erfinv(1 - y) computed without cancellation in the tails.
double erfcinv(double y);
