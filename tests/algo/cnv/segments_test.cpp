/*
 * Checks copy-number segmentation stage by stage and then as a whole. The arc statistics are
 * compared with brute-force scans and the stopping boundary with Boost's hypergeometric
 * distribution; edge p-values, signal preparation, calling, split undoing and the result file are
 * checked on small inputs with known answers. The end-to-end test plants level changes in seeded
 * noise and expects them back. Fixtures own the targets that Segments and Segment objects point
 * to, so they must outlive them. Tests that raise the global debug level set it back to 0
 * afterwards.
 */
#include "algo/cnv/segments.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/math/distributions/hypergeometric.hpp>

#include "algo/cnv/cnv_debug.h"
#include <filesystem>
#include "test_tmp.h"

namespace {

// Targets of 100 bases, 50 apart, on the given contigs.
struct TargetSet {
  // The three vectors form a chain: ptrs points into storage, whose contig pointers point into
  // names. A copied TargetSet would still point into the original.
  std::vector<std::string> names;
  std::vector<TargetInterval> storage;
  std::vector<const TargetInterval*> ptrs;

  TargetSet(const std::vector<std::pair<std::string, int>>& contigs) {
    // Reserving keeps the strings from moving. Without it a reallocation could invalidate the
    // c_str() pointers, since short names are usually stored inside the string object itself.
    names.reserve(contigs.size());
    for (auto& c : contigs) names.push_back(c.first);
    for (size_t c = 0; c < contigs.size(); ++c)
      for (int i = 0; i < contigs[c].second; ++i) {
        TargetInterval t;
        t.contig = names[c].c_str();
        // Positions restart on each contig: target 0 is 999 to 1099, target 1 is 1149 to 1249. The
        // 0-based 999 is why the result file rows further down start at 1000.
        t.begin = uint32_t(999 + 150 * i);
        t.end = t.begin + 100;
        storage.push_back(t);
      }
    // Addresses are taken in a second pass, once storage has stopped growing.
    for (auto& t : storage) ptrs.push_back(&t);
  }
};

// Standard normal draws from the raw 32-bit outputs, so fixtures are the same
// under every standard library.
struct Noise {
  std::mt19937 g;
  explicit Noise(uint32_t seed) : g(seed) {}
  // The half offset keeps the result strictly between 0 and 1, so normal() never takes the
  // logarithm of 0.
  double uniform() { return (double(g()) + 0.5) / 4294967296.0; }
  // Box-Muller transform, using two uniforms for one normal and discarding the sine partner.
  double normal() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

// Shifts the values to mean zero and stores their sum of squares in totalSS. Both arc statistics
// need this state: the arc formula assumes a zero overall mean, and the F ratio takes totalSS as
// the total variation.
void centre(Segment& s) {
  double m = 0;
  for (double v : s.values) m += v;
  m /= s.count;
  s.totalSS = 0;
  for (double& v : s.values) {
    v -= m;
    s.totalSS += v * v;
  }
}

// Turns m, the sum of squares explained by an arc, and the total q into an F ratio with r - 2
// residual degrees of freedom. For m = 4, q = 10, r = 8 it is 4 / (6 / 6) = 4. When m reaches q to
// within 0.0001 the residual is replaced by 1, which avoids dividing by zero; inclusive decides
// the case of exact equality.
double fRatio(double m, double q, double r, bool inclusive) {
  const bool full = inclusive ? m + 0.0001 >= q : m + 0.0001 > q;
  return full ? m * (r - 2) : m / ((q - m) / (r - 2));
}

// Keeps the largest statistic with its index pair, plus the runner-up. A tie with the best lands
// in second, so the gap between the two tells whether the winning position is unique.
struct Scan {
  double best = 0, second = 0;
  int p = -1, q = -1;
  void offer(double t, int a, int b) {
    if (t > best) {
      second = best;
      best = t;
      p = a;
      q = b;
    } else if (t > second && !(a == p && b == q)) {
      second = t;
    }
  }
};

// Entry i includes x[i], so p[j] - p[i] sums the elements i + 1 to j. This is where the + 1 on the
// expected arc bounds comes from.
std::vector<double> prefix(const std::vector<double>& x) {
  std::vector<double> p(x.size());
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) p[i] = s += x[i];
  return p;
}

// Compares both arc searches with direct scans over index pairs, on 200 segments of 10 to 600
// values and minimum widths 1 to 4.
TEST(ArcStatistics, MatchQuadraticScans) {
  std::vector<int> sizes = {10, 11, 49, 50, 51, 600, 599};
  Noise noise(7);
  while (sizes.size() < 200) sizes.push_back(10 + int(noise.uniform() * 591));
  // Long enough for the largest size drawn, 10 + 590 = 600. The zeros are overwritten in each
  // segment before it is tested.
  std::vector<double> flat(600, 0.0);
  TargetSet ts({{"c", 600}});
  Segments owner(ts.ptrs, flat.data());
  int uniqueChecked = 0;
  for (size_t t = 0; t < sizes.size(); ++t) {
    const int n = sizes[t];
    Segment s("c", &owner, 0, n);
    s.params.min_width = 1 + int(t % 4);
    // A step or a bump in half the cases, so long arcs also win.
    const int a = int(noise.uniform() * n), b = int(noise.uniform() * n);
    for (int i = 0; i < n; ++i)
      s.values[size_t(i)] = noise.normal() + ((t % 2) && i >= std::min(a, b) && i < std::max(a, b) ? 1.5 : 0);
    centre(s);
    const std::vector<double> p = prefix(s.values);
    const double r = double(n);
    const int w = s.params.min_width;
    Scan full;
    // The arc between the overall extremes (0 standing at n - 1) is always a
    // candidate; the others need min_width on both sides.
    double pmax = 0, pmin = 0;
    // Centred values sum to zero, so the prefix sum at n - 1 equals the starting sum 0. An extreme
    // that never leaves 0 is therefore placed there.
    int imax = n - 1, imin = n - 1;
    for (int i = 0; i < n; ++i) {
      if (p[size_t(i)] > pmax) pmax = p[size_t(i)], imax = i;
      if (p[size_t(i)] < pmin) pmin = p[size_t(i)], imin = i;
    }
    const int lo = std::min(imin, imax), hi = std::max(imin, imax);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const int len = j - i;
        // Both the arc and the remainder need w values: with n = 10 and w = 2, lengths 2 to 8
        // pass. The pair of extremes is let through at any length.
        if ((len < w || len > n - w) && !(i == lo && j == hi)) continue;
        const double d = p[size_t(j)] - p[size_t(i)];
        // Sum of squares between the arc and the rest, given a zero overall mean. With r = 10, len
        // = 2 and d = 4 the arc averages 2 and the rest -0.5, giving 2 * 4 + 8 * 0.25 = 10, the
        // same as 10 / 16 * 16.
        full.offer(r / ((r - len) * len) * (d * d), i, j);
      }
    auto arc = s.maxArcStatistic();
    const double expect = fRatio(full.best, s.totalSS, r, true);
    ASSERT_NEAR(arc->statistic, expect, 1e-9 * std::fabs(expect)) << "n=" << n << " w=" << w;
    // Positions are compared only when the winner is clearly ahead. With near ties, rounding may
    // pick either pair although the statistic agrees.
    if (full.best - full.second > 1e-9 * full.best) {
      EXPECT_EQ(arc->start, full.p + 1) << "n=" << n;
      EXPECT_EQ(arc->end, full.q + 1) << "n=" << n;
      ++uniqueChecked;
    }
    // Short arcs: kmax with n > 4 kmax.
    const int kmax = std::max(w, std::min(25, (n - 1) / 4));
    // The (n - 1) / 4 limit satisfies this by itself, so a skip comes from min_width: n = 10 with
    // w = 3 gives kmax = 3, and 10 is not above 12.
    if (n <= 4 * kmax) continue;
    Scan shortScan;
    for (int len = w; len <= kmax; ++len) {
      for (int i = 0; i + len < n; ++i) {
        const double d = p[size_t(i + len)] - p[size_t(i)];
        shortScan.offer(r / ((r - len) * len) * (d * d), i, i + len);
      }
      // Arcs that wrap around the end, seen through their complement of length n - len. For n = 50
      // and len = 3 the pairs are 0-47, 1-48 and 2-49; the weight is the same because len and r -
      // len enter it symmetrically.
      for (int l = 0; l < len; ++l) {
        const double d = p[size_t(l + n - len)] - p[size_t(l)];
        shortScan.offer(r / ((r - len) * len) * (d * d), l, l + n - len);
      }
    }
    const double shortExpect = fRatio(shortScan.best, s.totalSS, r, false);
    ASSERT_NEAR(s.maxShortArcStatistic(kmax), shortExpect, 1e-9 * std::fabs(shortExpect)) << "n=" << n;
  }
  // Guards the test itself: the position checks must have run for more than 150 of the 200
  // segments.
  EXPECT_GT(uniqueChecked, 150);

