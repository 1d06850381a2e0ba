/*
 * Implements the two storage layouts of a dense matrix, the arithmetic shared between them, and a
 * singular value decomposition with its derived results. Arithmetic reads and writes through the
 * virtual get and set, so operands of different layouts combine, while the bulk copies work on the
 * raw buffer where the layouts agree. In svdMatrix, decompose must succeed first: it fills the
 * factors that pseudoInverse and reduceRank read. A null factor pointer means that the factor was
 * not computed, and each array carries its own ownership flag.
 */
#include "algo/cnv/matrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/lapack.h"

namespace {

const char kIndexError[] = "Row/Column index exceeds the matrix dimension.";
const char kDimensionError[] = "Invalid matrix dimension.";

}  // namespace

void Matrix::checkIndex(int row, int col) const {
  if (row < 0 || row >= rows || col < 0 || col >= cols) throw std::invalid_argument(kIndexError);
}

// A 2 x 3 matrix times a 3 x 4 one needs a 2 x 4 out. out must be a different matrix from both
// operands, because its elements are written while the inputs are still needed for later sums.
void Matrix::multiply(const Matrix& b, Matrix& out) const {
  if (rows != out.rows || b.rows != cols || b.cols != out.cols) throw std::invalid_argument(kDimensionError);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < out.cols; ++j) {
      double sum = 0.0;
      for (int t = 0; t < cols; ++t) sum += get(i, t) * b.get(t, j);
      out.set(i, j, sum);
    }
}

void Matrix::subtract(const Matrix& b, Matrix& out) const {
  if (rows != b.rows || cols != b.cols || rows != out.rows || cols != out.cols)
    throw std::invalid_argument(kDimensionError);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out.set(i, j, get(i, j) - b.get(i, j));
}

// Each element is read before the same position is written, so out may be either operand.
void Matrix::add(const Matrix& b, Matrix& out) const {
  if (rows != b.rows || cols != b.cols || rows != out.rows || cols != out.cols)
    throw std::invalid_argument(kDimensionError);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out.set(i, j, b.get(i, j) + get(i, j));
}

// ---- RowMajorMatrix

RowMajorMatrix::RowMajorMatrix(int rows, int cols, double* data)
    : Matrix(rows, cols), data_(data ? data : new double[size_t(rows) * size_t(cols)]) {}

double RowMajorMatrix::get(int row, int col) const {
  checkIndex(row, col);
  // Widening row first makes the whole product size_t arithmetic, so large matrices do not
  // overflow int.
  return data_[size_t(row) * cols + col];
}

void RowMajorMatrix::set(int row, int col, double value) {
  checkIndex(row, col);
  data_[size_t(row) * cols + col] = value;
}

std::vector<std::unique_ptr<double[]>> RowMajorMatrix::toRowArrays() const {
  std::vector<std::unique_ptr<double[]>> out(rows);
  for (int i = 0; i < rows; ++i) {
    out[i].reset(new double[cols]);
    // Rows are contiguous in this layout, so each one is copied as a block.
    std::copy(data_.get() + size_t(i) * cols, data_.get() + size_t(i + 1) * cols, out[i].get());
  }
  return out;
}

std::unique_ptr<double[]> RowMajorMatrix::toRowMajorArray() const {
  const size_t n = size_t(rows) * cols;
  std::unique_ptr<double[]> out(new double[n]);
  std::copy(data_.get(), data_.get() + n, out.get());
  return out;
}

std::unique_ptr<double[]> RowMajorMatrix::toColumnMajorArray() const {
  std::unique_ptr<double[]> out(new double[size_t(rows) * cols]);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out[i + size_t(j) * rows] = get(i, j);
  return out;
}

std::unique_ptr<RowMajorMatrix> RowMajorMatrix::transpose() const {
  // The column-major layout of a matrix is the row-major layout of its transpose, so the new
  // matrix adopts the buffer unchanged. Element (1, 0) of a 2 x 3 matrix lands in slot 1, which
  // the 3 x 2 result reads as (0, 1). release() hands over ownership; without it the buffer would
  // be freed twice.
  return std::make_unique<RowMajorMatrix>(cols, rows, toColumnMajorArray().release());
}

