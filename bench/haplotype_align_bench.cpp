// Haplotype-to-reference alignment: the prefix aligner against a plain
// pairwise alignment, the sorted batch path against the one-by-one path of
// the candidate loop, and the batch scratch size per window.
//   bench_haplotype_align [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/smith_waterman.h"
#include "base/logger.h"
#include "base/malloc_tuning.h"

namespace {

using namespace SMITHWATERMAN;

// The driver's allocator settings, so the timings are the driver's.
const bool kTuned = (tune_malloc(), true);

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

std::string mutate(std::mt19937& rng, const std::string& ref) {
  std::string h = ref;
  for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
    const size_t at = 20 + rng() % (h.size() - 40);
    switch (rng() % 3) {
      case 0: h[at] = h[at] == 'A' ? 'C' : 'A'; break;
      case 1: h.insert(at, randomBases(rng, 1 + rng() % 6)); break;
      default: h.erase(at, 1 + rng() % 6);
    }
  }
  return h;
}

// Padded 400-base pairs that differ only in their middle 20 bases.
struct MiddlePair {
  std::string ref, read;
  MiddlePair() {
    std::mt19937 rng(1);
    const std::string pad = kPaddingString, core = randomBases(rng, 400);
    std::string other = core;
    for (size_t k = 190; k < 210; ++k) other[k] = "ACGT"[rng() % 4];
    ref = pad + core + pad;
    read = pad + other + pad;
  }
};

void BM_PrefixAligner(benchmark::State& state) {
  const MiddlePair p;
  SWPairwiseAlignmentPrefix a;
  a.mode = SOFTCLIP;
  a.alterPathA = a.alterPathB = a.alterPathC = true;
  a.limitPrefix = true;
  for (auto _ : state) {
    Cigar c;
    SWResult r;
    r.cigar = &c;
    a.align(r, p.ref.data(), int32_t(p.ref.size()), p.read.data(), int32_t(p.read.size()), &kDefaultScoring,
            nullptr, 0);
    benchmark::DoNotOptimize(r.score);
  }
}
BENCHMARK(BM_PrefixAligner);

void BM_PlainAligner(benchmark::State& state) {
  const MiddlePair p;
  SWPairwiseAlignment a(false, SOFTCLIP);
  for (auto _ : state) {
    Cigar c;
    SWResult r;
    r.cigar = &c;
    a.align(r, p.ref.data(), int32_t(p.ref.size()), p.read.data(), int32_t(p.read.size()), &kDefaultScoring,
            nullptr, 0);
    benchmark::DoNotOptimize(r.score);
  }
}
BENCHMARK(BM_PlainAligner);

// The candidate loop on N haplotypes of a 400-base window; range(1) = 1
// forces the one-by-one path.
void BM_CandidateLoop(benchmark::State& state) {
  std::mt19937 rng(2);
  const std::string ref = randomBases(rng, 400);
  std::vector<std::string> seqs;
  for (int64_t k = 0; k < state.range(0); ++k) seqs.push_back(mutate(rng, ref));
  int32_t longest = 0;
  for (const auto& s : seqs) longest = std::max(longest, int32_t(s.size()));
  static Logger logger("HCAssembler");
  uint32_t cap = 0;
  void* area = nullptr;
  const int32_t threshold = state.range(1) ? 1 << 20 : 16;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> list;
    for (const auto& s : seqs) {
      owned.push_back(std::make_unique<Haplotype>());
      owned.back()->bases = s.c_str();
      owned.back()->len = s.size();
      list.push_back(owned.back().get());
    }
    AssemblyResultSet out;
    alignCandidateHaplotypes(list, out, ref.data(), 400, threshold, cap, area, longest, 25, logger, false);
    benchmark::DoNotOptimize(out.getHaplotypeCount());
  }
  releaseAlignmentBuffers(cap, area);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(state.range(1) ? "one-by-one" : (state.range(0) > 16 ? "batch" : "one-by-one (threshold)"));
}
BENCHMARK(BM_CandidateLoop)->ArgsProduct({{16, 17, 64, 128}, {0, 1}})->Unit(benchmark::kMillisecond);

// Scratch bytes of the batch path per window (haplotypes as long as the
// window), and eight threads' worth at the callers' largest region.
void BM_ScratchSize(benchmark::State& state) {
  const int32_t m = int32_t(state.range(0));
  uint32_t cap = 0;
  void* area = nullptr;
  SharedRowBuffers buf;
  for (auto _ : state) prepareAlignmentBuffers(cap, area, m, m, buf);
  releaseAlignmentBuffers(cap, area);
  const double need = 45.0 * (m + 21) * (m + 21);
  state.counters["scratch_MiB"] = need / (1 << 20);
  state.counters["capacity_MiB"] = double(uint64_t(need * 1.5)) / (1 << 20);
  state.counters["eight_threads_GiB"] = 8 * need * 1.5 / (1 << 30);
}
BENCHMARK(BM_ScratchSize)->Arg(300)->Arg(500)->Arg(1000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
