#include "algo/assembler/seq_graph_simplify.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A pass calls op on each vertex in list order (the next one taken first)
// and starts over at the first vertex after every change, until a walk
// reaches the end. Starting over makes a plain walk quadratic, so the walk is
// replayed instead: a vertex that op turned down is only called again when a
// change touched what op reads around it (its reach), and the ids op takes
// while turning a vertex down are taken again for every sweep that passes it.
// The changes, their order and the ids taken are exactly the plain walk's.
enum class Reach {
  kOut,   // op(v) reads v and its out-neighbours' edge lists
  kOut2,  // ... and those of their out-neighbours
  kIn,    // op(v) reads v and its in-neighbours' edge lists
};

// Sums of weights by walk rank (a Fenwick tree that grows).
class RankWeights {
 public:
  explicit RankWeights(size_t n) : weights_(n + 1, 0), tree_(n + 1, 0) {}
  void set(uint64_t rank, int64_t w) {
    if (rank >= weights_.size()) {
      if (w == 0) return;
      grow(rank + 1);
    }
    int64_t d = w - weights_[rank];
    if (d == 0) return;
    weights_[rank] = w;
    for (size_t k = rank; k < tree_.size(); k += k & (~k + 1)) tree_[k] += d;
  }
  // Sum of the weights of ranks in (lo, hi].
  int64_t sum(uint64_t lo, uint64_t hi) const { return hi > lo ? prefix(hi) - prefix(lo) : 0; }

 private:
  int64_t prefix(uint64_t rank) const {
    int64_t r = 0;
    for (size_t k = std::min<size_t>(rank, tree_.size() - 1); k > 0; k -= k & (~k + 1)) r += tree_[k];
    return r;
  }
  void grow(size_t need) {
    size_t n = std::max(need, weights_.size() * 2);
    weights_.resize(n, 0);
    tree_.assign(n, 0);
    for (size_t i = 1; i < n; ++i) {
      tree_[i] += weights_[i];
      size_t parent = i + (i & (~i + 1));
      if (parent < n) tree_[parent] += tree_[i];
    }
  }
  std::vector<int64_t> weights_;  // index 0 unused
  std::vector<int64_t> tree_;
};

// Vertices get their walk rank in the scratch index when the walk first
// reaches them: the old ones are numbered up front in list order, new ones
// (always appended) when the walk gets to them, so ranks follow list order.
class PassTracker final : public GraphObserver<SeqVertex> {
 public:
  explicit PassTracker(size_t n) : idsTaken(n) {}
  void edgesChanged(SeqVertex v) override { touched.insert(v); }
  void removing(SeqVertex v) override {
    touched.erase(v);
    if (v->index != 0) {
      dirty.erase({v->index, v});
      idsTaken.set(v->index, 0);
    }
    if (v == frontier) frontier = v->prevVertex();
  }

  std::unordered_set<SeqVertex> touched;           // edge lists changed by the current call
  std::set<std::pair<uint64_t, SeqVertex>> dirty;  // walked vertices to call again, by rank
  RankWeights idsTaken;                            // ids each walked vertex takes when turned down
  SeqVertex frontier = NULL_Vertex;                // the last vertex reached by walking on
};

struct ObserverScope {
  ObserverScope(SeqGraph& g, PassTracker* t) : graph(g) { g.setObserver(t); }
  ~ObserverScope() { graph.setObserver(nullptr); }
  SeqGraph& graph;
};

