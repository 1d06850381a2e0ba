// CollectVCMetrics: the first look at a call set's quality. Every called
// site of a VCF is classified (SNP, simple indel, multi-allelic SNP, complex
// indel), marked known or novel by the dbSNP records at its position, and
// counted for the whole call set and for every sample that carries it; the
// finish derives Ti/Tv, insertion/deletion, reference-bias and het/hom-var
// ratios and writes "<prefix>.variant_calling_summary_metrics" (one row) and
// "<prefix>.variant_calling_detail_metrics" (one row per sample).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "output/output_file.h"
#include "base/profile.h"

class VCFCache;
struct VCFLine;

// Counters and derived values of the call set or of one sample.
struct VariantCallingMetric {
  int64_t totalSnps = 0;
  int64_t numInDbSnp = 0;
  int64_t filteredSnps = 0;
  int64_t totalIndels = 0;
  int64_t filteredIndels = 0;
  int64_t numInDbSnpIndels = 0;
  // Counted as doubles, as the peer's report does.
  double totalMultiallelicSnps = 0;
  double numInDbSnpMultiallelic = 0;
  double totalComplexIndels = 0;
  double numInDbSnpComplexIndels = 0;
  int64_t numSingletons = 0;
  // Derived at the finish.
  int64_t novelSnps = 0;
  float pctDbSnp = 0;
  double dbSnpTiTv = 0;
  double novelTiTv = 0;
  int64_t novelIndels = 0;
  float pctDbSnpIndels = 0;
  double dbSnpInsDelRatio = 0;
  double novelInsDelRatio = 0;
  double snpReferenceBias = 0;
  int64_t refReadsHetSnp = 0;
  int64_t altReadsHetSnp = 0;
  int64_t novelDeletions = 0;
  int64_t novelInsertions = 0;
  int64_t novelTransitions = 0;
  int64_t novelTransversions = 0;
  int64_t dbSnpDeletions = 0;
  int64_t dbSnpInsertions = 0;
  int64_t dbSnpTransitions = 0;
  int64_t dbSnpTransversions = 0;
  // Per sample only.
  double hetHomVarRatio = 0;
  int64_t hetCount = 0;
  int64_t homVarCount = 0;

  // Adds the counted fields (not the derived ones).
  void add(const VariantCallingMetric& o);
  void derive(bool perSample);
  // The twenty shared columns, each followed by a tab.
  void writeColumns(std::string& row) const;
};

// Bits of the allele type mask of a VCF line.
enum : int { kAlleleSnp = 1, kAlleleIndel = 2, kAlleleMnp = 4, kAlleleOther = 8 };
int alleleTypeMask(const char* ref, const char* alts);

class CollectVCMetrics : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    VariantCallingMetric summary;
    std::vector<VariantCallingMetric> samples;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, CollectVCMetrics* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    void count(const VCFLine& line, bool snpKnown, bool indelKnown);
    // Adds the shard's tally of carried records to its samples.
    void foldTally();

    // What a record adds to each sample that carries it (het or hom-var),
    // counted per sample and kind in `tally_` and added up by foldTally().
    enum Kind {
      kFilteredSnp,
      kFilteredIndel,
      kSnpKnownTi,
      kSnpKnownTv,
      kSnpNovelTi,
      kSnpNovelTv,
      kMultiKnown,
      kMultiNovel,
      kIndelKnownIns,
      kIndelKnownDel,
      kIndelNovelIns,
      kIndelNovelDel,
      kComplexKnown,
      kComplexNovel,
      kHetCalls,
      kHomVarCalls,
      kKinds
    };

    CollectVCMetrics* owner_;
    VCFCache* calls_;
    VCFCache* dbsnp_;
    Result* result_ = nullptr;
    std::vector<VCFLine*> lines_, known_;
    // Per-record scratch, kept so that a record allocates nothing.
    std::vector<std::string> alts_;
    std::vector<uint8_t> classes_;
    std::vector<const char*> starts_;
    std::vector<int> masks_;
    std::vector<int64_t> tally_;  // samples x kKinds
  };

  CollectVCMetrics(DriverContext* context, int argc, char** argv);
  ~CollectVCMetrics() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

 private:
  FILE* openOutput(const outputs::Output& output);
  void closeOutput(FILE*& f, const outputs::Output& output);
  void discardOutputs();

  std::string vcfPath_, dbsnpPath_, prefix_;
  std::string summaryPath_, detailPath_;
  outputs::Output summaryOutput_, detailOutput_;
  FILE* summaryFile_ = nullptr;
  FILE* detailFile_ = nullptr;
  VCFCache* calls_ = nullptr;
  VCFCache* dbsnp_ = nullptr;
  std::vector<std::string> sampleNames_;
  VariantCallingMetric summary_;
  std::vector<VariantCallingMetric> samples_;
};
