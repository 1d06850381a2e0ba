// Parse and rebuild of a CRAM SAM header over a fragmented assembly: one @SQ
// line per short contig (SN, LN, M5) plus @HD, @RG and @PG lines, at 20,000
// and 200,000 contigs. Reports lines/s and the process's peak RSS; the time
// per line should not grow with the header (target: 200,000 lines < 0.2 s).
//
//   build/bench/bench_cram_header --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "readdata/cram/cram_sam_header.h"

namespace {

std::string make_header(int contigs) {
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
  std::mt19937 rng(17);
  char line[160];
  for (int i = 0; i < contigs; ++i) {
    char md5[33];
    for (int k = 0; k < 32; ++k) md5[k] = "0123456789abcdef"[rng() & 15];
    md5[32] = '\0';
    std::snprintf(line, sizeof line, "@SQ\tSN:scaffold_%d\tLN:%u\tM5:%s\n", i, static_cast<unsigned>(500 + rng() % 20000), md5);
    text += line;
  }
  for (int i = 0; i < 16; ++i) {
    std::snprintf(line, sizeof line, "@RG\tID:rg%d\tSM:sample%d\tLB:lib%d\tPL:ILLUMINA\n", i, i % 4, i);
    text += line;
  }
  text += "@PG\tID:bwa\tPN:bwa\tVN:0.7.17\tCL:bwa mem -t 8 ref.fa r1.fq r2.fq\n";
  text += "@PG\tID:samtools\tPN:samtools\tPP:bwa\tVN:1.16\tCL:samtools sort\n";
  text += "@PG\tID:quorvane\tPN:quorvane\tPP:samtools\n";
  return text;
}

void BM_ParseAndRebuild(benchmark::State& state) {
  int contigs = static_cast<int>(state.range(0));
  std::string text = make_header(contigs);
  int64_t lines = contigs + 1 + 16 + 3;
  for (auto _ : state) {
    CramSamHeader* h = cram_header_parse(text.data(), static_cast<int64_t>(text.size()));
    if (!h || cram_header_rebuild_text(h) != 0 || cram_header_text_length(h) != static_cast<int64_t>(text.size())) {
      state.SkipWithError("parse or rebuild failed");
      cram_header_release(h);
      break;
    }
    benchmark::DoNotOptimize(cram_header_text(h));
    cram_header_release(h);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["lines"] = static_cast<double>(lines);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
}
BENCHMARK(BM_ParseAndRebuild)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
