// The haplotype-based tumor-normal caller: tumor and normal samples told
// apart by their SM tags, the tumor-normal likelihood model, known-site
// readers (dbSNP, COSMIC, panels of normals), the somatic VCF header with its
// filters and tumor-normal keys, the strand-bias power table, and the merge
// of shard outputs and of the per-region area information in genomic order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/onco/somatic_detect.h"
#include "algo/onco/somatic_power.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/activity_profile.h"
#include "algo/vcall/hap_caller.h"
#include "algo/vcall/phaser.h"
#include "algo/vcall/vcalgo.h"
#include "readdata/reads/read_clip.h"
#include "readdata/ref/interval.h"
#include "readdata/vcf/allele.h"

class VCFCache;

// Appends a shard's part file to output `to`, then removes the part; `name`
// (the algorithm) heads the messages, and a failed write names the output as
// the user gave it, `output` (a closed stream is "-", never the part).
void appendPartFile(const std::string& name, const std::string& from, FILE* to, const std::string& output);

class DAzideduvedu : public VariantCallAlgo {
 public:
  // Settings of the caller. A plain value: engines copy it, and a subclass
  // may fill one itself, so it never refers back to the algorithm.
  struct Param {
    int32_t fg_min_clip_len = 10;
    int32_t fg_min_map_qual = 20;
    int32_t fg_min_base_qual = 15;
    int32_t fg_min_depth = 0;
    int32_t fg_min_indel_support = 2;
    double fg_min_indel_ratio = 0.01;
    int32_t fg_min_snp_support = 2;
    double fg_min_snp_ratio = 0.01;
    int32_t fg_min_scaffold_support = 0;
    int32_t fg_max_haplotype = 128;
    bool fg_align_haplotypes = true;
    bool fg_extend_softclip = true;
    int32_t fg_extend_softclip_thresh = 0;
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double power_error_rate = double(0.001f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    int32_t power_max_depth = 1024;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int32_t contamination_downsample_mode = 1;
    int32_t min_map_qual = 20;
    double min_noramlLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double max_fisher_pv_active = 0;
    // Bit 0 no_mapq_cap, 1 ignore_normal_lod_loc, 2 filter_str_contraction,
    // 3 filter_clustered_read_position, 4 filter_strand_bias.
    uint8_t filter_flags = 1u << 2;
    int32_t prune_factor = 2;
    int32_t min_base_qual = 5;
    int32_t assembly_min_base_qual = 10;
    int32_t call_min_map_qual = 20;
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;
    std::vector<int32_t> kmer_sizes;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0;
    bool clip_by_minbq = false;
    bool rank_sum_per_sample = false;
    bool phasing = true;
    bool ann_entropy = false;

    // The values a user gets for options not given.
    void setDefaults();
  };

  enum FilterBit : uint8_t {
    kNoMapqCap = 1u << 0,
    kIgnoreNormalLodLoc = 1u << 1,
    kFilterStrContraction = 1u << 2,
    kFilterClusteredReadPosition = 1u << 3,
    kFilterStrandBias = 1u << 4,
  };

  // What a subclass hands over instead of a command line.
  struct Inputs {
    std::string normalSample;
    std::string tumorSample;
    std::string dbsnpPath;
    std::string areaInfoPath;
    std::string outputPath;
    std::vector<std::string> cosmicPaths;
    std::vector<std::string> ponPaths;
    std::string commandLine;
    // Read only by subclasses: a VCF of alleles to call, and the name from
    // which a subclass makes a temporary output when outputPath is empty.
    std::string givenPath;
    std::string tempOutputName;
  };

  struct Result : Algo::Result {
    std::string areaTemp;
    Algo::Result* inner = nullptr;
    ~Result() override { delete inner; }
  };

  // How well a region's reads are explained by its haplotypes: one row of
  // the area-information file.
  struct AreaInfo {
    int32_t totalReads = 0;
    int32_t poorReads = 0;
    int32_t diploidReads = 0;
    int32_t haplotypeCount = 0;
    int32_t phaseSpan = 0;
    double entropy = 0;
  };

  // One event of one haplotype at one locus; haplotype -1 for an allele
  // given from a VCF source.
  struct LocusEvent {
    int32_t haplotype = -1;
    Allele ref{nullptr, 0, 0};
    Allele alt{nullptr, 0, 0};  // third field kIndelEvent for an insertion or deletion
  };
  using LocusEventMap = std::map<int32_t, std::vector<LocusEvent>>;
  static constexpr int32_t kIndelEvent = int32_t(0x80000000u);

