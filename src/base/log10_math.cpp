/*
 * Answers base-10 logarithm questions from lookup tables kept in double and in float, then builds
 * a rank-sum z-score and the inverse error functions on its own numerics. Readers load an atomic
 * pointer to an immutable table descriptor and compute directly what lies past its end; growth
 * copies the current generation into a larger one under a lock and publishes it last. The first
 * generation lives in static arrays that a prioritised initialiser fills before ordinary static
 * initialisers read them. Factorials feed the binomials, and small rank-sum samples end in
 * erfcinv, whose Chebyshev series are cut once at first use.
 */
#include "base/log10_math.h"

#include <math.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace log10_detail {

constexpr int kInitialSize = 201;

// Entry i is what the larger of two log10 values gains when a value i/10000 below it is added in
// linear space. Entry 0 is log10(2) = 0.30103 (equal values) and entry 10000 is log10(1.1) =
// 0.04139.
double correction_d[kCorrectionSize];
float correction_f[kCorrectionSize];

namespace {
double initial_log10_d[kInitialSize];
double initial_log10fact_d[kInitialSize];
float initial_log10_f[kInitialSize];
float initial_log10fact_f[kInitialSize];
// Size and pointers are compile-time constants here, but the arrays behind them hold zeros until
// Log10Init has run.
constinit const Log10Tables<double> initial_d{kInitialSize, initial_log10_d, initial_log10fact_d};
constinit const Log10Tables<float> initial_f{kInitialSize, initial_log10_f, initial_log10fact_f};
}  // namespace

// Constant-initialised, so they are valid before any dynamic initialiser runs.
constinit std::atomic<const Log10Tables<double>*> tables_d{&initial_d};
constinit std::atomic<const Log10Tables<float>*> tables_f{&initial_f};

}  // namespace log10_detail

