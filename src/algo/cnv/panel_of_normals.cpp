/*
 * Builds a panel from a target-by-sample matrix and uses a panel to normalise case samples.
 * createPanel decomposes the matrix, keeps its pseudo-inverse, reduces its rank and decomposes the
 * reduced matrix again for a second pseudo-inverse. tangentNormalize needs just the reduced matrix
 * and that second pseudo-inverse: it projects each log-scaled case onto the panel and subtracts
 * the projection. Cases must have the panel's targets as rows.
 */
#include "algo/cnv/panel_of_normals.h"

#include <cmath>
#include <stdexcept>

// Takes over the arrays, which must be column-major in the shapes given here.
PanelOfNormals::PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples,
                               double* pinv, double* singularValues, double* reduced, double* reducedPinv,
                               const std::vector<const TargetInterval*>& targets)
    : numTargets(numTargets),
      numSamples(numSamples),
      numSingularValues(numSingularValues),
      numEigenSamples(numEigenSamples),
      logNormalsPinv(std::make_unique<ColumnMajorMatrix>(numSamples, numTargets, pinv)),
      logNormalsSingularValues(singularValues),
      reducedPon(std::make_unique<ColumnMajorMatrix>(numTargets, numEigenSamples, reduced)),
      reducedPonPinv(std::make_unique<ColumnMajorMatrix>(numEigenSamples, numTargets, reducedPinv)),
      rawTargets(targets) {}

PanelOfNormals::~PanelOfNormals() = default;

TangentNormalResult::~TangentNormalResult() {
  delete tangentNormal;
  delete betaHats;
  delete preTangent;
  delete input;
}

namespace {

const char kSvdFailed[] = "Failed to perform SVD on the target coverage matrix.";
const char kPinvFailed[] = "Failed to calculate pseudo-inverse.";

// Takes an array out of a decomposition: the decomposition no longer frees it.
double* take(double*& p, bool& owns) {
  double* out = p;
  owns = false;
  p = nullptr;
  return out;
}

}  // namespace

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::createPanel(int numEigenSamples) const {
  const int m = rows, n = cols;
  const int r = std::min(m, n);
  std::unique_ptr<double[]> a = toColumnMajorArray();
  svdMatrix first(m, n);
  // Written as a negated >= so that a NaN singular value fails as well.
  if (!first.decompose(a.get(), 'S', 'S', false) || !(std::fabs(first.singularValues[0]) >= 1e-9))
    throw std::runtime_error(kSvdFailed);
  a.reset();
  if (!first.pseudoInverse()) throw std::runtime_error(kPinvFailed);
  // Freed early, as nothing below reads it, and nulled so that it is not freed again.
  delete[] first.vt;
  first.vt = nullptr;
  if (!first.reduceRank(numEigenSamples)) throw std::runtime_error("Failed to get low rank target weight matrix.");
  const int k = first.eigenCount;
  svdMatrix second(m, k);
  if (!second.decompose(first.reduced, 'S', 'S', true) || !(std::fabs(second.singularValues[0]) >= 1e-9))
    throw std::runtime_error(kSvdFailed);
  if (!second.pseudoInverse()) throw std::runtime_error(kPinvFailed);
  // The singular values number min(m, n), not k, since they come from the full decomposition.
  return std::make_unique<PanelOfNormals>(m, n, r, k, take(first.pinv, first.ownsPinv),
                                          take(first.singularValues, first.ownsSingularValues),
                                          take(first.reduced, first.ownsReduced), take(second.pinv, second.ownsPinv),
                                          targets);
}

std::unique_ptr<TangentNormalResult> tangentNormalize(const TargetWeightMatrix& cases, const PanelOfNormals& panel) {
  constexpr double kFloor = -29.897352853986263;  // log2(1e-9)
  if (cases.rows != panel.numTargets) throw std::invalid_argument("Invalid matrix dimension.");
  std::unique_ptr<TargetWeightMatrix> c = cases.clone();
  const std::vector<double> means = columnMeans(*c);
  for (int i = 0; i < c->rows; ++i)
    for (int j = 0; j < c->cols; ++j) {
      // A value of half its column's mean becomes -1. Ratios below 1e-9 take the floor, as log2(0)
      // would be minus infinity.
      const double q = c->get(i, j) / means[size_t(j)];
      c->set(i, j, q < 1e-9 ? kFloor : std::log2(q));
    }
  c->computeMedians("column");
  const std::vector<double> medians = c->sampleMedians;
  for (int i = 0; i < c->rows; ++i)
    for (int j = 0; j < c->cols; ++j) c->set(i, j, c->get(i, j) - medians[size_t(j)]);
  // Zero depths take no part in the projection; they keep their floor value
  // in the pre-tangent and tangent-normal values.
  std::unique_ptr<TargetWeightMatrix> x = c->clone();
  // The margin of 1 allows for the median just subtracted: with a median of -0.5 a floored entry
  // is about -29.4, still below the limit of about -28.9.
  for (int i = 0; i < x->rows; ++i)
    for (int j = 0; j < x->cols; ++j)
      if (x->get(i, j) <= kFloor + 1) x->set(i, j, 0.0);
  const int k = panel.reducedPonPinv->rows;
  auto b = std::make_unique<RowMajorMatrix>(k, c->cols);
  panel.reducedPonPinv->multiply(*x, *b);
  auto q = std::make_unique<RowMajorMatrix>(panel.reducedPon->rows, c->cols);
  panel.reducedPon->multiply(*b, *q);
  // The projection is no longer needed, so the difference overwrites it and becomes the
  // tangent-normal result.
  c->subtract(*q, *q);
  auto result = std::make_unique<TangentNormalResult>();
  result->tangentNormal = q.release();
  result->betaHats = b.release();
  result->input = cases.clone().release();
  result->preTangent = c.release();
  return result;
}
