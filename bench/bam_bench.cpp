// Decodes every record of a BAM file single-threaded; compare with
// `samtools view -c` on the same file. BM_BamRecordChecks times only the
// per-record checks of the reader (field and CIGAR validation, contig bounds)
// over records held in memory: its time over BM_BamDecodeAll's is what the
// checks cost of decoding. BM_BamCigarAndBoundChecks times the CIGAR pass
// (op codes, query length against the sequence) and the contig bounds alone.
// In the reader a record is checked right after it is read, in cache: each
// record is therefore checked kHotRepeats times in a row, and the time of one
// pass is the total over kHotRepeats. The file comes from QV_BENCH_BAM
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

constexpr int kHotRepeats = 16;

// The records of QV_BENCH_BAM, copied out of the reader; with its header.
static bool loadRecords(benchmark::State& state, std::vector<BamRecord>& records, std::unique_ptr<BAMHandle>& h) {
  const char* path = getenv("QV_BENCH_BAM");
  if (!path) {
    state.SkipWithError("set QV_BENCH_BAM to a BAM file");
    return false;
  }
  h.reset(BAMHandle::open(path, nullptr, false));
  h->getHeader();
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
  return true;
}

static void BM_BamCigarAndBoundChecks(benchmark::State& state) {
  std::vector<BamRecord> records;
  std::unique_ptr<BAMHandle> h;
  if (!loadRecords(state, records, h)) return;
  const BamHeader* header = h->header;
  int64_t bad = 0;
  for (auto _ : state) {
    for (const BamRecord& r : records) {
      for (int k = 0; k < kHotRepeats; k++) {
        benchmark::DoNotOptimize(&r);
        bad += r.cigarProblem() != nullptr;
        bad += r.tid >= 0 && r.pos >= 0 && uint32_t(r.pos) >= header->targetLengths[r.tid];
      }
    }
  }
  benchmark::DoNotOptimize(bad);
  for (BamRecord& r : records) free(r.data);
}
BENCHMARK(BM_BamCigarAndBoundChecks)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_BamRecordChecks(benchmark::State& state) {
  std::vector<BamRecord> records;
  std::unique_ptr<BAMHandle> h;
  if (!loadRecords(state, records, h)) return;
  const BamHeader* header = h->header;
  int64_t bad = 0;
  for (auto _ : state) {
    for (const BamRecord& r : records) {
      for (int k = 0; k < kHotRepeats; k++) {
        benchmark::DoNotOptimize(&r);
        bad += r.validate() != nullptr;
        bad += r.tid >= header->targetCount || r.mtid >= header->targetCount;
        bad += r.tid >= 0 && r.pos >= 0 && uint32_t(r.pos) >= header->targetLengths[r.tid];
      }
    }
  }
  benchmark::DoNotOptimize(bad);
  for (BamRecord& r : records) free(r.data);
}
BENCHMARK(BM_BamRecordChecks)->Unit(benchmark::kMillisecond)->Iterations(1);
