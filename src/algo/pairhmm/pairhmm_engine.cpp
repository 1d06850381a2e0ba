/*
 * Computes the log10 likelihood of a read given a haplotype from match, insertion and deletion
 * recurrences, in two loop orders and two precisions. After init has laid out the matrices and
 * their borders, setReadPosition turns qualities into probabilities, and compute then takes one
 * haplotype after another. Each compute asks splitFor which cached columns still hold, fills the
 * rest forwards up to a junction column and backwards down to it, and joins the halves in
 * sumAndResult. Those columns depend on the read, so position 0 must be set again whenever the
 * read changes. The last part tests the processor for SSE4.1 and AVX.
 */
#include "algo/pairhmm/pairhmm_engine.h"

#include "algo/pairhmm/pairhmm_batch.h"

#include <cpuid.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log10_math.h"
#include "base/quality_tables.h"

namespace pairhmm {

namespace {

// log10(2^120), computed once per element type in that type's precision.
template <typename T>
T log10Scale() {
  // The scale lifts tiny likelihoods away from float underflow while 2^120 itself still fits below
  // the float limit near 2^128.
  static const T v = std::log10(std::ldexp(T(1), 120));
  return v;
}

// Every possible start column gets this value. Dividing by the maximum length, not the current
// one, keeps it constant across haplotypes, so cached columns stay usable; sumAndResult corrects
// for the real length.
template <typename T>
T startValue(int maxHapLen) {
  return std::ldexp(T(1), 120) / T(maxHapLen > 0 ? maxHapLen : 1);
}

// An 'N' on either side counts as a match, so it takes em, not ex.
template <typename T>
inline T emission(char r, char h, T em, T ex) {
  return (h != 'N' && r != 'N' && h != r) ? ex : em;
}

template <typename T>
T approxSum(T a, T b);
template <>
float approxSum<float>(float a, float b) {
  return approx_log10_sum_f(a, b);
}
template <>
double approxSum<double>(double a, double b) {
  return approx_log10_sum(a, b);
}

// The per-position values of one read position.
template <typename T>
struct Params {
  // mm, mi and md leave the match state for match, insertion and deletion; ii and dd stay in a
  // gap, gm returns from one to a match; em and ex weigh an equal and a differing base.
  T mm, gm, mi, ii, md, dd, em, ex;
};

template <typename T>
Params<T> positionParams(int baseQual, int insQual, int delQual, int gcp) {
  const T* err = quality_error_table<T>;
  Params<T> p;
  int lo = std::min(insQual, delQual), hi = std::max(insQual, delQual);
  // The table is indexed by the ordered pair, so swapping the two qualities changes nothing. Above
  // its range the value is computed directly: one minus the sum of both gap probabilities, added
  // in log space.
  if (hi > match_to_match_max_qual) {
    p.mm = T(1) - std::pow(T(10), approxSum<T>(T(-0.1) * T(lo), T(-0.1) * T(hi)));
  } else {
    p.mm = match_to_match_table<T>[match_to_match_index(lo, hi)];
  }
  p.gm = T(1) - err[gcp & 0x7F];
  p.mi = err[insQual & 0x7F];
  p.ii = err[gcp & 0x7F];
  p.md = err[delQual & 0x7F];
  p.dd = err[gcp & 0x7F];
  p.em = T(1) - err[baseQual & 0x7F];
  // The error probability is shared among the three other bases.
  p.ex = err[baseQual & 0x7F] / T(3);
  return p;
}

// Sum over the forward part, the junction column and the starting deletion
// row, the debug lines, and the log10 result. Accessors: M(i,k), Y(i,k),
// XL(k) = X(L,k), BM(i,k), BY(i,k) in haplotype coordinates.
template <typename T, class FM, class FY, class FXL, class FBM, class FBY>
double sumAndResult(const Split& sp, int maxHapLen, T c0, bool debug, FM M, FY Y, FXL XL, FBM BM,
                    FBY BY) {
  const int L = sp.L, H = sp.H, g = sp.g;
  double S = 0;
  // Alignments whose read ends left of the junction. M at k + 1 pairs with X at k because the
  // forward loops finish X one column behind M.
  for (int k = 0; k < g; ++k) {
    T pair = M(L, k + 1) + XL(k);
    S += double(pair);
  }
  const double c0d = double(c0);
  // Alignments that cross the junction, split by the read position i at which they enter column g.
  // Only M and Y enter a column; insertions stay inside it and are already part of BM, so adding
  // an X term would count them twice. Both factors carry c0, hence one division, and the product
  // can pass the float range, hence the doubles.
  for (int i = L - 1; i >= 1; --i) {
    S += (double(M(i, g)) * double(BM(i, g)) + double(Y(i, g)) * double(BY(i, g))) / c0d;
  }
  // Alignments that start at or right of the junction never touch the forward half; BY at read
  // position 0 holds their full value.
  for (int k = g; k < H; ++k) S += double(BY(0, k));
  if (debug) {
    const int J = H - g;
    for (int k = 0; k < g; ++k) {
      fprintf(stderr, "fx[%d,%d] = %f\n", L, k, double(XL(k)));
      fprintf(stderr, "fm[%d,%d] = %f\n", L, k + 1, double(M(L, k + 1)));
    }
    for (int i = L - 1; i >= 1; --i) {
      int r = L - i;
      fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, g, double(M(i, g)), r, J,
              double(BM(i, g)));
      fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, g, double(Y(i, g)), r, J,
              double(BY(i, g)));
    }
    for (int c = 1; c <= J; ++c) fprintf(stderr, "by[%d,%d] = %f\n", L, c, double(BY(0, H - c)));
    fprintf(stderr, "sum = %f\n", S);
  }
  // Replaces the 1/maxHapLen inside c0 by 1/H: with maxHapLen 100 and H 50, 2^120/100 times 100/50
  // gives 2^120/50. Subtracting the logarithm of the scale then removes 2^120.
  return std::log10(S / H * maxHapLen) - double(log10Scale<T>());
}

}  // namespace

