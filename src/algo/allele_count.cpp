#include "algo/allele_count.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "base/log10_math.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Stands for "impossible" where a finite value must survive normalisation.
constexpr double kImpossible = -1000000.0;
// A sample whose log10 likelihoods sum to at least this carries no information.
constexpr double kFlatSum = -0.1;
// The count walk stops once the likelihood falls this far below the best.
constexpr double kEarlyStop = 6.0;

// Caller contract checks stay on in release builds: a breach would read past
// a vector and quietly corrupt the calls of the whole run.
[[noreturn]] void contract_failed(const char* expr, const char* file, int line, const char* func) {
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
          line, func, expr);
  fflush(stderr);
  abort();
}

#define QV_REQUIRE(expr) \
  ((expr) ? void(0) : contract_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// C(n, k) as an exact 64-bit product (n >= k >= 0).
int64_t choose(int64_t n, int64_t k) {
  const int64_t l = std::min(k, n - k);
  const int64_t h = n - l;
  int64_t r = 1;
  for (int64_t i = 1; i <= l; ++i) r = r * (h + i) / i;
  return r;
}

double sum_of(const double* v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s;
}

bool is_flat(const std::vector<double>& gl) {
  return sum_of(gl.data(), static_cast<int>(gl.size())) >= kFlatSum;
}

// Rounds a sample's bins like a PL: relative to the best, to 0.1 log10.
void pl_round(double* bins, int n) {
  double m = kNegInf;
  for (int i = 0; i < n; ++i) m = std::max(m, bins[i]);
  for (int i = 0; i < n; ++i) bins[i] = std::round((bins[i] - m) * -10.0) * -0.1;
}

// The samples one exact computation runs over, already selected.
struct SampleSet {
  std::vector<const double*> gl;
  std::vector<int> ploidy;

  void clear() {
    gl.clear();
    ploidy.clear();
  }
  void add(const double* g, int p) {
    gl.push_back(g);
    ploidy.push_back(p);
  }
  int size() const { return static_cast<int>(gl.size()); }
};

// The caller's log10 priors by AC, with the prior of AC > 0 summed once per
// call: every exact computation of a site shares it, and with thousands of
// samples the sum costs as much as the computation.
struct Priors {
  const std::vector<double>& byCount;
  double present;
  explicit Priors(const std::vector<double>& p)
      : byCount(p), present(p.size() > 1 ? log10_sum(p.data() + 1, p.data() + p.size()) : kNegInf) {}
};

// Which bin every diploid genotype falls into, per row, for `alts`
// alternate alleles: row a (1..alts) by copies of allele a, row 0 by
// non-reference copies. Built once per site.
struct DiploidBins {
  int alts = 0;
  int genotypes = 0;
  std::vector<uint8_t> copies;  // [row * genotypes + genotype]
  std::vector<int> members;     // [row * 3 + bin]: genotypes in the bin
  std::vector<int> last;        // [row * 3 + bin]: its last genotype

  void build(int n) {
    alts = n;
    genotypes = (n + 1) * (n + 2) / 2;
    copies.assign(static_cast<size_t>(n + 1) * genotypes, 0);
    members.assign(3 * static_cast<size_t>(n + 1), 0);
    last.assign(3 * static_cast<size_t>(n + 1), -1);
    for (int a = 0; a <= n; ++a)
      for (int y = 0, g = 0; y <= n; ++y)
        for (int x = 0; x <= y; ++x, ++g) {
          const int c = a == 0 ? (x != 0) + (y != 0) : (x == a) + (y == a);
          copies[a * genotypes + g] = static_cast<uint8_t>(c);
          ++members[3 * a + c];
          last[3 * a + c] = g;
        }
  }
};

// Working storage of one thread, reused from site to site: the models run at
// every candidate site, and fresh buffers of this size made the allocator
// grow and trim the heap on every call.
struct Scratch {
  std::vector<double> cells;  // rows of allele counts
  std::vector<double> L;      // log10 P(data | AC = k) so far
  std::vector<int> cum;
  std::vector<const double*> rowAt;
  SampleSet set;              // samples of one exact computation
  std::vector<double> bins;   // binned likelihoods of several alternates
  std::vector<int64_t> offset;
  std::vector<double> lin;
  DiploidBins plan;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Rows of allele counts computed per sweep over the samples. Row k at sample
// i depends only on rows k - ploidy .. k at sample i - 1, so the rows of one
// block are independent at each sample and their dependency chains overlap;
// a sweep by single rows would wait on one chain of table lookups per cell.
// Rows past the early stop are computed and dropped (at most kBlock - 1).
constexpr int kBlock = 4;

// Walks the likelihoods of AC = 0, 1, ... up to numChr or the early stop and
// fills the result from them. `rows(k0, k1, L)` computes rows k0..k1 (in
// blocks of at most kBlock, in order; the first call is k0 = k1 = 0) and
// stores L_k = log10 P(data | AC = k) at L[k - k0].
template <typename RowsFn>
void walk_counts(int numChr, const Priors& priors, AlleleCountResult& result, RowsFn&& rows) {
  const std::vector<double>& log10Priors = priors.byCount;
  std::vector<double>& L = scratch().L;
  L.clear();
  double block[kBlock];
  rows(0, 0, block);
  const double L0 = block[0];
  L.push_back(L0);
  double best = L0;
  int mle = 0;
  double bestPost = log10Priors[0] + L0;
  int map = 0;
  bool stopped = false;
  for (int k0 = 1; k0 <= numChr && !stopped; k0 += kBlock) {
    const int k1 = std::min(k0 + kBlock - 1, numChr);
    rows(k0, k1, block);
    for (int k = k0; k <= k1; ++k) {
      const double Lk = block[k - k0];
      L.push_back(Lk);
      if (Lk > best) {
        best = Lk;
        mle = k;
      }
      if (log10Priors[k] + Lk > bestPost) {
        bestPost = log10Priors[k] + Lk;
        map = k;
      }
      if (Lk < best - kEarlyStop) {
        stopped = true;
        break;
      }
    }
  }

  const double present = L.size() > 1 ? log10_sum(L.data() + 1, L.data() + L.size()) : kImpossible;
  result.likelihoods[0] = L0;
  result.likelihoods[1] = present;
  result.priors[0] = log10Priors[0];
  result.priors[1] = priors.present;
  result.posteriors[0] = L0 + result.priors[0];
  result.posteriors[1] = present + result.priors[1];
  normalize_log10(result.likelihoods, result.likelihoods + 2, true);
  normalize_log10(result.posteriors, result.posteriors + 2, true);
  result.absentByAllele.push_back(map == 0 ? 0.0 : kImpossible);
  result.mleCounts.push_back(mle);
}

// Row storage for one computation: `back` earlier rows plus one block, in
// rotation, each with a cell per prefix of samples; rows before 0 read as
// all -infinity.
class RowRing {
 public:
  RowRing(int back, int samples, std::vector<double>& storage)
      : size_(back + kBlock), width_(samples + 1) {
    storage.assign(static_cast<size_t>(size_ + 1) * width_, kNegInf);
    cells_ = storage.data();
  }
  double* row(int k) {
    if (k < 0) return cells_ + static_cast<size_t>(size_) * width_;
    return cells_ + static_cast<size_t>(k % size_) * width_;
  }

 private:
  int size_, width_;
  double* cells_;
};

// R_k[0] = 0 for k = 0; R_0[i + 1] = R_0[i] + gl_i[0]: everyone homozygous
// reference.
double hom_ref_row(const SampleSet& s, double* R0) {
  R0[0] = 0;
  for (int i = 0; i < s.size(); ++i) R0[i + 1] = R0[i] + s.gl[i][0];
  return R0[s.size()];
}

void omniploid_core(const SampleSet& s, const Priors& priors, AlleleCountResult& result) {
  const std::vector<double>& log10Priors = priors.byCount;
  result.mleCounts.clear();
  result.absentByAllele.clear();
  const int n = s.size();
  int numChr = 0, maxPloidy = 0;
  std::vector<int>& cum = scratch().cum;  // chromosomes of the first i samples
  cum.assign(n + 1, 0);
  for (int i = 0; i < n; ++i) {
    numChr += s.ploidy[i];
    maxPloidy = std::max(maxPloidy, s.ploidy[i]);
    cum[i + 1] = numChr;
  }
  QV_REQUIRE((int)log10Priors.size() >= numChr+1);
  // log10 C(a, b) = F[a] - F[b] - F[a - b] straight from the factorial table.
  extend_log10_caches(numChr + 1);
  int cacheSize = 0;
  const double* F = log10_factorial_table(&cacheSize);
  QV_REQUIRE(cacheSize > numChr);

  // R_k[i] = log10 P(data of the first i samples | k alternate copies among
  // them); R_k reads R_{k-p} .. R_{k-1} of earlier blocks.
  RowRing ring(maxPloidy, n, scratch().cells);
  std::vector<const double*>& rowAt = scratch().rowAt;  // rowAt[t] is row k0 - maxPloidy + t
  rowAt.resize(maxPloidy + kBlock);
  walk_counts(numChr, priors, result, [&](int k0, int k1, double* L) {
    if (k0 == 0) {
      L[0] = hom_ref_row(s, ring.row(0));
      return;
    }
    const int nb = k1 - k0 + 1;
    double* cur[kBlock];
    for (int t = 0; t < maxPloidy + nb; ++t) rowAt[t] = ring.row(k0 - maxPloidy + t);
    for (int t = 0; t < nb; ++t) {
      cur[t] = ring.row(k0 + t);
      cur[t][0] = kNegInf;
    }
    for (int i = 0; i < n; ++i) {
      const int p = s.ploidy[i];
      const int Ni = cum[i + 1];
      const int Nprev = cum[i];
      const double* g = s.gl[i];
      const double norm = F[Ni] - F[p] - F[Ni - p];
      for (int t = 0; t < nb; ++t) {
        const int k = k0 + t;
        // Hypergeometric split of the k copies between this sample (j) and
        // the samples before it (k - j).
        const int jlo = std::max(0, k - Nprev);
        const int jhi = std::min(p, k);
        double acc = kNegInf;
        for (int j = jlo; j <= jhi; ++j)
          acc = approx_log10_sum(acc, rowAt[maxPloidy + t - j][i] + g[j] +
                                          (F[k] - F[j] - F[k - j]) +
                                          (F[Ni - k] - F[p - j] - F[Ni - k - p + j]));
        cur[t][i + 1] = jlo <= jhi ? acc - norm : kNegInf;
      }
    }
    for (int t = 0; t < nb; ++t) L[t] = cur[t][n];
  });
}

// `totalSamples` sizes the log10 cache: every index read is at most twice
// the number of samples taken.
void diploid_core(const SampleSet& s, int totalSamples, const Priors& priors,
                  AlleleCountResult& result) {
  const std::vector<double>& log10Priors = priors.byCount;
  result.mleCounts.clear();
  result.absentByAllele.clear();
  const int n = s.size();
  const int numChr = 2 * n;
  QV_REQUIRE((int)log10Priors.size() >= numChr+1);
  extend_log10_caches(2 * totalSamples + 1);
  int cacheSize = 0;
  const double* lg = log10_int_table(&cacheSize);
  QV_REQUIRE(cacheSize > numChr);
  const double log2 = lg[2];

  RowRing ring(2, n, scratch().cells);
  walk_counts(numChr, priors, result, [&](int k0, int k1, double* L) {
    if (k0 == 0) {
      L[0] = hom_ref_row(s, ring.row(0));
      return;
    }
    const int nb = k1 - k0 + 1;
    // rowAt[t] is row k0 - 2 + t.
    const double* rowAt[kBlock + 2];
    double* cur[kBlock];
    for (int t = 0; t < nb + 2; ++t) rowAt[t] = ring.row(k0 - 2 + t);
    for (int t = 0; t < nb; ++t) {
      cur[t] = ring.row(k0 + t);
      cur[t][0] = kNegInf;
    }
    // From sample iFull on, every row of the block has all three terms.
    const int iFull = k0 >= 2 ? std::min(n, (k1 + 1) / 2) : n;
    for (int i = 0; i < iFull; ++i) {
      const int N = 2 * (i + 1);  // chromosomes of samples 0..i
      const double* g = s.gl[i];
      const double norm = lg[N] + lg[N - 1];
      for (int t = 0; t < nb; ++t) {
        const int k = k0 + t;
        if (k > N) {  // more copies than chromosomes
          cur[t][i + 1] = kNegInf;
          continue;
        }
        // This sample homozygous reference, heterozygous, homozygous alternate.
        const double AA = k < N - 1 ? lg[N - k] + lg[N - k - 1] + rowAt[t + 2][i] + g[0] : kNegInf;
        const double AB = k < N ? log2 + lg[k] + lg[N - k] + rowAt[t + 1][i] + g[1] : kNegInf;
        double sum;
        if (k < 2) {
          sum = approx_log10_sum(AA, AB);
        } else {
          const double BB = lg[k] + lg[k - 1] + rowAt[t][i] + g[2];
          sum = approx_log10_sum(AA, approx_log10_sum(AB, BB));
        }
        cur[t][i + 1] = sum - norm;
      }
    }
    for (int i = iFull; i < n; ++i) {
      const int N = 2 * (i + 1);
      const double* g = s.gl[i];
      const double norm = lg[N] + lg[N - 1];
      for (int t = 0; t < nb; ++t) {
        const int k = k0 + t;
        const double AA = lg[N - k] + lg[N - k - 1] + rowAt[t + 2][i] + g[0];
        const double AB = log2 + lg[k] + lg[N - k] + rowAt[t + 1][i] + g[1];
        const double BB = lg[k] + lg[k - 1] + rowAt[t][i] + g[2];
        cur[t][i + 1] = approx_log10_sum(AA, approx_log10_sum(AB, BB)) - norm;
      }
    }
    for (int t = 0; t < nb; ++t) L[t] = cur[t][n];
  });
}

// Per-allele ranking of several alternate alleles: the allele most likely
// present gets prior 10^pi of being present, the next 10^(2 pi), and so on.
// On entry absentByAllele holds -(log10 posterior of presence) per allele and
// `lik` the per-allele normalised likelihood pairs; on exit absentByAllele
// holds the log10 posterior of absence.
void rank_alleles(const Priors& priors, const std::vector<double>& lik,
                  AlleleCountResult& result) {
  const int A = static_cast<int>(result.absentByAllele.size());
  const double pi = priors.present;
  std::vector<int> order(A);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return result.absentByAllele[a] < result.absentByAllele[b];
  });
  for (int r = 1; r <= A; ++r) {
    const int a = order[r - 1];
    const double present = r * pi;
    // log10(1 - 10^present) without cancellation near 0.
    double prior[2] = {std::log10(-std::expm1(present * M_LN10)), present};
    normalize_log10(prior, prior + 2, true);
    double post[2] = {prior[0] + lik[2 * a], prior[1] + lik[2 * a + 1]};
    normalize_log10(post, post + 2, true);
    result.absentByAllele[a] = post[0];
  }
}

