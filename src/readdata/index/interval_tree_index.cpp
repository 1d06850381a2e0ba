/*
 * Groups consecutive records of a contig into intervals and finds the byte ranges of those that
 * overlap a query. Records collect in an open group, which is moved into a sorted vector when it
 * is full, when its byte size would grow too large, or when the contig ends. Only closed groups
 * are seen by queries, appends and writes, so end() must come before those. Changing the vector
 * invalidates the subtree maxima. Reading a contig rebuilds them, and queries scan every interval
 * while they are invalid.
 */
#include "readdata/index/interval_tree_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "readdata/index/index_binio.h"

using namespace index_io;

namespace {

// The start must be compared first, because visit skips right subtrees on the strength of that
// order.
bool key_less(const IntervalTreeChrIndex::Interval& a, const IntervalTreeChrIndex::Interval& b) {
  return std::tie(a.start, a.end, a.beginOffset, a.endOffset) <
         std::tie(b.start, b.end, b.beginOffset, b.endOffset);
}

}  // namespace

void IntervalTreeChrIndex::insert(const Interval& iv) {
  // After any equal keys, as a multiset inserts.
  auto pos = std::upper_bound(intervals_.begin(), intervals_.end(), iv, key_less);
  // Groups do not always arrive in key order: if more than 600 records begin at 100, a first group
  // [100, 500) may be followed by [100, 200), which belongs before it.
  intervals_.insert(pos, iv);
  treeValid_ = false;
}

void IntervalTreeChrIndex::begin(int64_t offset) {
  beginOffset = currentOffset = offset;
  group_ = Interval();
  group_.beginOffset = group_.endOffset = offset;
}

void IntervalTreeChrIndex::add(uint32_t begin, uint32_t end, int64_t offset) {
  checkOrder(begin);
  // The file stores a group's byte size in 32 bits: a group that would grow
  // past that closes early.
  if (group_.count > 0 && offset - group_.beginOffset > INT32_MAX) IntervalTreeChrIndex::end();
  if (group_.count == 0) {
    // Begins never decrease, so the first record's begin is the smallest of the group.
    group_.start = begin;
    group_.end = end;
  }
  // The group's extent reaches as far as its longest record: a long record
  // early in the group must still be found by queries past the ends of the
  // records that follow it.
  group_.end = std::max(group_.end, end);
  group_.endOffset = offset;
  currentOffset = offset;
  lastBegin = begin;
  featureCount++;
  // The class name is required here because the parameter called end hides the method.
  if (++group_.count == kGroupSize) IntervalTreeChrIndex::end();
}

void IntervalTreeChrIndex::end() {
  // An empty group is not stored, so a second call changes nothing. The next group starts where
  // this one stopped, which leaves no gap in the byte ranges.
  if (group_.count > 0) insert(group_);
  group_.beginOffset = group_.endOffset;
  group_.count = 0;
}

void IntervalTreeChrIndex::add(const ContigIndex& otherBase, const BlockMap& map) {
  const auto* other = dynamic_cast<const IntervalTreeChrIndex*>(&otherBase);
  if (!other) throw std::logic_error("interval-tree index appended with an index of another form");
  if (other->featureCount <= 0) return;
  // The shift has to be taken before currentOffset is overwritten below. With an empty map, a
  // currentOffset of 5000 and another index beginning at 200, the interval [200, 900) becomes
  // [5000, 5700).
  OffsetTranslator tr(map, currentOffset - other->beginOffset);
  featureCount += other->featureCount;
  currentOffset = tr(other->currentOffset);
  for (Interval iv : other->intervals_) {
    iv.beginOffset = tr(iv.beginOffset);
    iv.endOffset = tr(iv.endOffset);
    insert(iv);
  }
}

void IntervalTreeChrIndex::dropFront(int records, int64_t offset) {
  featureCount -= records;
  size_t i = 0;
  std::vector<Interval> kept;
  while (i < intervals_.size() && intervals_[i].beginOffset < offset) {
    // With a cut at 700, an interval of bytes [200, 600) disappears and one of [600, 900) shrinks
    // to [700, 900). Its genomic extent is kept as it was, which may be too wide but misses no
    // record. It is inserted again because beginOffset is part of the sort key.
    if (intervals_[i].endOffset > offset) {
      Interval iv = intervals_[i];
      iv.beginOffset = offset;
      kept.push_back(iv);
    }
    ++i;
  }
  intervals_.erase(intervals_.begin(), intervals_.begin() + i);
  for (const Interval& iv : kept) insert(iv);
  treeValid_ = false;
  beginOffset = offset;
}

