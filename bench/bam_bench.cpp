// Decodes every record of a BAM file single-threaded; compare with
// `samtools view -c` on the same file. The file comes from QV_BENCH_BAM
// (for example a few copies of the test BAM joined with `samtools cat`).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "readdata/bam/bam_handle.h"

static void BM_BamDecodeAll(benchmark::State& state) {
  const char* path = getenv("QV_BENCH_BAM");
  if (!path) {
    state.SkipWithError("set QV_BENCH_BAM to a BAM file");
    return;
  }
  int64_t records = 0;
  for (auto _ : state) {
    std::unique_ptr<BAMHandle> h(BAMHandle::open(path, nullptr, false));
    h->getHeader();
    BamRecord* rec = nullptr;
    while (h->readRecord(&rec) > 0) records++;
    if (rec) free(rec->data);
    free(rec);
  }
  state.counters["records"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamDecodeAll)->Unit(benchmark::kMillisecond)->Iterations(1);
