// The contract between the haplotype-based callers and the k-mer graph
// assemblers: the configuration every assembler carries, the one assembly
// operation, and the read-threading assembler's construction of the
// sequence list from a region's reference, given alleles and read clips.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/read_sequence.h"

class Read;
struct ReadClip;
class Logger;

// The assemblers' logger ("HCAssembler").
const Logger& assemblerLogger();

class AssemblerBase {
 public:
  struct HapCoverInfo {
    int32_t hapIndex = 0;
    int32_t o_cover = 0;
    int32_t o_distinct = 0;
    int32_t p_distinct = 0;
    int32_t p_cover = 0;
  };

  virtual ~AssemblerBase() = default;
  // Adds the reference haplotype first, then every haplotype found. The
  // list is not changed.
  virtual void runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) = 0;

  // Ranks haplotypes (zero-terminated bases) by the list entries they
  // contain verbatim: out gets one entry per haplotype, the one that best
  // explains the reads first. Removal ties go lowest index first.
  static void evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haplotypes,
                           std::vector<HapCoverInfo>& out);

  void* alignBuffer = nullptr;  // the batch aligner's scratch (prepareAlignmentBuffers)
  uint32_t alignBufferSize = 0;
  int32_t batchAlignThreshold = 16;
  bool dumpGraphs = false;
  int32_t debugLevel = 0;
  int32_t minBaseQual = 10;
  int32_t pruneFactor = 2;
  int32_t maxPruneFactor = 15;
};

// A clip that brings its own qualities (quals[0] is the quality of the
// read's base qBegin), for callers that adjusted them beforehand.
struct QualifiedReadClip {
  Read* read = nullptr;
  int32_t qBegin = 0;
  int32_t qEnd = 0;
  const uint8_t* quals = nullptr;
};

// Lowering of read bases that disagree with the reference where the region
// is active enough, so they cannot seed k-mers of their own. activity[i]
// belongs to reference position ref.loc.start + i.
struct NocallCleaning {
  const std::vector<double>* activity = nullptr;
  double threshold = 0.0;
  bool clean = false;
};

// The sequence list of a region as the k-mer assemblers build it: the
// reference, the given alleles (weight 1000), then the usable stretches of
// every clip. debugOut, when set, gets the clip listing (and, with
// cleaning, the active loci). The caller owns the list; the reference, the
// alleles and the clips' reads must outlive it.
GRAPH::ReadSequenceList* buildReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                               const std::vector<Haplotype*>& alleles, FILE* debugOut,
                                               int32_t minPieceLength, int32_t minBaseQual,
                                               const NocallCleaning* cleaning);

// For n trials of success probability 10^log10p: the smallest k whose
// log10 cumulative probability of at most k successes reaches log10t, and
// that cumulative value (the sum stops at n).
std::pair<int32_t, double> binomialLog10Quantile(int32_t n, double log10p, double log10t);