std::unique_ptr<double[]> RowMajorMatrix::rowVariances(bool standardDeviation) const {
  std::unique_ptr<double[]> out(new double[rows]);
  for (int i = 0; i < rows; ++i) {
    const double* row = data_.get() + size_t(i) * cols;
    double sum = 0.0;
    for (int j = 0; j < cols; ++j) sum += row[j];
    const double mean = sum / cols;
    double sq = 0.0;
    for (int j = 0; j < cols; ++j) {
      const double d = row[j] - mean;
      sq += d * d;
    }
    // The row 2, 4, 6 has mean 4 and squares summing to 8, so 8 / 2 = 4 and the deviation is 2.
    // With a single column this is 0 / 0, which gives NaN.
    const double sd = std::sqrt(sq / (cols - 1));
    // The variance is the rounded deviation squared again, so its last bits can differ from sq /
    // (cols - 1).
    out[i] = standardDeviation ? sd : sd * sd;
  }
  return out;
}

// ---- ColumnMajorMatrix

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, double* data)
    : Matrix(rows, cols), data_(data ? data : new double[size_t(rows) * size_t(cols)]) {}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& m)
    : Matrix(m.rows, m.cols), data_(new double[size_t(m.rows) * size_t(m.cols)]) {
  // Reading through get accepts a source of either layout and leaves this matrix with its own
  // copy.
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) data_[i + size_t(j) * rows] = m.get(i, j);
}

double ColumnMajorMatrix::get(int row, int col) const {
  checkIndex(row, col);
  return data_[row + size_t(col) * rows];
}

void ColumnMajorMatrix::set(int row, int col, double value) {
  checkIndex(row, col);
  data_[row + size_t(col) * rows] = value;
}

