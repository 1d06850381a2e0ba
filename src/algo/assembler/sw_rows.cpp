#include "algo/assembler/sw_rows.h"

#include <climits>
#include <cstring>

namespace SMITHWATERMAN {

namespace {

// Columns from..R of the row, one at a time, continuing a deletion gap of
// value z and length zl that ends in column from - 1.
inline void scalarColumns(const ForwardRow& r, int64_t from, int32_t z, int32_t zl) {
  const int32_t open = r.open, ext = r.ext;
  for (int64_t k = from; k <= r.R; ++k) {
    if (r.vpp[k] + ext >= r.hp[k] + open) {
      r.vp[k] = r.vpp[k] + ext;
      r.vl[k] = r.vlp[k] + 1;
    } else {
      r.vp[k] = r.hp[k] + open;
      r.vl[k] = 1;
    }
    if (r.h[k - 1] + open > z + ext) {
      z = r.h[k - 1] + open;
      zl = 1;
    } else {
      z += ext;
      ++zl;
    }
    const int32_t diag = r.hp[k - 1] + (r.x == r.ref[k - 1] ? r.match : r.mismatch);
    if (diag >= r.vp[k] && diag >= z) {
      r.h[k] = diag;
      r.m[k] = 0;
    } else if (r.vp[k] >= z) {
      r.h[k] = r.vp[k];
      r.m[k] = -r.vl[k];
    } else {
      r.h[k] = z;
      r.m[k] = zl;
    }
  }
}

// GCC vector types: one source for the SSE2 build and the SSE4.1 clone (a
// 32-bit maximum and blend in one instruction each), chosen at load time.
typedef int32_t v4 __attribute__((vector_size(16)));
typedef int8_t v16 __attribute__((vector_size(16)));

inline v4 load4(const int32_t* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(int32_t* p, v4 v) { std::memcpy(p, &v, sizeof v); }
inline v4 vmax(v4 a, v4 b) { return a > b ? a : b; }
// Lanes of b where mask is set, of a elsewhere.
inline v4 vselect(v4 a, v4 b, v4 mask) { return mask ? b : a; }
inline v4 splat(int32_t x) { return v4{x, x, x, x}; }
inline v4 loadAligned(const int32_t* p) { return *static_cast<const v4*>(__builtin_assume_aligned(p, 16)); }
inline void storeAligned(int32_t* p, v4 v) { *static_cast<v4*>(__builtin_assume_aligned(p, 16)) = v; }

}  // namespace

void forwardRowScalar(const ForwardRow& row) {
  row.h[0] = 0;
  scalarColumns(row, 1, kNegInf, 0);
}

__attribute__((target_clones("sse4.1", "default"))) void forwardRowVector(const ForwardRow& r) {
  if (r.open > r.ext) return forwardRowScalar(r);
  r.h[0] = 0;
  // The deletion gap of column k is the best over its opening columns j <= k:
  // opened after T[j - 1] = max(diagonal, insertion) of column j - 1 (with
  // open <= ext, opening after a cell that itself ended a deletion never beats
  // extending that deletion), it is worth T[j - 1] + open + (k - j) * ext.
  // So z(k) = max over j <= k of U[j] + k * ext + open with
  // U[j] = T[j - 1] - j * ext, and the column-by-column pass keeps the
  // earliest opening on ties (it opens only on a strictly better value):
  // a prefix maximum of (U, j) that prefers the lower j, four columns at a time.
  const v4 vOpen = splat(r.open), vExt = splat(r.ext), vMatch = splat(r.match), vMismatch = splat(r.mismatch);
  const v4 one = splat(1), four = splat(4), vStep = splat(4 * r.ext), lowest = splat(INT32_MIN);
  const v16 letter = {r.x, r.x, r.x, r.x};
  v4 col = {1, 2, 3, 4};
  v4 colExt = col * r.ext;
  v4 prevT = splat(0);  // lane 3: T of the column before the block (H[0] = 0)
  v4 bestU = lowest, bestJ = splat(0);
  int64_t k = 1;
  // The row's pointers in locals: the stores below could alias the record.
  const int32_t *const hpIn = r.hp, *const vppIn = r.vpp, *const vlpIn = r.vlp;
  int32_t *const hOut = r.h, *const vpOut = r.vp, *const vlOut = r.vl, *const mOut = r.m;
  const char* const refIn = r.ref;
  const int64_t R = r.R;
  for (; k + 3 <= R; k += 4) {
    const v4 hp = load4(hpIn + k), hpDiag = load4(hpIn + k - 1), vpp = load4(vppIn + k), vlp = load4(vlpIn + k);
    // Insertion gap: extended unless opening is strictly better.
    const v4 extend = vpp + vExt, opened = hp + vOpen;
    const v4 reopen = opened > extend;
    const v4 vp = vselect(extend, opened, reopen);
    const v4 vl = vselect(vlp + one, one, reopen);
    // Diagonal: four reference letters against the read letter.
    v16 letters = {};
    std::memcpy(&letters, refIn + k - 1, 4);
    const v16 sameBytes = letters == letter;
    const v4 same = (v4)__builtin_shufflevector(sameBytes, sameBytes, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const v4 diag = hpDiag + vselect(vMismatch, vMatch, same);
    const v4 t = vmax(diag, vp);
    // U[j] for the four columns j of the block: T[j - 1] - j * ext.
    const v4 tShift = __builtin_shufflevector(t, prevT, 7, 0, 1, 2);
    prevT = t;
    v4 u = tShift - colExt, j = col;
    // Prefix maximum within the block; an earlier lane wins ties.
    v4 su = __builtin_shufflevector(u, lowest, 4, 0, 1, 2), sj = __builtin_shufflevector(j, lowest, 4, 0, 1, 2);
    v4 later = u > su;
    u = vselect(su, u, later);
    j = vselect(sj, j, later);
    su = __builtin_shufflevector(u, lowest, 4, 5, 0, 1);
    sj = __builtin_shufflevector(j, lowest, 4, 5, 0, 1);
    later = u > su;
    u = vselect(su, u, later);
    j = vselect(sj, j, later);
    // Then against the best of the columns before the block.
    later = u > bestU;
    u = vselect(bestU, u, later);
    j = vselect(bestJ, j, later);
    bestU = __builtin_shufflevector(u, u, 3, 3, 3, 3);
    bestJ = __builtin_shufflevector(j, j, 3, 3, 3, 3);
    const v4 z = u + colExt + vOpen;
    const v4 zl = col - j + one;
    // Diagonal unless a gap is strictly better; then the insertion unless the
    // deletion is strictly better.
    const v4 gap = vmax(vp, z) > diag;
    const v4 move = gap & vselect(-vl, zl, z > vp);
    store4(hOut + k, vmax(t, z));
    store4(vpOut + k, vp);
    store4(vlOut + k, vl);
    store4(mOut + k, move);
    col += four;
    colExt += vStep;
  }
  if (k > r.R) return;
  if (k == 1) return scalarColumns(r, 1, kNegInf, 0);
  // The deletion gap ending in column k - 1 (lane 3 of the last block).
  const int32_t last = int32_t(k - 1);
  scalarColumns(r, k, bestU[0] + last * r.ext + r.open, last - bestJ[0] + 1);
}

__attribute__((target_clones("sse4.1", "default"))) void profileRowVector(const int32_t* hp, const int32_t* ep,
                                                                          int32_t* hc, int32_t* ec, int32_t* fc,
                                                                          const int32_t* p, int64_t W, int32_t open,
                                                                          int32_t ext) {
  // With open <= extend, reopening after a gap never beats extending it,
  // so the running value unrolls to
  //   F[c] = max(-2^30 + c * ext, max over k < c of (T[k] + open + (c - 1 - k) * ext)),
  // a prefix maximum of T[k] - k * ext: four columns at a time, the same
  // integers as the column-by-column pass.
  const int32_t boundary = hc[0];
  const v4 vOpen = splat(open), vExt = splat(ext), vNeg = splat(kNegInf), vStep = splat(4 * ext);
  const v4 vOpenLessExt = splat(open - ext);
  v4 cext = {0, ext, 2 * ext, 3 * ext};
  v4 carry = vNeg;
  for (int64_t c = 0; c < W; c += 4) {
    // Vertical gap and diagonal candidates of four columns.
    const v4 vhp = loadAligned(hp + c);
    const v4 ve = vmax(loadAligned(ep + c) + vExt, vhp + vOpen);
    storeAligned(ec + c, ve);
    // H[i-1][c-1] for the four columns: the row above shifted by one.
    v4 vd = (c == 0 ? __builtin_shufflevector(vhp, splat(0), 4, 0, 1, 2) : load4(hp + c - 1)) + loadAligned(p + c);
    if (c == 0) vd[0] = boundary;
    const v4 t = vmax(ve, vd);
    // Horizontal gap by the prefix maximum.
    v4 g = t - cext;
    g = vmax(g, __builtin_shufflevector(g, vNeg, 4, 0, 1, 2));
    g = vmax(g, __builtin_shufflevector(g, vNeg, 4, 5, 0, 1));
    const v4 incl = vmax(g, carry);
    const v4 excl = __builtin_shufflevector(incl, carry, 4, 0, 1, 2);
    const v4 vf = vmax(vNeg + cext, excl + cext + vOpenLessExt);
    storeAligned(fc + c, vf);
    storeAligned(hc + c, vmax(t, vf));
    carry = __builtin_shufflevector(incl, incl, 3, 3, 3, 3);
    cext += vStep;
  }
}

}  // namespace SMITHWATERMAN
