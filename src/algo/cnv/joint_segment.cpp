/*
 * Builds joint records from two segment lists and keeps their index ranges and coordinates in
 * step. The constructor scans each side once; merge joins the ranges of two neighbours without a
 * rescan, and updateBounds refits the coordinates to what is held. The Segments methods work in
 * the other direction, turning the records' site ranges back into a segment list and fusing
 * neutral neighbours. Index ranges are half-open, and a count of 0 with bounds of -1 marks an
 * empty side.
 */
#include "algo/cnv/joint_segment.h"

#include <algorithm>
#include <stdexcept>

#include "algo/cnv/segments.h"

namespace {

// One side's scan over [from, to) of a segment list's targets: a target
// belongs when `inside` says so; the scan stops at the first target that
// begins at or after b.
template <class Inside>
void scan(const Segments& list, int32_t from, int32_t to, uint32_t b, Inside inside, int32_t& first, int32_t& end,
          int32_t& count) {
  first = end = -1;
  count = 0;
  for (int32_t i = from; i < to; ++i) {
    const TargetInterval* t = list.targets[size_t(i)];
    // Stopping here relies on targets sorted by begin within [from, to); otherwise later matches
    // would be lost.
    if (t->begin >= b) break;
    if (!inside(t)) continue;
    if (first < 0) first = i;
    end = i + 1;
  }
  // The count is the width of the range, so a target between two matches counts even if it failed
  // the test: matches at 4 and 6 give [4, 7) and 3.
  if (first >= 0) count = end - first;
}

}  // namespace

JointSegment::JointSegment(const std::string& contig, uint32_t a, uint32_t b, const Segment* copyRatio,
                           const Segment* sites)
    : contig(contig), start(a), end(b), length(int32_t(b - a)) {
  recountCopyRatio(copyRatio);
  recountSites(sites);
}

void JointSegment::recountCopyRatio(const Segment* copyRatio) {
  if (!copyRatio) {
    // The list pointer keeps its value; the count and the -1 bounds alone mark the side empty.
    copyRatioCount = 0;
    copyRatioFirst = copyRatioEnd = -1;
    return;
  }
  copyRatioList = copyRatio->owner;
  const uint32_t a = start;
  // A target across a cut goes to both neighbours: [90, 110) is taken by the record ending at 100
  // and by the one starting there.
  scan(*copyRatioList, copyRatio->start, copyRatio->end, end, [a](const TargetInterval* t) { return t->end > a; },
       copyRatioFirst, copyRatioEnd, copyRatioCount);
}

void JointSegment::recountSites(const Segment* sites) {
  if (!sites) {
    siteCount = 0;
    siteFirst = siteEnd = -1;
    return;
  }
  siteList = sites->owner;
  const uint32_t a = start;
  // Sites go by begin alone, so two records meeting at a cut do not share one.
  scan(*siteList, sites->start, sites->end, end, [a](const TargetInterval* t) { return t->begin >= a; }, siteFirst,
       siteEnd, siteCount);
}

// The caller must pass the records in genome order, since only the contigs are checked.
JointSegment JointSegment::merge(const JointSegment& left, const JointSegment& right) {
  if (left.contig != right.contig) throw std::runtime_error("Cannot merge two segements on two contigs.");
  JointSegment m = left;
  m.end = right.end;
  m.length = int32_t(right.end - left.start);
  m.copyRatioList = left.copyRatioList ? left.copyRatioList : right.copyRatioList;
  m.siteList = left.siteList ? left.siteList : right.siteList;
  auto join = [](int32_t lc, int32_t lf, int32_t le, int32_t rc, int32_t rf, int32_t re, int32_t& c, int32_t& f,
                 int32_t& e) {
    if (lc == 0) {
      c = rc, f = rf, e = re;
    } else if (rc == 0) {
      c = lc, f = lf, e = le;
    } else {
      // Spanning the outer bounds counts a shared target once: [3, 6) and [5, 9) give [3, 9) and
      // 6, where adding the counts would give 7.
      f = lf, e = re, c = re - lf;
    }
  };
  join(left.copyRatioCount, left.copyRatioFirst, left.copyRatioEnd, right.copyRatioCount, right.copyRatioFirst,
       right.copyRatioEnd, m.copyRatioCount, m.copyRatioFirst, m.copyRatioEnd);
  join(left.siteCount, left.siteFirst, left.siteEnd, right.siteCount, right.siteFirst, right.siteEnd, m.siteCount,
       m.siteFirst, m.siteEnd);
  return m;
}

void JointSegment::updateBounds() {
  if (copyRatioCount == 0 && siteCount == 0) return;
  if (copyRatioCount == 0) {
    start = siteList->targets[size_t(siteFirst)]->begin;
    end = siteList->targets[size_t(siteEnd - 1)]->end;
  } else {
    // The outer targets may reach past the cut, so they can only shrink the bounds; sites are
    // applied afterwards so that none falls outside. With start 100, first target at 120 and first
    // site at 110, start becomes 120, then 110.
    start = std::max(start, copyRatioList->targets[size_t(copyRatioFirst)]->begin);
    end = std::min(end, copyRatioList->targets[size_t(copyRatioEnd - 1)]->end);
    if (siteCount != 0) {
      start = std::min(start, siteList->targets[size_t(siteFirst)]->begin);
      end = std::max(end, siteList->targets[size_t(siteEnd - 1)]->end);
    }
  }
  length = int32_t(end - start);
}

// ---- Segment-list edits of the site-level segmentation.

void Segments::rebuildFromSites(const std::vector<JointSegment>& records) {
  // The records' site indices must refer to this list's own targets, because only the numbers are
  // carried over.
  segments.clear();
  for (const JointSegment& r : records) {
    auto s = std::make_unique<Segment>(r.contig, this, r.siteFirst, r.siteEnd);
    s->statistic = -1;
    segments.push_back(std::move(s));
  }
}

void Segments::mergeNeutralNeighbours() {
  size_t i = 0;
  while (i + 1 < segments.size()) {
    Segment& a = *segments[i];
    const Segment& b = *segments[i + 1];
    if (a.contig == b.contig && a.call == 0 && b.call == 0) {
      a.values.insert(a.values.end(), b.values.begin(), b.values.end());
      a.end = b.end;
      a.count += b.count;
      // This destroys b, so its fields are copied first. The index stays put so that the grown
      // segment meets its next neighbour, and a run of three neutral segments ends as one.
      segments.erase(segments.begin() + std::ptrdiff_t(i) + 1);
      continue;
    }
    ++i;
  }
}

double Segment::value(int32_t index) const {
  if (index < start || index >= end)
    throw std::invalid_argument("Subsegment signal index should be between start and end points.");
  if (values.empty()) throw std::invalid_argument("No valid signal is available.");
  // Signals are stored relative to start: with start 10, index 12 reads values[2].
  return values[size_t(index - start)];
}