namespace {

using namespace log10_detail;

// log10(e): multiplying a natural logarithm by it gives the base-10 one.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Fills entries [from, size) of both tables; entries below `from` hold the
// previous generation's values.
template <typename T>
void fill_log10_tables(T* log10v, T* fact, int from, int size) {
  // With from > 0, fact[from - 1] must already be filled, since each sum continues from its
  // predecessor. Growing in several steps therefore gives the same values as growing once.
  for (int n = from; n < size; ++n) {
    // log10(0) is -inf and must stay out of the running sum, or each later factorial would be -inf
    // too; 0! = 1 starts the sum at 0.
    if (n == 0) {
      log10v[0] = -std::numeric_limits<T>::infinity();
      fact[0] = 0;
    } else {
      // The logarithm is taken in double and rounded once to T. The sums then run 0, 0, 0.30103,
      // 0.77815, the last being log10(3!) = log10(6).
      log10v[n] = static_cast<T>(std::log10(static_cast<double>(n)));
      fact[n] = fact[n - 1] + log10v[n];  // summed in the table's precision
    }
  }
}

// Tables replaced by growth stay alive until exit: a reader may still hold
// a pointer to them.
template <typename T>
struct Log10Generations {
  // Serialises growth; lookups do not take it.
  std::mutex lock;
  // Owns the storage that the raw pointers in `tables` point into, two arrays per growth.
  std::vector<std::unique_ptr<T[]>> arrays;
  std::vector<std::unique_ptr<Log10Tables<T>>> tables;
};

template <typename T>
Log10Generations<T>& generations() {
  // Built at first use, so a static initialiser elsewhere may grow the tables whatever the
  // initialisation order; there is one instance per T.
  static Log10Generations<T> g;
  return g;
}

template <typename T>
void extend_tables(std::atomic<const Log10Tables<T>*>& current, int n) {
  // n is an entry count, so the largest index covered afterwards is n - 1. This first test spares
  // the lock when the table is already large enough.
  if (current.load(std::memory_order_acquire)->size >= n) return;
  Log10Generations<T>& gen = generations<T>();
  std::lock_guard<std::mutex> guard(gen.lock);
  // Read again under the lock: another thread may have grown the table since the first test, and
  // copying from an outdated generation could publish a smaller table over a larger one.
  const Log10Tables<T>* old = current.load(std::memory_order_acquire);
  if (old->size >= n) return;
  auto log10v = std::make_unique<T[]>(n);
  auto fact = std::make_unique<T[]>(n);
  std::copy(old->log10, old->log10 + old->size, log10v.get());
  std::copy(old->log10fact, old->log10fact + old->size, fact.get());
  fill_log10_tables(log10v.get(), fact.get(), old->size, n);
  // The descriptor takes raw pointers before the arrays are moved into `gen`; moving a unique_ptr
  // leaves its heap block in place, so they stay valid.
  auto tab = std::make_unique<Log10Tables<T>>(Log10Tables<T>{n, log10v.get(), fact.get()});
  const Log10Tables<T>* published = tab.get();
  gen.arrays.push_back(std::move(log10v));
  gen.arrays.push_back(std::move(fact));
  gen.tables.push_back(std::move(tab));
  // Must come last. The release store pairs with the readers' acquire loads, so whoever sees the
  // new pointer also sees filled arrays; and if a push_back above throws, the old generation is
  // still the current one.
  current.store(published, std::memory_order_release);
}

template <typename T>
T log10_int_t(const std::atomic<const Log10Tables<T>*>& current, int n) {
  if (n < 0) return std::numeric_limits<T>::quiet_NaN();
  // One load serves both the size test and the access, so the bound belongs to the array being
  // read even while another thread grows the table.
  const Log10Tables<T>* t = current.load(std::memory_order_acquire);
  if (n < t->size) return t->log10[n];
  // A lookup past the end computes its answer and leaves the table as it is; growth happens
  // through extend_tables.
  return static_cast<T>(std::log10(static_cast<double>(n)));
}

template <typename T>
T log10_factorial_t(const std::atomic<const Log10Tables<T>*>& current, int n) {
  if (n < 0) return std::numeric_limits<T>::quiet_NaN();
  const Log10Tables<T>* t = current.load(std::memory_order_acquire);
  if (n < t->size) return t->log10fact[n];
  // lgamma_r: plain lgamma writes the process-wide signgam, a data race
  // between threads.
  int sign;
  // log10(n!) = ln(gamma(n + 1)) * log10(e). n becomes a double before 1 is added, so the largest
  // int does not overflow.
  return static_cast<T>(lgamma_r(static_cast<double>(n) + 1.0, &sign) * kLog10E);
}

template <typename T>
T log10_binomial_t(const std::atomic<const Log10Tables<T>*>& current, int n, int k) {
  // NaN marks an impossible choice, and log10_binomial_prob_t passes it on. For C(5, 2) the line
  // below gives 2.07918 - 0.30103 - 0.77815 = 1, the logarithm of 10.
  if (n < 0 || k < 0 || n < k) return std::numeric_limits<T>::quiet_NaN();
  return log10_factorial_t(current, n) - log10_factorial_t(current, k) -
         log10_factorial_t(current, n - k);
}

template <typename T>
T log10_binomial_prob_t(const std::atomic<const Log10Tables<T>*>& current, int n, int k,
                        T log10p) {
  // Written as a negation so that NaN is refused along with probabilities above 1. The small
  // allowance accepts a log10p that rounding has pushed barely above 0; c then stays 0.
  if (!(log10p <= static_cast<T>(1e-18))) return std::numeric_limits<T>::quiet_NaN();
  // c becomes log10(1 - p). log1p keeps its precision when p is tiny, where 1 - p would round to
  // 1.
  T c = 0;
  if (log10p <= 0)
    c = static_cast<T>(std::log1p(-std::pow(10.0, static_cast<double>(log10p))) * kLog10E);
  // Example: n = 2, k = 1, p = 0.5 gives 0.30103 - 0.30103 - 0.30103 = -0.30103, the logarithm of
  // 0.5.
  T r = log10_binomial_t(current, n, k);
  // A term with no trials behind it contributes nothing, even when its
  // logarithm is -inf (probability 0 or 1): 0 * -inf would poison the result.
  if (k != 0) r += static_cast<T>(k) * log10p;
  if (n - k != 0) r += static_cast<T>(n - k) * c;
  return r;
}

template <typename T>
T log10_sum_t(const T* first, const T* last) {
  // An empty range sums to zero, whose logarithm is -inf.
  if (first == last) return -std::numeric_limits<T>::infinity();
  T m = -std::numeric_limits<T>::infinity();
  for (const T* p = first; p != last; ++p)
    if (*p > m) m = *p;
  // With an infinite maximum the differences below would be inf - inf, which is NaN, so both
  // infinities are returned as they are.
  if (m == -std::numeric_limits<T>::infinity()) return m;
  if (m == std::numeric_limits<T>::infinity()) return m;
  double s = 0;
  // Terms are scaled by the maximum, so the largest counts as exactly 1 and very negative inputs
  // do not all underflow to 0. For {-1, -1}: s = 2 and the result is -1 + 0.30103 = -0.69897, the
  // logarithm of 0.2.
  for (const T* p = first; p != last; ++p) s += std::pow(10.0, static_cast<double>(*p - m));
  return static_cast<T>(m + std::log10(s));
}

template <typename T>
void normalize_log10_t(T* first, T* last, bool keep_log10, bool only_subtract_max) {
  if (first == last) return;
  T m = *first;
  for (T* p = first; p != last; ++p)
    if (*p > m) m = *p;
  // Takes precedence over keep_log10: the values stay logarithms, the largest becomes 0 and no sum
  // is formed.
  if (only_subtract_max) {
    for (T* p = first; p != last; ++p) *p -= m;
    return;
  }
  double s = 0;
  for (T* p = first; p != last; ++p) s += std::pow(10.0, static_cast<double>(*p - m));
  // The logarithm of the linear sum, found as in log10_sum_t. For {-1, -1} it is -0.69897, so each
  // entry becomes -0.30103 with keep_log10 and 0.5 without.
  T total = static_cast<T>(m + std::log10(s));
  for (T* p = first; p != last; ++p) {
    if (keep_log10)
      *p -= total;
    else
      *p = static_cast<T>(std::pow(10.0, static_cast<double>(*p - total)));
  }
}

// Its constructor fills the static arrays that the first table generation and the correction
// tables point to.
struct Log10Init {
  Log10Init() {
    for (int i = 0; i < kCorrectionSize; ++i) {
      correction_d[i] = std::log10(1.0 + std::pow(10.0, -i / 10000.0));
      correction_f[i] = static_cast<float>(correction_d[i]);
    }
    fill_log10_tables(initial_log10_d, initial_log10fact_d, 0, kInitialSize);
    fill_log10_tables(initial_log10_f, initial_log10fact_f, 0, kInitialSize);
  }
};

// Ahead of ordinary static initialisers: other subsystems build their own
// tables from these at start-up.
__attribute__((init_priority(110))) Log10Init log10_init;

}  // namespace

