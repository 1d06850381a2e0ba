// Quality control of normal coverage before a panel is built: low-median
// targets, samples and targets with too many zeros, samples with extreme
// medians, imputation, truncation and log ratios; and the search for samples
// whose coverage on some contig departs from the others.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/panel_of_normals.h"
#include "algo/cnv/target_weight_matrix.h"

namespace {

// Smaller magnitudes count as zero, both for the zero counts and for imputation.
constexpr double kZero = 1e-10;
bool isZero(double v) { return std::fabs(v) < kZero; }
bool level(int l) { return tncnv_debug_level >= l; }

// Four significant digits below 1, three decimals otherwise.
double roundCoverage(double v) {
  // Scales the value up to at least 1, rounds to three decimals and scales back: 0.0123456 becomes
  // 1.23456 with scale 100, then 1.235, then 0.01235. A value of 12.34567 takes the other path and
  // becomes 12.346.
  if (v > kZero && v < 1) {
    double scale = 1;
    while (v > kZero && v < 1) {
      v *= 10;
      scale *= 10;
    }
    return std::round(v * 1000) / 1000 / scale;
  }
  return std::round(v * 1000) / 1000;
}

}  // namespace

// Works in place: rounds every value, drops targets whose median lies below the given percentile
// of all target medians, then divides each remaining row by its median. Returns the medians of the
// kept targets as they were before the division, in row order.
std::vector<double> filterLowMedianTargets(TargetWeightMatrix& m, double minMedianTargetPercentile) {
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) m.set(i, j, roundCoverage(m.get(i, j)));
  m.computeMedians("all");
  const double threshold = vectorPercentile(m.targetMedians, m.rows, minMedianTargetPercentile);
  if (level(1)) {
    std::fputs("Column medians: ", stderr);
    for (double v : m.sampleMedians) std::fprintf(stderr, "%g, ", v);
    std::fputc('\n', stderr);
    std::fprintf(stderr, "Removing targets with low medians (threshold = %g).\n", threshold);
  }
  std::vector<int> remove;
  for (int i = 0; i < m.rows; ++i) {
    const double med = m.targetMedians[size_t(i)];
    // The relative margin keeps targets that miss the threshold only by rounding error: with a
    // threshold of 100, a median of 99.9995 stays and 99.99 goes. With a threshold of 0 the
    // quotient is NaN or infinite for medians of 0 or more, so no such target is removed.
    if ((med - threshold) / threshold < -1e-5) {
      if (level(2)) std::fprintf(stderr, "Remove target #%d with median = %g.\n", i, med);
      remove.push_back(i);
    }
  }
  const int before = m.rows;
  m.removeTargets(remove);
  std::fprintf(stderr, "Removed %d out of %d targets with low medians below threshold %g.\n", int(remove.size()),
               before, threshold);
  // Indexed by the new row numbers, so this relies on removeTargets keeping targetMedians in step
  // with the rows.
  const std::vector<double> medians = m.targetMedians;
  for (int i = 0; i < m.rows; ++i) {
    // A row with median 0 is set to zeros, since dividing would put NaN or infinity into the
    // matrix.
    const double med = medians[size_t(i)];
    for (int j = 0; j < m.cols; ++j) m.set(i, j, med == 0 ? 0.0 : m.get(i, j) / med);
  }
  return medians;
}

