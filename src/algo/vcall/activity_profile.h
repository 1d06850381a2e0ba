// Per-position activity of one shard, smoothed and cut into the active
// regions the haplotype-based callers assemble. Each engine owns one profile
// and drives it from its walker thread: reset at the shard start, add per
// window followed by nextRegion until false, truncate at the shard end, then
// nextRegion until false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ActivityProfile {
 public:
  // The callers' kernel: half-width 50, sigma 17, weights down to 0.00001
  // (all 51 weights survive). halfWidth 0 gives a profile without smoothing.
  ActivityProfile(int halfWidth, double sigma, double minWeight);

  // How far beyond the last added position the profile may still change:
  // 50 without a kernel, else the kernel's length + 49.
  uint32_t maxExtension() const { return kernel_.empty() ? 50u : uint32_t(kernel_.size()) + 49u; }

  // Empties the profile for a shard starting at `start`; positions below it
  // are never touched.
  void reset(int32_t start);
  // Adds probabilities[i] (spreads[i]) for position begin + i of
  // [begin, end). Probabilities <= 0 add nothing, spreads <= 0 do not
  // spread. With the spread flag set, a spread t puts (min(d, t') + t' + 1)
  // times the value on d itself (t' = min(t, maxExtension)), as the callers
  // are tuned to; cleared, it puts the value on each of d - min(d, t') ..
  // d + t' (t' = min(t, 50)). Then positions below end - maxExtension are
  // final.
  void add(uint32_t begin, uint32_t end, const double* probabilities, const int32_t* spreads);
  // Cuts the next active region [begin, end) (activity above 0.002, at most
  // maxSize long, cut after its lowest local minimum at least minSize from
  // its start when longer) from the final part of the profile and forgets
  // its positions. False when nothing can be cut yet.
  bool nextRegion(uint32_t& begin, uint32_t& end, uint32_t minSize, uint32_t maxSize);
  // Drops everything at or after `position` (and after the last add) and
  // makes the rest final.
  void truncate(uint32_t position);

  // Cleared by callers that spread around indels instead of piling the
  // spread onto the position.
  bool spread = true;

  const std::vector<double>& kernel() const { return kernel_; }
  uint32_t ready() const { return ready_; }
  uint32_t end() const { return end_; }
  // Activity at `pos` (0 when absent or already cut).
  double activity(uint32_t pos) const;
  // Positions currently held (for memory checks).
  size_t held() const { return buf_.size() - head_; }

 private:
  void pointUpdate(uint32_t pos, double x);
  void grow(uint64_t lo, uint64_t hi);
  void dropBelow(uint64_t pos);
  bool present(uint64_t pos) const { return pos >= base_ + head_ && pos < base_ + buf_.size() && buf_[pos - base_] > 0; }
  double at(uint64_t pos) const { return present(pos) ? buf_[pos - base_] : 0.0; }

  // Positions [base_ + head_, base_ + buf_.size()) in a flat buffer: every
  // update adds a strictly positive amount, so 0 stands for "no entry" and
  // a gap ends a stretch exactly as a missing entry does. head_ lets cut
  // positions go without moving the rest on every cut.
  std::vector<double> buf_;
  size_t head_ = 0;
  uint64_t base_ = 0;
  std::vector<double> kernel_;
  int32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t ready_ = 0;
};
