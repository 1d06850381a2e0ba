// Merge scores of a middle segment between two neighbours, and the union of
// the copy-ratio and SNP segmentations into joint segments with spurious
// middles and small segments folded into a neighbour.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/order_stats.h"

// ---------------------------------------------------------------------------
// Merge scores
// ---------------------------------------------------------------------------

double hodgesLehmannDistance(const std::vector<double>& x, const std::vector<double>& y) {
  // The shift is the median of all pairwise differences and keeps its sign: positive when x lies
  // above y, which mergeWeights relies on. For x = {1, 2, 9} and y = {1} the differences 0, 1 and
  // 8 give 1.
  std::vector<double> d;
  d.reserve(x.size() * y.size());
  for (double a : x)
    for (double b : y) d.push_back(a - b);
  return median(d.data(), int(d.size()), true);
}

namespace {

// Binary search whose ties are decided by the bit patterns, so a run of
// equal values is counted up to the element met first.
int searchSorted(const std::vector<double>& a, double key) {
  int low = 0, high = int(a.size()) - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    if (a[size_t(mid)] < key) {
      low = mid + 1;
    } else if (a[size_t(mid)] > key) {
      high = mid - 1;
    } else {
      // Neither < nor > held, so the values compare equal. Comparing the bits as integers still
      // tells -0.0 from 0.0 and puts -0.0 first.
      int64_t pm, pk;
      std::memcpy(&pm, &a[size_t(mid)], 8);
      std::memcpy(&pk, &key, 8);
      if (pm == pk) return mid;
      if (pm < pk)
        low = mid + 1;
      else
        high = mid - 1;
    }
  }
  // Not found: low is the insertion point, encoded so that even 0 comes out negative. With a = {1,
  // 3, 5} and key 4 the result is -3, and the caller recovers the count of smaller elements as -k
  // - 1 = 2.
  return -(low + 1);
}

}  // namespace

// Two empirical distribution functions are furthest apart at some sample value, so it is enough to
// compare them at the values of x and then at those of y. For {1, 2} against {3, 4}, x = 2 gives
// fx = 1 and fy = 0, hence D = 1. Neither sample may be empty, because the counts divide.
double kolmogorovSmirnovStatistic(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<double> x = xs, y = ys;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  const double n = double(x.size()), m = double(y.size());
  double D = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double fx = double(i + 1) / n;
    const int k = searchSorted(y, x[i]);
    const double fy = k >= 0 ? double(k + 1) / m : double(-k - 1) / m;
    D = std::max(D, std::fabs(fx - fy));
  }
  for (size_t i = 0; i < y.size(); ++i) {
    const double fy = double(i + 1) / m;
    const int k = searchSorted(x, y[i]);
    const double fx = k >= 0 ? double(k + 1) / n : double(-k - 1) / n;
    D = std::max(D, std::fabs(fx - fy));
  }
  return D;
}

// Weights for joining the middle y to the left x (first) or to the right z (second). They sum to
// 1, and the nearer neighbour gets the larger one.
std::pair<double, double> mergeWeights(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z) {
  const double c = hodgesLehmannDistance(x, y);
  const double g = hodgesLehmannDistance(y, z);
  if (g == 0 && c == 0) return {0.5, 0.5};
  // Opposite signs mean the middle lies above or below both neighbours, so the nearer one takes
  // the whole weight. Equal distances fall to the right here.
  if (c * g < 0) return std::fabs(g) > std::fabs(c) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
  // The middle lies between its neighbours, and each side is weighted by the distance to the other
  // one: c = 1 and g = 3 give 0.75 and 0.25. The sum c + g cannot be zero, since both being zero
  // and opposite signs were handled above.
  return {std::fabs(g / (c + g)), std::fabs(c / (c + g))};
}

