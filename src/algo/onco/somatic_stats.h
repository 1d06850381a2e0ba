// Small numeric helpers of the tumor-normal callers: which allele a read
// supports, how much a set of allele counts looks like a mixture, medians of
// read positions and tandem-repeat units.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/allele.h"

// Best and second-best index of values[0..n): both -1 at first; a later
// index replaces only when higher by more than 1e-6 (earlier indices win
// near-ties) and a NaN never replaces a set index.
void bestAndSecondIndex(const double* values, int32_t n, int32_t& best, int32_t& second);
// The same from best = 0, second = -1, starting the scan at index 1, with
// the given tolerance.
std::pair<int32_t, int32_t> bestAndSecondIndexWithin(const double* values, int32_t n, double tolerance);
// A read supports allele a when a is its best index and its best value
// exceeds the second-best by more than 0.2; -1 otherwise (also with fewer
// than two values).
int32_t informativeAllele(const double* row, int32_t n);
// min(total - largest, total - 2 * second largest) of the counts; total when
// there are fewer than two counts.
int32_t contaminationScore(const std::vector<int32_t>& counts, int32_t total);
// Median and median absolute deviation of `values` (sorted in place); -1/-1
// when empty. An even count halves the middle pair's sum in single
// precision; the deviation is computed in double.
std::pair<double, double> medianAndMad(std::vector<uint64_t>& values);
// The shortest unit whose repetition spells text[0..n); n when none.
int32_t minimalRepeatUnitLength(const char* text, int32_t n);
// One seeded step of the contamination pick: the next draw among `left`
// remaining reads (32-bit unsigned arithmetic, so it cannot overflow).
uint32_t downsampleHash(uint32_t seed, uint32_t left);

// The tandem repeat an insertion or deletion changes: REF is the locus's
// longest REF, ALT the called allele padded to it, `after` the reference
// from the base after POS (`avail` bases). The unit is set only when both
// counts are non-zero; the counts are kept either way.
struct TandemRepeat {
  int32_t unitLength = 0;
  std::string unit;
  int32_t rpaRef = 0, rpaAlt = 0;
};
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* after, int32_t avail);
