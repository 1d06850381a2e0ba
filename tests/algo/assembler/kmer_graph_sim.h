// Sequence graphs as the assemblers make them: k-mer graphs threaded from a
// random reference and random reads with substitution errors, converted (a
// vertex without in-edges keeps its whole k-mer, every other one its last
// base). Vertices and edges are made in order of first sight. Shared by the
// graph tests and the simplification benchmark.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/seq_graph.h"

namespace graphsim {

struct ReadSimulation {
  size_t refLen = 300;
  int k = 25;
  int readLen = 100;
  double coverage = 10;
  int errorsPerThousand = 10;  // substitutions per 1000 read bases
  uint32_t seed = 1;
};

// The graph uses *counter to number its vertices.
inline std::unique_ptr<GRAPH::SeqGraph> simulateGraph(const ReadSimulation& sim, int32_t* counter) {
  std::mt19937 rng(sim.seed);
  const std::string B = "ACGT";
  std::string ref(sim.refLen, 'A');
  for (auto& c : ref) c = B[rng() % 4];
  std::vector<std::pair<std::string, bool>> seqs{{ref, true}};
  int readLen = std::min<int>(sim.readLen, sim.refLen);
  size_t reads = static_cast<size_t>(sim.refLen * sim.coverage / readLen);
  for (size_t r = 0; r < reads; ++r) {
    std::string rd = ref.substr(rng() % (sim.refLen - readLen + 1), readLen);
    for (auto& c : rd)
      if (static_cast<int>(rng() % 1000) < sim.errorsPerThousand) c = B[(B.find(c) + 1 + rng() % 3) % 4];
    seqs.emplace_back(rd, false);
  }
  std::unordered_map<std::string, int> ids;
  std::vector<std::string> kmers;
  std::vector<int> inDegree;
  std::vector<std::pair<int, int>> order;
  std::map<std::pair<int, int>, std::pair<int, bool>> data;
  for (auto& [s, isRef] : seqs) {
    int prev = -1;
    for (size_t p = 0; p + sim.k <= s.size(); ++p) {
      auto [it, fresh] = ids.emplace(s.substr(p, sim.k), static_cast<int>(kmers.size()));
      if (fresh) {
        kmers.push_back(it->first);
        inDegree.push_back(0);
      }
      int cur = it->second;
      if (prev >= 0) {
        auto [e, added] = data.emplace(std::make_pair(prev, cur), std::make_pair(1, isRef));
        if (added) {
          order.push_back(e->first);
          ++inDegree[cur];
        } else {
          ++e->second.first;
          e->second.second = e->second.second || isRef;
        }
      }
      prev = cur;
    }
  }
  auto g = std::make_unique<GRAPH::SeqGraph>(sim.k, counter);
  std::vector<GRAPH::SeqVertex> vs;
  for (size_t i = 0; i < kmers.size(); ++i)
    vs.push_back(g->addVertex(GRAPH::newSeqVertex(*g, inDegree[i] == 0 ? kmers[i] : kmers[i].substr(sim.k - 1))));
  for (auto& key : order) {
    auto& d = data[key];
    g->addEdge(vs[key.first], vs[key.second], GRAPH::SimpleEdge(d.first, d.second));
  }
  return g;
}

}  // namespace graphsim
