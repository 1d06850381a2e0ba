// One forward row of the shared-row haplotype aligner: affine gaps, the
// insertion gap carried down from the row above, the deletion gap running
// along the row, and the move of every cell. Two forms give the same
// integers: the column-by-column one and a four-column vector one (SSE2,
// or SSE4.1 where the processor has it).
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

// Four columns at a time when open <= ext (a reopened gap never beats its
// extension); any other scoring runs the scalar row.
void forwardRowVector(const ForwardRow& row);

// One row of the pairwise aligner's profile kernel with open <= ext, four
// columns at a time: E and the diagonal from the row above, then the
// horizontal gap F as a prefix maximum, H = max(E, diagonal, F). Rows are
// `width` cells (a multiple of four, 16-byte aligned); hc[0] holds the
// row's boundary score on entry; profile[c] scores the letter of column c - 1.
void profileRowVector(const int32_t* hp, const int32_t* ep, int32_t* hc, int32_t* ec, int32_t* fc,
                      const int32_t* profile, int64_t width, int32_t open, int32_t ext);

}  // namespace SMITHWATERMAN
