// One refinement step of a k-mer path graph: the graph for k-mer size K
// becomes the graph for K + 1 without threading the reads again. Paths keep
// their bases; two paths meeting at a branch k-mer stay joined only where
// some sequence spells the (K + 2)-mer across the junction (or, with
// linkSingle, where the k-mer has a single way in or out).
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/kmer_path_graph.h"

namespace GRAPH {

// Fills target (reset to K + 1) from source. Source paths longer than K + 1
// bases are moved into target and left empty: afterwards source is only fit
// for a reset. Segments left without any link are removed, and appended to
// isolated (score 0, no reference flags) when keepIsolated is set. verbose
// writes the intermediate graphs and links to the error stream. Returns
// false when target got no reference source or sink (its reference ends
// are then -1 and the graph is not finished).
bool fixupKmerPathGraph(KmerPathGraph& source, KmerPathGraph& target, std::vector<HaplotypeInfo>& isolated,
                        const std::string& reference, bool keepIsolated, bool verbose, bool linkSingle);

}  // namespace GRAPH
