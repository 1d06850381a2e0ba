// Dense matrices of doubles for coverage data and panels of normals, and the
// singular value decomposition (LAPACK dgesvd) with the pseudo-inverse and
// the rank reduction derived from it.
//
// Arithmetic goes through the virtual accessors, so the storage forms mix
// freely; dimension and index errors raise std::invalid_argument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Matrix {
 public:
  Matrix(int rows, int cols) : rows(rows), cols(cols) {}
  virtual ~Matrix() = default;

  virtual double get(int row, int col) const = 0;
  virtual void set(int row, int col, double value) = 0;
  // Copies owned by the caller.
  virtual std::vector<std::unique_ptr<double[]>> toRowArrays() const = 0;
  virtual std::unique_ptr<double[]> toRowMajorArray() const = 0;
  virtual std::unique_ptr<double[]> toColumnMajorArray() const = 0;

  // out = this x b; out(i, j) sums this(i, t) * b(t, j) from 0.0 in rising t.
  void multiply(const Matrix& b, Matrix& out) const;
  // out = this - b element by element in row-major order; out may be b.
  void subtract(const Matrix& b, Matrix& out) const;
  // out = b + this.
  void add(const Matrix& b, Matrix& out) const;
  // Tab-separated text, "%g" per value: the header line when not empty, then
  // one line per row, led by its label and a tab when rowLabels has one.
  void writeTable(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const;

  int32_t rows;
  int32_t cols;

 protected:
  void checkIndex(int row, int col) const;
};

// Element (i, j) at data[i * cols + j].
class RowMajorMatrix : public Matrix {
 public:
  // Adopts `data` (allocated with new[]) when given, else allocates
  // rows * cols doubles without initialising them.
  RowMajorMatrix(int rows, int cols, double* data = nullptr);

  double get(int row, int col) const override;
  void set(int row, int col, double value) override;
  std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
  std::unique_ptr<double[]> toRowMajorArray() const override;
  std::unique_ptr<double[]> toColumnMajorArray() const override;

  std::unique_ptr<RowMajorMatrix> transpose() const;
  // Per row: the sample standard deviation (n - 1 denominator) or, when
  // standardDeviation is false, its square.
  std::unique_ptr<double[]> rowVariances(bool standardDeviation) const;

  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }

 private:
  std::unique_ptr<double[]> data_;
};

// Element (i, j) at data[i + j * rows].
class ColumnMajorMatrix : public Matrix {
 public:
  ColumnMajorMatrix(int rows, int cols, double* data = nullptr);
  explicit ColumnMajorMatrix(const Matrix& m);

  double get(int row, int col) const override;
  void set(int row, int col, double value) override;
  std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
  std::unique_ptr<double[]> toRowMajorArray() const override;
  std::unique_ptr<double[]> toColumnMajorArray() const override;

  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }

 private:
  std::unique_ptr<double[]> data_;
};

// One decomposition A = U S V^T of an m x n matrix, all arrays column-major.
// An array whose ownership flag is set is freed by release() (and the
// destructor); a caller that takes an array clears its flag first.
class svdMatrix {
 public:
  svdMatrix(int rows, int cols);
  virtual ~svdMatrix();
  svdMatrix(const svdMatrix&) = delete;
  svdMatrix& operator=(const svdMatrix&) = delete;

  // a: the m x n input, leading dimension m. jobu / jobvt: 'S' (thin factor)
  // or 'N' (none); any other letter fails before LAPACK is called. Without
  // copyInput LAPACK overwrites a.
  bool decompose(double* a, char jobu, char jobvt, bool copyInput);
  // pinv (n x m) = V S^-1 U^T with every singular value, however small.
  bool pseudoInverse();
  // reduced = U_k S_k; k = numEigenSamples capped at rankBound, or when it is
  // <= 0 the count of leading singular values above 0.7 x their mean.
  bool reduceRank(int numEigenSamples);
  void release();

  int32_t rows;
  int32_t cols;
  int32_t rankBound;
  int32_t eigenCount = 0;
  double* singularValues = nullptr;
  double* u = nullptr;
  double* vt = nullptr;
  double* pinv = nullptr;
  double* reduced = nullptr;
  bool ownsSingularValues = true;
  bool ownsU = true;
  bool ownsVt = true;
  bool ownsPinv = true;
  bool ownsReduced = true;
};
