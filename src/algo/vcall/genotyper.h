// The pileup genotyper: SNPs from per-base likelihood rows summed over the
// reads at each position, short indels from candidates seen in the reads'
// CIGARs genotyped with the indel PairHMM, or exactly the alleles of a given
// VCF. Records go through the variant-calling base (QUAL, emit modes,
// annotations, dbSNP, sharded merge).
//
// genotyper.cpp: options, set-up, window processing, pileup and SNP calls;
// genotyper_indel.cpp: indel candidates and indel calls;
// genotyper_given.cpp: loading the given alleles of a window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/base_likelihood_table.h"
#include "algo/vcall/vcalgo.h"
#include "readdata/reads/read_clip.h"

class Genotyper : public VariantCallAlgo {
 public:
  using Param = GenotyperParam;

  // A candidate allele pair. Discovered indels are keyed by their anchor
  // (the base before the event) and start one base after the key
  // (`afterKey`); given pairs start at the key and carry the VCF padding
  // base.
  struct AllelePair {
    std::string ref;
    std::string alt;
    bool afterKey = false;
  };

  class Engine : public VariantCallAlgo::Engine, public Param {
   public:
    Engine(WalkerContext* context, Genotyper* algo);
    ~Engine() override;

    void process(uint32_t start, uint32_t end) override;
    // Each window is called on its own pileup and no reference block is
    // kept, so the items of a shard share its temporary file.
    bool continuesItems() const override { return true; }

    // Pileup accumulation of one window (exposed for the unit tables).
    void resetPileup(uint32_t length);
    void addReads(const std::vector<Read*>& reads, uint32_t start, uint32_t end);
    void addMatePairs(const std::vector<Read*>& pairs, uint32_t start, uint32_t end);
    const double* pileupRow(int32_t sample, uint32_t offset) const {
      return pileup_.data() + (size_t(sample) * pileupWidth_ + offset) * size_t(table_->genotypeCount);
    }
    struct PositionCount {
      int32_t depth = 0;
      int32_t deletions = 0;
    };
    const PositionCount& positionCount(uint32_t offset) const { return positionCounts_[offset]; }

    // Loads the window's given records; narrows [start, end) to their span.
    // False when no position got an entry.
    bool loadGivenAlleles(uint32_t& start, uint32_t& end);
    void findIndelCandidates(const std::vector<Read*>& reads, uint32_t a, uint32_t b);

    // The reference window the calls read (set by process, or by tests).
    std::vector<char> referenceBuffer;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;

    std::map<uint32_t, std::vector<AllelePair>> givenSnps;
    std::map<uint32_t, std::vector<AllelePair>> indelCandidates;
    std::set<uint32_t> givenNoAllele;

   private:
    void callSnp(uint32_t p, uint32_t start, uint32_t end, const std::vector<Read*>& reads);
    void callIndel(uint32_t p, uint32_t start, uint32_t end, const std::vector<Read*>& reads);
    void writeEmpty(uint32_t p, const Allele& ref, const std::vector<Allele>& alts, const std::vector<Read*>* reads);
    void addRead(Read* read, uint32_t start, uint32_t end);
    void addPair(Read* a, Read* b, uint32_t start, uint32_t end);
    void addAlignedBase(int32_t sample, uint32_t i, uint32_t start, const Read& read, int32_t offset);
    bool refIsN(uint32_t i) const;
    bool hasData(int32_t sample, uint32_t offset) const;
    void roundLikelihoods(GenotypeLikelihoods& g, double m) const;

    const BaseLikelihoodTable* table_;
    const PairHMM* pairHmm_;
    uint32_t readFlagMask_;
    int32_t nSamples_;
    GenotypeIndex genotypeIndex4_;
    std::vector<GenotypeLikelihoods> sampleLikelihoods_;
    std::vector<Allele> alleles_;
    std::vector<double> pileup_;
    std::vector<PositionCount> positionCounts_;
    uint32_t pileupWidth_ = 0;
    uint32_t pileupStart_ = 0;
    std::vector<Read*> reads_;
    std::vector<Read*> singles_;
    std::vector<Read*> pairs_;
    // Indel search and calls.
    std::map<uint32_t, std::map<std::pair<std::string, std::string>, int32_t>> anchorAlleles_;
    std::vector<int32_t> coverage_, events_, insCounts_, delCounts_;
    std::string haplotypeBuffer_;
    std::vector<ReadClip> clips_;
    std::vector<double> readLikelihoods_;
    std::vector<int32_t> pairScratch_;
  };

  Genotyper(DriverContext* context, int argc, char** argv);
  ~Genotyper() override;

  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  Param param;
  std::unique_ptr<PairHMM> pairHmm;
  BaseLikelihoodTable baseTable;
};
