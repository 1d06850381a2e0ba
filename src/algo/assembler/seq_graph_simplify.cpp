#include "algo/assembler/seq_graph_simplify.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "algo/assembler/graph_dot.h"
#include "algo/assembler/split_shared_sequence.h"
#include "base/logger.h"

namespace GRAPH {

namespace {

Logger logger("SeqGraphUtil");

// Fewer differing bases than this and sibling tails are left alone.
constexpr size_t kMinTailShare = 10;
// This many changing iterations in a row mean the passes undo each other.
constexpr int32_t kMaxChangingIterations = 101;
// Snapshots are compared only after the first iterations, which nearly
// always change the graph.
constexpr int32_t kFirstSnapshotIteration = 6;

std::vector<SeqVertex> outNeighbours(SeqVertex v) {
  std::vector<SeqVertex> r;
  r.reserve(v->out.size());
  for (auto& p : v->out) r.push_back(p.first);
  return r;
}

std::vector<SeqVertex> inNeighbours(SeqVertex v) {
  std::vector<SeqVertex> r;
  r.reserve(v->in.size());
  for (auto& p : v->in) r.push_back(p.first);
  return r;
}

// Calls op on each vertex in list order (the next one taken first) and
// starts over at the first vertex after every change. An op that reports no
// change has not touched the graph, so the next handle is still valid.
template <class Op>
bool runPass(SeqGraph& g, Op op) {
  bool changed = false;
  for (SeqVertex v = g.firstVertex(); v;) {
    SeqVertex next = v->nextVertex();
    if (op(g, v)) {
      changed = true;
      v = g.firstVertex();
    } else {
      v = next;
    }
  }
  return changed;
}

std::string stageName(const std::string& prefix, int32_t r, const char* stage) {
  return prefix + "simplifyGraph." + std::to_string(r) + "." + stage;
}

}  // namespace

SeqStringVertex concatSequences(SeqGraph& g, const std::vector<SeqVertex>& vertices) {
  size_t n = 0;
  for (SeqVertex v : vertices) n += v->data.sequence.size();
  std::string seq;
  seq.reserve(n);
  for (SeqVertex v : vertices) seq += v->data.sequence;
  return newSeqVertex(g, std::move(seq));
}

void collectChain(SeqVertex start, std::vector<SeqVertex>& chain) {
  chain.push_back(start);
  bool mark = start->data.onRef;
  if (start->outDegree() != 1) return;
  SeqVertex q = start->out[0].first;
  if (q->inDegree() != 1 || q == start) return;
  while (q->data.onRef == mark) {
    chain.push_back(q);
    if (q->outDegree() != 1) return;
    SeqVertex r = q->out[0].first;
    // r == start cannot happen from zipChains (a start in a closed loop has
    // an in-neighbour of out-degree 1 and in-degree 1, so it is no start);
    // it only keeps a direct call on a bare cycle finite.
    if (r->inDegree() != 1 || r == q || r == start) return;
    q = r;
  }
}

bool mergeChain(SeqGraph& g, const std::vector<SeqVertex>& chain) {
  if (chain.empty() || chain.front() == chain.back()) return false;
  SeqVertex first = chain.front();
  SeqVertex last = chain.back();
  SeqVertex merged = g.addVertex(concatSequences(g, chain));
  SeqGraph::Adjacency outs = last->out;
  SeqGraph::Adjacency ins = first->in;
  for (auto& [t, e] : outs) g.addEdge(merged, t, e->data);
  for (auto& [s, e] : ins) g.addEdge(s, merged, e->data);
  for (SeqVertex v : chain) g.removeVertex(v);
  return true;
}

bool zipChains(SeqGraph& g) {
  // Starts are collected before any merge. A merge replaces its chain by one
  // vertex with the same outside edges, so no other start is removed and no
  // outside degree changes.
  std::vector<SeqVertex> starts;
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) {
    if (v->outDegree() != 1) continue;
    if (v->inDegree() != 1 || v->in[0].first->outDegree() >= 2) starts.push_back(v);
  }
  bool changed = false;
  std::vector<SeqVertex> chain;
  for (SeqVertex s : starts) {
    chain.clear();
    collectChain(s, chain);
    if (mergeChain(g, chain)) changed = true;
  }
  return changed;
}

