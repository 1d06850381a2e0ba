/*
 * Tests the coverage matrix, its quality control, the search for suspicious samples, the building
 * of a panel with tangent normalisation, and the panel's HDF5 file. Matrices and panels refer to
 * targets and sample names by raw pointer, so the target lists built here have to outlive whatever
 * uses them. Many checks capture stderr and compare literal messages, some of which depend on the
 * global tncnv_debug_level; the code that raises it sets it back to 0 so that later tests start
 * quiet.
 */
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/panel_of_normals.h"
#include "algo/cnv/target_weight_matrix.h"
#include "test_tmp.h"

namespace {

// Owns target intervals and the contig names they point to. Both live in deques because push_back
// on a deque leaves existing elements where they are, so the addresses in ptrs and in each contig
// field stay valid as the list grows. A copy of this struct would still point into the source's
// storage.
struct Targets {
  std::deque<std::string> contigs;
  std::deque<TargetInterval> storage;
  std::vector<const TargetInterval*> ptrs;
  // Each call stores its own contig string, so equal contigs have different addresses and have to
  // be compared as text.
  void add(const std::string& contig, uint32_t begin, uint32_t end, const std::string& name) {
    contigs.push_back(contig);
    TargetInterval t;
    t.contig = contigs.back().c_str();
    t.begin = begin;
    t.end = end;
    t.name = name;
    storage.push_back(t);
    ptrs.push_back(&storage.back());
  }
  // n targets on contigs of `perContig` targets each.
  Targets(int n = 0, int perContig = 1 << 30) {
    // With perContig = 6, target 7 becomes t7 on chr2 with range 7099 to 7200. Positions go on
    // rising across contigs, and the default perContig puts every target on chr1.
    for (int i = 0; i < n; ++i)
      add("chr" + std::to_string(1 + i / perContig), uint32_t(99 + 1000 * i), uint32_t(200 + 1000 * i),
          "t" + std::to_string(i));
  }
};

// Outer entries are targets and inner ones samples. The first row sets the width, so there must be
// at least one row and none may be longer than the first.
std::unique_ptr<TargetWeightMatrix> fromRows(const std::vector<std::vector<double>>& rows) {
  auto m = std::make_unique<TargetWeightMatrix>(int(rows.size()), int(rows[0].size()));
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j) m->set(int(i), int(j), rows[i][j]);
  return m;
}

