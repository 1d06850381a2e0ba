// One row of the shared-row haplotype aligner, forward (from the starts of
// both sequences) or backward (from their ends): affine gaps, the insertion
// gap carried down from the row above, the deletion gap running along the
// row, and the move of every cell. Two forms give the same integers: the
// column-by-column one and a vector one, eight columns at a time with AVX2,
// else four (SSE2, or SSE4.1 where the processor has it).
#pragma once

#include <cstdint>

namespace SMITHWATERMAN {

// -2^30: no score yet, with room to add penalties without wrapping.
constexpr int32_t kNegInf = -1073741824;

// A row i of the matrices (R + 1 cells, column k holding reference letter
// k - 1): `h`, `vp`, `vl`, `m` are written at columns 0..R (vp, vl and m from
// 1), the row above is read.
struct ForwardRow {
  const int32_t* hp;   // H of row i - 1
  const int32_t* vpp;  // best insertion gap of row i - 1
  const int32_t* vlp;  // its length
  int32_t* h;
  int32_t* vp;
  int32_t* vl;
  int32_t* m;          // 0 diagonal, -length insertion, +length deletion
  const char* ref;     // R letters
  int32_t R;
  char x;              // the read letter of this row
  int32_t match, mismatch, open, ext;
};

void forwardRowScalar(const ForwardRow& row);

// Eight columns at a time where the processor has AVX2, else four (lanes = 4
// asks for four), when open <= ext (a reopened gap never beats its
// extension); any other scoring runs the scalar row. Every form gives the
// scalar row's integers.
void forwardRowVector(const ForwardRow& row, int lanes = 0);

// A backward row r: the last r read letters against the last j reference
// letters in column j, so column j scores reference letter R - j. Writes
// `h` at 0..R and `vp`, `vl`, `m`, `t` at 1..R. Where several moves score
// alike the deletion wins, then the diagonal; `t` records the ties the
// join revisits: 1 deletion = diagonal, 2 deletion = insertion (both when
// all three tie), 4 insertion = diagonal (diagonal taken), 16 deletion
// opened = extended, 256 insertion opened = extended.
struct BackwardRow {
  const int32_t* hp;   // H of row r - 1
  const int32_t* vpp;  // best insertion gap of row r - 1
  const int32_t* vlp;  // its length
  int32_t* h;
  int32_t* vp;
  int32_t* vl;
  int32_t* m;          // 0 diagonal, -length insertion, +length deletion
  int32_t* t;          // tie codes
  const char* ref;     // R letters
  int32_t R;
  char x;              // the read letter of this row
  int32_t match, mismatch, open, ext;
};

void backwardRowScalar(const BackwardRow& row);

// As forwardRowVector.
void backwardRowVector(const BackwardRow& row, int lanes = 0);

// One row of the pairwise aligner's profile kernel with open <= ext, four
// columns at a time: E and the diagonal from the row above, then the
// horizontal gap F as a prefix maximum, H = max(E, diagonal, F). Rows are
// `width` cells (a multiple of four, 16-byte aligned); hc[0] holds the
// row's boundary score on entry; profile[c] scores the letter of column c - 1.
void profileRowVector(const int32_t* hp, const int32_t* ep, int32_t* hc, int32_t* ec, int32_t* fc,
                      const int32_t* profile, int64_t width, int32_t open, int32_t ext);

}  // namespace SMITHWATERMAN