void IntervalTreeChrIndex::buildTree() {
  // Bottom-up over the implicit tree: children of the middle of [lo, hi) are
  // the middles of [lo, mid) and [mid + 1, hi).
  struct Builder {
    std::vector<Interval>& v;
    uint32_t operator()(size_t lo, size_t hi) {
      // An empty range yields 0, which never changes a maximum. For intervals with ends 900, 200
      // and 300 the middle one is the root and gets maxEnd 900.
      if (lo >= hi) return 0;
      size_t mid = lo + (hi - lo) / 2;
      uint32_t m = v[mid].end;
      m = std::max(m, (*this)(lo, mid));
      m = std::max(m, (*this)(mid + 1, hi));
      v[mid].maxEnd = m;
      return m;
    }
  };
  Builder{intervals_}(0, intervals_.size());
  treeValid_ = true;
}

// The ranges must be split exactly as in buildTree, or maxEnd would describe another subtree. A
// subtree whose largest end is not past begin is skipped whole. Once a node starts at or after
// end, so does everything to its right.
void IntervalTreeChrIndex::visit(size_t lo, size_t hi, uint32_t begin, uint32_t end,
                                 std::vector<GenomeIndex::Chunk>& out) const {
  if (lo >= hi) return;
  size_t mid = lo + (hi - lo) / 2;
  const Interval& iv = intervals_[mid];
  if (begin >= iv.maxEnd) return;
  visit(lo, mid, begin, end, out);
  if (end <= iv.start) return;
  if (begin < iv.end) out.push_back({iv.beginOffset, iv.endOffset});
  visit(mid + 1, hi, begin, end, out);
}

bool IntervalTreeChrIndex::query(uint32_t begin, uint32_t end,
                                 std::vector<GenomeIndex::Chunk>& out) const {
  std::vector<GenomeIndex::Chunk> found;
  if (treeValid_) {
    visit(0, intervals_.size(), begin, end, found);
  } else {
    // Not loaded: no subtree maxima yet, so look at every interval.
    for (const Interval& iv : intervals_)
      if (iv.start < end && begin < iv.end) found.push_back({iv.beginOffset, iv.endOffset});
  }
  if (found.empty()) return false;
  // Merging a separate vector leaves chunks already in out untouched. A shift of 0 joins groups
  // that touch, so [200, 600) and [600, 900) become [200, 900).
  GenomeIndex::mergeChunks(found, 0);
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

bool IntervalTreeChrIndex::write(IOHandle* out) const {
  if (!write_text(out, name) || !write_int<int32_t>(out, static_cast<int32_t>(intervals_.size())))
    return false;
  for (const Interval& iv : intervals_) {
    // The file holds a 1-based inclusive extent: [99, 150) is written as 100 and 150.
    if (!write_int<int32_t>(out, static_cast<int32_t>(iv.start + 1)) ||
        !write_int<int32_t>(out, static_cast<int32_t>(iv.end)) || !write_int<int64_t>(out, iv.beginOffset) ||
        !write_int<int32_t>(out, static_cast<int32_t>(iv.endOffset - iv.beginOffset)))
      return false;
  }
  return true;
}

bool IntervalTreeChrIndex::read(IOHandle* in) {
  int32_t count;
  if (!read_text(in, name) || !read_int(in, count)) return false;
  if (count < 0) {
    // LinearIndex::load reads errno to tell a malformed record from a truncated file.
    errno = EINVAL;
    return false;
  }
  intervals_.clear();
  beginOffset = std::numeric_limits<int64_t>::max();
  currentOffset = 0;
  // Nothing is reserved from count, so memory grows only with the intervals actually read.
  for (int32_t i = 0; i < count; ++i) {
    int32_t start1, end, size;
    int64_t boff;
    if (!read_int(in, start1) || !read_int(in, end) || !read_int(in, boff) || !read_int(in, size)) {
      buildTree();
      return false;
    }
    Interval iv;
    iv.start = static_cast<uint32_t>(start1) - 1;
    iv.end = static_cast<uint32_t>(end);
    iv.beginOffset = boff;
    // The size is sign-extended; an end past the offset range is no index.
    if (__builtin_add_overflow(boff, int64_t(size), &iv.endOffset)) return errno = EINVAL, buildTree(), false;
    insert(iv);
    beginOffset = std::min(beginOffset, iv.beginOffset);
    currentOffset = std::max(currentOffset, iv.endOffset);
  }
  buildTree();
  featureCount = count;
  return true;
}
