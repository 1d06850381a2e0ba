// The 2x2 table of strand counts, its exact tests and the rank-sum z-score
// of two value lists: the statistics behind the strand-bias and rank-sum
// annotations, also used by the tumor-normal callers.
#pragma once

#include <cstdint>
#include <vector>

class RankSumTest;

// Row-major {a, b; c, d}. As the strand-bias annotator fills it: row 0 the
// reference reads, row 1 the alternate ones; column 0 forward, 1 reverse.
struct ContingencyTable {
  int32_t cell[4] = {0, 0, 0, 0};

  int32_t total() const { return cell[0] + cell[1] + cell[2] + cell[3]; }
  // Hypergeometric probability of the table given its margins; NaN when a
  // cell is negative. The table is not changed.
  double probability() const;
  // The symmetric odds ratio. Adds 1 to every cell first (the table keeps
  // the added counts), so empty cells give a finite value.
  double strandOddsRatio();
};

// p-value of Fisher's exact test, at most 1. With cap, a table of more than
// 2 x *cap reads is first scaled down to about *cap reads. The table is
// consumed (scaled and stepped): pass one not read again. uncapped, when
// given, receives the sum before the cap at 1.
double fisherExactTest(const int* cap, ContingencyTable& table, bool oneSided, double* uncapped = nullptr);

// Phred-scaled strand-bias p-value, never negative (p = 1 gives 0).
double phredScaledP(double p);

// z-score of the alternate values against the reference values; NaN when
// either list is empty.
double rankSumZ(const RankSumTest& test, const std::vector<int32_t>& alt, const std::vector<int32_t>& ref);
