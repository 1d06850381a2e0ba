#include "base/crc32.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_CRC_HAVE_FOLD 1
#else
#define QV_CRC_HAVE_FOLD 0
#endif

namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// Eight tables: table k maps a byte to its contribution after k further bytes,
// so eight bytes fold in with eight lookups and no dependency between them.
struct SliceTables {
  uint32_t t[8][256];
  SliceTables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
};

const SliceTables& slice_tables() {
  static const SliceTables tables;
  return tables;
}

// The register update without the pre- and post-inversion of the gzip CRC.
uint32_t raw_table_update(uint32_t c, const unsigned char* p, size_t len) {
  const SliceTables& st = slice_tables();
  while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
    c = st.t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    len--;
  }
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) w = __builtin_bswap64(w);
    w ^= c;
    c = st.t[7][w & 0xff] ^ st.t[6][(w >> 8) & 0xff] ^ st.t[5][(w >> 16) & 0xff] ^
        st.t[4][(w >> 24) & 0xff] ^ st.t[3][(w >> 32) & 0xff] ^ st.t[2][(w >> 40) & 0xff] ^
        st.t[1][(w >> 48) & 0xff] ^ st.t[0][w >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) c = st.t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#if QV_CRC_HAVE_FOLD

// x^n mod P with P the CRC polynomial in normal bit order (bit d is x^d).
uint32_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= 0x104C11DB7ull;
  }
  return static_cast<uint32_t>(r);
}

uint64_t reverse64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; i++)
    if (v >> i & 1) r |= 1ull << (63 - i);
  return r;
}

// Fold constants. A 16-byte lane loaded little-endian holds the polynomial
// with bit i standing for x^(127-i); its low quadword H is the high-degree half.
// The carry-less product of two quadwords (bit j standing for x^(63-j)) comes
// out as the product times x in that 128-bit order, hence the "- 1" below:
// moving a lane F bits further along the message multiplies H by
// x^(64+F-1) mod P and the high quadword L by x^(F-1) mod P.
struct FoldConstants {
  __m128i k512, k128;
  FoldConstants() {
    k512 = _mm_set_epi64x(static_cast<long long>(reverse64(xpow_mod(512 - 1))),
                          static_cast<long long>(reverse64(xpow_mod(64 + 512 - 1))));
    k128 = _mm_set_epi64x(static_cast<long long>(reverse64(xpow_mod(128 - 1))),
                          static_cast<long long>(reverse64(xpow_mod(64 + 128 - 1))));
  }
};

const FoldConstants& fold_constants() {
  static const FoldConstants k;
  return k;
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t fold_crc(uint32_t crc, const unsigned char* p,
                                                       size_t len) {
  // Short buffers do not pay for the set-up.
  if (len < 64) return ~raw_table_update(~crc, p, len);
  const FoldConstants& k = fold_constants();
  __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  // The inverted starting register enters as the first four message bytes.
  x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(static_cast<int>(~crc)));
  p += 64;
  len -= 64;
  while (len >= 64) {
    x0 = _mm_xor_si128(fold(x0, k.k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x1 = _mm_xor_si128(fold(x1, k.k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x2 = _mm_xor_si128(fold(x2, k.k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x3 = _mm_xor_si128(fold(x3, k.k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    len -= 64;
  }
  __m128i x = _mm_xor_si128(fold(x0, k.k128), x1);
  x = _mm_xor_si128(fold(x, k.k128), x2);
  x = _mm_xor_si128(fold(x, k.k128), x3);
  while (len >= 16) {
    x = _mm_xor_si128(fold(x, k.k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    len -= 16;
  }
  // The 16 folded bytes followed by the tail are congruent to the whole
  // message modulo P, so the plain register update over them (from 0, no
  // inversion: leading zeros do not matter then) finishes the CRC.
  unsigned char rest[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  std::memcpy(rest + 16, p, len);
  return ~raw_table_update(0, rest, 16 + len);
}

int detect_fold() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1) return 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  // The fold needs the carry-less multiply (ECX bit 1) and SSE2 (EDX bit 26).
  return (c & bit_PCLMUL) && (d & bit_SSE2) ? 1 : 0;
}
#endif

int fold_flag() {
#if QV_CRC_HAVE_FOLD
  static const int flag = detect_fold();
  return flag;
#else
  return 0;
#endif
}

// Set before main so the first BGZF block does not pay for detection.
[[maybe_unused]] const int g_fold_flag_init = (fold_flag(), slice_tables(), 0);

}  // namespace

namespace crc32_detail {

int fold_available() { return fold_flag(); }

unsigned long crc32_fold(unsigned long crc, const unsigned char* buf, size_t len) {
#if QV_CRC_HAVE_FOLD
  if (fold_flag()) return fold_crc(static_cast<uint32_t>(crc), buf, len);
#endif
  return crc32_table(crc, buf, len);
}

unsigned long crc32_table(unsigned long crc, const unsigned char* buf, size_t len) {
  return ~raw_table_update(~static_cast<uint32_t>(crc), buf, len) & 0xffffffffu;
}

unsigned long crc32_zlib(unsigned long crc, const unsigned char* buf, size_t len) {
  return crc32_z(crc, buf, len);
}

}  // namespace crc32_detail

unsigned long fast_crc32(unsigned long crc, const unsigned char* buf, size_t len) {
  if (len == 0) return crc;
#if QV_CRC_HAVE_FOLD
  if (len >= 64 && fold_flag()) return fold_crc(static_cast<uint32_t>(crc), buf, len);
#endif
  if (len < 32) return crc32_z(crc, buf, len);
  return crc32_detail::crc32_table(crc, buf, len);
}
