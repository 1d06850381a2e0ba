#include "base/quality_tables.h"

#include <cmath>

namespace quality_tables_detail {
float qerr_f[128];
double qerr_d[128];
float m2m_f[32640];
double m2m_d[32640];
}  // namespace quality_tables_detail

namespace {

using namespace quality_tables_detail;

template <typename T>
T match_to_match(int lo, int hi, T (*pow10)(T)) {
  T sum = pow10(static_cast<T>(-lo) / 10);
  // Beyond 8 orders of magnitude the smaller error no longer changes the sum
  // at the precision the consumers work with.
  if (hi - lo <= 80) sum += pow10(static_cast<T>(-hi) / 10);
  return sum >= 1 ? T(0) : 1 - sum;
}

float pow10f_(float x) { return std::pow(10.0f, x); }
double pow10d_(double x) { return std::pow(10.0, x); }

struct QualityTablesInit {
  QualityTablesInit() {
    for (int q = 0; q < 128; ++q) {
      qerr_d[q] = std::pow(10.0, -q / 10.0);
      qerr_f[q] = std::pow(10.0f, -static_cast<float>(q) / 10.0f);
    }
    for (int hi = 0; hi <= match_to_match_max_qual; ++hi) {
      for (int lo = 0; lo <= hi; ++lo) {
        int i = match_to_match_index(lo, hi);
        m2m_d[i] = match_to_match<double>(lo, hi, pow10d_);
        m2m_f[i] = match_to_match<float>(lo, hi, pow10f_);
      }
    }
  }
};

// Ahead of ordinary static initialisers, which may already read the tables.
__attribute__((init_priority(110))) QualityTablesInit quality_tables_init;

}  // namespace