  // With no variation at all, both the arc and total sums of squares are 0, and the statistics
  // must come out as 0 rather than 0 / 0.
  Segment constant("c", &owner, 0, 60);
  centre(constant);
  EXPECT_EQ(constant.maxArcStatistic()->statistic, 0.0);
  EXPECT_EQ(constant.maxShortArcStatistic(10), 0.0);
}

TEST(StoppingBoundary, TablesPerKey) {
  // The table is a triangle of slices holding 1, 2, 3 and so on up to 101 entries, so its size is
  // 101 * 102 / 2 = 5151. The number of slices is 10000 * 0.01 + 1; 50 permutations leave one
  // slice, and 20000 give 201.
  const std::vector<int32_t>& def = stoppingBoundary(10000, 0.01, 0.05);
  ASSERT_EQ(def.size(), 5151u);
  EXPECT_EQ(def[0], 9500);
  // Every slice rises and stays within the permutations.
  for (int z = 1; z <= 101; ++z) {
    // Slice z follows 1 + 2 + ... + (z - 1) earlier entries: slice 3 starts at index 3 and ends at
    // index 5.
    const int32_t* s = def.data() + z * (z - 1) / 2;
    for (int i = 1; i < z; ++i) EXPECT_LT(s[i - 1], s[i]) << z;
    EXPECT_LE(s[z - 1], 10000);
  }
  const std::vector<int32_t>& small = stoppingBoundary(50, 0.01, 0.05);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0], 48);
  const std::vector<int32_t>& big = stoppingBoundary(20000, 0.01, 0.05);
  EXPECT_EQ(big.size(), size_t(201 * 202 / 2));
  EXPECT_EQ(big[0], 19000);
  // Asking again for the same key must return the same table, and the reference taken earlier must
  // survive the tables added in between.
  EXPECT_EQ(&stoppingBoundary(10000, 0.01, 0.05), &def);

  // Each entry is the bisection of Boost's hypergeometric distribution
  // function.
  auto boostPoint = [](int lo, int hi, int r, int n, int k, double eta) {
    // Bisection for the smallest mid whose probability of at most k marked items is no more than
    // eta. That probability falls as mid grows, so hi moves down when it is small enough and lo
    // moves up otherwise. With r = 1, k = 0, n = 10000 and eta = 0.05 the probability is 1 - mid /
    // 10000, and the answer is 9500.
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      // Stays 0 when even the smallest possible overlap, r + mid - n, exceeds k. A k at or above
      // the largest overlap gives 1. Both cases are settled here because Boost accepts only values
      // inside the distribution's support.
      double c = 0;
      if (r + mid - n <= k)
        c = k >= std::min(r, mid) ? 1.0
                                  : boost::math::cdf(boost::math::hypergeometric_distribution<double>(
                                                         unsigned(r), unsigned(mid), unsigned(n)),
                                                     unsigned(k));
      (c <= eta ? hi : lo) = mid;
    }
    return hi;
  };
  for (int z : {1, 2, 7, 40})
    for (int k = 0; k < z; k += 3)
      for (double eta : {0.01, 0.05, 0.2}) EXPECT_EQ(stoppingBoundaryPoint(1, 10000, z, 10000, k, eta),
                                                     boostPoint(1, 10000, z, 10000, k, eta)) << z << " " << k;
  // Objects with another nperm read their own table to its end.
  TargetSet ts({{"c", 1}});
  // One double is enough signal, since the target set holds a single target.
  double v = 1;
  Segments a(ts.ptrs, &v), b(ts.ptrs, &v);
  b.params.nperm = 20000;
  a.buildStoppingBoundary();
  b.buildStoppingBoundary();
  EXPECT_EQ(a.boundary().size(), 5151u);
  EXPECT_EQ(b.boundary().size(), big.size());
  EXPECT_EQ(b.boundary().back(), big.back());
}