// Seeded normal noise made with the Box-Muller transform from raw mt19937 output, whose sequence
// for a given seed is laid down by the C++ standard.
struct PanelNoise {
  std::mt19937 g;
  explicit PanelNoise(uint32_t seed) : g(seed) {}
  // Adding 0.5 before dividing by 2^32 keeps the result strictly between 0 and 1, so the logarithm
  // in normal() is finite.
  double uniform() { return (double(g()) + 0.5) / 4294967296.0; }
  double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

TEST(TargetWeightMatrix, MediansRemovalsReorderAndMatch) {
  // Rows give the target medians and columns the sample medians.
  auto m = fromRows({{1, 2, 3}, {4, 5, 6}, {7, 8, 100}});
  m->computeMedians("all");
  EXPECT_EQ(m->targetMedians, (std::vector<double>{2, 5, 8}));
  m->set(0, 0, 50);
  // The name is matched exactly: "rows" leaves the target medians marked invalid, while "row"
  // below computes them. Row 0 is then 50, 2, 3 with median 3.
  m->computeMedians("rows");
  EXPECT_FALSE(m->targetMediansValid);
  m->computeMedians("row");
  EXPECT_EQ(m->targetMedians, (std::vector<double>{3, 5, 8}));
  EXPECT_FALSE(m->sampleMediansValid);
  // Column 0 now holds 50, 4, 7, hence its median of 7.
  m->computeMedians("column");
  EXPECT_EQ(m->sampleMedians, (std::vector<double>{7, 5, 6}));

  auto r = fromRows({{1, 2, 3}});
  // Columns after the removed one move left, so the old column 2 is read at index 1.
  r->removeSample(1);
  ASSERT_EQ(r->cols, 2);
  EXPECT_EQ(r->get(0, 0), 1);
  EXPECT_EQ(r->get(0, 1), 3);

  Targets ts(3);
  auto q = fromRows({{1, 1}, {2, 2}, {3, 3}});
  q->targets = ts.ptrs;
  Targets other;
  // The matrix takes the order and length of the new list. t2 comes first with its value 3, and t1
  // is dropped because the list does not name it.
  other.add("chr1", 2099, 2200, "t2");
  other.add("chr1", 99, 200, "t0");
  // A repeated target gets its values only once: row 1 receives those of t0 and row 2 is zero,
  // just like the unknown target in row 3.
  other.add("chr1", 99, 200, "t0");
  other.add("chr9", 5, 6, "missing");
  q->reorderTargets(other.ptrs);
  ASSERT_EQ(q->rows, 4);
  EXPECT_EQ(q->get(0, 0), 3);
  EXPECT_EQ(q->get(1, 1), 1);
  EXPECT_EQ(q->get(2, 0), 0);
  EXPECT_EQ(q->get(3, 1), 0);
  EXPECT_EQ(q->targets, other.ptrs);

  auto w = fromRows({{1}, {2}, {3}});
  w->targets = ts.ptrs;
  Targets shuffled;
  shuffled.add("chr1", 2099, 2200, "t2");
  shuffled.add("chr1", 99, 200, "t0");
  shuffled.add("chr1", 1099, 1200, "t1");
  // The flag asks for the same order as well as the same set of targets.
  EXPECT_FALSE(w->matchTargets(shuffled.ptrs, true));
  EXPECT_TRUE(w->matchTargets(shuffled.ptrs, false));
  EXPECT_TRUE(w->matchTargets(ts.ptrs, true));
  // ptrs points into storage, so the edit is seen through the list. The name still matches, which
  // shows that the coordinates are compared too.
  shuffled.storage[0].end = 2201;
  EXPECT_FALSE(w->matchTargets(shuffled.ptrs, false));

  // With no rows there is still one mean per column, and each is NaN instead of a division error
  // or an empty result.
  TargetWeightMatrix empty(0, 2);
  const std::vector<double> means = columnMeans(empty);
  ASSERT_EQ(means.size(), 2u);
  EXPECT_TRUE(std::isnan(means[0]) && std::isnan(means[1]));

  auto a = fromRows({{1, 2}, {3, 4}});
  auto b = fromRows({{5}, {6}, {7}});
  const char* names[] = {"A", "B", "C"};
  a->sampleNames = {names[0], names[1]};
  b->sampleNames = {names[2]};
  // The appended matrix has one row more than the receiver; its rows are taken by index, so the 6
  // in its row 1 lands in row 1.
  a->appendSamples(*b);
  EXPECT_EQ(a->cols, 3);
  EXPECT_EQ(a->get(1, 2), 6);
  // The name and its column go together. C moves to index 1, and its column now reads 5, 6.
  a->removeSampleByName("B");
  EXPECT_EQ(a->get(0, 1), 5);
  EXPECT_STREQ(a->sampleNames[1], "C");
  std::unique_ptr<double[]> col = a->sampleColumn(1);
  EXPECT_EQ(col[1], 6);
}

// Runs quality control on m itself and returns what it printed. The matrix may have fewer rows or
// columns afterwards.
std::string captureQc(TargetWeightMatrix& m, int debug, double a = 2, double b = 5, double c = 2.5, double d = 0.1) {
  tncnv_debug_level = debug;
  testing::internal::CaptureStderr();
  m.qualityControl(a, b, c, d);
  tncnv_debug_level = 0;
  return testing::internal::GetCapturedStderr();
}

TEST(CoverageQc, StagesOneAndTwo) {
  {
    // Rounding, then medians as factors.
    auto m = fromRows({{0.012345, 0.012345, 0.012345}, {2.34567, 2.34567, 2.34567}, {0.5, 0.5, 0.5}, {0, 0, 0}});
    // The capture is here only to keep the summary lines out of the test log; its text is
    // discarded.
    testing::internal::CaptureStderr();
    const std::vector<double> factors = filterLowMedianTargets(*m, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(factors.size(), 4u);
    // These small values come back with four significant digits, 0.012345 as 0.01235 and 2.34567
    // as 2.346, but that is no general rule: 199998.2 in the next block keeps all its digits.
    EXPECT_DOUBLE_EQ(factors[0], 0.01235);
    EXPECT_EQ(factors[1], 2.346);
    EXPECT_EQ(factors[2], 0.5);
    EXPECT_EQ(factors[3], 0.0);
    // The quotient is exactly 1 only because the values are rounded before the median is taken;
    // 2.34567 / 2.346 would fall short of it.
    EXPECT_EQ(m->get(1, 0), 1.0);
    // A row whose median is 0 stays 0 and does not turn into NaN through 0 / 0.
    EXPECT_EQ(m->get(3, 0), 0.0);
  }
  {
    // A target at the threshold, or below it by a relative 1e-5 or less,
    // stays (median percentile: 13 medians, the 7th is the threshold).
    std::vector<std::vector<double>> rows(13, std::vector<double>(3, 200000.0));
    for (double& v : rows[0]) v = 100000;
    // This row is 199996, a relative 2e-5 below the threshold, so it goes. The next is 199998.2,
    // only 0.9e-5 below, so it stays.
    for (double& v : rows[1]) v = 200000 * (1 - 2e-5);
    for (double& v : rows[2]) v = 200000 * (1 - 0.9e-5);
    auto m = fromRows(rows);
    // The lines naming single targets need level 2; the summary line also appears at level 0, as
    // the next block shows.
    tncnv_debug_level = 2;
    testing::internal::CaptureStderr();
    const std::vector<double> factors = filterLowMedianTargets(*m, 50);
    const std::string err = testing::internal::GetCapturedStderr();
    tncnv_debug_level = 0;
    EXPECT_EQ(m->rows, 11);
    // Two rows are gone, so the first factor belongs to what was row 2.
    EXPECT_EQ(factors[0], 199998.2);
    EXPECT_NE(err.find("Column medians: 200000, 200000, 200000, \nRemoving targets with low medians (threshold = 200000).\n"
                       "Remove target #0 with median = 100000.\nRemove target #1 with median = 199996.\n"
                       "Removed 2 out of 13 targets with low medians below threshold 200000.\n"),
              std::string::npos)
        << err;
  }
  {
    // More than a quarter of zero medians: threshold 0 removes nothing.
    auto m = fromRows({{0, 0}, {0, 0}, {0, 0}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}});
    // The percentile position is 9 * 25 / 100 = 2.25, between two zeros of the sorted medians, so
    // the threshold is 0 and no median lies below it.
    testing::internal::CaptureStderr();
    filterLowMedianTargets(*m, 25);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->rows, 8);
    EXPECT_NE(err.find("Removed 0 out of 8 targets with low medians below threshold 0.\n"), std::string::npos);
  }
  // Samples with too many zeros: 100 targets, 2% -> at most 2 zeros; 101 -> 3.
  for (int targets : {100, 101}) {
    // The limit is rounded up: 2% of 101 is 2.02, which allows 3 zeros. The same sample with 3
    // zeros is thus removed at 100 targets and kept at 101.
    std::vector<std::vector<double>> rows(size_t(targets), std::vector<double>(4, 1.0));
    // The filler runs from 1.000 to 1.010 and is never zero, so only the zeros placed below are
    // counted.
    for (int i = 0; i < targets; ++i)
      for (int j = 0; j < 4; ++j) rows[size_t(i)][size_t(j)] = 1.0 + 0.001 * ((i * 7 + j * 3) % 11);
    rows[0][1] = rows[1][1] = 0;                 // sample 1: 2 zeros
    rows[2][2] = rows[3][2] = rows[4][2] = 0;    // sample 2: 3 zeros
    auto m = fromRows(rows);
    const char* names[] = {"s0", "s1", "s2", "s3"};
    m->sampleNames.assign(names, names + 4);
    const std::string err = captureQc(*m, 0, 2, 100, 0, 0);
    if (targets == 100) {
      EXPECT_EQ(m->cols, 3);
      EXPECT_NE(err.find("Removed 1 out of 4 samples with too many zeros (>2).\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(m->cols, 4);
      EXPECT_NE(err.find("Removed 0 out of 4 samples with too many zeros (>3).\n"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("Remove samples with too many zeros."), std::string::npos);
  }
  {
    // Extreme sample medians are strict; all-equal values are not truncated;
    // level 1 and 2 lines only at their levels.
    std::vector<std::vector<double>> rows(20, std::vector<double>(5, 2.0));
    auto m = fromRows(rows);
    const char* names[] = {"a", "b", "c", "d", "e"};
    m->sampleNames.assign(names, names + 5);
    const std::string err = captureQc(*m, 1);
    EXPECT_EQ(m->cols, 5);
    EXPECT_NE(err.find("Removed 0 out of 5 samples with extreme medians (>2 or <2).\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Truncated 0 elements outside the bound [2, 2].\n"), std::string::npos);
    EXPECT_NE(err.find("Remove samples with extreme median (2 - 2).\n"), std::string::npos);
    // Each value divided by its sample median is 1 and its log2 is 0, so there is nothing left to
    // subtract and the matrix ends as zeros.
    EXPECT_NE(err.find("subtract all matrix values with median of colMedians 0.\n"), std::string::npos);
    EXPECT_EQ(err.find("Set element"), std::string::npos);
    for (int i = 0; i < m->rows; ++i) EXPECT_EQ(m->get(i, 0), 0.0);
  }
  {
    // Imputation with the non-zero median of the target, at level 2.
    std::vector<std::vector<double>> rows(10, std::vector<double>(4, 1.0));
    // The zero is left out of the median: 2, 4, 8 gives 4, whereas counting it would give 3.
    rows[3] = {0, 2, 4, 8};
    auto m = fromRows(rows);
    const char* names[] = {"a", "b", "c", "d"};
    m->sampleNames.assign(names, names + 4);
    const std::string err = captureQc(*m, 2, 50, 50, 0, 0);
    EXPECT_NE(err.find("Set element (3, 0) 0 -> 4.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Imputed 1 elements with row medians.\n"), std::string::npos);
  }
}

TEST(CoverageQc, SuspiciousSamples) {
  // Contig runs: chrA 3 targets (tested with chrB's first), chrB 5 more, chrC 8.
  Targets ts;
  for (int i = 0; i < 3; ++i) ts.add("chrA", uint32_t(i * 100), uint32_t(i * 100 + 50), "a" + std::to_string(i));
  for (int i = 0; i < 6; ++i) ts.add("chrB", uint32_t(i * 100), uint32_t(i * 100 + 50), "b" + std::to_string(i));
  for (int i = 0; i < 8; ++i) ts.add("chrC", uint32_t(i * 100), uint32_t(i * 100 + 50), "c" + std::to_string(i));
  const int n = int(ts.ptrs.size()), s = 4;
  auto tn = new RowMajorMatrix(n, s);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < s; ++j) tn->set(i, j, 0.0);
  // Sample 1 departs in the first quarter of the chrA run (targets 0-3, one
  // value per quarter) and again on chrC; sample 2 on chrC's last quarter
  // (targets 15-16).
  tn->set(0, 1, 1.0);
  tn->set(10, 1, 1.0);
  tn->set(11, 1, 1.0);
  tn->set(15, 2, -1.0);
  tn->set(16, 2, -1.0);
  auto input = new TargetWeightMatrix(n, s);
  input->targets = ts.ptrs;
  const char* names[] = {"n0", "n1", "n2", "n3"};
  input->sampleNames.assign(names, names + 4);
  // r refers to the same input matrix and does not copy it, which the last step of this test
  // relies on.
  TangentNormalResult r(tn, new RowMajorMatrix(1, s), input, new TargetWeightMatrix(n, s));
  testing::internal::CaptureStderr();
  // Sample 1 also departs on chrC but is reported once, at the first contig where it stands out.
  const std::vector<const char*> found = findSuspiciousSamples(r);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_STREQ(found[0], "n1");
  EXPECT_STREQ(found[1], "n2");
  // The size of the median is what counts, so -0.5 exceeds 0.12. It is the midpoint of a 0 and a
  // -1, the two middle values of a stretch of even length.
  EXPECT_EQ(err,
            "Sample #1 n1 is suspicious at contig chrA with partial median 1 larger than 0.12.\n"
            "Sample #2 n2 is suspicious at contig chrC with partial median -0.5 larger than 0.12.\n");
  // Three names for four samples is a mismatch and must throw instead of pairing names with the
  // wrong columns.
  input->sampleNames.pop_back();
  EXPECT_THROW(findSuspiciousSamples(r), std::invalid_argument);
}

TEST(PanelConstruction, EigenCountsAndErrors) {
  // Diagonal matrices give their singular values directly.
  auto diag = [](const std::vector<double>& sv) {
    auto m = std::make_unique<TargetWeightMatrix>(6, int(sv.size()));
    for (size_t i = 0; i < sv.size(); ++i) m->set(int(i), int(i), sv[i]);
    return m;
  };
  // Both -1 and 0 leave the number of eigensamples to the code, which keeps 2 of the first set and
  // 1 of the second.
  EXPECT_EQ(diag({10, 5, 1, 0.5})->createPanel(-1)->numEigenSamples, 2);
  EXPECT_EQ(diag({10, 1, 1, 1})->createPanel(0)->numEigenSamples, 1);
  // A request above the number of singular values is cut down to it, here from 9 to 4.
  auto p = diag({10, 5, 1, 0.5})->createPanel(9);
  EXPECT_EQ(p->numEigenSamples, 4);
  EXPECT_EQ(p->numSingularValues, 4);
  EXPECT_EQ(p->logNormalsSingularValues[0], 10);
  // The pseudoinverse of a 6 by 4 matrix is 4 by 6.
  EXPECT_EQ(p->logNormalsPinv->rows, 4);
  EXPECT_EQ(p->logNormalsPinv->cols, 6);
  // An all-zero matrix has no non-zero singular value to build on, so it is reported as a failed
  // decomposition.
  TargetWeightMatrix zeros(5, 3);
  try {
    zeros.createPanel(-1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to perform SVD on the target coverage matrix.");
  }
  // Five targets cannot be projected on a panel built from six.
  TargetWeightMatrix other(5, 1);
  try {
    tangentNormalize(other, *p);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid matrix dimension.");
  }
  // A zero depth: log2(1e-9) before centring, 0 only in the projection input.
  auto cases = std::make_unique<TargetWeightMatrix>(6, 1);
  for (int i = 0; i < 6; ++i) cases->set(i, 0, i == 2 ? 0.0 : 1.0);
  auto r = tangentNormalize(*cases, *p);
  // The ratios are 1.2 and 0; the median of the logs is log2(1.2).
  const double med = std::log2(1.2);
  EXPECT_DOUBLE_EQ(r->preTangent->get(2, 0), -29.897352853986263 - med);
  // There is one row per eigensample and one column per case.
  EXPECT_EQ(r->betaHats->rows, 4);
  EXPECT_EQ(r->betaHats->cols, 1);
}

// 30 normals over 2000 targets from 3 latent profiles plus log2 noise of SD
// 0.05; a case of the same model with a step of -1 over 100 targets. The
// step shifts the case's median, and so every other target, by a few
// hundredths whatever the projection does; the profiles' spread sets how much.
TEST(PanelConstruction, TangentNormalisationRemovesLatentStructure) {
  const int m = 2000, n = 30;
  PanelNoise noise(99);
  std::vector<std::vector<double>> profile(3, std::vector<double>(m));
  for (auto& p : profile)
    for (double& v : p) v = 0.2 * noise.normal();
  // Draws three fresh weights per sample over the shared profiles and returns depths around 100.
  // The step is added in log2, so -1 halves the depth of targets 1000 to 1099. The draws come from
  // one generator, so changing the number or order of calls changes all later samples.
  auto sample = [&](double step) {
    std::vector<double> depth(m);
    double l[3];
    for (double& x : l) x = noise.normal();
    for (int i = 0; i < m; ++i) {
      double lg = 0.05 * noise.normal();
      for (int k = 0; k < 3; ++k) lg += l[k] * profile[size_t(k)][size_t(i)];
      if (i >= 1000 && i < 1100) lg += step;
      depth[size_t(i)] = 100 * std::pow(2.0, lg);
    }
    return depth;
  };
  TargetWeightMatrix normals(m, n);
  for (int j = 0; j < n; ++j) {
    const std::vector<double> d = sample(0);
    for (int i = 0; i < m; ++i) normals.set(i, j, d[size_t(i)]);
  }
  // Log-normalised like the quality control's last steps.
  auto logn = normals.clone();
  logn->computeMedians("column");
  // The medians are copied out before the loop below overwrites logn, and the depths are read from
  // normals, which stays untouched.
  const std::vector<double> cm = logn->sampleMedians;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) logn->set(i, j, std::log2(normals.get(i, j) / cm[size_t(j)]));
  auto panel = logn->createPanel(-1);
  ASSERT_GE(panel->numEigenSamples, 1);
  TargetWeightMatrix cases(m, 2);
  const std::vector<double> c = sample(-1);
  for (int i = 0; i < m; ++i) {
    cases.set(i, 0, c[size_t(i)]);
    // The second case has no coverage at all; it must come out as NaN without disturbing the
    // first.
    cases.set(i, 1, 0.0);
  }
  auto r = tangentNormalize(cases, *panel);
  std::vector<double> in, out;
  // Targets inside the step and outside it are judged apart, since only the former should sit near
  // -1.
  for (int i = 0; i < m; ++i) (i >= 1000 && i < 1100 ? in : out).push_back(r->tangentNormal->get(i, 0));
  EXPECT_NEAR(vectorMedian(in, int(in.size())), -1.0, 0.05);
  EXPECT_LT(std::fabs(vectorMedian(out, int(out.size()))), 0.03);
  // What remains after the projection should be close to the noise alone: 1.3 * 0.05 = 0.065.
  EXPECT_LE(standardDeviation(out.data(), int(out.size())), 1.3 * 0.05);
  // Without the projection the latent structure stays.
  std::vector<double> pre;
  for (int i = 0; i < m; ++i)
    if (i < 1000 || i >= 1100) pre.push_back(r->preTangent->get(i, 0));
  // One profile with a weight of 1 already spreads the values by about 0.2, well over 0.065. This
  // check shows that the projection, not the centring, brought the spread down.
  EXPECT_GT(standardDeviation(pre.data(), int(pre.size())), 1.3 * 0.05);
  for (int i = 0; i < m; ++i) EXPECT_TRUE(std::isnan(r->tangentNormal->get(i, 1)));
}

// A small complete panel, as the CNV run fills it before saving.
struct SmallPanel {
  // Twelve targets, six on chr1 and six on chr2.
  Targets raw{12, 6};
  Targets qTargets;
  std::unique_ptr<TargetWeightMatrix> w, q;
  // Holds plain pointers to w and q, which stay owned by this struct. It is declared after them
  // and is therefore destroyed before them.
  std::unique_ptr<PanelOfNormals> panel;
  const char* names[4] = {"N1", "N2", "N3", "N4"};
  SmallPanel() {
    PanelNoise noise(3);
    w = std::make_unique<TargetWeightMatrix>(12, 4);
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 4; ++j) w->set(i, j, 1 + 0.1 * noise.normal());
    w->targets = raw.ptrs;
    w->sampleNames.assign(names, names + 4);
    // The first ten targets are copied into objects of their own. The second matrix is 10 by 3
    // against 12 by 4 for the first, so mixed-up dimensions would show.
    for (int i = 0; i < 10; ++i) {
      const TargetInterval* t = raw.ptrs[size_t(i)];
      qTargets.add(t->contig, t->begin, t->end, t->name);
    }
    q = std::make_unique<TargetWeightMatrix>(10, 3);
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 3; ++j) q->set(i, j, 0.2 * noise.normal());
    q->targets = qTargets.ptrs;
    q->sampleNames.assign(names, names + 3);
    // Fills the parts that come from the decomposition; the fields set below have to be supplied
    // by the caller before saving.
    panel = q->createPanel(2);
    panel->targetFactors.assign(12, 0.0);
    for (int i = 0; i < 12; ++i) panel->targetFactors[size_t(i)] = 10 + i;
    // A bare array carries no length, so it must match the 10 rows of q.
    panel->targetVariances.reset(new double[10]);
    for (int i = 0; i < 10; ++i) panel->targetVariances[size_t(i)] = 0.01 * (i + 1);
    panel->fntControlMatrix = w.get();
    panel->logNormals = q.get();
    panel->rawTargets = raw.ptrs;
  }
};

// The size checks end this helper before the loops could read out of range, but a failed ASSERT
// here does not stop the calling test. Values are compared exactly, as the file stores doubles.
void expectSameMatrix(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) EXPECT_EQ(a.get(i, j), b.get(i, j));
}