  // Clip status bits shared by the region's calling steps.
  enum ClipStatus : int32_t {
    CLIP_PASS_BASE_FILTER = 0x1,
    CLIP_FITS_HAPLOTYPES = 0x2,
    CLIP_OVERLAPS_LOCUS = 0x4,
    CLIP_PASS_CONTAMINATION = 0x8,
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
    CLIP_ALLELE_PASS_OVERLAP = 0x40,
    CLIP_ANNOTATE = 0x80,
  };

  // Per-position evidence of one detection stretch.
  struct LocusStats {
    int32_t tumorRef = 0;
    int32_t tumorAlt = 0;
    double tumorFrac = 0;
    double tumorNull = 0;
    double tumorAltSum = 0;
    double tumorLod = 0;
    double normalRefSum = 0;
    double normalHetSum = 0;
    double normalLod = 0;
    int32_t normalRef = 0;
    int32_t normalAlt = 0;
    int32_t depth = 0;
    uint32_t flags = 0;  // bit 0: a normal read covers it; bits 1-16: debug bits
  };
  // Locus status bits; a locus is active when none is set.
  enum LocusStatus : int32_t {
    kLocusBadRef = 1,
    kLocusLowFrac = 2,
    kLocusLowLod = 4,
    kLocusNoTumor = 8,
    kLocusNormalVeto = 16,
  };

  class Engine : public VariantCallAlgo::Engine, public Param {
   public:
    Engine(WalkerContext* context, DAzideduvedu* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t start, uint32_t end) override;
    Algo::Result* takeResult() override;

    // Detection over one stretch [b, e): per-locus statistics and status,
    // the activity profile and the depth track.
    void detectActiveLoci(uint32_t b, uint32_t e);
    // The evidence steps of detection on given reads and reference bases of
    // [b, b + n); `inside` marks the traversal positions (exposed for the
    // unit tables).
    void scoreLoci(uint32_t b, uint32_t n, const char* reference, const std::vector<Read*>& reads);
    void processRegions();
    void processRegion(const Interval& region);
    // Whether this shard calls the region (regions come in order).
    bool ownRegion(const Interval& region);
    // Assembles the candidate haplotypes of the active region `active`
    // (reference `ref` over `ext`) into `set`, or into `second` when the
    // second assembly replaced them (second_assembly.h).
    void assembleRegion(const Interval& active, const Interval& ext, const Haplotype& ref,
                        const std::vector<ReadClip>& clips,
                        AssemblyResultSet& set, std::unique_ptr<AssemblyResultSet>& second, int32_t depth,
                        const LocusEventMap& events, const std::vector<Haplotype*>& givenHaplotypes, int32_t level);
    void call_region(const Interval& callable, const Interval& padded, const Haplotype& ref,
                     const std::vector<Haplotype*>& haplotypes, const std::vector<Read*>& reads,
                     LocusEventMap& events);
    void build_variants(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, LocusEventMap& events,
                        std::vector<Allele>& alleles, bool given) const;
    void pairhmm(const Interval& callable, const Interval& padded, const std::vector<Allele>& alleles,
                 const std::vector<ReadClip>& clips, int32_t level, std::vector<int32_t>& status,
                 std::vector<double>& likelihoods);
    virtual void markLikelihoodReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                     std::vector<int32_t>& status, std::vector<double>& likelihoods);
    void realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, const std::vector<Allele>& alleles,
                 const std::vector<double>& likelihoods, int32_t level, std::vector<const Haplotype*>& best,
                 std::vector<ReadClip>& clips) const;
    // True when no haplotype explains the clip within the error limit; one
    // cell of `row` per haplotype of `haps`.
    bool exceedsErrorLimit(const ReadClip& clip, const double* row, std::span<const Allele> haps) const;
    static void freeRealignedReads(std::vector<ReadClip>& clips);
    bool calc_area_info(const std::vector<Allele>& alleles, const std::vector<int32_t>& order,
                        const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                        const std::vector<int32_t>& status, AreaInfo& out, bool countTumor, bool countNormal) const;
    // The calling of a region's loci, in the callable span and the shard's
    // own span; returns the phase span.
    virtual int32_t callVariants(const Interval& callable, const Haplotype& ref, const std::vector<Read*>& reads,
                                 std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                                 const AreaInfo& tumorArea, const AreaInfo& normalArea, int32_t level,
                                 const std::vector<int32_t>& mates, const std::vector<double>& likelihoods,
                                 LocusEventMap& events, std::vector<int32_t>& status);

