/*
 * Factors the bases that sibling vertices share out of a sequence graph in three steps. The
 * constructor measures the common prefix and suffix, buildSplitGraph lays out the replacement in a
 * separate graph, and applySplit deletes the siblings and copies that layout into the real graph.
 * The build must come first because it reads the siblings' sequences and edges, which are gone
 * after applySplit. prefixVertex, suffixVertex and middles belong to splitGraph, so applySplit
 * needs new vertices in their place before it can join edges.
 */
#include "algo/assembler/split_shared_sequence.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace GRAPH {

SplitSharedSequence::SplitSharedSequence(SeqGraph& g, std::vector<SeqVertex> siblings)
    : graph(g), toSplits(std::move(siblings)) {
  if (toSplits.size() < 2) throw std::runtime_error("number of toSplits < 2");
  std::tie(prefix, suffix) = sharedPrefixAndSuffix(toSplits);
}

SplitSharedSequence::~SplitSharedSequence() = default;

std::pair<std::string, std::string> SplitSharedSequence::sharedPrefixAndSuffix(
    const std::vector<SeqVertex>& vertices) {
  if (vertices.empty()) return {};
  size_t m = vertices[0]->data.sequence.size();
  for (SeqVertex v : vertices) m = std::min(m, v->data.sequence.size());
  if (m == 0) return {};
  const std::string& first = vertices[0]->data.sequence;
  size_t p = 0;
  for (; p < m; ++p) {
    bool same = true;
    for (SeqVertex v : vertices)
      if (v->data.sequence[p] != first[p]) {
        same = false;
        break;
      }
    if (!same) break;
  }
  size_t s = 0;
  // Only the m - p bases that the prefix leaves in the shortest sequence can count as suffix, so
  // the two never overlap. ACGT and ACT give prefix AC, then suffix T from the one base left of
  // ACT.
  if (p < m) {
    for (; s < m - p; ++s) {
      char c = first[first.size() - 1 - s];
      bool same = true;
      for (SeqVertex v : vertices) {
        const std::string& q = v->data.sequence;
        if (q[q.size() - 1 - s] != c) {
          same = false;
          break;
        }
      }
      if (!same) break;
    }
  }
  return {first.substr(0, p), first.substr(first.size() - s)};
}

namespace {

// The data of a sibling's only edge on one side; with any other number of
// edges, multiplicity 0 and the sibling's own reference mark.
SimpleEdge sideEdge(SeqVertex t, const SeqGraph::Adjacency& side) {
  if (side.size() == 1) return SimpleEdge(side[0].second->data.multiplicity, side[0].second->data.isRef);
  return SimpleEdge(0, t->data.onRef);
}

}  // namespace

void SplitSharedSequence::buildSplitGraph() {
  middles.clear();
  splitGraph = std::make_unique<SeqGraph>(graph.kmerSize, graph.vertexCounter);
  SeqGraph& sg = *splitGraph;
  prefixVertex = sg.addVertex(newSeqVertex(sg, prefix));
  suffixVertex = sg.addVertex(newSeqVertex(sg, suffix));
  for (SeqVertex t : toSplits) {
    SimpleEdge in = sideEdge(t, t->in);
    SimpleEdge out = sideEdge(t, t->out);
    const std::string& seq = t->data.sequence;
    long middle = static_cast<long>(seq.size()) - static_cast<long>(suffix.size()) - static_cast<long>(prefix.size());
    // ACT with prefix AC and suffix T has nothing in between and becomes a direct edge carrying
    // the multiplicity of both its sides; ACGT leaves 4 - 1 - 2 = 1 base, G, as a middle.
    if (middle < 1) {
      sg.addEdge(prefixVertex, suffixVertex,
                 SimpleEdge(in.multiplicity + out.multiplicity, in.isRef || out.isRef));
      continue;
    }
    SeqVertex mid = sg.addVertex(newSeqVertex(sg, seq.substr(prefix.size(), middle)));
    middles.push_back(mid);
    sg.addEdge(prefixVertex, mid, in);
    sg.addEdge(mid, suffixVertex, out);
  }
}

void SplitSharedSequence::applySplit(SeqVertex top, SeqVertex bottom) {
  if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
  for (SeqVertex t : toSplits) graph.removeVertex(t);
  toSplits.clear();  // their handles are gone

  std::unordered_map<SeqVertex, SeqVertex> copies;
  for (SeqVertex m : middles) copies[m] = graph.addVertex(m->data);

  bool direct = prefixVertex->outDegree() == 1 && prefixVertex->out[0].first == suffixVertex;
  // An empty prefix vertex is made only when there is no top and middles still need a common
  // start; with a top they hang from it directly. The suffix mirrors this with bottom.
  bool needPrefix = !prefix.empty() || (top == NULL_Vertex && !direct);
  bool needSuffix = !suffix.empty() || (bottom == NULL_Vertex && !direct);

  SeqVertex T = top;
  if (needPrefix) {
    T = graph.addVertex(prefixVertex->data);
    if (top) graph.addEdge(top, T, SimpleEdge(1, SeqGraph::hasRefEdge(prefixVertex->out)));
  }
  SeqVertex B = bottom;
  if (needSuffix) {
    B = graph.addVertex(suffixVertex->data);
    if (bottom) graph.addEdge(B, bottom, SimpleEdge(1, SeqGraph::hasRefEdge(suffixVertex->in)));
  }
  if (T) {
    for (auto& [x, e] : prefixVertex->out) {
      if (x == suffixVertex) {
        if (B) graph.addEdge(T, B, e->data);
      } else {
        graph.addEdge(T, copies.at(x), e->data);
      }
    }
  }
  if (B) {
    // The direct edge belongs to the loop over prefixVertex->out, and prefixVertex has no entry in
    // copies, so at() would throw for it.
    for (auto& [y, e] : suffixVertex->in)
      if (y != prefixVertex) graph.addEdge(copies.at(y), B, e->data);
  }
}

}  // namespace GRAPH
