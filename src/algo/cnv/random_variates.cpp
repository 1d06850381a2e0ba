/*
 * Turns uniform draws into exponential variates and produces the segmentation's uniforms.
 * exponentialVariate reads a table of partial sums built on first use, while MTRandom refills a
 * block of 624 words whenever its position reaches the end. The draws of a shared generator depend
 * on the order of calls.
 */
#include "algo/cnv/random_variates.h"

#include <algorithm>
#include <cmath>

const ExponentialTable& exponentialTable() {
  static const ExponentialTable table = [] {
    ExponentialTable t;
    const double ln2 = 0.6931471805599453;
    double f = 1.0, q = 0.0;
    for (int k = 1; k <= 19; ++k) {
      f *= k;
      q += std::pow(ln2, k) / f;
      t.q[t.size++] = q;
      // The last entry must reach 1, as it ends the table search in exponentialVariate.
      if (!(q < 1.0)) break;
    }
    return t;
  }();
  return table;
}

double exponentialVariate(double mean, Random48& rng) {
  const ExponentialTable& table = exponentialTable();
  const double q1 = table.q[0];
  double a = 0.0;
  double u = rng.nextDouble();
  while (u == 0.0) u = rng.nextDouble();
  // Each doubling adds ln 2. For example, 0.2 becomes 0.8 after two, u is then 0.6, and the result
  // is mean * (1.386 + 0.6).
  while (u < 0.5) {
    u += u;
    a += q1;
  }
  u = u + u - 1.0;
  if (u <= q1) return mean * (a + u);
  double umin = rng.nextDouble();
  int i = 1;
  for (;;) {
    umin = std::min(umin, rng.nextDouble());
    if (u <= table.q[i]) break;
    ++i;
  }
  return mean * (a + q1 * umin);
}

MTRandom::MTRandom(int seed) : seedValue_(seed) { fill(); }

void MTRandom::seed(int s) {
  if (s != -1) seedValue_ = s;
  fill();
}

void MTRandom::fill() {
  uint32_t x = uint32_t(seedValue_);
  for (int i = 0; i < 51; ++i) x = 69069u * x + 1u;
  for (int k = 0; k < 624; ++k) {
    x = 69069u * x + 1u;
    words_[k] = x;
  }
  // Marks the block as used up, so the next uniform twists before reading a word.
  position_ = 624;
}

void MTRandom::twist() {
  constexpr int N = 624, M = 397;
  constexpr uint32_t upper = 0x80000000u, lower = 0x7FFFFFFFu;
  int k = 0;
  for (; k < N - M; ++k) {
    const uint32_t y = (words_[k] & upper) | (words_[k + 1] & lower);
    words_[k] = words_[k + M] ^ (y >> 1) ^ twistTable_[y & 1];
  }
  // From here the partner word k + M - N has already been renewed in this pass, so the loops must
  // run in ascending order.
  for (; k < N - 1; ++k) {
    const uint32_t y = (words_[k] & upper) | (words_[k + 1] & lower);
    words_[k] = words_[k + M - N] ^ (y >> 1) ^ twistTable_[y & 1];
  }
  const uint32_t y = (words_[N - 1] & upper) | (words_[0] & lower);
  words_[N - 1] = words_[M - 1] ^ (y >> 1) ^ twistTable_[y & 1];
  position_ = 0;
}

double MTRandom::toUniform(uint32_t y) {
  if (y == 0) return 1.1641532185403984e-10;
  return double(y) * 2.3283064365386963e-10;
}

double MTRandom::uniform() {
  if (position_ >= 624) twist();
  uint32_t y = words_[position_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return toUniform(y);
}

MTRandom& segmentationRandom() {
  static MTRandom instance(25);
  return instance;
}