    // The calling of one locus (exposed for the unit tables). Allele names:
    // (REF text, 0) first, then (alternate text, j + 1) sorted by text.
    using AlleleNames = std::vector<std::pair<std::string, int32_t>>;
    // Gathers the locus's alleles from its events (padding them to the
    // locus's longest REF in the allele buffer), the haplotypes carrying each
    // allele, marks the clips that reach the locus and fills the read-allele
    // matrix. True when some clip reaches the locus.
    bool alleleLikelihoods(int32_t p, const std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes,
                           std::vector<LocusEvent>& locusEvents, int32_t level, const std::vector<double>& likelihoods,
                           std::vector<int32_t>& status, std::vector<uint8_t>& haplotypeBits,
                           const Allele*& locusRef, AlleleNames& names, int32_t& L,
                           std::vector<std::vector<int>>& haplotypeLists);
    // Per sample, drops the configured share of informative reads as
    // contamination; the others get CLIP_PASS_CONTAMINATION.
    void filterContamination(const std::vector<ReadClip>& clips, const AlleleNames& names, int32_t level,
                             std::vector<int32_t>& status);
    void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int32_t>& status, int32_t required,
                                 bool tumor, double fraction, bool debug, const AlleleNames& names);
    // One read per overlapping mate pair over the locus keeps
    // CLIP_ALLELE_PASS_OVERLAP; the mate links are restored afterwards.
    void call_region_removeOverlap(int32_t p, const std::vector<ReadClip>& clips, int32_t level,
                                   std::vector<int32_t>& mates, std::vector<int32_t>& status);
    int32_t alleleBufferSize(const Interval& callable, const LocusEventMap& events) const;
    bool germlineAtRisk(int32_t p, int32_t level);
    void annotateDbsnp(int32_t p, VCFRecord& record, const Allele& ref, const Allele& alt);
    // What a call keeps besides its record.
    struct SomaticCallInfo {
      double tumorAf = 0;
      int32_t normalAltCount = 0;
      double normalAf = 0;
      int32_t normalAltQualSum = 0;
      int32_t repeatUnitLength = 0;
      std::string repeatUnit;
      int32_t rpaRef = 0, rpaAlt = 0;
      double position[4] = {-1, -1, -1, -1};  // median left, median right, MAD left, MAD right
      std::set<std::string> filters;
    };
    // The per-sample statistics and the annotators of one call; c is the
    // called alternate (column c + 1).
    void annotateSamples(int32_t p, const Haplotype& ref, const Allele& refAllele, const std::vector<Read*>& reads,
                         const std::vector<ReadClip>& clips, std::vector<int32_t>& status, int32_t c,
                         const Allele& locusRef, VCFRecord& record, SomaticCallInfo& info);
    // The somatic call of one locus, appended to `records` and `infos`.
    void callLocus(int32_t p, const Haplotype& ref, const std::vector<Read*>& reads, std::vector<ReadClip>& clips,
                   const std::vector<Allele>& haplotypes, const AreaInfo& tumorArea, const AreaInfo& normalArea,
                   int32_t level, std::vector<int32_t>& mates, const std::vector<double>& likelihoods,
                   std::vector<LocusEvent>& locusEvents, std::vector<int32_t>& status,
                   std::vector<uint8_t>& haplotypeBits, std::vector<VCFRecord>& records,
                   std::vector<SomaticCallInfo>& infos, Phaser* phaser);
    // Region-level counts and filters of the calls, then their writing.
    void finishCalls(std::vector<VCFRecord>& records, std::vector<SomaticCallInfo>& infos);
    // ECNT, MIN_ED, MAX_ED, the multi-event and clustered filters, FILTER.
    void regionFilters(std::vector<VCFRecord>& records, std::vector<SomaticCallInfo>& infos) const;
    // Locus scratch: the alternates, the event REF each came with, the
    // read-allele matrix (column 0 the reference) and the padded alleles.
    std::vector<Allele> locusAlleles;
    std::vector<const Allele*> eventRefs;
    std::vector<double> alleleMatrix;
    std::vector<char> alleleBuffer;
    size_t alleleCursor = 0;
    // Known-site readers of this engine.
    std::vector<std::unique_ptr<VCFCache>> cosmicReaders;
    std::vector<std::unique_ptr<VCFCache>> ponReaders;

    // Stretch scratch (exposed for the unit tables).
    std::vector<LocusStats> stats;
    std::vector<int32_t> status;
    std::vector<uint8_t> inside;  // 1 where the traversal intervals cover
    ActivityProfile profile{50, 17.0, 1e-5};
    PositionTrack<int32_t> depthTrack;
    // The chain of adjacent regions the last region belongs to: where that
    // region ends, and whether this shard owns the chain.
    uint32_t chainEnd = 0;
    bool chainOwned = false;
    bool chainSeen = false;
    // Test hook: a chunk of the PairHMM step throws when set.
    bool failChunkForTest = false;

   private:
    DAzideduvedu* algo_;
    const SomaticBaseTable* table_;
    FeatureGraphParams featureGraph_;
    MultiKmerParams multiKmer_;
    std::string areaTemp_;
    FILE* area_ = nullptr;
    std::vector<char> refBuffer_;
    std::vector<char> regionRef_;
    std::vector<Read*> reads_;
    std::vector<double> probs_;
    std::vector<int32_t> spreads_;
    std::vector<int32_t> depthValues_;
    std::vector<int32_t> count1_, count2_;
  };

  // The given alleles of a region as events under their positions
  // (haplotype -1), pointing into `given`. False when none has an alternate.
  static bool addGivenEvents(const GivenAlleleMap& given, LocusEventMap& events);

  // Rows per chunk of a clips x haplotypes likelihood matrix scored on the
  // pool: 0 when the matrix is not split (chunk size <= 0, at most that many
  // cells, or no haplotypes).
  static size_t chunkRows(size_t clips, size_t haplotypes, int32_t chunkSize);
  // Which assemblers a region runs, from "assemble_mode" without bit 3 and
  // whether the depth reaches "resample_depth"; given alleles force the
  // read-threading assembler.
  static void chooseAssemblers(int32_t mode, bool deep, bool given, bool& kmer, bool& feature);

  // Option name -> argument texts in the order given (absent argument:
  // empty list entry).
  using OptionMap = std::map<std::string, std::vector<std::optional<std::string>>>;

  DAzideduvedu(DriverContext* context, int argc, char** argv);
  DAzideduvedu(DriverContext* context, const char* name, const Param& param, const Inputs& inputs);
  ~DAzideduvedu() override;

  // Fills the record and the other settings from `options`, then checks the
  // positional words and runs the set-up or the merge of partial files.
  // Non-strict: names no option handles are skipped.
  void applyOptions(const OptionMap& options, int count, char** args, bool strict);
  void setup();
  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  virtual void addHeaderLines();

  // log10 priors of 0..n-1 alternate copies from heterozygosity h (or from
  // the given priors of 1..n-1 copies); returns entry 0.
  static double computePriors(std::vector<double>& priors, const std::vector<double>* given, double h);
  // The "dbgloc" text: comma-separated regions ("*" for all), optionally
  // followed by "#LEVEL" (default 1); pieces that do not parse are skipped.
  // Region texts are read against the reference's contigs (parseInterval).
  static void parseDebugRegions(const char* text, const FAHandle* reference,
                                std::vector<std::pair<std::string, Interval>>& regions, int& level);
  // Debug bits for a region (0 outside every debug region).
  int debugLevelAt(const Interval& iv) const;

  Trimmer trimmer;
  Param param;
  std::unique_ptr<PairHMM> pairHmm;
  StrandPowerCalculator strandPower;
  std::string tumorSample;
  std::string normalSample;
  int32_t tumorIndex = -1;
  int32_t normalIndex = -1;
  bool useRealSampleNames = true;
  std::vector<std::string> cosmicPaths;
  std::vector<std::string> ponPaths;
  std::vector<std::unique_ptr<VCFCache>> cosmic;
  std::vector<std::unique_ptr<VCFCache>> pon;
  std::string areaInfoPath;
  FILE* areaInfo = nullptr;
  SomaticBaseTable baseTable;
  // Regions named by the "dbgloc" environment variable and their level.
  std::vector<std::pair<std::string, Interval>> debugRegions;
  int debugLevel = 0;

 private:
  bool mergeMode_ = false;
};
