// PairHMM engines: 150-bp reads against 16 byte-sorted 300-bp haplotypes
// that share prefixes (variants placed towards the end), each engine on its
// own. "GCUPS" counts the nominal cells L x H of every read-haplotype pair;
// the engines' column reuse computes fewer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace {

struct Workload {
  std::vector<std::string> haps;
  std::vector<std::string> reads;
  std::vector<std::vector<int>> quals;
};

const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    std::mt19937 rng(12345);
    const char* B = "ACGT";
    std::string ref(300, 'A');
    for (auto& c : ref) c = B[rng() % 4];
    w.haps.push_back(ref);
    while (w.haps.size() < 16) {
      std::string h = w.haps[rng() % w.haps.size()];
      size_t p = 150 + rng() % 140;  // shared prefixes: edits in the back half
      switch (rng() % 3) {
        case 0: h[p] = B[(std::string(B).find(h[p]) + 1 + rng() % 3) % 4]; break;
        case 1: h.insert(h.begin() + p, B[rng() % 4]); h.pop_back(); break;
        default: h.erase(h.begin() + p); h.push_back(B[rng() % 4]); break;
      }
      if (std::find(w.haps.begin(), w.haps.end(), h) == w.haps.end()) w.haps.push_back(h);
    }
    std::sort(w.haps.begin(), w.haps.end());
    for (int r = 0; r < 64; ++r) {
      const std::string& h = w.haps[rng() % w.haps.size()];
      std::string rd = h.substr(rng() % 150, 150);
      if (rng() % 2) rd[rng() % 150] = B[rng() % 4];
      w.reads.push_back(rd);
      std::vector<int> q(150);
      for (auto& x : q) x = 20 + rng() % 21;
      w.quals.push_back(q);
    }
    return w;
  }();
  return w;
}

void BM_Engine(benchmark::State& state, const char* name) {
  std::unique_ptr<PairHMM::Engine> eng;
  try {
    eng = PairHMM::createEngine(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const Workload& w = workload();
  eng->init(150, 301, 150);
  double cells = 0, sink = 0;
  for (auto _ : state) {
    for (size_t r = 0; r < w.reads.size(); ++r) {
      for (int i = 0; i < 150; ++i) eng->setReadPosition(150, i, w.quals[r][i], 45, 45, 10);
      for (const auto& h : w.haps) {
        sink += eng->compute(150, w.reads[r].data(), h.size(), h.data(), false);
        cells += 150.0 * h.size();
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["GCUPS"] = benchmark::Counter(cells / 1e9, benchmark::Counter::kIsRate);
}

// Without reuse: every haplotype computed from a fresh read set-up, so all
// L x H cells are computed.
void BM_EngineNoReuse(benchmark::State& state, const char* name) {
  std::unique_ptr<PairHMM::Engine> eng;
  try {
    eng = PairHMM::createEngine(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const Workload& w = workload();
  eng->init(150, 301, 150);
  double cells = 0, sink = 0;
  for (auto _ : state) {
    for (size_t r = 0; r < 8; ++r) {
      for (const auto& h : w.haps) {
        for (int i = 0; i < 150; ++i) eng->setReadPosition(150, i, w.quals[r][i], 45, 45, 10);
        sink += eng->compute(150, w.reads[r].data(), h.size(), h.data(), false);
        cells += 150.0 * h.size();
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["GCUPS"] = benchmark::Counter(cells / 1e9, benchmark::Counter::kIsRate);
}

#define ENGINE(n)                                   \
  BENCHMARK_CAPTURE(BM_Engine, n, #n);              \
  BENCHMARK_CAPTURE(BM_EngineNoReuse, n, #n);
ENGINE(frh)
ENGINE(fhr)
ENGINE(drh)
ENGINE(dhr)
ENGINE(frhsse)
ENGINE(fhrsse)
ENGINE(drhsse)
ENGINE(dhrsse)
ENGINE(frhavx)
ENGINE(fhravx)
ENGINE(drhavx)
ENGINE(dhravx)

}  // namespace
