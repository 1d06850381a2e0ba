// The coverage matrix of copy-number analysis: one row per target, one column
// per sample, with the target record of each row, the name of each column and
// per-target and per-sample medians recomputed only when stale; and the
// quality control that cleans normal coverage before a panel is built.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/cnv/matrix.h"
#include "readdata/ref/interval.h"

class PanelOfNormals;

class TargetWeightMatrix : public Matrix {
 public:
  // Zeros; both median lists zero and valid.
  TargetWeightMatrix(int numTargets, int numSamples);
  // Adopts the row arrays (each numSamples long); medians stale.
  TargetWeightMatrix(int numTargets, int numSamples, std::vector<std::unique_ptr<double[]>> rows);
  // Copies m and computes both median lists.
  explicit TargetWeightMatrix(const RowMajorMatrix& m);

  // Own rows; medians copied when valid; names and targets shared.
  std::unique_ptr<TargetWeightMatrix> clone() const;

  double get(int row, int col) const override { return rowData[size_t(row)][size_t(col)]; }
  void set(int row, int col, double value) override;
  std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
  std::unique_ptr<double[]> toRowMajorArray() const override;
  std::unique_ptr<double[]> toColumnMajorArray() const override;

  // "all", "row" or "column"; any other text does nothing.
  void computeMedians(const char* which);
  std::vector<double> getTargetMedians();
  std::vector<double> getSampleMedians();

  void removeTarget(int i);
  void removeSample(int j);
  void removeSampleByName(const char* name);
  // Strictly ascending row indices.
  void removeTargets(const std::vector<int>& rowsToRemove);
  // Rows follow newTargets by target name; names not found get zero rows.
  void reorderTargets(const std::vector<const TargetInterval*>& newTargets);
  // other: at least as many rows, same target order.
  void appendSamples(const TargetWeightMatrix& other);
  bool matchTargets(const std::vector<const TargetInterval*>& list, bool ordered) const;

  // The read-count table: title lines, a header naming every sample, one
  // line per target; whole numbers are written exactly, others "%g".
  void writeReadCounts(const char* path) const;

  std::unique_ptr<double[]> sampleColumn(int j) const;
  std::unique_ptr<double[]> targetRow(int i) const;

  // Stage 2 of the quality control, in place.
  void qualityControl(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                      double outlierMedianSamplePercentile, double truncatePercentile);
  // The panel built from this quality-controlled, log-normalised matrix;
  // numEigenSamples <= 0 picks the count automatically.
  std::unique_ptr<PanelOfNormals> createPanel(int numEigenSamples) const;

  std::vector<std::unique_ptr<double[]>> rowData;
  std::vector<double> targetMedians;
  std::vector<double> sampleMedians;
  bool targetMediansValid = false;
  bool sampleMediansValid = false;
  std::vector<const char*> sampleNames;
  std::vector<const TargetInterval*> targets;
};

std::vector<double> columnMeans(const TargetWeightMatrix& m);

// Stage 1 of the quality control: rounds, drops low-median targets, divides
// each target by its median; returns the medians of the remaining targets.
std::vector<double> filterLowMedianTargets(TargetWeightMatrix& normals, double minMedianTargetPercentile);

struct TangentNormalResult;
// Stage 3: names of samples whose coverage on some contig departs from the
// others, in the order found.
std::vector<const char*> findSuspiciousSamples(const TangentNormalResult& result);
