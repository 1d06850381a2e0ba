// Batches of reads against one haplotype: set-up shared by every lane width,
// and the portable lanes used in place of the scalar engines.
#include "algo/pairhmm/pairhmm_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pairhmm {

namespace {

float allOnes() {
  uint32_t u = 0xFFFFFFFFu;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

double allOnesD() {
  uint64_t u = ~uint64_t(0);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

}  // namespace

double ReadRecorder::compute(int, const char*, int, const char*, bool) {
  return std::numeric_limits<double>::quiet_NaN();
}

void ReadRecorder::setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                                   int gcp) {
  if (i == 0) values_.assign(size_t(readLen), PositionValues{});
  values_[size_t(i)] = floatPositionValues(baseQual, insQual, delQual, gcp);
}

PairBatch::PairBatch(int lanes, BackwardGrouping grouping)
    : N_(lanes),
      grouping_(grouping),
      laneLen_(size_t(lanes), 0),
      laneBases_(size_t(lanes), nullptr),
      laneValues_(size_t(lanes), nullptr) {}

PairBatch::~PairBatch() = default;

namespace {
// The start of n elements of v, 32-byte aligned (v grows, never shrinks).
template <typename E>
E* aligned(std::vector<E>& v, size_t n) {
  const size_t extra = 32 / sizeof(E);
  if (v.size() < n + extra) v.resize(n + extra);
  uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
  return reinterpret_cast<E*>((p + 31) & ~uintptr_t(31));
}
}  // namespace

void PairBatch::init(int maxReadLen, int maxHapLen) {
  maxReadLen_ = maxReadLen;
  maxHapLen_ = maxHapLen;
  c0_ = std::ldexp(1.0f, 120) / float(maxHapLen > 0 ? maxHapLen : 1);
  ld_ = size_t(maxReadLen) + 1;
  const size_t N = size_t(N_);
  const size_t pos = ld_ * N;  // one frame array
  float* f = aligned(frameStore_, 20 * pos);
  float** arrays[] = {&em,      &ex,      &mm,      &gm,      &mi,          &ii,
                      &md,      &dd,      &bmd,     &bdd,     &rb,          &rn,
                      &vz,      &last,    &etab[0], &etab[1], &etab[2],     &etab[3],
                      &escratch[0], &escratch[1]};
  for (size_t a = 0; a < 20; ++a) *arrays[a] = f + a * pos;
  jv = aligned(jvStore_, pos);
  const size_t rows = size_t(maxHapLen) + 1;
  const size_t mat = rows * ld_ * N;
  float* m = aligned(matrixStore_, 4 * mat + 3 * rows * N);
  fm = m;
  fy = fm + mat;
  bm = fy + mat;
  by = bm + mat;
  fmL = by + mat;
  fxL = fmL + rows * N;
  byZ = fxL + rows * N;
  // Frame row 0 of every haplotype row: M = 0, Y = c0 forwards; BM = c0,
  // BY = 0 at backward row 0.
  for (size_t k = 0; k < rows; ++k) {
    for (size_t p = 0; p < N; ++p) {
      fm[k * ld_ * N + p] = 0;
      fy[k * ld_ * N + p] = c0_;
      bm[k * ld_ * N + p] = c0_;
      by[k * ld_ * N + p] = 0;
      fmL[k * N + p] = 0;
    }
  }
  prevBases_ = nullptr;
}

void PairBatch::setRead(int lane, int L, const char* bases, const PositionValues* values) {
  laneLen_[size_t(lane)] = L;
  laneBases_[size_t(lane)] = bases;
  laneValues_[size_t(lane)] = values;
}

void PairBatch::beginGroup(int n) {
  const int N = N_;
  nLanes_ = n;
  for (int p = n; p < N; ++p) {
    laneLen_[size_t(p)] = laneLen_[0];
    laneBases_[size_t(p)] = laneBases_[0];
    laneValues_[size_t(p)] = laneValues_[0];
  }
  int Lmax = 0;
  for (int p = 0; p < N; ++p) Lmax = std::max(Lmax, laneLen_[size_t(p)]);
  Lmax_ = Lmax;
  const float ones = allOnes();
  const double onesD = allOnesD();
  const int W = grouping_.width;
  vMin_ = Lmax + 1;
  vMax_ = 0;
  for (int p = 0; p < N; ++p) {
    const int L = laneLen_[size_t(p)];
    const int pad = Lmax - L;
    const PositionValues* v = laneValues_[size_t(p)];
    const char* b = laneBases_[size_t(p)];
    for (int i = 0; i < Lmax; ++i) {
      const size_t o = size_t(i) * N + p;
      if (i >= pad) {
        const PositionValues& q = v[i - pad];
        em[o] = q.em, ex[o] = q.ex, mm[o] = q.mm, gm[o] = q.gm;
        mi[o] = q.mi, ii[o] = q.ii, md[o] = q.md, dd[o] = q.dd;
        rb[o] = float(static_cast<signed char>(b[i - pad]));
        rn[o] = b[i - pad] == 'N' ? ones : 0.0f;
      } else {
        // Before the read: nothing moves but the initial deletion value,
        // carried unchanged (dd = 1) to the read's boundary row.
        em[o] = ex[o] = mm[o] = gm[o] = mi[o] = ii[o] = md[o] = 0;
        dd[o] = 1;
        rb[o] = 0;
        rn[o] = 0;
      }
      static const char kBases[4] = {'A', 'C', 'G', 'T'};
      for (int t = 0; t < 4; ++t) {
        const bool match = i < pad || b[i - pad] == kBases[t] || b[i - pad] == 'N';
        etab[t][o] = match ? em[o] : ex[o];
      }
      if (i - 1 >= pad) {
        const PositionValues& q = v[i - 1 - pad];
        bmd[o] = q.md, bdd[o] = q.dd;
      } else {
        bmd[o] = bdd[o] = 0;  // read position 0 has no deletion chain
      }
    }
    // Backward rows r = 1..Lmax stand for read position L - r.
    const int V = grouping_.kind == BackwardGrouping::kReadVectors ? W * ((L - 1) / W) : 0;
    if (grouping_.kind == BackwardGrouping::kReadVectors) {
      vMin_ = std::min(vMin_, V);
      vMax_ = std::max(vMax_, V);
    }
    for (int r = 0; r <= Lmax; ++r) {
      const size_t o = size_t(r) * N + p;
      vz[o] = r >= 1 && r <= V ? ones : 0.0f;
      last[o] = r == L ? ones : 0.0f;
      jv[o] = r >= 1 && r <= L - 1 ? onesD : 0.0;
    }
    // Haplotype row 0: the initial deletion value up to the read's boundary
    // row, 0 below it.
    for (int i = 0; i <= Lmax; ++i) {
      fm[size_t(i) * N + p] = 0;
      fy[size_t(i) * N + p] = i <= pad ? c0_ : 0.0f;
    }
  }
  if (grouping_.kind != BackwardGrouping::kReadVectors) vMin_ = vMax_ = 0;
  prevBases_ = nullptr;
}

// ------------------------------------------------------------ portable lanes

namespace {

#define QV_KTARGET
#define QV_KINLINE __attribute__((always_inline)) static inline

// Lanes as the compiler's generic vectors on the baseline instruction set
// (SSE2 on x86-64): element-wise operations that round every lane like the
// scalar engines' arithmetic.
struct PortableLanes {
  static constexpr int N = 4;
  typedef float F __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
  struct D {
    double v[N];
  };
  QV_KINLINE F load(const float* p) {
    F r;
    std::memcpy(&r, p, sizeof r);
    return r;
  }
  QV_KINLINE void store(float* p, F a) { std::memcpy(p, &a, sizeof a); }
  QV_KINLINE F set1(float x) { return F{} + x; }
  QV_KINLINE F add(F a, F b) { return a + b; }
  QV_KINLINE F mul(F a, F b) { return a * b; }
  // Lanes whose mask is set take b.
  QV_KINLINE F blend(F a, F b, F mask) {
    // Vector casts reinterpret the bits.
    const I m = (I)mask;
    return (F)(((I)b & m) | ((I)a & ~m));
  }
  // Emission mask: set where the read byte equals the haplotype byte, the
  // read byte is 'N' or the haplotype byte is 'N'.
  QV_KINLINE F matchMask(F rbv, F rnv, float hb, bool hbN) {
    const I eq = rbv == hb;
    return (F)(hbN ? (I{} - 1) : (eq | (I)rnv));
  }
  QV_KINLINE D dzero() {
    D r;
    for (int t = 0; t < N; ++t) r.v[t] = 0;
    return r;
  }
  QV_KINLINE D cvt(F a) {
    D r;
    for (int t = 0; t < N; ++t) r.v[t] = double(a[t]);
    return r;
  }
  QV_KINLINE D dadd(const D& a, const D& b) {
    D r;
    for (int t = 0; t < N; ++t) r.v[t] = a.v[t] + b.v[t];
    return r;
  }
  QV_KINLINE D dmul(const D& a, const D& b) {
    D r;
    for (int t = 0; t < N; ++t) r.v[t] = a.v[t] * b.v[t];
    return r;
  }
  QV_KINLINE D ddiv(const D& a, double b) {
    D r;
    for (int t = 0; t < N; ++t) r.v[t] = a.v[t] / b;
    return r;
  }
  QV_KINLINE D dand(const D& a, const double* mask) {
    D r;
    for (int t = 0; t < N; ++t) {
      uint64_t m, x;
      std::memcpy(&m, &mask[t], 8);
      std::memcpy(&x, &a.v[t], 8);
      x &= m;
      std::memcpy(&r.v[t], &x, 8);
    }
    return r;
  }
  QV_KINLINE void dstore(double* p, const D& a) {
    for (int t = 0; t < N; ++t) p[t] = a.v[t];
  }
};

#include "algo/pairhmm/pairhmm_batch.inc"

#undef QV_KTARGET
#undef QV_KINLINE

}  // namespace

std::unique_ptr<PairBatch> makeScalarBatch(BackwardGrouping g) {
  return std::make_unique<BatchKernel<PortableLanes>>(g);
}

std::unique_ptr<PairBatch> makePairBatch(const std::string& name) {
  if (name.size() < 3 || name[0] != 'f') return nullptr;
  const bool hr = name.compare(1, 2, "hr") == 0;
  if (!hr && name.compare(1, 2, "rh") != 0) return nullptr;
  const std::string isa = name.substr(3);
  BackwardGrouping g;
  if (isa.empty()) return makeScalarBatch(g);
  g.kind = hr ? BackwardGrouping::kReadVectors : BackwardGrouping::kColumnVectors;
  if (isa == "sse") {
    g.width = 4;
    return makeSSEBatch(g);
  }
  if (isa == "avx") {
    g.width = 8;
    return makeAVXBatch(g);
  }
  return nullptr;
}

}  // namespace pairhmm
