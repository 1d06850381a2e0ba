/*
 * Turns VCF records into numeric vectors for the mixture models and back. fillDatum builds a datum
 * from one call-set line, and applyResource then ORs in the flags of each matching resource
 * record. Over the whole set, adjustData works on raw values and normalizeData then centres and
 * scales them; denormalize reverses the scaling with the means and deviations normalizeData
 * returned. Type bits must be set before fillDatum and applyResource read them, and the missing
 * flags before normalizeData. Random draws come from the passed generator, so results depend on
 * the order of datums and annotations.
 */
#include "algo/varcal/variant_data.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "base/error_format.h"
#include "base/lcg_random.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// The index is the type code, so 1, 2 and 4 equal the single type bits and 3 is SNP and INDEL
// together.
const char* const kTypeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

bool passingValue(const char* v, size_t n) {
  return n == 0 || (n == 1 && v[0] == '.') || (n == 4 && strncasecmp(v, "PASS", 4) == 0);
}

}  // namespace

const char* variantTypeName(int code) { return code >= 0 && code <= 4 ? kTypeNames[code] : ""; }

int parseModelType(const char* text) {
  for (int c = 1; c <= 3; ++c)
    if (strcasecmp(text, kTypeNames[c]) == 0) return c;
  return 0;
}

int variantTypeBits(const char* ref, const char* alt, int16_t* altCount) {
  const size_t refLen = strlen(ref);
  int bits = 0;
  int16_t count = 0;
  const char* p = alt;
  while (true) {
    const char* comma = strchr(p, ',');
    const size_t n = comma ? size_t(comma - p) : strlen(p);
    ++count;
    // An empty allele or one equal to REF sets no bit but is still counted. REF "A" with ALT
    // "G,AT" gives 1 | 2 = 3 and a count of 2.
    if (n != 0 && !(n == refLen && strncmp(p, ref, n) == 0)) {
      if (n == refLen)
        bits |= refLen == 1 ? kTypeSnp : kTypeMnp;
      else
        bits |= kTypeIndel;
    }
    if (!comma) break;
    p = comma + 1;
  }
  if (altCount) *altCount = count;
  return bits;
}

bool passesFilters(const char* filter, const std::set<std::string>& ignored) {
  const char* p = filter;
  while (*p) {
    const char* semi = strchr(p, ';');
    const size_t n = semi ? size_t(semi - p) : strlen(p);
    // With "LowQual" ignored, "PASS;LowQual" passes, while "LowQual;q10" fails at its second
    // value.
    if (!passingValue(p, n) && ignored.find(std::string(p, n)) == ignored.end()) return false;
    if (!semi) break;
    p = semi + 1;  // an empty last piece is no value
  }
  return true;
}

