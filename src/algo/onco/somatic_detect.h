// The per-quality likelihood table of the tumor-normal detection and
// calling: for each Phred quality the terms of the reference-only, the
// heterozygous and the error models, computed once per run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct SomaticBaseTable {
  // Columns of a row, for e = 10^(-q/10).
  enum Column {
    kLogCorrect = 0,  // log10(1 - e)
    kLogHet,          // log10((1 - e)/2 + e/6)
    kLogError,        // log10(e/3)
    kCorrect,         // 1 - e
    kCorrectThird,    // (1 - e)/3
    kErrorThird,      // e/3
  };
  // Qualities 0 to 256; the last two values pad a row to 64 bytes.
  std::array<std::array<double, 8>, 257> rows{};
  // The reference-confidence model at an error rate of 10^-4.5.
  double refConst = 0;
  double hetConst = 0;
  double errorConst = 0;

  const std::array<double, 8>& row(int32_t q) const { return rows[size_t(q)]; }
};

void buildSomaticBaseTable(SomaticBaseTable& table);
