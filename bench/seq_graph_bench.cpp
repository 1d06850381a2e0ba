// Simplification of sequence graphs converted from k-mer graphs of random
// reads (1% substitution errors, 100 bases, 10x) over a random reference:
// every read error leaves a bubble or a tail. Sizes are the converted graphs'
// vertex counts. Reports time per graph and per vertex and the number of
// simplification iterations; the per-vertex cost should stay flat with size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/assembler/seq_graph_simplify.h"
#include "kmer_graph_sim.h"

namespace {

using GRAPH::SeqGraph;

// About 2.7 converted vertices per reference base at these settings.
graphsim::ReadSimulation simulation(size_t targetVertices) {
  graphsim::ReadSimulation sim;
  sim.refLen = std::max<size_t>(150, targetVertices * 10 / 27);
  sim.k = 25;
  sim.readLen = 100;
  sim.coverage = 10;
  sim.errorsPerThousand = 10;
  sim.seed = 4242;
  return sim;
}

struct Template {
  int32_t counter = 0;
  std::unique_ptr<SeqGraph> graph;
};

void BM_SimplifyGraph(benchmark::State& state) {
  size_t target = state.range(0);
  Template t0;
  t0.graph = graphsim::simulateGraph(simulation(target), &t0.counter);
  Template* t = &t0;
  size_t vertices = t->graph->numVertices();
  int64_t endless = 0, graphs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = t->graph->clone();
    state.ResumeTiming();
    try {
      GRAPH::simplifyGraph(false, *g, "", INT_MAX);
    } catch (const std::runtime_error&) {
      ++endless;
    }
    ++graphs;
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  // Iterations of one run, counted outside the timed loop the way the
  // driver counts them.
  auto g = t->graph->clone();
  GRAPH::zipChains(*g);
  int iterations = 0;
  while (iterations < 101 && GRAPH::simplifyIteration(*g, iterations, "", false)) ++iterations;
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["simplified_vertices"] = static_cast<double>(g->numVertices());
  state.counters["iterations"] = iterations;
  state.counters["endless"] = static_cast<double>(endless) / graphs;
  // Shown in seconds with an SI prefix ("12.3u" is 12.3 microseconds).
  state.counters["per_graph"] =
      benchmark::Counter(static_cast<double>(graphs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_vertex"] = benchmark::Counter(static_cast<double>(graphs * vertices),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SimplifyGraph)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