TEST(EdgePValue, ShortSidesAndClearSteps) {
  TargetSet ts({{"c", 40}});
  std::vector<double> x(40, 0.0);
  Segments owner(ts.ptrs, x.data());
  Segment s("c", &owner, 0, 40);
  MTRandom rng(25);
  std::vector<double> v = {0.1, -0.2, 0.3, 0.0, 0.2};
  // A side with a single value gives no evidence for a step, so the p-value is 1 whichever side is
  // short.
  EXPECT_EQ(s.edgePValue(v.data(), 1, 4, rng), 1.0);
  EXPECT_EQ(s.edgePValue(v.data(), 4, 1, rng), 1.0);
  std::vector<double> step;
  // The levels differ by 3 while the added jitter is at most 0.1, so no permuted round is expected
  // to match the observed split and the p-value is exactly 0.
  for (int i = 0; i < 30; ++i) step.push_back((i < 12 ? 0.0 : 3.0) + (i % 3) * 0.05);
  EXPECT_EQ(s.edgePValue(step.data(), 12, 18, rng), 0.0);
  // No difference at all: every round is as extreme.
  std::vector<double> same(20, 0.5);
  EXPECT_EQ(s.edgePValue(same.data(), 10, 10, rng), 1.0);
}

// Planted steps on 3 contigs, 1500 targets, noise SD 0.2.
struct Planted {
  // Global indices run through the contigs in order: chr1 is 0 to 599, chr2 600 to 1099 and chr3
  // 1100 to 1499.
  TargetSet ts{{{"chr1", 600}, {"chr2", 500}, {"chr3", 400}}};
  std::vector<double> x;
  std::vector<int> breaks;  // global indices where a new level starts
  struct Event {
    int from, to;
    double level;
  };
  // Ranges are half-open and stay within one contig, with level 0 between them. Each event thus
  // adds two breakpoints, neither of them on a contig boundary.
  std::vector<Event> events = {{100, 110, 1.0},  {250, 400, -0.5}, {700, 1000, 0.5},
                               {1040, 1060, -1.0}, {1200, 1250, -0.5}, {1400, 1430, 1.0}};
  Planted() {
    Noise noise(2024);
    x.assign(1500, 0.0);
    for (auto& e : events) {
      for (int i = e.from; i < e.to; ++i) x[size_t(i)] = e.level;
      breaks.push_back(e.from);
      breaks.push_back(e.to);
    }
    for (double& v : x) v += 0.2 * noise.normal();
  }
};

