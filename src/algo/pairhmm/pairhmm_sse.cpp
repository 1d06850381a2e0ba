// SSE4.1 kernels. Only the functions marked with the target attribute use
// SSE4.1; everything else in this file (constructors, compute wrappers) is
// built for the baseline so it can run before the processor test.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "algo/pairhmm/pairhmm_batch.h"
#include "algo/pairhmm/pairhmm_engine.h"

namespace pairhmm {
namespace {

#define QV_KTARGET __attribute__((target("sse4.1")))
// An always_inline function with a target can be inlined only into callers that have that target
// too, so code using these helpers needs QV_KTARGET or QV_KINLINE itself.
#define QV_KINLINE __attribute__((target("sse4.1"), always_inline)) static inline

// Four-lane float operations for the kernel templates included below. Loads and stores accept
// unaligned addresses, and the reversed forms let a kernel walk one array backwards against
// another.
struct SseFloat {
  using T = float;
  static constexpr int W = 4;
  QV_KINLINE __m128 load(const float* p) { return _mm_loadu_ps(p); }
  QV_KINLINE void store(float* p, __m128 v) { _mm_storeu_ps(p, v); }
  // Lane 0 receives p[3] and lane 3 receives p[0]; p is still the lowest address read. storer is
  // the inverse.
  QV_KINLINE __m128 loadr(const float* p) {
    __m128 v = _mm_loadu_ps(p);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
  }
  QV_KINLINE void storer(float* p, __m128 v) {
    _mm_storeu_ps(p, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
  }
  QV_KINLINE __m128 set1(float x) { return _mm_set1_ps(x); }
  QV_KINLINE __m128 fromArr(const float* a) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
  // {first, v0, v1, v2}
  QV_KINLINE __m128 shiftIn(__m128 v, float first) {
    // The rotation gives {v3, v0, v1, v2}, then lane 0 is overwritten, so v3 drops out.
    return _mm_move_ss(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)), _mm_set_ss(first));
  }
  QV_KINLINE __m128 add(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
  QV_KINLINE __m128 mul(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
  // Lanes whose mask is set take the match emission.
  QV_KINLINE __m128 blend(__m128 ex, __m128 em, __m128 mask) { return _mm_blendv_ps(ex, em, mask); }
  // 0xFF per byte where the sequence byte is 'N', the other base is 'N', or
  // the two are equal.
  QV_KINLINE __m128i byteMask(__m128i bytes, char other) {
    // The comparison is by exact byte, so only a capital N acts as a wildcard. The bytes ACNT
    // against C give 00 FF FF 00.
    const __m128i n = _mm_set1_epi8('N');
    const __m128i o = _mm_set1_epi8(other);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, o), _mm_cmpeq_epi8(bytes, n)),
                        _mm_cmpeq_epi8(o, n));
  }
  QV_KINLINE __m128i bytes4(const char* p) {
    int w;
    // Copying through an int reads exactly four bytes and needs no alignment.
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
  }
  QV_KINLINE __m128 maskAsc(const char* p, char other) {
    // Each mask byte is repeated four times to fill a float lane, with lane k testing p[k]. For
    // CAAA against C only lane 0 is set.
    const __m128i tab = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    return _mm_castsi128_ps(_mm_shuffle_epi8(byteMask(bytes4(p), other), tab));
  }
  QV_KINLINE __m128 maskDesc(const char* p, char other) {
    // The same in reverse order: lane 0 tests p[3], so CAAA against C sets only lane 3.
    const __m128i tab = _mm_setr_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    return _mm_castsi128_ps(_mm_shuffle_epi8(byteMask(bytes4(p), other), tab));
  }
};

// Two-lane double counterpart of SseFloat with the same operation names, so the same kernel
// templates can be built on either.
struct SseDouble {
  using T = double;
  static constexpr int W = 2;
  QV_KINLINE __m128d load(const double* p) { return _mm_loadu_pd(p); }
  QV_KINLINE void store(double* p, __m128d v) { _mm_storeu_pd(p, v); }
  QV_KINLINE __m128d loadr(const double* p) {
    __m128d v = _mm_loadu_pd(p);
    return _mm_shuffle_pd(v, v, 1);
  }
  QV_KINLINE void storer(double* p, __m128d v) { _mm_storeu_pd(p, _mm_shuffle_pd(v, v, 1)); }
  QV_KINLINE __m128d set1(double x) { return _mm_set1_pd(x); }
  QV_KINLINE __m128d fromArr(const double* a) { return _mm_setr_pd(a[0], a[1]); }
  // Gives {first, v0}; v1 drops out.
  QV_KINLINE __m128d shiftIn(__m128d v, double first) { return _mm_shuffle_pd(_mm_set_sd(first), v, 0); }
  QV_KINLINE __m128d add(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
  QV_KINLINE __m128d mul(__m128d a, __m128d b) { return _mm_mul_pd(a, b); }
  QV_KINLINE __m128d blend(__m128d ex, __m128d em, __m128d mask) {
    return _mm_blendv_pd(ex, em, mask);
  }
  // Per lane: the product (r - h) * (r - 'N') * (h - 'N') of the zero-extended
  // bytes is zero exactly when the lane takes the match emission.
  QV_KINLINE __m128d laneMask(__m128i seq, char other) {
    const __m128i n = _mm_set1_epi64x('N');
    const __m128i o = _mm_set1_epi64x(static_cast<unsigned char>(other));
    // Byte differences lie within 255 of zero, so the first product fits the signed 32 bits that
    // the second multiply reads, and nothing can wrap to zero. For A against C it is -2 * -13 *
    // -11 = -286, a mismatch.
    __m128i prod = _mm_mul_epi32(_mm_mul_epi32(_mm_sub_epi64(seq, o), _mm_sub_epi64(seq, n)),
                                 _mm_sub_epi64(o, n));
    return _mm_castsi128_pd(_mm_cmpeq_epi64(prod, _mm_setzero_si128()));
  }
  QV_KINLINE __m128i bytes2(const char* p) {
    unsigned short w;
    __builtin_memcpy(&w, p, 2);
    // Zero extension matches the unsigned char cast in laneMask; with sign extension, equal bytes
    // above 127 would compare as different.
    return _mm_cvtepu8_epi64(_mm_cvtsi32_si128(w));
  }
  QV_KINLINE __m128d maskAsc(const char* p, char other) { return laneMask(bytes2(p), other); }
  QV_KINLINE __m128d maskDesc(const char* p, char other) {
    __m128i s = bytes2(p);
    // Swaps the two 64-bit halves, so lane 0 tests p[1].
    return laneMask(_mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)), other);
  }
};

