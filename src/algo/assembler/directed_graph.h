// Storage of every assembly graph: a directed graph whose orders are part of
// the assemblers' results. Vertices sit in a list in insertion order and are
// handled by stable pointers; each vertex keeps its out- and in-edges in the
// order they were added (removal keeps the order of the rest); edges sit in one
// graph-wide list in insertion order. The haplotype searches and the dumps walk
// these orders, so they must never depend on addresses or hashing.
//
// A region's graphs hold thousands of vertices and edges that live about a
// millisecond: records come from per-graph blocks with a free list, and the
// short adjacency lists of most vertices sit in place, so building a graph
// costs a few allocations instead of three per vertex and one per edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace GRAPH {

// A list of small trivially copyable values keeping up to N of them in
// place. Iterators are pointers, invalidated by every insertion and erasure.
// The values sit in place while the capacity is N and in an array of their
// own after the list outgrew it, so no pointer says where they are: two of
// these sit in every vertex record, and a graph build writes thousands.
template <class T, size_t N>
class InlineList {
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineList() = default;
  InlineList(const InlineList& o) { copyFrom(o); }
  InlineList& operator=(const InlineList& o) {
    if (this != &o) {
      size_ = 0;
      copyFrom(o);
    }
    return *this;
  }
  ~InlineList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  T& back() { return data()[size_ - 1]; }

  // Inlined whole into the graphs' edge linking, which runs per new k-mer;
  // the growth stays out of line.
  template <class... A>
  [[gnu::always_inline]] T& emplace_back(A&&... a) {
    if (size_ == capacity_) grow(size_t(capacity_) * 2);
    T* d = new (data() + size_) T(std::forward<A>(a)...);
    ++size_;
    return *d;
  }
  void push_back(const T& v) { emplace_back(v); }
  // Keeps the order of the rest.
  T* erase(T* at) {
    std::move(at + 1, end(), at);
    --size_;
    return at;
  }
  void clear() { size_ = 0; }
  // The next value added needs more room.
  bool full() const { return size_ == capacity_; }
  // True once the values moved to an array of their own (for good).
  bool onHeap() const { return !inPlace(); }

 private:
  bool inPlace() const { return capacity_ == N; }
  T* data() { return inPlace() ? reinterpret_cast<T*>(store_.place) : store_.heap; }
  const T* data() const { return inPlace() ? reinterpret_cast<const T*>(store_.place) : store_.heap; }
  // cap > N: once out of place, a list never comes back.
  [[gnu::noinline]] void grow(size_t cap) {
    T* d = std::allocator<T>().allocate(cap);
    std::uninitialized_copy(data(), data() + size_, d);
    release();
    store_.heap = d;
    capacity_ = uint32_t(cap);
  }
  void copyFrom(const InlineList& o) {
    if (o.size_ > capacity_) grow(o.size_);
    std::uninitialized_copy(o.data(), o.data() + o.size_, data());
    size_ = o.size_;
  }
  void release() {
    if (!inPlace()) std::allocator<T>().deallocate(store_.heap, capacity_);
  }

  // 32 bits: a graph's records are written once each and most of them die
  // within the region, so their size is most of what building costs. The
  // counts come first: with the first values they share a cache line.
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  union Store {
    alignas(T) unsigned char place[N * sizeof(T)];
    T* heap;
  } store_;
};

