// The SNV and indel detector of the combined tumor-normal caller: the
// haplotype-based somatic caller with four more settings, the syn-mode
// threshold records, its own header lines (FS and SOR back on), a reader of
// given variants and a PairHMM that keeps poorly modelled reads. It is never
// run on its own: Pelwick fills its record, builds it and drives it.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/somatic_caller.h"

// The thresholds of the syn-mode filter stage for one variant class on one
// chromosome class.
struct SynThresholds {
  double syn_min_tlod_lowmq;
  double syn_min_taf_lowmq;
  double syn_min_nlodf_lowmq;
  double syn_min_nlod_lowmq_db;
  double syn_max_pv;
  double syn_max_pv2;
  double syn_alt_in_normal_qss;
  double syn_alt_in_normal_nafhc_lowmq;
  double syn_alt_in_normal_nhc_lowmq;
  double syn_cluster_ecnt;
  double syn_cluster_min_ed;
  double syn_homologuous_ecnt;
  double syn_multievents_alt_in_normal_ecnt;
  double syn_multievents_alt_in_normal_nhc_lowmq;

  static constexpr int kFields = 14;
  // Field names in order, as the option suffixes spell them.
  static const char* const kNames[kFields];
  double& at(int i) { return (&syn_min_tlod_lowmq)[i]; }
  double at(int i) const { return (&syn_min_tlod_lowmq)[i]; }
};

// The four records: SNVs, indels, SNVs on X, indels on X, in the order of
// the option prefixes "snv:", "indel:", "snv:chrx:", "indel:chrx:". Each
// caller owns its table, so two callers in one run keep their own values.
struct SynThresholdTable {
  static constexpr int kRecords = 4;
  static const char* const kPrefixes[kRecords];
  std::array<SynThresholds, kRecords> records;
  SynThresholdTable();  // the defaults
};

class DAzideduveduNovo : public DAzideduvedu {
 public:
  struct Param : DAzideduvedu::Param {
    double high_conf_factor = 0.5;
    double tumor_af_floor = 0.0;
    double normal_af_floor = 0.2;
    int32_t syn_mode = 0;  // 0 off, 1 to 4
  };

  // The tumor and normal evidence of one locus over the clips that pass one
  // status mask, for A alternates.
  struct TNInfo {
    int32_t bestFirst = -1;  // best diploid genotype of the normal reads
    int32_t bestSecond = -1;
    std::vector<double> af;       // A: tumor alt fraction per alternate
    std::vector<int32_t> ref;     // A: tumor reads favouring the reference
    std::vector<int32_t> alt;     // A: tumor reads favouring the alternate
    std::vector<double> tumor;    // A + 1: reference, then each alternate at its fraction
    std::vector<double> normal;   // A + 1: homozygous reference, then heterozygous
    std::vector<double> normalf;  // A + 1: at the tumor fraction (floored)
    explicit TNInfo(size_t alternates);
  };
  // Read counts of one alternate under one mask, with the high-confidence
  // ones (margin at least h).
  struct AltRefCounts {
    int32_t tumorHcAlt = 0, tumorHcRef = 0;
    int32_t normalAlt = 0, normalRef = 0;
    int32_t normalHcAlt = 0, normalHcRef = 0;
  };

  class Engine : public DAzideduvedu::Engine {
   public:
    Engine(WalkerContext* context, DAzideduveduNovo* algo);
    ~Engine() override;
    void beginShard() override;

