// The "TNcnv" algorithm: allele-specific copy number of a tumor against its
// matched normal. During the traversal it piles up the bases of both samples
// at every target position and keeps the sites where the normal is
// heterozygous; afterwards it segments those sites by allele fraction, joins
// the segments with the tumor's copy-ratio segments (from a "CNV" run), fits
// the copy-ratio and allele-fraction models and writes the result tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/coverage_files.h"
#include "algo/cnv/segments.h"
#include "readdata/ref/interval.h"

class Read;

// The binomial test for an even split: k the largest of the counts at a
// position, n its A+C+G+T total. Never heterozygous when one base holds
// every read, when no base counted, or when the N count alone exceeds n.
bool isHeterozygousSite(int32_t n, int32_t k, double pThresh);
// ref and alt of five counts (A, C, G, T, N) at a reference base, both 0
// below minRawReads reads (N included); with `test` only when the site
// passes the binomial test.
void hetSiteCounts(const int32_t* counts, char refBase, int32_t minRawReads, double pThresh, bool test, int32_t& ref,
                   int32_t& alt);

class TNcnv : public Algo {
 public:
  struct Result : Algo::Result {
    std::vector<HetRecord> tumor;
    std::vector<HetRecord> normal;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, TNcnv* algo);
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    // ref and alt of five counts (A, C, G, T, N) at a reference base; with
    // `test` only when the binomial test calls the site heterozygous.
    void siteCounts(const int32_t* counts, char refBase, int32_t& ref, int32_t& alt, bool test) const;
    bool isHeterozygous(int32_t n, int32_t k) const;

   private:
    TNcnv* owner_;
    std::vector<char> reference_;
    size_t cursor_ = 0;
    std::string contig_;
    const std::vector<TargetInterval>* contigTargets_ = nullptr;
    std::vector<uint8_t> marked_;
    std::vector<int32_t> tumorCounts_, normalCounts_;
    std::vector<HetRecord> normalSites_, tumorSites_;
    std::vector<Read*> reads_;
  };

  TNcnv(DriverContext* context, int argc, char** argv);
  ~TNcnv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  void printSettings(FILE* out) const;

  // Settings read by the engines.
  int32_t minMapQual = 30;
  int32_t minBaseQual = 20;
  int32_t minRawReads = 15;
  double pThresh = 0.05;
  bool noInputs = false;
  std::string tumorSample, normalSample;
  std::map<std::string, std::vector<TargetInterval>> targetMap;
  // Per merged-header sample: 0 neither, 1 normal, 2 tumor.
  std::vector<uint8_t> sampleRole;

 private:
  void writeHetFile(const outputs::Output& output, const std::vector<HetRecord>& sites, bool normal) const;
  void model();

  std::string output_;
  outputs::Output normalHetOutput_, tumorHetOutput_;
  std::string tumorHet_;
  std::string tanNormalPath_;
  std::string cnvPath_;
  std::vector<const TargetInterval*> orderedTargets_;
  std::vector<HetRecord> normalSites_, tumorSites_;
  std::unique_ptr<LoadedTargetWeights> coverage_;
  std::unique_ptr<double[]> tumorValues_;
  std::unique_ptr<Segments> segments_;
  bool keepNeutral_ = false;
  int32_t maxSnpIter_ = 25;
  int32_t minSnpWidth_ = 3;
  AllelicFraction af_;
  int32_t numCopyRatioSamples_ = 100;
  int32_t numCopyRatioBurnIn_ = 50;
  int32_t numAlleleFractionSamples_ = 200;
  int32_t numAlleleFractionBurnIn_ = 100;
  double copyRatioThresh_ = 2.0;
  double alleleFractionThresh_ = 2.0;
  int32_t segmentMergingIter_ = 2;
  int32_t resampleAfterIterations_ = 1;
};
