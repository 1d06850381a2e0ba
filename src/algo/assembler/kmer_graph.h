// The k-mer graph of the read-threading assemblers: vertices are k-mers of
// the region's store, edges say that one k-mer follows another, and each
// edge keeps the largest evidence counts it got from single samples, so
// pruning can ask for support within one sample instead of a pooled sum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/seq_base_graph.h"
#include "algo/assembler/seq_graph.h"

namespace GRAPH {

struct MultiSampleKmerVertex {
  Kmer* kmer = nullptr;
  char info = 0;  // '+' on the registered vertex of a unique k-mer
  bool onRef = false;
  int32_t id = -1;
  int32_t kmerId = -1;
};

// A min-heap of per-sample counts that keeps up to three values in place:
// the callers keep one or two, and an allocation per edge would dominate
// threading.
class RetainedCounts {
 public:
  RetainedCounts() = default;
  RetainedCounts(const RetainedCounts&) = delete;
  RetainedCounts& operator=(const RetainedCounts&) = delete;
  ~RetainedCounts() { dropHeap(); }

  void assign(uint64_t v) {
    dropHeap();
    inline_[0] = v;
    size_ = 1;
  }
  void push(uint64_t v);
  void popMin();
  // With one value held: keeps the larger of it and v.
  void keepLarger(uint64_t v) { inline_[0] = std::max(inline_[0], v); }
  uint64_t min() const { return size_ <= kInline ? inline_[0] : heap_->front(); }
  size_t size() const { return size_ <= kInline ? size_ : heap_->size(); }
  // The values in heap order.
  std::vector<uint64_t> values() const;
  // Whether a history of `capacity` counts can move to the heap: a flush
  // holds capacity + 1 values before dropping the smallest.
  static bool mayNeedHeap(uint64_t capacity) { return capacity + 1 > kInline; }

 private:
  static constexpr size_t kInline = 3;
  void dropHeap() {
    if (size_ > kInline) delete heap_;
  }
  // Only edges keeping more than three samples' counts need the heap, and
  // then the values in place are no longer used: one place for both keeps
  // every edge record small.
  union {
    uint64_t inline_[kInline] = {0, 0, 0};
    std::vector<uint64_t>* heap_;
  };
  uint32_t size_ = 0;  // > kInline: the values live in heap_
};

class MultiSampleEdge : public SimpleEdge {
 public:
  // Throws std::invalid_argument "singleSampleCapacity <= 0" for capacity 0.
  // Here in the header: threading makes one per new k-mer.
  MultiSampleEdge(bool ref, int32_t m, uint64_t capacity) : SimpleEdge(m, ref), singleSampleCapacity(capacity) {
    if (capacity == 0) badCapacity();
    reset();
  }
  // A copy starts a fresh history from the other edge's multiplicity.
  MultiSampleEdge(const MultiSampleEdge& o);
  MultiSampleEdge& operator=(const MultiSampleEdge& o);

  void addEvidence(int32_t w) {
    multiplicity += w;
    currentCount += uint64_t(int64_t(w));
  }
  // Closes the current sample's count. Every edge is flushed after every
  // sample; with one count kept, pushing and then dropping the smaller of
  // two keeps the larger, which is most of a build's flushes.
  void flushSampleCount() {
    if (singleSampleCapacity == 1 && retainedCounts.size() == 1) {
      retainedCounts.keepLarger(currentCount);
      currentCount = 0;
      return;
    }
    flushIntoHeap();
  }
  bool mayOwnMemory() const { return RetainedCounts::mayNeedHeap(singleSampleCapacity); }
  // The smallest retained per-sample count.
  int32_t pruningWeight() const { return int32_t(retainedCounts.min()); }
  // "<multiplicity>/<pruning weight>".
  std::string dotLabel() const override;

  uint64_t currentCount = 0;
  uint64_t singleSampleCapacity = 1;
  RetainedCounts retainedCounts;

 private:
  [[noreturn]] static void badCapacity();
  void reset() {
    currentCount = uint64_t(int64_t(multiplicity));
    retainedCounts.assign(currentCount);
  }
  void flushIntoHeap();
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
 public:
  using Base = SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;
  SeqKmerGraph(int32_t k, int32_t* counter) : Base(k, counter) {}

  MultiSampleEdge createEdge(bool isRef, int32_t multiplicity) const {
    return MultiSampleEdge(isRef, multiplicity, uint64_t(int64_t(edgeSampleCapacity)));
  }
  // An edge u -> v that the caller knows is new, made in place.
  Edge addNewKmerEdge(Vertex u, Vertex v, bool isRef, int32_t multiplicity) {
    return addNewEdge(u, v, isRef, multiplicity, uint64_t(int64_t(edgeSampleCapacity)));
  }
  // A vertex for k-mer id x of the store, numbered from the vertex counter.
  Vertex newVertex(const KMerFactory& f, uint64_t x) {
    MultiSampleKmerVertex d;
    d.kmer = f.kmer(x);
    d.kmerId = int32_t(x);
    d.id = nextVertexId();
    return addVertex(d);
  }
  void flushAllSampleCounts();

  // A new sequence graph: a vertex without in-edges keeps its whole k-mer,
  // every other one its last base; parallel edges merge; per-sample counts
  // are dropped.
  std::unique_ptr<SeqGraph> convertToSequenceGraph(int32_t* counter) const;

  // The dot text (header, no pruning style) on the error stream / a stream.
  void printDot() const;
  std::ostream& writeDot(std::ostream& out, int32_t pruneFactor, bool header) const;

  int32_t edgeSampleCapacity = 1;
  int32_t refSourceKmerId = -1;
  int32_t refSinkKmerId = -1;
};

using KmerVertex = SeqKmerGraph::Vertex;
using KmerEdge = SeqKmerGraph::Edge;

// "MV_<id>_<k-mer bases>".
std::string dotName(const MultiSampleKmerVertex& v);
// The bases a vertex stands for: its whole k-mer without in-edges, else the
// k-mer's last base.
std::string kmerVertexBases(KmerVertex v);

}  // namespace GRAPH

extern template class GRAPH::DirectedGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
extern template class GRAPH::SeqBaseGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