#include "algo/pairhmm/pairhmm_kernels.inc"

// Lanes of a batch (one read per lane).
struct SseBatchLanes {
  static constexpr int N = 4;
  using F = __m128;
  // Four doubles, one per float lane: lo holds lanes 0 and 1, hi holds lanes 2 and 3.
  struct D {
    __m128d lo, hi;
  };
  // Unlike the loads in SseFloat, the batch loads and stores require 16-byte aligned addresses.
  QV_KINLINE F load(const float* p) { return _mm_load_ps(p); }
  QV_KINLINE void store(float* p, F v) { _mm_store_ps(p, v); }
  QV_KINLINE F set1(float x) { return _mm_set1_ps(x); }
  QV_KINLINE F add(F a, F b) { return _mm_add_ps(a, b); }
  QV_KINLINE F mul(F a, F b) { return _mm_mul_ps(a, b); }
  QV_KINLINE F blend(F a, F b, F mask) { return _mm_blendv_ps(a, b, mask); }
  QV_KINLINE F matchMask(F rbv, F rnv, float hb, bool hbN) {
    // Bases are compared as floats, and a lane whose rnv bits are set matches regardless. With hbN
    // every lane matches.
    F m = _mm_or_ps(_mm_cmpeq_ps(rbv, _mm_set1_ps(hb)), rnv);
    return hbN ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : m;
  }
  QV_KINLINE D dzero() { return D{_mm_setzero_pd(), _mm_setzero_pd()}; }
  // The conversion widens only the two low floats, so movehl first brings lanes 2 and 3 down for
  // hi.
  QV_KINLINE D cvt(F a) { return D{_mm_cvtps_pd(a), _mm_cvtps_pd(_mm_movehl_ps(a, a))}; }
  QV_KINLINE D dadd(D a, D b) { return D{_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  QV_KINLINE D dmul(D a, D b) { return D{_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  QV_KINLINE D ddiv(D a, double b) {
    const __m128d v = _mm_set1_pd(b);
    return D{_mm_div_pd(a.lo, v), _mm_div_pd(a.hi, v)};
  }
  // The doubles at m serve as bit masks: all ones keeps a lane, all zeros turns it into 0.0. Four
  // of them are read, aligned to 16 bytes.
  QV_KINLINE D dand(D a, const double* m) {
    return D{_mm_and_pd(a.lo, _mm_load_pd(m)), _mm_and_pd(a.hi, _mm_load_pd(m + 2))};
  }
  QV_KINLINE void dstore(double* p, D a) {
    _mm_store_pd(p, a.lo);
    _mm_store_pd(p + 2, a.hi);
  }
};

#include "algo/pairhmm/pairhmm_batch.inc"

}  // namespace

template <typename T>
EngineRHSSE<T>::EngineRHSSE() {
  // The processor test comes first, so an unsupported machine gets an exception before any kernel
  // can run.
  if (!cpuHasSSE41()) throw std::runtime_error("SSE4.1 instructions are not supported");
  setFlushToZero();
}
template <typename T>
EngineHRSSE<T>::EngineHRSSE() {
  if (!cpuHasSSE41()) throw std::runtime_error("SSE4.1 instructions are not supported");
  setFlushToZero();
}

// Carries no target attribute itself; it only picks the four-lane traits for float or the two-lane
// traits for double and passes the engine to the kernel.
template <typename T>
double EngineRHSSE<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  return rhCompute<std::conditional_t<std::is_same_v<T, float>, SseFloat, SseDouble>>(*this, L, rd, H, hp,
                                                                           debug);
}
template <typename T>
double EngineHRSSE<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  return hrCompute<std::conditional_t<std::is_same_v<T, float>, SseFloat, SseDouble>>(*this, L, rd, H, hp,
                                                                           debug);
}

// The member templates are defined in this source file, so these instantiations are what other
// translation units link against.
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;

std::unique_ptr<PairBatch> makeSSEBatch(BackwardGrouping g) {
  // Tested before the kernel object is constructed. The caller owns the returned batch.
  if (!cpuHasSSE41()) throw std::runtime_error("SSE4.1 instructions are not supported");
  return std::make_unique<BatchKernel<SseBatchLanes>>(g);
}

}  // namespace pairhmm
