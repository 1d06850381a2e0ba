// The pairwise aligner beside the peers, in one run: 10^5 seeded pairs of
// 150-base reads against 400-base haplotypes that differ from the read's
// source by 0-3 events, default scoring, SOFTCLIP with traceback.
//   Ours             the vector profile kernel (what align runs)
//   OursScalar       its scalar twin (target: Ours at least 2x faster)
//   ParasailSse41    parasail's semi-global traceback, striped, 4 x int32
//                    (target: Ours/ParasailSse41 <= 1.0)
//   ParasailAvx2     the same on 8 x int32 (reported beside it)
//   SswAlign         SSW's ssw_align with CIGAR on 2/-2/3/1 scores (int8
//                    profile; report only: 8/16-bit local scores and a
//                    banded traceback do less work)
// items_per_second is pairs per second.
#include <benchmark/benchmark.h>
#include <parasail.h>
#include <parasail/cpuid.h>
#include <ssw.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/smith_waterman.h"

namespace {

using namespace SMITHWATERMAN;

struct Pair {
  std::string hap, read;
};

const std::vector<Pair>& pairs() {
  static const std::vector<Pair> list = [] {
    std::mt19937 rng(2021);
    auto bases = [&](int n) {
      std::string s(size_t(n), 'A');
      for (char& c : s) c = "ACGT"[rng() % 4];
      return s;
    };
    std::vector<Pair> v;
    v.reserve(100000);
    for (int k = 0; k < 100000; ++k) {
      Pair p;
      p.hap = bases(400);
      const size_t start = rng() % 250;
      std::string src = p.hap.substr(start, 150);
      // 0-3 events between the read and the haplotype.
      const int events = int(rng() % 4);
      for (int e = 0; e < events; ++e) {
        const size_t at = 10 + rng() % (src.size() - 20);
        switch (rng() % 3) {
          case 0: src[at] = src[at] == 'A' ? 'C' : 'A'; break;
          case 1: src.insert(at, bases(1 + int(rng() % 6))); break;
          default: src.erase(at, 1 + rng() % 6); break;
        }
      }
      p.read = src.substr(0, 150);
      v.push_back(std::move(p));
    }
    return v;
  }();
  return list;
}

void BM_Ours(benchmark::State& state) {
  const auto& ps = pairs();
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  Cigar cigar;
  size_t i = 0;
  const bool scalar = state.range(0) != 0;
  for (auto _ : state) {
    const Pair& p = ps[i++ % ps.size()];
    cigar.clear();
    SWResult r;
    r.cigar = &cigar;
    if (scalar)
      alignWithScalarProfile(aligner, r, p.hap.data(), int32_t(p.hap.size()), p.read.data(), int32_t(p.read.size()),
                             &kDefaultScoring);
    else
      aligner.align(r, p.hap.data(), int32_t(p.hap.size()), p.read.data(), int32_t(p.read.size()), &kDefaultScoring,
                    nullptr, 0);
    benchmark::DoNotOptimize(r.score);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Ours)->Arg(0)->ArgName("scalar");
BENCHMARK(BM_Ours)->Arg(1)->ArgName("scalar");

using ParasailFn = parasail_result_t* (*)(const char*, int, const char*, int, int, int, const parasail_matrix_t*);

void parasailRun(benchmark::State& state, ParasailFn fn) {
  const auto& ps = pairs();
  parasail_matrix_t* m = parasail_matrix_create("ACGTN", 200, -150);
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = ps[i++ % ps.size()];
    parasail_result_t* r = fn(p.read.data(), int(p.read.size()), p.hap.data(), int(p.hap.size()), 260, 11, m);
    parasail_cigar_t* c = parasail_result_get_cigar(r, p.read.data(), int(p.read.size()), p.hap.data(),
                                                    int(p.hap.size()), m);
    benchmark::DoNotOptimize(c->len);
    parasail_cigar_free(c);
    parasail_result_free(r);
  }
  parasail_matrix_free(m);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ParasailSse41(benchmark::State& state) {
  if (!parasail_can_use_sse41()) return state.SkipWithError("no SSE4.1");
  parasailRun(state, parasail_sg_trace_striped_sse41_128_32);
}
BENCHMARK(BM_ParasailSse41);

void BM_ParasailAvx2(benchmark::State& state) {
  if (!parasail_can_use_avx2()) return state.SkipWithError("no AVX2");
  parasailRun(state, parasail_sg_trace_striped_avx2_256_32);
}
BENCHMARK(BM_ParasailAvx2);

void BM_SswAlign(benchmark::State& state) {
  const auto& ps = pairs();
  int8_t mat[25];
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b) mat[a * 5 + b] = a == 4 || b == 4 ? 0 : (a == b ? 2 : -2);
  auto code = [](const std::string& s) {
    std::vector<int8_t> v(s.size());
    for (size_t k = 0; k < s.size(); ++k)
      v[k] = int8_t(s[k] == 'A' ? 0 : s[k] == 'C' ? 1 : s[k] == 'G' ? 2 : s[k] == 'T' ? 3 : 4);
    return v;
  };
  std::vector<std::vector<int8_t>> reads, haps;
  for (size_t k = 0; k < 4096; ++k) {
    reads.push_back(code(ps[k].read));
    haps.push_back(code(ps[k].hap));
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % reads.size();
    s_profile* prof = ssw_init(reads[k].data(), int32_t(reads[k].size()), mat, 5, 2);
    s_align* a = ssw_align(prof, haps[k].data(), int32_t(haps[k].size()), 3, 1, 1, 0, 0, 15);
    benchmark::DoNotOptimize(a->score1);
    align_destroy(a);
    init_destroy(prof);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SswAlign);

}  // namespace