std::pair<double, double> AllelicFraction::alleleFractionScore(const JointSegment& left, const JointSegment& middle,
                                                               const JointSegment& right) const {
  const JointSegment* three[3] = {&left, &middle, &right};
  // The pair -1, -1 means "no evidence". It can't pass the 0.55 test in mergeScore, which then
  // turns to the copy ratio.
  for (const JointSegment* s : three)
    if (s->siteCount == 0) return {-1, -1};
  std::vector<double> fractions[3], reciprocals[3];
  for (int k = 0; k < 3; ++k)
    for (int32_t i = three[k]->siteFirst; i < three[k]->siteEnd; ++i) {
      const double A = sites[size_t(i)].altCount, R = sites[size_t(i)].refCount;
      if (A + R == 0) throw std::runtime_error("Failed to estimate Alt allele fraction.");
      fractions[k].push_back(A / (A + R));
      reciprocals[k].push_back(1 / siteEstimates[size_t(i)]);
    }
  // With fewer than two sites in one of the segments the distribution test says little, so the
  // shift between the reciprocal estimates decides.
  for (const auto& f : fractions)
    if (f.size() < 2) return mergeWeights(reciprocals[0], reciprocals[1], reciprocals[2]);
  const double d1 = kolmogorovSmirnovStatistic(fractions[0], fractions[1]);
  const double d2 = kolmogorovSmirnovStatistic(fractions[1], fractions[2]);
  if (std::fabs(d1) < 1e-8 && std::fabs(d2) < 1e-8) return {0.5, 0.5};
  // The statistics are used only if they differ clearly and are not both close to their maximum of
  // 1, where they no longer show which neighbour is nearer. Otherwise the reciprocals decide
  // below.
  if (std::fabs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
    const double nL = double(fractions[0].size()), nM = double(fractions[1].size()), nR = double(fractions[2].size());
    // Each statistic is scaled by its sample sizes, so a distance backed by more sites counts for
    // more. With 50 sites in each segment both factors are 5, and d1 = 0.2, d2 = 0.6 give 0.75 for
    // the left and 0.25 for the right.
    const double w1 = std::sqrt(nL * nM / (nL + nM)), w2 = std::sqrt(nM * nR / (nM + nR));
    const double sum = d1 * w1 + d2 * w2;
    return {d2 * w2 / sum, d1 * w1 / sum};
  }
  return mergeWeights(reciprocals[0], reciprocals[1], reciprocals[2]);
}

std::pair<double, double> AllelicFraction::copyRatioScore(const JointSegment& left, const JointSegment& middle,
                                                          const JointSegment& right) const {
  const JointSegment* three[3] = {&left, &middle, &right};
  std::vector<double> values[3];
  for (int k = 0; k < 3; ++k) {
    const JointSegment& s = *three[k];
    // Tested before the list pointer is followed; a segment without copy-ratio targets yields the
    // same "no evidence" pair as above.
    if (s.copyRatioCount == 0) return {-1, -1};
    const double* signal = s.copyRatioList->signal.get();
    values[k].assign(signal + s.copyRatioFirst, signal + s.copyRatioEnd);
  }
  return mergeWeights(values[0], values[1], values[2]);
}

// Evidence is tried in a fixed order: allele fractions, copy ratio, then plain distance on the
// contig. A stage decides only if one side scores above 0.55; a closer result, or -1, -1, passes
// the question on.
std::pair<double, double> AllelicFraction::mergeScore(const JointSegment& left, const JointSegment& middle,
                                                      const JointSegment& right) const {
  const auto a = alleleFractionScore(left, middle, right);
  if (std::max(a.first, a.second) > 0.55) return a;
  const auto c = copyRatioScore(left, middle, right);
  if (std::max(c.first, c.second) > 0.55) return c;
  // An overlapping neighbour is no distance away, not 2^32 positions.
  const double gl = std::max<int64_t>(0, int64_t(middle.start) - int64_t(left.end) + 1);
  const double gr = std::max<int64_t>(0, int64_t(right.start) - int64_t(middle.end) + 1);
  // The nearer neighbour wins: gl = 50 and gr = 200 give 0.8 for the left. If both gaps are 0 the
  // division yields NaN, which compares false both ways in mergeToLeft and so ends in the tie
  // break.
  return {gr / (gl + gr), gl / (gl + gr)};
}

bool AllelicFraction::mergeToLeft(const JointSegment& left, const JointSegment& middle, const JointSegment& right) {
  const auto s = mergeScore(left, middle, right);
  if (s.first > s.second) return true;
  if (s.second > s.first) return false;
  // Drawn only when neither score is greater, so the number and order of merges decide which draw
  // a later tie receives.
  return tieBreak.nextBoolean();
}

