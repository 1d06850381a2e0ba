// The multi-k-mer assembler as the haplotype-based callers set it up, and
// the second assembly of an active region that the read-threading assembly
// left with the reference alone. In tandem repeats every k-mer size that
// short reads could span repeats a reference k-mer and is refused, so the
// read-threading graph is built at a large size the reads carry with gaps;
// at low depth read errors leave each k-mer of an allele with one read and
// pruning removes the chain. The multi-k-mer assembler resolves repeats on
// a path graph and counts k-mers at its smaller size, so it finds the
// alleles there. The same holds for a region whose haplotypes (other
// variants, error paths) leave out an allele four or more reads carry at a
// heterozygous share: it gets both sets. Every other region keeps its first
// assembly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembler/carried_alleles.h"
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
// gives the feature graph this chance instead), and either at most the
// reference came out or the haplotypes leave out an allele the reads carry.
// `missingAllele` is asked only in the last case (it scans the reads).
bool needsSecondAssembly(bool multiKmerFirst, bool hasGiven, int32_t mode, int32_t haplotypeCount,
                         const std::function<bool()>& missingAllele);

// The second assembly of a region: the set when it holds more than the
// reference, null otherwise. `found` gets its haplotype count either way.
std::unique_ptr<AssemblyResultSet> assembleAgain(const MultiKmerSetup& setup, const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref, const std::vector<double>& activity,
                                                 int32_t pruneFactor, int32_t debugLevel, FILE* debug,
                                                 int32_t& found);

// One region as its caller hands it to the second assembly.
struct SecondAssemblyRegion {
  const std::vector<ReadClip>* clips = nullptr;
  const Haplotype* ref = nullptr;
  const std::vector<double>* activity = nullptr;  // per reference base; may be empty
  int64_t activeBegin = 0;                        // genome positions of the active region
  int64_t activeEnd = 0;
  int32_t pruneFactor = 2;
  int32_t debugLevel = 0;
  FILE* debug = nullptr;  // the assemblers' listing (debug level bit 4)
  FILE* trace = nullptr;  // one line per region taking the missing-allele path
};

// What the second assembly did for a region.
struct SecondAssemblyOutcome {
  bool ran = false;
  int32_t found = 0;                    // haplotypes of the multi-k-mer assembly
  std::vector<CarriedAllele> missing;   // the alleles that made it run (none: reference alone)
};

// The one entry of both callers. Runs the second assembly where
// needsSecondAssembly says so and returns the set the region goes on with
// instead of `first`, or null to keep `first`:
// - reference alone: the multi-k-mer set when it holds more than the
//   reference;
// - missing alleles: when the multi-k-mer set carries one of them, the union
//   of both sets (AssemblyResultSet::add keeps equal bases once) ordered by
//   compareHaplotypes; above setup's haplotype limit it is cut as the
//   multi-k-mer assembler cuts its own haplotypes (ranked by the reads they
//   contain, when the ranking is affordable), keeping the reference and a
//   haplotype with each triggering allele.
std::unique_ptr<AssemblyResultSet> secondAssembly(const MultiKmerSetup& setup, const SecondAssemblyRegion& region,
                                                  bool multiKmerFirst, bool hasGiven, int32_t mode,
                                                  const AssemblyResultSet& first, SecondAssemblyOutcome& outcome);

// The union of `first` and `second`, cut to `limit` haplotypes (see
// secondAssembly); `list` ranks them. Exposed for its tests.
std::unique_ptr<AssemblyResultSet> uniteHaplotypeSets(const AssemblyResultSet& first, const AssemblyResultSet& second,
                                                      const Haplotype& ref, const GRAPH::ReadSequenceList& list,
                                                      int32_t limit, const std::vector<CarriedAllele>& keep);
