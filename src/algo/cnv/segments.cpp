// The change-point search of circular binary segmentation and the driver of
// one sample's segmentation.
#include "algo/cnv/segments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/order_stats.h"

// The values are a private copy, because the search centres and shuffles them while the owner's
// signal must stay as it is. The owner must outlive the segment.
Segment::Segment(const std::string& contig, const Segments* owner, int32_t start, int32_t end)
    : contig(contig), owner(owner), start(start), end(end), count(end - start), params(owner->params) {
  if (owner->signal) values.assign(owner->signal.get() + start, owner->signal.get() + end);
}

Segment::Segment(const Segment& o) = default;

void Segment::setRange(int32_t a, int32_t b) {
  // If only the end moves down, the old values still begin at the right target and are kept, even
  // if already centred; the next search centres them again. The vector may then be longer than
  // count, so loops must run to count and not to its size.
  if (b > end || a != start) {
    if (owner->signal)
      values.assign(owner->signal.get() + a, owner->signal.get() + b);
    else
      values.clear();
  }
  start = a;
  end = b;
  count = b - a;
}

// Needs count > 0. The sum of squares is taken after the mean is removed, as maxArcStatistic
// expects.
void Segment::centre() {
  double s = 0;
  for (int32_t i = 0; i < count; ++i) s += values[size_t(i)];
  const double m = s / count;
  double q = 0;
  for (int32_t i = 0; i < count; ++i) {
    values[size_t(i)] -= m;
    q += values[size_t(i)] * values[size_t(i)];
  }
  totalSS = q;
}

void Segment::permute(MTRandom& rng) {
  // The round at i = 0 can't swap anything but still draws a number. Ending at 1 would shift the
  // random stream and with it later permutation results.
  for (int32_t i = count - 1; i >= 0; --i) {
    const int32_t j = int32_t(rng.uniform() * (i + 1));
    if (j < i) std::swap(values[size_t(i)], values[size_t(j)]);
  }
}

double overshootNu(double x, double tolerance) {
  // Near zero the series below converges slowly, so a simple exponential stands in for it.
  if (x <= 0.01) return std::exp(-0.583 * x);
  // The C library's double-precision erfc: the tail probability sums
  // thousands of these per tested segment, and a long-double evaluation
  // would dominate the whole segmentation.
  auto phi = [](double z) { return std::erfc(-z / std::sqrt(2.0)) / 2; };
  auto term = [&](int k) { return 2 * phi(-x * std::sqrt(double(k)) / 2) / k; };
  double l = std::log(2.0) - 2 * std::log(x);
  const double l0First = l;
  l -= term(1);
  l -= term(2);
  double l0 = l0First;
  int k = 3, m = 2;
  // The logarithm of the result is summed in batches that double the number of terms, to 2, 4, 8,
  // 16 and so on, until a whole batch changes it by no more than the relative tolerance.
  while (std::fabs((l - l0) / l) > tolerance) {
    l0 = l;
    for (int t = 0; t < m; ++t) l -= term(k++);
    m *= 2;
  }
  return std::exp(l);
}

