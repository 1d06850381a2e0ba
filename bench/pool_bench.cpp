// Overhead of the task pool: submit 10^6 empty tasks, then wait for all of
// them, with the given number of pool threads (the submitting thread helps
// while it waits, as every caller does). With 0 threads the submitting thread
// runs everything itself: the uncontended cost of one task.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "base/thread_coop.h"

namespace {

constexpr int kTasks = 1000000;

void BM_SubmitWaitEmpty(benchmark::State& state) {
  thread_coop pool;
  for (int i = 0; i < state.range(0); ++i) pool.add_thread([] {});
  std::vector<std::future<void>> futs;
  futs.reserve(kTasks);
  for (auto _ : state) {
    futs.clear();
    for (int i = 0; i < kTasks; ++i) futs.push_back(pool.submit([] {}));
    pool.wait(futs.begin(), futs.end());
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["us_per_task"] =
      benchmark::Counter(double(state.iterations()) * kTasks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_SubmitWaitEmpty)->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
