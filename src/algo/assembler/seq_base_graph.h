// The graph of the read-threading assemblers, generic over its vertex data V
// and edge data E: reference bookkeeping, merging edge insertion and the
// clean-up passes shared by the k-mer graph and the sequence graph.
//
// V needs the fields `onRef` (bool) and `id` (int32); E needs `multiplicity`
// (int32) and `isRef` (bool). pruneLowWeightChains also needs
// E::pruningWeight() (int32), which only the k-mer edges have.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/assembler/directed_graph.h"

namespace GRAPH {

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  using Base = DirectedGraph<V, E>;
  using Vertex = typename Base::Vertex;
  using Edge = typename Base::Edge;

  // counter numbers the vertices made for new bases; it is shared by every
  // graph made from this one and must outlive them.
  SeqBaseGraph(int32_t k, int32_t* counter) : kmerSize(k), vertexCounter(counter) {
    if (k < 1) throw std::runtime_error("kmerSize must >= 1");
  }

  // Appends a copy of d. A copied vertex is not on the reference until a
  // reference edge is attached to it.
  Vertex addVertex(const V& d) {
    Vertex v = this->appendVertex(d);
    v->data.onRef = false;
    return v;
  }

  // Next serial number for a vertex holding new bases.
  int32_t nextVertexId() { return (*vertexCounter)++; }

  // Merges into an existing u -> v edge (summing multiplicities, or-ing the
  // reference flag, leaving the vertices' marks alone); otherwise adds the
  // edge and marks both ends onRef when it is a reference edge.
  Edge addEdge(Vertex u, Vertex v, const E& e) {
    if (Edge old = Base::findEdge(u, v)) {
      old->data.multiplicity += e.multiplicity;
      old->data.isRef = old->data.isRef || e.isRef;
      return old;
    }
    return markNew(this->appendEdge(u, v, e));
  }
  // For a caller that knows u has no edge to v yet: the edge data made in
  // place from a, marked as addEdge marks a new edge.
  template <class... A>
  Edge addNewEdge(Vertex u, Vertex v, A&&... a) {
    return markNew(this->emplaceEdge(u, v, std::forward<A>(a)...));
  }

  static bool hasRefEdge(const typename Base::Adjacency& a) {
    for (auto& p : a)
      if (p.second->data.isRef) return true;
    return false;
  }

  // Without a cached source: no reference in-edge, and a reference out-edge
  // or the graph's only vertex.
  bool isRefSource(Vertex v) const {
    if (refSource) return v == refSource;
    if (hasRefEdge(v->in)) return false;
    return hasRefEdge(v->out) || this->numVertices() == 1;
  }
  bool isRefSink(Vertex v) const {
    if (refSink) return v == refSink;
    if (hasRefEdge(v->out)) return false;
    return hasRefEdge(v->in) || this->numVertices() == 1;
  }

  Vertex findRefSource() const { return findRefEnd(refSource, true); }
  Vertex findRefSink() const { return findRefEnd(refSink, false); }

  // Removes edgeless vertices other than the reference source.
  void removeSingletonOrphanVertices() {
    for (Vertex v = this->firstVertex(), n; v; v = n) {
      n = v->nextVertex();
      if (v->inDegree() == 0 && v->outDegree() == 0 && !isRefSource(v)) this->removeVertex(v);
    }
  }

  // Cuts the non-reference branches hanging upstream of the reference source
  // and downstream of the reference sink, then drops the orphans.
  void removeNonRefEdgesBeyondRefEnds() {
    Vertex s = findRefSource();
    Vertex t = findRefSink();
    if (!s || !t) return;
    // An edge may be queued twice (a vertex reached from two walked edges
    // queues its edges twice). Nothing is allocated during the walk, so a
    // removed edge's address cannot come back, and the removed set tells a
    // stale entry apart without touching freed memory.
    std::unordered_set<Edge> removed;
    auto walk = [&](Vertex end, bool upstream) {
      std::deque<Edge> queue;
      for (auto& p : upstream ? end->in : end->out) queue.push_back(p.second);
      while (!queue.empty()) {
        Edge e = queue.front();
        queue.pop_front();
        if (removed.count(e) || e->data.isRef) continue;
        Vertex far = upstream ? e->source : e->target;
        for (auto& p : upstream ? far->in : far->out) queue.push_back(p.second);
        removed.insert(e);
        this->removeEdge(e);
      }
    };
    walk(s, true);
    walk(t, false);
    removeSingletonOrphanVertices();
  }

