// Storage of every assembly graph: a directed graph whose orders are part of
// the assemblers' results. Vertices sit in a list in insertion order and are
// handled by stable pointers; each vertex keeps its out- and in-edges in the
// order they were added (removal keeps the order of the rest); edges sit in one
// graph-wide list in insertion order. The haplotype searches and the dumps walk
// these orders, so they must never depend on addresses or hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace GRAPH {

// The null vertex handle; compares equal to the null handle of every graph.
inline constexpr std::nullptr_t NULL_Vertex = nullptr;

// Told about every change of a vertex's edge lists and about every vertex
// about to be freed, so a pass can track what its rewrites touched.
template <class Vertex>
class GraphObserver {
 public:
  virtual ~GraphObserver() = default;
  virtual void edgesChanged(Vertex v) = 0;
  virtual void removing(Vertex v) = 0;
};

template <class V, class E>
class DirectedGraph {
 public:
  struct VertexRecord;
  struct EdgeRecord;
  using Vertex = VertexRecord*;
  using Edge = EdgeRecord*;
  // (neighbour, edge) pairs in the order the edges were added.
  using Adjacency = std::vector<std::pair<Vertex, Edge>>;

  struct VertexRecord {
    int32_t color = 0;   // traversal scratch: 0 white, 1 grey, 4 black
    uint64_t index = 0;  // scratch of the passes
    V data;
    Adjacency out;
    Adjacency in;

    size_t outDegree() const { return out.size(); }
    size_t inDegree() const { return in.size(); }
    VertexRecord* nextVertex() const { return next_; }
    VertexRecord* prevVertex() const { return prev_; }

   private:
    friend class DirectedGraph;
    explicit VertexRecord(const V& d) : data(d) {}
    VertexRecord* prev_ = nullptr;
    VertexRecord* next_ = nullptr;
  };

  struct EdgeRecord {
    Vertex source;
    Vertex target;
    int32_t color = 0;  // scratch of the pruning pass
    E data;

    EdgeRecord* nextEdge() const { return next_; }

   private:
    friend class DirectedGraph;
    EdgeRecord(Vertex s, Vertex t, const E& d) : source(s), target(t), data(d) {}
    EdgeRecord* prev_ = nullptr;
    EdgeRecord* next_ = nullptr;
  };

  DirectedGraph() = default;
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;
  virtual ~DirectedGraph() { clear(); }

  // Removes every edge at v (a self-loop once), then v. False for NULL_Vertex.
  virtual bool removeVertex(Vertex v) {
    if (v == NULL_Vertex) return false;
    std::vector<Edge> edges;
    edges.reserve(v->in.size() + v->out.size());
    for (auto& p : v->in) edges.push_back(p.second);
    for (auto& p : v->out)
      if (p.first != v) edges.push_back(p.second);  // a self-loop is already listed
    for (Edge e : edges) removeEdge(e);
    if (observer_) observer_->removing(v);
    unlink(v, firstVertex_, lastVertex_);
    --numVertices_;
    delete v;
    return true;
  }

  // Drops the edge from its source's out-list, its target's in-list and the
  // edge list, keeping every list's order.
  void removeEdge(Edge e) {
    eraseEntry(e->source->out, e);
    eraseEntry(e->target->in, e);
    if (observer_) {
      observer_->edgesChanged(e->source);
      observer_->edgesChanged(e->target);
    }
    unlink(e, firstEdge_, lastEdge_);
    --numEdges_;
    delete e;
  }

  Vertex firstVertex() const { return firstVertex_; }
  Edge firstEdge() const { return firstEdge_; }
  size_t numVertices() const { return numVertices_; }
  size_t numEdges() const { return numEdges_; }

  // The first out-edge from u to v, or null.
  static Edge findEdge(Vertex u, Vertex v) {
    for (auto& p : u->out)
      if (p.first == v) return p.second;
    return nullptr;
  }

  // At most one observer; null detaches it.
  void setObserver(GraphObserver<Vertex>* o) { observer_ = o; }

 protected:
  // Appends a vertex holding a copy of d at the end of the vertex list.
  Vertex appendVertex(const V& d) {
    Vertex v = new VertexRecord(d);
    link(v, firstVertex_, lastVertex_);
    ++numVertices_;
    return v;
  }

  // Appends a new edge u -> v; never merges (see the graphs' addEdge).
  Edge appendEdge(Vertex u, Vertex v, const E& d) {
    Edge e = new EdgeRecord(u, v, d);
    link(e, firstEdge_, lastEdge_);
    ++numEdges_;
    u->out.emplace_back(v, e);
    v->in.emplace_back(u, e);
    if (observer_) {
      observer_->edgesChanged(u);
      observer_->edgesChanged(v);
    }
    return e;
  }

 private:
  template <class R>
  static void link(R* r, R*& first, R*& last) {
    r->prev_ = last;
    r->next_ = nullptr;
    if (last) last->next_ = r;
    else first = r;
    last = r;
  }
  template <class R>
  static void unlink(R* r, R*& first, R*& last) {
    if (r->prev_) r->prev_->next_ = r->next_;
    else first = r->next_;
    if (r->next_) r->next_->prev_ = r->prev_;
    else last = r->prev_;
  }
  static void eraseEntry(Adjacency& a, Edge e) {
    for (auto it = a.begin(); it != a.end(); ++it)
      if (it->second == e) {
        a.erase(it);
        return;
      }
  }
  void clear() {
    for (Edge e = firstEdge_; e;) {
      Edge n = e->next_;
      delete e;
      e = n;
    }
    for (Vertex v = firstVertex_; v;) {
      Vertex n = v->next_;
      delete v;
      v = n;
    }
    firstEdge_ = lastEdge_ = nullptr;
    firstVertex_ = lastVertex_ = nullptr;
    numEdges_ = numVertices_ = 0;
  }

  Vertex firstVertex_ = nullptr;
  Vertex lastVertex_ = nullptr;
  Edge firstEdge_ = nullptr;
  Edge lastEdge_ = nullptr;
  size_t numVertices_ = 0;
  size_t numEdges_ = 0;
  GraphObserver<Vertex>* observer_ = nullptr;
};

}  // namespace GRAPH
