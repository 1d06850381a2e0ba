// Joint genotyping of per-sample (or multi-sample) GVCF files into one
// multi-sample VCF. This file holds the algorithm object: its options, the
// input list and the merge of the input headers into the output header with
// the tables the engines need (which merged sample each input column is, and
// every merged sample's ploidy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/vcalgo.h"
#include "readdata/ref/fasta.h"

class VCFCache;
class VCFHeader;

// Reads the headers of inputs [first, last) into `target` (samples appended
// in input order, then column order): opens each as reader i, checks its
// contigs against the reference and that it is a GVCF, merges its header,
// fills sampleMaps[i] with the target index of each of its columns, and sets
// the ploidy of each of its samples from the GT of its first data line (2
// without one). Raises std::invalid_argument on the first fault.
void readInputHeaders(const std::vector<std::string>& paths, size_t first, size_t last,
                      std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& target,
                      std::vector<std::vector<int>>& sampleMaps, std::vector<int32_t>& ploidies,
                      const std::vector<Contig>& contigs, const ContigMap& contigMap);

// The number of alleles of a GT value ("0/1", "0|1|1", "."): its "/" and "|"
// separators plus one.
int32_t gtPloidy(const char* value, int32_t length);

class VURUzidud : public VariantCallAlgo {
 public:
  VURUzidud(DriverContext* context, int argc, char** argv);
  ~VURUzidud() override;

  void init() override;
  Engine* createEngine(WalkerContext* context, int index) override;
  void report(RunStatistics& stats) override;

  // Opens the inputs and merges their headers; fills sampleMaps and ploidies.
  void mergeVCFHeaders();

  int32_t maxAltAlleles = 100;  // 0: no limit
  bool uniquify = false;
  std::vector<std::string> vcfFiles;
  std::vector<std::string> annotationItems;
  std::vector<std::vector<int>> sampleMaps;
  std::vector<std::unique_ptr<VCFCache>> readers;
  std::vector<int32_t> ploidies;

 private:
  bool mergeMode_ = false;
};

// The per-walker engine (joint_engine.cpp): genotypes every position of its
// windows from the inputs' records over it.
VariantCallAlgo::Engine* createJointEngine(WalkerContext* context, VURUzidud* algo);
