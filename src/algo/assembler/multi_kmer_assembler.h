// The multi-k-mer assembler: per region it estimates from depth and read
// length how large the smallest k-mer may be and how hard to prune, builds
// one k-mer graph at that size, converts it to a path graph and then grows
// k one base at a time by refining the path graph from its evidence, until
// no larger size can change the topology. The haplotypes of the final graph
// are ranked when there are too many, repaired when they miss a reference
// end, and aligned to the reference.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/kmer_path_graph.h"

struct ReadClip;

// The depth model of the size and pruning estimate. Owned by the calling
// algorithm (filled once at its construction), so two algorithms in one
// run never change each other's regions. The defaults hold for callers
// that never fill it.
struct MultiKmerParams {
  double af = 0.2;                     // fraction of reads that carry one haplotype
  double kmerMissingRate = 1e-9;       // accepted chance of losing a true k-mer
  double log10KmerMissingRate = -9.0;
  int32_t minDepthForGrowth = 200;     // below it the estimate changes nothing
  double missingRateZ = 3.0;           // normal quantile of kmerMissingRate
};

// What buildPathGraph hands on. status 0: nothing assembled; 2: graph holds
// the final path graph.
struct PathGraphResult {
  int32_t status = 0;
  std::unique_ptr<GRAPH::KmerPathGraph> graph;
  std::vector<HaplotypeInfo> haplotypes;  // isolated segments of the refinement
};

class MultiKmerAssembler : public AssemblerBase {
 public:
  // kmerSize is both the smallest and, until runLocalAssembly, the largest
  // k-mer size. params may be null (the defaults of MultiKmerParams).
  MultiKmerAssembler(int32_t kmerSize, const MultiKmerParams* params);
  ~MultiKmerAssembler() override;

  // k: smallest k-mer size, c: prune factor, readLength: the typical read
  // length the growth threshold is computed for. With k >= readLength the
  // depth search cannot succeed: minDepthForGrowth is then INT_MAX.
  static void initParameters(MultiKmerParams& p, int32_t k, int32_t c, double af, double kmerMissingRate,
                             double readLength);
  // The smallest l with P(X <= l) >= missingRate for X Poisson(n p) when
  // n p < 100, else the normal approximation with quantile z.
  static int32_t kmerCountLowerQuantile(int32_t n, double p, double missingRate, double z);

  void setMinDepth(int32_t depth) { minDp = depth; }
  // The sequence list as the read-threading assembler builds it, with the
  // bases that disagree with the reference where activity[i] >=
  // nocallActivityThreshold lowered to quality 0 when cleanNocallBase is set.
  GRAPH::ReadSequenceList* addRead(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                   const std::vector<Haplotype*>& alleles, FILE* debugOut, int32_t minPieceLength,
                                   const std::vector<double>& activity) const;

  void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) override;

  void estimateParameter(int32_t avgReadLen);
  std::unique_ptr<PathGraphResult> buildPathGraph(GRAPH::ReadSequenceList& list, const Haplotype& ref);
  void selectHaplotype(PathGraphResult& result, const Haplotype& ref, AssemblyResultSet& out,
                       const GRAPH::ReadSequenceList& list);
  // The smallest k-mer size at which the graph's topology could still change
  // (the graph's k when some k-mer branches on both sides).
  static int32_t nextKmerSizeTopChange(const GRAPH::KmerPathGraph& g, int32_t maxKmerSize);

  int32_t minKmerSize;
  int32_t maxKmerSize;
  int32_t longIndelLength = 100;
  int32_t maxHaplotypeCount = 16;
  int32_t maxNonPathVertexNum = 500;
  int32_t minDp = 10;
  double nocallActivityThreshold = 0.0;
  bool cleanNocallBase = false;
  bool realignDanglingHaps = false;

 private:
  MultiKmerParams params_;
};
