// The sequence graph: vertices carry runs of bases, edges one evidence count.
// The assemblers convert their k-mer graphs into it, simplify it and read the
// haplotypes off it.
#pragma once

#include <cstdint>
#include <string>

#include "algo/assembler/seq_base_graph.h"

namespace GRAPH {

struct SeqStringVertex {
  SeqStringVertex() = default;
  SeqStringVertex(std::string seq, int32_t vid) : sequence(std::move(seq)), id(vid) {}

  std::string sequence;
  char info = 0;       // mark shown after the label in dumps; 0 for none
  bool onRef = false;  // a reference edge is attached
  int32_t id = -1;     // names the vertex in dumps and in the simplification
};

struct SimpleEdge {
  SimpleEdge() = default;
  SimpleEdge(int32_t m, bool ref) : multiplicity(m), isRef(ref) {}
  virtual ~SimpleEdge() = default;
  SimpleEdge(const SimpleEdge&) = default;
  SimpleEdge& operator=(const SimpleEdge&) = default;

  // The edge's label in dumps: the multiplicity in decimal.
  virtual std::string dotLabel() const;

  int32_t multiplicity = 0;
  bool isRef = false;
};

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;
using SeqVertex = SeqGraph::Vertex;
using SeqEdge = SeqGraph::Edge;

// A vertex for new bases: no mark, off the reference, the graph's next id.
SeqStringVertex newSeqVertex(SeqGraph& g, std::string sequence);

}  // namespace GRAPH

extern template class GRAPH::DirectedGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
extern template class GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
