// The table-approximated log10 sum against the exact power/logarithm pair it
// replaces in likelihood summation, and the exact rank-sum enumeration at its
// largest size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/log10_math.h"

namespace {

// Folds one list of 4096 pseudo-random log10 values, drawn from -30 up to 0, into a running sum
// that starts at -INFINITY, the log10 of zero. The fixed seed gives the double, float and exact
// folds the same list, so their items per second compare directly. A last benchmark times zScore
// alone.
std::vector<double> values(size_t n) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-30, 0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

void BM_ApproxLog10Sum(benchmark::State& state) {
  auto v = values(4096);
  for (auto _ : state) {
    double acc = -INFINITY;
    for (double x : v) acc = approx_log10_sum(acc, x);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_ApproxLog10Sum);

void BM_ApproxLog10SumFloat(benchmark::State& state) {
  auto d = values(4096);
  std::vector<float> v(d.begin(), d.end());
  for (auto _ : state) {
    float acc = -INFINITY;
    for (float x : v) acc = approx_log10_sum_f(acc, x);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_ApproxLog10SumFloat);

void BM_ExactLog10Sum(benchmark::State& state) {
  auto v = values(4096);
  for (auto _ : state) {
    double acc = -INFINITY;
    for (double x : v) {
      // Scaling by the larger term keeps both powers at or below 1: acc = -2 and x = -3 give m =
      // -2, then -2 + log10(1 + 0.1), about -1.959. On the first pass acc is -INFINITY, its power
      // is 0 and the result is x.
      double m = std::max(acc, x);
      acc = m + std::log10(std::pow(10.0, acc - m) + std::pow(10.0, x - m));
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_ExactLog10Sum);

void BM_RankSumExact9x9(benchmark::State& state) {
  std::vector<std::pair<int, int>> groups;
  for (int i = 0; i < 9; ++i) groups.emplace_back(1, 1);
  RankSumTest t;
  for (auto _ : state) benchmark::DoNotOptimize(t.zScore(9, 9, groups));
}
BENCHMARK(BM_RankSumExact9x9);

}  // namespace
