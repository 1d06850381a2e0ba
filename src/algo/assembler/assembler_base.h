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

// For n trials of success probability 10^log10p: the smallest k whose
// log10 cumulative probability of at most k successes reaches log10t, and
// that cumulative value (the sum stops at n).
std::pair<int32_t, double> binomialLog10Quantile(int32_t n, double log10p, double log10t);