// Shared prefix and suffix with the previous haplotype, and the split.
Split splitFor(int L, int H, const char* hap, int& prevG, int& prevF, int& prevLen,
                      const char*& prevBases) {
  Split sp{L, H, 0, 0, 0, 0};
  if (prevBases) {
    // Only prevG forward columns are valid from the last call, so a longer common prefix brings
    // nothing; prevF limits the suffix likewise.
    int maxB = std::min(H, prevG);
    while (sp.b < maxB && hap[sp.b] == prevBases[sp.b]) ++sp.b;
    int maxS = std::min(H, prevF);
    while (sp.s < maxS && hap[H - 1 - sp.s] == prevBases[prevLen - 1 - sp.s]) ++sp.s;
  }
  // The unshared middle is halved, the odd column going forwards: H = 10, b = 3, s = 2 leaves 5,
  // so g = 6 and f = 4, and forward columns 4 to 6 and backward columns 3 to 4 are computed.
  if (sp.b + sp.s < H) {
    sp.g = sp.b + (H - sp.b - sp.s + 1) / 2;
    sp.f = H - sp.g;
  } else {
    // Prefix and suffix meet or overlap, so nothing is recomputed. With H = 8, b = 6, s = 4 the
    // junction is column 6, and the backward column needed there, 8 - 6 = 2, is among the 4 cached
    // ones.
    sp.g = sp.b;
    sp.f = sp.s;
  }
  prevG = sp.g;
  prevF = sp.f;
  prevLen = H;
  // Only the pointer is kept, so the caller's bases must stay unchanged until the next call has
  // compared against them.
  prevBases = hap;
  return sp;
}

// Goes through the same positionParams<float> as the float engines, which keeps batch inputs
// bit-identical to theirs.
PositionValues floatPositionValues(int baseQual, int insQual, int delQual, int gcp) {
  Params<float> p = positionParams<float>(baseQual, insQual, delQual, gcp);
  return PositionValues{p.mm, p.gm, p.mi, p.ii, p.md, p.dd, p.em, p.ex};
}

