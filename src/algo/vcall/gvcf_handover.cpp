#include "algo/vcall/gvcf_handover.h"

#include <algorithm>

void GvcfHandover::reset(uint32_t border, uint32_t horizon, uint32_t limit, uint32_t maxRegion) {
  horizonEnd_ = border + std::min(horizon, kUnknown - 1 - border);
  limit_ = limit;
  maxRegion_ = maxRegion;
  covered_ = border;
  quiet_ = kUnknown;
  point_ = border >= limit ? limit : kUnknown;
}

void GvcfHandover::settle(uint32_t at) { point_ = std::min({at, horizonEnd_, limit_}); }

void GvcfHandover::region(uint32_t b, uint32_t e) {
  if (known()) return;
  // Regions come in order and hold active positions only: a region that
  // begins past the covered stretch leaves a quiet position before it.
  if (quiet_ == kUnknown && b > covered_) quiet_ = covered_;
  if (quiet_ != kUnknown) {
    settle(b);
    return;
  }
  covered_ = std::max(covered_, e);
  // Nothing before the covered end can qualify any more.
  if (covered_ >= horizonEnd_ || covered_ >= limit_) settle(covered_);
}

void GvcfHandover::stop(uint32_t r, bool pending, bool windowEnd) {
  if (known()) return;
  // Every position below r is settled: cut into regions, or quiet.
  if (quiet_ == kUnknown && r > covered_) quiet_ = covered_;
  if (quiet_ != kUnknown) {
    if (pending) {
      // The open stretch at r is the next region's begin.
      if (r > quiet_) settle(r);
    } else if (windowEnd && r >= quiet_ && r - quiet_ >= maxRegion_) {
      settle(r);
    }
  }
  if (!known() && r >= std::min(horizonEnd_, limit_)) settle(r);
}
