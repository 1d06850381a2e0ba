/*
 * Helpers for the somatic calls that work on plain numbers and bases and keep no state between
 * calls. The index pickers rank a row of values, and informativeAllele builds on the first of them
 * to name a read's allele or none. Others score allele counts, summarise values by median and
 * spread, and hash for downsampling. For an indel the repeat unit is found first and its copies
 * are then counted along the reference.
 */
#include "algo/onco/somatic_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>


// A value must lead by more than 1e-6 to displace another, so near ties keep the earlier index.
// With fewer than two values second stays -1.
void bestAndSecondIndex(const double* v, int32_t n, int32_t& best, int32_t& second) {
  best = second = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (best == -1 || v[i] > v[best] + 1e-6) {
      second = best;
      best = i;
    } else if (second == -1 || v[i] > v[second] + 1e-6) {
      second = i;
    }
  }
}

std::pair<int32_t, int32_t> bestAndSecondIndexWithin(const double* v, int32_t n, double tolerance) {
  int32_t best = 0, second = -1;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best] + tolerance) {
      second = best;
      best = i;
    } else if (second == -1 || v[i] > v[second] + tolerance) {
      second = i;
    }
  }
  return {best, second};
}

int32_t informativeAllele(const double* row, int32_t n) {
  int32_t best, second;
  bestAndSecondIndex(row, n, best, second);
  // With one allele column there is nothing to tell apart.
  if (best < 0 || second < 0) return -1;
  // A lead of 0.2 or less leaves the read without an allele.
  return row[best] - row[second] > 0.2 ? best : -1;
}

// Counts of 10, 4 and 1 with a total of 15 give min(5, 7) = 5.
int32_t contaminationScore(const std::vector<int32_t>& counts, int32_t total) {
  if (counts.size() < 2) return total;
  std::vector<int32_t> s(counts);
  std::sort(s.begin(), s.end());
  const int32_t largest = s[s.size() - 1], second = s[s.size() - 2];
  return std::min(total - largest, total - 2 * second);
}

// Sorts the caller's vector in place; an empty one gives -1 for both values.
std::pair<double, double> medianAndMad(std::vector<uint64_t>& v) {
  if (v.empty()) return {-1.0, -1.0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size(), h = n / 2;
  // The middle pair's sum goes through single precision before halving.
  const double median = (n & 1) ? double(v[h]) : double(float(v[h - 1] + v[h]) / 2.0f);
  std::vector<double> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = std::fabs(double(v[i]) - median);
  std::sort(d.begin(), d.end());
  const double mad = (n & 1) ? d[h] : (d[h - 1] + d[h]) / 2.0;
  return {median, mad};
}

// ATATAT gives 2 and ATA gives 3, since the unit must divide the length.
int32_t minimalRepeatUnitLength(const char* s, int32_t n) {
  for (int32_t i = 1; i <= n / 2; ++i) {
    if (n % i) continue;
    bool all = true;
    for (int32_t k = i; k < n && all; ++k) all = s[k] == s[k % i];
    if (all) return i;
  }
  return n;
}

uint32_t downsampleHash(uint32_t seed, uint32_t left) { return ((seed + 1u) * 32719u + 3u) % 32749u % left; }

namespace {

// Leading bases of t[0..n) that follow the unit u (length g) from phase k.
int32_t unitRun(const char* t, int32_t n, const char* u, int32_t g, int32_t k) {
  int32_t i = 0;
  while (i < n && t[i] == u[(k + i) % g]) ++i;
  return i;
}

}  // namespace

// For REF CAT, ALT C and following bases ATATG the unit is AT: rpaRef is (4 + 2) / 2 - 1 = 2 and
// rpaAlt is 4 / 2 - 1 = 1. If either count is 0, the unit and its length are left unset.
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* after, int32_t avail) {
  TandemRepeat out;
  const int32_t L = ref.length;
  if (alt.length == L || L < 1 || alt.length < 1) return out;
  // The changed bases: the longer allele without its anchor base.
  const char* s = alt.length > L ? alt.bases + 1 : ref.bases + 1;
  const int32_t g = minimalRepeatUnitLength(s, (alt.length > L ? alt.length : L) - 1);
  const int32_t refRun = unitRun(ref.bases + 1, L - 1, s, g, 0);
  int32_t altRun = unitRun(alt.bases + 1, alt.length - 1, s, g, 0);
  int32_t refUnits;
  if (refRun == L - 1) {
    const int32_t x = unitRun(after, avail, s, g, (L - 1) % g);
    out.rpaRef = (x + L - 1) / g - (L - 1) / g;
    refUnits = (L - 1) / g;
  } else {
    refUnits = refRun / g;
  }
  if (altRun == alt.length - 1) altRun = unitRun(after, avail, s, g, (alt.length - 1) % g) + alt.length - 1;
  out.rpaAlt = altRun / g - refUnits;
  if (out.rpaRef != 0 && out.rpaAlt != 0) {
    out.unitLength = g;
    out.unit.assign(s, size_t(g));
  }
  return out;
}
