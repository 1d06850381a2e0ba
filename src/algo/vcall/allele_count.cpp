#include "algo/vcall/allele_count.h"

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

// Walks the likelihoods of AC = 0, 1, ... up to numChr or the early stop and
// fills the result from them. `row(k)` computes L_k; rows must be asked for in
// order.
template <typename RowFn>
void walk_counts(int numChr, const std::vector<double>& log10Priors, AlleleCountResult& result,
                 RowFn&& row) {
  std::vector<double> L;
  L.reserve(std::min(numChr + 1, 64));
  const double L0 = row(0);
  L.push_back(L0);
  double best = L0;
  int mle = 0;
  double bestPost = log10Priors[0] + L0;
  int map = 0;
  for (int k = 1; k <= numChr; ++k) {
    const double Lk = row(k);
    L.push_back(Lk);
    if (Lk > best) {
      best = Lk;
      mle = k;
    }
    if (log10Priors[k] + Lk > bestPost) {
      bestPost = log10Priors[k] + Lk;
      map = k;
    }
    if (Lk < best - kEarlyStop) break;
  }

  const double present = L.size() > 1 ? log10_sum(L.data() + 1, L.data() + L.size()) : kImpossible;
  result.likelihoods[0] = L0;
  result.likelihoods[1] = present;
  result.priors[0] = log10Priors[0];
  result.priors[1] = log10_sum(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
  result.posteriors[0] = L0 + result.priors[0];
  result.posteriors[1] = present + result.priors[1];
  normalize_log10(result.likelihoods, result.likelihoods + 2, true);
  normalize_log10(result.posteriors, result.posteriors + 2, true);
  result.absentByAllele.push_back(map == 0 ? 0.0 : kImpossible);
  result.mleCounts.push_back(mle);
}

void omniploid_core(const SampleSet& s, const std::vector<double>& log10Priors,
                    AlleleCountResult& result) {
  result.mleCounts.clear();
  result.absentByAllele.clear();
  const int n = s.size();
  int numChr = 0, maxPloidy = 0;
  std::vector<int> cum(n + 1, 0);  // chromosomes of the first i samples
  for (int i = 0; i < n; ++i) {
    numChr += s.ploidy[i];
    maxPloidy = std::max(maxPloidy, s.ploidy[i]);
    cum[i + 1] = numChr;
  }
  QV_REQUIRE((int)log10Priors.size() >= numChr+1);

  // Row R_k holds, per prefix of samples, log10 P(data of the prefix | k
  // alternate copies in it); R_k reads R_{k-p} .. R_k, so maxPloidy + 1 rows
  // in rotation suffice.
  const int nrows = maxPloidy + 1;
  const int width = n + 1;
  std::vector<double> rows(static_cast<size_t>(nrows) * width, kNegInf);
  auto R = [&](int k) { return rows.data() + static_cast<size_t>(k % nrows) * width; };

  walk_counts(numChr, log10Priors, result, [&](int k) {
    double* Rk = R(k);
    if (k == 0) {
      Rk[0] = 0;
      for (int i = 0; i < n; ++i) Rk[i + 1] = Rk[i] + s.gl[i][0];
      return Rk[n];
    }
    Rk[0] = kNegInf;
    for (int i = 0; i < n; ++i) {
      const int p = s.ploidy[i];
      const int Ni = cum[i + 1];
      const int Nprev = cum[i];
      const int jlo = std::max(0, k - Nprev);
      const int jhi = std::min(p, k);
      if (jlo > jhi) {
        Rk[i + 1] = kNegInf;
        continue;
      }
      // Hypergeometric split of the k copies between this sample (j) and the
      // samples before it (k - j).
      const double* g = s.gl[i];
      double acc = kNegInf;
      for (int j = jlo; j <= jhi; ++j)
        acc = approx_log10_sum(acc, R(k - j)[i] + g[j] + log10_binomial(k, j) +
                                        log10_binomial(Ni - k, p - j));
      Rk[i + 1] = acc - log10_binomial(Ni, p);
    }
    return Rk[n];
  });
}

// `totalSamples` sizes the log10 cache: every index read is at most twice
// the number of samples taken.
void diploid_core(const SampleSet& s, int totalSamples, const std::vector<double>& log10Priors,
                  AlleleCountResult& result) {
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

  const int width = n + 1;
  std::vector<double> rows(3 * static_cast<size_t>(width), kNegInf);
  auto R = [&](int k) { return rows.data() + static_cast<size_t>(k % 3) * width; };

  walk_counts(numChr, log10Priors, result, [&](int k) {
    double* Rk = R(k);
    if (k == 0) {
      Rk[0] = 0;
      for (int i = 0; i < n; ++i) Rk[i + 1] = Rk[i] + s.gl[i][0];
      return Rk[n];
    }
    const double* Rk1 = R(k - 1);
    const double* Rk2 = k >= 2 ? R(k - 2) : nullptr;
    Rk[0] = kNegInf;
    for (int i = 0; i < n; ++i) {
      const int N = 2 * (i + 1);
      const double* g = s.gl[i];
      const double AA = k < N - 1 ? lg[N - k] + lg[N - k - 1] + Rk[i] + g[0] : kNegInf;
      const double AB = k < N ? log2 + lg[k] + lg[N - k] + Rk1[i] + g[1] : kNegInf;
      double sum;
      if (k < 2) {
        sum = approx_log10_sum(AA, AB);
      } else {
        const double BB = lg[k] + lg[k - 1] + Rk2[i] + g[2];
        sum = approx_log10_sum(AA, approx_log10_sum(AB, BB));
      }
      Rk[i + 1] = sum - (lg[N] + lg[N - 1]);
    }
    return Rk[n];
  });
}

// Per-allele ranking of several alternate alleles: the allele most likely
// present gets prior 10^pi of being present, the next 10^(2 pi), and so on.
// On entry absentByAllele holds -(log10 posterior of presence) per allele and
// `lik` the per-allele normalised likelihood pairs; on exit absentByAllele
// holds the log10 posterior of absence.
void rank_alleles(const std::vector<double>& log10Priors, const std::vector<double>& lik,
                  AlleleCountResult& result) {
  const int A = static_cast<int>(result.absentByAllele.size());
  const double pi = log10_sum(log10Priors.data() + 1, log10Priors.data() + log10Priors.size());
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

// The same for a diploid sample with exact bin sums; 3 values per row.
void bin_diploid(const GenotypeLikelihoods& sample, int alts, std::vector<double> (&scratch)[3],
                 double* bins) {
  const double* gl = sample.likelihoods.data();
  for (int a = 0; a <= alts; ++a) {
    for (auto& v : scratch) v.clear();
    int g = 0;
    for (int y = 0; y <= alts; ++y)
      for (int x = 0; x <= y; ++x, ++g) {
        const int copies = a == 0 ? (x != 0) + (y != 0) : (x == a) + (y == a);
        scratch[copies].push_back(gl[g]);
      }
    double* row = bins + 3 * a;
    for (int c = 0; c < 3; ++c) row[c] = log10_sum(scratch[c].data(), scratch[c].data() + scratch[c].size());
    pl_round(row, 3);
  }
}

// Several alternate alleles, shared by both classes: `use(a, sample)` gives
// the sample's binned likelihoods for allele a (0: the combined run by
// non-reference copies), or null when the sample stays out of that run;
// `run` is the class's exact computation.
template <typename UseFn, typename RunFn>
void multi_allelic(int alts, const std::vector<GenotypeLikelihoods>& samples,
                   const std::vector<double>& log10Priors, UseFn&& use, RunFn&& run,
                   AlleleCountResult& result) {
  result.mleCounts.clear();
  result.absentByAllele.clear();
  AlleleCountResult scratch;
  SampleSet set;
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
    run(set, scratch);
    result.mleCounts.push_back(scratch.mleCounts[0]);
    result.absentByAllele.push_back(-scratch.posteriors[1]);
    lik[2 * (a - 1)] = scratch.likelihoods[0];
    lik[2 * (a - 1) + 1] = scratch.likelihoods[1];
  }
  rank_alleles(log10Priors, lik, result);
  select(0);
  run(set, scratch);
  std::copy(scratch.likelihoods, scratch.likelihoods + 2, result.likelihoods);
  std::copy(scratch.priors, scratch.priors + 2, result.priors);
  std::copy(scratch.posteriors, scratch.posteriors + 2, result.posteriors);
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
  SampleSet set;
  for (const GenotypeLikelihoods& sample : samples) {
    const std::vector<double>& gl = sample.likelihoods;
    if (gl.empty()) continue;
    const int ploidy = sample.ploidy;
    QV_REQUIRE((int)gl.size() == ploidy+1);
    if (is_flat(gl)) continue;
    set.add(gl.data(), ploidy);
  }
  omniploid_core(set, log10Priors, result);
}

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipFlat) {
  SampleSet set;
  for (const GenotypeLikelihoods& sample : samples) {
    const std::vector<double>& gl = sample.likelihoods;
    if (gl.empty()) continue;
    QV_REQUIRE(gl.size() == 3);
    if (skipFlat && is_flat(gl)) continue;
    set.add(gl.data(), 2);
  }
  diploid_core(set, static_cast<int>(samples.size()), log10Priors, result);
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
  std::vector<double> scratch[3];
  std::vector<double> bins(3 * static_cast<size_t>(alts + 1));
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
    bin_diploid(sample, alts, scratch, bins.data());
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
  std::vector<int64_t> offset(n, -1);
  size_t total = 0;
  for (int s = 0; s < n; ++s) {
    const GenotypeLikelihoods& sample = samples[s];
    if (sample.likelihoods.empty()) continue;
    check_genotype_count(sample, alts);
    if (is_flat(sample.likelihoods)) continue;
    offset[s] = static_cast<int64_t>(total);
    total += static_cast<size_t>(alts + 1) * (sample.ploidy + 1);
  }
  std::vector<double> bins(total);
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
  auto run = [&](const SampleSet& set, AlleleCountResult& r) {
    omniploid_core(set, log10Priors, r);
  };
  multi_allelic(alts, samples, log10Priors, use, run, result);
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
  std::vector<int64_t> offset(n, -1);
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
  std::vector<double> bins(total);
  std::vector<double> scratch[3];
  for (int s = 0; s < n; ++s)
    if (offset[s] >= 0) bin_diploid(samples[s], alts, scratch, bins.data() + offset[s]);

  auto use = [&](int a, int s) -> const double* {
    if (offset[s] == -1) return nullptr;
    if (offset[s] == -2) return a == 0 ? kFlatDiploid : nullptr;
    return bins.data() + offset[s] + 3 * static_cast<int64_t>(a);
  };
  auto run = [&](const SampleSet& set, AlleleCountResult& r) {
    diploid_core(set, n, log10Priors, r);
  };
  multi_allelic(alts, samples, log10Priors, use, run, result);
}
