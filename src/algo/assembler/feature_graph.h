// The feature-graph assembler: haplotypes from the alleles that the reads of
// one active region show at single positions, without k-mers. Bases,
// insertions, deletions and (optionally) soft-clipped read ends placed on
// the reference by alignment are tallied per position; well-supported
// positions become features; every read names the allele it carries at each
// feature (its scaffold); compatible scaffolds are coloured greedily and each
// colour becomes one haplotype. This is how phased nearby SNPs and
// insertions longer than a read's aligned part reach the callers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"

class Read;
struct ReadClip;

// The feature-graph settings a haplotype-based caller holds.
struct FeatureGraphParams {
  int32_t fg_min_clip_length = 10;       // read bases a clip must hold
  int32_t fg_min_map_qual = 20;          // mapping quality a clip's read must have
  int32_t fg_min_base_qual = 15;         // a base counts only when its quality is above this
  int32_t fg_min_depth = 0;              // depth a position needs to become a feature
  int32_t fg_min_indel_support = 2;      // count of an allele whose length is not 1
  double fg_min_indel_ratio = 0.01;      // ... as a fraction of the depth
  int32_t fg_min_snp_support = 2;        // count of a one-base allele
  double fg_min_snp_ratio = 0.01;        // ... as a fraction of the depth
  int32_t fg_min_scaffold_support = 0;   // scaffolds seen fewer times are dropped
  int32_t fg_max_haplotype = 128;        // colours that become haplotypes
  bool fg_align_cigar = true;            // haplotype CIGARs by alignment to the reference
  bool fg_extend_softclip = true;        // place soft-clipped read ends on the reference
  int32_t fg_extend_softclip_thresh = -10;  // alignment score per clipped base a placement needs
};

// Applies one caller option ("fg_min_base_qual", ...) to `params`. False when
// `name` is not a feature-graph option. Throws std::invalid_argument, its
// text starting with `who`, for a value that does not parse or a
// "fg_min_base_qual" above 255 (negative ones included).
bool setFeatureGraphOption(FeatureGraphParams& params, const std::string& name, const char* value,
                           const std::string& who);

struct FeatureAllele {
  std::string seq;  // bases replacing the reference base; empty for a deletion
  int32_t count = 0;
};

// The alleles seen at one reference position, in first-seen order.
struct Feature {
  uint32_t pos = 0;
  char refBase = 0;
  int32_t depth = 0;  // observations added (one per addAllele call)
  std::vector<FeatureAllele> alleles;
  std::map<std::string, int32_t> alleleIndex;

  // Adds `weight` to the allele's count (a new allele enters with it); the
  // depth grows by one whatever the weight: a group of reads sharing one
  // placed soft clip is one observation of the position.
  void addAllele(const std::string& seq, int32_t weight = 1);
};

// Longer first, equal lengths by unsigned bytes: a short clip is met after
// every longer clip it may be the prefix of.
struct ClipKeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};
using SoftClipMap = std::map<std::string, std::vector<Read*>, ClipKeyLess>;

// The soft-clipped read ends next to one position: leading ones stored
// reversed (reading outward from the alignment start), trailing ones as read.
struct SoftClipSlot {
  SoftClipMap leading;
  SoftClipMap trailing;
};

// One group of soft clips aligned to the reference.
struct PlacedSoftClip {
  std::string seq;                                   // as stored in the slot
  std::vector<Read*> reads;                          // sorted by address
  std::vector<std::pair<int32_t, std::string>> pairs;  // (position, allele); empty when not placed

  bool holds(const Read* r) const;
};

struct PlacedSoftClipSlot {
  std::vector<PlacedSoftClip> leading;
  std::vector<PlacedSoftClip> trailing;
};

// Scaffold keys: at the first differing entry, -1 sorts after every index.
struct ScaffoldKeyLess {
  bool operator()(const std::vector<int32_t>& x, const std::vector<int32_t>& y) const;
};
using ScaffoldMap = std::map<std::vector<int32_t>, int32_t, ScaffoldKeyLess>;

// A group of compatible scaffolds: one allele index per feature (-1 while
// it says nothing there) and the reads merged into it.
struct FeatureColor {
  std::vector<int32_t> alleles;
  double score = 0;
};

// The three totals of one region category of checkFeatureRegion.
struct FeatureRegionTotals {
  int64_t regions = 0;
  int64_t length = 0;
  int64_t depth = 0;
  void add(int64_t len, int64_t d) {
    ++regions;
    length += len;
    depth += d;
  }
};

