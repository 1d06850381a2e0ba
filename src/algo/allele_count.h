// Allele-count models: given every sample's log10 genotype likelihoods and a
// log10 prior on the total alternate allele count (AC) over all chromosomes,
// how likely is it that no sample carries an alternate allele, what is the
// maximum-likelihood count of each alternate allele, and how likely is each
// alternate allele to be absent. Also the VCF numbering of genotypes given as
// per-allele copy counts.
//
// The models are pure functions of their arguments apart from the result
// record (their working storage is kept per thread and reused); they read,
// and grow when too short, the process-wide log10 tables of
// base/log10_math.h.
// Caller contract breaches (too few priors, likelihood vectors of the wrong
// length, no alternate allele, negative counts) abort the process in every
// build type: reading past a vector would silently corrupt calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One sample at one site.
struct GenotypeLikelihoods {
  int32_t tag = 0;  // the caller's own; the models never touch it
  int32_t ploidy = 0;
  // log10 likelihood of every genotype in VCF order: C(ploidy + A, A) values
  // for A alternate alleles; with one alternate allele, ploidy + 1 values
  // indexed by the number of alternate copies. Empty: no data at this site.
  std::vector<double> likelihoods;
};

// A model's answer for one site; one per engine, overwritten at every site.
struct AlleleCountResult {
  double likelihoods[2] = {0, 0};  // log10 P(data | AC = 0), P(data | AC > 0), normalised
  double priors[2] = {0, 0};       // log10 prior of AC = 0 and AC > 0, not normalised
  double posteriors[2] = {0, 0};   // log10 posterior of AC = 0 and AC > 0, normalised
  std::vector<int32_t> mleCounts;       // per alternate allele: maximum-likelihood count
  std::vector<double> absentByAllele;   // per alternate allele: log10 P(allele absent)
};

// A genotype of some ploidy over a fixed number of alleles (reference first),
// held as copy counts, with its VCF genotype index: for sorted allele indices
// a_1 <= ... <= a_P the index is the sum over k of C(a_k + k - 1, k), so for
// diploids 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ...
class GenotypeIndex {
 public:
  int32_t index = -1;  // -1: not valid (ploidy 0, counts changed, or walked past the end)
  int32_t ploidy = 0;
  std::vector<int32_t> counts;

  // `alts` alternate alleles (alts + 1 counts), the whole ploidy on allele 0.
  GenotypeIndex(int alts, int ploidy);

  // Back to the first genotype of `ploidy`, keeping the number of alleles.
  void reset(int ploidy);

  // Stores one count; the index stays invalid until recalc. A negative count
  // aborts the process.
  void set(int allele, int count);

  // Recomputes ploidy and index from the counts.
  void recalc();

  // Steps to the next genotype in VCF order (the index grows by one); after
  // the last genotype the counts stay and the index becomes -1. From an
  // invalid index it does nothing.
  void next() {
    if (index < 0) return;
    const int n = static_cast<int>(counts.size());
    if (n >= 2 && counts[0] > 0) {
      --counts[0];
      ++counts[1];
      ++index;
      return;
    }
    int i = 1;
    while (i < n && counts[i] == 0) ++i;
    if (i + 1 >= n) {
      index = -1;
      return;
    }
    counts[0] = counts[i] - 1;
    counts[i] = 0;
    ++counts[i + 1];
    ++index;
  }
};

// The number of genotypes of `ploidy` over `alleles` alleles.
size_t genotypeCount(int32_t alleles, int32_t ploidy);

// Adds one read's log10 likelihoods of each allele (`alleles` values, REF
// first) to `gl`, which holds one value per genotype in VCF order: the read
// comes from one of the genotype's copies, each equally likely.
void addReadGenotypeLikelihoods(const double* row, int32_t alleles, int32_t ploidy, std::vector<double>& gl);

// The exact biallelic model for any ploidy. Every sample with likelihoods
// must have ploidy + 1 of them; samples whose likelihoods sum to at least
// -0.1 carry no information and are skipped, as are samples without data.
// log10Priors[k] is the log10 prior of AC = k and must cover the total
// ploidy of the samples taken into account. Appends one entry to the
// result's (cleared) mleCounts and absentByAllele.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result);

// The same model for diploid samples (three likelihoods each) by a faster
// recurrence. With skipFlat clear, flat samples count as uninformative
// diploids instead of being skipped.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& samples,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipFlat);

// Several alternate alleles are treated as one biallelic problem per allele
// (on the likelihoods binned by that allele's copies), ranked priors for the
// per-allele absence, and one combined problem on the non-reference copies
// for the site's likelihoods and posteriors. alts must be at least 1.
class BiAllelicACModel {
 public:
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);

  // Per-sample biallelic likelihoods at a site with `alts` alternate
  // alleles, binned by the copies of `allele` (1..alts), or by the
  // non-reference copies when `allele` is 0, and rounded to 0.1 like a PL.
  // Samples without data stay empty; flat samples get ploidy + 1 zeros.
  static void binByCopies(int alts, const std::vector<GenotypeLikelihoods>& samples, int allele,
                          std::vector<GenotypeLikelihoods>& out);
};

class BiAllelicDiploidACModel {
 public:
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& samples,
                      const std::vector<double>& log10Priors, AlleleCountResult& result);

  // As BiAllelicACModel::binByCopies for diploids with exact bin sums, except
  // that flat samples stay empty for an allele and become (0, 0, 0) for the
  // non-reference copies.
  static void binByCopies(int alts, const std::vector<GenotypeLikelihoods>& samples, int allele,
                          std::vector<GenotypeLikelihoods>& out);
};