// ---------------------------------------------------------------- read-major

template <typename T>
EngineRH<T>::EngineRH() = default;
template <typename T>
EngineRH<T>::~EngineRH() = default;

template <typename T>
void EngineRH<T>::init(int maxReadLen, int maxHapLen, int paramSize) {
  PairHMM::Engine::init(maxReadLen, maxHapLen, paramSize);
  // One extra row and column hold the borders. Widening before the multiplication keeps large
  // sizes from overflowing int.
  const size_t cells = size_t(maxReadLen + 1) * size_t(maxHapLen + 1);
  T* base = reinterpret_cast<T*>(
      sizeBlock((6 * cells + 8 * size_t(maxReadLen)) * sizeof(T) + 15));
  ld_ = maxHapLen + 1;
  fm = base;
  fx = fm + cells;
  fy = fx + cells;
  bm = fy + cells;
  bx = bm + cells;
  by = bx + cells;
  em = by + cells;
  ex = em + maxReadLen;
  tr = ex + maxReadLen;
  c0 = startValue<T>(maxHapLen);
  // Row 0 is the border of both directions. Y = c0 lets an alignment start at any haplotype
  // position; backwards, M = X = c0 and Y = 0 let it end in a match or insertion but not in a
  // deletion.
  for (int k = 0; k <= maxHapLen; ++k) {
    fm[k] = 0;
    fx[k] = 0;
    fy[k] = c0;
    bm[k] = c0;
    bx[k] = c0;
    by[k] = 0;
  }
  for (int i = 1; i <= maxReadLen; ++i) {
    size_t o = size_t(i) * ld_;
    fm[o] = fx[o] = fy[o] = 0;
    bm[o] = bx[o] = by[o] = 0;
  }
}

template <typename T>
void EngineRH<T>::setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                                  int gcp) {
  // Cached columns belong to the old read, so a new one must forget the previous haplotype.
  if (i == 0) prevBases_ = nullptr;
  Params<T> p = positionParams<T>(baseQual, insQual, delQual, gcp);
  em[i] = p.em;
  ex[i] = p.ex;
  T* t = tr + 6 * size_t(i);
  t[0] = p.mm;
  t[1] = p.gm;
  t[2] = p.mi;
  t[3] = p.ii;
  t[4] = p.md;
  t[5] = p.dd;
}

// The split comes first because it decides which entries to reset. The fx range lies one below the
// matrix columns b + 1 to g, since the step for column k writes fx[k - 1]; entries below b keep
// X(L, k) for the final sum.
template <typename T>
Split EngineRH<T>::beginCompute(int L, int H, const char* hap) {
  Split sp = splitFor(L, H, hap, prevG_, prevF_, prevLen_, prevBases_);
  // The rolling insertion rows restart from row L + 1 = 0 of the recomputed
  // columns: X(0, k) = 0 forwards, BX(L, k) = c0 backwards.
  for (int k = sp.b; k < sp.g; ++k) fx[k] = 0;
  for (int c = sp.s + 1; c <= sp.f; ++c) bx[c] = c0;
  return sp;
}

// Past the haplotype's end only insertions remain, so this column depends on the read alone. A
// shared suffix proves it was filled for this read; with s = 0, as after a new read, it is written
// afresh.
template <typename T>
void EngineRH<T>::backwardColumnH(const Split& sp) {
  if (sp.s != 0) return;
  T x = c0;
  for (int i = sp.L - 1; i >= 0; --i) {
    const T* t = tr + 6 * size_t(i);
    size_t o = size_t(sp.L - i) * ld_;
    bm[o] = x * t[2];
    by[o] = 0;
    x = x * t[3];
  }
}