double log10_int(int n) { return log10_int_t(tables_d, n); }
float log10_int_f(int n) { return log10_int_t(tables_f, n); }
double log10_factorial(int n) { return log10_factorial_t(tables_d, n); }
float log10_factorial_f(int n) { return log10_factorial_t(tables_f, n); }

// The pointer covers *size entries of the generation current now. It stays readable after later
// growth, but a caller wanting the added entries must ask again; `size` may be null.
const double* log10_int_table(int* size) {
  const Log10Tables<double>* t = tables_d.load(std::memory_order_acquire);
  if (size) *size = t->size;
  return t->log10;
}

const float* log10_int_table_f(int* size) {
  const Log10Tables<float>* t = tables_f.load(std::memory_order_acquire);
  if (size) *size = t->size;
  return t->log10;
}

const double* log10_factorial_table(int* size) {
  const Log10Tables<double>* t = tables_d.load(std::memory_order_acquire);
  if (size) *size = t->size;
  return t->log10fact;
}

void extend_log10_caches(int n) { extend_tables(tables_d, n); }
void extend_log10_caches_f(int n) { extend_tables(tables_f, n); }

double log10_binomial(int n, int k) { return log10_binomial_t(tables_d, n, k); }
float log10_binomial_f(int n, int k) { return log10_binomial_t(tables_f, n, k); }

double log10_binomial_prob(int n, int k, double log10p) {
  return log10_binomial_prob_t(tables_d, n, k, log10p);
}
float log10_binomial_prob_f(int n, int k, float log10p) {
  return log10_binomial_prob_t(tables_f, n, k, log10p);
}

