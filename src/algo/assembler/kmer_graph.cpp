/*
 * Keeps the read support of k-mer graph edges and turns the finished k-mer graph into a sequence
 * graph or dot text. An edge counts one sample at a time; flushIntoHeap moves that count into a
 * min-heap that retains only the largest ones. The conversion reads the in-degree of each vertex
 * to decide what it spells, so all edges must be in place before it runs.
 */
#include "algo/assembler/kmer_graph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/graph_dot.h"

namespace GRAPH {

void MultiSampleEdge::badCapacity() { throw std::invalid_argument("singleSampleCapacity <= 0"); }

// The sample counts of o are not copied: the new edge takes only multiplicity, reference mark and
// capacity.
MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& o) : SimpleEdge(o.multiplicity, o.isRef) {
  if (o.singleSampleCapacity == 0) badCapacity();
  singleSampleCapacity = o.singleSampleCapacity;
  reset();
}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& o) {
  if (this == &o) return *this;
  // Tested before the first write, so a throw leaves this edge unchanged.
  if (o.singleSampleCapacity == 0) badCapacity();
  multiplicity = o.multiplicity;
  isRef = o.isRef;
  singleSampleCapacity = o.singleSampleCapacity;
  reset();
  return *this;
}

void RetainedCounts::push(uint64_t v) {
  if (size_ < kInline) {
    inline_[size_++] = v;
    std::push_heap(inline_, inline_ + size_, std::greater<uint64_t>());
    return;
  }
  if (size_ == kInline) {
    // h is filled before heap_ and size_ change, so a failed allocation leaves the inline form
    // intact. From then on size_ stays at kInline + 1 as the mark of the vector form and no longer
    // counts the values.
    auto* h = new std::vector<uint64_t>(inline_, inline_ + kInline);
    heap_ = h;
    size_ = kInline + 1;
  }
  heap_->push_back(v);
  std::push_heap(heap_->begin(), heap_->end(), std::greater<uint64_t>());
}

// Must not be called when empty. std::greater keeps the smallest count at the front.
void RetainedCounts::popMin() {
  if (size_ <= kInline) {
    std::pop_heap(inline_, inline_ + size_, std::greater<uint64_t>());
    --size_;
    return;
  }
  std::pop_heap(heap_->begin(), heap_->end(), std::greater<uint64_t>());
  heap_->pop_back();
}

// The values come in heap order, not sorted.
std::vector<uint64_t> RetainedCounts::values() const {
  if (size_ <= kInline) return std::vector<uint64_t>(inline_, inline_ + size_);
  return *heap_;
}

// Pushing before popping lets the new count compete: with capacity 2, retained 3 and 5 and a
// current count of 4, the 3 is dropped.
void MultiSampleEdge::flushIntoHeap() {
  retainedCounts.push(currentCount);
  currentCount = 0;
  if (retainedCounts.size() == singleSampleCapacity + 1) retainedCounts.popMin();
}

std::string MultiSampleEdge::dotLabel() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%s%d", std::to_string(multiplicity).c_str(), "/", pruningWeight());
  return buf;
}

std::string dotName(const MultiSampleKmerVertex& v) {
  return "MV_" + std::to_string(v.id) + "_" + std::string(v.kmer->bases, v.kmer->length);
}

// A path from a source thus spells its sequence without overlaps: ACG, CGT, GTA give ACG + T + A =
// ACGTA.
std::string kmerVertexBases(KmerVertex v) {
  const Kmer* k = v->data.kmer;
  if (v->inDegree() == 0) return std::string(k->bases, k->length);
  return std::string(1, k->bases[k->length - 1]);
}

void SeqKmerGraph::flushAllSampleCounts() {
  for (KmerEdge e = firstEdge(); e; e = e->nextEdge()) e->data.flushSampleCount();
}

std::unique_ptr<SeqGraph> SeqKmerGraph::convertToSequenceGraph(int32_t* counter) const {
  auto g = std::make_unique<SeqGraph>(kmerSize, counter);
  // Sorted pairs instead of a node per vertex.
  std::vector<std::pair<KmerVertex, SeqVertex>> map;
  map.reserve(numVertices());
  for (KmerVertex v = firstVertex(); v; v = v->nextVertex()) {
    SeqStringVertex d(kmerVertexBases(v), g->nextVertexId());
    d.info = v->data.info;
    map.emplace_back(v, g->addVertex(d));
  }
  auto byVertex = [](const std::pair<KmerVertex, SeqVertex>& a, KmerVertex b) {
    return std::less<KmerVertex>()(a.first, b);
  };
  // Sorted for the lookup only. Vertices were added in list order, so the new graph's order does
  // not depend on addresses.
  std::sort(map.begin(), map.end(),
            [&](const auto& a, const auto& b) { return byVertex(a, b.first); });
  // The match is not tested, because every vertex of this graph has an entry.
  auto to = [&](KmerVertex v) { return std::lower_bound(map.begin(), map.end(), v, byVertex)->second; };
  for (KmerEdge e = firstEdge(); e; e = e->nextEdge())
    g->addEdge(to(e->source), to(e->target), SimpleEdge(e->data.multiplicity, e->data.isRef));
  return g;
}

std::ostream& SeqKmerGraph::writeDot(std::ostream& out, int32_t pruneFactor, bool header) const {
  return writeDotWith(
      *this, out, pruneFactor, header, [](const MultiSampleKmerVertex& d) { return dotName(d); },
      [](KmerVertex v) { return kmerVertexBases(v); });
}

void SeqKmerGraph::printDot() const {
  std::ostringstream text;
  writeDot(text, 0, true);
  // The reference keeps the temporary string alive until both calls below are done.
  const std::string& s = text.str();
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace GRAPH

template class GRAPH::DirectedGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
// Threading writes thousands of these per region: keep them at their size.
static_assert(sizeof(GRAPH::SeqKmerGraph::VertexRecord) == 128 && sizeof(GRAPH::SeqKmerGraph::EdgeRecord) <= 104);
template class GRAPH::SeqBaseGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