template <typename T>
double EngineRH<T>::finishCompute(const Split& sp, bool debug) {
  const int L = sp.L, H = sp.H;
  const size_t ld = ld_;
  return sumAndResult<T>(
      sp, maxHapLen_, c0, debug, [&](int i, int k) { return fm[i * ld + k]; },
      [&](int i, int k) { return fy[i * ld + k]; }, [&](int k) { return fx[k]; },
      [&](int i, int k) { return bm[(L - i) * ld + (H - k)]; },
      [&](int i, int k) { return by[(L - i) * ld + (H - k)]; });
}

template <typename T>
double EngineRH<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  Split sp = beginCompute(L, H, hp);
  const size_t ld = ld_;
  const int b = sp.b, g = sp.g, s = sp.s, f = sp.f;
  if (g > b) {
    for (int i = 1; i <= L; ++i) {
      const int j = i - 1;
      const T* t = tr + 6 * size_t(j);
      const T mmj = t[0], gmj = t[1], mij = t[2], iij = t[3], mdj = t[4], ddj = t[5];
      const T emj = em[j], exj = ex[j];
      const char rj = rd[j];
      const T* Mp = fm + (i - 1) * ld;
      T* Mc = fm + i * ld;
      const T* Yp = fy + (i - 1) * ld;
      T* Yc = fy + i * ld;
      for (int k = b + 1; k <= g; ++k) {
        T e = emission(rj, hp[k - 1], emj, exj);
        // Still X of the previous row; it must be read before fx[k - 1] is overwritten below, as
        // both M and the new X need it.
        T xp = fx[k - 1];
        Mc[k] = (Mp[k - 1] * mmj + (xp + Yp[k - 1]) * gmj) * e;
        fx[k - 1] = Mp[k - 1] * mij + xp * iij;
        // Uses column k - 1 of the row being written, so k has to ascend.
        Yc[k] = Mc[k - 1] * mdj + Yc[k - 1] * ddj;
      }
    }
  }
  // Must precede the loop below, which reads column c - 1 = 0 when s is 0.
  backwardColumnH(sp);
  if (f > s) {
    for (int i = L - 1; i >= 0; --i) {
      const int r = L - i;
      const T* t = tr + 6 * size_t(i);
      const T mmi = t[0], gmi = t[1], mii = t[2], iii = t[3];
      const T emi = em[i], exi = ex[i];
      const char ri = rd[i];
      const T* BMp = bm + (r - 1) * ld;
      T* BMc = bm + r * ld;
      T* BYc = by + r * ld;
      if (i >= 1) {
        // A deletion leaves the read at i, and the forward pass weighs it with position i - 1.
        // Position 0 has no predecessor and takes the other branch.
        const T* tp = tr + 6 * size_t(i - 1);
        const T mdp = tp[4], ddp = tp[5];
        for (int c = s + 1; c <= f; ++c) {
          T e = emission(ri, hp[H - c], emi, exi);
          T be = BMp[c - 1] * e;
          // Reads bx[c] before it is replaced by this row's value. The grouping of products and
          // sums affects rounding, and the batch code relies on reproducing it exactly.
          BMc[c] = (be * mmi + bx[c] * mii) + BYc[c - 1] * mdp;
          BYc[c] = be * gmi + BYc[c - 1] * ddp;
          bx[c] = be * gmi + bx[c] * iii;
        }
      } else {
        for (int c = s + 1; c <= f; ++c) {
          T e = emission(ri, hp[H - c], emi, exi);
          T be = BMp[c - 1] * e;
          BMc[c] = be * mmi + bx[c] * mii;
          bx[c] = be * gmi + bx[c] * iii;
          // No deletion term: each column is a start of its own, and sumAndResult adds them one by
          // one.
          BYc[c] = be * gmi;
        }
      }
    }
  }
  return finishCompute(sp, debug);
}

// ----------------------------------------------------------- haplotype-major

template <typename T>
EngineHR<T>::EngineHR() = default;
template <typename T>
EngineHR<T>::~EngineHR() = default;

