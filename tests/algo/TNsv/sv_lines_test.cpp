/*
 * Checks the text that the structural variant printers and FASTQ writers produce, along with the
 * parsing of type lists and read names. Most tests print into a MemOut through out.f() and compare
 * out.str() with literal VCF or FASTQ text, either whole or by telling fragments. The sample
 * columns of a VCF line depend on the global hasNormalColumn, so the tests of those lines hold a
 * NormalColumn guard while they print. Counters, candidates and point flags carry over from one
 * call to the next, so the order of calls inside a test is part of what it expects.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "algo/TNsv/sv_fastq.h"
#include "algo/TNsv/sv_printers.h"
#include "sv_test_util.h"

namespace {

// Sets the global for one scope. The member initializer stores the old value before the
// constructor body overwrites it, and the destructor puts it back even when a failed ASSERT leaves
// the test early, so the setting does not leak into the next test.
struct NormalColumn {
  explicit NormalColumn(bool on) : saved(hasNormalColumn) { hasNormalColumn = on; }
  ~NormalColumn() { hasNormalColumn = saved; }
  bool saved;
};

TEST(SvLines, BreakendPairBracketsAndNormalColumn) {
  struct Case {
    bool a, b, normal;
    std::string line1, line2;
  };
  // The second side has alt count 2 and depth 10, so its AD field is 10 - 2 = 8 reference reads,
  // then 2. The quality 19.5 prints as 20 and passes the threshold of 20.
  const std::vector<Case> cases = {
      {true, true, true,
       "chr1\t100\t.\tG\t]chr2:500]ACG\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\t./.:.,.\n",
       "chr2\t500\t.\tT\tTGT[chr1:100[\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,2\t./.:.,.\n"},
      {true, true, false,
       "chr1\t100\t.\tG\t]chr2:500]ACG\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\n",
       "chr2\t500\t.\tT\tTGT[chr1:100[\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,2\n"},
      {false, false, false,
       "chr1\t100\t.\tG\tGAC[chr2:500[\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\n",
       "chr2\t500\t.\tT\t]chr1:100]GTT\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,2\n"},
      {true, false, false,
       "chr1\t100\t.\tG\t[chr2:500[ACG\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\n",
       "chr2\t500\t.\tT\t[chr1:100[GTT\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,2\n"},
      {false, true, false,
       "chr1\t100\t.\tG\tGAC]chr2:500]\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\n",
       "chr2\t500\t.\tT\tTGT]chr1:100]\t20\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:8,2\n"},
  };
  for (const Case& c : cases) {
    NormalColumn nc(c.normal);
    MemOut out;
    // depth 3 below alt count 5: the reference count prints 0.
    PrintBNDPair(out.f(), c.a, c.b, "AC", "GT", "chr1", 19.5, 20, "chr2", 100, 500, 'G', 'T', 5, 3, 2, 10);
    EXPECT_EQ(out.str(), c.line1 + c.line2) << c.a << c.b << c.normal;
  }
}

TEST(SvLines, QualRoundingDecidesFilter) {
  NormalColumn nc(false);
  struct Case {
    double score, threshold;
    const char* qualFilter;
  };
  for (const Case& c : std::vector<Case>{{19.5, 20, "\t20\tPASS\t"}, {19.4, 20, "\t19\tq20\t"},
                                         {0, 29.6, "\t0\tq30\t"}, {30.49, 30, "\t30\tPASS\t"}}) {
    MemOut out;
    PrintBNDPair(out.f(), true, true, "", "", "chr1", c.score, c.threshold, "chr2", 1, 2, 'A', 'C', 1, 1, 1, 1);
    EXPECT_NE(out.str().find(c.qualFilter), std::string::npos) << c.score << " " << out.str();
  }
}

// The lengths are far beyond ordinary ones, so a writer that formats into a fixed-size line would
// cut the text and fail here. Both breakends are checked, since the insertion stands on both lines
// but the long contig name is the mate only on the second.
TEST(SvLines, LongInsertedSequenceAndContigNameKeptWhole) {
  NormalColumn nc(false);
  const std::string ins(5000, 'A');
  const std::string contig(300, 'c');
  MemOut out;
  PrintBNDPair(out.f(), true, true, ins, ins, contig.c_str(), 30, 30, "chr2", 100, 500, 'G', 'T', 1, 1, 1, 1);
  const std::string s = out.str();
  EXPECT_NE(s.find("]chr2:500]" + ins + "G\t"), std::string::npos);
  EXPECT_NE(s.find("T" + ins + "[" + contig + ":100[\t"), std::string::npos);
}

TEST(SvLines, SymbolicLineAndCounter) {
  NormalColumn nc(true);
  MemOut out;
  int32_t counter = 0;
  // Equal ends still count as one base: SVLEN is 1000 - 1000 + 1 = 1, and END is one past the
  // higher end, 1001.
  int n = PrintSymbolicSV(out.f(), "DEL", "chr1", 1000, 1000, counter, 'N');
  // The ends arrive in descending order and are swapped: POS is 500 and SVLEN is 900 - 500 + 1 =
  // 401.
  PrintSymbolicSV(out.f(), "INV", "chr2", 900, 500, counter, 'C');
  const std::string s = out.str();
  const std::string l1 =
      "chr1\t1000\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1;SOMATIC;"
      "CIEND=-100,100;END=1001\tGT\t./.\t./.\n";
  EXPECT_EQ(s.substr(0, l1.size()), l1);
  // The return value is the number of characters written for that one line.
  EXPECT_EQ(n, int(l1.size()));
  EXPECT_NE(s.find("chr2\t500\t.\tC\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=401;"), std::string::npos);
  EXPECT_EQ(counter, 2);
}

TEST(SvLines, CandidateListsAndSizeWindow) {
  NormalColumn nc(false);
  SVCandidate del;
  del.contig = "chr1";
  del.pos1 = 100;
  del.pos2 = 500;
  del.orientation = 1;
  del.firstBase = 'A';
  // Orientation 1 prints as DEL and -1 as DUP. The DUP has both ends moved inwards by one, from
  // 100..500 to 101..499, hence POS 101, SVLEN 399 and END 500.
  SVCandidate dup = del;
  dup.orientation = -1;
  int32_t counter = 0;
  {
    MemOut out;
    PrintDelDupCandidates({del, dup}, out.f(), counter, 10, 100000);
    EXPECT_EQ(out.str(),
              "chr1\t100\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=401;SOMATIC;"
              "CIEND=-100,100;END=501\tGT\t./.\n"
              "chr1\t101\t.\tA\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=399;SOMATIC;"
              "CIEND=-100,100;END=500\tGT\t./.\n");
  }
  {
    MemOut out;  // sizes 401 and 399 outside [1000, 2000]
    PrintDelDupCandidates({del, dup}, out.f(), counter, 1000, 2000);
    // The minimum of 402 is one more than the inversion's size, so this probes the lower bound
    // from outside.
    PrintInversionCandidates({del}, out.f(), "INV", counter, 402, 2000);
    EXPECT_EQ(out.str(), "");
  }
  {
    MemOut out;  // inversion size hi - lo + 1 = 401 is inside [401, 401]
    PrintInversionCandidates({del}, out.f(), "INV", counter, 401, 401);
    EXPECT_NE(out.str().find("chr1\t100\t.\tA\t<INV>\t"), std::string::npos);
    EXPECT_NE(out.str().find(";END=501\t"), std::string::npos);
  }
  {
    MemOut out;  // across contigs: FUS whatever the size
    // The fusion's ends are ordered and moved inwards: 50 + 1 = 51 and 100 - 1 = 99, so SVLEN is
    // 99 - 51 + 1 = 49. That is below the minimum of 1000, yet the line is printed.
    PrintPairedBreakpointSV(out.f(), "chr1", "chr2", 100, 50, 0, counter, 1000, 2000, 'G');
    // "=" as the mate contig means the same contig, so the size window applies again and this
    // short pair prints nothing.
    PrintPairedBreakpointSV(out.f(), "chr1", "=", 100, 150, 0, counter, 1000, 2000, 'G');
    // The offset of -3 pushes the far end out: 1500 + 3 = 1503, and END is one past it, 1504.
    PrintPairedBreakpointSV(out.f(), "chr1", "=", 100, 1500, -3, counter, 10, 2000, 'G');
    const std::string s = out.str();
    EXPECT_NE(s.find("chr1\t51\t.\tG\t<FUS>\t"), std::string::npos) << s;
    EXPECT_NE(s.find("SVTYPE=FUS;SVLEN=49;"), std::string::npos);
    EXPECT_NE(s.find("chr1\t100\t.\tG\t<DEL>\t"), std::string::npos);
    EXPECT_NE(s.find(";END=1504\t"), std::string::npos);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
  }
  // Only printed lines advance the counter: two from the first block, none from the second, one
  // from the third and two from the last.
  EXPECT_EQ(counter, 5);
}

TEST(SvLines, SplitReadHits) {
  NormalColumn nc(false);
  std::vector<PointMu> pts(3);
  for (PointMu& p : pts) {
    p.type = 'R';
    p.pos = 1000;
    p.ref = "GGGG";
    p.alt = "ACGT";
  }
  GroupList groups;
  // The map holds pointers into pts, so pts must not grow or be reallocated from here on. The
  // entry for chr9 has no counterpart in hits, which triggers the message on stderr.
  std::map<std::string, std::vector<PointMu*>> byName = {{"chr1", {&pts[0], &pts[1], &pts[2]}},
                                                         {"chr9", {}}};
  std::map<std::string, std::vector<AlignHit>> hits;
  hits["chr1"].resize(3);
  // INT_MAX marks a point without a hit: it prints nothing and, unlike the other two, stays
  // active.
  hits["chr1"][0].pos = INT_MAX;
  hits["chr1"][1].contig = "chr1";
  hits["chr1"][1].pos = 5000;
  hits["chr1"][2].contig = "chr2";
  hits["chr1"][2].pos = 300;
  std::vector<SplitSeq> joined;
  int32_t counter = 0;
  MemOut out;
  testing::internal::CaptureStderr();
  PrintSplitReadHits(byName, hits, out.f(), counter, groups, joined, false, 50, 100000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find hit record for chr9\n");
  EXPECT_EQ(out.str(),
            "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=4000;SOMATIC;"
            "CIEND=-100,100;END=5000\tGT\t./.\n");
  // The fusion is not printed without the flag, but still joined and consumed.
  ASSERT_EQ(joined.size(), 2u);
  // The joined sequence is ref followed by alt, and split is the length of ref, the place where
  // the two meet.
  EXPECT_EQ(joined[0].seq, "GGGGACGT");
  EXPECT_EQ(joined[0].split, 4);
  EXPECT_EQ(pts[0].active, 1);
  EXPECT_EQ(pts[1].active, 0);
  EXPECT_EQ(pts[2].active, 0);

  // Only the fusion point is made available again. The deletion point stays consumed, so the
  // fusion is the first line of the new output.
  pts[2].active = 1;
  MemOut fus;
  // Without this, chr9 would report its missing record again, this time on a stderr that is not
  // captured.
  byName.erase("chr9");
  PrintSplitReadHits(byName, hits, fus.f(), counter, groups, joined, true, 50, 100000);
  // X = P + L = 1004 for a right clip; lo = 300, hi = 1003.
  EXPECT_EQ(fus.str().substr(0, 22), "chr1\t300\t.\tA\t<FUS>\t100");
  EXPECT_NE(fus.str().find("SVLEN=704;"), std::string::npos);
}

TEST(SvLines, InsertionLine) {
  NormalColumn nc(true);
  MemOut out;
  int32_t counter = 3;
  // The alt counts 4 and 3 add up to 7 and the depths 6 and 6 to 12, which leaves 12 - 7 = 5
  // reference reads. The contig label takes the counter before it is advanced, hence ctg3 and then
  // 4.
  PrintInsertionSV(out.f(), 'A', "chr1", 200, 'C', 4, 29.6, 30, 6, 3, 6, counter);
  EXPECT_EQ(out.str(), "chr1\t200\t.\tC\tA<ctg3>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:5,7\t./.:.,.\n");
  EXPECT_EQ(counter, 4);
}

TEST(SvLines, SvTypeLists) {
  struct Case {
    const char* text;
    int32_t mask;
    const char* err;
  };
  // DEL is bit 1, INV 2, DUP 4 and FUS 8, in either letter case. An exclusion holds wherever it
  // stands in the list, so "-dup,ALL" equals all types but DUP, while "-all" still gives the full
  // mask. An unknown or empty item is reported and skipped, and the rest still counts: "del,,dup"
  // gives 1 + 4 = 5.
  for (const Case& c : std::vector<Case>{
           {"del,-dup", 1, ""},
           {"ALL,-INV", int32_t(~2u), ""},
           {"-dup,ALL", int32_t(~4u), ""},
           {"Inv,fus", 10, ""},
           {"-all", int32_t(~0u), ""},
           {"bogus", 0, "Error: unrecognized SV Type: BOGUS\n"},
           {"del,,dup", 5, "Error: unrecognized SV Type: \n"},
       }) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParseSVTypeList(c.text), c.mask) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
  }
  // The length argument limits the match to the first three characters, so the trailing X is
  // ignored.
  EXPECT_EQ(ParseSVType("dupX", 3), 4);
}

TEST(SvFastq, CandidateRecordsAndNames) {
  std::vector<SVCandidate> list(2);
  list[0].seq = "AC";
  list[0].seq2 = "GT";
  // An underscore inside the contig name goes into the read name unescaped, so a reader cannot
  // simply take the second field.
  list[0].contig = "chrUn_x";
  list[1].seq = "TT";
  list[1].seq2 = "CC";
  list[1].contig = "chr2";
  MemOut pair, single;
  WriteCandidatePairFastq(list, pair.f(), "DD");
  WriteCandidateFastq(list, single.f(), "IS");
  // The quality line repeats the bases, which keeps both lines the same length as FASTQ requires.
  EXPECT_EQ(pair.str(), "@DD_L_0\nAC\n+\nAC\n@DD_R_0\nGT\n+\nGT\n@DD_L_1\nTT\n+\nTT\n@DD_R_1\nCC\n+\nCC\n");
  EXPECT_EQ(single.str(), "@IS_chrUn_x_0\nAC\n+\nAC\n@IS_chr2_1\nTT\n+\nTT\n");
}

TEST(SvFastq, SplitReadRecordsAndHitList) {
  PointMap map;
  std::vector<PointMu>& pts = map["chr1"];
  pts.resize(3);
  for (PointMu& p : pts) {
    p.alt = std::string(25, 'G');
    p.rct = 3;
    p.tmapq = 60;
  }
  pts[0].active = 0;
  pts[2].tmapq = 9;  // with rct 2: mean 4.5, never written
  pts[2].rct = 2;
  std::vector<PointMu*> ptrs = {&pts[0], &pts[1], &pts[2]};
  GroupList groups;
  // The list comes in with five entries and a used position to show that it is rebuilt with one
  // entry per point, each reset to the no-hit position.
  std::vector<AlignHit> hits(5);
  hits[0].pos = 7;
  MemOut out;
  WriteSplitReadFastq(ptrs, "chr1", groups, map, hits, out.f(), 20, 2, 100, 1);
  // The number in the read name is the index of the point in the list, here 1 although it is the
  // first record written. The same index finds the point's entry in hits.
  EXPECT_EQ(out.str(), "@RS_chr1_1\n" + pts[1].alt + "\n+\n" + pts[1].alt + "\n");
  ASSERT_EQ(hits.size(), 3u);
  for (const AlignHit& h : hits) EXPECT_EQ(h.pos, 2147483647u);
  EXPECT_EQ(hits[1].support, 3);
  // The mean mapping quality is the total divided by the read count, 60 / 3 = 20.
  EXPECT_DOUBLE_EQ(hits[1].meanMapq, 20.0);

  // Support is compared unsigned: a negative minimum is never reached.
  MemOut none;
  WriteSplitReadFastq(ptrs, "chr1", groups, map, hits, none.f(), 20, -1, 0, -1);
  EXPECT_EQ(none.str(), "");
  // All inactive: nothing written, hit list still one per point.
  for (PointMu& p : pts) p.active = 0;
  MemOut inactive;
  // With every limit at zero, only the cleared active flag can hold the records back.
  WriteSplitReadFastq(ptrs, "chr1", groups, map, hits, inactive.f(), 0, 0, 0, 0);
  EXPECT_EQ(inactive.str(), "");
  EXPECT_EQ(hits.size(), 3u);
}

TEST(SvFastq, SplittersAndReadNames) {
  // Three tabs give four fields: the empty one in the middle and the one after the last tab are
  // both kept.
  char line[] = "a\t\tb\t";
  std::vector<char*> f = SplitTabs(line);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_STREQ(f[0], "a");
  EXPECT_STREQ(f[1], "");
  EXPECT_STREQ(f[2], "b");
  EXPECT_STREQ(f[3], "");
  char name[] = "RS_chr1_2";
  EXPECT_EQ(SplitAt(name, '_').size(), 3u);

  struct Case {
    const char* name;
    bool ok;
    const char *tag, *contig;
    int32_t index;
  };
  // The tag ends at the first underscore and the index starts after the last one, so whatever lies
  // between is the contig, underscores included. A name fails with fewer than two underscores, an
  // empty index or a non-digit after the number. Unknown tags such as XX are accepted.
  for (const Case& c : std::vector<Case>{{"RS_chrUn_gl000220_3", true, "RS", "chrUn_gl000220", 3},
                                         {"DD_L_0", true, "DD", "L", 0},
                                         {"XX_chr1_12", true, "XX", "chr1", 12},
                                         {"RS_chr1", false, "", "", 0},
                                         {"RS_chr1_", false, "", "", 0},
                                         {"RS_chr1_1x", false, "", "", 0}}) {
    SplitReadNameParts p;
    ASSERT_EQ(SplitReadName(c.name, p), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(p.tag, c.tag);
    EXPECT_EQ(p.contig, c.contig);
    EXPECT_EQ(p.index, c.index);
  }
  EXPECT_EQ(SvTagTable().count("XX"), 0u);
  EXPECT_EQ(SvTagTable().at("FD"), 6);
}

TEST(SvFastq, PairCandidateHitsKeepsBestPartner) {
  SVCandidate cand;
  cand.pairBound = 1.0f;
  CandidateHitMap map;
  map["chr1"] = {{2000, {10, 2}}, {500, {10, 3}}};
  float best = 1e9f;
  // The score is the sum of both ratios, second value over first: 2/10 + 5/10 = 0.7, and lower is
  // better. End 0 looks for a partner at a higher position, so it takes 2000 and not 500; pos1
  // receives the partner and pos2 this position.
  PairCandidateHits(cand, map, best, {10, 5}, 1000, 0, "chr1");
  EXPECT_FLOAT_EQ(best, 0.7f);
  EXPECT_EQ(cand.pos1, 2000);
  EXPECT_EQ(cand.pos2, 1000);
  EXPECT_EQ(cand.orientation, 0);
  EXPECT_EQ(cand.contig, "chr1");
  EXPECT_EQ(cand.hits1, (std::vector<float>{10, 2}));
  // End 1: partner before this position, but its sum 0.8 is not better.
  PairCandidateHits(cand, map, best, {10, 5}, 1000, 1, "chr1");
  EXPECT_EQ(cand.orientation, 0);
  // The ratios 1/10 and 3/10 give 0.4, which beats the 0.7 still held in best, so the candidate is
  // overwritten.
  PairCandidateHits(cand, map, best, {10, 1}, 1000, 1, "chr1");
  EXPECT_FLOAT_EQ(best, 0.4f);
  EXPECT_EQ(cand.pos1, 500);
  EXPECT_EQ(cand.orientation, 1);
  // A ratio at the bound, a partner on the wrong side, or a vector that is
  // not a pair changes nothing.
  float b2 = 1e9f;
  PairCandidateHits(cand, map, b2, {1, 1}, 1000, 0, "chr1");
  PairCandidateHits(cand, map, b2, {10, 5}, 3000, 0, "chr1");
  PairCandidateHits(cand, map, b2, {10, 5}, 1000, 0, "chr7");
  EXPECT_EQ(b2, 1e9f);
  EXPECT_FLOAT_EQ(HitRatio({1, 2, 3}), -1.0f);
}

}  // namespace