// Integrates over arc fractions t from 0.5 to 1 - delta in gridSize cells. In each cell nu is
// taken at the midpoint t, while the factor 1 / (t(1 - t))^2 is integrated exactly through its
// antiderivative f. For count = 1000 and kmax = 25 delta is 0.026, so the grid ends at 0.974.
// delta must be above zero, since f diverges at t = 1.
double Segment::tailProbability(double b) const {
  const int32_t g = gridSize;
  const double d = (0.5 - delta) / g;
  const double c = b / std::sqrt(double(count));
  double t = 0.5 - d / 2;
  double u = (0.5 - d) + d;
  auto f = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
  double sum = 0;
  for (int32_t i = 0; i < g; ++i) {
    t += d;
    const double x = c / std::sqrt(t * (1 - t));
    const double nu = overshootNu(x, tolerance);
    const double integral = f(u + d - 0.5) - f(u - 0.5);
    sum += nu * nu * integral;
    u += d;
  }
  return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

double Segment::edgePValue(const double* v, int32_t l1, int32_t l2, MTRandom& rng) const {
  // A side of one target can never count as significant, and no random numbers are drawn for it.
  if (l1 == 1 || l2 == 1) return 1;
  const int32_t n = l1 + l2;
  std::vector<double> x(v, v + n);
  double s1 = 0, s2 = 0, q = 0;
  for (int32_t i = 0; i < l1; ++i) s1 += x[size_t(i)];
  for (int32_t i = l1; i < n; ++i) s2 += x[size_t(i)];
  for (int32_t i = 0; i < n; ++i) q += x[size_t(i)] * x[size_t(i)];
  const double xbar = (s1 + s2) / n;
  const bool secondSmaller = l2 < l1;
  // The mean of the smaller side determines the whole split, so shuffling only that many positions
  // is enough: lengths 30 and 4 need 4 draws per round.
  const int32_t m = secondSmaller ? l2 : l1;
  const double smallMean = (secondSmaller ? s2 : s1) / m;
  // Slightly reduced so that a permutation reproducing the observed split still counts as a hit
  // despite rounding.
  const double dd = std::fabs(smallMean - xbar) * 0.99999;
  const double b = dd * dd * m * n / (n - m);
  // Between-group over within-group variance, the F ratio of the two-sample split. A very large
  // ratio with at least ten targets on the smaller side skips the permutations and their draws.
  const double f = b / ((q - xbar * xbar * n - b) / (n - 2));
  if (f > 25 && m > 9) return 0;
  int32_t hits = 0;
  for (int32_t round = 0; round < params.nperm; ++round) {
    // Only the last m places are refilled from the whole array. The array isn't restored between
    // rounds, since shuffling an already shuffled order is just as random.
    for (int32_t i = n - 1; i >= n - m; --i) {
      const int32_t j = int32_t(rng.uniform() * (i + 1));
      std::swap(x[size_t(i)], x[size_t(j)]);
    }
    double s = 0;
    for (int32_t i = n - m; i < n; ++i) s += x[size_t(i)];
    if (std::fabs(s / m - xbar) >= dd) ++hits;
  }
  return double(hits) / params.nperm;
}

// Decides whether the best arc is significant. In hybrid mode the tail probability p uses up part
// of alpha and the permutations get the rest; otherwise they get all of it. owner->boundary() must
// have been selected, as segment() does first.
bool Segment::acceptedByPermutation(const Segment& arc, double b, MTRandom& rng) const {
  int32_t nrej;
  const char* word;
  if (hybrid) {
    const double p = tailProbability(b);
    if (p > params.alpha) return false;
    // The number of exceedances still allowed: nperm = 10000, alpha = 0.01 and p = 0.00395 leave
    // 60.5, cut to 60.
    nrej = int32_t(params.nperm * (params.alpha - p));
    word = "Hybrid";
  } else {
    nrej = int32_t(params.nperm * params.alpha);
    word = "Brute-force";
  }
  const std::vector<int32_t>& bdry = owner->boundary();
  Segment scratch(*this);
  // Start of the table slice for nrej + 1 exceedances: nrej = 60 gives 60 * 61 / 2 = 1830. k
  // advances together with e, so bdry[k] is the entry for the exceedances seen so far.
  size_t k = size_t(nrej) * size_t(nrej + 1) / 2;
  int32_t e = 0;
  for (int32_t np = 0; np < params.nperm; ++np) {
    std::copy(values.begin(), values.end(), scratch.values.begin());
    scratch.permute(rng);
    // The tail probability already accounts for long arcs in hybrid mode, so the permutations need
    // only the short ones.
    const double stat = hybrid ? scratch.maxShortArcStatistic(params.kmax) : scratch.maxArcStatistic()->statistic;
    if (stat >= arc.statistic) {
      ++e;
      ++k;
    }
    if (e > nrej) {
      if (tncnv_debug_level == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrej, np, word);
      return false;
    }
    // With so few exceedances after this many rounds, the boundary allows the split to be accepted
    // without running the rest.
    if (k < bdry.size() && np + 1 >= bdry[k]) {
      if (tncnv_debug_level == 2)
        std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", bdry[k], np, word);
      return true;
    }
  }
  return true;
}

// Finds the best arc [i, j), tests it, and recurses on the parts. The recursive calls share one
// random stream, so their order affects the result and differs from the position order in which
// the parts are appended.
SegmentList Segment::findChangePoints(std::unique_ptr<Segment> seg, MTRandom& rng) {
  Segment& s = *seg;
  const int32_t n = s.count;
  if (tncnv_debug_level != 0)
    std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s.start, s.end, n);
  SegmentList result;
  // Too short to give two parts of min_width each.
  if (n < 2 * s.params.min_width) {
    result.push_back(std::move(seg));
    return result;
  }
  s.centre();
  if (s.params.method == "hybrid" && s.params.nmin < n) {
    s.hybrid = true;
    s.delta = double(s.params.kmax + 1) / n;
  }
  std::unique_ptr<Segment> arc = s.maxArcStatistic();
  const double b = std::sqrt(arc->statistic);
  // Written as a negation so that a NaN also leaves the segment whole.
  if (!(b > 0.1)) {
    result.push_back(std::move(seg));
    return result;
  }
  // Lowered so that a permuted arc equal up to rounding counts as an exceedance. b was taken
  // before this.
  arc->statistic *= 0.99999;
  // A strong arc with at least ten targets inside and outside is accepted without permutations and
  // draws nothing.
  const bool clear = b >= 7 && arc->count >= 10 && n - arc->count >= 10;
  if (!clear && !s.acceptedByPermutation(*arc, b, rng)) {
    result.push_back(std::move(seg));
    return result;
  }

  const int32_t i = arc->start, j = arc->end;
  auto append = [&result](SegmentList&& part) {
    for (auto& p : part) result.push_back(std::move(p));
  };
  // The arc touches the end, so there is one change point and no edge to test. The arc object
  // itself serves as the right part.
  if (j == s.end) {
    s.setRange(s.start, i);
    SegmentList right = findChangePoints(std::move(arc), rng);
    SegmentList left = findChangePoints(std::move(seg), rng);
    append(std::move(left));
    append(std::move(right));
    return result;
  }
  if (i == s.start) {
    s.setRange(j, s.end);
    SegmentList left = findChangePoints(std::move(arc), rng);
    SegmentList right = findChangePoints(std::move(seg), rng);
    append(std::move(left));
    append(std::move(right));
    return result;
  }
  // An inner arc has two edges, each tested against its outer neighbour. s.values is still in its
  // original order here, because the permutations worked on a scratch copy.
  const double pL = s.edgePValue(s.values.data(), i - s.start, arc->count, rng);
  const double pR = arc->edgePValue(s.values.data() + (i - s.start), arc->count, s.end - j, rng);
  const bool sigL = pL <= s.params.alpha, sigR = pR <= s.params.alpha;
  const bool debug = tncnv_debug_level != 0;
  // Copies the arc for its contig, owner and parameters, then clears the search state. As s.end
  // lies beyond the empty range, setRange loads fresh values from the owner.
  auto rightPart = [&](int32_t from) {
    auto r = std::make_unique<Segment>(*arc);
    r->values.clear();
    r->start = r->end = from;
    r->count = 0;
    r->setRange(from, s.end);
    r->statistic = -1;
    r->totalSS = 0;
    r->hybrid = false;
    r->delta = 0;
    return r;
  };
  if (sigL && sigR) {
    if (debug) {
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", j, s.end);
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s.start, i);
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", i, j);
    }
    // Must run before s.setRange, because rightPart reads s.end by reference and would otherwise
    // see the shortened end.
    auto right = rightPart(j);
    s.setRange(s.start, i);
    SegmentList r3 = findChangePoints(std::move(right), rng);
    SegmentList r2 = findChangePoints(std::move(arc), rng);
    SegmentList r1 = findChangePoints(std::move(seg), rng);
    append(std::move(r1));
    append(std::move(r2));
    append(std::move(r3));
    return result;
  }
  // Only the right edge holds, so the arc rejoins the targets before it, leaving [s.start, j) and
  // [j, s.end).
  if (sigR) {
    if (debug) {
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", j, s.end);
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s.start, j);
    }
    auto right = rightPart(j);
    arc.reset();
    s.setRange(s.start, j);
    SegmentList r2 = findChangePoints(std::move(right), rng);
    SegmentList r1 = findChangePoints(std::move(seg), rng);
    append(std::move(r1));
    append(std::move(r2));
    return result;
  }
  if (sigL) {
    if (debug) {
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", i, s.end);
      std::fprintf(stderr, "Identified new segment: %d -> %d.\n", s.start, i);
    }
    // The arc is extended first, while s.end is still the old end.
    arc->setRange(i, s.end);
    s.setRange(s.start, i);
    SegmentList r2 = findChangePoints(std::move(arc), rng);
    SegmentList r1 = findChangePoints(std::move(seg), rng);
    append(std::move(r1));
    append(std::move(r2));
    return result;
  }
  // Neither edge is significant on its own, so the segment stays whole although the arc passed its
  // test.
  result.push_back(std::move(seg));
  return result;
}