  // Keeps only the vertices that lie on some path from the reference source
  // to the reference sink.
  void removeVerticesOffRefPaths() {
    Vertex s = findRefSource();
    Vertex t = findRefSink();
    if (!s || !t) throw std::runtime_error("must have ref source and sink");
    reach(s, true);
    for (Vertex v = this->firstVertex(); v; v = v->nextVertex()) v->index = v->color == 4 ? 1 : 0;
    reach(t, false);
    for (Vertex v = this->firstVertex(), n; v; v = n) {
      n = v->nextVertex();
      if (v->index == 0 || v->color != 4) this->removeVertex(v);
    }
  }

  // Removes every unbranched chain none of whose edges reaches the prune
  // factor in pruning weight or lies on the reference. A member template, so
  // graphs whose edges have no pruning weight can still be instantiated whole.
  template <class EdgeData = E>
  void pruneLowWeightChains(int32_t pruneFactor) {
    if (pruneFactor < 1) return;
    for (Edge e = this->firstEdge(); e; e = e->nextEdge()) e->color = 0;
    std::vector<Edge> chain;
    for (Vertex v = this->firstVertex(); v; v = v->nextVertex()) {
      bool start = v->inDegree() >= 2 || v->outDegree() >= 2 || isRefSource(v) ||
                   (v->inDegree() == 0 && v->outDegree() == 1);
      if (!start) continue;
      for (auto& p : v->out) {
        chain.clear();
        chain.push_back(p.second);
        Vertex x = p.first;
        while (x->inDegree() <= 1 && x->outDegree() == 1 && !isRefSource(x)) {
          chain.push_back(x->out[0].second);
          x = x->out[0].first;
        }
        bool strong = false;
        for (Edge c : chain)
          if (c->data.isRef || static_cast<int32_t>(static_cast<const EdgeData&>(c->data).pruningWeight()) >= pruneFactor) {
            strong = true;
            break;
          }
        if (strong)
          for (Edge c : chain) c->color = 4;
      }
    }
    for (Edge e = this->firstEdge(), n; e; e = n) {
      n = e->nextEdge();
      if (e->color != 4) this->removeEdge(e);
    }
    removeSingletonOrphanVertices();
  }

  // A copy with the same vertex and edge orders, ids and multiplicities; the
  // cached reference ends are not copied and onRef follows the reference edges.
  std::unique_ptr<SeqBaseGraph> clone() const {
    auto g = std::make_unique<SeqBaseGraph>(kmerSize, vertexCounter);
    std::unordered_map<Vertex, Vertex> map;
    map.reserve(this->numVertices());
    for (Vertex v = this->firstVertex(); v; v = v->nextVertex()) map[v] = g->addVertex(v->data);
    for (Edge e = this->firstEdge(); e; e = e->nextEdge())
      g->addEdge(map[e->source], map[e->target], e->data);
    return g;
  }

  int32_t kmerSize;
  Vertex refSource = NULL_Vertex;
  Vertex refSink = NULL_Vertex;
  int32_t* vertexCounter;

 private:
  static Edge markNew(Edge n) {
    n->color = 0;
    if (n->data.isRef) {
      n->source->data.onRef = true;
      n->target->data.onRef = true;
    }
    return n;
  }

  Vertex findRefEnd(Vertex cached, bool source) const {
    for (Vertex v = this->firstVertex(); v; v = v->nextVertex()) {
      if (cached) {
        if (v == cached) return v;
      } else if (source ? isRefSource(v) : isRefSink(v)) {
        return v;
      }
    }
    return NULL_Vertex;
  }

  // Colours every vertex reachable from start (forward over out-edges,
  // backward over in-edges) 4 and every other vertex 0, with an explicit stack.
  void reach(Vertex start, bool forward) {
    for (Vertex v = this->firstVertex(); v; v = v->nextVertex()) v->color = 0;
    std::vector<Vertex> stack;
    stack.reserve(std::max<size_t>(1, this->numVertices() / 2));
    start->color = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      Vertex v = stack.back();
      stack.pop_back();
      for (auto& p : forward ? v->out : v->in)
        if (p.first->color == 0) stack.push_back(p.first);
      v->color = 4;
    }
  }
};

}  // namespace GRAPH
