// The panel-of-normals steps on 40 normals x 20 000 targets, each timed on
// its own: the low-median filter, quality control, a trial panel (20
// eigen-samples) and the final one (automatic count), tangent-normalising the
// normals, and tangent-normalising one case. Peak RSS is printed at the end
// (the whole process; run one filter at a time to see one step's peak):
//   build/bench/bench_cnv_panel [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

#include "algo/cnv/panel_of_normals.h"

namespace {

// The summary line in main spells these two sizes out as text, so a change here must be made there
// too.
constexpr int kTargets = 20000, kNormals = 40;

struct Data {
  // Deques, because push_back on them never moves existing elements: each target keeps a pointer
  // into its contig string, and ptrs keeps the address of each target. In a growing vector both
  // would dangle.
  std::deque<std::string> contigs;
  std::deque<TargetInterval> targets;
  std::vector<const TargetInterval*> ptrs;
  std::unique_ptr<TargetWeightMatrix> normals, filtered, qc;
  std::unique_ptr<PanelOfNormals> panel;
  std::unique_ptr<TargetWeightMatrix> caseMatrix;
  std::vector<std::string> names;

  Data() {
    std::mt19937 g(11);
    std::normal_distribution<double> n01;
    std::vector<std::vector<double>> profile(3, std::vector<double>(kTargets));
    // Three coverage profiles shared by all samples. A sample differs from another in how strongly
    // it carries each one, plus its own noise, which gives the panel common structure to find.
    for (auto& p : profile)
      for (double& v : p) v = 0.3 * n01(g);
    for (int i = 0; i < kTargets; ++i) {
      contigs.push_back("chr" + std::to_string(1 + i / 1000));
      TargetInterval t;
      t.contig = contigs.back().c_str();
      // A thousand targets per contig, one every 1000 bases: target 1001 is on chr2 at 1000-1150,
      // and the last, 19999, is on chr20.
      t.begin = uint32_t(1000 * (i % 1000));
      t.end = t.begin + 150;
      t.name = "t" + std::to_string(i);
      targets.push_back(t);
      ptrs.push_back(&targets.back());
    }
    auto fill = [&](TargetWeightMatrix& m, int j) {
      double l[3];
      for (double& x : l) x = n01(g);
      for (int i = 0; i < kTargets; ++i) {
        double lg = 0.05 * n01(g);
        for (int k = 0; k < 3; ++k) lg += l[k] * profile[size_t(k)][size_t(i)];
        // lg is a log2 deviation from a depth of 200: 0 gives 200, 1 gives 400 and -1 gives 100.
        m.set(i, j, std::round(200 * std::pow(2.0, lg)));
      }
    };
    normals = std::make_unique<TargetWeightMatrix>(kTargets, kNormals);
    for (int j = 0; j < kNormals; ++j) {
      names.push_back("normal" + std::to_string(j));
      fill(*normals, j);
    }
    // Pointers are taken only once names is complete, since a growing vector may move its strings.
    for (auto& s : names) normals->sampleNames.push_back(s.c_str());
    normals->targets = ptrs;
    caseMatrix = std::make_unique<TargetWeightMatrix>(kTargets, 1);
    fill(*caseMatrix, 0);
    // Each stage works on a clone, so the input of every step stays unchanged for the benchmark
    // that times it.
    filtered = normals->clone();
    std::FILE* keep = stderr;
    stderr = std::fopen("/dev/null", "w");
    filterLowMedianTargets(*filtered, 25);
    qc = filtered->clone();
    qc->qualityControl(2, 5, 2.5, 0.1);
    // This closes the /dev/null stream; the real stderr is held in keep and put back next.
    std::fclose(stderr);
    stderr = keep;
    panel = qc->createPanel(-1);
  }
};

// Built on the first call, which the benchmarks make ahead of their timing loops, so the setup is
// not timed.
Data& data() {
  static Data d;
  return d;
}

// Quality-control lines are not what is timed.
struct Quiet {
  std::FILE* saved = stderr;
  Quiet() { stderr = std::fopen("/dev/null", "w"); }
  ~Quiet() {
    std::fclose(stderr);
    stderr = saved;
  }
};

void BM_LowMedianFilter(benchmark::State& state) {
  Data& d = data();
  Quiet q;
  for (auto _ : state) {
    state.PauseTiming();
    // The filter changes the matrix in place, so each iteration needs an unfiltered copy, made
    // while the clock is stopped.
    auto m = d.normals->clone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(filterLowMedianTargets(*m, 25));
  }
}
BENCHMARK(BM_LowMedianFilter)->Unit(benchmark::kMillisecond);

void BM_QualityControl(benchmark::State& state) {
  Data& d = data();
  Quiet q;
  for (auto _ : state) {
    auto m = d.filtered->clone();
    m->qualityControl(2, 5, 2.5, 0.1);
  }
}
BENCHMARK(BM_QualityControl)->Unit(benchmark::kMillisecond);

void BM_CreatePanelTrial(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.qc->createPanel(20));
}
BENCHMARK(BM_CreatePanelTrial)->Unit(benchmark::kMillisecond);

void BM_CreatePanelFinal(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.qc->createPanel(-1));
}
BENCHMARK(BM_CreatePanelFinal)->Unit(benchmark::kMillisecond);

void BM_TangentNormalizeNormals(benchmark::State& state) {
  Data& d = data();
  auto normals = d.filtered->clone();
  // The panel was built from qc, so the rows must follow its target list before they can be
  // normalised against it.
  normals->reorderTargets(d.qc->targets);
  for (auto _ : state) benchmark::DoNotOptimize(tangentNormalize(*normals, *d.panel));
}
BENCHMARK(BM_TangentNormalizeNormals)->Unit(benchmark::kMillisecond);

void BM_TangentNormalizeCase(benchmark::State& state) {
  Data& d = data();
  auto c = d.caseMatrix->clone();
  // The constructor gives targets to the normals only; the case needs the full list before it can
  // be reordered.
  c->targets = d.ptrs;
  c->reorderTargets(d.qc->targets);
  for (auto _ : state) benchmark::DoNotOptimize(tangentNormalize(*c, *d.panel));
}
BENCHMARK(BM_TangentNormalizeCase)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  struct rusage ru;
  // Taken before data() is called below, so if no benchmark ran, building the fixture there is not
  // in the figure.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %ld kB (40 normals x 20000 targets, panel of %d eigen-samples)\n", ru.ru_maxrss,
              data().panel->numEigenSamples);
  return 0;
}
