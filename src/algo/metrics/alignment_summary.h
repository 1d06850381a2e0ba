// The alignment summary: read counts, pass-filter and alignment fractions,
// base-level mismatch, error and indel rates, read length, pairing, strand
// balance, chimeras, adapter content and bad cycles, per read category.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics.h"

struct AlignmentSummaryParams {
  std::vector<std::string> adapterKmers;  // 16-base pieces and their reverse complements
  int32_t maxInsertSize = 100000;         // above it a pair is a chimera
};

// The 16-base pieces (at most one N each) of every adapter of at least 16
// bases, with their reverse complements, each once.
std::vector<std::string> buildAdapterKmers(const std::vector<std::string>& adapters);
// True when the read's first 16 bases differ from some k-mer in at most one place.
bool matchesAdapter(const char* bases, int32_t len, const std::vector<std::string>& kmers);

class AlignmentSummaryMetric : public ReadMetrics {
 public:
  explicit AlignmentSummaryMetric(const AlignmentSummaryParams* params) : params(params) {}

  void handleRead(Read* read, const char* ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int nType() const override { return 1; }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;
  int64_t readsUsed() const override { return totalReads; }

  const AlignmentSummaryParams* params;
  // Raw counters.
  int64_t adapterReads = 0, positiveStrandReads = 0, chimeraCandidates = 0, chimeras = 0;
  int64_t totalBases = 0, indelCount = 0, mismatchCount = 0;
  std::map<int32_t, int64_t> badCycleCounts;
  std::map<int64_t, int64_t> hqMismatchHistogram;
  // The output record.
  int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
  int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, readsAlignedInPairs = 0;
  int64_t badCycles = 0;
  double pctPfReads = 0, pctPfReadsAligned = 0, pfHqMedianMismatches = 0, pfMismatchRate = 0;
  double pfHqErrorRate = 0, pfIndelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
  double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
    params.adapterKmers = buildAdapterKmers(adapters);
  }
  ReadMetrics* create() const override { return createMetric(); }
  AlignmentSummaryMetric* createMetric() const { return new AlignmentSummaryMetric(&params); }

  AlignmentSummaryParams params;
};

using MultiCategoryAlignmentSummaryMetric = MultiCategoryReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

class MultiCategoryAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  explicit MultiCategoryAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : builder(adapters) {}
  ReadMetrics* create() const override { return new MultiCategoryAlignmentSummaryMetric(builder); }

  AlignmentSummaryMetricBuilder builder;
};

class AlignmentStat : public ReadMetricsAlgo {
 public:
  AlignmentStat(DriverContext* context, int argc, char** argv);
  static const std::vector<std::string>& defaultAdapters();
};
