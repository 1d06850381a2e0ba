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
#include <string>
#include <vector>

#include "algo/assembler/trimmer.h"
#include "algo/onco/somatic_power.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcalgo.h"
#include "readdata/ref/interval.h"

class VCFCache;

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
  };

  struct Result : Algo::Result {
    std::string areaTemp;
    Algo::Result* inner = nullptr;
    ~Result() override { delete inner; }
  };

  class Engine : public VariantCallAlgo::Engine, public Param {
   public:
    Engine(WalkerContext* context, DAzideduvedu* algo);
    void beginShard() override;
    void process(uint32_t start, uint32_t end) override;
    Algo::Result* takeResult() override;

   private:
    DAzideduvedu* algo_;
    std::string areaTemp_;
  };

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
  static void parseDebugRegions(const char* text, std::vector<std::pair<std::string, Interval>>& regions,
                                int& level);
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
  // Regions named by the "dbgloc" environment variable and their level.
  std::vector<std::pair<std::string, Interval>> debugRegions;
  int debugLevel = 0;

 private:
  bool mergeMode_ = false;
};
