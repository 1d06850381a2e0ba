#include "algo/vcall/activity_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kActive = 0.002;
constexpr uint32_t kFinal = 4294967295u;

// The right half of a Gaussian kernel, normalised so that the full
// symmetric kernel sums to 1.
std::vector<double> halfKernel(int h, double sigma) {
  std::vector<double> k(size_t(h) + 1);
  for (int i = 0; i <= h; ++i) k[size_t(i)] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
  double sum = k[0];
  for (int i = 1; i <= h; ++i) sum += 2 * k[size_t(i)];
  for (double& v : k) v /= sum;
  return k;
}

}  // namespace

ActivityProfile::ActivityProfile(int halfWidth, double sigma, double minWeight) {
  if (halfWidth == 0) return;
  std::vector<double> k = halfKernel(halfWidth, sigma);
  int h = halfWidth;
  for (int i = halfWidth; i >= 0; --i) {
    if (k[size_t(i)] >= minWeight) {
      h = i;
      break;
    }
  }
  // Normalised again over the shortened length, so the weights still sum to 1.
  kernel_ = h == halfWidth ? std::move(k) : halfKernel(h, sigma);
}

void ActivityProfile::reset(int32_t start) {
  buf_.clear();
  head_ = 0;
  base_ = 0;
  start_ = start;
  end_ = 0;
  ready_ = 0;
}

double ActivityProfile::activity(uint32_t pos) const { return at(pos); }

void ActivityProfile::grow(uint64_t lo, uint64_t hi) {
  if (head_ == buf_.size()) {
    buf_.assign(size_t(hi - lo), 0.0);
    head_ = 0;
    base_ = lo;
    return;
  }
  if (lo < base_ + head_) {
    if (lo >= base_) {
      // Slots in front of head_ were zeroed when cut.
      head_ = size_t(lo - base_);
    } else {
      // An update behind everything held: rare (windows only move forward).
      buf_.insert(buf_.begin(), size_t(base_ - lo), 0.0);
      base_ = lo;
      head_ = 0;
    }
  }
  if (hi > base_ + buf_.size()) buf_.resize(size_t(hi - base_), 0.0);
}

void ActivityProfile::dropBelow(uint64_t pos) {
  if (pos <= base_ + head_) return;
  const size_t to = size_t(std::min<uint64_t>(pos - base_, buf_.size()));
  std::fill(buf_.begin() + ptrdiff_t(head_), buf_.begin() + ptrdiff_t(to), 0.0);
  head_ = to;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= buf_.size()) {
    // Keep the buffer to the positions not yet cut.
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(head_));
    base_ += head_;
    head_ = 0;
  }
}

void ActivityProfile::pointUpdate(uint32_t pos, double x) {
  if (kernel_.empty()) {
    grow(pos, uint64_t(pos) + 1);
    buf_[pos - base_] += x;
    return;
  }
  const int64_t h = int64_t(kernel_.size()) - 1;
  const int64_t rel = int64_t(pos) - start_;
  if (rel < -h) return;
  const int64_t lo = int64_t(pos) - std::min(rel, h);
  const int64_t hi = int64_t(pos) + h + 1;
  grow(uint64_t(lo), uint64_t(hi));
  double* p = buf_.data() + (uint64_t(pos) - base_);
  for (int64_t o = lo - int64_t(pos); o <= h; ++o) p[o] += x * kernel_[size_t(o < 0 ? -o : o)];
}

void ActivityProfile::add(uint32_t begin, uint32_t end, const double* probabilities, const int32_t* spreads) {
  const uint32_t maxExt = maxExtension();
  for (uint32_t d = begin; d < end; ++d) {
    const double x = probabilities[d - begin];
    if (!(x > 0)) continue;
    const int32_t t = spreads ? spreads[d - begin] : 0;
    if (t <= 0) {
      pointUpdate(d, x);
    } else if (spread) {
      // The repeated point update at d, applied once with the repeat count.
      const uint32_t tp = std::min<uint32_t>(uint32_t(t), maxExt);
      pointUpdate(d, double(std::min(d, tp) + tp + 1) * x);
    } else {
      const uint32_t tp = std::min<uint32_t>(uint32_t(t), 50u);
      for (uint64_t q = d - std::min(d, tp); q <= uint64_t(d) + tp; ++q)
        if (q <= 4294967295u) pointUpdate(uint32_t(q), x);
    }
  }
  end_ = end;
  ready_ = end > maxExt ? end - maxExt : 0;
}

void ActivityProfile::truncate(uint32_t position) {
  end_ = std::min(end_, position);
  if (head_ < buf_.size()) {
    if (end_ <= base_ + head_) {
      buf_.clear();
      head_ = 0;
    } else if (end_ < base_ + buf_.size()) {
      buf_.resize(size_t(end_ - base_));
    }
  }
  ready_ = kFinal;
}

bool ActivityProfile::nextRegion(uint32_t& begin, uint32_t& end, uint32_t minSize, uint32_t maxSize) {
  if (ready_ <= maxSize) {
    begin = end = 0;
    return false;
  }
  begin = end = ready_;
  // The first active position below ready; the quiet ones in front of it
  // are final and go.
  const uint64_t limit = std::min<uint64_t>(ready_, base_ + buf_.size());
  uint64_t b = base_ + head_;
  while (b < limit && !(buf_[b - base_] > kActive)) ++b;
  if (b >= limit) {
    dropBelow(limit);
    return false;
  }
  dropBelow(b);
  begin = uint32_t(b);
  const uint64_t maxEnd = b + maxSize;
  if (maxEnd > ready_) {
    end = uint32_t(b);
    return false;
  }
  // Grow the stretch, keeping the cut after the lowest local minimum at
  // least minSize in (later minima win ties).
  double bound = std::numeric_limits<double>::max();
  uint64_t cut = 0;
  uint64_t c = b + 1;
  for (; c < maxEnd && present(c) && buf_[c - base_] > kActive; ++c) {
    if (c < b + minSize || c < b + 2) continue;
    const double a0 = at(c - 2), a1 = at(c - 1), a2 = at(c);
    if (a1 <= a2 && a0 > a1 && a1 <= bound) {
      cut = c;
      bound = a1;
    }
  }
  uint64_t e = c;
  if (c == maxEnd && cut != 0) {
    e = cut;
    // The boundary itself may be the last minimum.
    if (present(c)) {
      const double a0 = at(c - 2), a1 = at(c - 1), a2 = at(c);
      if (a1 <= bound && a2 >= a1 && a0 > a1) e = c;
    }
  }
  end = uint32_t(e);
  dropBelow(e);
  return true;
}
