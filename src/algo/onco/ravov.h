// The pileup somatic SNV caller: a tumor sample and an optional matched
// normal told apart by their SM tags, screened locus by locus without
// assembly. This file holds the algorithm object: its settings, the seven
// outputs (the VCF, the call-statistics text and five per-base wiggle
// tracks), their per-shard temporary files joined in genomic order, and the
// stand-alone merge of partial files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/onco/ravov_call.h"
#include "algo/onco/ravov_models.h"
#include "algo/onco/somatic_power.h"
#include "algo/vcall/vcalgo.h"
#include "readdata/reads/read.h"
#include "readdata/ref/interval.h"

class VCFCache;

// Where the next line of the joined wiggle files continues from, so that
// shards that continue each other share one "fixedStep" header.
struct WiggleTracker {
  std::string firstContig;
  uint32_t firstPos = 0;
  std::string contig;
  int32_t nextPos = 0;
  bool empty = true;
  // True when lines starting at (contig, pos) need a new header.
  bool update(const std::string& c, int32_t pos);
};

// Joins the coverage tracks of partial outputs: follows the step lines and
// values written so far, so that the step line opening a later part is left
// out where that part continues the track (a track written with a step line
// before every value keeps them all).
struct WiggleJoin {
  std::string contig;
  int64_t next = -1;
  int verbose = -1;  // -1: not known yet
  bool active = false;
  bool lastWasValue = false;
  // Takes what the opening lines of a part show (a track line first, then
  // up to three lines): the joined output is a track, and whether it is
  // verbose.
  void learn(const std::vector<std::string>& head);
  // Whether the step line continues the track where it stands.
  bool continues(std::string_view stepLine) const;
  // Moves past a line written to the output.
  void follow(std::string_view line);
  // The contig and 1-based start of a step line; false for any other line.
  static bool parseStep(std::string_view line, std::string& contig, int64_t& start);
};

class RAvov : public VariantCallAlgo {
 public:
  enum Slot { kCallStats = 0, kVcf = 1, kStdCov = 2, kQ20Cov = 3, kPower = 4, kTumorDepth = 5, kNormalDepth = 6 };
  static constexpr int kSlots = 7;

  struct Param {
    bool detect_pon = false;
    bool out_only_pass = false;
    bool count_normal_mapq0 = true;
    bool out_all_locus = false;
    bool out_all_allele = false;
    bool verbose_wiggle_file = false;
    bool more_info_in_vcf = false;
    uint8_t max_alt_mapq = 20;
    int32_t min_base_qual = 5;
    int32_t score_base_qual = 13;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float contamination_frac = 0.02f;
    float min_cell_mutation_frac = 0.0f;
    int32_t max_mismatch_qsum = 100;
    int32_t max_indel = 3;
    float min_tumor_lod = 6.3f;
    float min_normal_allele_frac = 0.0f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float max_read_clip_frac = 0.3f;
    float max_mapq0_frac = 0.5f;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double power_error_rate = double(0.001f);
    double power_allele_frac = double(0.3f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    uint32_t max_normal_alt_qsum = 20;
    uint32_t power_max_depth = 1024;
    double effective_contamination = 0.02;
  };

