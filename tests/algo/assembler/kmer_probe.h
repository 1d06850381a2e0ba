// The read-threading stages of the assembly probe: the sequence list, the
// k-mer graphs of one k-mer size with their dumps, and the whole assembler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "readdata/reads/read_clip.h"

struct KmerProbeOptions {
  std::string stage;  // "", "readlist" or "kgraph"
  int kmer = 25;
  std::string dumpDir;
  int pruneFactor = 2;
  bool noDangling = false;
  std::vector<int32_t> kmerSizes{10, 25};
  bool dumpGraphs = false;
  bool dontIncreaseKmerSizes = false;
  bool refMayRepeat = false;
  int minBaseQual = 10;
  int debug = 0;
  // The multi-k-mer assembler's settings.
  double kmerMissingRate = 1e-9;
  int ploidy = 2;
  int maxNonPathVertex = 500;
  int expectDcovMK = 1000;
  bool cleanNocallBase = false;
  bool outputAssembleMetric = false;
};

// Consumes the option at argv[i] (and its value) when it is one of these
// stages'; returns how many words it took (0: not ours).
int parseKmerProbeOption(KmerProbeOptions& o, int argc, char** argv, int i);

// Appends the stage's listing for one region to text.
void runKmerProbeStage(const KmerProbeOptions& o, const std::vector<ReadClip>& clips, const Haplotype& ref,
                       std::string& text);

// The read-threading assembler as the germline callers configure it.
void assembleReadThreading(const KmerProbeOptions& o, const std::vector<ReadClip>& clips, const Haplotype& ref,
                           AssemblyResultSet& set);

// The depth model of the multi-k-mer assembler, filled once per probe
// algorithm as the germline callers do at their construction.
MultiKmerParams multiKmerParams(const KmerProbeOptions& o);

// The multi-k-mer assembler as the germline callers configure it: depth
// estimate capped at --expect_dcov_MK, clips resampled to it.
void assembleMultiKmer(const KmerProbeOptions& o, const MultiKmerParams& params, const std::vector<ReadClip>& clips,
                       const Haplotype& ref, AssemblyResultSet& set);
