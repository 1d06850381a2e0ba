// The band table that scores every SV record. Each band turns one evidence
// measure into a clamped linear contribution.
#pragma once

#include <algorithm>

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
};
