// Copy-number kernels: median and percentile of 10^6 doubles beside
// std::nth_element, ns per draw of the three generators, and the SVD with
// pseudo-inverse of a 20000 x 40 panel-shaped matrix (split into its two
// stages, so the share of the element-wise pseudo-inverse shows).
//
//   bench_cnv [benchmark flags]
//   bench_cnv --write-matrix=FILE   the matrix as raw column-major doubles,
//                                   for the peer (bench/cnv.sh)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/random_variates.h"

namespace {

constexpr int kValues = 1000000;
constexpr int kRows = 20000, kCols = 40;

const std::vector<double>& values() {
  static const std::vector<double> v = [] {
    std::vector<double> out(kValues);
    Random48 rng(99);
    for (double& x : out) x = rng.nextDouble() * 1000;
    return out;
  }();
  return v;
}

const std::vector<double>& panel() {
  static const std::vector<double> a = [] {
    std::vector<double> out(size_t(kRows) * kCols);
    Random48 rng(7);
    for (double& x : out) x = rng.nextDouble() * 2 - 1;
    return out;
  }();
  return a;
}

void BM_Median(benchmark::State& state) {
  const auto& v = values();
  for (auto _ : state) benchmark::DoNotOptimize(vectorMedian(v, kValues));
}
BENCHMARK(BM_Median)->Unit(benchmark::kMillisecond);

void BM_Percentile(benchmark::State& state) {
  const auto& v = values();
  for (auto _ : state) benchmark::DoNotOptimize(vectorPercentile(v, kValues, 33.3));
}
BENCHMARK(BM_Percentile)->Unit(benchmark::kMillisecond);

// The baseline: one copy and one nth_element (a median of an even count
// needs the neighbouring rank too, as the max of the lower part).
void BM_NthElement(benchmark::State& state) {
  const auto& v = values();
  for (auto _ : state) {
    std::vector<double> c = v;
    std::nth_element(c.begin(), c.begin() + kValues / 2, c.end());
    const double hi = c[kValues / 2];
    const double lo = *std::max_element(c.begin(), c.begin() + kValues / 2);
    benchmark::DoNotOptimize((hi + lo) * 0.5);
  }
}
BENCHMARK(BM_NthElement)->Unit(benchmark::kMillisecond);

void BM_Random48(benchmark::State& state) {
  Random48 rng(42);
  for (auto _ : state) benchmark::DoNotOptimize(rng.nextDouble());
}
BENCHMARK(BM_Random48);

void BM_MTRandom(benchmark::State& state) {
  MTRandom rng(25);
  for (auto _ : state) benchmark::DoNotOptimize(rng.uniform());
}
BENCHMARK(BM_MTRandom);

void BM_Exponential(benchmark::State& state) {
  Random48 rng(42);
  for (auto _ : state) benchmark::DoNotOptimize(exponentialVariate(1.0, rng));
}
BENCHMARK(BM_Exponential);

void BM_Svd(benchmark::State& state) {
  std::vector<double> a = panel();
  for (auto _ : state) {
    svdMatrix s(kRows, kCols);
    if (!s.decompose(a.data(), 'S', 'S', true)) state.SkipWithError("decompose");
  }
}
BENCHMARK(BM_Svd)->Unit(benchmark::kMillisecond);

void BM_PseudoInverse(benchmark::State& state) {
  std::vector<double> a = panel();
  svdMatrix s(kRows, kCols);
  if (!s.decompose(a.data(), 'S', 'S', true)) state.SkipWithError("decompose");
  for (auto _ : state) benchmark::DoNotOptimize(s.pseudoInverse());
}
BENCHMARK(BM_PseudoInverse)->Unit(benchmark::kMillisecond);

void BM_SvdAndPseudoInverse(benchmark::State& state) {
  std::vector<double> a = panel();
  for (auto _ : state) {
    svdMatrix s(kRows, kCols);
    if (!s.decompose(a.data(), 'S', 'S', true) || !s.pseudoInverse()) state.SkipWithError("svd");
  }
}
BENCHMARK(BM_SvdAndPseudoInverse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--write-matrix=", 15) == 0) {
      FILE* f = std::fopen(argv[i] + 15, "wb");
      const auto& a = panel();
      if (!f || std::fwrite(a.data(), sizeof(double), a.size(), f) != a.size() || std::fclose(f) != 0) {
        std::perror(argv[i] + 15);
        return 1;
      }
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
