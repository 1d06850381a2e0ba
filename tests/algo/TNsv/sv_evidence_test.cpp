/*
 * Checks the steps that turn clipped-read breakpoints and read pairs into structural-variant
 * junctions. The tests climb from strand and overlap helpers, through merging points into groups
 * and counting their support, to matching two clips into a junction and writing it out; the last
 * ones cover mate selection and range counters. Points, groups and maps are built by hand inside
 * each test, and junctions refer to points by raw pointer, so the points must outlive them. Two
 * tests set the global hasNormalColumn and put the old value back at the end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/TNsv/sv_junctions.h"
#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_read_pairs.h"
#include "algo/TNsv/sv_records.h"
#include "algo/TNsv/sv_sequences.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "sv_test_util.h"

namespace {

// Builds a breakpoint with neutral defaults: ungrouped, one supporting read, and tmapq 60. tmapq
// is a total over the rct reads, so a test that cares about mean quality must scale it with rct.
PointMu Point(uint32_t pos, char type, std::string ref = "", std::string alt = "", uint32_t rct = 1,
              uint32_t tmapq = 60) {
  PointMu p;
  p.pos = pos;
  p.type = type;
  p.ref = std::move(ref);
  p.alt = std::move(alt);
  p.rct = rct;
  p.tmapq = tmapq;
  return p;
}

TEST(SvSequences, ReverseComplement) {
  EXPECT_EQ(ReverseComplement("ACGTN"), "NACGT");
  EXPECT_EQ(ReverseComplement(""), "");
  // An unknown base is handled differently by the two functions: ReverseComplement keeps it in
  // place (x stays x), while ComplementBase returns N. Lower case counts as unknown too. Each call
  // adds one message, and the text is compared as a whole, so the order of the two calls matters.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReverseComplement("Ax"), "xT");
  EXPECT_EQ(ComplementBase('a'), 'N');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\nunrecognized base a\n");
  int32_t split;
  // The clip goes in front for a left clip and behind for a right clip. The split is the length of
  // whatever comes first: 3 for TTT before GG, 2 for GG before TTT.
  EXPECT_EQ(JoinClipParts("GG", 'L', "TTT", split), "TTTGG");
  EXPECT_EQ(split, 3);
  EXPECT_EQ(JoinClipParts("GG", 'R', "TTT", split), "GGTTT");
  EXPECT_EQ(split, 2);
  SplitSeq f, r;
  // The forward sequence is AACGT split at 3. On the reverse strand the split is counted from the
  // other end, 5 - 3 = 2, so it still marks the same boundary.
  Point(1, 'R', "AAC", "GT").splitSeq(f, r);
  EXPECT_EQ(r.seq, "ACGTT");
  EXPECT_EQ(r.split, 2);
}

TEST(SvSequences, OverlapDiffersForms) {
  int32_t s1, s2, len;
  // Offset 5 lies past the end of a 3-base sequence, so the overlap is 3 - 5 = -2 bases. That must
  // read as a difference, not as an empty overlap that agrees.
  EXPECT_TRUE(OverlapDiffers("ACG", "AC", 5, s1, s2, len));  // negative length
  EXPECT_EQ(len, -2);
  EXPECT_FALSE(OverlapDiffers("ACGT", "GT", 2, s1, s2, len));
  EXPECT_TRUE(OverlapDiffers("ACGT", "GT", 2, s1, s2, len, 3));  // shorter than the minimum
  // A negative offset starts the second sequence before the first: -1 gives s1 = 0 and s2 = 1, and
  // ACG is compared with ACG over 3 bases.
  EXPECT_FALSE(OverlapDiffers("ACGT", "TACG", -1, s1, s2, len));
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(s2, 1);
  EXPECT_EQ(len, 3);
}

TEST(SvSequences, SearchOrderAroundBreakpoints) {
  // b lies inside a at one offset; the search starts at o0 = s1 - s2 = 10
  // and alternates +j / -j.
  const std::string a = RandomBases(40, 1);
  // Planted offsets on both sides of the start, up to 3 away, show that the search moves in both
  // directions and reports the offset itself, not its distance from the start.
  for (int planted : {10, 11, 9, 13, 7}) {
    int64_t o = -99;
    ASSERT_TRUE(SearchSplitOverlap(a, 20, a.substr(size_t(planted), 20), 10, o)) << planted;
    EXPECT_EQ(o, planted);
  }
  // With period 6 the copy agrees at both 13 (o0 + 3, the sixth offset tried)
  // and 7 (o0 - 3, the seventh): the sixth wins.
  std::string periodic;
  while (periodic.size() < 40) periodic += "ACGTTG";
  // The copy is cut at offset 1, and period 6 makes it agree again at 7, 13 and 19. Two of these
  // are equally far from the start at 10, so the result depends purely on the order of the search.
  periodic.resize(40);
  int64_t o = -99;
  ASSERT_TRUE(SearchSplitOverlap(periodic, 20, periodic.substr(1, 20), 10, o));
  // The search would start at 20 - 2 = 18, while the piece really lies at 30, 12 bases away.
  EXPECT_EQ(o, 13);
  // Outside the allowed offsets nothing is found.
  EXPECT_FALSE(SplitSeqsAgree({a, 20}, {a.substr(30, 10), 2}));
}

TEST(SvSequences, FindSplitOverlapOutputs) {
  std::string b1, a1, b2, a2;
  // Both texts merge into TTACGTACAA. The first starts at base 3 of it, so its split 2 becomes 5;
  // the second starts at base 0 and keeps its split 4. Each output pair is the whole merged text
  // cut at that input's own split. A return of 0 means an overlap was found.
  ASSERT_EQ(FindSplitOverlap("CGTACAA", "TTACGTAC", b1, a1, b2, a2, 2, 4), 0);
  EXPECT_EQ(b1 + "|" + a1, "TTACG|TACAA");
  EXPECT_EQ(b2 + "|" + a2, "TTAC|GTACAA");
  // With the arguments exchanged and the second split at 1, that split lands at 3 + 1 = 4, so both
  // pairs are now cut at the same place.
  ASSERT_EQ(FindSplitOverlap("TTACGTAC", "CGTACAA", b1, a1, b2, a2, 4, 1), 0);
  EXPECT_EQ(b1 + "|" + a1, "TTAC|GTACAA");
  EXPECT_EQ(b2 + "|" + a2, "TTAC|GTACAA");
  EXPECT_EQ(FindSplitOverlap("AAAAAAAA", "CCCCCCCC", b1, a1, b2, a2, 4, 4), 1);
}

TEST(SvSequences, MergeIntoGroups) {
  // Both grouped: nothing happens.
  {
    GroupList groups(2);
    // The two sequences do overlap, so the refusal comes from the groups: two existing groups are
    // never joined into one here.
    PointMu p = Point(1, 'R', "TTAC", "GTACAA"), q = Point(2, 'R', "ACGTA", "CAA");
    p.group = 0;
    q.group = 1;
    EXPECT_FALSE(p.mergeWith(q, groups, {"chr1", 0}, {"chr1", 1}));
  }
  // A point merged with a grouped one joins that group alone; the grouped
  // one is rewritten over the merged sequence.
  {
    GroupList groups(1);
    // The group already lists the second point under index 1. The merge must append index 0
    // without adding the second point again, hence the size of 2 below.
    groups[0].members.push_back({"chr1", 1});
    PointMu p = Point(1, 'R', "TTAC", "GTACAA"), q = Point(2, 'R', "ACGTA", "CAA");
    q.group = 0;
    ASSERT_TRUE(p.mergeWith(q, groups, {"chr1", 0}, {"chr1", 1}));
    EXPECT_EQ(p.group, 0);
    ASSERT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(groups[0].members[1].index, 0);
    // ACGTA|CAA grows by the two bases TT that the first point has in front. The first point
    // already spans the whole merged sequence, so its parts stay the same.
    EXPECT_EQ(q.ref, "TTACGTA");
    EXPECT_EQ(q.alt, "CAA");
    EXPECT_EQ(p.ref, "TTAC");
    EXPECT_EQ(p.alt, "GTACAA");
  }
  // The other point matches on the opposite strand: its parts become the
  // reverse complements of the merged parts, exchanged; a new group is made.
  {
    GroupList groups;
    // Read forward, the left clip is TTG followed by TACGT; its reverse complement is ACGTA|CAA,
    // the sequence used above. After merging it is TTACGTA|CAA, and turning that back gives the
    // aligned part TACGTAA and the clipped part TTG.
    PointMu p = Point(1, 'R', "TTAC", "GTACAA"), q = Point(2, 'L', "TACGT", "TTG");
    ASSERT_TRUE(p.mergeWith(q, groups, {"chr1", 0}, {"chr2", 4}));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(p.group, 0);
    EXPECT_EQ(q.group, 0);
    EXPECT_EQ(q.alt, "TTG");
    EXPECT_EQ(q.ref, "TACGTAA");
    EXPECT_EQ(groups[0].members[1].contig, "chr2");
  }
  {
    GroupList groups;
    PointMu p = Point(1, 'R', "AAAAA", "AAAA"), q = Point(2, 'R', "CCCCC", "CCC");
    EXPECT_FALSE(p.mergeWith(q, groups, {"chr1", 0}, {"chr1", 1}));
    // A failed merge must not leave an empty group behind.
    EXPECT_TRUE(groups.empty());
  }
}

TEST(SvSequences, InsertionsAndSuffixOverlaps) {
  std::string o1, o2;
  // Bases 2 and 3 of the text are GT, and AC is their reverse complement, so the two outputs hold
  // the same insertion read on opposite strands.
  ExtractInsertion(3, "ACGTACGT", 2, 4, 0, true, false, o1, o2);
  EXPECT_EQ(o1, "AC");
  EXPECT_EQ(o2, "GT");
  // The outputs still hold text from the call above, so this also shows that a zero length clears
  // them. The next call has a start past its end, 5 against 4, and likewise yields nothing.
  ExtractInsertion(0, "ACGTACGT", 2, 4, 0, false, false, o1, o2);
  EXPECT_EQ(o1 + o2, "");
  ExtractInsertion(3, "ACGTACGT", 5, 4, 0, false, false, o1, o2);
  EXPECT_EQ(o1 + o2, "");

  EXPECT_EQ(LongestSuffixOverlap("AACCGGTT", "G", 7), -1);
  // The result is an index, not a length: four matching bases that end at index 7 give 3, and -1
  // means no match.
  EXPECT_EQ(LongestSuffixOverlap("AACCGGTT", "GGTT", 7), 3);
  EXPECT_EQ(LongestSuffixOverlap("AACCGGTT", "GGTA", 7), -1);
}

TEST(SvSequences, JoinSequencePairsBranches) {
  struct Case {
    const char *a1, *b1, *a2, *b2;
    int32_t a, v, b, c;
    bool rf;
    const char *j1, *j2;
    int32_t s1, s2;
  };
  // The rows come in pairs that differ just in rf. Setting it reverse-complements both joined
  // sequences and counts each split from the other end: GGTGCAA split at 2 becomes TTGCACC split
  // at 7 - 2 = 5, and GCA split at 3 becomes TGC split at 0.
  const std::vector<Case> cases = {
      // A empty on both sides
      {"", "ACGG", "", "ACGG", 0, 0, 1, 1, false, "ACGG", "CCGT", 1, 3},
      {"", "ACGG", "", "ACGG", 0, 0, 1, 1, true, "CCGT", "ACGG", 3, 1},
      // B empty on both sides
      {"AACG", "", "AACG", "", 1, 1, 0, 0, false, "CGTT", "AACG", 3, 1},
      {"AACG", "", "AACG", "", 1, 1, 0, 0, true, "AACG", "CGTT", 1, 3},
      // both present: rc(A) = TGCAA overlaps B = GGTGC by 3 bases, j = 2
      {"TTGCA", "GGTGC", "TTGCA", "GGTGC", 5, 5, 0, 0, false, "GGTGCAA", "GCA", 2, 3},
      {"TTGCA", "GGTGC", "TTGCA", "GGTGC", 5, 5, 0, 0, true, "TTGCACC", "TGC", 5, 0},
  };
  for (const Case& c : cases) {
    std::string j1, j2;
    // Starting at -1, which is no valid split, shows up a split that was never written.
    int32_t s1 = -1, s2 = -1;
    ASSERT_TRUE(JoinSequencePairs(c.a1, c.b1, c.a2, c.b2, c.a, c.v, c.b, c.c, j1, j2, s1, s2, c.rf));
    EXPECT_EQ(j1, c.j1) << c.a1 << "/" << c.b1 << " rf " << c.rf;
    EXPECT_EQ(j2, c.j2) << c.a2 << "/" << c.b2 << " rf " << c.rf;
    EXPECT_EQ(s1, c.s1);
    EXPECT_EQ(s2, c.s2);
  }
  std::string j1, j2;
  int32_t s1, s2;
  // Both pairs must join. The reverse complement of AAAA is TTTT, which shares nothing with CCCC;
  // the bad pair is placed first, then second, so that neither position can be skipped.
  EXPECT_FALSE(JoinSequencePairs("AAAA", "CCCC", "", "A", 0, 0, 0, 0, j1, j2, s1, s2, false));
  EXPECT_FALSE(JoinSequencePairs("", "A", "AAAA", "CCCC", 0, 0, 0, 0, j1, j2, s1, s2, false));
}

TEST(SvRecords, ActivityAndSupport) {
  PointMap map;
  std::vector<PointMu>& pts = map["chr1"];
  pts = {Point(100, 'R', "", "", 3), Point(110, 'L', "", "", 4), Point(121, 'R', "", "", 5),
         Point(125, 'R', "", "", 6)};
  GroupList groups(1);
  // Members are found by contig and index into the point list, so the points must keep their order
  // once a group refers to them.
  groups[0].members = {{"chr1", 0}, {"chr1", 1}};
  pts[0].group = pts[1].group = 0;
  // A grouped point reports the sum over its group, 3 + 4 = 7; an ungrouped one reports its own 5.
  EXPECT_EQ(GroupSupport(groups, map, pts[0]), 7u);
  EXPECT_EQ(GroupSupport(groups, map, pts[2]), 5u);
  EXPECT_EQ(GroupSupportOfMany(groups, map, {&pts[0], &pts[1]}), 7u);
  // A group counts once however many of its points are passed, even when another point stands
  // between them: 7 + 5 = 12, not 19.
  EXPECT_EQ(GroupSupportOfMany(groups, map, {&pts[0], &pts[2], &pts[1]}), 12u);
  EXPECT_EQ(CountPoints(map), 4u);

  EXPECT_TRUE(NextIsOpposite(pts, 0, groups));        // 100 R, 110 L
  // The default distance accepts 10 bases and refuses 11, as the next check shows.
  EXPECT_FALSE(NextIsOpposite(pts, 1, groups));       // 11 apart
  EXPECT_TRUE(NextIsOppositeWithin(pts, 1, groups, 11));
  EXPECT_FALSE(NextIsOpposite(pts, 2, groups));       // same side
  EXPECT_FALSE(NextIsOpposite(pts, 3, groups));       // last index

  // A grouped point answers from its group's byte, and consuming it clears
  // the group's byte, never its own.
  Consume(pts[1], groups);
  EXPECT_EQ(groups[0].active, 0);
  EXPECT_EQ(pts[1].active, 1);
  EXPECT_FALSE(IsActive(pts[0], groups));
  EXPECT_FALSE(NextIsOpposite(pts, 0, groups));
  // An ungrouped point has no shared byte, so consuming it clears its own.
  Consume(pts[2], groups);
  EXPECT_FALSE(IsActive(pts[2], groups));
}

TEST(SvRecords, InsertionPairs) {
  std::vector<BNDIndex> out;
  const std::string a20(20, 'A'), a19(19, 'A');
  PointMu l = Point(100, 'L', "", a20, 3), r = Point(105, 'R', "", a20, 3);
  // The left clip becomes pmu1 whichever way round the two are passed. pos1 is 99, one below the
  // left clip's position 100; once the right clip moves to 50, which is lower, pos1 is 50.
  ASSERT_TRUE(PushInsertionPair(l, r, 2, 2, out));
  EXPECT_EQ(out.back().pmu1, &l);
  EXPECT_EQ(out.back().pmu2, &r);
  EXPECT_EQ(out.back().pos1, 99);
  EXPECT_EQ(out.back().contig1, 2);
  r.pos = 50;
  ASSERT_TRUE(PushInsertionPair(r, l, 2, 2, out));
  EXPECT_EQ(out.back().pos1, 50);
  EXPECT_EQ(out.back().pmu1, &l);
  EXPECT_FALSE(PushInsertionPair(l, r, 2, 3, out));  // rct must exceed the minimum
  // Both clips need at least 20 bases; 19 on one side is enough to refuse the pair.
  r.alt = a19;
  EXPECT_FALSE(PushInsertionPair(l, r, 2, 2, out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(MakeThreeLists<int>().size(), 3u);

  JunctionPtrMap jm;
  // The map owns its junctions through raw pointers, so clearing it has to delete each one under
  // each key, not just drop the lists.
  jm["chr1"][0].push_back(new BNDIndex);
  jm["chr1"][3].push_back(new BNDIndex);
  ClearJunctionMap(jm);  // the leak check of the sanitized build catches a miss
  EXPECT_TRUE(jm.empty());
}

TEST(SvJunctions, SeedMatch) {
  const std::string x = RandomBases(60, 7);
  SeedIndex index;
  BuildSeedIndex(x, 10, index);
  const std::string b = x.substr(5, 40);  // b[i] = x[5 + i]
  // The seed covers b[15..25), and its middle, b[20], corresponds to x[25]. The expected numbers
  // below are measured from that middle.
  const std::string seed = b.substr(15, 10);
  int32_t sa = -1, sb = -1, total = -1, back = -1, fwd = -1, ins = 60, p1 = 1000;
  // A seed absent from the index fails at once.
  EXPECT_EQ(SeedMatch(x, b, "AAAAAAAAAA", index, 15, 10, 30, sa, sb, total, 30, 10, back, fwd, ins, 'L', p1), 1);
  // A failed match leaves the position and the insertion length as they were passed in.
  EXPECT_EQ(p1, 1000);
  EXPECT_EQ(ins, 60);

  // bp is the split inside x, and the insertion length is 25 - bp: 5 for 20 and -5 for 30. In the
  // fourth row the shared bases would move position 3 to -2, so 10 bases go from the forward to
  // the backward match: fwd 10, back 30, length 5, position 8. The fifth row needs 20 bases on
  // each side and cannot spare them.
  struct Case {
    int32_t bp, minExt, p1;
    char side;
    int rc;
    int32_t ins, back, fwd, p1Out;
  };
  for (const Case& c : std::vector<Case>{
           {20, 10, 1000, 'R', 0, 5, 20, 20, 1000},   // insertion of 5 bases
           {30, 10, 1000, 'L', 0, -5, 20, 20, 1005},  // shared bases: left clip moves right
           {30, 10, 1000, 'R', 0, -5, 20, 20, 995},   // right clip moves left
           {30, 10, 3, 'R', 0, 5, 30, 10, 8},         // near the start: forward match gives up 10
           {30, 20, 3, 'R', 1, 0, 0, 0, 3},           // nothing to give up: skipped
       }) {
    int32_t p = c.p1;
    // The call writes to ins, so it is set again for each row; otherwise one row's result would
    // feed the next.
    ins = 60;
    const int rc = SeedMatch(x, b, seed, index, 15, 10, c.bp, sa, sb, total, 30, c.minExt, back, fwd, ins, c.side, p);
    ASSERT_EQ(rc, c.rc) << c.bp << c.side << c.p1;
    // Checked before the skip, so that a rejected row also proves its position was left alone.
    EXPECT_EQ(p, c.p1Out);
    if (rc) continue;
    EXPECT_EQ(ins, c.ins);
    EXPECT_EQ(back, c.back);
    EXPECT_EQ(fwd, c.fwd);
    EXPECT_EQ(sa, 5);
    EXPECT_EQ(sb, 0);
    EXPECT_EQ(total, 40);
  }
  // A partner shorter than the minimum total fails.
  EXPECT_EQ(SeedMatch(x, b, seed, index, 15, 10, 30, sa, sb, total, 41, 10, back, fwd, ins, 'L', p1), 1);
}

TEST(SvJunctions, MatchSplitPairBuildsJunction) {
  // A right clip at 1000 whose clipped bases continue as a left clip's
  // aligned bases at 5000, with 4 inserted bases between.
  const std::string left = RandomBases(40, 3), ins = "GAAC", right = RandomBases(40, 4);
  // The clip holds 4 inserted bases plus 26 of the far side, and the left clip mirrors this with
  // 26 bases of the near side plus the same 4. Each point thus carries sequence from both sides of
  // the junction.
  PointMu a = Point(1000, 'R', left, ins + right.substr(0, 26), 5);
  PointMu b = Point(5000, 'L', right, left.substr(14) + ins, 5);
  for (PointMu* p : {&a, &b}) {
    SplitSeq f, r;
    p->splitSeq(f, r);
    p->fwdSeq = f.seq;
    p->revSeq = r.seq;
    // The seed is 20 bases centred on the split, 10 clipped and 10 aligned, so a hit proves that
    // the partner continues across the breakpoint. Both strands are stored first because the seed
    // is cut from clipFirst().
    p->seedPos = int32_t(p->alt.size()) - 10;
    p->seed = p->clipFirst().substr(size_t(p->seedPos), 20);
  }
  SeedIndex index;
  BuildSeedIndex(a.clipLast(), 20, index);
  BNDIndex* j = nullptr;
  ASSERT_TRUE(MatchSplitPair(index, a, b, 0, 0, a.clipLast(), 100, INT_MAX, j, 20, 10, 20, 60,
                             int32_t(a.ref.size())));
  // The right clip at 1000 is reported as 999, while the left clip keeps 5000.
  EXPECT_EQ(j->pos1, 999);
  EXPECT_EQ(j->pos2, 5000);
  EXPECT_EQ(j->pmu1, &a);
  EXPECT_EQ(j->insLen, 4);
  EXPECT_EQ(j->ins1, ins);
  EXPECT_EQ(j->ins2, ins);
  // The caller owns the junction and must free it before the pointer is used for the next result.
  delete j;
  // The same join found from the left clip: its clip-last sequence is the
  // reverse strand, so both inserted texts are turned back to read forward.
  SeedIndex bIndex;
  BuildSeedIndex(b.clipLast(), 20, bIndex);
  ASSERT_TRUE(MatchSplitPair(bIndex, b, a, 1, 0, b.clipLast(), 100, INT_MAX, j, 20, 10, 20, 60,
                             int32_t(b.ref.size())));
  EXPECT_EQ(j->pos1, 5000);
  EXPECT_EQ(j->pos2, 999);
  EXPECT_EQ(j->insLen, 4);
  EXPECT_EQ(j->ins1, ins);
  EXPECT_EQ(j->ins2, ins);
  delete j;
  // Too close on one contig.
  EXPECT_FALSE(MatchSplitPair(index, a, b, 0, 0, a.clipLast(), 4000, INT_MAX, j, 20, 10, 20, 60,
                              int32_t(a.ref.size())));
}

TEST(SvJunctions, FacingClips) {
  const bool saved = hasNormalColumn;
  hasNormalColumn = false;
  const std::string x = RandomBases(100, 11);
  // Builds a right clip that breaks at x[50] and a left clip that breaks at x[50 - shift], so
  // shift is how far the two disagree about the junction. With 10 reads each, rq and lq of 50 give
  // a mean mapping quality of 5.0.
  auto make = [&](int shift, uint32_t lq, std::vector<SVCandidate>& single,
                  std::vector<SVCandidate>& dbl, std::string& line, uint32_t rq = 50) {
    PointMap map;
    PointMu r = Point(1000, 'R', x.substr(20, 30), x.substr(50, 20), 10, rq);
    PointMu l = Point(1500, 'L', x.substr(size_t(50 - shift), 30), x.substr(size_t(30 - shift), 20), 10, lq);
    GroupList groups;
    std::vector<SplitSeq> joined;
    int32_t counter = 0;
    MemOut out;
    bool ok = MatchFacingClips(r, l, "chr1", "chr1", out.f(), joined, groups, map, counter, single, dbl, 10, 100000);
    line = out.str();
    if (ok) {
      EXPECT_EQ(joined.size(), 1u);
      // Both points are used up on success, whether the call was written out or set aside as a
      // candidate.
      EXPECT_EQ(r.active + l.active, 0);
    }
    return ok;
  };
  std::vector<SVCandidate> single, dbl;
  std::string line;
  // Breaks 11 bases apart are refused, while 3 apart are accepted and the end is adjusted for the
  // difference.
  EXPECT_FALSE(make(11, 50, single, dbl, line));
  ASSERT_TRUE(make(3, 50, single, dbl, line));
  // X = 1000, Y = 1500, shift -3: E = 1504.
  EXPECT_NE(line.find("chr1\t1000\t.\t"), std::string::npos) << line;
  EXPECT_NE(line.find("<DEL>"), std::string::npos);
  EXPECT_NE(line.find(";END=1504\t"), std::string::npos);
  EXPECT_TRUE(single.empty() && dbl.empty());

  ASSERT_TRUE(make(0, 49, single, dbl, line));  // mean mapping qualities 5.0 and 4.9
  EXPECT_EQ(line, "");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].seq, x.substr(50, 30));  // the low side's (left clip's) aligned bases
  EXPECT_EQ(single[0].orientation, 1);
  EXPECT_EQ(single[0].pos1, 1000);
  EXPECT_EQ(single[0].support, 10);
  // With both sides at 4.9 the candidate carries two sequences, the right clip's aligned bases
  // first, and goes to the second list instead of the first.
  ASSERT_TRUE(make(0, 49, single, dbl, line, 49));
  ASSERT_EQ(dbl.size(), 1u);
  EXPECT_EQ(dbl[0].seq, x.substr(20, 30));
  EXPECT_EQ(dbl[0].seq2, x.substr(50, 30));
  hasNormalColumn = saved;
}

TEST(SvJunctions, PrintNearKnownPositions) {
  const bool saved = hasNormalColumn;
  hasNormalColumn = false;
  std::vector<std::string> contigs = {"chr1", "chr2"};
  PointMu p1 = Point(100, 'L', "ACGTACGT", "", 4, 160), p2 = Point(5000, 'R', "ACGTACGA", "", 4, 160);
  PointMu q1 = Point(300, 'L', "ACGT", "", 4, 160), q2 = Point(6000, 'R', "ACGT", "", 4, 160);
  PointMu h1 = Point(110, 'L', "ACGT", "", 4, 160), h2 = Point(6000, 'R', "ACGT", "", 4, 160);
  JunctionPtrMap map;
  // Each junction gets a list of its own, keyed by the current number of lists. The map takes
  // ownership, while the points stay with the test.
  auto add = [&](PointMu& a, PointMu& b, int32_t handled) {
    auto* j = new BNDIndex;
    j->pmu1 = &a;
    j->pmu2 = &b;
    j->contig1 = 0;
    j->contig2 = 1;
    j->pos1 = int32_t(a.pos);
    j->pos2 = int32_t(b.pos);
    j->handled = handled;
    j->matchBack = j->matchFwd = 20;
    map["chr1"][int32_t(map["chr1"].size())].push_back(j);
    return j;
  };
  BNDIndex* near = add(p1, p2, 0);
  add(q1, q2, 0);   // both far from every known position
  // Its chr1 side is 7 bases from the known 103, near enough to be printed, so the handled mark is
  // what keeps it out.
  add(h1, h2, 1);   // already written by the read-pair stage
  KnownPositions left = {{"chr1", {103}}}, right = {{"chr2", {1000}}};
  // Each side is measured against its own table: 103 - 100 = 3 on chr1 and 5000 - 1000 = 4000 on
  // chr2. One near side is enough for the junction to be printed.
  EXPECT_EQ(near->distanceToKnown(left, right, contigs, 1), 3u);
  EXPECT_EQ(near->distanceToKnown(left, right, contigs, 2), 4000u);
  uint32_t back, fwd;
  near->knownDistances(left, left, back, fwd, contigs);
  // The largest 32-bit signed value stands for no known position. chr2 is absent from this table,
  // and nothing on chr1 lies below 100, so the 3 bases up to 103 are the one distance found.
  EXPECT_EQ(back, 2147483647u);
  EXPECT_EQ(fwd, 3u);
  QualScore qs;
  GroupList groups;
  MemOut out;
  PrintJunctionsNearKnown(map, left, right, out.f(), 10, groups, qs, 30, false, nullptr, contigs);
  const std::string s = out.str();
  // Printed once (two lines), with the distance 3 in its score: x6 = -3.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2) << s;
  const int qual = int(JunctionScore(*near, 3, qs, false) + 0.5);
  EXPECT_GT(qual, int(JunctionScore(*near, 2147483647u, qs, false) + 0.5));
  // The reference base A is the first aligned base of the left clip and the last one of the right
  // clip, the bases that touch the break. Each record names the other as its mate, and the allele
  // depth 0,4 carries the 4 supporting reads.
  EXPECT_EQ(s, "chr1\t100\t.\tA\t]chr2:5000]A\t" + std::to_string(qual) +
                   (qual >= 30 ? "\tPASS" : "\tq30") + "\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,4\n" +
                   "chr2\t5000\t.\tA\tA[chr1:100[\t" + std::to_string(qual) +
                   (qual >= 30 ? "\tPASS" : "\tq30") + "\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,4\n");
  // Printing uses up both points of the junction; the points of the far one stay available.
  EXPECT_EQ(p1.active + p2.active, 0);
  EXPECT_EQ(q1.active + q2.active, 2);
  ClearJunctionMap(map);
  hasNormalColumn = saved;
}

TEST(SvJunctions, AnchoredOverlap) {
  const std::string s = RandomBases(50, 21);
  int32_t s1, s2, len, fwd, back;
  // P = S[10:40] at offset 10: exact.
  ASSERT_EQ(AnchoredOverlap(s, s.substr(10, 30), 10, s1, s2, len, 20, 25, 5, fwd, back), 0);
  // The anchor at base 25 of s is base 15 of the piece, which leaves 15 matching bases on either
  // side of it.
  EXPECT_EQ(len, 30);
  EXPECT_EQ(fwd, 15);
  EXPECT_EQ(back, 15);
  // One mismatch 8 bases after the anchor: extension from the anchor.
  std::string p = s.substr(10, 30);
  p[23] = p[23] == 'A' ? 'C' : 'A';
  ASSERT_EQ(AnchoredOverlap(s, p, 10, s1, s2, len, 20, 25, 5, fwd, back), 0);
  // The changed base 23 stops the forward extension after 23 - 15 = 8 bases. The match is then 15
  // + 8 = 23 long, so a minimum of 24 fails, and so does a minimum of 9 per side.
  EXPECT_EQ(fwd, 8);
  EXPECT_EQ(back, 15);
  EXPECT_EQ(AnchoredOverlap(s, p, 10, s1, s2, len, 24, 25, 5, fwd, back), 1);
  EXPECT_EQ(AnchoredOverlap(s, p, 10, s1, s2, len, 20, 25, 9, fwd, back), 1);
  EXPECT_EQ(AnchoredOverlap(s, p, 45, s1, s2, len, 20, 25, 5, fwd, back), 1);  // too short
}

// Makes a read of fixed length 150 and mapping quality 60. Positions count from 0, and the read
// keeps the group pointer, so the group must outlive it.
Read MakeRead(char* name, uint16_t flag, uint32_t pos, uint32_t mpos, ReadGroup* rg) {
  Read r;
  r.name = name;
  r.flag = flag;
  r.mapq = 60;
  r.pos = pos;
  r.end = pos + 150;
  r.mpos = mpos;
  r.readGroup = rg;
  return r;
}

TEST(SvReadPairs, WhichReadsTakePart) {
  ReadGroup tumor;
  tumor.sampleIndex = 0;
  char name[] = "r1";
  MateLines mates;
  // Each line describes one end, placed at the other end's position counted from 1: 999 for a read
  // at 998. Flag 145 is the second end on the reverse strand, and aprpos=1999 matches the read's
  // mpos. Flags 65 and 81 mark first ends, and TN tells tumor from normal.
  std::vector<std::string> store = {
      "chr1\t999\t.\tN\t<M>\t145\t.\tAR=0;TN=1;aprrname=chr1;aprpos=1999;aprend=2100;aprmapq=60",
      "chr1\t2000\t.\tN\t<M>\t65\t.\tAR=0;TN=1;aprrname=chr1;aprpos=998;aprend=1100;aprmapq=60",
      "chr1\t999\t.\tN\t<M>\t145\t.\tAR=0;TN=1;aprrname=chr1;aprpos=1999;aprend=2100;aprmapq=60",
      // The read's own end (a duplicate copy), and the normal's namesake.
      "chr1\t999\t.\tN\t<M>\t81\t.\tAR=0;TN=1;aprrname=chr1;aprpos=1999;aprend=2100;aprmapq=60",
      "chr1\t999\t.\tN\t<M>\t145\t.\tAR=0;TN=0;aprrname=chr1;aprpos=1999;aprend=2100;aprmapq=60",
  };
  std::vector<std::vector<char>> bufs;
  for (const std::string& t : store) {
    // Parsing writes into the text, so each line gets its own mutable buffer that ends in a zero
    // byte.
    bufs.emplace_back(t.begin(), t.end());
    bufs.back().push_back('\0');
  }
  // Parsing cuts the text in place: each line once.
  std::vector<VCFLine> lines(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(lines[i].parse(bufs[i].data()), 0);
  auto parsed = [&](size_t i) { return lines[i]; };
  FilteredNames filtered;
  MatePair mp;
  mates["r1"] = {parsed(0), parsed(1)};
  Read r = MakeRead(name, 0x41 | 0x20, 998, 1999, &tumor);
  ASSERT_STREQ(MatePairInfo(r, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), "r1");
  EXPECT_EQ(mp.pairKind, 0);
  EXPECT_TRUE(mp.isTumor);
  EXPECT_TRUE(mp.isForward);
  EXPECT_EQ(mp.mateContig, "chr1");
  // The mate's end comes from aprend in the line, whereas the read's own end is 998 + 150 = 1148.
  EXPECT_EQ(mp.mateEnd, 2100u);
  EXPECT_EQ(mp.end, 1148u);

  struct Case {
    const char* why;
    uint16_t flag;
    uint32_t pos, mpos, lower, upper;
    int32_t tumorSample;
  };
  // The window is half open: position 998 is refused both by a lower bound of 999 and by an upper
  // bound of 998. The second end is refused although a line for its mate exists, so a pair is
  // taken from its first end and not counted twice.
  for (const Case& c : std::vector<Case>{
           {"secondary", 0x41 | 0x100, 998, 1999, 0, 1000000, 0},
           {"supplementary", 0x41 | 0x800, 998, 1999, 0, 1000000, 0},
           {"unpaired", 0x0, 998, 1999, 0, 1000000, 0},
           {"unmapped", 0x41 | 0x4, 998, 1999, 0, 1000000, 0},
           {"below the window", 0x41, 998, 1999, 999, 1000000, 0},
           {"at the window's end", 0x41, 998, 1999, 0, 998, 0},
           {"second end", 0x81 | 0x10, 1999, 998, 0, 1000000, 0},
           {"normal sample, TN says tumor", 0x41, 998, 1999, 0, 1000000, 1},
           {"same strand, AR says opposite", 0x41 | 0x10, 998, 1999, 0, 1000000, 0},
           {"no segment bit: no end of a pair", 0x1, 998, 1999, 0, 1000000, 0},
           {"both segment bits", 0xC1, 998, 1999, 0, 1000000, 0},
       }) {
    Read rr = MakeRead(name, c.flag, c.pos, c.mpos, &tumor);
    EXPECT_EQ(MatePairInfo(rr, c.lower, 0, c.upper, "chr1", filtered, mp, mates, c.tumorSample, 20), nullptr) << c.why;
  }
  // Only a primary record of the other end in the same sample is the mate:
  // a line of the read's own end or of the normal's namesake is no rival.
  mates["r1"] = {parsed(3), parsed(0), parsed(4), parsed(1)};
  EXPECT_STREQ(MatePairInfo(r, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), "r1");
  // Two lines of the other end at the read's position: which one is the mate
  // cannot be told.
  mates["r1"].push_back(parsed(2));
  EXPECT_EQ(MatePairInfo(r, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), nullptr);
  // Mate unmapped: takes part without any line.
  Read u = MakeRead(name, 0x41 | 0x8, 998, 0, &tumor);
  ASSERT_STREQ(MatePairInfo(u, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), "r1");
  // The list still holds the ambiguous lines from above, yet the read is accepted, so no line is
  // consulted when the mate is unmapped.
  EXPECT_EQ(mp.pairKind, 2);
  // A fragment set aside is the read's own (name, group and input), not a
  // namesake's in the other sample.
  ReadGroup other;
  other.sampleIndex = 1;
  Read namesake = MakeRead(name, 0x41 | 0x8, 998, 0, &other);
  filtered.emplace(FragmentId(FragmentKey(u)), FILTEDREADFLAG(1));
  EXPECT_EQ(MatePairInfo(u, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), nullptr);
  EXPECT_STREQ(MatePairInfo(namesake, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), "r1");
  u.mapq = 255;
  // Emptied so that the quality alone can cause the refusal. 255 means that no mapping quality is
  // available; it passes a plain minimum of 20 and needs its own check.
  filtered.clear();
  EXPECT_EQ(MatePairInfo(u, 0, 0, 1000000, "chr1", filtered, mp, mates, 0, 20), nullptr);
}

TEST(SvReadPairs, CountersAndWindows) {
  struct Case {
    bool tumor;
    int row, column;
    int32_t key;
    uint32_t a, b;
    int counter;  // -1: none
  };
  // The stored range takes a from 100 up to but not including 200, b below 2000, and key 1. In row
  // 2 the key and b play no part: key 9 with b = 0 still counts. The -1 rows each break one
  // condition.
  for (const Case& c : std::vector<Case>{
           {true, 0, 0, 1, 150, 1500, 2}, {true, 1, 1, 1, 150, 1500, 2},
           {true, 2, 0, 9, 150, 0, 1},    {true, 2, 1, 9, 150, 0, 0},
           {false, 1, 0, 1, 150, 1500, 3}, {false, 2, 0, 9, 150, 0, 3},
           {false, 2, 1, 9, 150, 0, 2},   {true, 0, 0, 2, 150, 1500, -1},
           {true, 0, 0, 1, 150, 2000, -1}, {true, 0, 0, 1, 200, 1500, -1},
           {true, 0, 0, 1, 99, 1500, -1},
       }) {
    BNDIndex rec;
    RangeTable table(3, std::vector<RangeCell>(2));
    // The same range and record go into each cell, so the chosen row and column show up purely in
    // which counter rises.
    for (auto& row : table)
      for (RangeCell& cell : row) {
        cell.present = true;
        cell.starts[100].push_back({200, 1000, 2000, 1, &rec});
      }
    CountPairIntoRanges(table, c.key, c.a, c.row, c.tumor, c.column, c.b);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rec.counter(i), i == c.counter ? 1 : 0) << c.tumor << c.row << c.column << c.a;
  }

  // Keys 10 and 16 sit just outside the window and 11 and 15 inside it, which tests both edges. lo
  // is the first key inside, and up is the first one past the end.
  std::map<uint32_t, int> keys = {{10, 0}, {11, 0}, {15, 0}, {16, 0}};
  std::map<uint32_t, int>::const_iterator up, lo;
  ASSERT_TRUE(KeysInWindow(keys, up, lo, 10, 5, 100, 5));  // [11, 16)
  EXPECT_EQ(lo->first, 11u);
  EXPECT_EQ(up->first, 16u);
  std::map<uint32_t, int> outside = {{10, 0}, {16, 0}};
  EXPECT_FALSE(KeysInWindow(outside, up, lo, 10, 5, 100, 5));
  // A key exists above the window start but beyond its end, so finding some later key is not
  // enough.
  std::map<uint32_t, int> after = {{20, 0}};
  EXPECT_FALSE(KeysInWindow(after, up, lo, 10, 5, 100, 5));
  // The limit of 11 cuts the window to [11, 11), although key 11 is present.
  EXPECT_FALSE(KeysInWindow(keys, up, lo, 10, 5, 11, 5));  // empty window

  std::vector<std::map<int32_t, std::set<uint32_t>>> tables(2);
  tables[1][7] = {50, 70};
  // The extent is chosen by the same index as the table: 30 for index 1, so the window ends at 40
  // + 30 = 70.
  const std::vector<int64_t> extents = {0, 30};
  EXPECT_TRUE(HasPositionInWindow(tables, 40, 40, 0, 1000, extents, 1, 7));   // [41, 70)
  // The positions 50 and 70 fall just outside on either side. The last check uses index 0, whose
  // table is empty.
  EXPECT_FALSE(HasPositionInWindow(tables, 50, 39, 0, 1000, extents, 1, 7));  // [51, 69)
  EXPECT_FALSE(HasPositionInWindow(tables, 40, 40, 0, 1000, extents, 0, 7));
}

}  // namespace