bool fillDatum(const VCFLine& line, VariantDatum& d, const std::vector<std::string>& annotations,
               const ContigMap& contigs, const std::set<std::string>& ignoredFilters) {
  const char* ref = line.column(VCFLine::kRef);
  const char* alt = line.column(VCFLine::kAlt);
  d.position = int32_t(line.pos);
  d.refLength = int32_t(strlen(ref));
  auto it = contigs.find(line.text);
  d.contigIndex = it == contigs.end() ? -1 : it->second;
  // Reads typeBits and altCount as they stand, so both must be filled in before this call.
  d.biallelicSnp = d.typeBits == kTypeSnp && d.altCount == 1;
  if (d.biallelicSnp) {
    const int diff = std::abs(int(static_cast<unsigned char>(alt[0])) - int(static_cast<unsigned char>(ref[0])));
    // ASCII distance identifies transitions: A/G is 71 - 65 = 6 and C/T is 84 - 67 = 17, while the
    // transversions give 2, 4, 13 or 19.
    d.transition = diff == 6 || diff == 17;
  }
  d.qual = std::strtod(line.column(VCFLine::kQual), nullptr);
  // A dropped record returns before its annotations are assigned, so the datum must not be used as
  // a complete one.
  if (!passesFilters(line.column(VCFLine::kFilter), ignoredFilters)) return false;
  // The last occurrence of a repeated key wins.
  const size_t n = annotations.size();
  d.annotations.assign(n, std::numeric_limits<double>::quiet_NaN());
  for (VCFFieldIterator f(line, -1); f.index != -1; f.next()) {
    for (size_t j = 0; j < n; ++j) {
      const std::string& a = annotations[j];
      // Comparing lengths first keeps "MQ" from matching a longer key such as "MQRankSum".
      if (size_t(f.keyLength) != a.size() || strncmp(f.key, a.data(), a.size()) != 0) continue;
      // The INFO column ends in a NUL and a number never runs into the ";"
      // after it, so the value is read in place.
      if (f.valueLength <= 0) {
        // A later occurrence without a value also erases an earlier number, in keeping with the
        // last one winning.
        d.annotations[j] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      // A value that is there but no finite number (inf, nan, 1e400) is
      // marked +infinity, apart from an absent one (NaN), so that the run
      // can count it before treating it as missing.
      const double v = std::strtod(f.value, nullptr);
      d.annotations[j] = std::isfinite(v) ? v : std::numeric_limits<double>::infinity();
    }
  }
  return true;
}

void applyResource(const TrainingResource& r, const VCFLine& line, VariantDatum& d) {
  // Set ahead of the type and filter checks, so a record of another type or with a failing filter
  // still marks the datum as bad.
  d.bad |= r.bad;
  const int bits = variantTypeBits(line.column(VCFLine::kRef), line.column(VCFLine::kAlt));
  // Only the indel bit has to agree: SNP and MNP records match each other, and a mixed SNP and
  // indel site matches an indel.
  if (bits == 0 || (bits & kTypeIndel) != (d.typeBits & kTypeIndel)) return;
  // A "." ALT against a one-base REF has already been given the SNP bit, so it needs its own
  // exclusion.
  if (strcmp(line.column(VCFLine::kAlt), ".") == 0) return;
  const char* filter = line.column(VCFLine::kFilter);
  if (!passingValue(filter, strlen(filter))) return;
  d.known |= r.known;
  d.truth |= r.truth;
  d.training |= r.training;
  // Overlapping resources leave the highest prior, whatever order they are applied in.
  d.prior = std::max(r.prior, d.prior);
}

// Phred 10 gives a = 0.1 and log10(0.9) - log10(0.1), about 0.95; Phred 0 gives a = 1 and minus
// infinity.
double priorLogOdds(double phred) {
  const double a = std::pow(10.0, -phred / 10.0);
  return std::log10(1 - a) - std::log10(1 - (1 - a));
}

double adjustData(std::vector<VariantDatum>& data, const std::vector<std::string>& names, double maxMq,
                  LcgRandom& rng) {
  std::vector<size_t> jitter;
  // The outer loop runs over the fixed list, so draws within a datum follow this order and not
  // that of the annotations.
  for (const char* want : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
    for (size_t j = 0; j < names.size(); ++j)
      if (strcasecmp(names[j].c_str(), want) == 0) jitter.push_back(j);
  long mq = -1;
  for (size_t j = 0; j < names.size(); ++j)
    if (strcasecmp(names[j].c_str(), "MQ") == 0) mq = long(j);
  // The value the transform below gives at v = maxMq. For maxMq = 60 it is ln(6001), about 8.7.
  const double cap = std::log((maxMq + 0.01) / 0.01);
  double largest = std::numeric_limits<double>::quiet_NaN();
  for (VariantDatum& d : data) {
    for (size_t j : jitter) {
      double& v = d.annotations[j];
      if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * rng.nextGaussian();
    }
    if (mq < 0) continue;
    double& v = d.annotations[size_t(mq)];
    if (std::isnan(v)) continue;
    if (maxMq > 0) {
      // Negated so that the first value replaces the initial NaN, with which every comparison is
      // false.
      if (!(v <= largest)) largest = v;
      if (v >= maxMq + 1e-6) {
        v = std::numeric_limits<double>::quiet_NaN();
      } else {
        // A logit stretched over 0..maxMq: with maxMq = 60, 30 maps to 0 and 0 to about -8.7. The
        // 0.01 offsets keep both ends finite, and the test above keeps the denominator positive.
        v = std::log((v + 0.01) / (maxMq + 0.01 - v));
        // Values piled up at the cap get noise so that they do not form a spike without variance.
        if (std::fabs(v - cap) < 0.01) v += 0.05 * rng.nextGaussian();
      }
    } else if (std::fabs(v) < 0.01) {
      v += 0.05 * rng.nextGaussian();
    }
  }
  if (maxMq > 0 && largest >= maxMq + 1e-6)
    std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
  return largest;
}

void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& names, std::vector<double>& means,
                   std::vector<double>& deviations, double stdThresh, int debug, const std::string& varTypeText,
                   LcgRandom& rng) {
  static ProfileCounter* counter = get_profile_counter("vqsr::normalizeData");
  ProfileTimer timer(counter);
  const size_t n = names.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  means.assign(n, nan);
  deviations.assign(n, nan);
  for (size_t j = 0; j < n; ++j) {
    double sum = 0;
    long count = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.missing[j]) {
        sum += d.annotations[j];
        ++count;
      }
    if (count == 0) continue;
    const double mean = sum / double(count);
    double sq = 0;
    for (const VariantDatum& d : data)
      if (d.training && !d.missing[j]) sq += (d.annotations[j] - mean) * (d.annotations[j] - mean);
    means[j] = mean;
    deviations[j] = std::sqrt(sq / double(count));
  }
  for (size_t j = 0; j < n; ++j)
    for (VariantDatum& d : data) {
      double& v = d.annotations[j];
      // A missing value lands near 0, the training mean, with a deviation of 0.1, so it says
      // little about the site. The missing flag decides, not NaN: an unflagged NaN would spread
      // into the mean.
      v = d.missing[j] ? 0.1 * rng.nextGaussian() : (v - means[j]) / deviations[j];
    }
  // The checks run after scaling, so when one throws, the data has already been overwritten.
  for (size_t j = 0; j < n; ++j) {
    if (debug) std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(j), names[j].c_str(), means[j], deviations[j]);
    const char* a = names[j].c_str();
    if (std::isnan(means[j]))
      throw std::runtime_error(qv::format(
          ERRFMT("There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n"),
          a, varTypeText.c_str(), a));
    if (deviations[j] < 1e-5)
      throw std::runtime_error(qv::format(
          ERRFMT("Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n"),
          a, varTypeText.c_str(), a));
  }
  // Values are now in training deviations, so stdThresh is too; one annotation beyond it is enough
  // to mark the datum.
  for (VariantDatum& d : data)
    for (size_t j = 0; j < n; ++j)
      if (std::fabs(d.annotations[j]) > stdThresh) d.outlier = true;

  // Annotations that differ most between training and other data come first.
  std::vector<double> key(n);
  for (size_t j = 0; j < n; ++j) {
    double sum = 0;
    long count = 0;
    for (const VariantDatum& d : data)
      if (!d.training && !d.missing[j]) {
        sum += d.annotations[j];
        ++count;
      }
    const double m = count ? sum / double(count) : nan;
    key[j] = -std::fabs(means[j] - m);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  // A NaN key (no value outside training) sorts after every number.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const bool nx = std::isnan(key[x]), ny = std::isnan(key[y]);
    if (nx != ny) return ny;
    return !nx && key[x] < key[y];
  });
  // order[k] is the old index of the annotation that moves to place k: {2, 0, 1} brings the third
  // one to the front.
  auto permute = [&](auto& v) {
    auto copy = v;
    for (size_t k = 0; k < n; ++k) v[k] = copy[order[k]];
  };
  permute(names);
  permute(means);
  permute(deviations);
  // Every datum must follow the same order as names, means and deviations, or denormalize would
  // apply another annotation's scale.
  for (VariantDatum& d : data) {
    permute(d.annotations);
    permute(d.missing);
  }
  if (debug) {
    std::fputs("reorder annotations by order of ", stderr);
    for (size_t k = 0; k < n; ++k) std::fprintf(stderr, "%s(%f) ", names[k].c_str(), deviations[k]);
    std::fputc('\n', stderr);
  }
}

// Works in place, so a second call would scale again. Imputed values come back as numbers near the
// mean, not as NaN.
void denormalize(const std::vector<VariantDatum*>& data, const std::vector<double>& means,
                 const std::vector<double>& deviations) {
  for (VariantDatum* d : data)
    for (size_t j = 0; j < d->annotations.size() && j < means.size(); ++j)
      d->annotations[j] = d->annotations[j] * deviations[j] + means[j];
}