// Changes the matrix in place, and each step relies on the ones before it. Samples are dropped
// first so that a failed sample does not count against every target; zeros are replaced before the
// logarithm, which would turn them into minus infinity; medians are recomputed whenever earlier
// steps have changed the values they describe.
void TargetWeightMatrix::qualityControl(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                                        double outlierMedianSamplePercentile, double truncatePercentile) {
  // 1. Samples with too many zeros.
  {
    // The limit is rounded up and is itself allowed: 2% of 1010 targets is 20.2, so a sample with
    // 21 zeros stays and one with 22 is removed.
    const int maxZeros = int(std::ceil(rows * maxZeroSamplePercentile / 100));
    if (level(1)) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    const int examined = cols;
    int removed = 0;
    for (int j0 = 0; j0 < examined; ++j0) {
      // Each removal moves later columns down by one, so j is the current position and j0 the
      // original one, which the messages show. Once column 2 is gone, original column 3 is found
      // at 2.
      const int j = j0 - removed;
      int zeros = 0;
      for (int i = 0; i < rows; ++i) zeros += isZero(get(i, j));
      if (zeros > maxZeros) {
        if (level(2)) std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", j0, zeros);
        removeSample(j);
        ++removed;
      }
    }
    std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, examined, maxZeros);
  }
  // 2. Targets with too many zeros.
  {
    // Here cols counts only the samples that survived step 1. With 30 of them and 5%, the limit is
    // 1.5 rounded up to 2.
    const int maxZeros = int(std::ceil(cols * maxZeroTargetPercentile / 100));
    if (level(1)) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    const int examined = rows;
    int removed = 0;
    for (int i0 = 0; i0 < examined; ++i0) {
      const int i = i0 - removed;
      int zeros = 0;
      for (int j = 0; j < cols; ++j) zeros += isZero(get(i, j));
      if (zeros > maxZeros) {
        if (level(2)) std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i0, zeros);
        removeTarget(i);
        ++removed;
      }
    }
    std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", removed, examined, maxZeros);
  }
  // 3. Samples with extreme medians.
  {
    // The medians must reflect the targets that are left after step 2.
    computeMedians("column");
    const double hi = vectorPercentile(sampleMedians, cols, 100 - outlierMedianSamplePercentile);
    const double lo = vectorPercentile(sampleMedians, cols, outlierMedianSamplePercentile);
    if (level(1)) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lo, hi);
    // The copy stays indexed by original column while samples are removed. The cut-offs are fixed
    // beforehand too, so one removal does not affect the verdict on the next sample.
    const std::vector<double> medians = sampleMedians;
    const int examined = cols;
    int removed = 0;
    for (int j0 = 0; j0 < examined; ++j0) {
      const double med = medians[size_t(j0)];
      // A median equal to a cut-off is kept.
      if (med < lo || med > hi) {
        const int j = j0 - removed;
        if (level(2))
          std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", j0,
                       size_t(j) < sampleNames.size() ? sampleNames[size_t(j)] : "", med);
        removeSample(j);
        ++removed;
      }
    }
    std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, examined, hi,
                 lo);
  }
  // 4. Imputation of zeros with the target's median of non-zero values.
  {
    if (level(1)) std::fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    int imputed = 0;
    std::vector<double> nonZero;
    for (int i = 0; i < rows; ++i) {
      nonZero.clear();
      bool anyZero = false;
      for (int j = 0; j < cols; ++j) {
        const double v = get(i, j);
        if (isZero(v))
          anyZero = true;
        else
          nonZero.push_back(v);
      }
      if (!anyZero) continue;
      // Taken from the non-zero values alone, so the gaps do not pull it down: a row of 0, 0.8,
      // 1.0 and 1.4 gets 1.0 in place of the 0.
      const double med = median(nonZero.data(), int(nonZero.size()), true);
      for (int j = 0; j < cols; ++j) {
        const double v = get(i, j);
        if (!isZero(v)) continue;
        if (level(2)) std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, v, med);
        set(i, j, med);
        ++imputed;
      }
    }
    std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
  }
  // 5. Truncation at the extreme percentiles of all values.
  {
    // Both bounds come from one copy of the matrix, taken after imputation, so the replacements
    // below cannot shift them. With truncatePercentile 0.1 they are the 0.1 and 99.9 percentiles
    // over all targets and samples together.
    std::unique_ptr<double[]> all = toRowMajorArray();
    const int n = rows * cols;
    const double lo = percentile(all.get(), n, false, truncatePercentile);
    const double hi = percentile(all.get(), n, false, 100 - truncatePercentile);
    if (level(1)) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lo, hi);
    int truncated = 0;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        const double v = get(i, j);
        const double bound = v > hi ? hi : (v < lo ? lo : v);
        if (bound == v) continue;
        if (level(2)) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, bound);
        set(i, j, bound);
        ++truncated;
      }
    std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, lo, hi);
  }
  // 6. Log ratios against each sample's median.
  {
    // Imputation and truncation have changed the columns, so the medians are computed anew. A
    // value of half its sample's median becomes -1, and one equal to it becomes 0.
    computeMedians("column");
    const std::vector<double> medians = sampleMedians;
    if (level(1)) std::fputs("Normalize by column median and apply log_2.\n", stderr);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) set(i, j, std::log2(get(i, j) / medians[size_t(j)]));
  }
  // 7. Centring on the median of the sample medians.
  {
    computeMedians("column");
    // One constant is subtracted from the whole matrix, so differences between samples and between
    // targets stay as they are.
    const double c = vectorMedian(sampleMedians, cols);
    if (level(1)) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", c);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) set(i, j, get(i, j) - c);
  }
}

