// Circular binary segmentation of one sample's per-target signal: signal
// preparation (log2, contig runs, outlier smoothing, trimmed SD), the
// recursive change-point search with the hybrid tail probability and
// permutation tests stopped early by a sequential boundary, the two ways of
// undoing splits, the gain/loss calls and the segment result file.
//
// A segmentation draws only from its own generator, seeded with 25 at the
// start of every run, and handles contigs in name order, so the same input
// always gives the same segments. The stopping-boundary tables are shared by
// the process, one per (nperm, alpha, eta), each built once under a lock and
// never changed afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/random_variates.h"
#include "readdata/ref/interval.h"

class Segments;

// The header line of the segment result file.
extern const char kSegmentHeader[];

// The parameters every segment of a segmentation carries.
struct SegmentParameters {
  int32_t min_width = 2;
  double alpha = 0.01;
  int32_t nperm = 10000;
  std::string method = "hybrid";
  int32_t kmax = 25;
  int32_t nmin = 200;
  double eta = 0.05;
  double trim = 0.025;
  double undo_prune = 0.05;
  int32_t undo_SD = 3;
};

struct JointSegment;
class Segment;
using SegmentList = std::vector<std::unique_ptr<Segment>>;

// One stretch [start, end) of consecutive targets of one contig of the
// owner, and the working object of the change-point search.
class Segment {
 public:
  // Copies the owner's signal over [start, end) (no values when the owner
  // has no signal) and the owner's parameters.
  Segment(const std::string& contig, const Segments* owner, int32_t start, int32_t end);
  Segment(const Segment& other);
  Segment& operator=(const Segment&) = delete;
  virtual ~Segment() = default;

  // A fresh copy of the owner's signal unless only the end moves down.
  void setRange(int32_t a, int32_t b);
  // The copied value at owner index `index`; std::invalid_argument outside
  // [start, end) or without values.
  double value(int32_t index) const;

  // Cuts `seg` at its significant change points; the list is in position
  // order and never empty. The draws of `rng` follow the search order.
  static SegmentList findChangePoints(std::unique_ptr<Segment> seg, MTRandom& rng);

  // The best arc over all lengths as a new segment (values: the centred
  // values of the arc) with its statistic in F-ratio form. `values` must be
  // centred and `totalSS` set.
  std::unique_ptr<Segment> maxArcStatistic() const;
  // The F-ratio form of the best arc, or arc complement, of length
  // min_width ... kmax; needs count > 4 * kmax.
  double maxShortArcStatistic(int32_t kmax) const;
  // In-place shuffle drawing exactly `count` numbers.
  void permute(MTRandom& rng);
  // Permutation p-value of a change between the first l1 and the next l2 of
  // `values` (the segment's nperm rounds).
  double edgePValue(const double* values, int32_t l1, int32_t l2, MTRandom& rng) const;
  // Tail probability of the maximal statistic sqrt(T) = b for the hybrid
  // method.
  double tailProbability(double b) const;

  std::string contig;
  const Segments* owner;
  int32_t start;
  int32_t end;
  int32_t count;
  double statistic = -1;
  double totalSS = 0;
  std::vector<double> values;
  double mean = 0;
  double sum = 0;
  double median = 0;
  SegmentParameters params;
  bool hybrid = false;
  double delta = 0;
  int32_t gridSize = 100;
  double tolerance = 1e-6;
  int32_t call = 0;

 private:
  void centre();
  bool acceptedByPermutation(const Segment& arc, double b, MTRandom& rng) const;
};

// nu(x) of the tail probability's overshoot correction.
double overshootNu(double x, double tolerance);

// One stopping-boundary table: for z exceedances in total (z = 1 ... m) a
// slice of z entries at z(z - 1)/2; entry i is the number of permutations
// after which the test stops with at most i exceedances seen.
const std::vector<int32_t>& stoppingBoundary(int32_t nperm, double alpha, double eta);
// Bisection for one boundary entry (hypergeometric population N with r
// exceedances, at most k of them seen, level eta).
int32_t stoppingBoundaryPoint(int32_t lo, int32_t hi, int32_t r, int32_t N, int32_t k, double eta);
// Fills the z entries of `slice` for level eta and returns the probability
// that the boundary is crossed.
double boundaryCrossingProbability(int32_t N, int32_t z, int32_t* slice, double eta);

struct ContigRun {
  std::string name;
  int32_t count;
};

class Segments {
 public:
  // values may be null: the caller then installs `signal` itself.
  Segments(const std::vector<const TargetInterval*>& targets, const double* values);
  virtual ~Segments() = default;
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  void setParameters(int32_t min_width, int32_t nperm, int32_t kmax, int32_t nmin, const std::string& undo_splits,
                     double alpha, double eta, double trim, double undo_prune, double undo_SD);

  void prepare(bool smooth, bool toLog2);
  void toLog2();
  void buildContigRuns();
  void smoothOutliers();
  // trim < 0: the object's trim.
  double trimmedSD(double trim) const;
  // Selects (building it on first use) the table of this object's nperm,
  // alpha and eta.
  void buildStoppingBoundary();
  const std::vector<int32_t>& boundary() const { return *boundary_; }

  void segment();
  void prune(SegmentList& list) const;
  void undoBySD(SegmentList& list) const;
  void callSegments(double outlier_cutoff, double neutral_threshold);

  // The site-level segmentation rebuilt from joint records: one segment per
  // record over its site range, values from this object's signal, no mean
  // and no call.
  void rebuildFromSites(const std::vector<JointSegment>& records);
  // Joins neighbouring segments of one contig that are both called neutral;
  // the first one's mean stays.
  void mergeNeutralNeighbours();

  // The segment rows of one sample, contigs in contigOrder, below a header
  // (kSegmentHeader) the caller wrote: several samples share one file.
  void writeRows(FILE* f, const std::string& sample, const std::vector<std::string>& contigOrder) const;
  // Throws std::runtime_error on open or close failures.
  void writeResult(const std::string& path, const std::string& sample,
                   const std::vector<std::string>& contigOrder) const;

  int32_t probeCount;
  std::vector<const TargetInterval*> targets;
  const double* sourceValues;
  std::unique_ptr<double[]> signal;
  std::string name = "CNV";
  SegmentParameters params;
  int32_t outlierScale = 4;
  int32_t smoothingScale = 2;
  int32_t smoothingRegion = 10;
  double trimmedSd = 0;
  std::string undo_splits;
  SegmentList segments;
  std::vector<ContigRun> contigRuns;

 private:
  const std::vector<int32_t>* boundary_ = nullptr;
};

// Rebuilds a segmentation from a segment result file written for `sample`
// over the same targets. Throws std::invalid_argument when the file cannot
// be opened and std::runtime_error for a malformed or mismatching row.
std::unique_ptr<Segments> readSegmentResult(const std::string& sample, const std::string& path,
                                            const std::vector<const TargetInterval*>& targets,
                                            const double* values);