    // Over the read-versus-allele matrix of the current locus (A + 1
    // columns). In syn modes a best normal genotype other than hom-ref
    // replaces the reference column of the passing clips, for every later
    // step of the locus.
    void calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int32_t>& status, int32_t mask,
                    TNInfo& out, int32_t level);
    // Tumor high-confidence counts take every tumor clip whatever its status;
    // the mask selects the normal clips.
    void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int32_t>& status, int32_t mask,
                       int32_t alternate, AltRefCounts& out, int32_t level);

    // In syn modes every clip of 30 bases or more takes part, whatever its
    // mapping quality or mate; otherwise the base caller's rule holds.
    void markLikelihoodReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                             std::vector<int32_t>& status, std::vector<double>& likelihoods) override;
    // One record per alternate that passes the tumor and normal test, with
    // both passes' evidence, QUAL and p-values; then the pattern phasing,
    // the syn-mode screening, the event counts and the threshold stage.
    // Returns the phase span.
    int32_t callVariants(const Interval& callable, const Haplotype& ref, const std::vector<Read*>& reads,
                         std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, const AreaInfo& tumorArea,
                         const AreaInfo& normalArea, int32_t level, const std::vector<int32_t>& mates,
                         const std::vector<double>& likelihoods, LocusEventMap& events,
                         std::vector<int32_t>& status) override;

    // The detector's record (its DAzideduvedu part is also the engine's base
    // settings) and the thresholds of the run. Spelled out: inside the
    // engine, plain Param names the base caller's record.
    DAzideduveduNovo::Param novo;
    const SynThresholdTable* thresholds;
  };

  DAzideduveduNovo(DriverContext* context, const char* name, const Param& param, const Inputs& inputs,
                   const SynThresholdTable& thresholds);
  ~DAzideduveduNovo() override;

  void init() override;
  void addHeaderLines() override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  std::string tempOutputName;
  Param novo;
  SynThresholdTable thresholds;
};

// Marks in `selected` (one flag per haplotype) the haplotypes that explain
// the clips: those with at least `minSupport` clips that fit them alone, then
// greedily the one with the most remaining support (lowest index on ties)
// while it has at least `minSupport`. A clip counts for every haplotype
// within 1e-6 of its best likelihood; once a selected haplotype covers it,
// the unselected ones lose its support. Rows starting with NaN take no part.
// likelihoods: clips x haplotypes, row-major.
void selectHaplotypes(size_t clips, size_t haplotypes, const std::vector<double>& likelihoods,
                      std::vector<int32_t>& selected, int32_t minSupport);

// One-directional Fisher exact test of the tumor-normal table {a, b, c, d}
// (scaled to about 2000 reads above 4000, in place): the p-value capped at 1
// and the uncapped sum.
std::pair<double, double> tnFisherTest(int32_t table[4]);

// What one emitted record of the detector keeps besides its VCF record until
// it is written ("LowMq" values only in syn modes).
struct TNCandidate {
  int32_t normalAltCount = 0;
  double tlod = 0, tlodMargin = 0, tlodLowMq = 0;
  double tumorAf = 0, tumorAfLowMq = 0;
  double nlod = 0, nlodMargin = 0, nlodLowMq = 0;
  double nlodf = 0, nlodfLowMq = 0;
  double normalAf = 0, normalAfLowMq = 0;
  int32_t tumorAfdp = 0, tumorAfdpLowMq = 0, normalAfdp = 0, normalAfdpLowMq = 0;
  int32_t tumorAlthc = 0, normalAlthc = 0, tumorAlthcLowMq = 0, normalAlthcLowMq = 0;
  int32_t normalAltQualSum = 0;
  int32_t ecnt = 0, minEd = 0, maxEd = 0;
  double pv = 0, pv2 = 0, pvLowMq = 0, pvLowMq2 = 0;
  bool germlineAtRisk = false;
  int32_t repeatUnitLength = 0;
  std::string repeatUnit;
  int32_t rpaRef = 0, rpaAlt = 0;
  std::set<std::string> filters;
};

// QUAL of a record from its TLOD and NLOD margins (TLOD - min_tumor_lod,
// NLOD - the locus's normal threshold): the phred-scaled odds that either
// falls short; without a normal only the tumor margin counts.
double tnQual(double tlodMargin, bool haveNormal, double nlodMargin);

// ECNT, MIN_ED and MAX_ED of a region's records from their positions (in
// record order); MIN_ED and MAX_ED stay 0 for a single record (written ".").
void setEventCounts(const std::vector<uint32_t>& positions, std::vector<TNCandidate>& candidates);

// A candidate the syn-mode screening drops outside given mode: weak in the
// tumor in both passes, or (with a normal) showing the alternate there.
bool isWeakCandidate(const TNCandidate& c, bool haveNormal);

// The FILTER name the syn-mode-4 threshold stage gives a record, or null:
// the thresholds of SNVs or indels (by REF and first ALT length), on X or
// elsewhere.
const char* synThresholdFilter(const TNCandidate& c, const char* contig, int32_t refLength, int32_t altLength,
                               bool haveNormal, const SynThresholdTable& table);
