// One variational-Bayes iteration (E step + M step) of the recalibration
// mixture model: n = 10^6 annotation vectors, D = 6, K = 8, on pools of 1, 2
// and 8 threads, with the default partsize (8 chunks) and with 32768 (31).
//
//   bench_varcal [benchmark flags]      the timings, then the profile shares
//   bench_varcal --write-matrix=FILE    the data as n x D raw doubles, for
//                                       the peer (bench/varcal.sh)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/varcal/mixture_model.h"
#include "base/lcg_random.h"
#include "base/profile.h"
#include "base/thread_coop.h"

namespace {

constexpr int kN = 1000000, kD = 6, kK = 8;

// Eight clusters at random centres in [-3, 3)^6 with unit-scale noise.
struct Data {
  std::vector<std::unique_ptr<Datum>> owned;
  std::vector<Datum*> ptrs;
  Data() {
    LcgRandom rng(2024);
    double centres[kK][kD];
    for (auto& c : centres)
      for (double& x : c) x = 6 * rng.nextDouble() - 3;
    owned.reserve(kN);
    for (int i = 0; i < kN; ++i) {
      auto d = std::make_unique<Datum>();
      const int c = i % kK;
      for (int j = 0; j < kD; ++j) d->annotations.push_back(centres[c][j] + (0.5 + 0.1 * c) * rng.nextGaussian());
      d->missing.assign(kD, false);
      ptrs.push_back(d.get());
      owned.push_back(std::move(d));
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

// A pool of `threads` threads; the iteration runs as one task of it (as the
// finishing task of a recalibration does), so exactly that many compute.
void BM_VariationalIteration(benchmark::State& state) {
  const int threads = int(state.range(0));
  TrainingParams params;
  params.partsize = int32_t(state.range(1));
  params.kmeans_iter = 3;
  LcgRandom rng(47382911);
  GaussianMixtureModel model(kK, kD, params, &rng);
  thread_coop pool;
  for (int i = 0; i < threads; ++i) pool.add_thread([] {});
  model.pool = &pool;
  auto& d = data().ptrs;
  pool.submit([&] { model.initRandomModel(d, params.kmeans_iter); }).get();
  // Processor time of the whole process per iteration: on a shared machine
  // the wall time of many threads says little, their total work does.
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    pool.submit([&] {
      model.EStep(d);
      model.MStep(d);
      model.updateMixtureWeights();
    }).get();
  }
  getrusage(RUSAGE_SELF, &after);
  pool.join();
  auto ms = [](const struct rusage& r) {
    return (double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec)) / 1e3;
  };
  state.counters["chunks"] = model.chunkCount(d.size());
  state.counters["cpu_ms_per_iter"] = (ms(after) - ms(before)) / double(state.iterations());
}

BENCHMARK(BM_VariationalIteration)
    ->ArgNames({"threads", "partsize"})
    ->ArgsProduct({{1, 2, 8}, {131072, 32768}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// Shares of one single-threaded iteration taken by the three chunk kernels.
void printShares() {
  TrainingParams params;
  params.kmeans_iter = 3;
  LcgRandom rng(47382911);
  GaussianMixtureModel model(kK, kD, params, &rng);
  auto& d = data().ptrs;
  model.initRandomModel(d, params.kmeans_iter);
  const char* names[] = {"EStep_compute", "accumMu_compute", "accumSigma_compute"};
  uint64_t before[3];
  for (int i = 0; i < 3; ++i) before[i] = get_profile_counter(names[i])->real.load();
  UsageSample start, end;
  sample_usage(&start);
  for (int it = 0; it < 5; ++it) {
    model.EStep(d);
    model.MStep(d);
    model.updateMixtureWeights();
  }
  sample_usage(&end);
  const double total = double(end.real - start.real);
  std::printf("profile of 5 single-threaded iterations (%.1f ms each):\n", total / 5000);
  for (int i = 0; i < 3; ++i) {
    const double t = double(get_profile_counter(names[i])->real.load() - before[i]);
    std::printf("  %-20s %6.1f ms/iter  %5.1f%%\n", names[i], t / 5000, 100 * t / total);
  }
}

int writeMatrix(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  for (const Datum* d : data().ptrs)
    if (std::fwrite(d->annotations.data(), sizeof(double), kD, f) != size_t(kD)) {
      std::perror(path);
      return 1;
    }
  if (std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--write-matrix=", 15) == 0) return writeMatrix(argv[i] + 15);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printShares();
  return 0;
}