// Text form for comparing two runs. Means are printed with the stream's default six significant
// digits, so smaller differences do not show.
std::string segmentsText(const Segments& s) {
  std::ostringstream o;
  for (auto& g : s.segments) o << g->contig << ' ' << g->start << ' ' << g->end << ' ' << g->mean << '\n';
  return o.str();
}

TEST(Segmentation, PlantedStepsCallsAndRepeatability) {
  Planted pl;
  Segments s(pl.ts.ptrs, pl.x.data());
  s.prepare(true, false);
  s.segment();
  s.callSegments(0.1, 2.0);
  std::vector<int> found;
  // Starts 0, 600 and 1100 come from the contig layout, not from detection, and are left out.
  for (auto& g : s.segments)
    if (g->start != 0 && g->start != 600 && g->start != 1100) found.push_back(g->start);
  // Matching goes both ways with a tolerance of one target: first each planted break must be
  // found, then each found break must be planted.
  for (int b : pl.breaks) {
    bool ok = false;
    for (int f : found) ok |= std::abs(f - b) <= 1;
    EXPECT_TRUE(ok) << "planted breakpoint " << b << " missed";
  }
  for (int f : found) {
    bool ok = false;
    for (int b : pl.breaks) ok |= std::abs(f - b) <= 1;
    EXPECT_TRUE(ok) << "extra breakpoint " << f;
  }
  for (auto& g : s.segments) {
    double sum = 0;
    for (int i = g->start; i < g->end; ++i) sum += s.signal[size_t(i)];
    // The segment mean is reported on the linear scale as 2 to the average signal, so an average
    // of -0.5 becomes about 0.707.
    EXPECT_DOUBLE_EQ(g->mean, std::pow(2.0, sum / g->count));
    // The two-target slack accepts a segment whose ends are off by one: 99 to 111 still counts as
    // the event 100 to 110. A segment matching no event keeps level 0 and must be called neutral.
    double level = 0;
    for (auto& e : pl.events)
      if (g->start + 2 >= e.from && g->end - 2 <= e.to) level = e.level;
    EXPECT_EQ(g->call, level > 0 ? 1 : (level < 0 ? -1 : 0)) << g->start << "-" << g->end;
  }

  Segments again(pl.ts.ptrs, pl.x.data());
  again.prepare(true, false);
  again.segment();
  EXPECT_EQ(segmentsText(again), segmentsText(s));

  // A 3-target contig (named to come first) stays whole and draws nothing:
  // the other contigs' segments are unchanged.
  TargetSet withShort({{"chr0", 3}, {"chr1", 600}, {"chr2", 500}, {"chr3", 400}});
  std::vector<double> x2 = {0.0, 2.0, -2.0};
  x2.insert(x2.end(), pl.x.begin(), pl.x.end());
  Segments s2(withShort.ptrs, x2.data());
  // With smoothing off, both objects segment the same raw values on the shared contigs.
  s2.prepare(false, false);
  Segments s1(pl.ts.ptrs, pl.x.data());
  s1.prepare(false, false);
  s1.segment();
  s2.segment();
  ASSERT_EQ(s2.segments.size(), s1.segments.size() + 1);
  EXPECT_EQ(s2.segments[0]->start, 0);
  EXPECT_EQ(s2.segments[0]->end, 3);
  for (size_t i = 0; i < s1.segments.size(); ++i) {
    // Global indices move up by the three targets placed in front.
    EXPECT_EQ(s2.segments[i + 1]->start, s1.segments[i]->start + 3);
    EXPECT_EQ(s2.segments[i + 1]->end, s1.segments[i]->end + 3);
  }
}