// Compares each quarter of a tested run of targets with the run's median over all samples, on the
// linear scale, and returns the names of samples that depart from it. The tangent-normal rows must
// correspond one for one to the input targets, as both are read with the same index.
std::vector<const char*> findSuspiciousSamples(const TangentNormalResult& result) {
  const RowMajorMatrix& t = *result.tangentNormal;
  const TargetWeightMatrix& in = *result.input;
  const int s = int(in.sampleNames.size());
  if (t.cols != s)
    throw std::invalid_argument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  // Samples not yet reported. One that is reported leaves this list, so it is named at most once,
  // for the first run where it departs.
  std::vector<int> candidates;
  for (int j = 0; j < s; ++j) candidates.push_back(j);
  std::vector<const char*> found;
  const int n = int(in.targets.size());
  std::vector<double> scratch;
  auto test = [&](int b, int len, const char* contig) {
    scratch.clear();
    for (int i = b; i < b + len; ++i)
      for (int j = 0; j < s; ++j) scratch.push_back(std::pow(2.0, t.get(i, j)));
    // The reference includes samples already reported, so it does not depend on which candidates
    // are left.
    const double all = median(scratch.data(), int(scratch.size()), true);
    // There is no increment in the loop header: after an erase the next candidate already sits at
    // c.
    for (size_t c = 0; c < candidates.size();) {
      const int j = candidates[c];
      bool reported = false;
      for (int q = 0; q < 4 && !reported; ++q) {
        // Integer division leaves a remainder outside the quarters: for len = 10 the size is 2 and
        // the offsets are 0, 2, 5 and 7, so targets 4 and 9 of the run are not used. len must be
        // at least 4, or the quarters would be empty.
        const int size = len / 4;
        const int off = q * len / 4;
        scratch.clear();
        for (int i = b + off; i < b + off + size; ++i) scratch.push_back(std::pow(2.0, t.get(i, j)));
        const double d = median(scratch.data(), size, true) - all;
        // Departures in either direction count. A quarter with log ratio 0.2 has ratio 1.149,
        // which is 0.149 above a reference of 1.0 and is reported.
        if (std::fabs(d) >= 0.12) {
          std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", j,
                       in.sampleNames[size_t(j)], contig, d, 0.12);
          found.push_back(in.sampleNames[size_t(j)]);
          reported = true;
        }
      }
      if (reported)
        candidates.erase(candidates.begin() + std::ptrdiff_t(c));
      else
        ++c;
    }
  };
  std::string name;
  int start = 0;
  for (int i = 0; i < n; ++i) {
    const char* contig = in.targets[size_t(i)]->contig;
    if (name.empty()) {
      name = contig;
      start = i;
      continue;
    }
    const bool last = i == n - 1;
    if (!last && name == contig) continue;
    const int end = last ? n : i;
    if (end - start <= 3) continue;
    test(start, end - start, name.c_str());
    name = contig;
    start = i;
  }
  // The entries are the pointers held by the input matrix, not copies, so they are valid only
  // while its name strings exist.
  return found;
}
