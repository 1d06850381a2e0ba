// The panel of normals: built from a quality-controlled, log-normalised
// coverage matrix by two singular value decompositions, used to remove from
// a case what the normals explain (tangent normalisation), and stored as an
// HDF5 file for later calling runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/target_weight_matrix.h"

class PanelOfNormals {
 public:
  // Wraps the arrays (adopted; null ones allocate their own) and copies the
  // target list into rawTargets.
  PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples, double* pinv,
                 double* singularValues, double* reduced, double* reducedPinv,
                 const std::vector<const TargetInterval*>& targets);
  // Loads a panel file; the panel owns everything it read. Throws
  // std::invalid_argument when the file cannot be opened and
  // std::runtime_error for a missing or malformed dataset.
  explicit PanelOfNormals(const char* path);
  virtual ~PanelOfNormals();
  PanelOfNormals(const PanelOfNormals&) = delete;
  PanelOfNormals& operator=(const PanelOfNormals&) = delete;

  // Writes the whole panel to a temporary beside `path` and renames it into
  // place, so a failed save leaves neither a partial panel nor the
  // temporary. Throws std::runtime_error.
  void save(const char* path) const;
  // The nine diagnostic text files "<prefix>_inverse.txt" ... "_targetList.txt".
  void dump(const char* prefix) const;

  int32_t numTargets = 0;
  int32_t numSamples = 0;
  int32_t numSingularValues = 0;
  int32_t numEigenSamples = 0;
  std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
  std::unique_ptr<double[]> logNormalsSingularValues;
  std::unique_ptr<ColumnMajorMatrix> reducedPon;
  std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
  std::unique_ptr<double[]> targetVariances;
  std::vector<const TargetInterval*> rawTargets;
  std::vector<double> targetFactors;
  TargetWeightMatrix* fntControlMatrix = nullptr;
  TargetWeightMatrix* logNormals = nullptr;
  double version = 6.0;
  bool ownsData = false;

 private:
  // What a loaded panel owns: its two matrices, target records and texts.
  std::unique_ptr<TargetWeightMatrix> ownedFnt_, ownedLogNormals_;
  std::deque<TargetInterval> ownedTargets_;
  std::deque<std::string> ownedTexts_;
  void load(const char* path);
};

struct TangentNormalResult {
  TangentNormalResult() = default;
  TangentNormalResult(RowMajorMatrix* tangentNormal, RowMajorMatrix* betaHats, TargetWeightMatrix* input,
                      TargetWeightMatrix* preTangent)
      : tangentNormal(tangentNormal), betaHats(betaHats), input(input), preTangent(preTangent) {}
  ~TangentNormalResult();
  // "<prefix>.tn.tsv" (1-based starts, one column per case sample) and, at a
  // non-zero debug level, "<prefix>.betaHats.txt" and "<prefix>.preTangent.txt".
  void write(const char* prefix) const;
  TangentNormalResult(const TangentNormalResult&) = delete;
  TangentNormalResult& operator=(const TangentNormalResult&) = delete;

  RowMajorMatrix* tangentNormal = nullptr;
  RowMajorMatrix* betaHats = nullptr;
  TargetWeightMatrix* input = nullptr;
  TargetWeightMatrix* preTangent = nullptr;
};

// The case matrix holds factor-normalised depths in the order of the
// panel's logNormals targets; it is not changed.
std::unique_ptr<TangentNormalResult> tangentNormalize(const TargetWeightMatrix& cases, const PanelOfNormals& panel);