TEST(Preparation, Log2SmoothingTrimmedSDAndCalls) {
  {
    TargetSet ts({{"c", 4}});
    std::vector<double> v = {1, 2, 4, 8};
    Segments s(ts.ptrs, v.data());
    s.toLog2();
    EXPECT_EQ(s.probeCount, 4);
    EXPECT_EQ(s.signal[3], 3.0);
    // Zero and NaN have no usable logarithm, so those targets are dropped and signal and targets
    // close up together: entry 1 is then the original target 2 with log2(4) = 2. The caller's
    // array must stay as it was.
    std::vector<double> w = {1, 0, 4, NAN};
    Segments t(ts.ptrs, w.data());
    t.toLog2();
    ASSERT_EQ(t.probeCount, 2);
    EXPECT_EQ(t.targets[1], ts.ptrs[2]);
    EXPECT_EQ(t.signal[1], 2.0);
    EXPECT_EQ(w[1], 0.0);
  }
  {
    // Ten equal neighbours on each side with a little noise elsewhere.
    TargetSet ts({{"c", 61}});
    std::vector<double> v(61);
    for (int i = 0; i < 61; ++i) v[size_t(i)] = (i % 2) * 0.1;
    for (int i = 20; i <= 40; ++i) v[size_t(i)] = 0.0;
    v[30] = 5.0;
    Segments s(ts.ptrs, v.data());
    // prepare() is not called here, so the contig runs that smoothing works on have to be built by
    // hand first.
    s.buildContigRuns();
    const double sigma = s.trimmedSD(0.025);
    ASSERT_GT(sigma, 0);
    s.smoothOutliers();
    // The ten values on either side are 0, so the outlier is pulled in to 2 sigma above that
    // level.
    EXPECT_DOUBLE_EQ(s.signal[30], 0.0 + 2 * sigma);
    EXPECT_EQ(s.signal[10], v[10]);
    // Above all neighbours but within 4 sigma of one: unchanged.
    v[30] = 5.0;
    v[31] = 5.0 - 3 * sigma;
    Segments near(ts.ptrs, v.data());
    near.buildContigRuns();
    near.smoothOutliers();
    EXPECT_EQ(near.signal[30], 5.0);
  }
  {
    // A contig of one target keeps its value.
    TargetSet ts({{"a", 30}, {"b", 1}});
    std::vector<double> v(31, 0.0);
    for (int i = 0; i < 30; ++i) v[size_t(i)] = (i % 3) * 0.1;
    // Far outside the values of contig a, so it would be smoothed if neighbours were taken across
    // the contig boundary.
    v[30] = 9.0;
    Segments s(ts.ptrs, v.data());
    s.buildContigRuns();
    ASSERT_EQ(s.contigRuns.size(), 2u);
    s.smoothOutliers();
    EXPECT_EQ(s.signal[30], 9.0);
  }
  {
    // Trimmed SD: the largest 2 x trim share of the differences is ignored.
    TargetSet ts({{"c", 41}});
    std::vector<double> v(41);
    for (int i = 0; i < 41; ++i) v[size_t(i)] = (i % 2) * 0.2;
    Segments s(ts.ptrs, v.data());
    const double base = s.trimmedSD(0.025);
    // Only the last difference changes. Trimming drops 2 * 0.025 * 40 = 2 differences, this one
    // among them, and the others are still 0.2 in size.
    v[40] = 100;  // one difference of 40 is the largest 2.5%
    Segments t(ts.ptrs, v.data());
    EXPECT_DOUBLE_EQ(t.trimmedSD(0.025), base);
    TargetSet one({{"c", 1}});
    Segments u(one.ptrs, v.data());
    // One target has no neighbouring difference, and the estimate must be 0 rather than undefined.
    EXPECT_EQ(u.trimmedSD(0.025), 0.0);
  }
  {
    // Calls: neutral segments set the threshold.
    TargetSet ts({{"c", 300}});
    std::vector<double> v(300);
    Noise noise(5);
    for (int i = 0; i < 300; ++i) v[size_t(i)] = 0.05 * noise.normal() + (i >= 100 && i < 150 ? 0.3 : 0.0) +
                                                 (i >= 200 && i < 250 ? -0.3 : 0.0);
    Segments s(ts.ptrs, v.data());
    const int bounds[] = {0, 100, 150, 200, 250, 300};
    for (int k = 0; k < 5; ++k) {
      auto g = std::make_unique<Segment>("c", &s, bounds[k], bounds[k + 1]);
      double sum = 0;
      for (int i = g->start; i < g->end; ++i) sum += v[size_t(i)];
      // callSegments() reads means on the linear scale, so the planted 0.3 and -0.3 become about
      // 1.23 and 0.81.
      g->mean = std::pow(2.0, sum / g->count);
      s.segments.push_back(std::move(g));
    }
    tncnv_debug_level = 2;
    testing::internal::CaptureStderr();
    s.callSegments(0.1, 2.0);
    const std::string err = testing::internal::GetCapturedStderr();
    tncnv_debug_level = 0;
    EXPECT_NE(err.find("Neutral count 250 with mean "), std::string::npos) << err;
    EXPECT_NE(err.find("Filtering threshold to call variant: "), std::string::npos) << err;
    const int expected[] = {0, 1, 0, -1, 0};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s.segments[size_t(k)]->call, expected[k]) << k;
    // Level 1 reports the threshold but leaves out the neutral statistics that level 2 adds.
    tncnv_debug_level = 1;
    testing::internal::CaptureStderr();
    s.callSegments(0.1, 2.0);
    const std::string err1 = testing::internal::GetCapturedStderr();
    tncnv_debug_level = 0;
    EXPECT_EQ(err1.find("Neutral count"), std::string::npos);
    EXPECT_NE(err1.find("Filtering threshold"), std::string::npos);
  }
}