// Checks a sample's likelihood count at a site with `alts` alternate alleles.
void check_genotype_count(const GenotypeLikelihoods& sample, int alts) {
  const int ploidy = sample.ploidy;
  QV_REQUIRE(ploidy >= 0);
  const int64_t genotypes = choose(ploidy + alts, alts);
  QV_REQUIRE((int64_t)sample.likelihoods.size() == genotypes);
}

// Bins of one sample, any ploidy: row a (1..alts) by copies of allele a, row
// 0 by non-reference copies; each row ploidy + 1 values, rounded like a PL.
void bin_any_ploidy(const GenotypeLikelihoods& sample, int alts, GenotypeIndex& walk,
                    double* bins) {
  const int P = sample.ploidy;
  const int width = P + 1;
  if (P == 0) {
    // One genotype without copies of anything: every row is flat.
    std::fill(bins, bins + (alts + 1), 0.0);
    return;
  }
  std::fill(bins, bins + (alts + 1) * width, kNegInf);
  const double* gl = sample.likelihoods.data();
  for (walk.reset(P); walk.index >= 0; walk.next()) {
    const double v = gl[walk.index];
    double& nonref = bins[P - walk.counts[0]];
    nonref = approx_log10_sum(nonref, v);
    for (int a = 1; a <= alts; ++a) {
      double& b = bins[a * width + walk.counts[a]];
      b = approx_log10_sum(b, v);
    }
  }
  for (int a = 0; a <= alts; ++a) pl_round(bins + a * width, width);
}