  struct Result : VariantCallAlgo::Result {
    std::string temps[kSlots];
    std::string firstContig;
    uint32_t firstPos = 0;
    std::string contig;
    int32_t nextPos = 0;
    bool noWiggle = true;
  };

  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(WalkerContext* context, RAvov* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    // Locus flags.
    enum : uint8_t {
      kDbsnp = RAvovLocus::kDbsnp,
      kCosmic = RAvovLocus::kCosmic,
      kPon = RAvovLocus::kPon,
      kCovered = RAvovLocus::kCovered,
      kSeen = RAvovLocus::kSeen
    };
    using Locus = RAvovLocus;

    // The call-statistics row of one evaluated alternate; null writes nothing.
    void writeCallStats(FILE* out, uint32_t pos, const RAvovCall& call, const RAvovCandidate& cand);
    // The row, then the VCF record (each when its output is open).
    void writeCall(uint32_t pos, const RAvovCall& call, const RAvovCandidate& cand);

   private:
    void closeStreams(bool quiet);
    void markKnownSites(uint32_t b, uint32_t e);
    // The window span of `read` after the adapter rule, or false.
    bool readSpan(const Read& read, uint32_t b, uint32_t e, uint32_t& from, uint32_t& to) const;
    void countBase(bool tumor, const Read& read, uint32_t pos, char base, uint8_t qual);
    void countSingleReads(const std::vector<Read*>& reads, uint32_t b, uint32_t e);
    void countOverlappingPairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e);
    void writeCoverage(uint32_t pos, const Locus& locus);
    char refAt(uint32_t pos) const;
    // Stage 1 ends: the fractions, the coverage lines, the first candidates.
    void selectByFraction(uint32_t b, uint32_t e);
    void scoreSingleReads(const std::vector<Read*>& reads, uint32_t b, uint32_t e);
    void scoreOverlappingPairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e);
    void selectByInitialLod(uint32_t b, uint32_t e);
    void collectObservations(uint32_t b, uint32_t e);
    void evaluateLoci(uint32_t b, uint32_t e);
    void releaseObservations();
    // The "dbgloc" level of a window (0 when no region touches it) and of
    // each of its loci.
    int debugLevelForWindow(uint32_t b, uint32_t e) const;
    void setDebugLevels(uint32_t b, uint32_t e);
    int windowDebug_ = 0;
    // Resolves each overlapping pair to at most one base per position of
    // [lo, hi) restricted to `want` (all positions when null) and hands it
    // to `use(mate, pos, base, qual)`.
    template <typename Use>
    void resolvePairs(const std::vector<Read*>& pairs, uint32_t b, uint32_t e, bool tumorOnly,
                      const std::vector<uint32_t>* prefix, Use use);
    bool isNoisyRead(Read& read) const;
    // Candidate positions of [from, to) by the prefix counts.
    static bool anyCandidate(const std::vector<uint32_t>& prefix, uint32_t winBegin, uint32_t from, uint32_t to) {
      return prefix[from - winBegin] != prefix[to - winBegin];
    }
    std::vector<Read*> reads_, singles_, pairs_;
    std::vector<char> ref_;
    uint32_t refStart_ = 0;
    uint32_t winBegin_ = 0;
    std::vector<Locus> loci_;
    // 0 candidate, 1 reference not A/C/G/T, 2 low fraction, 4 low initial LOD.
    std::vector<uint8_t> excl_;
    std::vector<uint32_t> prefix1_, prefix2_;
    std::vector<int32_t> slot_;  // stage-2 list index per window position, -1
    std::vector<std::vector<RAvovObservation>> tumorObs_, normalObs_;
    std::vector<uint8_t> marks_;
    std::vector<uint64_t> offsets_[2];
    std::vector<VCFLine*> lines_;
    RAvov* algo_;
    std::string temps_[kSlots];
    FILE* files_[kSlots] = {};
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    // Wiggle state of the shard: the first line written and the position
    // the next one would continue from.
    std::string firstContig_, contig_;
    uint32_t firstPos_ = 0;
    int32_t nextPos_ = 0;
    bool noWiggle_ = true;
  };

  RAvov(DriverContext* context, int argc, char** argv);
  ~RAvov() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  void report(RunStatistics& stats) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // The "dbgloc" text: comma-separated regions ("*" for all), optionally
  // followed by "#LEVEL" (default 1); pieces that do not parse are skipped.
  void parseDebugRegions(const char* text);

  Param param;
  std::string tumorSample;
  std::string normalSample;
  int32_t tumorIndex = -1;
  int32_t normalIndex = -1;
  std::vector<std::string> cosmicPaths;
  std::vector<std::string> ponPaths;
  std::vector<std::unique_ptr<VCFCache>> cosmic;
  std::vector<std::unique_ptr<VCFCache>> pon;
  std::string paths[kSlots];
  FILE* files[kSlots] = {};
  WiggleTracker tracker;
  TumorPowerCalculator tumorPower;
  StrandPowerCalculator strandPower;
  NormalPowerCalculator normalPower;
  NormalPowerCalculator dbsnpNormalPower;
  // The diploid model (fraction 0.5) and the contamination model.
  std::unique_ptr<ravov::VarAlleleDiploidModelWithCache> diploidModel;
  std::unique_ptr<ravov::VarAlleleDiploidModelWithCache> contaminationModel;
  // Regions named by the "dbgloc" environment variable and their level;
  // each instance keeps its own.
  std::vector<std::pair<std::string, Interval>> debugRegions;
  int debugLevel = 0;

 private:
  void resolveSamples();
  void addHeaderLines();
  void mergeText(int count, char** paths);
  bool mergeMode_ = false;
  bool mergeText_ = false;
};

// A read whose alignment is suspect: an "XT:A:M" tag, no bases, soft clips
// making up at least maxClipFrac of its CIGAR, or mismatch qualities against
// ref (the bases of [refStart, refEnd)) summing to more than maxMismatchQsum.
bool isNoisyRead(Read& read, const char* ref, uint32_t refStart, uint32_t refEnd, float maxClipFrac,
                 int32_t maxMismatchQsum);

// One read as a debug line: name, flag, position, mapping quality, CIGAR,
// mate, bases and qualities.
void printReadDebug(FILE* out, Read& read, const char* contig);

// The two header lines of the call-statistics file.
extern const char kRAvovCallStatsHeader[];