// Builds adjacent segments from consecutive bounds, so n + 1 bounds give n segments. They are
// constructed with the address of s, which must outlive the list.
SegmentList makeList(Segments& s, const std::vector<int>& bounds) {
  SegmentList list;
  for (size_t k = 0; k + 1 < bounds.size(); ++k)
    list.push_back(std::make_unique<Segment>("c", &s, bounds[k], bounds[k + 1]));
  return list;
}

TEST(UndoSplits, SdUndoAndPrune) {
  TargetSet ts({{"c", 40}});
  std::vector<double> v(40);
  const double levels[] = {0, 0.05, 1, 1.02};
  // The alternating 0.1 cancels over each block of ten, leaving block averages equal to levels.
  for (int i = 0; i < 40; ++i) v[size_t(i)] = levels[i / 10] + ((i % 2) ? 0.1 : -0.1);
  {
    Segments s(ts.ptrs, v.data());
    s.trimmedSd = 0.1;  // threshold 3 x 0.1
    auto list = makeList(s, {0, 10, 20, 30});
    // The gap of 0.05 is under 0.3, so the first two segments merge. Their joint mean 0.025 is
    // still 0.975 away from the third, and that split stays.
    s.undoBySD(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->end, 20);
    EXPECT_EQ(list[1]->start, 20);
    // With a deviation of 0 the threshold is 0 too, and nothing is merged.
    s.trimmedSd = 0;
    auto kept = makeList(s, {0, 10, 20, 30});
    s.undoBySD(kept);
    EXPECT_EQ(kept.size(), 3u);
  }
  {
    Segments s(ts.ptrs, v.data());
    // Joining the last two blocks raises the within-segment sum of squares by 10 * 10 / 20 *
    // 0.02^2 = 0.002, against 0.0125 for the first two. The boundary at 30 is therefore the one to
    // go.
    auto list = makeList(s, {0, 10, 20, 30, 40});
    tncnv_debug_level = 1;
    testing::internal::CaptureStderr();
    s.prune(list);
    const std::string err = testing::internal::GetCapturedStderr();
    tncnv_debug_level = 0;
    // Joining the pair at 1.0 / 1.02 costs least; joining three is far above.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]->start, 20);
    EXPECT_EQ(list[2]->end, 40);
    EXPECT_EQ(err, "Skip segments 3 - 3.\n");
    // Every join far above the allowance: unchanged.
    std::vector<double> steps(40);
    // Neighbouring blocks differ by 1, so the cheapest join adds 5 to a within-segment sum of
    // squares of just 0.004.
    for (int i = 0; i < 40; ++i) steps[size_t(i)] = (i / 10) * 1.0 + ((i % 2) ? 0.01 : -0.01);
    Segments t(ts.ptrs, steps.data());
    auto kept = makeList(t, {0, 10, 20, 30, 40});
    t.prune(kept);
    EXPECT_EQ(kept.size(), 4u);
    // Two equal joins in a row within the allowance: the longer run wins.
    std::vector<double> flat(40);
    // Removing the boundaries at 10 and 20 costs nothing, while removing the one at 30 would join
    // levels 0 and 5.
    for (int i = 0; i < 40; ++i) flat[size_t(i)] = (i < 30 ? 0.0 : 5.0) + ((i % 2) ? 0.1 : -0.1);
    Segments f(ts.ptrs, flat.data());
    auto three = makeList(f, {0, 10, 20, 30, 40});
    f.prune(three);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0]->end, 30);
  }
}