// The bins of a diploid sample with exact sums; 3 values per row, rounded
// like a PL. Each genotype's linear likelihood relative to the sample's best
// is computed once and shared by all rows; a bin of one genotype takes its
// value as it is, and a bin too far below the best for the shared scale (its
// linear sum near underflow) is summed on its own scale.
void bin_diploid(const GenotypeLikelihoods& sample, const DiploidBins& plan,
                 std::vector<double>& linear, double* bins) {
  const double* gl = sample.likelihoods.data();
  const int G = plan.genotypes;
  linear.resize(G);
  double* lin = linear.data();
  double M = kNegInf;
  for (int g = 0; g < G; ++g) M = std::max(M, gl[g]);
  for (int g = 0; g < G; ++g) lin[g] = std::exp((gl[g] - M) * M_LN10);
  for (int a = 0; a <= plan.alts; ++a) {
    const uint8_t* copies = plan.copies.data() + static_cast<size_t>(a) * G;
    // Three running sums rather than one indexed array: each addition would
    // otherwise wait for the store of the one before.
    double s0 = 0, s1 = 0, s2 = 0;
    for (int g = 0; g < G; ++g) {
      const double v = lin[g];
      s0 += copies[g] == 0 ? v : 0.0;
      s1 += copies[g] == 1 ? v : 0.0;
      s2 += copies[g] == 2 ? v : 0.0;
    }
    const double sum[3] = {s0, s1, s2};
    double* row = bins + 3 * a;
    for (int c = 0; c < 3; ++c) {
      const int members = plan.members[3 * a + c];
      if (members == 0) {
        row[c] = kNegInf;
      } else if (members == 1) {
        row[c] = gl[plan.last[3 * a + c]];
      } else if (sum[c] >= 1e-200) {
        row[c] = M + std::log10(sum[c]);
      } else {
        double m = kNegInf;
        for (int g = 0; g < G; ++g)
          if (copies[g] == c) m = std::max(m, gl[g]);
        double t = 0;
        for (int g = 0; g < G; ++g)
          if (copies[g] == c) t += std::pow(10.0, gl[g] - m);
        row[c] = m + std::log10(t);
      }
    }
    pl_round(row, 3);
  }
}

