// The run's generator must repeat an independent reference bit for bit:
// recalibration outputs depend on the exact sequence of draws.
#include "base/lcg_random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include "test_tmp.h"
#include "test_paths.h"

namespace {

// The %a form shows the value exactly, so two doubles that differ in the last bit print
// differently in a failure message.
std::string hexDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and accepts a NaN with the same
// bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class LcgReference : public testing::TestWithParam<int64_t> {};

TEST_P(LcgReference, InterleavedDrawsMatchBitForBit) {
  const int64_t seed = GetParam();
  const int n = 10000;
  // The reference script gets the seed and the number of rounds, and prints one double, boolean,
  // long and Gaussian per round.
  const std::string cmd = std::string("/usr/bin/python3 ") + QV_SRC_DIR + "/tests/base/lcg_reference.py " +
                          std::to_string(seed) + " " + std::to_string(n);
  FILE* in = popen(cmd.c_str(), "r");
  ASSERT_NE(in, nullptr);
  LcgRandom rng(seed);
  int lines = 0, mismatches = 0;
  char d[64], g[64];
  int b;
  long long l;
  // Reading stops at the end of the output or at the first malformed line; the count of lines
  // checked below catches output that ends early.
  while (std::fscanf(in, "%63s %d %lld %63s", d, &b, &l, g) == 4) {
    const double rd = std::strtod(d, nullptr), rg = std::strtod(g, nullptr);
    // These four calls must stay in the order of the fields, since each draw moves the state on
    // which the next depends.
    const double od = rng.nextDouble();
    const bool ob = rng.nextBoolean();
    const int64_t ol = rng.nextLong();
    const double og = rng.nextGaussian();
    if (!sameBits(od, rd) || ob != (b != 0) || ol != l || !sameBits(og, rg)) {
      // After one wrong draw the rest usually differ too, so only the first five are printed while
      // all are counted.
      if (++mismatches <= 5)
        ADD_FAILURE() << "draw " << lines << ": ours " << hexDouble(od) << " " << ob << " " << ol << " "
                      << hexDouble(og) << ", reference " << d << " " << b << " " << l << " " << g;
    }
    ++lines;
  }
  EXPECT_EQ(pclose(in), 0);
  EXPECT_EQ(lines, n);
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LcgReference, testing::Values(int64_t(47382911), int64_t(-1), int64_t(0)));

TEST(LcgRandom, CopyContinuesTheSequence) {
  LcgRandom a(12345);
  for (int i = 0; i < 17; ++i) a.nextDouble();
  a.nextGaussian();  // leaves a cached deviate, which the copy must carry
  LcgRandom b = a;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(sameBits(a.nextGaussian(), b.nextGaussian())) << i;
    ASSERT_EQ(a.nextLong(), b.nextLong()) << i;
    ASSERT_EQ(a.nextBoolean(), b.nextBoolean()) << i;
    ASSERT_TRUE(sameBits(a.nextDouble(), b.nextDouble())) << i;
  }
}

TEST(LcgRandom, SecondGaussianIsCachedWithoutStepping) {
  for (int64_t seed : {int64_t(1), int64_t(47382911), int64_t(-99)}) {
    LcgRandom rng(seed);
    rng.nextGaussian();
    const uint64_t after = rng.state();
    rng.nextGaussian();
    EXPECT_EQ(rng.state(), after) << seed;
    // The first call consumed whole accepted or rejected pairs of doubles.
    LcgRandom counter(seed);
    int steps = 0;
    // Replays single steps from the same seed until the state matches. A double takes two steps
    // and a Gaussian attempt two doubles, so one accepted pair costs 4 steps, and one rejected
    // pair before it makes 8.
    while (counter.state() != after && steps < 1000) {
      counter.next(32);
      ++steps;
    }
    EXPECT_EQ(steps % 4, 0) << seed;
  }
}

TEST(LcgRandom, NextLongLowBitsAreTheSecondDraw) {
  LcgRandom a(-7), b(-7);
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = a.nextLong();
    // The first draw supplies the upper half and is thrown away here. The low 32 bits of the sum
    // come from the second draw alone, whatever its sign does to the upper half.
    b.next(32);
    ASSERT_EQ(int32_t(uint32_t(uint64_t(v))), b.next(32)) << i;
  }
}

// A FIFO delivers the four bytes one write at a time, so every read is short.
TEST(LcgRandom, SeedReadContinuesShortReads) {
  qv_test::ScopedTempDir dir("qvseed");
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x92};
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (unsigned char c : bytes) {
      ASSERT_EQ(::write(fd, &c, 1), 1);
      usleep(20000);
    }
    ::close(fd);
  });
  const int32_t seed = readSeed(fifo.c_str());
  writer.join();
  int32_t expected;
  // The seed is taken in the machine's byte order: on a little-endian machine these bytes give
  // 0x92345678, a negative int32_t.
  std::memcpy(&expected, bytes, 4);
  EXPECT_EQ(seed, expected);
}

TEST(LcgRandom, SeedReadFailureIsReported) {
  testing::internal::CaptureStderr();
  // A directory can be opened for reading, but read then fails with EISDIR, so this reaches the
  // read error and not the open error.
  const int32_t seed = readSeed("/");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "/: Is a directory\n");
  EXPECT_EQ(seed, 0);
}

TEST(LcgRandom, UrandomSeedsDiffer) {
  // Four calls all equal would happen with probability 2^-96.
  const int32_t a = urandomSeed();
  bool differs = false;
  for (int i = 0; i < 3; ++i) differs |= urandomSeed() != a;
  EXPECT_TRUE(differs);
}

}  // namespace
