// BGZF compression and decompression throughput in memory-backed files, at
// several pool sizes, plus the CRC-32 kernel. The side-by-side comparison with
// bgzip is bench/bgzf.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/thread_coop.h"
#include "readdata/io/bgzf_handle.h"

namespace {

// Times writing and reading a block-compressed file under /tmp, and two CRC-32 functions, all on
// one generated text. The text is built on first use from a fixed seed and then shared by
// reference, so the byte rates refer to the same data. For one thread make_pool returns null and
// the handle works without a pool; otherwise one pool serves the handles of all passes and is
// joined only after the last of them is gone.
const std::string& sam_like() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string s;
    const char* bases = "ACGT";
    // The size is tested between records, so the text ends on a whole line and may run slightly
    // past 32 MiB.
    while (s.size() < (32u << 20)) {
      s += "r" + std::to_string(rng() % 1000000) + "\t99\tchr1\t" + std::to_string(rng() % 100000000) +
           "\t60\t150M\t=\t" + std::to_string(rng() % 100000000) + "\t300\t";
      for (int i = 0; i < 150; i++) s += bases[rng() % 4];
      s += "\t";
      for (int i = 0; i < 150; i++) s += static_cast<char>('5' + rng() % 10);
      s += "\tRG:Z:rg1\n";
    }
    return s;
  }();
  return text;
}

std::string tmp_path(const char* name) { return std::string("/tmp/qv_bench_bgzf_") + name; }

std::unique_ptr<thread_coop> make_pool(int threads) {
  if (threads <= 1) return nullptr;
  auto pool = std::make_unique<thread_coop>();
  for (int i = 0; i < threads; i++) pool->add_thread([] {});
  return pool;
}

void BM_Compress(benchmark::State& state) {
  const std::string& text = sam_like();
  std::string p = tmp_path("c.gz");
  auto pool = make_pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BGZFHandle h;
    h.open_file(p.c_str(), "w");
    if (pool) h.set_threads(pool.get());
    h.write(text.data(), static_cast<int64_t>(text.size()));
    // Closing belongs to the timed work, and its result is checked because a write error may show
    // only here.
    if (h.close() != 0) state.SkipWithError("write failed");
  }
  if (pool) pool->join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  std::remove(p.c_str());
}
// Wall time is used because the CPU time of the calling thread would leave out work done on the
// pool.
BENCHMARK(BM_Compress)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decompress(benchmark::State& state) {
  const std::string& text = sam_like();
  std::string p = tmp_path("d.gz");
  {
    // The input is written once, untimed and without a pool; the scope ends the handle before any
    // reading starts.
    BGZFHandle h;
    h.open_file(p.c_str(), "w");
    h.write(text.data(), static_cast<int64_t>(text.size()));
    h.close();
  }
  auto pool = make_pool(static_cast<int>(state.range(0)));
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    BGZFHandle h;
    h.open_file(p.c_str(), "r");
    if (pool) h.set_threads(pool.get());
    int64_t n;
    while ((n = h.read(buf.data(), static_cast<int64_t>(buf.size()))) > 0) benchmark::DoNotOptimize(buf.data());
    // Zero is the normal end of the data and ends the loop quietly; a negative count is an error.
    if (n < 0) state.SkipWithError("read failed");
  }
  if (pool) pool->join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  std::remove(p.c_str());
}
BENCHMARK(BM_Decompress)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crc32(benchmark::State& state) {
  const std::string& text = sam_like();
  // Must not exceed the text size, as the kernel reads len bytes from its start; the largest
  // length used is 65280.
  size_t len = static_cast<size_t>(state.range(0));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) benchmark::DoNotOptimize(fast_crc32(0, p, len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_Crc32)->Arg(16)->Arg(1024)->Arg(65280);

void BM_Crc32Zlib(benchmark::State& state) {
  const std::string& text = sam_like();
  size_t len = static_cast<size_t>(state.range(0));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) benchmark::DoNotOptimize(crc32_detail::crc32_zlib(0, p, len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
// Same length as the largest BM_Crc32 run, so the two can be set side by side.
BENCHMARK(BM_Crc32Zlib)->Arg(65280);

}  // namespace