Segments::Segments(const std::vector<const TargetInterval*>& targets, const double* values)
    : probeCount(int32_t(targets.size())), targets(targets), sourceValues(values) {
  if (values) {
    signal.reset(new double[size_t(probeCount)]);
    std::copy(values, values + probeCount, signal.get());
  }
}

void Segments::setParameters(int32_t min_width, int32_t nperm, int32_t kmax, int32_t nmin,
                             const std::string& undo, double alpha, double eta, double trim, double undo_prune,
                             double undo_SD) {
  params.min_width = min_width;
  params.nperm = nperm;
  params.kmax = kmax;
  params.nmin = nmin;
  undo_splits = undo;
  params.alpha = alpha;
  params.eta = eta;
  params.trim = trim;
  params.undo_prune = undo_prune;
  // Stored as an integer, so a fraction is cut off: 2.7 becomes 2.
  params.undo_SD = int32_t(undo_SD);
}

void Segments::buildStoppingBoundary() { boundary_ = &stoppingBoundary(params.nperm, params.alpha, params.eta); }

void Segments::segment() {
  // A private generator: two segmentations running at once never share one,
  // and every run draws the same sequence.
  MTRandom rng(25);
  // A table already selected is kept. After changing nperm, alpha or eta, buildStoppingBoundary
  // must be called again.
  if (!boundary_) buildStoppingBoundary();
  struct Run {
    const ContigRun* run;
    int32_t first;
  };
  std::vector<Run> runs;
  int32_t first = 0;
  for (const ContigRun& r : contigRuns) {
    runs.push_back({&r, first});
    first += r.count;
  }
  std::vector<Run> byName = runs;
  // All contigs draw from one generator, so name order makes the draws independent of the order of
  // the contigs in the targets.
  std::stable_sort(byName.begin(), byName.end(), [](const Run& a, const Run& b) { return a.run->name < b.run->name; });
  std::vector<SegmentList> lists(runs.size());
  for (const Run& r : byName) {
    if (r.run->count == 0) continue;
    const char* contig = r.run->name.c_str();
    if (tncnv_debug_level != 0) std::fprintf(stderr, "Perform segmentation on contig %s.\n", contig);
    auto whole = std::make_unique<Segment>(r.run->name, this, r.first, r.first + r.run->count);
    SegmentList list = Segment::findChangePoints(std::move(whole), rng);
    // Runs on one contig's list at a time, so no join crosses contigs. Other values of undo_splits
    // leave the splits as found.
    if (undo_splits == "prune")
      prune(list);
    else if (undo_splits == "sdundo")
      undoBySD(list);
    if (tncnv_debug_level != 0)
      std::fprintf(stderr, "Contig %s: number of segments: %u.\n", contig, unsigned(list.size()));
    lists[size_t(&r - byName.data())] = std::move(list);
  }
  // Back to target order.
  std::vector<size_t> order(byName.size());
  for (size_t t = 0; t < byName.size(); ++t) order[t] = t;
  // Each run's first index gives its place among the targets. An empty run shares it with the next
  // run, but its list is empty, so the tie doesn't matter.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return byName[a].first < byName[b].first; });
  for (size_t t : order)
    for (auto& seg : lists[t]) segments.push_back(std::move(seg));
  // Summed from the owner's signal, because a segment's own values may have been centred. The
  // average is used as a power of two: -1 gives 0.5.
  for (auto& seg : segments) {
    double s = 0;
    for (int32_t i = seg->start; i < seg->end; ++i) s += signal[size_t(i)];
    seg->mean = std::pow(2.0, s / seg->count);
  }
  if (tncnv_debug_level != 0) std::fprintf(stderr, "Total number of segments: %u.\n", unsigned(segments.size()));
}

