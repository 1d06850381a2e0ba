// Read-only Phred quality tables, filled before main() (ahead of ordinary
// static initialisers) and never changed afterwards.
//
//   quality_error_table<T>[q]   = 10^(-q/10), q = 0..127 (T = float or double;
//                                 the float table uses the single-precision power)
//   phredErrorTable[q]          = quality_error_table<double>[q] (same table)
//   match_to_match_table<T>[hi * (hi + 1) / 2 + lo], 0 <= lo <= hi <= 254:
//       1 - (10^(-lo/10) + 10^(-hi/10)), the second term left out when
//       hi - lo > 80, and 0 when the sum reaches 1.
#pragma once

namespace quality_tables_detail {
extern float qerr_f[128];
extern double qerr_d[128];
extern float m2m_f[32640];
extern double m2m_d[32640];
}  // namespace quality_tables_detail

constexpr int quality_error_table_size = 128;

template <typename T>
inline constexpr const T* quality_error_table = nullptr;  // only float and double exist
template <>
inline constexpr const float* quality_error_table<float> = quality_tables_detail::qerr_f;
template <>
inline constexpr const double* quality_error_table<double> = quality_tables_detail::qerr_d;

inline constexpr const double* phredErrorTable = quality_tables_detail::qerr_d;

// Highest quality tabulated in match_to_match_table.
constexpr int match_to_match_max_qual = 254;
constexpr int match_to_match_table_size = 32640;  // 255 * 256 / 2

template <typename T>
inline constexpr const T* match_to_match_table = nullptr;
template <>
inline constexpr const float* match_to_match_table<float> = quality_tables_detail::m2m_f;
template <>
inline constexpr const double* match_to_match_table<double> = quality_tables_detail::m2m_d;

// Index of the pair (lo, hi), lo <= hi <= match_to_match_max_qual.
constexpr int match_to_match_index(int lo, int hi) { return hi * (hi + 1) / 2 + lo; }
