// The data layer of variant recalibration: one VariantDatum per selected
// record of a call set, with the flags it inherits from training resources
// at the same position, and the steps that turn the collected records into
// the normalised annotation vectors the mixture models train on.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/datum.h"
#include "readdata/ref/fasta.h"

class LcgRandom;
class VCFCache;
struct VCFLine;

enum VariantTypeBit : int {
  kTypeSnp = 1,
  kTypeIndel = 2,
  kTypeMnp = 4,
};

// Variant type codes of a model (tranches, recal models): 1 SNP, 2 INDEL,
// 3 BOTH; the name table also holds 0 "NON_VARIANT" and 4 "MNP".
const char* variantTypeName(int code);  // "" outside 0..4
// SNP, INDEL or BOTH in any letter case -> 1..3; 0 for anything else.
int parseModelType(const char* text);

class VariantDatum : public Datum {
 public:
  explicit VariantDatum(bool aggregate = false) : aggregate(aggregate) {}

  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;  // negative training site
  bool transition = false;
  bool biallelicSnp = false;
  bool outlier = false;
  bool aggregate = false;
  int16_t typeBits = kTypeSnp;
  int16_t altCount = 1;
  double qual = 0.0;
  int32_t position = 0;  // 0-based
  int32_t refLength = 0;
  int32_t contigIndex = -1;
};

// One training resource: its reader and what its sites say about the data.
struct TrainingResource {
  std::string name;
  VCFCache* reader = nullptr;  // owned by whoever made the resource
  bool known = false;
  bool training = false;
  bool bad = false;
  bool truth = false;
  bool consensus = false;
  double prior = 0.0;  // Phred-scaled
};

// Type bits of the ALT alleles against REF (SNP 1, INDEL 2, MNP 4; 0 when no
// allele differs). Alleles are compared as text: "." and "*" against a
// one-base REF are SNP alleles.
int variantTypeBits(const char* ref, const char* alt, int16_t* altCount = nullptr);
// Whether a FILTER column lets a record in: every value is "", "." or PASS
// (any case) or in `ignored`.
bool passesFilters(const char* filter, const std::set<std::string>& ignored);
// Fills position, flags, QUAL and annotations of `d` from a parsed line;
// false when a FILTER value drops the record. An absent annotation is NaN, a
// present one that is not a finite number +infinity.
bool fillDatum(const VCFLine& line, VariantDatum& d, const std::vector<std::string>& annotations,
               const ContigMap& contigs, const std::set<std::string>& ignoredFilters);
// Applies one resource record to a datum at its position.
void applyResource(const TrainingResource& r, const VCFLine& line, VariantDatum& d);
// log10(1 - a) - log10(1 - (1 - a)) with a = 10^(-phred/10).
double priorLogOdds(double phred);

// The pre-training adjustments: jitter of near-zero values of the
// annotations that pile up at 0, and the MQ cap. Returns the largest MQ seen
// when max_mq > 0 (NaN when none), after printing the warning when it is
// above the cap.
double adjustData(std::vector<VariantDatum>& data, const std::vector<std::string>& names, double maxMq,
                  LcgRandom& rng);

// Normalisation of the run's data with every missing value imputed; throws
// std::runtime_error naming an annotation without training data or constant
// on it. Reorders the annotations (names, means, deviations, every datum) by
// how far their training mean lies from the rest.
void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& names, std::vector<double>& means,
                   std::vector<double>& deviations, double stdThresh, int debug, const std::string& varTypeText,
                   LcgRandom& rng);
// value * deviation + mean for every annotation of every datum.
void denormalize(const std::vector<VariantDatum*>& data, const std::vector<double>& means,
                 const std::vector<double>& deviations);
