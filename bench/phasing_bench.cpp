// Active-region cutting and phasing throughput. The profile is driven the
// way the callers drive it: 10 M positions in windows of 1000, add then
// nextRegion until false after each window, truncate at the end. The held
// counter is the largest number of positions the profile kept at once
// (flat over the length of the run when cut positions are released).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "algo/vcall/activity_profile.h"
#include "algo/vcall/phaser.h"

namespace {

constexpr uint32_t kLength = 10000000;
constexpr uint32_t kWindow = 1000;

void runProfile(benchmark::State& state, double activeRate, int32_t spread) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> probs(kLength, 0.0);
  std::vector<int32_t> spreads(kLength, 0);
  for (uint32_t i = 0; i < kLength; ++i) {
    if (u(rng) < activeRate) {
      probs[i] = 1.0;
      spreads[i] = spread;
    }
  }
  size_t regions = 0, held = 0;
  for (auto _ : state) {
    ActivityProfile p(50, 17, 0.00001);
    p.reset(0);
    uint32_t b, e;
    for (uint32_t w = 0; w < kLength; w += kWindow) {
      p.add(w, w + kWindow, probs.data() + w, spreads.data() + w);
      held = std::max(held, p.held());
      while (p.nextRegion(b, e, 50, 300)) ++regions;
    }
    p.truncate(kLength);
    while (p.nextRegion(b, e, 50, 300)) ++regions;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
  state.counters["regions"] = double(regions) / double(state.iterations());
  state.counters["held"] = double(held);
}

void BM_ProfileActive1pct(benchmark::State& state) { runProfile(state, 0.01, 0); }
void BM_ProfileSpread100At0_1pct(benchmark::State& state) { runProfile(state, 0.001, 100); }
BENCHMARK(BM_ProfileActive1pct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileSpread100At0_1pct)->Unit(benchmark::kMillisecond);

// One region: `vars` SNPs over `haps` haplotypes (0 the reference), each
// alternate carried by a random non-empty set; GTs from haplotypes 1 and 2.
struct Region {
  Region(int haps, int vars, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int h = 0; h < haps; ++h) haplotypes.push_back({"N", 1, h == 0 ? 1 : 0});
    for (int v = 0; v < vars; ++v) {
      std::vector<std::vector<int>> lists(2);
      for (int h = 0; h < haps; ++h) lists[h > 0 && (rng() & 1) ? 1 : 0].push_back(h);
      if (lists[1].empty()) {
        lists[1].push_back(1);
        lists[0].erase(std::find(lists[0].begin(), lists[0].end(), 1));
      }
      allelehaps.push_back(lists);
      VCFRecord r;
      r.pos = uint32_t(1000 + 3 * v);
      r.ref = {"A", 1, 0};
      r.alts = {{"T", 1, 0}};
      auto carries = [&](int h) { return std::find(lists[1].begin(), lists[1].end(), h) != lists[1].end(); };
      const int a = carries(1) ? 1 : 0, b = carries(2) ? 1 : 0;
      r.addFormat("S1", "GT", "%d/%d", std::min(a, b), std::max(a, b));
      records.push_back(r);
    }
  }
  template <typename P>
  int32_t run() {
    std::vector<VCFRecord> held;
    P p(&haplotypes, &held);
    for (size_t v = 0; v < records.size(); ++v) {
      held.push_back(records[v]);
      p.add(records[v].alts, allelehaps[v]);
    }
    p.phase("S1");
    return p.spanTotal;
  }
  std::vector<Allele> haplotypes;
  std::vector<VCFRecord> records;
  std::vector<std::vector<std::vector<int>>> allelehaps;
};

void BM_BuggyPhase100Variants(benchmark::State& state) {
  Region r(8, 100, 3);
  for (auto _ : state) benchmark::DoNotOptimize(r.run<BuggyPhaser>());
}
void BM_GraphPhase32Haplotypes(benchmark::State& state) {
  Region r(32, 64, 5);
  int32_t span = 0;
  for (auto _ : state) benchmark::DoNotOptimize(span = r.run<GraphPhaser>());
  state.counters["phased"] = span > 0;
}
BENCHMARK(BM_BuggyPhase100Variants)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphPhase32Haplotypes)->Unit(benchmark::kMicrosecond);

}  // namespace