// Several alternate alleles, shared by both classes: `use(a, sample)` gives
// the sample's binned likelihoods for allele a (0: the combined run by
// non-reference copies), or null when the sample stays out of that run;
// `run` is the class's exact computation.
template <typename UseFn, typename RunFn>
void multi_allelic(int alts, const std::vector<GenotypeLikelihoods>& samples, const Priors& priors,
                   UseFn&& use, RunFn&& run, AlleleCountResult& result) {
  result.mleCounts.clear();
  result.absentByAllele.clear();
  AlleleCountResult one;
  SampleSet& set = scratch().set;
  std::vector<double> lik(2 * static_cast<size_t>(alts));
  const int n = static_cast<int>(samples.size());
  auto select = [&](int a) {
    set.clear();
    for (int s = 0; s < n; ++s) {
      const double* row = use(a, s);
      if (row) set.add(row, samples[s].ploidy);
    }
  };
  for (int a = 1; a <= alts; ++a) {
    select(a);
    run(set, one);
    result.mleCounts.push_back(one.mleCounts[0]);
    result.absentByAllele.push_back(-one.posteriors[1]);
    lik[2 * (a - 1)] = one.likelihoods[0];
    lik[2 * (a - 1) + 1] = one.likelihoods[1];
  }
  rank_alleles(priors, lik, result);
  select(0);
  run(set, one);
  std::copy(one.likelihoods, one.likelihoods + 2, result.likelihoods);
  std::copy(one.priors, one.priors + 2, result.priors);
  std::copy(one.posteriors, one.posteriors + 2, result.posteriors);
}

