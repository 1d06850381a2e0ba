// Reference and traversal costs over one 100 Mb contig:
// - sequential 1000-base window fetches, the access pattern of a walker.
//   Compare the bases/s with
//     time samtools faidx -r /tmp/qv_bench_ref/regions.txt /tmp/qv_bench_ref/ref.fa > /dev/null
//   over the same windows (the regions file is written next to the FASTA);
// - the traversal's own overhead (sharder, walkers, merger, pool) with a
//   no-op algorithm and 8 walkers, reported as windows/s.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>
#include <cstdlib>
#include <random>
#include <string>

#include "algo/algo.h"
#include "base/thread_coop.h"
#include "driver/driver_options.h"
#include "driver/traversal.h"
#include "readdata/ref/fasta.h"

namespace {

// Writes a random one-contig FASTA to disk once, then times two ways over it: plain 1000-base
// fetches through a copied handle, and a full run_traversal whose engines only count their
// windows. Both benchmarks get the path from ensure_reference, so the first to run creates the
// files, before its timed loop starts.
constexpr uint32_t kLen = 100000000;
constexpr uint32_t kWidth = 60;
const char* kDir = "/tmp/qv_bench_ref";

// An existing .fai makes this return at once, so a change to kLen or kWidth has no effect until
// the old files are deleted. The index is written only after the FASTA is closed.
std::string ensure_reference() {
  std::string fa = std::string(kDir) + "/ref.fa";
  struct stat st;
  if (stat((fa + ".fai").c_str(), &st) == 0) return fa;
  mkdir(kDir, 0755);
  FILE* f = std::fopen(fa.c_str(), "w");
  std::fputs(">chrB\n", f);
  std::mt19937 rng(5);
  // The extra last character stays a newline; the loop below overwrites only the first kWidth.
  std::string line(kWidth + 1, '\n');
  for (uint32_t done = 0; done < kLen; done += kWidth) {
    for (uint32_t i = 0; i < kWidth; ++i) line[i] = "ACGTacgt"[rng() & 7];
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  FILE* fai = std::fopen((fa + ".fai").c_str(), "w");
  // The sequence starts at byte 6, just after ">chrB" and its newline; each line holds 60 bases in
  // 61 bytes. Renaming the contig changes that offset.
  std::fprintf(fai, "chrB\t%u\t6\t%u\t%u\n", kLen, kWidth, kWidth + 1);
  std::fclose(fai);
  FILE* r = std::fopen((std::string(kDir) + "/regions.txt").c_str(), "w");
  // Region strings are 1-based and inclusive, so b = 0 becomes 1-1000, the same bases as fetch(0,
  // 1000).
  for (uint32_t b = 0; b < kLen; b += 1000) std::fprintf(r, "chrB:%u-%u\n", b + 1, b + 1000);
  std::fclose(r);
  return fa;
}

void BM_SequentialWindows(benchmark::State& state) {
  std::string fa = ensure_reference();
  FAHandle ref(fa);
  FAHandle copy(ref);  // walkers read through copies
  std::string buf(1000, '\0');
  uint64_t bases = 0, windows = 0;
  for (auto _ : state) {
    for (uint32_t b = 0; b < kLen; b += 1000) {
      int32_t n = copy.fetch("chrB", b, b + 1000, buf.data());
      benchmark::DoNotOptimize(buf.data());
      bases += uint64_t(n);
      ++windows;
    }
  }
  state.counters["bases/s"] = benchmark::Counter(double(bases), benchmark::Counter::kIsRate);
  state.counters["windows/s"] = benchmark::Counter(double(windows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SequentialWindows)->Unit(benchmark::kMillisecond)->Iterations(3);

// A Result allocated by takeResult is deleted in merge, so the two must stay paired.
class NoopAlgo : public Algo {
 public:
  class Eng : public Engine {
   public:
    using Engine::Engine;
    void process(uint32_t, uint32_t) override { ++windows; }
    Result* takeResult() override { return new Result; }
    // Atomic and static because engines on several threads add to one total.
    static inline std::atomic<uint64_t> windows{0};
  };
  explicit NoopAlgo(DriverContext* ctx) : Algo(ctx, "Noop", 0x3) {}
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }
};

void BM_TraversalOverhead(benchmark::State& state) {
  const int threads = int(state.range(0));
  DriverOptions opts;
  opts.reference = ensure_reference();
  opts.refHandle = std::make_unique<FAHandle>(opts.reference);
  opts.refHandle->getContigs(opts.contigs, opts.contigIndex);
  opts.threadCount = threads;
  opts.mode = kModeTraversal;
  opts.progress = 0;
  set_progress_level(0);
  DriverContext ctx;
  ctx.mode = kModeTraversal;
  ctx.reference = opts.refHandle.get();
  thread_coop pool;
  ctx.pool = &pool;
  opts.context = &ctx;
  opts.pool = &pool;
  for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  NoopAlgo algo(&ctx);
  std::vector<Algo*> algos = {&algo};
  // The static count outlives a run, so it is cleared here and then adds up over all iterations,
  // matching the total time the rate divides by.
  NoopAlgo::Eng::windows = 0;
  for (auto _ : state) run_traversal(opts, algos);
  pool.join();
  state.counters["windows/s"] =
      benchmark::Counter(double(NoopAlgo::Eng::windows.load()), benchmark::Counter::kIsRate);
  // Inverted rate: elapsed time over passes, so 5 passes in 10 s show 2 s.
  state.counters["s/100Mb"] = benchmark::Counter(double(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time, since pool threads do work that the main thread's CPU time would miss.
BENCHMARK(BM_TraversalOverhead)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
