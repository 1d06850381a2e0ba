// Thinning of a deep region's clips to a target depth, evenly along the
// region: clips are binned by read start, small bins stay whole and only
// the fullest are cut down, with a shuffle that is the same in every run.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read_clip.h"

// Clears out, then fills it with copies of the kept clips in bin order (and
// within an over-full bin in shuffled order). The copies keep pointing to
// the caller's reads and to the mate clips of `in`, which must stay alive.
void resampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int32_t refLen, int32_t depth);

// The minimal-standard generator (x' = 16807 x mod 2^31 - 1) from state 1,
// applied as the in-place shuffle of one over-full bin.
template <typename T>
void minimalStandardShuffle(std::vector<T>& v) {
  uint64_t x = 1;
  for (size_t i = 1; i < v.size(); ++i) {
    const uint64_t range = i + 1;
    const uint64_t scaling = 2147483645ULL / range;
    uint64_t r;
    do {
      x = x * 16807 % 2147483647ULL;
      r = x - 1;
    } while (r >= scaling * range);
    std::swap(v[i], v[size_t(r / scaling)]);
  }
}