const double kFlatDiploid[3] = {0, 0, 0};

}  // namespace

// ---------------------------------------------------------------------------
// GenotypeIndex
// ---------------------------------------------------------------------------

GenotypeIndex::GenotypeIndex(int alts, int p) : counts(alts + 1, 0) { reset(p); }

void GenotypeIndex::reset(int p) {
  std::fill(counts.begin(), counts.end(), 0);
  if (!counts.empty()) counts[0] = p;
  ploidy = p;
  index = p == 0 ? -1 : 0;
}

void GenotypeIndex::set(int allele, int c) {
  QV_REQUIRE(c >= 0);
  counts.at(allele) = c;
  index = -1;
}

void GenotypeIndex::recalc() {
  const int n = static_cast<int>(counts.size());
  if (n == 0) {
    ploidy = 0;
    return;
  }
  int p = 0;
  for (int c : counts) p += c;
  ploidy = p;
  if (p == 0) return;
  // Genotypes of this ploidy, less those that come after this one.
  int64_t idx = choose(p + n - 1, n - 1);
  int rem = p;
  for (int a = n - 1; a >= 0; --a) {
    rem -= counts[a];
    if (rem == 0) break;
    idx -= choose(rem - 1 + a, a);
  }
  index = static_cast<int32_t>(idx - 1);
  QV_REQUIRE(index >= 0);
}