TEST(SegmentFile, WriteReadAndErrors) {
  TargetSet ts({{"chr1", 6}, {"chr2", 4}});
  std::vector<double> v(10, 0.0);
  Segments s(ts.ptrs, v.data());
  const int bounds[] = {0, 2, 6, 10};
  const int calls[] = {-1, 0, 1};
  const double means[] = {0.5, 1.0000004, 1.7};
  for (int k = 0; k < 3; ++k) {
    auto g = std::make_unique<Segment>(k < 2 ? "chr1" : "chr2", &s, bounds[k], bounds[k + 1]);
    g->call = calls[k];
    g->mean = means[k];
    s.segments.push_back(std::move(g));
  }
  const qv_test::ScopedTempDir scratch;
  const std::string dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/seg.txt";
  // The name list sets the row order, so chr2 comes first; chrX has no segments and yields no row.
  // Starts are written 1-based and ends unchanged: targets 0 and 1 span 999 to 1249 and appear as
  // 1000 and 1249.
  s.writeResult(path, "S1", {"chr2", "chr1", "chrX"});
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
            "S1\tchr2\t1000\t1549\t4\t1.700000\t+\n"
            "S1\tchr1\t1000\t1249\t2\t0.500000\t-\n"
            "S1\tchr1\t1300\t1849\t4\t1.000000\t0\n");
  // chr2 missing from the order: not written.
  s.writeResult(path + ".1", "S1", {"chr1"});
  std::ifstream in1(path + ".1");
  std::string l;
  int rows = 0;
  while (std::getline(in1, l)) rows++;
  // The header plus the two chr1 segments.
  EXPECT_EQ(rows, 3);

  // Rows are matched in file order: the chr2-first file does not fit the
  // targets, the target-ordered one does.
  std::ofstream(path + ".2") << "#c\n" << text.str().substr(0, text.str().find('\n') + 1) << "S1\tchr1\t1000\t1249\t2\t0.500000\t-\n#x\n"
                             << "S1\tchr1\t1300\t1849\t4\t1.000000\t0\nS1\tchr2\t1000\t1549\t4\t1.700000\t+\n";
  auto ok = readSegmentResult("S1", path + ".2", ts.ptrs, v.data());
  ASSERT_EQ(ok->segments.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ok->segments[size_t(k)]->start, bounds[k]);
    EXPECT_EQ(ok->segments[size_t(k)]->end, bounds[k + 1]);
    EXPECT_EQ(ok->segments[size_t(k)]->call, calls[k]);
    // The file keeps six decimals and the reader goes through float, so 1.0000004 comes back as 1
    // and 1.7 as the nearest float widened to double.
    EXPECT_EQ(ok->segments[size_t(k)]->mean, double(float(std::round(means[k] * 1e6) / 1e6)));
  }

  // Writes body to a scratch file and requires the reader to throw with exactly this message;
  // returning normally is a failure as well.
  auto expectError = [&](const std::string& body, const std::string& message, const std::string& sample = "S1") {
    std::ofstream(path + ".bad") << body;
    try {
      readSegmentResult(sample, path + ".bad", ts.ptrs, v.data());
      ADD_FAILURE() << "no error for " << body;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message) << body;
    }
  };
  const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";
  const std::string ill = "CNV result file  is ill-formed.";
  // The first row uses up targets 0 and 1, so the next must start at 1300. Starting at 1449 would
  // leave target 2 uncovered.
  expectError("S1\tchr1\t1000\t1249\t2\t0.5\t-\nS1\tchr1\t1449\t1849\t3\t1\t0\n", mismatch);  // gap
  expectError("S1\tchr1\t1000\t1249\t2\t0.5\n", ill);
  expectError("S1\tchr1\t0x10\t1249\t2\t0.5\t-\n", ill);
  expectError("S1\tchr1\tx\t1249\t2\t0.5\t-\n", ill);
  expectError("S2\tchr1\t1000\t1249\t2\t0.5\t-\n", "Sample name of the CNV result file does not match.");
  // A row must cover at least one target, name the contig of the next unread target, and not claim
  // more targets than remain; 11 exceeds the ten available.
  expectError("S1\tchr1\t1000\t1249\t0\t0.5\t-\n", mismatch);
  expectError("S1\tchr2\t1000\t1249\t2\t0.5\t-\n", mismatch);
  expectError("S1\tchr2\t1000\t9999\t11\t0.5\t-\n", mismatch);
  // A mean that is not a whole number is named by line and column, not read as 0 or cut short.
  for (const char* mean : {"abc", "0.5x", "", "nan", "0x1p3"})
    expectError(std::string("#c\nS1\tchr1\t1000\t1249\t2\t") + mean + "\t-\n",
                ill + "\n" + path + ".bad line 2 column 6: \"" + mean + "\" is not a number");
  // A leading zero is still decimal.
  std::ofstream(path + ".3") << "S1\tchr1\t01000\t01249\t2\t0.5\t-\n";
  // Read as octal, 01000 would be 512 and would not match. The single row covers two of the ten
  // targets, so a file that stops early is accepted.
  EXPECT_EQ(readSegmentResult("S1", path + ".3", ts.ptrs, v.data())->segments.size(), 1u);
  try {
    readSegmentResult("S1", dir + "/missing.txt", ts.ptrs, v.data());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Failed to open file segment file.");
  }
  // Failing to write raises runtime_error with the path and system reason, unlike the
  // invalid_argument raised for a missing input file.
  try {
    s.writeResult(dir + "/no/such/dir/seg.txt", "S1", {"chr1"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: CNV: Failed to open file " + dir + "/no/such/dir/seg.txt: No such file or directory\n");
  }
}

}  // namespace