// ---------------------------------------------------------------------------
// Union and merging
// ---------------------------------------------------------------------------

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end) {
  return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

// Contigs compare bytewise, so chr10 sorts before chr2. Records at one position compare equal,
// which leaves their order to the stable sort.
bool compareBoundaries(const SegmentBoundary& a, const SegmentBoundary& b) {
  const int c = std::strcmp(a.contig.c_str(), b.contig.c_str());
  return c < 0 || (c == 0 && a.position < b.position);
}

namespace {

void listSegments(const char* heading, const std::vector<JointSegment>& list) {
  if (tncnv_debug_level == 0) return;
  std::fputs(heading, stderr);
  unsigned k = 0;
  for (const JointSegment& s : list) std::fprintf(stderr, "%u: %s %u -> %u\n", ++k, s.contig.c_str(), s.start, s.end);
}

void addBoundaries(const Segments* list, int32_t kind, std::vector<SegmentBoundary>& out, std::set<std::string>* keys) {
  if (!list) return;
  const Segment* previous = nullptr;
  for (const auto& seg : list->segments) {
    // An empty range has no last target, so the lookup at end - 1 would miss the segment.
    if (seg->end <= seg->start) continue;
    const uint32_t s = list->targets[size_t(seg->start)]->begin;
    const uint32_t e = list->targets[size_t(seg->end - 1)]->end;
    // Segments that touch share one record: 100-200 and 200-300 give 100, 200 and 300, with the
    // closing record at 200 turned into an opening one. A gap keeps separate closing and opening
    // records. Since `previous` starts null in each call, the first SNP segment never rewrites a
    // copy-ratio record.
    if (previous && previous->contig == seg->contig && !out.empty() && out.back().position == s) {
      out.back().opens = true;
      out.back().segment = seg.get();
    } else {
      out.push_back({seg->contig, s, kind, true, seg.get()});
    }
    out.push_back({seg->contig, e, kind, false, nullptr});
    if (keys) keys->insert(segmentKey(seg->contig, s, e));
    previous = seg.get();
  }
}

}  // namespace

// Sweeps the sorted boundaries and makes a piece between each record and the next from the
// segments open there. Copy-ratio ends without SNP cover are joined to the piece beside them
// during the sweep; what remains between SNP segments is judged in the second pass.
std::vector<JointSegment> unionSegments(AllelicFraction& af, const Segments* copyRatio) {
  std::vector<SegmentBoundary> records;
  std::set<std::string> keys;
  addBoundaries(copyRatio, 0, records, &keys);
  addBoundaries(af.snpSegments.get(), 1, records, nullptr);
  // Stable: records at one position keep their pass order, copy ratio first.
  std::stable_sort(records.begin(), records.end(), compareBoundaries);

  std::vector<JointSegment> list;
  // The segment of each kind covering the sweep position, indexed by the record's kind. cr and snp
  // are references to the two slots, so writing either way updates both views.
  const Segment* current[2] = {nullptr, nullptr};
  const Segment*& cr = current[0];
  const Segment*& snp = current[1];
  for (size_t i = 0; i + 1 < records.size();) {
    const SegmentBoundary& item = records[i];
    const SegmentBoundary& next = records[i + 1];
    // A closing record carries a null segment, so this one assignment both opens and closes.
    current[item.kind] = item.segment;
    if (next.contig != item.contig) {
      // Nothing of this contig's segments carries over to the next.
      cr = snp = nullptr;
      ++i;
      continue;
    }
    const uint32_t l = item.position, m = next.position;
    if (l == m) {
      current[next.kind] = next.segment;
      ++i;
      continue;
    }
    if (!cr && !snp) {
      ++i;
      continue;
    }
    JointSegment piece(item.contig, l, m, cr, snp);
    if (piece.copyRatioCount == 0 && piece.siteCount == 0) {
      ++i;
      continue;
    }
    // From here on only pieces with a copy-ratio segment and no SNP segment are left.
    if (!cr || snp) {
      list.push_back(piece);
      ++i;
      continue;
    }
    // A copy-ratio segment starts before the SNP segment does. With copy ratio 100-500 and SNP
    // 200-500, the pieces 100-200 and 200-500 become one joint segment 100-500.
    if (item.kind == 0 && next.kind == 1 && i + 2 < records.size()) {
      const uint32_t h = records[i + 2].position;
      if (h == m) {
        list.push_back(piece);
        ++i;
        continue;
      }
      JointSegment piece2(item.contig, m, h, cr, next.segment);
      // The step of two skips the SNP record, so its segment has to be made current here.
      snp = next.segment;
      list.push_back(JointSegment::merge(piece, piece2));
      i += 2;
      continue;
    }
    // The tail of a copy-ratio segment past the end of the SNP segment goes to the piece before
    // it: copy ratio 100-500 with SNP 100-400 ends as 100-500. If another copy-ratio segment opens
    // right at the end, the tail stays separate for now.
    if (item.kind == 1 && next.kind == 0 && !next.opens && !list.empty() && list.back().contig == item.contig) {
      list.back() = JointSegment::merge(list.back(), piece);
      ++i;
      continue;
    }
    list.push_back(piece);
    ++i;
  }
  listSegments("Merged segments:", list);

  if (list.size() >= 3) {
    size_t g = 1;
    while (g + 1 < list.size()) {
      const JointSegment& left = list[g - 1];
      const JointSegment& middle = list[g];
      const JointSegment& right = list[g + 1];
      // A middle is folded only if it has no sites, has both neighbours on its contig and is not
      // exactly one of the original copy-ratio segments.
      if (left.contig != middle.contig || middle.contig != right.contig || middle.siteCount != 0 ||
          keys.count(segmentKey(middle.contig, middle.start, middle.end))) {
        ++g;
        continue;
      }
      if (af.mergeToLeft(left, middle, right)) {
        list[g - 1] = JointSegment::merge(left, middle);
        list.erase(list.begin() + std::ptrdiff_t(g));
        // The widened left segment becomes the middle and is tested again; g stays at least 1 so
        // that a left neighbour exists. After a merge to the right, index g already holds the
        // widened segment.
        if (g > 1) --g;
      } else {
        list[g + 1] = JointSegment::merge(middle, right);
        list.erase(list.begin() + std::ptrdiff_t(g));
      }
    }
  }
  listSegments("Merged segments after removing spurious middles:", list);
  return list;
}

// previousContig names the contig of the segment just before i, once one has been passed. If it
// equals the contig of s, segments[i - 1] is a valid left neighbour.
std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> segments, int minWidth) {
  std::string previousContig;
  size_t i = 0;
  while (i < segments.size()) {
    JointSegment& s = segments[i];
    if (s.copyRatioCount >= minWidth) {
      previousContig = s.contig;
      ++i;
      continue;
    }
    // The first segment of a contig can only go right. The merged one lands at index i and is
    // measured again; a segment alone on its contig is kept however small.
    if (s.contig != previousContig) {
      if (i + 1 < segments.size() && segments[i + 1].contig == s.contig) {
        segments[i + 1] = JointSegment::merge(s, segments[i + 1]);
        segments.erase(segments.begin() + std::ptrdiff_t(i));
      } else {
        previousContig = s.contig;
        ++i;
      }
      continue;
    }
    if (i + 1 == segments.size() || segments[i + 1].contig != s.contig) {
      segments[i - 1] = JointSegment::merge(segments[i - 1], s);
      segments.erase(segments.begin() + std::ptrdiff_t(i));
      continue;
    }
    // With neighbours on both sides the merge scores choose, and the index then points at the
    // merged segment in either case, so its width is checked again.
    if (af.mergeToLeft(segments[i - 1], s, segments[i + 1])) {
      segments[i - 1] = JointSegment::merge(segments[i - 1], s);
      segments.erase(segments.begin() + std::ptrdiff_t(i));
      --i;
    } else {
      segments[i + 1] = JointSegment::merge(s, segments[i + 1]);
      segments.erase(segments.begin() + std::ptrdiff_t(i));
    }
  }
  listSegments("After merging small segments:", segments);
  return segments;
}
