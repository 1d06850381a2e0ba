// Allele-count models on simulated sites: the diploid recurrence against the
// any-ploidy one on the same diploid data, triploid samples, and a site with
// three alternate alleles. Samples are carriers of one alternate copy with
// probability 1%; likelihoods come from 10-30 reads with a 1% error rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/allele_count.h"
#include "base/log10_math.h"

namespace {

constexpr double kError = 0.01;

// Genotype likelihoods of one sample: `truth` holds its alleles, reads are
// drawn from them with errors spread evenly over the other alleles.
GenotypeLikelihoods simulate(std::mt19937_64& rng, int ploidy, int alts,
                             const std::vector<int>& truth) {
  const int alleles = alts + 1;
  std::uniform_int_distribution<int> depthDist(10, 30);
  std::uniform_int_distribution<int> pick(0, ploidy - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> observed(alleles, 0);
  const int depth = depthDist(rng);
  for (int r = 0; r < depth; ++r) {
    int b = truth[pick(rng)];
    if (u(rng) < kError) b = (b + 1 + static_cast<int>(u(rng) * alts)) % alleles;
    ++observed[b];
  }
  GenotypeLikelihoods s;
  s.ploidy = ploidy;
  GenotypeIndex g(alts, ploidy);
  for (; g.index >= 0; g.next()) {
    double ll = 0;
    for (int b = 0; b < alleles; ++b) {
      if (observed[b] == 0) continue;
      double p = 0;
      for (int x = 0; x < alleles; ++x)
        p += g.counts[x] * (x == b ? 1 - kError : kError / alts) / ploidy;
      ll += observed[b] * std::log10(p);
    }
    s.likelihoods.push_back(ll);
  }
  return s;
}

std::vector<GenotypeLikelihoods> site(int samples, int ploidy, int alts) {
  std::mt19937_64 rng(12345 + samples * 7 + ploidy * 3 + alts);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> alt(1, alts);
  std::vector<GenotypeLikelihoods> out;
  for (int s = 0; s < samples; ++s) {
    std::vector<int> truth(ploidy, 0);
    if (u(rng) < 0.01) truth[0] = alt(rng);
    out.push_back(simulate(rng, ploidy, alts, truth));
  }
  return out;
}

std::vector<double> priors(int numChr) {
  std::vector<double> p(numChr + 1);
  double rest = 0;
  for (int i = 1; i <= numChr; ++i) {
    p[i] = std::log10(0.001 / i);
    rest += 0.001 / i;
  }
  p[0] = std::log10(1 - rest);
  return p;
}

template <typename Model>
void run(benchmark::State& state, int ploidy, int alts) {
  const int samples = static_cast<int>(state.range(0));
  const auto gls = site(samples, ploidy, alts);
  const auto pri = priors(samples * ploidy);
  extend_log10_caches(2 * samples + 1);  // as the variant-calling set-up does
  AlleleCountResult r;
  for (auto _ : state) {
    Model::compute(alts, gls, pri, r);
    benchmark::DoNotOptimize(r.posteriors[0]);
  }
  state.counters["mle"] = r.mleCounts[0];
  state.counters["ns/sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * samples);
}

void BM_Diploid(benchmark::State& state) { run<BiAllelicDiploidACModel>(state, 2, 1); }
void BM_AnyPloidyOnDiploid(benchmark::State& state) { run<BiAllelicACModel>(state, 2, 1); }
void BM_AnyPloidyTriploid(benchmark::State& state) { run<BiAllelicACModel>(state, 3, 1); }
void BM_DiploidThreeAlts(benchmark::State& state) { run<BiAllelicDiploidACModel>(state, 2, 3); }

BENCHMARK(BM_Diploid)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnyPloidyOnDiploid)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnyPloidyTriploid)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiploidThreeAlts)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
