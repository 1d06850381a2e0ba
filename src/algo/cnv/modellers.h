// Markov-chain Monte Carlo models of a tumor's segments: per-segment mean
// copy ratios with per-target outliers, per-segment minor-allele fractions
// with the shared allelic-bias and outlier parameters, and the combined
// modeller that fits both from a fixed seed, merges neighbouring segments
// whose posteriors cannot be told apart and writes the result tables.
// Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/joint_segment.h"
#include "algo/cnv/posterior.h"
#include "algo/cnv/random_variates.h"

class AllelicFraction;

class CopyRatioModeller {
 public:
  virtual ~CopyRatioModeller() = default;

  void initialize(const std::vector<JointSegment>& segments);
  void sample(Random48& rng, int numSamples, int numBurnIn);
  void sweep(Random48& rng);

  double sampleVariance(Random48& rng) const;
  double sampleOutlierProbability(Random48& rng) const;
  std::vector<double> sampleSegmentMeans(Random48& rng) const;
  std::vector<std::vector<bool>> sampleOutlierIndicators(Random48& rng) const;
  double varianceLogLikelihood(double v) const;
  double segmentMeanLogLikelihood(double mean, uint64_t segment) const;

  PosteriorSummary varianceSummary(double alpha = 0.05) const;
  PosteriorSummary outlierProbabilitySummary(double alpha = 0.05) const;
  std::vector<PosteriorSummary> segmentMeanSummaries(double alpha = 0.05) const;

  std::vector<double> segmentMeans;
  std::vector<std::vector<bool>> outlierIndicators;
  double variance = 0;
  double outlierProbability = 0;
  std::vector<std::vector<double>> segmentMeanSamples;
  std::vector<std::vector<std::vector<bool>>> outlierIndicatorSamples;
  std::vector<double> varianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<JointSegment> segments;
  std::vector<std::vector<double>> coverage;
  double meanSegmentVariance = 0;
  double varianceWidth = 0;
  double minCoverage = 0;
  double maxCoverage = 0;
  double segmentMeanWidth = 0;
  double logOutlierDensity = 0;
  int32_t numTargets = 0;
};

class AllelicFractionModeller {
 public:
  virtual ~AllelicFractionModeller() = default;

  // Reruns data's maximum-likelihood fit over its current segments.
  void initialize(const std::vector<JointSegment>& segments, AllelicFraction& data);
  void sample(Random48& rng, int numSamples, int numBurnIn);
  void sweep(Random48& rng);

  double sampleMeanBias(Random48& rng) const;
  double sampleBiasVariance(Random48& rng) const;
  double sampleOutlierProbability(Random48& rng) const;
  std::vector<double> sampleMinorFractions(Random48& rng) const;

  PosteriorSummary meanBiasSummary(double alpha = 0.05) const;
  PosteriorSummary biasVarianceSummary(double alpha = 0.05) const;
  PosteriorSummary outlierProbabilitySummary(double alpha = 0.05) const;
  std::vector<PosteriorSummary> minorFractionSummaries(double alpha = 0.05) const;

  double meanBias = 0;
  double biasVariance = 0;
  double outlierProbability = 0;
  std::vector<double> minorFractions;
  std::vector<double> meanBiasSamples;
  std::vector<double> biasVarianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<std::vector<double>> minorFractionSamples;
  std::vector<JointSegment> segments;
  AllelicFraction* data = nullptr;
  double meanBiasWidth = 0;
  double biasVarianceWidth = 0;
  double outlierProbabilityWidth = 0;
  std::vector<double> minorFractionWidths;
};

// Similar under threshold t: either mode NaN, or the modes closer than t
// times either interval's width.
bool similarSummaries(const PosteriorSummary& a, const PosteriorSummary& b, double t);
// The inverse-variance combination of two summaries (half-widths as standard
// deviations) with a one-deviation interval; a NaN mode defers to the other.
// The percentiles of a combination are NaN.
PosteriorSummary combineSummaries(const PosteriorSummary& k, const PosteriorSummary& c);

class ACNVModeller {
 public:
  ACNVModeller(AllelicFraction* data, const std::vector<JointSegment>& segments, int numCopyRatioSamples,
               int numCopyRatioBurnIn, int numAlleleFractionSamples, int numAlleleFractionBurnIn);
  virtual ~ACNVModeller() = default;

  void fit();
  void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
  // <prefix>.seg, <prefix>.af.param and <prefix>.cr.param. Throws
  // std::runtime_error "Failed to open file <path>" or "Failed to write file
  // <path>"; then none of the three is left.
  void writeResults(const std::string& outputPrefix, const std::string& sampleName) const;
  size_t segmentCount() const { return segments.size(); }

  std::vector<JointSegment> segments;
  AllelicFraction* data;
  Random48 rng{42};
  int32_t numCopyRatioSamples;
  int32_t numCopyRatioBurnIn;
  int32_t numAlleleFractionSamples;
  int32_t numAlleleFractionBurnIn;
  std::vector<PosteriorSummary> copyRatioSummaries;
  std::vector<PosteriorSummary> alleleFractionSummaries;
  CopyRatioModeller copyRatioModeller;
  AllelicFractionModeller alleleFractionModeller;
};
