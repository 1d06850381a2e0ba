// The tumor-normal pattern phaser on one region: 100 records over 32
// haplotypes, about 24 of them selected, each record's alternate carried by
// one of eight random sets of haplotypes (so the records form phase groups)
// and one in ten a germline risk. Measures the adds
// and the two phase calls (tumor and normal) of a region, as the caller runs
// them; the target is 1 ms per region.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "algo/onco/pelwick_phaser.h"

namespace {

constexpr int kHaplotypes = 32;
constexpr int kRecords = 100;

struct Region {
  std::vector<Allele> haplotypes;
  std::vector<int32_t> selected;
  std::vector<std::vector<std::vector<int>>> lists;  // per record: reference, then its alternate
  std::vector<bool> germline;
  std::string bases = std::string(kHaplotypes, 'A');

  Region() {
    std::mt19937_64 rng(7);
    std::bernoulli_distribution carry(0.3), risk(0.1), keep(0.75);
    std::uniform_int_distribution<int> pick(0, 7);
    std::vector<std::vector<std::vector<int>>> sets(8, std::vector<std::vector<int>>(2));
    for (auto& set : sets)
      for (int h = 0; h < kHaplotypes; ++h) set[carry(rng) ? 1 : 0].push_back(h);
    for (int h = 0; h < kHaplotypes; ++h) {
      haplotypes.push_back({bases.data(), 1, 0});
      selected.push_back(h == 0 || keep(rng) ? 1 : 0);
    }
    for (int r = 0; r < kRecords; ++r) {
      lists.push_back(sets[size_t(pick(rng))]);
      germline.push_back(risk(rng));
    }
  }
};

void BM_PhaseRegion(benchmark::State& state) {
  const Region region;
  const std::vector<Allele> alts{{"T", 1, 0}};
  for (auto _ : state) {
    std::vector<VCFRecord> records;
    records.reserve(kRecords);
    BuggyTNPhaser phaser(region.haplotypes, records, region.selected);
    for (int r = 0; r < kRecords; ++r) {
      records.emplace_back();
      records.back().pos = uint32_t(1000 + 3 * r);
      records.back().ref = {"A", 1, 0};
      records.back().alts.push_back({"T", 1, 0});
      phaser.add(alts, region.lists[size_t(r)], region.germline[size_t(r)]);
    }
    phaser.phase("TUMOR");
    phaser.phase("NORMAL");
    benchmark::DoNotOptimize(phaser.span());
  }
}
BENCHMARK(BM_PhaseRegion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
