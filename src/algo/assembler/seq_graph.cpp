/*
 * Instantiates the graph templates that the header declares extern, and makes vertex data with
 * fresh ids.
 */
#include "algo/assembler/seq_graph.h"

template class GRAPH::DirectedGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
template class GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;

namespace GRAPH {

std::string SimpleEdge::dotLabel() const { return std::to_string(multiplicity); }

SeqStringVertex newSeqVertex(SeqGraph& g, std::string sequence) {
  // The id is used up even if the data never joins g.
  return SeqStringVertex(std::move(sequence), g.nextVertexId());
}

}  // namespace GRAPH
