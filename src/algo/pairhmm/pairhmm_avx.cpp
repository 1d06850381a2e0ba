// AVX kernels. Only the functions marked with the target attribute use AVX
// (no FMA, no AVX2: byte work stays in 128-bit halves); everything else in
// this file is built for the baseline so it can run before the processor test.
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

// Marks functions that may contain AVX instructions. The kernel bodies included below are built
// under this definition, while pairhmm_batch.cpp defines the macro as empty around the same batch
// kernel.
#define QV_KTARGET __attribute__((target("avx")))
// The target must be repeated on the helpers: the compiler refuses to inline an always_inline AVX
// function into a caller built without AVX, so call these only from code that has the target. The
// macro also supplies `static`, which makes the struct members below callable without an object.
#define QV_KINLINE __attribute__((target("avx"), always_inline)) static inline

// 0xFF per byte where the sequence byte is 'N', the other base is 'N', or the
// two are equal.
QV_KINLINE __m128i byteMask(__m128i bytes, char other) {
  // For bytes "ACNT" and other 'C' the result is 00 FF FF 00; with other 'N' all 16 bytes are FF,
  // including those beyond the loaded sequence.
  const __m128i n = _mm_set1_epi8('N');
  const __m128i o = _mm_set1_epi8(other);
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, o), _mm_cmpeq_epi8(bytes, n)),
                      _mm_cmpeq_epi8(o, n));
}

// Puts lo in lanes 0-3 and hi in lanes 4-7, counted as floats. The casts only reinterpret bits;
// AVX without AVX2 lacks the 256-bit byte shuffle that would make this join unnecessary.
QV_KINLINE __m256 joinHalves(__m128i lo, __m128i hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(lo)), _mm_castsi128_ps(hi),
                              1);
}

// Eight-lane float operations handed to the kernel templates as a type argument. AvxDouble offers
// the operations under the same names, so a change to a signature here has to be made there too.
struct AvxFloat {
  using T = float;
  static constexpr int W = 8;
  // Unaligned access is needed because Engine::sizeBlock aligns its block to 16 bytes only,
  // whereas an aligned 256-bit load faults unless the address is a multiple of 32.
  QV_KINLINE __m256 load(const float* p) { return _mm256_loadu_ps(p); }
  QV_KINLINE void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
  // In-lane permutes cannot cross the 128-bit boundary, so the halves are swapped first: 01234567
  // becomes 45670123, then 76543210.
  QV_KINLINE __m256 reverse(__m256 v) {
    v = _mm256_permute2f128_ps(v, v, 1);
    return _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3));
  }
  // p is still the lowest address touched: lane 0 receives p[7] and lane 7 receives p[0]. storer
  // is the exact inverse.
  QV_KINLINE __m256 loadr(const float* p) { return reverse(_mm256_loadu_ps(p)); }
  QV_KINLINE void storer(float* p, __m256 v) { _mm256_storeu_ps(p, reverse(v)); }
  QV_KINLINE __m256 set1(float x) { return _mm256_set1_ps(x); }
  QV_KINLINE __m256 fromArr(const float* a) {
    return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  }
  // {first, v0, ..., v6}
  QV_KINLINE __m256 shiftIn(__m256 v, float first) {
    // Rotating within each half gives t = {v3,v0,v1,v2, v7,v4,v5,v6}. x holds t's low half in its
    // upper half, so taking lane 4 from x carries v3 across the boundary, and lane 0 is then
    // overwritten by first.
    __m256 t = _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3));
    __m256 x = _mm256_permute2f128_ps(t, t, 0x08);
    return _mm256_blend_ps(_mm256_blend_ps(t, x, 0x10), _mm256_set1_ps(first), 0x01);
  }
  // Products and sums stay separate instructions, so each product is rounded before it is added;
  // fusing them would change the low bits of results.
  QV_KINLINE __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
  QV_KINLINE __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
  // Takes em where the mask lane's sign bit is set and ex elsewhere; the other mask bits are
  // ignored.
  QV_KINLINE __m256 blend(__m256 ex, __m256 em, __m256 mask) {
    return _mm256_blendv_ps(ex, em, mask);
  }
  // Reads exactly 8 bytes whatever the sequence length, so p[0..7] must be readable. The copy
  // avoids alignment and aliasing trouble.
  QV_KINLINE __m128i bytes8(const char* p) {
    long long w;
    __builtin_memcpy(&w, p, 8);
    return _mm_cvtsi64_si128(w);
  }
  // Lane k answers for p[k]. Each mask byte is repeated four times to fill a float lane:
  // "ACGTACGT" against 'C' sets lanes 1 and 5.
  QV_KINLINE __m256 maskAsc(const char* p, char other) {
    const __m128i lo = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m128i hi = _mm_setr_epi8(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    __m128i m = byteMask(bytes8(p), other);
    return joinHalves(_mm_shuffle_epi8(m, lo), _mm_shuffle_epi8(m, hi));
  }
  // Lane k answers for p[7 - k], the order loadr yields; "ACGTACGT" against 'C' sets lanes 2 and
  // 6.
  QV_KINLINE __m256 maskDesc(const char* p, char other) {
    const __m128i lo = _mm_setr_epi8(7, 7, 7, 7, 6, 6, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4);
    const __m128i hi = _mm_setr_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    __m128i m = byteMask(bytes8(p), other);
    return joinHalves(_mm_shuffle_epi8(m, lo), _mm_shuffle_epi8(m, hi));
  }
};

