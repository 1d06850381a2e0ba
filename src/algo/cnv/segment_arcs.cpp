// The maximal arc statistics of the change-point search. Both forms avoid the
// quadratic scan over all arcs: the exact one bounds pairs of blocks of about
// sqrt(n) values and searches only the pairs whose bound can still beat the
// best arc; the short-arc one scans lengths up to kmax per block boundary and
// stops as soon as no longer arc can win.
//
// The products keep the evaluation order of their definitions ((u x d) x d
// against u x (d x d)); this file is built without contraction so the same
// signal always gives the same arcs.
#include <algorithm>
#include <cmath>
#include <vector>

#include "algo/cnv/segments.h"

namespace {

struct BlockExtremes {
  double max, min;
  int32_t maxPos, minPos;
};

void partialSums(const std::vector<double>& x, int32_t n, std::vector<double>& p) {
  p.resize(size_t(n));
  double s = 0;
  for (int32_t k = 0; k < n; ++k) {
    s += x[size_t(k)];
    p[size_t(k)] = s;
  }
}

// Blocks ending at round((i + 1) r / nb) - 1, with each block's extremes of
// the partial sums at their first positions.
void makeBlocks(const std::vector<double>& p, double r, int32_t nb, std::vector<int32_t>& s,
                std::vector<int32_t>& e, std::vector<BlockExtremes>& ext) {
  s.resize(size_t(nb));
  e.resize(size_t(nb));
  ext.resize(size_t(nb));
  for (int32_t i = 0; i < nb; ++i) {
    e[size_t(i)] = int32_t(std::round((i + 1) * r / nb) - 1);
    s[size_t(i)] = i == 0 ? 0 : e[size_t(i) - 1] + 1;
    BlockExtremes b{p[size_t(s[size_t(i)])], p[size_t(s[size_t(i)])], s[size_t(i)], s[size_t(i)]};
    for (int32_t k = s[size_t(i)] + 1; k <= e[size_t(i)]; ++k) {
      const double v = p[size_t(k)];
      if (v > b.max) {
        b.max = v;
        b.maxPos = k;
      }
      if (v < b.min) {
        b.min = v;
        b.minPos = k;
      }
    }
    ext[size_t(i)] = b;
  }
}

// The largest |P[q + len] - P[q]| over q in [from, to]; the first q wins
// ties; 0 (and q = -1) for an empty range.
double bestDifference(const std::vector<double>& p, int32_t len, int32_t from, int32_t to, int32_t* at) {
  double best = 0;
  int32_t bestAt = -1;
  for (int32_t q = from; q <= to; ++q) {
    const double d = std::fabs(p[size_t(q + len)] - p[size_t(q)]);
    if (bestAt < 0 || d > best) {
      best = d;
      bestAt = q;
    }
  }
  if (at) *at = bestAt;
  return best;
}

double fRatio(double m, double q, double r, bool inclusive) {
  const bool full = inclusive ? m + 0.0001 >= q : m + 0.0001 > q;
  return full ? m * (r - 2) : m / ((q - m) / (r - 2));
}

struct BlockPair {
  int32_t i, k;
  double bound;
  int32_t h;
  double key;
};

}  // namespace

