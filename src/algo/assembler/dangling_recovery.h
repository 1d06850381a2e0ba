// Reattaches branches that leave the reference path near a read's end and
// never come back (tails: no out-edge) or join it without a start on it
// (heads: no in-edge). Such branches cannot be spelled as haplotypes; a
// short alignment against the reference path they left tells where they
// would rejoin it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph.h"

namespace GRAPH {

struct DanglingMergeCandidate {
  std::vector<KmerVertex> danglingPath;
  std::vector<KmerVertex> referencePath;
  std::string danglingBases;
  std::string referenceBases;
  Cigar cigar;
};

class DanglingRecovery {
 public:
  DanglingRecovery(int32_t maxMismatches, KMerFactory* factory, SeqKmerGraph* g)
      : maxMismatchesInHead(maxMismatches), kmerFactory(factory), graph(g) {}

  // Both return how many branches got a merge edge.
  int recoverDanglingTails(int32_t pruneFactor, int32_t minDanglingBranchLength);
  int recoverDanglingHeads(int32_t pruneFactor, int32_t minDanglingBranchLength);
  // 1 when an edge was added (or already joined the merge point), else 0.
  // recoverDanglingTail throws "recover dangling tail for vertex out-degree > 0".
  int recoverDanglingTail(KmerVertex v, int32_t pruneFactor, int32_t minDanglingBranchLength);
  int recoverDanglingHead(KmerVertex v, int32_t pruneFactor, int32_t minDanglingBranchLength);

  // The merge steps, public for direct checks: they throw "The last cigar
  // is not M" / "The first Cigar element is not M".
  int mergeDanglingTail(DanglingMergeCandidate& c);
  int mergeDanglingHead(DanglingMergeCandidate& c);
  // Replaces the head by n vertices made from reference bases; false when
  // the reference path is too short.
  bool extendDanglingPathAgainstReference(DanglingMergeCandidate& c, int32_t n);

  int32_t maxMismatchesInHead;
  KMerFactory* kmerFactory;
  SeqKmerGraph* graph;
};

}  // namespace GRAPH