std::vector<std::unique_ptr<double[]>> ColumnMajorMatrix::toRowArrays() const {
  std::vector<std::unique_ptr<double[]>> out(rows);
  for (int i = 0; i < rows; ++i) {
    out[i].reset(new double[cols]);
    // Neighbours in a row lie rows elements apart here, so a block copy would not work.
    for (int j = 0; j < cols; ++j) out[i][j] = get(i, j);
  }
  return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toRowMajorArray() const {
  std::unique_ptr<double[]> out(new double[size_t(rows) * cols]);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out[size_t(i) * cols + j] = get(i, j);
  return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toColumnMajorArray() const {
  const size_t n = size_t(rows) * cols;
  std::unique_ptr<double[]> out(new double[n]);
  std::copy(data_.get(), data_.get() + n, out.get());
  return out;
}

// ---- svdMatrix

svdMatrix::svdMatrix(int rows, int cols) : rows(rows), cols(cols), rankBound(std::min(rows, cols)) {}

svdMatrix::~svdMatrix() { release(); }

void svdMatrix::release() {
  auto drop = [](double*& p, bool owns) {
    if (owns) delete[] p;
    // The pointer is cleared even when the array belongs to someone else, so a second release, or
    // the destructor after it, deletes only null.
    p = nullptr;
  };
  drop(singularValues, ownsSingularValues);
  drop(u, ownsU);
  drop(vt, ownsVt);
  drop(pinv, ownsPinv);
  drop(reduced, ownsReduced);
}

bool svdMatrix::decompose(double* a, char jobu, char jobvt, bool copyInput) {
  // Refused before anything is replaced, so the results of an earlier call survive bad job
  // letters.
  if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return false;
  const size_t m = size_t(rows), n = size_t(cols), k = size_t(rankBound);
  auto replace = [](double*& p, bool& owns, size_t count) {
    if (owns) delete[] p;
    // A count of 0 leaves the pointer null, the mark of a factor not asked for. The callers below
    // pass at least 1 for a wanted array, so even an empty matrix gets a non-null one.
    p = count ? new double[count] : nullptr;
    owns = true;
  };
  replace(singularValues, ownsSingularValues, std::max<size_t>(k, 1));
  replace(u, ownsU, jobu == 'S' ? std::max<size_t>(m * k, 1) : 0);
  replace(vt, ownsVt, jobvt == 'S' ? std::max<size_t>(k * n, 1) : 0);

  std::unique_ptr<double[]> copy;
  double* input = a;
  if (copyInput) {
    copy.reset(new double[m * n]);
    std::copy(a, a + m * n, copy.get());
    input = copy.get();
  }
  // LAPACK insists on leading dimensions of at least 1, even for empty input.
  const int lda = std::max(rows, 1), ldu = std::max(rows, 1), ldvt = std::max(rankBound, 1);
  // With job 'N' LAPACK does not touch the factor, but the argument still gets a valid address.
  double dummy = 0.0;
  double* uArg = u ? u : &dummy;
  double* vtArg = vt ? vt : &dummy;
  int info = 0;
  double query = 0.0;
  int lwork = -1;
  // An lwork of -1 asks only for the best workspace size, returned in query; the input is not
  // decomposed yet. The trailing ones are the lengths of the two job strings, which Fortran takes
  // as hidden arguments.
  dgesvd_(&jobu, &jobvt, &rows, &cols, input, &lda, singularValues, uArg, &ldu, vtArg, &ldvt, &query, &lwork,
          &info, 1, 1);
  if (info != 0) return false;
  lwork = std::max(int(query), 1);
  std::unique_ptr<double[]> work(new double[size_t(lwork)]);
  dgesvd_(&jobu, &jobvt, &rows, &cols, input, &lda, singularValues, uArg, &ldu, vtArg, &ldvt, work.get(), &lwork,
          &info, 1, 1);
  // A positive info means that the iteration did not converge. The arrays are allocated by then,
  // so only the return value tells whether they hold a result.
  return info == 0;
}

bool svdMatrix::pseudoInverse() {
  const size_t m = size_t(rows), n = size_t(cols), k = size_t(rankBound);
  // The size depends on rows and cols alone, so a buffer from an earlier call fits and is
  // overwritten.
  if (!pinv) {
    pinv = new double[std::max<size_t>(n * m, 1)];
    ownsPinv = true;
  }
  if (!u || !vt) return false;
  // pinv[j + i n] = sum over t of (vt[t + j k] / s[t]) * u[i + t m], from 0.0
  // in rising t. The quotients are formed once, laid out so that column i of
  // pinv is swept contiguously for each t; every element still adds the same
  // products in the same order, so the values are those of the plain triple
  // loop.
  std::unique_ptr<double[]> scaled(new double[std::max<size_t>(n * k, 1)]);
  for (size_t t = 0; t < k; ++t)
    for (size_t j = 0; j < n; ++j) scaled[j + t * n] = vt[t + j * k] / singularValues[t];
  for (size_t i = 0; i < m; ++i) {
    double* col = pinv + i * n;
    std::fill(col, col + n, 0.0);
    for (size_t t = 0; t < k; ++t) {
      const double ui = u[i + t * m];
      const double* s = scaled.get() + t * n;
      for (size_t j = 0; j < n; ++j) col[j] += s[j] * ui;
    }
  }
  return true;
}

bool svdMatrix::reduceRank(int numEigenSamples) {
  int k = 0;
  if (numEigenSamples > 0) {
    // Asking for 10 when rankBound is 4 gives 4, so the copy below stays within the columns of u.
    k = std::min(numEigenSamples, rankBound);
  } else if (rankBound > 0 && singularValues) {
    double sum = 0.0;
    for (int t = 0; t < rankBound; ++t) sum += singularValues[t];
    // LAPACK returns the singular values in descending order, so the count can stop at the first
    // one not above the threshold. Values 10, 6, 2 have mean 6 and threshold 4.2, which keeps two.
    const double threshold = 0.7 * (sum / rankBound);
    while (k < rankBound && singularValues[k] > threshold) ++k;
  }
  // Set before the factors are checked, so the count is available from singular values alone,
  // although the call then returns false.
  eigenCount = k;
  if (!u || !singularValues) return false;
  if (ownsReduced) delete[] reduced;
  // The size depends on k, which can change between calls, so the buffer is allocated anew each
  // time.
  reduced = new double[std::max<size_t>(size_t(rows) * size_t(k), 1)];
  ownsReduced = true;
  for (int c = 0; c < k; ++c)
    for (int i = 0; i < rows; ++i) reduced[i + size_t(c) * rows] = u[i + size_t(c) * rows] * singularValues[c];
  return true;
}
