/*
 * Checks how reads are cut to a reference window and how the two ends of a fragment are then
 * found. Case tables drive the three cutting calls, each filling a ReadClip with a query range and
 * a reference range. The later tests sort clips, link overlapping mates or move pairs between
 * lists. Clips and lists hold plain pointers to reads owned by the makeRead results, which have to
 * outlive them, and clips are built before they are linked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip_test_util.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read_clip.h"

using cliptest::makeRead;
using cliptest::OwnedRead;

namespace {

// Ranges are half-open: qb to qe counts stored bases, soft clips included, and rb to re is on the
// reference. When ok is false the loops stop before comparing the numbers.
struct ClipWant {
  bool ok;
  int qb, qe;
  uint32_t rb, re;
};

// The options in these cases are bits: 1 drops soft clips, 2 turns on the mate rule and drops them
// too when that rule does not apply, and 0 keeps them.
struct ReadClipCase {
  const char* what;
  const char* cigar;
  uint32_t pos;
  std::vector<uint8_t> quals;  // empty: 30 everywhere
  uint16_t flag;
  uint32_t mpos;
  int32_t isize;
  uint32_t begin, end;
  int minQ, options;
  ClipWant want;
};

// The mate rule, traced: a forward read at 100 with a reverse mate (0x21) and isize 80 has its
// fragment end at 180, so 100M is cut to query 0 to 80. With isize 150 the end is 250, past the
// read, and nothing is cut. A reverse read (0x11) starts at mpos instead: 150 gives query 50.
TEST(ReadClip, GetReadClip) {
  const uint32_t none = 0xFFFFFFFFu;
  std::vector<uint8_t> lowEnds(10, 30);
  lowEnds[0] = lowEnds[1] = lowEnds[9] = 5;
  const std::vector<ReadClipCase> cases = {
      {"aligned span", "3S10M", 100, {}, 0, none, 0, 0, 1000, 10, 1, {true, 3, 13, 100, 110}},
      {"soft clips kept", "3S10M", 100, {}, 0, none, 0, 0, 1000, 10, 0, {true, 0, 13, 97, 110}},
      {"no mate rule: bit 2 cuts aligned", "3S10M", 100, {}, 0, none, 0, 0, 1000, 10, 2, {true, 3, 13, 100, 110}},
      {"mate beyond the end", "100M", 100, {}, 0x21, 200, 150, 0, 1000, 10, 2, {true, 0, 100, 100, 200}},
      {"read runs past its mate", "100M", 100, {}, 0x21, 200, 80, 0, 1000, 10, 2, {true, 0, 80, 100, 180}},
      {"mate rule needs bit 2", "100M", 100, {}, 0x21, 200, 80, 0, 1000, 10, 0, {true, 0, 100, 100, 200}},
      {"same orientation: no mate rule", "100M", 100, {}, 0x31, 200, 80, 0, 1000, 10, 2, {true, 0, 100, 100, 200}},
      {"reverse read starts at its mate", "100M", 100, {}, 0x11, 150, -100, 0, 1000, 10, 2, {true, 50, 100, 150, 200}},
      {"quality trimmed ends", "10M", 100, lowEnds, 0, none, 0, 0, 1000, 10, 1, {true, 2, 9, 102, 109}},
      {"window start in a deletion", "5M3D5M", 100, {}, 0, none, 0, 106, 1000, 10, 1, {true, 5, 10, 108, 113}},
      {"window end in a deletion", "5M3D5M", 100, {}, 0, none, 0, 0, 107, 10, 1, {true, 0, 5, 100, 105}},
      {"window end just past a deletion", "5M3D5M", 100, {}, 0, none, 0, 0, 108, 10, 1, {true, 0, 5, 100, 105}},
      {"insertion at the window start", "5M2I5M", 100, {}, 0, none, 0, 105, 1000, 10, 1, {true, 5, 12, 105, 110}},
      {"window inside", "10M", 100, {}, 0, none, 0, 103, 106, 10, 0, {true, 3, 6, 103, 106}},
      {"clip longer than the start", "5S10M", 2, {}, 0, none, 0, 0, 1000, 10, 0, {true, 3, 15, 2, 12}},
      {"no overlap", "10M", 100, {}, 0, none, 0, 110, 200, 10, 0, {false, 0, 0, 0, 0}},
      {"all low quality", "10M", 100, std::vector<uint8_t>(10, 5), 0, none, 0, 0, 1000, 10, 0, {false, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto o = makeRead("r", c.pos, c.cigar);
    // quals is set again because assigning to the vector may move its buffer.
    if (!c.quals.empty()) o->qualStore = c.quals, o->r.quals = o->qualStore.data();
    o->r.flag = c.flag;
    o->r.mpos = c.mpos;
    o->r.mtid = c.mpos == none ? -1 : 0;
    o->r.isize = c.isize;
    ReadClip clip;
    const bool ok = o->r.getReadClip(c.begin, c.end, c.minQ, clip, c.options);
    ASSERT_EQ(ok, c.want.ok) << c.what;
    if (!ok) continue;
    EXPECT_EQ(clip.read, &o->r) << c.what;
    EXPECT_EQ(clip.qBegin, c.want.qb) << c.what;
    EXPECT_EQ(clip.qEnd, c.want.qe) << c.what;
    EXPECT_EQ(clip.refBegin, c.want.rb) << c.what;
    EXPECT_EQ(clip.refEnd, c.want.re) << c.what;
    EXPECT_EQ(clip.mate, nullptr) << c.what;
  }
}

// In 5M3D5M at 100 the deletion covers 105 to 108. A window starting at 106 moves on to 108, and
// one ending at 107 or 108 falls back to 105, both at query 5. The window from 106 to 108 holds no
// base, so the call fails.
TEST(ReadClip, GetAlignedClip) {
  struct Case {
    const char* cigar;
    uint32_t begin, end;
    ClipWant want;
  };
  const std::vector<Case> cases = {
      // Starting at the read start keeps the leading soft clip.
      {"3S10M", 0, 1000, {true, 0, 13, 100, 110}},
      {"3S10M", 105, 108, {true, 8, 11, 105, 108}},
      {"5M3D5M", 106, 1000, {true, 5, 10, 108, 113}},
      {"5M3D5M", 106, 108, {false, 0, 0, 0, 0}},
      {"5M3D5M", 0, 107, {true, 0, 5, 100, 105}},
      {"5M3D5M", 0, 108, {true, 0, 5, 100, 105}},
      {"5M2I5M", 105, 1000, {true, 5, 12, 105, 110}},
      {"10M", 110, 120, {false, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto o = makeRead("r", 100, c.cigar);
    ReadClip clip;
    const bool ok = o->r.getAlignedClip(c.begin, c.end, clip);
    ASSERT_EQ(ok, c.want.ok) << c.cigar << " " << c.begin;
    if (!ok) continue;
    EXPECT_EQ(clip.qBegin, c.want.qb) << c.cigar << " " << c.begin;
    EXPECT_EQ(clip.qEnd, c.want.qe) << c.cigar << " " << c.begin;
    EXPECT_EQ(clip.refBegin, c.want.rb) << c.cigar << " " << c.begin;
    EXPECT_EQ(clip.refEnd, c.want.re) << c.cigar << " " << c.begin;
    EXPECT_EQ(clip.alignedBegin, c.want.rb);
    EXPECT_EQ(clip.alignedEnd, c.want.re);
  }
  // A CIGAR with more bases than stored cannot be cut.
  auto s = makeRead("s", 100, "10M");
  s->r.len = 0;
  ReadClip clip;
  EXPECT_FALSE(s->r.getAlignedClip(0, 1000, clip));
}

// site decides whether soft clips are kept; the size of d, its sign ignored, widens the reference
// range on both sides.
struct SpanCase {
  const char* what;
  const char* cigar;
  std::vector<uint8_t> quals;
  uint16_t flag;
  uint32_t mpos;
  int32_t isize;
  uint32_t begin, end, site;
  int d, minQ;
  ClipWant want;
};

// 10M covers 100 to 110, which d = 1 widens to 99 to 111 and d = -3 to 97 to 113. A leading
// insertion moves the start back by its length as well: 2I8M begins at 100 - 2 - 1 = 97. In 2S8M2S
// the clips stay for site 100, at the aligned start, and go for site 104.
TEST(ReadClip, GetTrimmedSpan) {
  const uint32_t none = 0xFFFFFFFFu;
  std::vector<uint8_t> lowEnds(10, 30);
  // Trimming also drops a quality equal to minQ: at 10 only these two bases go, at 30 the whole
  // read goes and the call fails.
  lowEnds[0] = lowEnds[9] = 5;
  const std::vector<SpanCase> cases = {
      {"whole read", "10M", {}, 0, none, 0, 0, 1000, 105, 1, 10, {true, 0, 10, 99, 111}},
      {"cut to the window", "10M", {}, 0, none, 0, 103, 107, 105, 0, 10, {true, 3, 7, 103, 107}},
      {"clips dropped away from the site", "2S8M2S", {}, 0, none, 0, 0, 1000, 104, 1, 10, {true, 2, 10, 99, 109}},
      {"clips kept near the site", "2S8M2S", {}, 0, none, 0, 0, 1000, 100, 1, 10, {true, 0, 12, 97, 111}},
      {"quality trim (<= minQ)", "10M", lowEnds, 0, none, 0, 0, 1000, 105, 1, 10, {true, 1, 9, 100, 110}},
      {"trim threshold is inclusive", "10M", lowEnds, 0, none, 0, 0, 1000, 105, 1, 30, {false, 0, 0, 0, 0}},
      {"forward read, mate beyond", "100M", {}, 0x21, 150, 120, 0, 1000, 130, 1, 10, {true, 0, 100, 99, 201}},
      {"forward read past its mate", "100M", {}, 0x21, 150, 60, 0, 1000, 130, 1, 10, {true, 0, 60, 99, 161}},
      {"reverse read from its mate", "100M", {}, 0x11, 150, -100, 0, 1000, 170, 1, 10, {true, 50, 100, 149, 201}},
      {"leading insertion widens", "2I8M", {}, 0, none, 0, 0, 1000, 105, 1, 10, {true, 0, 10, 97, 109}},
      {"deletion length widens", "10M", {}, 0, none, 0, 0, 1000, 105, -3, 10, {true, 0, 10, 97, 113}},
  };
  for (const auto& c : cases) {
    auto o = makeRead("r", 100, c.cigar);
    if (!c.quals.empty()) o->qualStore = c.quals, o->r.quals = o->qualStore.data();
    o->r.flag = c.flag;
    o->r.mpos = c.mpos;
    o->r.isize = c.isize;
    ReadClip clip;
    // 7 and 9 match no expected reference bound, so a write to either field would show.
    clip.alignedBegin = 7;
    clip.alignedEnd = 9;
    const bool ok = o->r.getTrimmedSpan(c.begin, c.end, c.site, c.d, c.minQ, clip);
    ASSERT_EQ(ok, c.want.ok) << c.what;
    if (!ok) continue;
    EXPECT_EQ(clip.qBegin, c.want.qb) << c.what;
    EXPECT_EQ(clip.qEnd, c.want.qe) << c.what;
    EXPECT_EQ(clip.refBegin, c.want.rb) << c.what;
    EXPECT_EQ(clip.refEnd, c.want.re) << c.what;
    EXPECT_EQ(clip.alignedBegin, 7u) << c.what;  // left as the caller set them
    EXPECT_EQ(clip.alignedEnd, 9u) << c.what;
  }
  auto s = makeRead("s", 100, "10M");
  s->r.len = 0;
  ReadClip clip;
  EXPECT_FALSE(s->r.getTrimmedSpan(0, 1000, 105, 1, 10, clip));
}

// The reads share 105 to 110, where a has CGTAC and b has CGTTC. Agreeing bases are capped at 20,
// so 30 becomes 20 while the 15 at a's index 6 stays. The A against T, at a's index 8 and b's
// index 3, becomes 0 on both sides.
TEST(ReadClip, MateOverlapQualities) {
  auto a = makeRead("p", 100, "10M", "ACGTACGTAC");
  auto b = makeRead("p", 105, "10M", "CGTTCAAAAA");
  a->qualStore[6] = 15;
  std::vector<ReadClip> clips(2);
  ASSERT_TRUE(a->r.getAlignedClip(0, 1000, clips[0]));
  ASSERT_TRUE(b->r.getAlignedClip(0, 1000, clips[1]));
  uint8_t buf[10];
  EXPECT_EQ(clips[0].getQuals(buf), a->r.quals);  // no mate: no copy
  // Linking works whichever clip starts first.
  ASSERT_TRUE(clips[1].linkMate(clips[0]));
  EXPECT_EQ(clips[0].mate, &clips[1]);
  EXPECT_EQ(clips[1].mate, &clips[0]);
  // mateOffset is where the overlap starts within the clip's own bases: 105 - 100 = 5 for the
  // earlier clip, 0 for the later.
  EXPECT_EQ(clips[0].mateOffset, 5);
  EXPECT_EQ(clips[1].mateOffset, 0);
  EXPECT_EQ(clips[0].overlap, 5);
  EXPECT_EQ(clips[1].overlap, 5);
  const uint8_t* qa = clips[0].getQuals(buf);
  EXPECT_EQ(std::vector<uint8_t>(qa, qa + 10), (std::vector<uint8_t>{30, 30, 30, 30, 30, 20, 15, 20, 0, 20}));
  uint8_t buf2[10];
  const uint8_t* qb = clips[1].getQuals(buf2);
  EXPECT_EQ(std::vector<uint8_t>(qb, qb + 10), (std::vector<uint8_t>{20, 20, 20, 0, 20, 30, 30, 30, 30, 30}));

  // Disjoint clips do not link.
  auto c = makeRead("q", 200, "10M");
  ReadClip far;
  ASSERT_TRUE(c->r.getAlignedClip(0, 1000, far));
  ReadClip near = clips[0];
  // The copy still carries the link to clips[1]; without this reset the null check below could not
  // hold after a refused link.
  near.mate = nullptr;
  EXPECT_FALSE(near.linkMate(far));
  EXPECT_EQ(near.mate, nullptr);
}

TEST(ReadClip, LinkOverlappingMates) {
  auto a = makeRead("p", 100, "10M");
  auto b = makeRead("p", 105, "10M");
  auto s = makeRead("s", 103, "10M");
  a->r.mpos = 105;
  b->r.mpos = 100;
  a->r.flag = 0x41;
  b->r.flag = 0x81;
  s->r.mpos = 500;  // mate starts after the clip: never linked
  std::vector<ReadClip> clips;
  buildReadClips(0, 1000, 0, {&a->r, &s->r, &b->r}, clips, 1);
  ASSERT_EQ(clips.size(), 3u);
  // s sorts between the two ends, so the link has to reach from entry 0 to entry 2. Links are
  // addresses of elements in clips, so growing or sorting the vector afterwards would spoil them.
  linkOverlappingMates(clips);
  EXPECT_EQ(clips[0].read, &a->r);
  EXPECT_EQ(clips[0].mate, &clips[2]);
  EXPECT_EQ(clips[2].mate, &clips[0]);
  EXPECT_EQ(clips[1].mate, nullptr);
}

// The sort keys are position, forward before reverse, name, then rising mapq. fwdB before revA
// shows that strand outranks name, and fwdA2 before fwdB that name outranks mapq. The input has
// fwdA2 ahead of fwdA, so merely keeping input order would fail.
TEST(ReadClip, Order) {
  auto fwdB = makeRead("b", 100, "10M");
  auto revA = makeRead("a", 100, "10M");
  revA->r.flag = 0x10;
  auto fwdA = makeRead("a", 100, "10M");
  auto later = makeRead("a", 101, "10M");
  auto fwdA2 = makeRead("a", 100, "10M");
  fwdA2->r.mapq = 70;
  std::vector<ReadClip> clips;
  buildReadClips(0, 1000, 0, {&later->r, &revA->r, &fwdA2->r, &fwdB->r, &fwdA->r}, clips, 1);
  ASSERT_EQ(clips.size(), 5u);
  std::vector<Read*> order;
  for (auto& c : clips) order.push_back(c.read);
  EXPECT_EQ(order, (std::vector<Read*>{&fwdA->r, &fwdA2->r, &fwdB->r, &revA->r, &later->r}));
}

// mates runs parallel to clips and holds indexes into it, -1 for unpaired. The read at 300 lies
// outside the window and gets neither a clip nor an entry.
TEST(ReadClip, BuildWithMates) {
  auto a1 = makeRead("a", 100, "10M");
  auto b = makeRead("b", 102, "10M");
  auto a2 = makeRead("a", 105, "10M");
  auto a3 = makeRead("a", 107, "10M");
  auto out = makeRead("c", 300, "10M");
  a1->r.flag = 0x41;
  a2->r.flag = 0x81;
  a3->r.flag = 0x81;
  std::vector<ReadClip> clips;
  std::vector<int32_t> mates;
  buildReadClipsWithMates(0, 200, {&a3->r, &out->r, &b->r, &a2->r, &a1->r}, clips, mates);
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[0].read, &a1->r);
  EXPECT_EQ(clips[1].read, &b->r);
  EXPECT_EQ(clips[2].read, &a2->r);
  EXPECT_EQ(clips[3].read, &a3->r);
  // A third clip of a name makes its last end ambiguous: no clip of the
  // name is paired, the first no more than the others.
  EXPECT_EQ(mates, (std::vector<int32_t>{-1, -1, -1, -1}));
  // Without the third, the first and last ends pair.
  buildReadClipsWithMates(0, 200, {&out->r, &b->r, &a2->r, &a1->r}, clips, mates);
  // The clips are now a1, b, a2, so entries 0 and 2 name each other; the reused mates vector is
  // replaced, not appended to.
  EXPECT_EQ(mates, (std::vector<int32_t>{2, -1, 0}));
}

// Both ends move from reads to out together, and the reads left behind keep their order. p1 covers
// 100 to 200, so its mate at 150 starts inside it.
TEST(MatePairs, ExtractOverlappingMates) {
  auto p1 = makeRead("p", 100, "100M");
  auto p2 = makeRead("p", 150, "100M");
  auto s = makeRead("s", 120, "100M");
  auto u = makeRead("u", 130, "100M");
  p1->r.mpos = 150;
  p2->r.mpos = 100;
  p1->r.flag = 0x41;
  p2->r.flag = 0x81;
  s->r.mpos = 500;  // mate after its end
  // u: no mate (-1)
  std::vector<Read*> reads{&p1->r, &s->r, &u->r, &p2->r};
  std::vector<Read*> out;
  extractOverlappingMates(reads, out);
  EXPECT_EQ(out, (std::vector<Read*>{&p1->r, &p2->r}));
  EXPECT_EQ(reads, (std::vector<Read*>{&s->r, &u->r}));
}

// No mpos is set here, so the ends are matched by name and by their first and last segment bits.
// z1 covers 110 to 160 and z2 starts at 140, so that pair is taken.
TEST(MatePairs, ExtractOverlappingPairs) {
  auto x1 = makeRead("x", 100, "50M");
  auto z1 = makeRead("z", 110, "50M");
  auto y = makeRead("y", 120, "50M");
  auto z2 = makeRead("z", 140, "50M");
  auto x2 = makeRead("x", 160, "50M");
  x1->r.flag = z1->r.flag = y->r.flag = 0x41;
  x2->r.flag = z2->r.flag = 0x81;
  std::vector<Read*> reads{&x1->r, &z1->r, &y->r, &z2->r, &x2->r};
  std::vector<Read*> out;
  extractOverlappingPairs(reads, out);
  // x2 starts after x1 ends: no overlap; y has no other end.
  EXPECT_EQ(out, (std::vector<Read*>{&z1->r, &z2->r}));
  EXPECT_EQ(reads, (std::vector<Read*>{&x1->r, &y->r, &x2->r}));
}

// Overlap is not required: a1 ends at 110 and a2 starts at 120, yet they pair. The last argument
// is a mask of flag bits that keep a pair out, here 0x400 on both b ends.
TEST(MatePairs, ExtractMatePairs) {
  auto a1 = makeRead("a", 100, "10M");
  auto b1 = makeRead("b", 110, "10M");
  auto a2 = makeRead("a", 120, "10M");
  auto c = makeRead("c", 130, "10M");
  auto b2 = makeRead("b", 140, "10M");
  a1->r.flag = 0x41;
  a2->r.flag = 0x81;
  b1->r.flag = 0x441;
  b2->r.flag = 0x481;
  // c is unpaired
  std::vector<Read*> reads{&a1->r, &b1->r, &a2->r, &c->r, &b2->r};
  std::vector<Read*> out;
  extractMatePairs(reads, out, 0x400);
  EXPECT_EQ(out, (std::vector<Read*>{&a1->r, &a2->r}));
  EXPECT_EQ(reads, (std::vector<Read*>{&b1->r, &c->r, &b2->r}));

  // Masks cover the extended bits of the flag word.
  a1->r.extraFlags = 0x08;
  // The first call took a1 and a2 out of reads, so the list is rebuilt.
  reads = {&a1->r, &b1->r, &a2->r, &c->r, &b2->r};
  out.clear();
  // extraFlags sits above the 16 bits of flag, so 0x08 there is 0x80000 in the mask. Only a1
  // carries it, yet a2 stays behind too. The b pair now goes out, since 0x400 is not in this mask.
  extractMatePairs(reads, out, 0x80000);
  EXPECT_EQ(out, (std::vector<Read*>{&b1->r, &b2->r}));
  EXPECT_EQ(reads, (std::vector<Read*>{&a1->r, &a2->r, &c->r}));
}

}  // namespace
