// Rewrites sibling vertices of a sequence graph that share bases at their
// start or end: the shared prefix and suffix move into one vertex each and
// only the differing middles stay separate. Used for bubbles (siblings
// between one top and one bottom) and for sibling tails (no bottom).
//
//   SplitSharedSequence split(graph, siblings);   // finds prefix and suffix
//   if (worth it) { split.buildSplitGraph(); split.applySplit(top, bottom); }
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/seq_graph.h"

namespace GRAPH {

class SplitSharedSequence {
 public:
  // Throws "number of toSplits < 2" for fewer than two siblings.
  SplitSharedSequence(SeqGraph& graph, std::vector<SeqVertex> toSplits);
  virtual ~SplitSharedSequence();

  // The longest common prefix of the sequences and, in what the prefix
  // leaves of the shortest one, their longest common suffix.
  static std::pair<std::string, std::string> sharedPrefixAndSuffix(const std::vector<SeqVertex>& vertices);

  // Builds the replacement as a graph of its own: prefix and suffix vertices
  // (made even when empty) and one middle per sibling longer than both.
  void buildSplitGraph();

  // Replaces the siblings in the graph by the built replacement, joined to
  // top and to bottom (NULL_Vertex for tails). Throws "splitGraph is NULL"
  // before any change when nothing was built.
  void applySplit(SeqVertex top, SeqVertex bottom);

  SeqGraph& graph;
  std::string prefix;
  std::string suffix;
  SeqVertex prefixVertex = NULL_Vertex;
  SeqVertex suffixVertex = NULL_Vertex;
  std::vector<SeqVertex> toSplits;
  std::unique_ptr<SeqGraph> splitGraph;
  std::list<SeqVertex> middles;
};

}  // namespace GRAPH