// ---------------------------------------------------------------------------
// Exact biallelic models
// ---------------------------------------------------------------------------

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result) {
  SampleSet& set = scratch().set;
  set.clear();
  for (const GenotypeLikelihoods& sample : samples) {
    const std::vector<double>& gl = sample.likelihoods;
    if (gl.empty()) continue;
    const int ploidy = sample.ploidy;
    QV_REQUIRE((int)gl.size() == ploidy+1);
    if (is_flat(gl)) continue;
    set.add(gl.data(), ploidy);
  }
  omniploid_core(set, Priors(log10Priors), result);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipFlat) {
  SampleSet& set = scratch().set;
  set.clear();
  for (const GenotypeLikelihoods& sample : samples) {
    const std::vector<double>& gl = sample.likelihoods;
    if (gl.empty()) continue;
    QV_REQUIRE(gl.size() == 3);
    if (skipFlat && is_flat(gl)) continue;
    set.add(gl.data(), 2);
  }
  diploid_core(set, static_cast<int>(samples.size()), Priors(log10Priors), result);
}

// ---------------------------------------------------------------------------
// Several alternate alleles
// ---------------------------------------------------------------------------

void BiAllelicACModel::binByCopies(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                   int allele, std::vector<GenotypeLikelihoods>& out) {
  QV_REQUIRE(allele >= 0 && allele <= alts);
  out.assign(samples.size(), GenotypeLikelihoods());
  GenotypeIndex walk(alts, 0);
  std::vector<double> bins;
  for (size_t s = 0; s < samples.size(); ++s) {
    const GenotypeLikelihoods& sample = samples[s];
    out[s].tag = sample.tag;
    out[s].ploidy = sample.ploidy;
    if (sample.likelihoods.empty()) continue;
    check_genotype_count(sample, alts);
    const int width = sample.ploidy + 1;
    if (is_flat(sample.likelihoods)) {
      out[s].likelihoods.assign(width, 0.0);
      continue;
    }
    bins.resize(static_cast<size_t>(alts + 1) * width);
    bin_any_ploidy(sample, alts, walk, bins.data());
    out[s].likelihoods.assign(bins.begin() + allele * width, bins.begin() + (allele + 1) * width);
  }
}

