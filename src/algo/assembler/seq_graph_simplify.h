// Simplification of a sequence graph into a smaller one that spells the same
// paths: unbranched chains are zipped into single vertices, bases shared by
// the branches of a bubble or by sibling tails move into shared vertices, and
// predecessors ending in the same bases are folded into their successor.
//
// Every new vertex takes the graph's next id; how many ids each step takes is
// part of the behaviour, because ids name the vertices in dumps and decide
// when simplification stops.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/seq_graph.h"

namespace GRAPH {

// Zips chains, then iterates until nothing changes, maxIterations is reached,
// or the graph equals the snapshot taken after the previous changing
// iteration (from iteration 6 on). After 101 changing iterations it throws
// "Infinite loop detected in simplification routines for kmer graph <k>"
// (in debug mode it first writes the graph to prefix + "debugMeMark.dot").
void simplifyGraph(bool debug, SeqGraph& g, const std::string& prefix, int32_t maxIterations);

// One iteration; true when the graph changed. Without debug it stops at the
// first stage that changes something; with debug every stage runs and the
// graph is dumped to the error stream after each.
bool simplifyIteration(SeqGraph& g, int32_t iteration, const std::string& prefix, bool debug);

bool zipChains(SeqGraph& g);
void collectChain(SeqVertex start, std::vector<SeqVertex>& chain);
bool mergeChain(SeqGraph& g, const std::vector<SeqVertex>& chain);

bool simplifyDiamondAt(SeqGraph& g, SeqVertex top);
bool simplifyTailsAt(SeqGraph& g, SeqVertex top);

// ids: the vertices already tried in this call.
bool splitSuffixes(SeqGraph& g, std::set<int32_t>& ids);
bool splitSuffixAt(SeqGraph& g, SeqVertex bottom);
bool canSplitSuffixAt(const SeqGraph& g, SeqVertex bottom, const std::vector<SeqVertex>& predecessors);
std::string sharedSuffix(const std::vector<SeqVertex>& vertices);

bool mergeSuffixAt(SeqGraph& g, SeqVertex v);
bool canMergeSuffixAt(const SeqGraph& g, SeqVertex v, const std::vector<SeqVertex>& predecessors);

// New vertex data (next id) holding the vertices' sequences joined in order.
SeqStringVertex concatSequences(SeqGraph& g, const std::vector<SeqVertex>& vertices);

// Snapshot equality: same k-mer size, counts, vertex ids in list order, and
// edges pairwise equal in order (multiplicity, reference flag, paired ends).
// Sequences are not compared.
bool sameGraphShape(const SeqGraph& a, const SeqGraph& b);

}  // namespace GRAPH
