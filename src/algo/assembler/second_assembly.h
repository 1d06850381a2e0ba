// The multi-k-mer assembler as the haplotype-based callers set it up, and
// the second assembly of an active region that the read-threading assembly
// left with the reference alone. In tandem repeats every k-mer size that
// short reads could span repeats a reference k-mer and is refused, so the
// read-threading graph is built at a large size the reads carry with gaps;
// at low depth read errors leave each k-mer of an allele with one read and
// pruning removes the chain. The multi-k-mer assembler resolves repeats on
// a path graph and counts k-mers at its smaller size, so it finds the
// alleles there. Regions that gave a haplotype keep theirs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_sequence.h"
#include "readdata/reads/read_clip.h"

struct MultiKmerSetup {
  int32_t minKmerSize = 10;
  const MultiKmerParams* params = nullptr;  // null: the defaults of MultiKmerParams
  int32_t maxNonPathVertexNum = 500;
  int32_t minBaseQual = 10;
  bool cleanNocallBase = false;
  int32_t minDepth = 10;
  int32_t resampleDepth = 1000;  // deep regions are thinned to about this first
};

// The assembler and its sequence list, built from the clips thinned to
// setup.resampleDepth. `activity` (one value per reference base) matters
// only with cleanNocallBase.
std::unique_ptr<MultiKmerAssembler> makeMultiKmerAssembler(const MultiKmerSetup& setup,
                                                           const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                           const std::vector<Haplotype*>& alleles, FILE* debug,
                                                           const std::vector<double>& activity,
                                                           std::unique_ptr<GRAPH::ReadSequenceList>& list);

// Whether a region is assembled again: its first assembly was the
// read-threading one (not the multi-k-mer one), it has no given alleles,
// `mode` (the assemble mode without its multi-k-mer bit) is 0 or 1 (mode 4
// gives the feature graph this chance instead) and at most the reference
// came out.
bool needsSecondAssembly(bool multiKmerFirst, bool hasGiven, int32_t mode, int32_t haplotypeCount);

// The second assembly of a region: the set when it holds more than the
// reference, null otherwise. `found` gets its haplotype count either way.
std::unique_ptr<AssemblyResultSet> assembleAgain(const MultiKmerSetup& setup, const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref, const std::vector<double>& activity,
                                                 int32_t pruneFactor, int32_t debugLevel, FILE* debug,
                                                 int32_t& found);