struct AvxDouble {
  using T = double;
  static constexpr int W = 4;
  QV_KINLINE __m256d load(const double* p) { return _mm256_loadu_pd(p); }
  QV_KINLINE void store(double* p, __m256d v) { _mm256_storeu_pd(p, v); }
  QV_KINLINE __m256d reverse(__m256d v) {
    v = _mm256_permute2f128_pd(v, v, 1);
    // The swap of halves gives {v2,v3,v0,v1}; immediate 5 then exchanges the two doubles within
    // each half, giving {v3,v2,v1,v0}.
    return _mm256_permute_pd(v, 5);
  }
  QV_KINLINE __m256d loadr(const double* p) { return reverse(_mm256_loadu_pd(p)); }
  QV_KINLINE void storer(double* p, __m256d v) { _mm256_storeu_pd(p, reverse(v)); }
  QV_KINLINE __m256d set1(double x) { return _mm256_set1_pd(x); }
  QV_KINLINE __m256d fromArr(const double* a) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
  // {first, v0, v1, v2}
  QV_KINLINE __m256d shiftIn(__m256d v, double first) {
    // Here t = {v1,v0,v3,v2} and x = {0,0,v1,v0}; lane 2 from x brings v1 over the boundary before
    // first replaces lane 0.
    __m256d t = _mm256_permute_pd(v, 5);
    __m256d x = _mm256_permute2f128_pd(t, t, 0x08);
    return _mm256_blend_pd(_mm256_blend_pd(t, x, 0x4), _mm256_set1_pd(first), 0x1);
  }
  QV_KINLINE __m256d add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
  QV_KINLINE __m256d mul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
  QV_KINLINE __m256d blend(__m256d ex, __m256d em, __m256d mask) {
    return _mm256_blendv_pd(ex, em, mask);
  }
  QV_KINLINE __m128i bytes4(const char* p) {
    int w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
  }
  // Four sequence bytes are read, and each mask byte is repeated eight times to fill a double
  // lane.
  QV_KINLINE __m256d maskAsc(const char* p, char other) {
    const __m128i lo = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i hi = _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    __m128i m = byteMask(bytes4(p), other);
    return _mm256_castps_pd(joinHalves(_mm_shuffle_epi8(m, lo), _mm_shuffle_epi8(m, hi)));
  }
  QV_KINLINE __m256d maskDesc(const char* p, char other) {
    const __m128i lo = _mm_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
    const __m128i hi = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i m = byteMask(bytes4(p), other);
    return _mm256_castps_pd(joinHalves(_mm_shuffle_epi8(m, lo), _mm_shuffle_epi8(m, hi)));
  }
};

#include "algo/pairhmm/pairhmm_kernels.inc"

