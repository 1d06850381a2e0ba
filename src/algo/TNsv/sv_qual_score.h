// The band table that scores every SV record. Each band turns one evidence
// measure into a clamped linear contribution.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

struct QualScore {
  struct Band {
    double low;
    double high;
    double slope;
  };
  // Mean mapping quality, anchor length, matched length, normal-sample count,
  // read-pair support, negated distance to a known position, negated breakend
  // distance, read support, breakpoint distance or shift, clip length.
  Band bands[10] = {
      {6, 40, 11.0 / 34.0}, {20, 40, 0.1},  {10, 20, 1.4},         {0, 2, -15},   {0, 10, 3.2},
      {-600, 0, 1.0 / 60.0}, {-1000, -500, 0.02}, {5, 10, 0.2}, {0, 20, -1.5}, {20, 50, 1.0 / 3.0},
  };

  // 0 up to `low`; a value that does not compare (NaN) is not "<= low" and
  // yields NaN, as the formula gives.
  double band(int i, double x) const {
    const Band& b = bands[i];
    if (x <= b.low) return 0;
    return b.slope * (std::min(x, b.high) - b.low);
  }

  // Insertion records: A are the normal-sample counts of the two sides, B
  // their read-pair support (counted in tens), C their distances to a known
  // breakpoint; a..e as for breakend pairs, with c the shorter clip length.
  // At least 0; a sum that is not a number gives 0.
  double insertionScore(const uint64_t A[2], const uint64_t B[2], const uint64_t C[2], double a, double b,
                        double c, double d, double e, int scoreMode) const {
    double s = band(0, a) + band(1, b) + band(9, c);
    s += band(3, double(A[0])) + band(3, double(A[1]));
    double p[2];
    for (int i = 0; i < 2; ++i)
      p[i] = std::max(band(5, -double(int64_t(C[i]))), band(4, double(B[i] / 10)));
    s += std::min(p[1], p[0]);
    s += band(7, d) + band(8, e) / (scoreMode ? 1 : 10);
    if (std::isnan(s)) return 0;
    return std::max(s, 0.0);
  }

  // Breakend pairs: the rounded score, 0 unless the sum is positive.
  int breakendPairScore(double a, double b, double c, double x3, double x4, double x5, double x6, double d,
                        double e, int scoreMode = 0) const {
    const double s = band(0, a) + band(1, b) + band(2, c) + band(3, x3) + band(4, x4) + band(5, x5) + band(6, x6) +
                     band(7, d) + band(8, e) / (scoreMode ? 1 : 10);
    if (!(s > 0)) return 0;
    return int(s + 0.5);
  }
};