template <class Op>
bool runPass(SeqGraph& g, Op op, Reach reach) {
  uint64_t ranks = 0;
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) v->index = ++ranks;
  PassTracker t(ranks);
  ObserverScope scope(g, &t);
  uint64_t walked = 0;  // rank of the last vertex reached by walking on
  uint64_t at = 0;      // rank of the current sweep's position (0: before the first vertex)
  bool changed = false;
  std::vector<SeqVertex> affected;
  for (;;) {
    SeqVertex v;
    if (!t.dirty.empty()) {
      v = t.dirty.begin()->second;
      t.dirty.erase(t.dirty.begin());
      *g.vertexCounter += static_cast<int32_t>(t.idsTaken.sum(at, v->index - 1));
    } else {
      *g.vertexCounter += static_cast<int32_t>(t.idsTaken.sum(at, walked));
      v = t.frontier ? t.frontier->nextVertex() : g.firstVertex();
      if (!v) break;
      if (v->index == 0) v->index = ++ranks;  // made during this pass
      t.frontier = v;
      walked = v->index;
    }
    at = v->index;
    t.idsTaken.set(at, 0);
    t.touched.clear();
    int32_t idsBefore = *g.vertexCounter;
    if (!op(g, v)) {
      t.idsTaken.set(at, *g.vertexCounter - idsBefore);
      continue;
    }
    changed = true;
    at = 0;  // the plain walk starts over
    affected.assign(t.touched.begin(), t.touched.end());
    size_t direct = affected.size();
    for (size_t i = 0; i < direct; ++i) {
      SeqVertex x = affected[i];
      // Whose answer may read x: its successors when op reads in-neighbours,
      // its predecessors (two steps back for kOut2) when op reads out-neighbours.
      if (reach == Reach::kIn) {
        for (auto& n : x->out) affected.push_back(n.first);
      } else {
        for (auto& n : x->in) {
          affected.push_back(n.first);
          if (reach == Reach::kOut2)
            for (auto& m : n.first->in) affected.push_back(m.first);
        }
      }
    }
    for (SeqVertex x : affected) {
      if (x->index == 0 || x->index > walked) continue;  // the walk reaches it anyway
      t.idsTaken.set(x->index, 0);
      t.dirty.insert({x->index, x});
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
  // The shape is checked on the edge lists first: most vertices fail here.
  SeqVertex bottom = NULL_Vertex;
  for (auto& [m, e] : top->out) {
    if (m->inDegree() != 1 || m->outDegree() == 0) return false;
    for (auto& p : m->out) {
      if (!bottom) bottom = p.first;
      else if (p.first != bottom) return false;
    }
  }
  if (bottom->inDegree() != top->outDegree()) return false;
  SplitSharedSequence split(g, outNeighbours(top));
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
  for (auto& [t, e] : top->out)
    if (t->outDegree() != 0 || t->inDegree() > 1) return false;
  SplitSharedSequence split(g, outNeighbours(top));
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
  // After a split the walk starts over at the first vertex, but every vertex
  // up to the current one has its id in the set by then and is skipped, new
  // vertices are appended at the end, and a split never removes the vertex it
  // is made at. So going on after the current vertex is the same walk without
  // the rescan of the visited part.
  bool changed = false;
  for (SeqVertex v = g.firstVertex(); v;) {
    SeqVertex next = v->nextVertex();
    if (!ids.insert(v->data.id).second) {
      v = next;
      continue;
    }
    if (splitSuffixAt(g, v)) {
      changed = true;
      v = v->nextVertex();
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
  // Most vertices fail on their first predecessor; no list is made for them.
  if (v->inDegree() == 0) return false;
  SeqVertex first = v->in[0].first;
  if (first->outDegree() != 1 || first->inDegree() < 1) return false;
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
    if (runPass(g, simplifyDiamondAt, Reach::kOut2)) return true;
    if (runPass(g, simplifyTailsAt, Reach::kOut)) return true;
    std::set<int32_t> ids;
    if (splitSuffixes(g, ids)) return true;
    if (runPass(g, mergeSuffixAt, Reach::kIn)) return true;
    return zipChains(g);
  }
  dumpGraph(g, stageName(prefix, r, "1.dot"), true);
  bool diamonds = runPass(g, simplifyDiamondAt, Reach::kOut2);
  dumpGraph(g, stageName(prefix, r, "2.diamonds.dot"), true);
  bool tails = runPass(g, simplifyTailsAt, Reach::kOut);
  dumpGraph(g, stageName(prefix, r, "2.tails.dot"), true);
  std::set<int32_t> ids;
  bool split = splitSuffixes(g, ids);
  dumpGraph(g, stageName(prefix, r, "3.split_suffix.dot"), true);
  bool merged = runPass(g, mergeSuffixAt, Reach::kIn);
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
