// PairHMM engines.
//
// BM_Engine / BM_EngineNoReuse: 150-bp reads against 16 byte-sorted 300-bp
// haplotypes that share prefixes (variants placed towards the end), each
// engine on its own. With reuse the engines compute only the columns a
// haplotype does not share with the previous one, so that figure is
// "nominal_LxH_G/s" (L x H of every pair per second, not cells computed);
// only the no-reuse figure, where every cell is computed, is "GCUPS".
//
// BM_Region: active regions of realistic size (reads 100-150 bases,
// haplotypes 200-600, 20-200 reads per region, haplotypes in byte order as
// pairhmmReadChunk hands them over), the single-pair path (one read after
// another through the haplotype list) against batches of reads in lanes,
// both from the reads' qualities to the finished values; "region_ms" is the
// time per region. Run pinned to one core with interleaved repetitions,
// for example taskset -c 3 bench_pairhmm --benchmark_filter=Region
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_batch.h"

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

// The named engine, or none (the benchmark skipped) when this processor
// cannot run it.
std::unique_ptr<PairHMM::Engine> engineOrSkip(benchmark::State& state, const char* name) {
  try {
    return PairHMM::createEngine(name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_Engine(benchmark::State& state, const char* name) {
  std::unique_ptr<PairHMM::Engine> eng = engineOrSkip(state, name);
  if (!eng) return;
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
  state.counters["nominal_LxH_G/s"] = benchmark::Counter(cells / 1e9, benchmark::Counter::kIsRate);
}

// Without reuse: every haplotype computed from a fresh read set-up, so all
// L x H cells are computed.
void BM_EngineNoReuse(benchmark::State& state, const char* name) {
  std::unique_ptr<PairHMM::Engine> eng = engineOrSkip(state, name);
  if (!eng) return;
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

struct RegionRead {
  std::string bases;
  std::vector<int> bq;
};
struct Region {
  std::vector<std::string> haps;  // byte order
  std::vector<RegionRead> reads;
};

const std::vector<Region>& regions() {
  static const std::vector<Region> v = [] {
    std::vector<Region> out;
    std::mt19937 rng(2718);
    const char* B = "ACGT";
    for (int n = 0; n < 24; ++n) {
      Region R;
      std::string ref(200 + rng() % 401, 'A');
      for (auto& c : ref) c = B[rng() % 4];
      R.haps.push_back(ref);
      const size_t nHaps = 2 + rng() % 15;
      while (R.haps.size() < nHaps) {
        std::string h = R.haps[rng() % R.haps.size()];
        const size_t p = rng() % h.size();
        switch (rng() % 3) {
          case 0: h[p] = B[(std::string(B).find(h[p]) + 1 + rng() % 3) % 4]; break;
          case 1: h.insert(h.begin() + p, B[rng() % 4]); break;
          default: h.erase(h.begin() + p); break;
        }
        if (std::find(R.haps.begin(), R.haps.end(), h) == R.haps.end()) R.haps.push_back(h);
      }
      std::sort(R.haps.begin(), R.haps.end());
      const int nReads = 20 + rng() % 181;
      for (int r = 0; r < nReads; ++r) {
        const std::string& h = R.haps[rng() % R.haps.size()];
        const int L = std::min<int>(100 + rng() % 51, h.size());
        RegionRead rd;
        rd.bases = h.substr(rng() % (h.size() - L + 1), L);
        for (int e = rng() % 3; e > 0; --e) rd.bases[rng() % L] = B[rng() % 4];
        for (int i = 0; i < L; ++i) rd.bq.push_back(10 + rng() % 31);
        R.reads.push_back(rd);
      }
      out.push_back(R);
    }
    return out;
  }();
  return v;
}

void regionSizes(const Region& R, int& maxRead, int& maxHap) {
  maxRead = maxHap = 0;
  for (const auto& r : R.reads) maxRead = std::max(maxRead, int(r.bases.size()));
  for (const auto& h : R.haps) maxHap = std::max(maxHap, int(h.size()));
}

void BM_RegionSingle(benchmark::State& state, const char* name) {
  std::unique_ptr<PairHMM::Engine> eng = engineOrSkip(state, name);
  if (!eng) return;
  double sink = 0, nRegions = 0;
  for (auto _ : state) {
    for (const Region& R : regions()) {
      int maxRead, maxHap;
      regionSizes(R, maxRead, maxHap);
      eng->init(maxRead, maxHap, maxRead);
      for (const RegionRead& rd : R.reads) {
        const int L = int(rd.bases.size());
        for (int i = 0; i < L; ++i) eng->setReadPosition(L, i, rd.bq[i], 45, 45, 10);
        for (const auto& h : R.haps)
          sink += eng->compute(L, rd.bases.data(), int(h.size()), h.data(), false);
      }
      nRegions += 1;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["region_ms"] =
      benchmark::Counter(nRegions / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RegionBatch(benchmark::State& state, const char* name) {
  // The single engine of the name sets up the thread (flush-to-zero) as
  // pairhmmReadChunk's thread engines do.
  std::unique_ptr<PairHMM::Engine> eng = engineOrSkip(state, name);
  if (!eng) return;
  std::unique_ptr<pairhmm::PairBatch> batch = pairhmm::makePairBatch(name);
  const int lanes = batch->lanes();
  std::vector<pairhmm::ReadRecorder> rec(static_cast<size_t>(lanes));
  std::vector<double> vals(static_cast<size_t>(lanes));
  double sink = 0, nRegions = 0;
  for (auto _ : state) {
    for (const Region& R : regions()) {
      int maxRead, maxHap;
      regionSizes(R, maxRead, maxHap);
      batch->init(maxRead, maxHap);
      std::vector<int> order(R.reads.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return R.reads[a].bases.size() < R.reads[b].bases.size();
      });
      for (size_t g0 = 0; g0 < order.size(); g0 += size_t(lanes)) {
        const int n = int(std::min(order.size() - g0, size_t(lanes)));
        for (int p = 0; p < n; ++p) {
          const RegionRead& rd = R.reads[order[g0 + p]];
          const int L = int(rd.bases.size());
          rec[p].init(maxRead, maxHap, maxRead);
          for (int i = 0; i < L; ++i) rec[p].setReadPosition(L, i, rd.bq[i], 45, 45, 10);
          batch->setRead(p, L, rd.bases.data(), rec[p].values().data());
        }
        batch->beginGroup(n);
        for (const auto& h : R.haps) {
          batch->compute(int(h.size()), h.data(), vals.data());
          for (int p = 0; p < n; ++p) sink += vals[p];
        }
      }
      nRegions += 1;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["region_ms"] =
      benchmark::Counter(nRegions / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

#define REGION(n)                                   \
  BENCHMARK_CAPTURE(BM_RegionSingle, n, #n)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_RegionBatch, n, #n)->Unit(benchmark::kMillisecond);
REGION(fhr)
REGION(frhsse)
REGION(fhrsse)
REGION(fhravx)

}  // namespace