// Here the stride runs along the read, so the start value c0 goes to the first element of each
// haplotype row. The backward borders are left to setReadPosition.
template <typename T>
void EngineHR<T>::init(int maxReadLen, int maxHapLen, int paramSize) {
  PairHMM::Engine::init(maxReadLen, maxHapLen, paramSize);
  const size_t cells = size_t(maxReadLen + 1) * size_t(maxHapLen + 1);
  T* base = reinterpret_cast<T*>(
      sizeBlock((6 * cells + 8 * size_t(maxReadLen)) * sizeof(T) + 15));
  ld_ = maxReadLen + 1;
  fm = base;
  fx = fm + cells;
  fy = fx + cells;
  bm = fy + cells;
  bx = bm + cells;
  by = bx + cells;
  em = by + cells;
  ex = em + maxReadLen;
  mm = ex + maxReadLen;
  gm = mm + maxReadLen;
  mi = gm + maxReadLen;
  ii = mi + maxReadLen;
  md = ii + maxReadLen;
  dd = md + maxReadLen;
  c0 = startValue<T>(maxHapLen);
  for (int k = 0; k <= maxHapLen; ++k) {
    size_t o = size_t(k) * ld_;
    fm[o] = 0;
    fy[o] = c0;
    fx[k] = 0;
  }
  for (int i = 1; i <= maxReadLen; ++i) {
    fm[i] = 0;
    fy[i] = 0;
  }
}

// Position 0 drops the cached haplotype and writes the read-end border for all columns. The zeros
// at the end land on indices 1 to readLen, so they never hit the c0 at index 0.
template <typename T>
void EngineHR<T>::setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                                  int gcp) {
  if (i == 0) {
    prevBases_ = nullptr;
    readLen_ = readLen;
    for (int c = 0; c <= maxHapLen_; ++c) {
      size_t o = size_t(c) * ld_;
      bm[o] = c0;
      by[o] = 0;
    }
  }
  Params<T> p = positionParams<T>(baseQual, insQual, delQual, gcp);
  em[i] = p.em;
  ex[i] = p.ex;
  mm[i] = p.mm;
  gm[i] = p.gm;
  mi[i] = p.mi;
  ii[i] = p.ii;
  md[i] = p.md;
  dd[i] = p.dd;
  bm[readLen - i] = 0;
  by[readLen - i] = 0;
}

template <typename T>
Split EngineHR<T>::beginCompute(int L, int H, const char* hap) {
  return splitFor(L, H, hap, prevG_, prevF_, prevLen_, prevBases_);
}

// Same rule as in the read-major engine, but the column is one contiguous row here.
template <typename T>
void EngineHR<T>::backwardColumnH(const Split& sp) {
  if (sp.s != 0) return;
  T x = c0;
  for (int i = sp.L - 1; i >= 0; --i) {
    bm[sp.L - i] = x * mi[i];
    by[sp.L - i] = 0;
    x = x * ii[i];
  }
}

template <typename T>
double EngineHR<T>::finishCompute(const Split& sp, bool debug) {
  const int L = sp.L, H = sp.H;
  const size_t ld = ld_;
  return sumAndResult<T>(
      sp, maxHapLen_, c0, debug, [&](int i, int k) { return fm[k * ld + i]; },
      [&](int i, int k) { return fy[k * ld + i]; }, [&](int k) { return fx[k]; },
      [&](int i, int k) { return bm[(H - k) * ld + (L - i)]; },
      [&](int i, int k) { return by[(H - k) * ld + (L - i)]; });
}