std::unique_ptr<Segment> Segment::maxArcStatistic() const {
  const int32_t n = count;
  const int32_t w = params.min_width;
  const double r = double(float(n));
  thread_local std::vector<double> p;
  thread_local std::vector<int32_t> s, e;
  thread_local std::vector<BlockExtremes> ext;
  partialSums(values, n, p);
  const int32_t nb = n <= 49 ? 1 : int32_t(std::lround(std::sqrt(float(n))));
  makeBlocks(p, r, nb, s, e, ext);

  double pmax = 0, pmin = 0;
  int32_t maxPos = n - 1, minPos = n - 1;
  for (const BlockExtremes& b : ext) {
    if (b.max > pmax) {
      pmax = b.max;
      maxPos = b.maxPos;
    }
    if (b.min < pmin) {
      pmin = b.min;
      minPos = b.minPos;
    }
  }
  int32_t i0 = std::min(minPos, maxPos), j0 = std::max(minPos, maxPos);
  double best = 0;
  if (pmax - pmin > 0) {
    const int32_t k0 = j0 - i0;
    best = r / ((r - k0) * k0) * (pmax - pmin) * (pmax - pmin);
  }

  std::vector<BlockPair> pairs;
  for (int32_t i = 0; i < nb; ++i) {
    for (int32_t k = i; k < nb; ++k) {
      const int32_t lmax = std::min(n - w, e[size_t(k)] - s[size_t(i)]);
      const int32_t lmin = std::max(w, i == k ? 1 : s[size_t(k)] - e[size_t(i)]);
      const BlockExtremes& bi = ext[size_t(i)];
      const BlockExtremes& bk = ext[size_t(k)];
      const double a = std::fabs(bi.max - bk.min), b = std::fabs(bk.max - bi.min);
      const double m = std::max(a, b);
      const double bound = r / std::min((r - lmax) * lmax, (r - lmin) * lmin) * m * m;
      if (!(best <= bound)) continue;
      int32_t h;
      double key;
      if (a < b) {
        h = std::abs(bk.maxPos - bi.minPos);
        key = (b * b) * (r / ((r - h) * h));
      } else {
        h = std::abs(bk.minPos - bi.maxPos);
        key = (a * a) * (r / ((r - h) * h));
      }
      // A zero distance with zero difference gives no usable key; such a
      // pair is visited last.
      if (std::isnan(key)) key = -INFINITY;
      pairs.push_back({i, k, bound, h, key});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const BlockPair& x, const BlockPair& y) { return x.key < y.key; });

  auto scan = [&](int32_t i, int32_t k, int32_t len) {
    const int32_t from = std::max(s[size_t(i)], s[size_t(k)] - len);
    const int32_t to = std::min(e[size_t(i)], e[size_t(k)] - len);
    int32_t at;
    const double d = bestDifference(p, len, from, to, &at);
    if (at < 0) return;
    const double t = r / ((r - len) * len) * (d * d);
    if (t > best) {
      best = t;
      i0 = at;
      j0 = at + len;
    }
  };
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (!(best <= it->bound)) continue;
    const int32_t i = it->i, k = it->k;
    const int32_t lmax = std::min(n - w, e[size_t(k)] - s[size_t(i)]);
    const int32_t h = std::min(it->h, n - it->h);
    const int32_t lmin = std::max(w, i == k ? 1 : s[size_t(k)] - e[size_t(i)]);
    if (r / 2 >= lmin && h >= lmin)
      for (int32_t len = lmin; len <= h; ++len) scan(i, k, len);
    if (r / 2 <= lmax && lmax >= n - h)
      for (int32_t len = lmax; len >= n - h; --len) scan(i, k, len);
  }

  auto arc = std::make_unique<Segment>(*this);
  arc->start = start + i0 + 1;
  arc->end = start + j0 + 1;
  arc->count = j0 - i0;
  arc->values.assign(values.begin() + i0 + 1, values.begin() + j0 + 1);
  arc->statistic = fRatio(best, totalSS, r, true);
  arc->totalSS = 0;
  return arc;
}

double Segment::maxShortArcStatistic(int32_t kmax) const {
  const int32_t n = count;
  const int32_t w = params.min_width;
  const double r = double(n);
  auto u = [r](int32_t len) { return r / ((r - len) * len); };
  thread_local std::vector<double> p;
  thread_local std::vector<int32_t> s, e;
  thread_local std::vector<BlockExtremes> ext;
  partialSums(values, n, p);
  const int32_t nb = std::max(1, int32_t(r / kmax));
  makeBlocks(p, r, nb, s, e, ext);

  double best = 0;
  auto improve = [&best](double t) {
    if (t > best) best = t;
  };
  for (const BlockExtremes& b : ext) {
    const int32_t d = std::abs(b.minPos - b.maxPos);
    if (d >= w && d <= kmax) improve(u(d) * (b.max - b.min) * (b.max - b.min));
  }
  // Arcs inside one block, from its first start position.
  auto inside = [&](int32_t blk) {
    const BlockExtremes& b = ext[size_t(blk)];
    const double span = b.max - b.min;
    for (int32_t len = w; len <= kmax && best <= u(len) * (span * span); ++len) {
      const double v = bestDifference(p, len, s[size_t(blk)], e[size_t(blk)] - len, nullptr);
      improve(u(len) * v * v);
    }
  };
  inside(0);

  // Arcs whose complement, of length K, holds the first value.
  {
    const BlockExtremes& first = ext[0];
    const BlockExtremes& last = ext[size_t(nb) - 1];
    const double c0 = std::max(std::fabs(last.max - first.min), std::fabs(first.max - last.min));
    const double c = c0 * c0;
    if (kmax >= w && best <= u(w) * c) {
      for (int32_t len = w;; ++len) {
        double v = 0;
        for (int32_t l = 0; l < len && l + n - len < n; ++l) v = std::max(v, std::fabs(p[size_t(l + n - len)] - p[size_t(l)]));
        improve(u(len) * v * v);
        if (!(len + 1 <= kmax && best <= u(len + 1) * c)) break;
      }
    }
  }

  for (int32_t j = 0; j + 1 < nb; ++j) {
    inside(j + 1);
    const BlockExtremes& a = ext[size_t(j)];
    const BlockExtremes& b = ext[size_t(j) + 1];
    const double m0 = std::max(std::fabs(a.max - b.min), std::fabs(b.max - a.min));
    const double m = m0 * m0;
    for (int32_t len = w; len <= kmax; ++len) {
      if (best > u(len) * m) break;
      const int32_t from = std::max(0, e[size_t(j)] + 1 - len);
      const int32_t to = std::min(e[size_t(j)], n - 1 - len);
      const double v = bestDifference(p, len, from, to, nullptr);
      improve(u(len) * v * v);
    }
  }
  return fRatio(best, totalSS, r, false);
}