// Lanes of a batch (one read per lane).
struct AvxBatchLanes {
  static constexpr int N = 8;
  using F = __m256;
  // Eight doubles, one per float lane: lo covers lanes 0-3, hi lanes 4-7.
  struct D {
    __m256d lo, hi;
  };
  // Aligned access: p must be a multiple of 32, which PairBatch's arrays satisfy because their
  // starts are rounded up and each row is eight floats.
  QV_KINLINE F load(const float* p) { return _mm256_load_ps(p); }
  QV_KINLINE void store(float* p, F v) { _mm256_store_ps(p, v); }
  QV_KINLINE F set1(float x) { return _mm256_set1_ps(x); }
  QV_KINLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
  QV_KINLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  QV_KINLINE F blend(F a, F b, F mask) { return _mm256_blendv_ps(a, b, mask); }
  // rbv holds read bytes converted from signed char, which float represents exactly, so equality
  // is reliable. rnv is a bit mask, all ones where the read has 'N'; as a number it is NaN, so it
  // may only be combined bitwise.
  QV_KINLINE F matchMask(F rbv, F rnv, float hb, bool hbN) {
    F m = _mm256_or_ps(_mm256_cmp_ps(rbv, _mm256_set1_ps(hb), _CMP_EQ_OQ), rnv);
    return hbN ? _mm256_castsi256_ps(_mm256_set1_epi32(-1)) : m;
  }
  QV_KINLINE D dzero() { return D{_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  QV_KINLINE D cvt(F a) {
    return D{_mm256_cvtps_pd(_mm256_castps256_ps128(a)), _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1))};
  }
  QV_KINLINE D dadd(D a, D b) { return D{_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  QV_KINLINE D dmul(D a, D b) { return D{_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  QV_KINLINE D ddiv(D a, double b) {
    const __m256d v = _mm256_set1_pd(b);
    return D{_mm256_div_pd(a.lo, v), _mm256_div_pd(a.hi, v)};
  }
  // m holds eight bit masks stored as doubles, all ones to keep a lane and zero to clear it; it
  // must be 32-byte aligned.
  QV_KINLINE D dand(D a, const double* m) {
    return D{_mm256_and_pd(a.lo, _mm256_load_pd(m)), _mm256_and_pd(a.hi, _mm256_load_pd(m + 4))};
  }
  QV_KINLINE void dstore(double* p, D a) {
    _mm256_store_pd(p, a.lo);
    _mm256_store_pd(p + 4, a.hi);
  }
};

#include "algo/pairhmm/pairhmm_batch.inc"

}  // namespace

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
  // This constructor is built for the baseline, so an unsupported processor gets an exception
  // rather than an illegal instruction.
  if (!cpuHasAVX()) throw std::runtime_error("AVX instructions are not supported");
  setFlushToZero();
}
template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
  if (!cpuHasAVX()) throw std::runtime_error("AVX instructions are not supported");
  setFlushToZero();
}

template <typename T>
double EngineRHAVX<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  // The element type picks the operations: float runs eight lanes, double four.
  return rhCompute<std::conditional_t<std::is_same_v<T, float>, AvxFloat, AvxDouble>>(*this, L, rd, H, hp,
                                                                           debug);
}
template <typename T>
double EngineHRAVX<T>::compute(int L, const char* rd, int H, const char* hp, bool debug) {
  return hrCompute<std::conditional_t<std::is_same_v<T, float>, AvxFloat, AvxDouble>>(*this, L, rd, H, hp,
                                                                           debug);
}

// The member definitions live only in this source file, so these instantiations are what
// createEngine in pairhmm.cpp links against.
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;

// makePairBatch passes a width of 8 here, with the grouping kind taken from the engine name; the
// lane count comes from AvxBatchLanes, not from g.
std::unique_ptr<PairBatch> makeAVXBatch(BackwardGrouping g) {
  if (!cpuHasAVX()) throw std::runtime_error("AVX instructions are not supported");
  return std::make_unique<BatchKernel<AvxBatchLanes>>(g);
}

}  // namespace pairhmm
