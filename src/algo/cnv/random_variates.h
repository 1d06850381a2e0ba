// The copy-number modellers' random variates: the 48-bit generator (the
// run's LcgRandom under the modellers' name), exponential variates from its
// uniforms, and the Mersenne-Twister generator of the segmentation.
#pragma once

#include <array>
#include <cstdint>

#include "base/lcg_random.h"

using Random48 = LcgRandom;

// The partial sums q_k = sum over i <= k of (ln 2)^i / i!, up to the first
// that reaches 1.0 (16 entries in double arithmetic). Built once per process.
struct ExponentialTable {
  std::array<double, 19> q{};
  int size = 0;
};
const ExponentialTable& exponentialTable();

// Exponential variate of the given mean by the table method SA: one uniform
// when the first one falls below q1 after halving, else a minimum over a few
// more. A uniform of exactly 0 would halve forever; it is drawn again.
double exponentialVariate(double mean, Random48& rng);

// MT19937 generation and tempering, seeded by the 69069 congruential
// sequence (the first 51 values skipped). Draws are strictly inside (0, 1).
class MTRandom {
 public:
  explicit MTRandom(int seed);
  virtual ~MTRandom() = default;

  // -1 means the remembered seed; any other value replaces it. The state is
  // rebuilt exactly as at construction, position included, so a run that
  // reseeds draws the same stream as the first run after start-up.
  void seed(int s);
  void reseed() { seed(-1); }
  double uniform();

  // The output of one tempered word: word x 2^-32, with 0 mapped to 2^-33.
  static double toUniform(uint32_t tempered);

 private:
  void fill();
  void twist();

  uint32_t twistTable_[2] = {0, 0x9908B0DFu};
  uint32_t words_[624];
  int32_t position_ = 624;
  int32_t seedValue_;
};

// The process-wide generator of the segmentation's permutation tests,
// constructed with seed 25 on first use.
MTRandom& segmentationRandom();