bool simplifyDiamondAt(SeqGraph& g, SeqVertex top) {
  if (top->outDegree() < 2) return false;
  std::vector<SeqVertex> middles = outNeighbours(top);
  SeqVertex bottom = NULL_Vertex;
  for (SeqVertex m : middles) {
    if (m->inDegree() != 1 || m->outDegree() == 0) return false;
    for (auto& p : m->out) {
      if (!bottom) bottom = p.first;
      else if (p.first != bottom) return false;
    }
  }
  if (bottom->inDegree() != middles.size()) return false;
  SplitSharedSequence split(g, middles);
  if (split.prefix.empty() && split.suffix.empty()) {
    *g.vertexCounter += 2;  // the ids a build would have taken
    return false;
  }
  split.buildSplitGraph();
  split.applySplit(top, bottom);
  return true;
}

bool simplifyTailsAt(SeqGraph& g, SeqVertex top) {
  if (top->outDegree() < 2) return false;
  std::vector<SeqVertex> tails = outNeighbours(top);
  for (SeqVertex t : tails)
    if (t->outDegree() != 0 || t->inDegree() > 1) return false;
  SplitSharedSequence split(g, tails);
  if (split.prefix.size() < kMinTailShare && split.suffix.size() < kMinTailShare) return false;
  split.buildSplitGraph();
  split.applySplit(top, NULL_Vertex);
  return true;
}

