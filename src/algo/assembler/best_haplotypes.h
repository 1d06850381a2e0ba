// The best paths of a sequence graph from its reference source to its
// reference sink: each vertex keeps its N best paths to the sink, merged
// from its successors' lists, so every vertex is expanded once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/seq_graph.h"

// A path found in an assembly graph.
struct HaplotypeInfo {
  double score = 0.0;  // log10
  std::string bases;
  bool is_ref = false;
  bool starts_at_ref_source = true;
  bool ends_at_ref_sink = true;

  // "bases=<b>,<R><S><E>,score=<score*1e8 rounded>*.00000001".
  std::string toString() const;
};

// The key of the merge heap and of the text form: x * 1e8 rounded, halves
// away from zero.
int64_t scaledScore(double x);

namespace GRAPH {

// Replaces out with at most `limit` best paths, best first. Renumbers the
// vertex ids to list positions. A cyclic graph yields an empty result; the
// search uses an explicit stack, so graph depth cannot exhaust the thread's
// stack. With debug, every finished list goes to the error stream.
void findBestHaplotypes(SeqGraph& g, int limit, std::vector<HaplotypeInfo>& out, bool debug);

}  // namespace GRAPH
