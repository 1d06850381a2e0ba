// The records of the pileup somatic caller's screening and scoring: one
// locus of a window, one read's observation at a locus, and the evaluation
// of a locus with one block per alternate base.
#pragma once

#include <cstdint>
#include <vector>

class Read;
struct VCFLine;

struct RAvovLocus {
  // Flags.
  enum : uint8_t { kDbsnp = 1, kCosmic = 2, kPon = 4, kCovered = 8, kSeen = 0x10 };
  // Per-allele states.
  enum : int32_t { kCandidate = 0, kReference = 1, kLowFraction = 2, kLowLod = 4, kNoT2 = 8, kNoAltRead = 0x10 };
  int64_t tumor[4] = {0, 0, 0, 0};
  int64_t normalDepth = 0;
  int64_t tumorQ20 = 0;
  int64_t normalQ20 = 0;
  uint8_t flags = 0;
  char ref = 'N';
  int32_t debug = 0;
  double frac[4] = {0, 0, 0, 0};
  double lod[4] = {0, 0, 0, 0};
  int32_t state[4] = {0, 0, 0, 0};
  const char* dbsnpId = nullptr;
  const VCFLine* ponLine = nullptr;
};

struct RAvovObservation {
  enum : int32_t {
    kTumor = 1,
    kForward = 2,
    kReverse = 4,
    kCounted = 8,
    kQual = 0x10,
    kMapped = 0x20,
    kClean = 0x40,
    kBase = 0x80,
    kNearDel = 0x100,
    kNearIns = 0x200,
  };
  int32_t flags = 0;
  double err = 0;
  Read* read = nullptr;
  uint8_t base = 0;
  uint8_t qual = 0;
  bool has(int32_t mask) const { return (flags & mask) == mask; }
};

// Observation subsets: an observation belongs when it has every flag.
namespace ravov_subset {
using O = RAvovObservation;
constexpr int32_t kBaseSet = O::kCounted | O::kBase;
constexpr int32_t kQualSet = kBaseSet | O::kQual;
constexpr int32_t kFinal = kQualSet | O::kMapped;
constexpr int32_t kT2 = kFinal | O::kClean;
// Both reads of an overlapping pair take part in the strand sets.
constexpr int32_t kT2Forward = O::kBase | O::kQual | O::kMapped | O::kClean | O::kForward;
constexpr int32_t kT2Reverse = O::kBase | O::kQual | O::kMapped | O::kClean | O::kReverse;
}  // namespace ravov_subset

// Failure reasons, in bit order.
extern const char* const kRAvovReasonNames[12];
extern const char* const kRAvovReasonDescriptions[12];

struct RAvovCandidate {
  int32_t state = 0;
  uint32_t failures = 0;
  char alt = 'N';
  double tumor_f = 0;
  double init_t_lod = 0;
  double t_lod_fstar = 0, t_lod_fstar_forward = 0, t_lod_fstar_reverse = 0;
  double tumor_lod_margin = 0;
  double contaminant_lod = 0;
  int32_t t2_depth = 0;
  int32_t t_alt_count = 0, t_ref_count = 0, t_alt_sum = 0, t_ref_sum = 0;
  double forward_f = 0, reverse_f = 0;
  int32_t strand_bias_counts[4] = {0, 0, 0, 0};
  double power_to_detect_positive_strand_artifact = 0, power_to_detect_negative_strand_artifact = 0;
  double tumor_alt_fpir_median = -1, tumor_alt_fpir_mad = -1, tumor_alt_rpir_median = -1, tumor_alt_rpir_mad = -1;
  uint8_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
  int32_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
  double normal_f = 0;
  double init_n_lod = 0;
  double normal_lod_margin = 0;
  int32_t normal_best_gt = 0;
};

struct RAvovCall {
  RAvovLocus site;
  uint32_t pos = 0;
  RAvovCandidate cand[4];
  int32_t t_del_count = 0, t_ins_count = 0;
  int32_t t_base_count = 0, n_base_count = 0;
  int32_t t_qual_count = 0, n_qual_count = 0;
  int32_t t_mapq0_count = 0, n_mapq0_count = 0;
  int32_t t_final_count = 0, n_final_count = 0;
  int32_t t_q20_count = 0, n_q20_count = 0;
  int32_t t_noisy_count = 0, n_noisy_count = 0;
  int32_t total_reads = 0, map_Q0_reads = 0;
  int32_t tumorCount[4] = {0, 0, 0, 0}, tumorQsum[4] = {0, 0, 0, 0};
  int32_t normalCount[4] = {0, 0, 0, 0}, normalQsum[4] = {0, 0, 0, 0};
  double tumor_power = 0, normal_power_nsp = 0, normal_power_wsp = 0, normal_power = 0, power = 0;
};

// Sum over the observations of `subset` of log10 P(base | f) - log10 P(base
// | 0) for the alternate altIndex: the LOD of fraction f against none.
double pileupLod(const std::vector<RAvovObservation>& obs, int32_t subset, int refIndex, int altIndex, double f);

// Marks each tumor observation counted once per read pair: of two mates at
// one locus the better quality of an agreeing pair stays; disagreeing mates
// both drop out, except when building a panel of normals, where a
// non-reference base of the later mate wins.
void dedupeOverlappingMates(std::vector<RAvovObservation>& obs, int refIndex, bool detectPon);
// The normal's rule: a disagreeing later mate wins unless it shows the
// reference base.
void dedupeNormalMates(std::vector<RAvovObservation>& obs, int refIndex);

// Sum of the numbers of the first "AC=" entry of an INFO text.
int32_t observedInNormals(const char* info);
