// The haplotype-based germline caller: SNPs and indels called by assembling
// candidate haplotypes in active regions. This file holds the algorithm
// object: its option block, the set-up of the run, the per-shard result and
// its merge, and the assembly statistics printed at the end.
//
// The option block is a plain record that engines and assembly tasks copy,
// so that a second haplotype caller can share the same code through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcalgo.h"

// Run totals of the assembly statistics: haplotype counts before and after
// trimming (129 bins, the last one collects the rest) and the fractions of
// reads that matched no haplotype or matched poorly (101 bins, in percent).
struct AssemblyHistograms {
  std::vector<int64_t> orgHaplotypeCount = std::vector<int64_t>(129, 0);
  std::vector<int64_t> unmatchedReadRatio = std::vector<int64_t>(101, 0);
  std::vector<int64_t> haplotypeCount = std::vector<int64_t>(129, 0);
  std::vector<int64_t> poorReadRatio = std::vector<int64_t>(101, 0);

  void add(const AssemblyHistograms& other);
  // The printout of "output_assemble_metric".
  void print(FILE* out) const;
};

// The option block of the haplotype callers.
struct HaplotypeCallerParam {
  int32_t prune_factor = 2;
  int32_t min_base_qual = 10;
  int32_t min_map_qual = 20;
  int32_t max_alt_alleles = 0;  // 0: derived from the ploidy
  int32_t ploidy = 2;
  int32_t phasing = -1;  // -1: on where the ploidy allows it
  int32_t phmm_chunk_size = 12800;
  int32_t pcr_indel_model = 3;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
  std::string phmm_param;
  // Bit 0 drops soft-clipped bases; bit 1 cuts reads overhanging a short
  // fragment at the mate's far end.
  int32_t clip_flags = 2;
  int32_t assemble_qlen = -1;  // -1: twice the pool's threads
  int32_t refconf_margin = 20;
  std::vector<int32_t> kmer_sizes = {10, 25};
  double kmer_missing_rate = 1e-9;
  int32_t assemble_mode = 1;
  int32_t resample_depth = 10000;
  int32_t resample_read_len = 100;
  int32_t max_region_size = 300;
  bool output_assemble_metric = false;
  bool clean_nocall_base = false;
  int32_t expect_dcov_MK = 1000;
  FeatureGraphParams featureGraph;
};

// Option value parsers, exposed for the unit tables. Each returns false for
// a value it refuses and leaves its output untouched then.
//
// "kmer_sizes": a leading "+" appends to `sizes`, anything else replaces
// them; items are integers in C notation (decimal, 0x hex, leading-zero
// octal), each ending exactly at a comma or at the end; a trailing comma is
// allowed. An empty list, an empty item or a size below 1 is refused: the
// assemblers need a smallest k-mer size.
bool parseKmerSizes(std::vector<int32_t>& sizes, const char* value);
// "phmm_param": comma-separated name=number items, the last of a repeated
// name winning, a trailing comma allowed.
bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);
// The largest alternate-allele count whose genotype count, C(i + p, p),
// stays at or below one million.
int32_t deriveMaxAltAlleles(int32_t ploidy);

class Zizudavovu : public VariantCallAlgo {
 public:
  using Param = HaplotypeCallerParam;

  struct Result : Algo::Result {
    ~Result() override;
    VariantCallAlgo::Result* vcfResult = nullptr;  // owned until merged
    std::string bamPart;
    AssemblyHistograms histograms;
  };

  class Engine;

  Zizudavovu(DriverContext* context, int argc, char** argv);
  ~Zizudavovu() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  Param param;
  std::unique_ptr<PairHMM> pairhmm;
  std::string bamOutputPath;
  AssemblyHistograms histograms;
};

// The per-walker engine. It copies the option block as its second base so
// that the per-region code reads the settings without reaching back into
// the algorithm.
class Zizudavovu::Engine : public VariantCallAlgo::Engine, public Zizudavovu::Param {
 public:
  Engine(WalkerContext* context, Zizudavovu* algo);
  ~Engine() override;

  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* takeResult() override;

  AssemblyHistograms shardHistograms;
};