void BiAllelicDiploidACModel::binByCopies(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                          int allele, std::vector<GenotypeLikelihoods>& out) {
  QV_REQUIRE(allele >= 0 && allele <= alts);
  out.assign(samples.size(), GenotypeLikelihoods());
  std::vector<double> lin;
  std::vector<double> bins(3 * static_cast<size_t>(alts + 1));
  DiploidBins plan;
  plan.build(alts);
  for (size_t s = 0; s < samples.size(); ++s) {
    const GenotypeLikelihoods& sample = samples[s];
    out[s].tag = sample.tag;
    out[s].ploidy = sample.ploidy;
    if (sample.likelihoods.empty()) continue;
    QV_REQUIRE(sample.likelihoods.size() == static_cast<size_t>((alts + 1) * (alts + 2) / 2));
    if (is_flat(sample.likelihoods)) {
      if (allele == 0) out[s].likelihoods.assign(kFlatDiploid, kFlatDiploid + 3);
      continue;
    }
    bin_diploid(sample, plan, lin, bins.data());
    out[s].likelihoods.assign(bins.begin() + 3 * allele, bins.begin() + 3 * (allele + 1));
  }
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
  if (alts < 2) QV_REQUIRE(alts == 1);
  if (alts == 1) {
    biallelic_omniploid_compute(samples, log10Priors, result);
    return;
  }
  // All bins of a sample come from one walk over its genotypes; flat samples
  // and samples without data are not binned (offset -1).
  const int n = static_cast<int>(samples.size());
  std::vector<int64_t>& offset = scratch().offset;
  offset.assign(n, -1);
  size_t total = 0;
  for (int s = 0; s < n; ++s) {
    const GenotypeLikelihoods& sample = samples[s];
    if (sample.likelihoods.empty()) continue;
    check_genotype_count(sample, alts);
    if (is_flat(sample.likelihoods)) continue;
    offset[s] = static_cast<int64_t>(total);
    total += static_cast<size_t>(alts + 1) * (sample.ploidy + 1);
  }
  std::vector<double>& bins = scratch().bins;
  bins.resize(total);
  GenotypeIndex walk(alts, 0);
  for (int s = 0; s < n; ++s)
    if (offset[s] >= 0) bin_any_ploidy(samples[s], alts, walk, bins.data() + offset[s]);

  // A binned row that rounds to flat is skipped like a flat sample.
  auto use = [&](int a, int s) -> const double* {
    if (offset[s] < 0) return nullptr;
    const int width = samples[s].ploidy + 1;
    const double* row = bins.data() + offset[s] + static_cast<int64_t>(a) * width;
    return sum_of(row, width) >= kFlatSum ? nullptr : row;
  };
  const Priors priors(log10Priors);
  auto run = [&](const SampleSet& set, AlleleCountResult& r) { omniploid_core(set, priors, r); };
  multi_allelic(alts, samples, priors, use, run, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                                      const std::vector<double>& log10Priors,
                                      AlleleCountResult& result) {
  if (alts < 2) QV_REQUIRE(alts == 1);
  if (alts == 1) {
    biallelic_diploid_compute(samples, log10Priors, result, true);
    return;
  }
  const int n = static_cast<int>(samples.size());
  const size_t genotypes = static_cast<size_t>((alts + 1) * (alts + 2) / 2);
  // offset -1: no data; -2: flat (enters only the combined run, as (0, 0, 0)).
  std::vector<int64_t>& offset = scratch().offset;
  offset.assign(n, -1);
  size_t total = 0;
  for (int s = 0; s < n; ++s) {
    const GenotypeLikelihoods& sample = samples[s];
    if (sample.likelihoods.empty()) continue;
    QV_REQUIRE(sample.likelihoods.size() == genotypes);
    if (is_flat(sample.likelihoods)) {
      offset[s] = -2;
      continue;
    }
    offset[s] = static_cast<int64_t>(total);
    total += 3 * static_cast<size_t>(alts + 1);
  }
  std::vector<double>& bins = scratch().bins;
  bins.resize(total);
  DiploidBins& plan = scratch().plan;
  if (plan.alts != alts) plan.build(alts);
  for (int s = 0; s < n; ++s)
    if (offset[s] >= 0) bin_diploid(samples[s], plan, scratch().lin, bins.data() + offset[s]);

  auto use = [&](int a, int s) -> const double* {
    if (offset[s] == -1) return nullptr;
    if (offset[s] == -2) return a == 0 ? kFlatDiploid : nullptr;
    return bins.data() + offset[s] + 3 * static_cast<int64_t>(a);
  };
  const Priors priors(log10Priors);
  auto run = [&](const SampleSet& set, AlleleCountResult& r) { diploid_core(set, n, priors, r); };
  multi_allelic(alts, samples, priors, use, run, result);
}

size_t genotypeCount(int32_t alleles, int32_t ploidy) {
  size_t count = 0;
  for (GenotypeIndex gi(alleles - 1, ploidy); gi.index >= 0; gi.next()) ++count;
  return count;
}

void addReadGenotypeLikelihoods(const double* row, int32_t alleles, int32_t ploidy, std::vector<double>& gl) {
  const size_t nA = size_t(alleles);
  if (ploidy == 2) {
    const double log2 = 0.3010299956639812;
    size_t k = 0;
    for (size_t i = 0; i < nA; ++i)
      for (size_t j = 0; j <= i; ++j) gl[k++] += approx_log10_sum(row[i], row[j]) - log2;
  } else if (ploidy == 1) {
    for (size_t i = 0; i < nA; ++i) gl[i] += row[i];
  } else {
    const double logPloidy = log10_int(ploidy);
    size_t k = 0;
    for (GenotypeIndex gi(alleles - 1, ploidy); gi.index >= 0; gi.next()) {
      double acc = -std::numeric_limits<double>::infinity();
      for (size_t a = 0; a < nA; ++a)
        if (gi.counts[a] > 0) acc = approx_log10_sum(acc, row[a] + log10_int(gi.counts[a]));
      gl[k++] += acc - logPloidy;
    }
  }
}