// Compares contents and not addresses, because a loaded panel has its own target objects.
void expectSameTargets(const std::vector<const TargetInterval*>& a, const std::vector<const TargetInterval*>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_STREQ(a[i]->contig, b[i]->contig);
    EXPECT_EQ(a[i]->begin, b[i]->begin);
    EXPECT_EQ(a[i]->end, b[i]->end);
    EXPECT_EQ(a[i]->name, b[i]->name);
  }
}

// Unlinks one dataset so that a reader no longer finds its path. The file is closed before
// returning so that the next open sees the change.
void deleteLink(const std::string& file, const char* path) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  EXPECT_GE(H5Ldelete(f, path, H5P_DEFAULT), 0);
  H5Fclose(f);
}

// Returns the exception text, or an empty string if the file loads. Stderr is captured in both
// cases and handed over only when err is given.
std::string loadError(const std::string& path, std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  std::string what;
  try {
    PanelOfNormals p(path.c_str());
  } catch (const std::exception& e) {
    what = e.what();
  }
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return what;
}

TEST(PanelFile, RoundTripAndErrors) {
  const qv_test::ScopedTempDir scratch;
  const std::string dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  SmallPanel sp;
  const std::string path = dir + "/pon.h5";
  {
    // The temporary stream is closed at the end of the statement, so the old content is on disk
    // before the save begins. The filler alone is 100000 bytes, so a file below that size proves
    // that none of it was kept.
    std::ofstream(path) << "an older, longer file that the save replaces entirely " << std::string(100000, 'x');
  }
  sp.panel->save(path.c_str());
  EXPECT_LT(std::filesystem::file_size(path), 100000u);
  // The directory must hold the panel and nothing else, so a leftover temporary file would fail
  // here.
  for (auto& e : std::filesystem::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "pon.h5");

  PanelOfNormals back(path.c_str());
  EXPECT_TRUE(back.ownsData);
  EXPECT_EQ(back.version, 6.0);
  // These counts follow the 10 by 3 log-normal matrix, not the 12 by 4 control matrix.
  EXPECT_EQ(back.numTargets, 10);
  EXPECT_EQ(back.numSamples, 3);
  EXPECT_EQ(back.numEigenSamples, 2);
  // All three singular values are stored although only two eigensamples are kept.
  ASSERT_EQ(back.numSingularValues, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back.logNormalsSingularValues[i], sp.panel->logNormalsSingularValues[i]);
  expectSameMatrix(*back.fntControlMatrix, *sp.w);
  expectSameMatrix(*back.logNormals, *sp.q);
  expectSameTargets(back.fntControlMatrix->targets, sp.w->targets);
  expectSameTargets(back.logNormals->targets, sp.q->targets);
  expectSameTargets(back.rawTargets, sp.raw.ptrs);
  EXPECT_EQ(back.rawTargets[0]->begin, 99u);
  ASSERT_EQ(back.logNormals->sampleNames.size(), 3u);
  EXPECT_STREQ(back.fntControlMatrix->sampleNames[3], "N4");
  EXPECT_EQ(back.targetFactors, sp.panel->targetFactors);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back.targetVariances[i], sp.panel->targetVariances[i]);
  expectSameMatrix(*back.logNormalsPinv, *sp.panel->logNormalsPinv);
  expectSameMatrix(*back.reducedPon, *sp.panel->reducedPon);
  expectSameMatrix(*back.reducedPonPinv, *sp.panel->reducedPonPinv);

  // Datasets taken away one at a time.
  struct Case {
    const char* link;
    // The expected exception text, or null when the file must still load without the dataset.
    const char* message;
    // The expected stderr text, or null when it is not checked.
    const char* line;
  } cases[] = {
      {"/log_normals_singular_values/block0_values", nullptr, nullptr},
      {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n",
       "Dataset at /raw_targets/index is not found.\n"},
      {"/version", "Failed to load version from Panel of Normals input file.\n", nullptr},
      {"/reduced_pon/block0_values", "Failed to load reduced target count matrix from Panel of Normals input file.\n",
       "Dataset at /reduced_pon/block0_values is not found.\n"},
      {"/target_variances", "Failed to load target variances from Panel of Normals input file.\n", nullptr},
  };
  for (const Case& c : cases) {
    const std::string copy = dir + "/cut.h5";
    // Every case starts from a full copy, so just one dataset is absent at a time.
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    deleteLink(copy, c.link);
    if (!c.message) {
      PanelOfNormals p(copy.c_str());
      // The singular values are optional, and -1 marks them as absent.
      EXPECT_EQ(p.numSingularValues, -1);
      continue;
    }
    std::string err;
    EXPECT_EQ(loadError(copy, &err), c.message) << c.link;
    if (c.line) {
      EXPECT_EQ(err, c.line);
    }
  }
  // A target list longer than its index: malformed.
  {
    SmallPanel bad;
    Targets shortRaw(11, 6);
    bad.panel->rawTargets = shortRaw.ptrs;
    const std::string p1 = dir + "/short.h5";
    bad.panel->save(p1.c_str());
    const std::string p2 = dir + "/mixed.h5";
    std::filesystem::copy_file(path, p2);
    // Swap in the 11-name index beside the 12-target list.
    const hid_t src = H5Fopen(p1.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t dst = H5Fopen(p2.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    // The old link has to go first, since H5Ocopy does not replace an existing name.
    H5Ldelete(dst, "/raw_targets/index", H5P_DEFAULT);
    H5Ocopy(src, "/raw_targets/index", dst, "/raw_targets/index", H5P_DEFAULT, H5P_DEFAULT);
    // Both files are closed before the loader opens the mixed one.
    H5Fclose(src);
    H5Fclose(dst);
    EXPECT_EQ(loadError(p2), "Panel of Normals input file " + p2 + " is malformed: /raw_targets/block0_values\n");
  }
  {
    const std::string text = dir + "/text.h5";
    std::ofstream(text) << "not a panel\n";
    // The known line, then the file and the reason.
    EXPECT_EQ(loadError(text), "Failed to open Panel of Normals input file.\n" + text + ": not an HDF5 file");
    EXPECT_EQ(loadError(dir + "/none.h5"),
              "Failed to open Panel of Normals input file.\n" + dir + "/none.h5: No such file or directory");
  }
  {
    // Saving must fail with the system's reason and must not create the directories on the way.
    const std::string missing = dir + "/no/such/pon.h5";
    try {
      sp.panel->save(missing.c_str());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error: CNV: Failed to write to file " + missing + ": No such file or directory\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
  }
}

}  // namespace