// Storage for one graph's records: blocks of a fixed size, freed records
// kept on a list for the next allocation, everything released with the
// graph. Construction and destruction stay with the caller.
template <class R>
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  void* take() {
    if (free_) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (used_ == kBlockSize || blocks_.empty()) {
      blocks_.emplace_back(new Slot[kBlockSize]);
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }
  void give(void* p) {
    Slot* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  // A record of whole cache lines starts on one, so writing it touches
  // no line more than it needs.
  static constexpr size_t kAlign = sizeof(R) % 64 == 0 ? std::max<size_t>(64, alignof(R)) : alignof(R);
  union alignas(kAlign) Slot {
    Slot* next;
    unsigned char bytes[sizeof(R)];
  };
  // About 64 KB a block: a region's k-mer graph takes a few dozen, and the
  // size stays under the one at which malloc maps fresh pages (each first
  // touch a page fault) instead of reusing freed memory.
  static constexpr size_t kBlockSize = sizeof(Slot) >= 65536 ? 1 : 65536 / sizeof(Slot);
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  Slot* free_ = nullptr;
  size_t used_ = 0;
};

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
  using Adjacency = InlineList<std::pair<Vertex, Edge>, 2>;

  struct VertexRecord {
    // The out-edges and the data first: walking a read through a k-mer
    // graph reads both, and they share the record's first cache line.
    Adjacency out;
    V data;
    int32_t color = 0;  // traversal scratch: 0 white, 1 grey, 4 black
    // Scratch of the passes (ranks of vertices: a graph holds far fewer
    // than 2^32). 32 bits, so a k-mer graph's record is two cache lines.
    uint32_t index = 0;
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
    template <class... A>
    EdgeRecord(Vertex s, Vertex t, std::in_place_t, A&&... a) : source(s), target(t), data(std::forward<A>(a)...) {}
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
    if (spilled(v)) {
      auto at = std::find(spilled_.begin(), spilled_.end(), v);
      *at = spilled_.back();
      spilled_.pop_back();
    }
    destroy(v, vertexPool_);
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
    if (mayOwnMemory(e->data)) --owningEdges_;
    destroy(e, edgePool_);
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
  // Inlined, like the edge's linking: a k-mer graph build makes a vertex and
  // an edge for nearly every new k-mer, and the calls' own cost was a fifth
  // of that work.
  [[gnu::always_inline]] Vertex appendVertex(const V& d) {
    Vertex v = new (vertexPool_.take()) VertexRecord(d);
    link(v, firstVertex_, lastVertex_);
    ++numVertices_;
    return v;
  }

  // Appends a new edge u -> v; never merges (see the graphs' addEdge).
  Edge appendEdge(Vertex u, Vertex v, const E& d) { return linkEdge(new (edgePool_.take()) EdgeRecord(u, v, d)); }
  // The same with the edge data made in place from a.
  template <class... A>
  Edge emplaceEdge(Vertex u, Vertex v, A&&... a) {
    return linkEdge(new (edgePool_.take()) EdgeRecord(u, v, std::in_place, std::forward<A>(a)...));
  }

 private:
  [[gnu::always_inline]] Edge linkEdge(Edge e) {
    Vertex u = e->source, v = e->target;
    link(e, firstEdge_, lastEdge_);
    ++numEdges_;
    if (mayOwnMemory(e->data)) ++owningEdges_;
    // A list leaves its record only when it is full; the rest of the time
    // (nearly every edge of a k-mer graph) nothing about spilling is read.
    if (u->out.full()) {
      const bool uSpilled = spilled(u);
      u->out.emplace_back(v, e);
      if (!uSpilled) spilled_.push_back(u);
    } else {
      u->out.emplace_back(v, e);
    }
    if (v->in.full()) {
      const bool vSpilled = spilled(v);
      v->in.emplace_back(u, e);
      if (!vSpilled) spilled_.push_back(v);
    } else {
      v->in.emplace_back(u, e);
    }
    if (observer_) {
      observer_->edgesChanged(u);
      observer_->edgesChanged(v);
    }
    return e;
  }

  static bool spilled(Vertex v) { return v->out.onHeap() || v->in.onHeap(); }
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
  template <class R>
  static void destroy(R* r, RecordPool<R>& pool) {
    r->~R();
    pool.give(r);
  }
  // Edge data may say whether it can hold memory of its own (fixed while
  // the edge is in a graph); otherwise any data with a destructor may.
  static bool mayOwnMemory(const E& d) {
    if constexpr (requires { d.mayOwnMemory(); }) return d.mayOwnMemory();
    else return !std::is_trivially_destructible_v<E>;
  }
  // The graph's end: the pools release the records' memory afterwards, so
  // nothing goes back to the free lists. A region's k-mer graph has
  // thousands of records and almost none holds memory of its own: walking
  // them all only to run destructors that free nothing cost about 6% of a
  // graph build, so records are skipped when none of their kind owns any
  // (ending a record's life without its destructor is fine when nothing
  // depends on what the destructor would do).
  void clear() {
    if (owningEdges_ != 0)
      for (Edge e = firstEdge_; e;) {
        Edge n = e->next_;
        e->~EdgeRecord();
        e = n;
      }
    if constexpr (std::is_trivially_destructible_v<V>) {
      for (Vertex v : spilled_) v->~VertexRecord();
    } else {
      for (Vertex v = firstVertex_; v;) {
        Vertex n = v->next_;
        v->~VertexRecord();
        v = n;
      }
    }
    spilled_.clear();
    firstEdge_ = lastEdge_ = nullptr;
    firstVertex_ = lastVertex_ = nullptr;
    numEdges_ = numVertices_ = 0;
    owningEdges_ = 0;
  }

  Vertex firstVertex_ = nullptr;
  Vertex lastVertex_ = nullptr;
  Edge firstEdge_ = nullptr;
  Edge lastEdge_ = nullptr;
  size_t numVertices_ = 0;
  size_t numEdges_ = 0;
  // What the end of the graph must free: the live vertices with an
  // adjacency list out of place (branch points, a few per cent), and the
  // number of live edges whose data may own memory.
  std::vector<Vertex> spilled_;
  size_t owningEdges_ = 0;
  GraphObserver<Vertex>* observer_ = nullptr;
  RecordPool<VertexRecord> vertexPool_;
  RecordPool<EdgeRecord> edgePool_;
};

}  // namespace GRAPH
