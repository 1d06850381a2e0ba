// One call as the annotators see it, and the writing of its site columns and
// of every sample's GT, PL, GQ, AD and DP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/allele_count.h"
#include "readdata/vcf/allele.h"

class Read;
class VCFHeader;
struct VCFRecord;
struct ReadClip;
struct WalkerContext;

// Bits of AnnotationContext::variantType.
enum : int32_t {
  VARIANT_SNP = 1,
  VARIANT_INDEL = 2,
  VARIANT_MNP = 4,
  VARIANT_SYMBOLIC = 8,  // symbolic or breakend
};

struct AnnotationContext {
  uint32_t pos = 0;  // 0-based, on the walker's current contig
  Allele ref = {nullptr, 0, 0};
  // As the caller built them; an allele of length 0 is dropped: not written,
  // and no part of genotypes, counts or annotations. Kept alleles are
  // numbered by their rank among the kept ones (reference 0).
  std::vector<Allele> alts;
  double qual = 0;  // NaN: none
  // One per header sample, in header order; fillGenotypes empties the
  // likelihoods of a sample whose likelihoods carry no information.
  std::vector<GenotypeLikelihoods> genotypes;
  const std::vector<Read*>* pileup = nullptr;  // ordered by alignment start; or none
  const std::vector<ReadClip>* reads = nullptr;
  // Row-major, one row per entry of reads, one column per allele (dropped
  // ones included); a row starting with NaN has no usable likelihoods.
  const double* readAlleleLikelihoods = nullptr;
  int32_t variantType = 0;
  // Joint genotyping: the depth of the inputs whose RAW_MQ was summed into
  // the record (a sample inside a reference block adds depth but no RAW_MQ);
  // -1 when not known.
  int64_t rawMQDepth = -1;
  // Per header sample: the allele counts (by allele index) of its best
  // genotype; empty for samples that came in without likelihoods.
  std::vector<std::vector<int32_t>> calledAlleleCounts;
  double gqMean = 0;
  double gqStdDev = 0;
  const AlleleCountResult* alleleCountResult = nullptr;
  const VCFHeader* header = nullptr;
  const WalkerContext* walker = nullptr;

  // CHROM, POS, end, REF, the kept ALTs, QUAL; SVTYPE=BND for symbolic or
  // breakend alternates.
  void fillSite(VCFRecord& record) const;
  // Every header sample's genotype fields; sets calledAlleleCounts, gqMean
  // and gqStdDev.
  void fillGenotypes(VCFRecord& record);

 private:
  // fillGenotypes' working lists: a context kept from record to record
  // fills every record without allocating.
  GenotypeIndex walk_{0, 0};
  std::vector<int32_t> pls_;
  std::vector<int32_t> ad_;
  std::string gt_;
};

inline bool isDroppedAllele(const Allele& a) { return a.length == 0; }

// A read supports an allele when its likelihood for it beats every other
// allele's by more than this (log10): the rule of AD and of every annotator
// that counts reads per allele, so that they all agree.
constexpr double kAlleleSupportMargin = 0.2;
// The header sample of a read; -1 for none, no read group or no sample.
int32_t readSampleIndex(const Read* r);

// The kept allele with the largest value in row (ties keep the earlier one),
// or -1 when row[0] is NaN (margin untouched then). margin: best minus
// second best.
int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double& margin);
// The same over every allele; -1 when the best one is dropped.
int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin);

// The read offset of the base the read shows at pos, among the blocks of the
// kind mask (CIGAR_KIND_*) within the read's fragment window; -1 when none
// (a deletion or outside the window with mask CIGAR_KIND_MATCH).
int32_t readOffsetAt(const Read& read, uint32_t pos, int32_t mask);
