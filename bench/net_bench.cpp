// Sequential read throughput of a remote object through IOHandle::create
// (1 MiB ranged GETs, one connection each). The URL comes from QV_BENCH_URL;
// bench/net.sh serves a large file on loopback and compares with curl.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "readdata/io/iohandle.h"

static void BM_RemoteSequentialRead(benchmark::State& state) {
  const char* url = getenv("QV_BENCH_URL");
  if (!url) {
    state.SkipWithError("QV_BENCH_URL not set");
    return;
  }
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (auto _ : state) {
    std::unique_ptr<IOHandle> h(IOHandle::create_unwrapped(url, "r"));
    if (!h) {
      state.SkipWithError("open failed");
      return;
    }
    int64_t n;
    while ((n = h->read(buf.data(), static_cast<int64_t>(buf.size()))) > 0) total += n;
    if (n < 0) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_RemoteSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
