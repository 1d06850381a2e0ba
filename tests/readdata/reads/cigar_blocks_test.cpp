#include <gtest/gtest.h>

#include <vector>

#include "clip_test_util.h"
#include "readdata/reads/cigar_blocks.h"

using cliptest::makeRead;

namespace {

struct Blk {
  char op;
  int refBegin, refEnd, readBegin, readEnd;
  bool operator==(const Blk& o) const {
    return op == o.op && refBegin == o.refBegin && refEnd == o.refEnd && readBegin == o.readBegin &&
           readEnd == o.readEnd;
  }
};

std::ostream& operator<<(std::ostream& os, const Blk& b) {
  return os << b.op << " [" << b.refBegin << "," << b.refEnd << ") read [" << b.readBegin << ","
            << b.readEnd << ")";
}

std::vector<Blk> blocks(const Read& r, uint32_t begin, uint32_t end, int32_t mask) {
  std::vector<Blk> out;
  CigarBlock b;
  r.initBlocks(b, begin, end, mask);
  while (r.nextBlock(b)) out.push_back({char(b.op), b.refBegin, b.refEnd, b.readBegin, b.readEnd});
  return out;
}

struct BlockCase {
  const char* cigar;
  int len;  // -1: as the CIGAR says
  uint32_t begin, end;
  int32_t mask;
  std::vector<Blk> want;
};

TEST(CigarBlocks, Table) {
  const int32_t all = -1;
  const std::vector<BlockCase> cases = {
      {"5M2I5M", -1, 100, 112, all, {{'M', 100, 105, 0, 5}, {'I', 105, 105, 5, 7}, {'M', 105, 110, 7, 12}}},
      {"5M2I5M", -1, 100, 112, 1, {{'M', 100, 105, 0, 5}, {'M', 105, 110, 7, 12}}},
      // The insertion begins exactly at the window begin.
      {"5M2I5M", -1, 105, 110, 2, {{'I', 105, 105, 5, 7}}},
      // ... and exactly at the window end: still returned; the block after it is not.
      {"5M2I5M", -1, 100, 105, all, {{'M', 100, 105, 0, 5}, {'I', 105, 105, 5, 7}}},
      {"5M2I5M", -1, 102, 108, all, {{'M', 102, 105, 2, 5}, {'I', 105, 105, 5, 7}, {'M', 105, 108, 7, 10}}},
      {"10M", -1, 102, 104, all, {{'M', 102, 104, 2, 4}}},
      {"3S7M", -1, 100, 107, 16, {{'S', 100, 100, 0, 3}}},
      {"3S7M", -1, 100, 107, all, {{'S', 100, 100, 0, 3}, {'M', 100, 107, 3, 10}}},
      // A block ending exactly at the window begin is skipped.
      {"5M3D5M", -1, 105, 120, all, {{'D', 105, 108, 5, 5}, {'M', 108, 113, 5, 10}}},
      {"5M3D5M", -1, 106, 107, 4, {{'D', 106, 107, 5, 5}}},
      {"2H4M2H", -1, 0, 1000, all, {{'M', 100, 104, 0, 4}}},
      {"3M2N3M", -1, 0, 1000, all, {{'M', 100, 103, 0, 3}, {'N', 103, 105, 3, 3}, {'M', 105, 108, 3, 6}}},
      // Padding has no extent: it is passed over, not the end of the blocks.
      {"3M1P3M", -1, 0, 1000, all, {{'M', 100, 103, 0, 3}, {'M', 103, 106, 3, 6}}},
      {"4M", -1, 200, 300, all, {}},
      // A CIGAR claiming more bases than the read stores stops at the first
      // block that would run past them.
      {"10M", 0, 0, 1000, all, {}},
      {"5M2I5M", 8, 0, 1000, all, {{'M', 100, 105, 0, 5}, {'I', 105, 105, 5, 7}}},
      {"3S7M", 2, 0, 1000, 1, {}},
  };
  for (const auto& c : cases) {
    auto o = makeRead("r", 100, c.cigar);
    if (c.len >= 0) o->r.len = c.len;
    EXPECT_EQ(blocks(o->r, c.begin, c.end, c.mask), c.want)
        << c.cigar << " [" << c.begin << "," << c.end << ") mask " << c.mask;
  }
}

TEST(CigarBlocks, NeighbourKinds) {
  auto o = makeRead("r", 100, "5M2I5M");
  CigarBlock b;
  o->r.initBlocks(b, 100, 112, -1);
  ASSERT_TRUE(o->r.nextBlock(b));
  EXPECT_EQ(b.prevKind, 0);
  EXPECT_EQ(b.kind, 1);
  EXPECT_EQ(b.nextKind, 2);
  ASSERT_TRUE(o->r.nextBlock(b));
  EXPECT_EQ(b.prevKind, 1);
  EXPECT_EQ(b.nextKind, 1);
  ASSERT_TRUE(o->r.nextBlock(b));
  EXPECT_EQ(b.prevKind, 2);
  EXPECT_EQ(b.nextKind, 0);
  EXPECT_FALSE(o->r.nextBlock(b));

  // Cut at both ends: both neighbours are the block's own kind.
  auto t = makeRead("t", 100, "10M");
  t->r.initBlocks(b, 102, 104, -1);
  ASSERT_TRUE(t->r.nextBlock(b));
  EXPECT_EQ(b.prevKind, 1);
  EXPECT_EQ(b.nextKind, 1);
  EXPECT_FALSE(t->r.nextBlock(b));

  // H and N after a block read as "other".
  auto h = makeRead("h", 100, "4M2N4M3H");
  h->r.initBlocks(b, 0, 1000, 1);
  ASSERT_TRUE(h->r.nextBlock(b));
  EXPECT_EQ(uint32_t(b.nextKind), CIGAR_KIND_OTHER);
  ASSERT_TRUE(h->r.nextBlock(b));
  EXPECT_EQ(uint32_t(b.prevKind), CIGAR_KIND_OTHER);
  EXPECT_EQ(uint32_t(b.nextKind), CIGAR_KIND_OTHER);
}

TEST(CigarBlocks, CigarText) {
  auto o = makeRead("r", 100, "3S5M2I1D4=1X2H");
  EXPECT_EQ(o->r.cigarString(), "3S5M2I1D4=1X2H");
  EXPECT_EQ(cigarToString(0, o->r.cigar), "");
  EXPECT_EQ(cigarToString(-1, o->r.cigar), "");
}

struct AlignCase {
  const char* cigar;
  int len;
  uint32_t begin, end;
  bool ok;
  int qb, qe;
};

TEST(CigarBlocks, GetAlignment) {
  const std::vector<AlignCase> cases = {
      {"5M2I5M", -1, 105, 110, true, 7, 12},
      // The insertion after the last aligned base of the range belongs to it.
      {"5M2I5M", -1, 100, 105, true, 0, 7},
      {"5M2I5M", -1, 0, 1000, true, 0, 12},
      {"3S7M", -1, 100, 107, true, 3, 10},
      {"3S7M2S", -1, 0, 1000, true, 3, 12},
      {"5M3D5M", -1, 106, 112, true, 5, 9},
      {"5M3D5M", -1, 103, 107, true, 3, 5},
      {"5M2N5M", -1, 105, 107, true, 5, 5},
      {"10M", -1, 0, 100, false, 0, 0},
      {"10M", -1, 110, 200, false, 0, 0},
      {"10M", -1, 105, 105, false, 0, 0},
      // More query bases in the CIGAR than stored: no alignment.
      {"10M", 0, 100, 110, false, 0, 0},
      {"10M", 6, 100, 110, false, 0, 0},
      {"10M", 6, 100, 105, true, 0, 5},
  };
  for (const auto& c : cases) {
    auto o = makeRead("r", 100, c.cigar);
    if (c.len >= 0) o->r.len = c.len;
    int qb = -7, qe = -7;
    const bool ok = o->r.getAlignment(c.begin, c.end, qb, qe);
    EXPECT_EQ(ok, c.ok) << c.cigar << " [" << c.begin << "," << c.end << ")";
    if (ok && c.ok) {
      EXPECT_EQ(qb, c.qb) << c.cigar << " [" << c.begin << "," << c.end << ")";
      EXPECT_EQ(qe, c.qe) << c.cigar << " [" << c.begin << "," << c.end << ")";
    }
  }
}

TEST(CigarBlocks, CountClippedBases) {
  auto o = makeRead("r", 100, "2H3S5M2S1H");
  const uint8_t q[] = {10, 30, 30, 30, 30, 30, 30, 30, 5, 40};
  std::copy(q, q + 10, o->qualStore.begin());
  int left = -1, right = -1;
  o->r.countClippedBases(left, right, 20);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(right, 1);
  o->r.countClippedBases(left, right, 0);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(right, 2);
  auto m = makeRead("m", 100, "10M");
  m->r.countClippedBases(left, right, 0);
  EXPECT_EQ(left + right, 0);
  // A clip longer than the stored bases counts only those.
  auto s = makeRead("s", 100, "8S2M");
  s->r.len = 4;
  s->r.countClippedBases(left, right, 0);
  EXPECT_EQ(left, 4);
}

}  // namespace