// Categories of checkFeatureRegion, in the order of its totals array.
enum FeatureRegionCategory : int {
  kFeatureRegionAll = 0,
  kFeatureRegionNoFeature = 1,
  kFeatureRegionMultiAllele = 2,
  kFeatureRegionConflict = 3,
  kFeatureRegionPass = 4,
  kFeatureRegionCategories = 5,
};

struct FeatureRegionFailure {
  std::string contig;
  int32_t start = 0;
  int32_t stop = 0;
};

class FeatureGraphAssembler {
 public:
  // `params` is borrowed; `debug` holds the region's debug bits (4: the
  // listings on the error stream; any: the covered-features listing).
  FeatureGraphAssembler(const FeatureGraphParams* params, int32_t debug) : params(params), debug(debug) {}
  virtual ~FeatureGraphAssembler() = default;

  // Adds the haplotypes of the window ref.loc to `out` in compareHaplotypes
  // order, skipping bases already there. Throws std::runtime_error for the
  // internal inconsistencies ("coloring result is not compatiable", ...).
  void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out);

  // Classifies one region (every region; no feature; a feature with more
  // than two alleles; two conflicting scaffolds; pass) into `totals`
  // (kFeatureRegionCategories entries) and appends the failing regions.
  void checkFeatureRegion(const Haplotype& ref, const std::vector<ReadClip>& clips, FeatureRegionTotals* totals,
                          std::vector<FeatureRegionFailure>& failures);

  // The steps, open for the tests. The table and slots hold one entry per
  // window position; refBases holds the window's bases.
  static void collectFeatures(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips,
                              const char* refBases, std::vector<Feature>& table, std::vector<SoftClipSlot>& slots,
                              int32_t minBaseQual, bool extendSoftclip, int32_t minClipLength, int32_t minMapQual);
  static void extendSoftClips(uint32_t start, uint32_t stop, const char* refBases,
                              const std::vector<SoftClipSlot>& slots, std::vector<Feature>& table,
                              std::vector<PlacedSoftClipSlot>& placed, int32_t thresh);
  static void filterFeatures(const std::vector<Feature>& table, std::vector<Feature>& features,
                             std::vector<Feature>& singles, const FeatureGraphParams& params);
  static void buildScaffolds(uint32_t start, uint32_t stop, const std::vector<ReadClip>& clips, int32_t minBaseQual,
                             const std::vector<Feature>& features, const std::vector<PlacedSoftClipSlot>& placed,
                             ScaffoldMap& scaffolds, int32_t minScaffoldSupport, bool extendSoftclip,
                             int32_t minClipLength, int32_t minMapQual);
  static void setAlleleIndex(const std::vector<Feature>& features, std::vector<int32_t>& key, uint32_t pos,
                             const std::string& allele, int32_t hint);
  // A new haplotype (the caller owns it) with the alleles `entries` names
  // (-1: the reference there) and every single feature. Its CIGAR is the
  // alignment's when alignCigar is set and that alignment fits the bases and
  // the window, else the CIGAR of the walk that built it.
  static Haplotype* buildFeatureHaplotype(const std::vector<Feature>& features, const std::vector<int32_t>& entries,
                                          const std::vector<Feature>& singles, uint32_t start, uint32_t stop,
                                          const char* refBases, bool alignCigar);
  // Colours the scaffolds greedily, in the order of their first feature and
  // the most frequent first, and sorts the colours from the highest score
  // down (equal scores: the later key first). Throws std::runtime_error
  // "coloring result is not compatiable" on an inconsistent merge.
  static void colorScaffolds(const ScaffoldMap& scaffolds, size_t featureCount, std::vector<FeatureColor>& colors);
  // Gives every open entry its feature's last allele with a positive count.
  static void fillDefaultAlleles(const std::vector<Feature>& features, std::vector<FeatureColor>& colors);
  static std::string scaffoldToString(const std::vector<int32_t>& key, const std::vector<Feature>& features);
  // The "Features at ..." lines of `features` with their own counts.
  static void printFeatures(FILE* out, const char* title, const char* contig, const std::vector<Feature>& features);
  static void printPlacedSoftClips(FILE* out, const char* contig, uint32_t start,
                                   const std::vector<PlacedSoftClipSlot>& placed);

  const FeatureGraphParams* params;
  int32_t debug;
};
