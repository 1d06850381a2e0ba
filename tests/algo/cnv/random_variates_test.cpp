#include "algo/cnv/random_variates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Random48, SeedFortyTwoUniformsAndExponentials) {
  Random48 rng(42);
  EXPECT_EQ(rng.state(), 0x5DEECE647u);
  EXPECT_EQ(rng.nextDouble(), 0.7275636800328681);
  EXPECT_EQ(rng.nextDouble(), 0.6832234717598454);
  EXPECT_EQ(rng.nextDouble(), 0.30871945533265976);

  Random48 exp(42);
  const double expected[] = {0.4551273600657362, 0.36644694351969087, 0.9280250018905843, 0.8014611408564919,
                             0.33109790358914726};
  for (double e : expected) EXPECT_EQ(exponentialVariate(1.0, exp), e);
  Random48 scaled(42);
  EXPECT_EQ(exponentialVariate(2.5, scaled), 2.5 * expected[0]);
}

TEST(Random48, ExponentialTable) {
  const ExponentialTable& t = exponentialTable();
  ASSERT_EQ(t.size, 16);
  EXPECT_EQ(t.q[0], 0.6931471805599453);
  EXPECT_EQ(t.q[1], 0.9333736875190459);
  EXPECT_EQ(t.q[2], 0.9888777961838675);
  EXPECT_EQ(t.q[14], 0.9999999999999999);
  EXPECT_EQ(t.q[15], 1.0);
}

// A uniform of exactly 0 (both halves of the draw zero) is drawn again
// instead of being doubled forever.
TEST(Random48, ExponentialSkipsZeroUniform) {
  // State s0 whose next two steps are 0 and then 11: s0 * M + 11 = 0 mod 2^48.
  const uint64_t M = Random48::kMultiplier, mask = Random48::kMask;
  uint64_t inv = 1;
  for (int i = 0; i < 6; ++i) inv = (inv * (2 - M * inv)) & mask;  // Newton: M * inv = 1 mod 2^48
  const uint64_t s0 = ((mask + 1 - 11) * inv) & mask;
  Random48 rng(int64_t(s0 ^ M));
  ASSERT_EQ(rng.state(), s0);
  Random48 probe = rng;
  ASSERT_EQ(probe.nextDouble(), 0.0);
  const double skipped = exponentialVariate(1.0, probe);
  EXPECT_EQ(exponentialVariate(1.0, rng), skipped);
  EXPECT_EQ(rng.state(), probe.state());
}

TEST(MTRandom, SeedTwentyFiveStreamAndReseeding) {
  const double first[] = {0.4161184262484312, 0.6947636536788195, 0.1488006366416812};
  MTRandom mt(25);
  for (double v : first) EXPECT_EQ(mt.uniform(), v);
  for (int i = 3; i < 10; ++i) mt.uniform();
  mt.seed(-1);  // restarts the construction stream at any point
  for (double v : first) EXPECT_EQ(mt.uniform(), v);

  MTRandom fresh(25);
  fresh.seed(-1);
  EXPECT_EQ(fresh.uniform(), first[0]);

  // A new seed is remembered: a later seed(-1) goes back to it, not to 25.
  MTRandom other(99), changed(25);
  std::vector<double> stream;
  for (int i = 0; i < 700; ++i) stream.push_back(other.uniform());  // across a second twist
  changed.seed(99);
  changed.uniform();
  changed.reseed();
  for (int i = 0; i < 700; ++i) ASSERT_EQ(changed.uniform(), stream[i]) << i;

  segmentationRandom().seed(-1);
  EXPECT_EQ(segmentationRandom().uniform(), first[0]);
}

TEST(MTRandom, OutputStaysStrictlyInsideUnitInterval) {
  EXPECT_EQ(MTRandom::toUniform(0), 1.1641532185403984e-10);
  EXPECT_EQ(MTRandom::toUniform(1), 2.3283064365386963e-10);
  EXPECT_LT(MTRandom::toUniform(0xFFFFFFFFu), 1.0);
}

}  // namespace