double log10_sum(const double* first, const double* last) { return log10_sum_t(first, last); }
double log10_sum(const std::vector<double>& v, size_t start, size_t end) {
  // `end` is clamped to the vector, and a start at or past it gives the empty sum. With three
  // values, start 1 and end 10 sum entries 1 and 2.
  end = std::min(end, v.size());
  if (start >= end) return kNegInf;
  return log10_sum_t(v.data() + start, v.data() + end);
}
double log10_sum(const std::vector<double>& v, size_t start) {
  return log10_sum(v, start, v.size());
}
float log10_sum_f(const float* first, const float* last) { return log10_sum_t(first, last); }
float log10_sum_f(const std::vector<float>& v, size_t start, size_t end) {
  end = std::min(end, v.size());
  if (start >= end) return -std::numeric_limits<float>::infinity();
  return log10_sum_t(v.data() + start, v.data() + end);
}
float log10_sum_f(const std::vector<float>& v, size_t start) {
  return log10_sum_f(v, start, v.size());
}

void normalize_log10(double* first, double* last, bool keep_log10, bool only_subtract_max) {
  normalize_log10_t(first, last, keep_log10, only_subtract_max);
}
void normalize_log10(std::vector<double>& v, bool keep_log10, bool only_subtract_max) {
  normalize_log10_t(v.data(), v.data() + v.size(), keep_log10, only_subtract_max);
}
void normalize_log10_f(float* first, float* last, bool keep_log10, bool only_subtract_max) {
  normalize_log10_t(first, last, keep_log10, only_subtract_max);
}
void normalize_log10_f(std::vector<float>& v, bool keep_log10, bool only_subtract_max) {
  normalize_log10_t(v.data(), v.data() + v.size(), keep_log10, only_subtract_max);
}

// ---------------------------------------------------------------------------
// Rank-sum test
// ---------------------------------------------------------------------------

double RankSumTest::zScore(int nA, int nB, const std::vector<std::pair<int, int>>& groups) const {
  // Each group is a set of tied values, holding (count from A, count from B), and the groups must
  // come in ascending order of value because ranks are built up from the counts before them.
  if (nA <= 0 || nB <= 0) return kNaN;
  // The groups must account for exactly the two samples; anything else would
  // make the enumeration below index past its tables.
  int64_t sumA = 0, sumB = 0;
  for (const auto& g : groups) {
    if (g.first < 0 || g.second < 0) return kNaN;
    sumA += g.first;
    sumB += g.second;
  }
  if (sumA != nA || sumB != nB) return kNaN;

  const int64_t N = int64_t(nA) + nB;
  const int64_t nAnB = int64_t(nA) * nB;
  // Doubled statistic V = 2U: integer even with mid-ranks of ties.
  int64_t V = -int64_t(nA) * (nA + 1);
  int64_t before = 0;
  for (const auto& g : groups) {
    int64_t f = int64_t(g.first) + g.second;
    // 2 * before + f + 1 is twice the mid-rank of a group of f items. With groups (1,0), (1,1),
    // (0,1), V goes -6, -4, 1, so U = 0.5: the one tied pair counts a half.
    V += g.first * (2 * before + f + 1);
    before += f;
  }

  // At most 18 items, hence the 18 slots of rank2 and at most C(18, 9) = 48620 choices to
  // enumerate.
  if (nA <= 9 && nB <= 9) {
    // Exact mid-p distribution over every choice of nA of the N items.
    int rank2[18];
    int i = 0;
    before = 0;
    for (const auto& g : groups) {
      int f = g.first + g.second;
      // Each item gets its group's doubled mid-rank, the unit V is in. The example groups give 2,
      // 5, 5, 8.
      for (int j = 0; j < f; ++j) rank2[i++] = int(2 * before + f + 1);
      before += f;
    }
    const int n = int(N);
    const int base = nA * (nA + 1);
    // V lies between 0 and 2 * nA * nB, so each possible value has its own slot.
    std::vector<int64_t> counts(2 * nAnB + 1, 0);
    int64_t total = 0;
    // Gosper's hack walks every N-bit mask with nA bits set.
    uint32_t mask = (1u << nA) - 1;
    const uint32_t limit = 1u << n;
    while (mask < limit) {
      int v = -base;
      // Adds the doubled ranks of the chosen items; m &= m - 1 clears the lowest set bit, whose
      // index ctz has just given.
      for (uint32_t m = mask; m; m &= m - 1) v += rank2[__builtin_ctz(m)];
      if (v >= 0 && v < int(counts.size())) counts[v]++;
      ++total;
      // Steps to the next larger number with as many bits set. From 0110: c = 0010, r = 1000, and
      // the shifted, divided difference 0001 fills the low end, giving 1001.
      uint32_t c = mask & -mask;
      uint32_t r = mask + c;
      mask = (((r ^ mask) >> 2) / c) | r;
    }
    int64_t less = 0;
    for (int64_t v = 0; v < V && v < int64_t(counts.size()); ++v) less += counts[v];
    int64_t equal = (V >= 0 && V < int64_t(counts.size())) ? counts[V] : 0;
    // Twice the mid-p probability (equal outcomes count half), which is what erfcinv takes: z =
    // -sqrt(2) * erfcinv(2P). The example's choices score 1, 1, 4, 4, 7, 7, so less = 0, equal =
    // 2, p = 2/6 and z is about -0.967. The observed V is itself among the choices, so p stays
    // strictly between 0 and 2 and z is finite.
    double p = double(2 * less + equal) / double(total);
    return -1.4142135623730951 * erfcinv(p);
  }

  // Tie term: the sum of f^3 - f over the groups, 0 when no values are tied.
  int64_t T = 0;
  for (const auto& g : groups) {
    int64_t f = int64_t(g.first) + g.second;
    T += f * (f * f - 1);
  }
  int64_t F = N * (N * N - 1);
  // Equal when one group holds all the items; the variance below would be 0 and the division 0/0.
  if (T == F) return 0.0;
  int64_t diff = V - nAnB;
  // Continuity correction: 1 in doubled units is a half in U. A nonzero `alternative` fixes its
  // direction; otherwise it pulls diff towards 0.
  int g = alternative != 0 ? (alternative > 0 ? 1 : -1) : (diff > 0 ? 1 : (diff < 0 ? -1 : 0));
  // The variance of U has a divisor of 12; V = 2U makes it four times larger, hence 3. With nA =
  // nB = 10, no ties and V = 140: var = 700 and z = (40 - 1) / 26.458 = 1.474.
  double var = double(nAnB) * double(N + 1) * (1.0 - double(T) / double(F)) / 3.0;
  return double(diff - g) / std::sqrt(var);
}

