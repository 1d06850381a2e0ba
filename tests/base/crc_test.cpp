#include "base/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using CrcFn = unsigned long (*)(unsigned long, const unsigned char*, size_t);

struct NamedFn {
  const char* name;
  CrcFn fn;
};

const NamedFn kRoutines[] = {
    {"fast_crc32", fast_crc32},
    {"fold", crc32_detail::crc32_fold},
    {"table", crc32_detail::crc32_table},
    {"zlib", crc32_detail::crc32_zlib},
};

unsigned long zlib_crc(unsigned long crc, const unsigned char* p, size_t n) {
  while (n > 0) {
    uInt step = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, p, step);
    p += step;
    n -= step;
  }
  return crc;
}

TEST(Crc32, CheckValueOnEveryPath) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>("123456789");
  for (const NamedFn& r : kRoutines) EXPECT_EQ(r.fn(0, s, 9), 0xCBF43926ul) << r.name;
}

TEST(Crc32, FoldIsDetectedOnThisMachine) {
  // Not a requirement of the code, but the fold must actually be exercised by
  // the tests on the machines we run them on.
#if defined(__x86_64__)
  EXPECT_EQ(crc32_detail::fold_available(), __builtin_cpu_supports("pclmul") ? 1 : 0);
#endif
}

TEST(Crc32, EmptyBufferKeepsCrc) {
  // (zlib treats a null buffer as a request for the initial value, so the
  // routines are given a real one.)
  const unsigned char byte = 0;
  for (const NamedFn& r : kRoutines) {
    EXPECT_EQ(r.fn(0, &byte, 0), 0ul) << r.name;
    EXPECT_EQ(r.fn(0x12345678ul, &byte, 0), 0x12345678ul) << r.name;
  }
  EXPECT_EQ(fast_crc32(0x12345678ul, nullptr, 0), 0x12345678ul);
}

// Every length up to a few lanes past the fold's thresholds, at every
// alignment, from fresh and running CRCs.
TEST(Crc32, MatchesZlibOnRandomBuffers) {
  std::mt19937_64 rng(42);
  std::vector<unsigned char> buf(4096 + 64);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (size_t len = 0; len <= 300; len++) {
    for (size_t align = 0; align < 16; align++) {
      const unsigned char* p = buf.data() + align;
      for (unsigned long start : {0ul, 0xCBF43926ul, 0xffffffffUL}) {
        unsigned long want = zlib_crc(start, p, len);
        for (const NamedFn& r : kRoutines)
          ASSERT_EQ(r.fn(start, p, len), want) << r.name << " len " << len << " align " << align;
      }
    }
  }
  for (size_t len : {1000u, 4095u, 4096u, 65280u / 16}) {
    for (const NamedFn& r : kRoutines) ASSERT_EQ(r.fn(0, buf.data() + 3, len), zlib_crc(0, buf.data() + 3, len));
  }
}

TEST(Crc32, SplitFeedingEqualsOneCall) {
  std::mt19937_64 rng(7);
  std::vector<unsigned char> buf(70000);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  unsigned long whole = fast_crc32(0, buf.data(), buf.size());
  EXPECT_EQ(whole, zlib_crc(0, buf.data(), buf.size()));
  for (size_t cut : {0ul, 1ul, 31ul, 32ul, 63ul, 64ul, 65ul, 1000ul, 65280ul, 69999ul, 70000ul}) {
    for (const NamedFn& r : kRoutines) {
      unsigned long c = r.fn(r.fn(0, buf.data(), cut), buf.data() + cut, buf.size() - cut);
      EXPECT_EQ(c, whole) << r.name << " cut " << cut;
    }
  }
}

// A length beyond 32 bits: the size_t interface must not truncate. Feeding a
// 4.5 GiB virtual buffer of a repeated 64 MiB chunk keeps memory small.
TEST(Crc32, LengthBeyondFourGiB) {
  const size_t chunk = 64u << 20;
  std::vector<unsigned char> buf(chunk);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < chunk; i += 8) {
    uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  const size_t total = (4ull << 30) + (512u << 20);
  unsigned long ours = 0, ref = 0;
  for (size_t done = 0; done < total; done += chunk) {
    ours = fast_crc32(ours, buf.data(), chunk);
    ref = zlib_crc(ref, buf.data(), chunk);
  }
  EXPECT_EQ(ours, ref);
  // One call over more than 2^32 bytes is only possible with a buffer that
  // large; check the table and fold paths on a long single buffer instead.
  EXPECT_EQ(crc32_detail::crc32_fold(0, buf.data(), chunk), zlib_crc(0, buf.data(), chunk));
  EXPECT_EQ(crc32_detail::crc32_table(0, buf.data(), chunk), zlib_crc(0, buf.data(), chunk));
}

}  // namespace
