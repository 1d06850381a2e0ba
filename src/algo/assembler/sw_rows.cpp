#include "algo/assembler/sw_rows.h"

#include <immintrin.h>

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

// Backward columns from..R, continuing a deletion run of value `run` and
// length `runLen` that ends in column from - 1.
inline void backwardColumns(const BackwardRow& r, int64_t from, int32_t run, int32_t runLen) {
  const int32_t open = r.open, ext = r.ext;
  for (int64_t j = from; j <= r.R; ++j) {
    int32_t tie = 0;
    const int32_t openDel = r.h[j - 1] + open, extDel = run + ext;
    if (openDel > extDel) {
      run = openDel;
      runLen = 1;
    } else {
      run = extDel;
      ++runLen;
    }
    if (openDel == extDel) tie |= 16;
    const int32_t openIns = r.hp[j] + open, extIns = r.vpp[j] + ext;
    if (extIns >= openIns) {
      r.vp[j] = extIns;
      r.vl[j] = r.vlp[j] + 1;
    } else {
      r.vp[j] = openIns;
      r.vl[j] = 1;
    }
    if (extIns == openIns) tie |= 256;
    const int32_t diag = r.hp[j - 1] + (r.x == r.ref[r.R - j] ? r.match : r.mismatch);
    if (run >= diag && run >= r.vp[j]) {
      r.h[j] = run;
      r.m[j] = runLen;
      if (diag == run) tie |= 1;
      if (r.vp[j] == run) tie |= 2;
    } else if (r.vp[j] > diag) {
      r.h[j] = r.vp[j];
      r.m[j] = -r.vl[j];
    } else {
      r.h[j] = diag;
      r.m[j] = 0;
      if (r.vp[j] == diag) tie |= 4;
    }
    r.t[j] = tie;
  }
}

// The deletion run before column 1 of a backward row: low enough that
// opening after column 0 always wins, yet room to extend without wrapping.
constexpr int32_t kBackwardRunStart = -1000000000;

// The row kernels at both widths from one source.
namespace swLanes4 {
#define QV_LANES 4
#include "algo/assembler/sw_rows_lanes.inc"
#undef QV_LANES
}  // namespace swLanes4

// An SSE4.1 clone beside the baseline one, chosen once by the loader. Under
// ThreadSanitizer the loader's resolver would run instrumented before the
// sanitizer's runtime exists and crash at start-up: one baseline version then.
#if defined(__SANITIZE_THREAD__)
#define QV_SSE41_CLONES
#else
#define QV_SSE41_CLONES __attribute__((target_clones("sse4.1", "default")))
#endif

#pragma GCC push_options
#pragma GCC target("avx2")
namespace swLanes8 {
#define QV_LANES 8
#include "algo/assembler/sw_rows_lanes.inc"
#undef QV_LANES
}  // namespace swLanes8
#pragma GCC pop_options

QV_SSE41_CLONES void forwardRow4(const ForwardRow& r) {
  swLanes4::forwardLanes(r);
}
__attribute__((target("avx2"))) void forwardRow8(const ForwardRow& r) { swLanes8::forwardLanes(r); }
QV_SSE41_CLONES void backwardRow4(const BackwardRow& r) {
  swLanes4::backwardLanes(r);
}
__attribute__((target("avx2"))) void backwardRow8(const BackwardRow& r) { swLanes8::backwardLanes(r); }

// Eight columns need AVX2 (which libgcc reports only where the operating
// system saves the 256-bit registers).
bool eightLanes(int lanes) {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return lanes != 4 && avx2;
}

}  // namespace

void forwardRowScalar(const ForwardRow& row) {
  row.h[0] = 0;
  scalarColumns(row, 1, kNegInf, 0);
}

void forwardRowVector(const ForwardRow& row, int lanes) {
  if (row.open > row.ext) return forwardRowScalar(row);
  eightLanes(lanes) ? forwardRow8(row) : forwardRow4(row);
}

void backwardRowScalar(const BackwardRow& row) {
  row.h[0] = 0;
  backwardColumns(row, 1, kBackwardRunStart, 0);
}

void backwardRowVector(const BackwardRow& row, int lanes) {
  if (row.open > row.ext) return backwardRowScalar(row);
  eightLanes(lanes) ? backwardRow8(row) : backwardRow4(row);
}

namespace {

using swLanes4::load;
using swLanes4::splat;
using swLanes4::V;
using swLanes4::vmax;
inline V loadAligned(const int32_t* p) { return *static_cast<const V*>(__builtin_assume_aligned(p, 16)); }
inline void storeAligned(int32_t* p, V v) { *static_cast<V*>(__builtin_assume_aligned(p, 16)) = v; }

}  // namespace

QV_SSE41_CLONES void profileRowVector(const int32_t* hp, const int32_t* ep, int32_t* hc, int32_t* ec, int32_t* fc,
                                     const int32_t* p, int64_t W, int32_t open, int32_t ext) {
  // With open <= extend, reopening after a gap never beats extending it,
  // so the running value unrolls to
  //   F[c] = max(-2^30 + c * ext, max over k < c of (T[k] + open + (c - 1 - k) * ext)),
  // a prefix maximum of T[k] - k * ext: four columns at a time, the same
  // integers as the column-by-column pass.
  const int32_t boundary = hc[0];
  const V vOpen = splat(open), vExt = splat(ext), vNeg = splat(kNegInf), vStep = splat(4 * ext);
  const V vOpenLessExt = splat(open - ext);
  V cext = {0, ext, 2 * ext, 3 * ext};
  V carry = vNeg;
  for (int64_t c = 0; c < W; c += 4) {
    // Vertical gap and diagonal candidates of four columns.
    const V vhp = loadAligned(hp + c);
    const V ve = vmax(loadAligned(ep + c) + vExt, vhp + vOpen);
    storeAligned(ec + c, ve);
    // H[i-1][c-1] for the four columns: the row above shifted by one.
    V vd = (c == 0 ? __builtin_shufflevector(vhp, splat(0), 4, 0, 1, 2) : load(hp + c - 1)) + loadAligned(p + c);
    if (c == 0) vd[0] = boundary;
    const V t = vmax(ve, vd);
    // Horizontal gap by the prefix maximum.
    V g = t - cext;
    g = vmax(g, __builtin_shufflevector(g, vNeg, 4, 0, 1, 2));
    g = vmax(g, __builtin_shufflevector(g, vNeg, 4, 5, 0, 1));
    const V incl = vmax(g, carry);
    const V excl = __builtin_shufflevector(incl, carry, 4, 0, 1, 2);
    const V vf = vmax(vNeg + cext, excl + cext + vOpenLessExt);
    storeAligned(fc + c, vf);
    storeAligned(hc + c, vmax(t, vf));
    carry = __builtin_shufflevector(incl, incl, 3, 3, 3, 3);
    cext += vStep;
  }
}

}  // namespace SMITHWATERMAN