// ---------------------------------------------------------------------------
// Inverse error functions
// ---------------------------------------------------------------------------

namespace {

// Chebyshev coefficients (first coefficient counted whole) of erfinv(x)/x in
// t = 3.125x^2 - 1 (D) and of erfinv/w in the tail mappings of w (B, A, C).

const double kErfinvCoeffs[] = {
    // A (38)
    9.5667970902049252348e-1,
    -2.310700430906490732e-2,
    -4.3742360975084085493e-3,
    -5.7650342265118553238e-4,
    -1.0961022307092347142e-5,
    2.5108547024644304858e-5,
    1.0562336067947759538e-5,
    2.7544123300306407709e-6,
    4.3248449832833805848e-7,
    -2.0530336655208856066e-8,
    -4.3891536665431756189e-8,
    -1.7684009508088199761e-8,
    -3.9912890280463431864e-9,
    -1.8693241245591960656e-10,
    2.7292273967460917237e-10,
    1.3281721315655040065e-10,
    3.183424844822914003e-11,
    1.6700607751930078737e-12,
    -2.0364649611530724667e-12,
    -9.6484681279596828144e-13,
    -2.1956727781227542236e-13,
    -9.5689813009938791137e-15,
    1.3703257223564549296e-14,
    6.2538505420972705727e-15,
    1.4584615270645891414e-15,
    1.0781239974315073522e-16,
    -7.0922997942681774733e-17,
    -3.9141177057482597531e-17,
    -1.1165920421092429676e-17,
    -1.5770361435025830115e-18,
    2.8531532995684876805e-19,
    2.7166667980110139263e-19,
    9.5777483020982301545e-20,
    1.7683942192748846718e-20,
    -9.8213281182448879913e-22,
    -2.0459941738506342791e-21,
    -8.0162039811598838729e-22,
    -1.6312104445498034779e-22,
    // B (27)
    9.1215880341755377251e-1,
    -1.6266281867663696338e-2,
    4.3355647294944546625e-4,
    2.1443857007445923123e-4,
    2.6257510757648118486e-6,
    -3.0210910501037975473e-6,
    -1.2406061836757172056e-8,
    6.2406609299991752682e-8,
    -5.401247900957862712e-10,
    -1.4232078975315909699e-9,
    3.4384028195530238616e-11,
    3.3584870390015056843e-11,
    -1.4584288516514105427e-12,
    -8.102174258829490674e-13,
    5.2532408588006017226e-14,
    1.9711540860766887168e-14,
    -1.7494333820859990561e-15,
    -4.8005966196093843283e-16,
    5.5730300050378977928e-17,
    1.163260646800664344e-17,
    -1.7262497125779906622e-18,
    -2.7849697066635845131e-19,
    5.2449277403257948574e-20,
    6.527336534074992567e-21,
    -1.5706553984461129576e-21,
    -1.4772163422369695502e-22,
    4.6481048533806844139e-23,
    // C (26)
    9.8857506406618931128e-1,
    1.0857705184599479138e-2,
    -1.7511651027627952873e-3,
    2.119699320656331706e-5,
    1.5664871404243510121e-5,
    -5.1904168691031233637e-7,
    -3.7135789742671780678e-8,
    1.2174308662357451689e-9,
    -1.7681155266134247804e-10,
    -1.1937218255614454721e-11,
    3.8025053583150810183e-13,
    -6.6018832234768200241e-14,
    -8.7917055154277696258e-15,
    -3.5068693154460236438e-16,
    -6.9722148309139779042e-17,
    -1.0956792785959171797e-17,
    -1.1536377704878641983e-18,
    -1.3262233450588094457e-19,
    -2.6392726012013854295e-20,
    5.3506111936509105317e-22,
    -2.2599778169959017856e-21,
    9.5610705389248263891e-22,
    -5.2410740417010373598e-22,
    2.4970930444907846537e-22,
    -1.1501507329743423704e-22,
    4.9053182647979857514e-23,
    // D (39)
    9.9288537661894082315e-1,
    1.2046751614310448646e-1,
    1.6078199342099944726e-2,
    2.686704437162315828e-3,
    4.9963473023572629472e-4,
    9.8898218599120440991e-5,
    2.0391812763994433734e-5,
    4.3272716177354218758e-6,
    9.380814128593406758e-7,
    2.0673472086834274114e-7,
    4.6159699105430007819e-8,
    1.041667970271462172e-8,
    2.3715009995921221505e-9,
    5.4392840684713897073e-10,
    1.2554898640979871997e-10,
    2.9138180366320148521e-11,
    6.7949421808797185196e-12,
    1.5912343331469281644e-12,
    3.7402505852454031549e-13,
    8.8208776242087007629e-14,
    2.0865089772451068919e-14,
    4.9488041038658225755e-15,
    1.1766394739746983529e-15,
    2.8038557245651505346e-16,
    6.6950663841815170995e-17,
    1.6016549539167282211e-17,
    3.8382582730506207571e-18,
    9.2128514924602496413e-19,
    2.2146148490767167554e-19,
    5.330911879075699677e-20,
    1.2848825299098699337e-20,
    3.1006118769508785467e-21,
    7.4906646817455902901e-22,
    1.8115579267342975359e-22,
    4.3854649850684029613e-23,
    1.0626387023165314741e-23,
    2.5771475441033721831e-24,
    6.2554073844505420234e-25,
    1.5195508643948852501e-25,
};
// Half-open slices of kErfinvCoeffs, in the order its blocks stand; a change in a block's length
// shifts the bounds of those after it.
constexpr int kABegin = 0, kAEnd = 38;
constexpr int kBBegin = 38, kBEnd = 65;
constexpr int kCBegin = 65, kCEnd = 91;
constexpr int kDBegin = 91, kDEnd = 130;

// Each series is cut after its first coefficient below 2^-54: later terms
// cannot change a double result.
struct ErfinvSeries {
  int begin[4];
  int end[4];
  ErfinvSeries() {
    // Indexed by the kSeries constants, so the order A, B, C, D here must match that enum.
    const int b[4] = {kABegin, kBBegin, kCBegin, kDBegin};
    const int e[4] = {kAEnd, kBEnd, kCEnd, kDEnd};
    for (int s = 0; s < 4; ++s) {
      begin[s] = b[s];
      end[s] = e[s];
      for (int k = b[s]; k < e[s]; ++k) {
        if (std::fabs(kErfinvCoeffs[k]) < 5.551115123125783e-17) {
          // The first small coefficient is still used. Series D stops at index 116, so end is 117
          // and 26 of its 39 terms remain.
          end[s] = k + 1;
          break;
        }
      }
    }
  }
};

enum { kSeriesA = 0, kSeriesB = 1, kSeriesC = 2, kSeriesD = 3 };

const ErfinvSeries& erfinv_series() {
  static const ErfinvSeries series;
  return series;
}

// Clenshaw's recurrence for c0 + sum_k c_k T_k(t).
double chebyshev(int which, double t) {
  const ErfinvSeries& s = erfinv_series();
  const double* c = kErfinvCoeffs + s.begin[which];
  int n = s.end[which] - s.begin[which];
  double b1 = 0, b2 = 0;
  // Runs from the highest term down to c_1; c_0 is added whole in the return. With two
  // coefficients, b1 = c_1 and the result is t * c_1 + c_0. The mappings of the callers are meant
  // to bring t into [-1, 1].
  for (int k = n - 1; k >= 1; --k) {
    double b0 = 2 * t * b1 - b2 + c[k];
    b2 = b1;
    b1 = b0;
  }
  return t * b1 - b2 + c[0];
}

// For ax from 0 to 0.8, t runs from -1 to 1. The tail functions instead take w = sqrt(-ln(1 -
// x^2)).
double central(double ax) { return ax * chebyshev(kSeriesD, 3.125 * ax * ax - 1.0); }
// t falls from 1 at x = 0.8 (w = 1.0108) to -1 at x = 0.9975 (w = 2.3021), where tail_a takes over
// at t = 1.
double tail_b(double w) { return w * chebyshev(kSeriesB, -1.5488130423732616 * w + 2.565490123147816); }
double tail_a(double w) { return w * chebyshev(kSeriesA, -0.5594576313298323 * w + 2.2879157162633574); }
// Starts at t = -1 where tail_a ends (w = 5.877, a distance of 5e-16 from 1) and rises with w; the
// inverse square root compresses the long remaining range.
double tail_c(double w) {
  return w * chebyshev(kSeriesC, -9.199992358830151 / std::sqrt(w) + 2.7949908201245997);
}

// Prepares the series before any thread can call the functions.
struct ErfinvInit {
  // Any call that reaches chebyshev will do, as one construction cuts all four series; 0.5 goes
  // through central().
  ErfinvInit() { (void)erfcinv(0.5); }
};
ErfinvInit erfinv_init;

}  // namespace