namespace {

// Joins list[k .. k + j] into list[k].
void joinRun(SegmentList& list, size_t k, size_t j) {
  // The new end is read before the erase destroys the segment holding it.
  list[k]->setRange(list[k]->start, list[k + j]->end);
  list.erase(list.begin() + std::ptrdiff_t(k + 1), list.begin() + std::ptrdiff_t(k + j + 1));
}

}  // namespace

void Segments::prune(SegmentList& list) const {
  const size_t s = list.size();
  if (s <= 1) return;
  double q = 0;
  for (int32_t i = list.front()->start; i < list.back()->end; ++i) q += signal[size_t(i)] * signal[size_t(i)];
  std::vector<double> sums(s), counts(s);
  double explained = 0;
  for (size_t t = 0; t < s; ++t) {
    Segment& g = *list[t];
    double sum = 0;
    for (int32_t i = g.start; i < g.end; ++i) sum += signal[size_t(i)];
    g.sum = sum;
    sums[t] = sum;
    counts[t] = g.count;
    explained += sum * sum / g.count;
  }
  // The sum of squares left inside the segments; joining segments can only raise it, apart from
  // rounding.
  const double r = q - explained;
  const double excluded = (2 * params.undo_prune + 1) * r;
  const double allowed = (1 + params.undo_prune) * r;
  // The longest run of change points whose removal keeps the residual
  // within the allowance, walking j up and stopping at the first j above it.
  size_t chosenK = 0, chosenJ = 0;
  for (size_t j = 1; j < s; ++j) {
    bool found = false;
    double bestRes = 0;
    size_t bestK = 0;
    for (size_t k = 0; k + j < s; ++k) {
      double sum = 0, cnt = 0, inside = 0;
      for (size_t t = k; t <= k + j; ++t) {
        sum += sums[t];
        cnt += counts[t];
        inside += sums[t] * sums[t] / counts[t];
      }
      // Swaps the separate explained sums for that of the joined run. Two segments of 10 targets
      // with sums 10 and 12 explain 24.4 apart and 24.2 joined, so the residual grows by 0.2; with
      // undo_prune = 0.05 that is allowed once r reaches 4.
      const double res = r + inside - sum * sum / cnt;
      if (!(res < excluded)) continue;
      if (!found || res < bestRes) {
        found = true;
        bestRes = res;
        bestK = k;
      }
    }
    if (!found || bestRes > allowed) break;
    chosenK = bestK;
    chosenJ = j;
  }
  if (chosenJ == 0) return;
  if (tncnv_debug_level != 0)
    std::fprintf(stderr, "Skip segments %d - %d.\n", int(chosenK + 1), int(chosenK + chosenJ));
  joinRun(list, chosenK, chosenJ);
}

// Repeatedly joins the neighbours with the closest medians until each remaining step is at least
// undo_SD trimmed SDs. trimmedSd must be set beforehand; at 0 nothing is joined.
void Segments::undoBySD(SegmentList& list) const {
  const double threshold = params.undo_SD * trimmedSd;
  if (list.size() <= 1) return;
  auto setMedian = [this](Segment& g) { g.median = median(signal.get() + g.start, g.count, false); };
  for (auto& g : list) setMedian(*g);
  while (list.size() > 1) {
    size_t at = 0;
    double smallest = INFINITY;
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      const double d = std::fabs(list[i]->median - list[i + 1]->median);
      if (d < smallest) {
        smallest = d;
        at = i;
      }
    }
    if (!(smallest < threshold)) break;
    joinRun(list, at, 1);
    // Only the joined segment has a new median, and the next round compares it with both
    // neighbours.
    setMedian(*list[at]);
  }
}
