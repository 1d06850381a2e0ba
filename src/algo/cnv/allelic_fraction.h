// The allele-fraction model of the tumor's heterozygous sites: each site's
// reference and alternate counts are explained by its segment's minor-allele
// fraction, an allelic bias shared by all sites (gamma-distributed weight of
// reference reads) and a small outlier probability. Holds the sites, fits the
// model by one-parameter Brent searches, cuts the sites into segments of
// similar minor fraction (alternating segmentation and fit), scores merges
// and joins the SNP segments with the copy-ratio segments.
//
// Natural logarithms throughout; terms that do not depend on the fitted
// parameters are left out of the likelihoods. Everything runs on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/joint_segment.h"
#include "algo/cnv/random_variates.h"
#include "algo/cnv/segments.h"
#include "readdata/ref/interval.h"

// One heterozygous site: 0-based position, reads of each allele.
struct HetRecord {
  std::string contig;
  uint32_t position = 0;
  int32_t refCount = 0;
  int32_t altCount = 0;
};

// A stored tumor het file: an optional "CONTIG" header, "#" comments, then
// contig, 1-based position, reference count, alternate count per line (tab
// separated; further fields ignored). Positions and counts are decimal.
// Throws std::invalid_argument when the file cannot be opened and
// std::runtime_error "Ill-formed tumor pileup file." for a bad line.
std::vector<HetRecord> readTumorPileup(const std::string& path);

// Site log-likelihoods of counts (alt, ref) at minor fraction f: with a fixed
// bias, and with the bias integrated over a gamma of shape alpha, rate beta.
double siteLogLikelihood(int alt, int ref, double bias, double f);
double biasIntegratedLogLikelihood(int alt, int ref, double alpha, double beta, double f);

// Merge weights of a middle list Y between X and Y's right neighbour Z; the
// first favours the left.
std::pair<double, double> mergeWeights(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z);
// Median of all differences x[i] - y[j]; both lists non-empty.
double hodgesLehmannDistance(const std::vector<double>& x, const std::vector<double>& y);
// Two-sample Kolmogorov-Smirnov distance, ties counted up to the element a
// binary search meets first.
double kolmogorovSmirnovStatistic(const std::vector<double>& x, const std::vector<double>& y);

class AllelicFraction {
 public:
  AllelicFraction() = default;
  virtual ~AllelicFraction() = default;
  AllelicFraction(const AllelicFraction&) = delete;
  AllelicFraction& operator=(const AllelicFraction&) = delete;

  // Drops sites without reads (they have no fraction to estimate), then
  // regroups the rest by contig: contigs in name order, each contig's sites
  // in input order (a contig met in several runs is gathered whole).
  void groupSitesByContig();
  // One target per site, the optimiser's settings, the estimates at bias
  // 1.0, and the tie-break generator seeded with 42.
  void prepare();
  std::unique_ptr<double[]> estimateSiteFractions(double bias) const;

  double segmentLogLikelihood(int segment, double meanBias, double biasVariance, double outlierProbability,
                              double minorFraction) const;
  // Uses minorFractions, one per segment.
  double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
  void initSegmentFractions();
  double optimizeMeanBias() const;
  double optimizeBiasVariance() const;
  double optimizeOutlierProbability() const;
  std::vector<double> optimizeSegmentFractions() const;
  // Maximum-likelihood fit for the current snpSegments, always from the
  // same starting values; returns the number of iterations.
  int fit();

  // Alternates segmentation and fit until a segmentation repeats or
  // maxIterations segmentations are done. Throws std::runtime_error
  // "TNcnv: no heterozygous sites to model." without sites.
  void segmentSnps(int maxIterations);
  void segmentSites();

  std::pair<double, double> mergeScore(const JointSegment& left, const JointSegment& middle,
                                       const JointSegment& right) const;
  std::pair<double, double> alleleFractionScore(const JointSegment& left, const JointSegment& middle,
                                                const JointSegment& right) const;
  std::pair<double, double> copyRatioScore(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right) const;
  // The side a middle segment goes to: true for the left neighbour; equal
  // scores are decided by the tie-break generator.
  bool mergeToLeft(const JointSegment& left, const JointSegment& middle, const JointSegment& right);

  std::vector<HetRecord> sites;
  std::vector<HetRecord> inputSites;
  std::vector<std::string> contigOrder;
  std::vector<std::string> sortedContigs;
  std::vector<std::unique_ptr<TargetInterval>> targets;
  std::vector<const TargetInterval*> targetList;
  std::unique_ptr<Segments> snpSegments;
  std::vector<double> minorFractions;
  std::vector<double> siteEstimates;
  double cacheBias = 1.0;
  double meanBias = 1.0;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;
  // Where the segmentation's debug dumps go; the working directory when empty.
  std::string debugDir;
  Random48 tieBreak{42};

 private:
  // lnGamma(A + 1), lnGamma(R + 1), lnGamma(A + R + 2) of each site: they
  // do not depend on any searched parameter.
  std::vector<double> lgAlt_, lgRef_, lgTotal_;
  void dumpSignal(const double* signal) const;
  void dumpSegments() const;
};

// The union of the copy-ratio segmentation and af's SNP segmentation, with
// copy-ratio-only pieces and spurious middles folded into neighbours.
std::vector<JointSegment> unionSegments(AllelicFraction& af, const Segments* copyRatio);
// Folds every segment with fewer than minWidth targets into a neighbour.
std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> segments, int minWidth);
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

struct SegmentBoundary {
  std::string contig;
  uint32_t position = 0;
  int32_t kind = 0;  // 0 copy ratio, 1 SNP
  bool opens = false;
  const Segment* segment = nullptr;
};
bool compareBoundaries(const SegmentBoundary& a, const SegmentBoundary& b);
