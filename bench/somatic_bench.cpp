// Detection power at depths beyond the tables: a memoised lookup (what the
// power track pays at every covered position of a deep locus) against the
// computation on the spot, and the cost of building the 1024-depth strand
// table at start-up.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "algo/onco/somatic_power.h"

namespace {

const double kError = double(0.001f);

void BM_TumorPowerMemoised(benchmark::State& state) {
  TumorPowerCalculator calc;
  calc.build(1024, kError, double(0.02f), double(6.3f), double(0.3f), true);
  const int32_t depth = int32_t(state.range(0));
  benchmark::DoNotOptimize(calc.power(depth));
  for (auto _ : state) benchmark::DoNotOptimize(calc.power(depth));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TumorPowerMemoised)->Arg(1500)->Arg(3000)->ThreadRange(1, 4);

void BM_TumorPowerOnTheSpot(benchmark::State& state) {
  const int32_t depth = int32_t(state.range(0));
  for (auto _ : state) {
    const auto [k, f] = minAltReadsForLod(depth, kError, double(0.02f), double(6.3f));
    benchmark::DoNotOptimize(altReadPower(depth, k, kError, double(0.3f), f, 1.0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TumorPowerOnTheSpot)->Arg(1500)->Arg(3000);

void BM_StrandTableBuild(benchmark::State& state) {
  for (auto _ : state) {
    StrandPowerCalculator calc;
    calc.build(1024, kError, 0.0, double(2.0f), 0.0);
    benchmark::DoNotOptimize(calc.minAlt(1023));
  }
}
BENCHMARK(BM_StrandTableBuild)->Unit(benchmark::kMillisecond);

}  // namespace