template <typename T>
double EngineHR<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  Split sp = beginCompute(L, H, hp);
  const size_t ld = ld_;
  for (int k = sp.b + 1; k <= sp.g; ++k) {
    const T* Mp = fm + (k - 1) * ld;
    T* Mc = fm + k * ld;
    const T* Yp = fy + (k - 1) * ld;
    T* Yc = fy + k * ld;
    const char hb = hp[k - 1];
    // x carries the insertion value along the read, the only serial chain in this order. It is
    // updated last because M needs the value from position i - 1; after the loop it is X(L, k -
    // 1).
    T x = 0;
    for (int i = 1; i <= L; ++i) {
      const int j = i - 1;
      T e = emission(rd[j], hb, em[j], ex[j]);
      Mc[i] = (Mp[j] * mm[j] + (x + Yp[j]) * gm[j]) * e;
      Yc[i] = Mp[i] * md[j] + Yp[i] * dd[j];
      x = Mp[j] * mi[j] + x * ii[j];
    }
    fx[k - 1] = x;
  }
  backwardColumnH(sp);
  for (int c = sp.s + 1; c <= sp.f; ++c) {
    const int k = H - c;
    const T* BMp = bm + (c - 1) * ld;
    T* BMc = bm + c * ld;
    const T* BYp = by + (c - 1) * ld;
    T* BYc = by + c * ld;
    const char hb = hp[k];
    // An insertion may end the read, so the chain starts at c0 for each column.
    T x = c0;
    for (int i = L - 1; i >= 1; --i) {
      const int r = L - i;
      T e = emission(rd[i], hb, em[i], ex[i]);
      T be = BMp[r - 1] * e;
      BMc[r] = (be * mm[i] + x * mi[i]) + BYp[r] * md[i - 1];
      BYc[r] = be * gm[i] + BYp[r] * dd[i - 1];
      x = be * gm[i] + x * ii[i];
    }
    // Read position 0 stands outside the loop because md[i - 1] and dd[i - 1] do not exist for it.
    T e = emission(rd[0], hb, em[0], ex[0]);
    T be = BMp[L - 1] * e;
    BMc[L] = be * mm[0] + x * mi[0];
    BYc[L] = be * gm[0];
  }
  return finishCompute(sp, debug);
}

// The header declares these instantiations extern and the members are defined only here, so
// another element type would need its own line, an approxSum and its quality tables.
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;

// ------------------------------------------------------------ processor tests

bool sse41Usable(unsigned maxLeaf, unsigned ecx1) {
  // Bit 19 of leaf 1 ECX reports SSE4.1; a highest leaf of 0 means leaf 1 cannot be asked.
  return maxLeaf != 0 && (ecx1 & (1u << 19));
}

bool avxUsable(unsigned maxLeaf, unsigned ecx1, unsigned long long (*xgetbv0)()) {
  if (maxLeaf == 0) return false;
  if (!(ecx1 & (1u << 27))) return false;  // OSXSAVE: only then may XGETBV run
  // Bits 1 and 2 say that the system saves XMM and YMM registers. A value of 3 gives 3 & 6 = 2 and
  // is refused; 7 gives 6 and passes.
  if ((xgetbv0() & 6) != 6) return false;
  return (ecx1 & (1u << 28)) != 0;
}

namespace {
void cpuidLeaves(unsigned& maxLeaf, unsigned& ecx1) {
  unsigned a, b, c, d;
  __cpuid(0, a, b, c, d);
  maxLeaf = a;
  ecx1 = 0;
  // Without leaf 1 the feature bits stay 0, so both tests answer no.
  if (maxLeaf != 0) {
    __cpuid(1, a, b, c, d);
    ecx1 = c;
  }
}
// XGETBV faults unless OSXSAVE is set, so avxUsable calls this only after checking that bit. The
// result arrives in two 32-bit halves.
unsigned long long readXcr0() {
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}
}  // namespace

bool cpuHasSSE41() {
  unsigned maxLeaf, ecx1;
  cpuidLeaves(maxLeaf, ecx1);
  return sse41Usable(maxLeaf, ecx1);
}

bool cpuHasAVX() {
  unsigned maxLeaf, ecx1;
  cpuidLeaves(maxLeaf, ecx1);
  return avxUsable(maxLeaf, ecx1, readXcr0);
}

// Denormal SSE results become zero from here on, and the mode stays set after the return. MXCSR
// belongs to a thread, so other running threads are unaffected.
void setFlushToZero() { _mm_setcsr(_mm_getcsr() | 0x8000u); }

}  // namespace pairhmm
