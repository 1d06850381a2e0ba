/*
 * Precomputes, for each base quality, the log and linear probabilities that per-read scoring then
 * looks up by row.
 */
#include "algo/onco/somatic_detect.h"

#include <cmath>

#include "base/log10_math.h"

void buildSomaticBaseTable(SomaticBaseTable& t) {
  const double log2 = std::log10(2.0);
  for (int32_t q = 0; q <= 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    auto& r = t.rows[size_t(q)];
    // Quality 0 gives e = 1, so this entry is minus infinity there.
    r[SomaticBaseTable::kLogCorrect] = std::log10(1.0 - e);
    r[SomaticBaseTable::kLogHet] = approx_log10_sum(std::log10(1.0 - e) - log2, std::log10(e / 3.0) - log2);
    r[SomaticBaseTable::kLogError] = std::log10(e / 3.0);
    r[SomaticBaseTable::kCorrect] = 1.0 - e;
    r[SomaticBaseTable::kCorrectThird] = (1.0 - e) / 3.0;
    r[SomaticBaseTable::kErrorThird] = e / 3.0;
    r[6] = 0;
    r[7] = 0;
  }
  // Unlike the rows, these constants use the whole error rate, without the division by three.
  const double e = std::pow(10.0, -4.5);
  t.refConst = std::log10(1.0 - e);
  t.hetConst = approx_log10_sum(std::log10(0.5) + std::log10(1.0 - e), -4.5 - log2);
  t.errorConst = -4.5;
}
