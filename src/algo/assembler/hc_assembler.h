// The read-threading assembler: for one active region it threads the
// sequence list into a k-mer graph per configured k-mer size (retrying
// larger sizes when none gives a usable graph), prunes and repairs each
// graph, converts and simplifies it, checks its reference path and takes
// the best paths as haplotypes aligned to the reference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/kmer_graph.h"
#include "algo/assembler/seq_graph.h"

struct ReadClip;

namespace GRAPH {
class ReadSequenceKmerGraphBuilder;
}

// One attempted k-mer size. status 0: nothing built; 1: the cleaned graph
// lacks a reference end; 2: a graph to search.
struct AssemblyResult {
  // Throws std::logic_error "graph is NULL, status is <s>" for a non-zero
  // status without a graph.
  AssemblyResult(int32_t status, std::unique_ptr<GRAPH::SeqGraph> graph);
  int32_t status;
  std::unique_ptr<GRAPH::SeqGraph> graph;
};

class HCLocalAssembler : public AssemblerBase {
 public:
  ~HCLocalAssembler() override;

  // The sequence list of a region: the reference, the given alleles
  // (weight 1000), then the usable stretches of every clip. debugOut, when
  // set, gets the clip listing. The caller owns the list; the reference,
  // the alleles and the clips' reads must outlive it.
  GRAPH::ReadSequenceList* addRead(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                   const std::vector<Haplotype*>& alleles, FILE* debugOut, int32_t minKmerSize) const;
  // The same from clips that carry their own qualities; no mate adjustment,
  // no listing.
  GRAPH::ReadSequenceList* addRead(const std::vector<QualifiedReadClip>& clips, const Haplotype& ref,
                                   const std::vector<Haplotype*>& alleles, int32_t minKmerSize) const;

  void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) override;

  // The attempts of the k-mer size schedule, in the order they were made.
  std::vector<std::unique_ptr<AssemblyResult>> createGraphs(GRAPH::ReadSequenceList& list, const Haplotype& ref);
  std::unique_ptr<AssemblyResult> createGraph(GRAPH::ReadSequenceList& list, const Haplotype& ref, int32_t k,
                                              bool allowLowComplexity, bool refMayRepeat);
  // Throws when the reference path does not spell the reference.
  void checkGraph(const GRAPH::SeqGraph& g, const Haplotype& ref) const;
  int32_t cleanupSeqGraph(GRAPH::SeqGraph& g) const;
  void extractHaplotypes(std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref, AssemblyResultSet& out);

  // "ReadThreadingAssembler{kmerSizes=[10 25 ]}".
  std::string toString() const;

  int32_t maxHaplotypesPerGraph = 128;
  bool recoverDanglingBranches = true;
  int32_t minDanglingBranchLength = 4;
  const std::vector<int32_t>* kmerSizes = nullptr;  // borrowed
  bool dontIncreaseKmerSizes = false;
  int32_t edgeSampleCapacity = 1;
  bool removePathsNotConnectedToRef = true;
  bool skipGraphCleanup = false;
  bool refMayRepeatKmers = false;
  int32_t kmerVertexCounter = 0;
  int32_t seqVertexCounter = 0;

 private:
  // The dot dump, then the path graph's text dump on the error stream.
  void dumpKmerGraph(const GRAPH::SeqKmerGraph& g, const char* step, const Haplotype& ref, int32_t k,
                     const KMerFactory& factory, const GRAPH::ReadSequenceKmerGraphBuilder& builder) const;
  void dumpSeqGraph(const GRAPH::SeqGraph& g, const std::string& name) const;
  std::string dumpName(const char* step, const Haplotype& ref, int32_t k) const;
};
