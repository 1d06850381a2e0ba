// Decodes every record of a BAM file single-threaded; compare with
// `samtools view -c` on the same file. BM_BamRecordChecks times only the
// per-record checks of the reader (field and CIGAR validation, contig bounds)
// over records held in memory: its time over BM_BamDecodeAll's is what the
// checks cost of decoding, an upper bound for any one of them. The file comes from QV_BENCH_BAM
// (for example a few copies of the test BAM joined with `samtools cat`).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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

static void BM_BamRecordChecks(benchmark::State& state) {
  const char* path = getenv("QV_BENCH_BAM");
  if (!path) {
    state.SkipWithError("set QV_BENCH_BAM to a BAM file");
    return;
  }
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, nullptr, false));
  const BamHeader* header = h->getHeader();
  std::vector<BamRecord> records;
  BamRecord* rec = nullptr;
  while (h->readRecord(&rec) > 0) {
    BamRecord copy = *rec;
    copy.data = static_cast<uint8_t*>(malloc(size_t(rec->dataLen)));
    memcpy(copy.data, rec->data, size_t(rec->dataLen));
    copy.dataCap = rec->dataLen;
    records.push_back(copy);
  }
  if (rec) free(rec->data);
  free(rec);
  int64_t bad = 0;
  for (auto _ : state) {
    for (const BamRecord& r : records) {
      bad += r.validate() != nullptr;
      bad += r.tid >= header->targetCount || r.mtid >= header->targetCount;
      bad += r.tid >= 0 && r.pos >= 0 && uint32_t(r.pos) >= header->targetLengths[r.tid];
    }
  }
  benchmark::DoNotOptimize(bad);
  for (BamRecord& r : records) free(r.data);
  state.counters["records"] = benchmark::Counter(double(records.size()) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BamRecordChecks)->Unit(benchmark::kMillisecond)->Iterations(1);
