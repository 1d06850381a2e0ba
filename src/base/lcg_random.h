// The run's pseudo-random generator: a 48-bit linear congruential generator
// whose every draw is fixed bit for bit, so a run repeated with the same seed
// draws exactly the same numbers (recalibration outputs depend on it, and the
// copy-number kernels reuse it for the same reason).
//
// Plain value semantics: a copy continues the same sequence independently of
// the original. One generator is used by one thread at a time.
#pragma once

#include <cstdint>

class LcgRandom {
 public:
  static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
  static constexpr uint64_t kAddend = 11;
  static constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;

  // Scrambles the seed into the state; no warm-up steps are taken.
  explicit LcgRandom(int64_t seed) : state_((uint64_t(seed) ^ kMultiplier) & kMask) {}

  // One step, then the top `bits` bits (1..32) of the new state; 32 bits are
  // read as a signed number.
  int32_t next(int bits) {
    state_ = (state_ * kMultiplier + kAddend) & kMask;
    return int32_t(uint32_t(state_ >> (48 - bits)));
  }

  // Uniform in [0, 1) with 53 random bits, from two steps.
  double nextDouble() {
    const int64_t hi = next(26);
    const int64_t lo = next(27);
    return double((hi << 27) + lo) * 0x1.0p-53;
  }

  // One step: the top bit of the new state.
  bool nextBoolean() { return next(1) != 0; }

  // Two steps: the first 32-bit draw shifted up, plus the second one with its
  // sign, so the low 32 bits equal the second draw.
  int64_t nextLong() {
    const uint64_t hi = uint64_t(int64_t(next(32))) << 32;
    return int64_t(hi + uint64_t(int64_t(next(32))));
  }

  // Standard normal deviate by the polar method; every accepted pair yields
  // two deviates, the second of which is cached for the next call.
  double nextGaussian();

  // The 48-bit state, for tests that count steps.
  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
  bool haveGaussian_ = false;
  double cachedGaussian_ = 0.0;
};

// A seed from the system's random device: four bytes of "/dev/urandom" in
// native byte order. A failed read is reported on the error stream (as
// perror does) and the bytes not delivered stay zero.
int32_t urandomSeed();

// The same from any device or file (urandomSeed reads "/dev/urandom"); short
// reads are continued until four bytes have arrived or the source ends.
int32_t readSeed(const char* path);
// The same, reporting a failed open or read: false with the system's error
// number in *error (after the perror line); *seed holds the bytes read.
bool readSeed(const char* path, int32_t* seed, int* error);