double erfinv(double x) {
  double ax = std::fabs(x);
  if (ax >= 1.0 || x == 0.0) return 0.0;
  double r;
  if (ax <= 0.8) {
    r = central(ax);
  } else {
    // Exact for ax between 0.5 and 1, so m * (1 + ax) keeps the digits of 1 - x^2 that squaring x
    // first would lose.
    double m = 1.0 - ax;
    double w = std::sqrt(-std::log(m * (1.0 + ax)));
    // The last few doubles below 1 lie beyond the range of series A; series
    // C covers them, as it does for erfcinv.
    r = ax <= 0.9975 ? tail_b(w) : m >= 5e-16 ? tail_a(w) : tail_c(w);
  }
  // erfinv is odd: the magnitude is found from |x| and the sign put back here.
  return std::copysign(r, x);
}

double erfcinv(double y) {
  if (y == 1.0) return 0.0;
  // Outside (0, 2) there is no finite inverse.
  if (y == 0.0) return std::numeric_limits<double>::infinity();
  if (y == 2.0) return -std::numeric_limits<double>::infinity();
  // The negated form also catches NaN.
  if (!(y > 0.0 && y < 2.0)) return kNaN;
  // erfcinv(y) = erfinv(1 - y), so d chooses the branch and gives the sign: positive for y below
  // 1.
  double d = 1.0 - y;
  double ad = std::fabs(d);
  double r;
  if (ad <= 0.8) {
    r = central(ad);
  } else {
    // The distance to the nearer end comes from y, not from d, which rounds to 1 for tiny y. For y
    // = 1e-20, d is 1, yet (2 - y) * y = 2e-20 still gives w = 6.735 and tail_c a usable argument.
    double m = y < 1.0 ? y : 2.0 - y;
    double w = std::sqrt(-std::log((2.0 - y) * y));
    // The same switch points as erfinv: 0.0025 is 1 - 0.9975.
    if (m >= 0.0025)
      r = tail_b(w);
    else if (m >= 5e-16)
      r = tail_a(w);
    else
      r = tail_c(w);
  }
  return std::copysign(r, d);
}
