/*
 * Exercises the matrix storage classes and the SVD wrapper. The matrix tests use small hand-worked
 * inputs whose results are compared exactly, and cover element order, error messages, arithmetic
 * and row spread. The SVD tests call decompose first, because pseudoInverse and reduceRank work
 * from its factors and return false without them. The last test takes a large random matrix
 * through the pseudo-inverse, checks it by multiplying back, then passes both matrices as text to
 * a Python script.
 */
#include "algo/cnv/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/lcg_random.h"
#include "test_paths.h"

namespace {

// Returns a new[] array holding a copy of v. No test deletes it; each result goes straight into a
// matrix constructor.
double* newArray(std::vector<double> v) {
  double* a = new double[v.size()];
  std::copy(v.begin(), v.end(), a);
  return a;
}

// Passes only if fn throws std::invalid_argument with exactly this text. An exception of another
// type is not caught here and fails the test through gtest.
template <typename Fn>
void expectInvalid(Fn fn, const char* message) {
  try {
    fn();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(Matrix, StorageFormsAgree) {
  RowMajorMatrix r(2, 3, newArray({1, 2, 3, 4, 5, 6}));
  auto col = r.toColumnMajorArray();
  // Column-major order walks down each column in turn: (1,4), (2,5), (3,6).
  EXPECT_EQ(std::vector<double>(col.get(), col.get() + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  auto t = r.transpose();
  ASSERT_EQ(t->rows, 3);
  ASSERT_EQ(t->cols, 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(t->get(i, j), r.get(j, i));

  ColumnMajorMatrix c(r);
  EXPECT_EQ(std::vector<double>(c.data(), c.data() + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  auto rm = c.toRowMajorArray();
  EXPECT_EQ(std::vector<double>(rm.get(), rm.get() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto rows = c.toRowArrays();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][2], 6);
  auto rows2 = r.toRowArrays();
  EXPECT_EQ(rows2[1][0], 4);
}

TEST(Matrix, IndexAndDimensionErrors) {
  RowMajorMatrix a(2, 3, newArray({1, 2, 3, 4, 5, 6}));
  ColumnMajorMatrix c(a);
  const char* idx = "Row/Column index exceeds the matrix dimension.";
  expectInvalid([&] { a.get(2, 0); }, idx);
  expectInvalid([&] { a.set(0, 3, 1); }, idx);
  expectInvalid([&] { c.get(-1, 0); }, idx);
  expectInvalid([&] { c.set(0, -1, 0); }, idx);

  // The sevens are a sentinel: none of the rejected calls below may have changed out by the time
  // it throws.
  RowMajorMatrix out(2, 3, newArray({7, 7, 7, 7, 7, 7}));
  const char* dim = "Invalid matrix dimension.";
  // A 2x3 by 2x3 product has inner sizes 3 and 2. The next two calls break the right operand's
  // shape and then the output's.
  expectInvalid([&] { a.multiply(a, out); }, dim);
  RowMajorMatrix small(2, 2, newArray({0, 0, 0, 0}));
  expectInvalid([&] { a.subtract(small, out); }, dim);
  expectInvalid([&] { a.add(a, small); }, dim);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.data()[i], 7) << "written before the check";
}

TEST(Matrix, Arithmetic) {
  RowMajorMatrix a(2, 3, newArray({1, 2, 3, 4, 5, 6}));
  ColumnMajorMatrix b(3, 2, newArray({1, 0, 2, 0, 1, 3}));  // rows (1,0), (0,1), (2,3)
  RowMajorMatrix p(2, 2);
  a.multiply(b, p);
  // For example, the first entry is 1*1 + 2*0 + 3*2 = 7 and the last is 4*0 + 5*1 + 6*3 = 23.
  EXPECT_EQ(std::vector<double>(p.data(), p.data() + 4), (std::vector<double>{7, 11, 16, 23}));

  ColumnMajorMatrix d(a);
  a.subtract(d, d);  // out may be the right operand
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.data()[i], 0);
  RowMajorMatrix s(2, 3);
  a.add(a, s);
  EXPECT_EQ(s.get(1, 2), 12);
}

TEST(Matrix, RowVariances) {
  RowMajorMatrix a(2, 4, newArray({1, 2, 3, 4, 5, 5, 5, 5}));
  auto sd = a.rowVariances(true);
  auto var = a.rowVariances(false);
  // For 1, 2, 3, 4 the squared deviations from 2.5 sum to 5; dividing by n - 1 = 3 and taking the
  // root gives 1.29099. Passing false yields the square of that.
  EXPECT_EQ(sd[0], 1.2909944487358056);
  EXPECT_EQ(var[0], 1.2909944487358056 * 1.2909944487358056);
  EXPECT_EQ(sd[1], 0);
  RowMajorMatrix one(1, 1, newArray({3}));
  // With one column, n - 1 is 0, so the spread is undefined and comes out as NaN.
  EXPECT_TRUE(std::isnan(one.rowVariances(true)[0]));
}

TEST(Svd, JobLettersAndRankChoice) {
  double a[] = {1, 2, 3, 4};
  svdMatrix bad(2, 2);
  EXPECT_FALSE(bad.decompose(a, 'A', 'S', true));
  EXPECT_FALSE(bad.decompose(a, 'S', 'x', true));
  EXPECT_FALSE(bad.pseudoInverse());  // no factors yet

  // Singular values 3, 2, 1 (a diagonal matrix): threshold 1.4 keeps two.
  double diag[] = {3, 0, 0, 0, 2, 0, 0, 0, 1};
  svdMatrix s(3, 3);
  ASSERT_TRUE(s.decompose(diag, 'S', 'S', true));
  EXPECT_EQ(diag[0], 3);  // copyInput keeps the input
  EXPECT_EQ(std::vector<double>(s.singularValues, s.singularValues + 3), (std::vector<double>{3, 2, 1}));
  // Zero asks for the threshold choice. Any other rank is capped at the number of singular values,
  // so 7 gives 3. Going from 2 back up to 3 shows that a reduction does not discard the full
  // factors.
  ASSERT_TRUE(s.reduceRank(0));
  EXPECT_EQ(s.eigenCount, 2);
  ASSERT_TRUE(s.reduceRank(7));
  EXPECT_EQ(s.eigenCount, 3);
  ASSERT_TRUE(s.reduceRank(1));
  EXPECT_EQ(s.eigenCount, 1);
  // Singular vectors are determined only up to sign, so only the magnitude is compared.
  EXPECT_EQ(std::fabs(s.reduced[0]), 3);

  svdMatrix n(3, 3);
  // With 'N' for both jobs the decomposition succeeds but keeps no vectors, so neither later step
  // has anything to work from.
  ASSERT_TRUE(n.decompose(diag, 'N', 'N', true));
  EXPECT_EQ(n.u, nullptr);
  EXPECT_FALSE(n.pseudoInverse());
  EXPECT_FALSE(n.reduceRank(2));
}

TEST(Svd, PseudoInverseOfSquareMatrixIsItsInverse) {
  double a[] = {4, 2, 7, 6};  // column-major [[4, 7], [2, 6]], det 10
  svdMatrix s(2, 2);
  ASSERT_TRUE(s.decompose(a, 'S', 'S', false));
  ASSERT_TRUE(s.pseudoInverse());
  const double inverse[] = {0.6, -0.2, -0.7, 0.4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.pinv[i], inverse[i], 1e-14);
  // A caller that takes an array clears its flag; release leaves it alone.
  double* taken = s.pinv;
  s.ownsPinv = false;
  s.release();
  EXPECT_EQ(s.pinv, nullptr);
  EXPECT_NEAR(taken[0], 0.6, 1e-14);
  delete[] taken;
}

// A tall random matrix (a panel's shape): A A+ A = A, and A+ agrees with
// numpy's pseudo-inverse computed independently.
TEST(Svd, PseudoInverseOfTallRandomMatrix) {
  const int m = 2000, n = 40;
  LcgRandom rng(7);
  std::vector<double> a(size_t(m) * n);  // column-major
  for (double& x : a) x = rng.nextDouble() * 2 - 1;
  svdMatrix s(m, n);
  ASSERT_TRUE(s.decompose(a.data(), 'S', 'S', true));
  ASSERT_TRUE(s.pseudoInverse());

  ColumnMajorMatrix A(m, n, newArray(a)), P(n, m), AP(m, m), APA(m, n);
  // The plain copy works because pinv is n x m in column-major order, the same layout as P.
  std::copy(s.pinv, s.pinv + size_t(n) * m, P.data());
  // A (A+ A) is cheaper than (A A+) A and equal in exact arithmetic.
  ColumnMajorMatrix PA(n, n);
  P.multiply(A, PA);
  A.multiply(PA, APA);
  double maxDiff = 0, maxA = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    maxDiff = std::max(maxDiff, std::fabs(APA.data()[i] - a[i]));
    maxA = std::max(maxA, std::fabs(a[i]));
  }
  EXPECT_LE(maxDiff / maxA, 1e-9);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cnv_pinv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The fatal assertions return from this lambda only, not from the test. Seventeen significant
  // digits let each double be read back exactly.
  auto write = [](const std::filesystem::path& path, const Matrix& mat) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < mat.rows; ++i)
      for (int j = 0; j < mat.cols; ++j) std::fprintf(f, "%.17g%c", mat.get(i, j), j + 1 == mat.cols ? '\n' : ' ');
    ASSERT_EQ(std::fclose(f), 0);
  };
  write(dir / "a.txt", A);
  write(dir / "pinv.txt", P);
  const std::string cmd = std::string("/usr/bin/python3 ") + QV_SRC_DIR + "/tests/algo/cnv/pinv_check.py " +
                          (dir / "a.txt").string() + " " + (dir / "pinv.txt").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::filesystem::remove_all(dir);
}

}  // namespace