std::string sharedSuffix(const std::vector<SeqVertex>& vertices) {
  if (vertices.empty()) return {};
  size_t m = vertices[0]->data.sequence.size();
  for (SeqVertex v : vertices) m = std::min(m, v->data.sequence.size());
  const std::string& first = vertices[0]->data.sequence;
  size_t s = 0;
  for (; s < m; ++s) {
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
  return first.substr(first.size() - s);
}

bool canSplitSuffixAt(const SeqGraph&, SeqVertex bottom, const std::vector<SeqVertex>& predecessors) {
  for (SeqVertex p : predecessors) {
    if (p == bottom) return false;
    if (p->outDegree() != 1 || p->out[0].first != bottom) return false;
    if (SeqGraph::findEdge(bottom, p)) return false;
  }
  return true;
}

bool splitSuffixAt(SeqGraph& g, SeqVertex bottom) {
  if (bottom == NULL_Vertex) throw std::runtime_error("v is NULL_Vertex");
  if (bottom->inDegree() < 2) return false;
  std::vector<SeqVertex> preds = inNeighbours(bottom);
  if (!canSplitSuffixAt(g, bottom, preds)) return false;
  std::string suffix = sharedSuffix(preds);
  g.nextVertexId();  // the suffix's id is taken whether or not a split follows
  if (suffix.empty()) return false;
  for (SeqVertex p : preds) {
    if (g.isRefSource(p)) {
      if (p->data.sequence.size() == suffix.size()) return false;  // never split the reference source
      break;
    }
  }
  bool allSuffix = true;
  for (SeqVertex p : preds)
    if (p->data.sequence.size() != suffix.size()) allSuffix = false;
  if (allSuffix) return false;

  std::vector<SeqEdge> marked;
  for (SeqVertex p : preds) {
    SeqEdge toBottom = p->out[0].second;
    SeqVertex copy = g.addVertex(newSeqVertex(g, suffix));
    SeqVertex head = copy;
    const std::string& seq = p->data.sequence;
    if (seq.size() > suffix.size()) {
      head = g.addVertex(newSeqVertex(g, seq.substr(0, seq.size() - suffix.size())));
      g.addEdge(head, copy, SimpleEdge(1, toBottom->data.isRef));
      marked.push_back(toBottom);
    }
    g.addEdge(copy, bottom, toBottom->data);
    SeqGraph::Adjacency ins = p->in;
    for (auto& [s, e] : ins) {
      g.addEdge(s, head, e->data);
      marked.push_back(e);
    }
  }
  for (SeqEdge e : marked) g.removeEdge(e);
  for (SeqVertex p : preds) g.removeVertex(p);
  return true;
}

bool splitSuffixes(SeqGraph& g, std::set<int32_t>& ids) {
  bool changed = false;
  for (SeqVertex v = g.firstVertex(); v;) {
    SeqVertex next = v->nextVertex();
    if (!ids.insert(v->data.id).second) {
      v = next;
      continue;
    }
    if (splitSuffixAt(g, v)) {
      changed = true;
      v = g.firstVertex();
    } else {
      v = next;
    }
  }
  return changed;
}

bool canMergeSuffixAt(const SeqGraph&, SeqVertex v, const std::vector<SeqVertex>& predecessors) {
  if (predecessors.empty()) return false;
  const std::string& seq = predecessors[0]->data.sequence;
  for (SeqVertex p : predecessors) {
    if (p->outDegree() != 1 || p->out[0].first != v || p->inDegree() < 1) return false;
    if (p->data.sequence != seq) return false;
  }
  return true;
}

bool mergeSuffixAt(SeqGraph& g, SeqVertex v) {
  std::vector<SeqVertex> preds = inNeighbours(v);
  if (!canMergeSuffixAt(g, v, preds)) return false;
  SeqVertex merged = g.addVertex(newSeqVertex(g, preds[0]->data.sequence + v->data.sequence));
  std::vector<SeqEdge> marked;
  for (SeqVertex p : preds) {
    SeqGraph::Adjacency ins = p->in;
    for (auto& [s, e] : ins) {
      g.addEdge(s, merged, e->data);
      marked.push_back(e);
    }
  }
  SeqGraph::Adjacency outs = v->out;
  for (auto& [t, e] : outs) g.addEdge(merged, t, e->data);
  for (SeqEdge e : marked) g.removeEdge(e);
  bool vIsPredecessor = false;  // a self-loop makes v its own predecessor
  for (SeqVertex p : preds) {
    if (p == v) vIsPredecessor = true;
    g.removeVertex(p);
  }
  if (!vIsPredecessor) g.removeVertex(v);
  return true;
}

bool simplifyIteration(SeqGraph& g, int32_t r, const std::string& prefix, bool debug) {
  if (!debug) {
    if (runPass(g, simplifyDiamondAt)) return true;
    if (runPass(g, simplifyTailsAt)) return true;
    std::set<int32_t> ids;
    if (splitSuffixes(g, ids)) return true;
    if (runPass(g, mergeSuffixAt)) return true;
    return zipChains(g);
  }
  dumpGraph(g, stageName(prefix, r, "1.dot"), true);
  bool diamonds = runPass(g, simplifyDiamondAt);
  dumpGraph(g, stageName(prefix, r, "2.diamonds.dot"), true);
  bool tails = runPass(g, simplifyTailsAt);
  dumpGraph(g, stageName(prefix, r, "2.tails.dot"), true);
  std::set<int32_t> ids;
  bool split = splitSuffixes(g, ids);
  dumpGraph(g, stageName(prefix, r, "3.split_suffix.dot"), true);
  bool merged = runPass(g, mergeSuffixAt);
  dumpGraph(g, stageName(prefix, r, "4.merge_suffix.dot"), true);
  bool zipped = zipChains(g);
  return diamonds || tails || split || merged || zipped;
}

bool sameGraphShape(const SeqGraph& a, const SeqGraph& b) {
  if (a.kmerSize != b.kmerSize || a.numVertices() != b.numVertices() || a.numEdges() != b.numEdges())
    return false;
  std::unordered_map<SeqVertex, SeqVertex> pair;
  pair.reserve(a.numVertices());
  for (SeqVertex u = a.firstVertex(), v = b.firstVertex(); u; u = u->nextVertex(), v = v->nextVertex()) {
    if (u->data.id != v->data.id) return false;
    pair[u] = v;
  }
  for (SeqEdge e = a.firstEdge(), f = b.firstEdge(); e; e = e->nextEdge(), f = f->nextEdge()) {
    if (e->data.multiplicity != f->data.multiplicity || e->data.isRef != f->data.isRef) return false;
    if (pair[e->source] != f->source || pair[e->target] != f->target) return false;
  }
  return true;
}

void simplifyGraph(bool debug, SeqGraph& g, const std::string& prefix, int32_t maxIterations) {
  zipChains(g);
  if (maxIterations <= 0) return;
  std::unique_ptr<SeqGraph> snapshot;
  for (int32_t r = 0;;) {
    if (!simplifyIteration(g, r, prefix, debug)) return;
    if (r >= kFirstSnapshotIteration) {
      if (snapshot && sameGraphShape(g, *snapshot)) return;
      snapshot = g.clone();
    }
    ++r;
    if (r == maxIterations) return;
    if (r >= kMaxChangingIterations) break;
  }
  if (debug) {
    logger.warn("Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
    writeDotFile(g, prefix + "debugMeMark.dot", 0);
  }
  char msg[128];
  std::snprintf(msg, sizeof msg, "Infinite loop detected in simplification routines for kmer graph %d", g.kmerSize);
  throw std::runtime_error(msg);
}

}  // namespace GRAPH
