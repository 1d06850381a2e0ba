// Fisher's exact test, the symmetric odds ratio and the rank-sum z-score,
// and the strand-bias and rank-sum annotators on calls built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/annotation_fixture.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/contingency_table.h"
#include "base/log10_math.h"
#include "test_paths.h"

using namespace annot_test;

namespace {

std::unique_ptr<Annotator> makeStrandAnnotator(AnnotatorBuilder& b, bool gvcf, std::initializer_list<const char*> info,
                                std::initializer_list<const char*> format = {}) {
  std::unique_ptr<Annotator> a(b.createAnnotator(gvcf));
  for (const char* n : info) a->infoNames.insert(n);
  for (const char* n : format) a->formatNames.insert(n);
  VCFHeader h;
  // addHeaderLines() turns the enabled names into those of the chosen mode, which is the effect
  // the tests need; the header itself is thrown away.
  a->addHeaderLines(h);
  return a;
}

std::string infoText(const VCFRecord& r, const char* key) {
  std::string out;
  for (const std::string& v : r.getInfo(key)) out += (out.empty() ? "" : ",") + v;
  return out;
}

bool hasInfoKey(const VCFRecord& r, const char* key) { return r.info.count(key) != 0; }

// Cells run reference forward, reference reverse, alternate forward, alternate reverse, which is
// also the order of the SAC and SB texts.
ContingencyTable table(int a, int b, int c, int d) {
  ContingencyTable t;
  t.cell[0] = a, t.cell[1] = b, t.cell[2] = c, t.cell[3] = d;
  return t;
}

// Takes the table by value, so whatever the scaling to 200 reads does to it stays out of the
// caller's counts.
std::string fsText(ContingencyTable t) {
  const int cap = 200;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", phredScaledP(fisherExactTest(&cap, t, false)));
  return buf;
}

std::vector<int32_t> ints(const std::string& text) {
  std::vector<int32_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Reads of one call: a read, its clip and its likelihood row.
struct Calls {
  Fixture f;
  // Held by pointer so that a read keeps its address while the vector grows: add() hands out
  // references, and clips and pileups store pointers to the reads.
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<double> rows;
  explicit Calls(int samples) : f(samples) {}
  TestRead& add(int sample, uint32_t pos, const char* cigar, const char* seq, int mapq, bool reverse,
                std::vector<double> row) {
    reads.push_back(std::make_unique<TestRead>(pos, cigar, seq, &f.groups[sample]));
    TestRead& r = *reads.back();
    r.read.mapq = uint8_t(mapq);
    r.read.flag = reverse ? 0x10 : 0;
    rows.insert(rows.end(), row.begin(), row.end());
    return r;
  }
  // Clips over whole reads, linked to the context.
  void useReads() {
    // Call useReads() after the last add(): the context gets a raw pointer into rows, and a later
    // add() could move them. The clips are rebuilt from scratch, so mate links have to be set
    // afterwards.
    clips.clear();
    for (auto& r : reads) {
      ReadClip c;
      c.read = &r->read;
      c.qBegin = 0;
      c.qEnd = r->read.len;
      c.refBegin = r->read.pos;
      c.refEnd = r->read.end;
      clips.push_back(c);
    }
    f.ctx.reads = &clips;
    f.ctx.readAlleleLikelihoods = rows.data();
  }
};

const std::vector<double> kRef = {0, -2}, kAlt = {-2, 0};

}  // namespace

TEST(StrandStatistics, ExactTestAndOddsRatio) {
  EXPECT_DOUBLE_EQ(table(1, 0, 0, 1).probability(), 0.5);
  {
    ContingencyTable t = table(10, 0, 0, 10);
    const double p = fisherExactTest(nullptr, t, false);
    // Of the C(20, 10) = 184756 ways to split the reads, just the two extreme ones are as unlikely
    // as this table. -10 * log10(2 / 184756) is the 49.656 below.
    EXPECT_NEAR(p / (2.0 / 184756.0), 1.0, 1e-9);
    EXPECT_EQ(fsText(table(10, 0, 0, 10)), "49.656");
  }
  {
    // The even table is the most likely one for its margins, so every possible table counts as at
    // least as extreme and the sum is 1.
    ContingencyTable t = table(3, 3, 3, 3);
    double uncapped = 0;
    const double p = fisherExactTest(nullptr, t, false, &uncapped);
    EXPECT_NEAR(p, 1.0, 1e-12);
    EXPECT_EQ(uncapped, p);  // below 1 the two agree
    EXPECT_EQ(fsText(table(3, 3, 3, 3)), "0.000");
  }
  {
    // 1000 reads are scaled to 200 first.
    const int cap = 200;
    // The factor is 200 / 1000, so 400, 100, 300, 200 become 80, 20, 60, 40. Both calls then test
    // the same table, which allows an exact comparison.
    ContingencyTable big = table(400, 100, 300, 200), small = table(80, 20, 60, 40);
    EXPECT_EQ(fisherExactTest(&cap, big, false), fisherExactTest(nullptr, small, false));
  }
  ContingencyTable empty;
  char buf[32];
  // One is added to each cell, so the ratio is 1 and both rows are balanced, which leaves ln(1 +
  // 1) = 0.693.
  std::snprintf(buf, sizeof buf, "%.3f", empty.strandOddsRatio());
  EXPECT_STREQ(buf, "0.693");
  EXPECT_EQ(empty.cell[0], 1);  // the table keeps the added counts
  // Deep cells: the products must not wrap.
  ContingencyTable deep = table(100000, 120000, 90000, 150000);
  // The expected value is built in doubles from the counts plus 1; 100001 * 150001 is about
  // 1.5e10, far beyond a 32-bit int.
  const double a = 100001, b = 120001, c = 90001, d = 150001, r = a * d / (b * c);
  EXPECT_NEAR(deep.strandOddsRatio(), std::log((r + 1 / r) * (std::min(a, b) / std::max(a, b)) /
                                               (std::min(c, d) / std::max(c, d))),
              1e-12);
  EXPECT_TRUE(std::isnan(rankSumZ(RankSumTest(-1), {}, {1, 2})));
  EXPECT_TRUE(std::isnan(rankSumZ(RankSumTest(-1), {1}, {})));
}

// Seeded cases computed by an independent script in exact arithmetic.
TEST(StrandStatistics, AgreeWithIndependentComputation) {
  const std::string cmd =
      std::string("/usr/bin/python3 ") + QV_SRC_DIR + "/tests/algo/annotator/strand_stats_oracle.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[8192];
  int fisherCases = 0, rankCases = 0;
  const RankSumTest test(-1);
  // A line is F, four cells and the p-values for the flag false and true, or R, the alternate
  // values, the reference values and z. The lists are joined by commas without spaces, since >>
  // stops at a space.
  while (std::fgets(line, sizeof line, p)) {
    std::stringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "F") {
      int a, b, c, d;
      double two, one;
      in >> a >> b >> c >> d >> two >> one;
      ContingencyTable t1 = table(a, b, c, d), t2 = t1;
      EXPECT_NEAR(fisherExactTest(nullptr, t1, false), two, 1e-9 * two) << line;
      EXPECT_NEAR(fisherExactTest(nullptr, t2, true), one, 1e-9 * one) << line;
      ++fisherCases;
    } else if (kind == "R") {
      std::string alt, ref;
      double z;
      in >> alt >> ref >> z;
      EXPECT_NEAR(rankSumZ(test, ints(alt), ints(ref)), z, 1e-9) << line;
      ++rankCases;
    }
  }
  // popen() starts a shell, so it can succeed even when the interpreter cannot be run. The exit
  // status and the two counts catch that, as well as a script that stops early.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(fisherCases, 200);
  EXPECT_EQ(rankCases, 100);
}

TEST(StrandBias, ReadsListTablesPerSampleAndSite) {
  for (bool gvcf : {false, true}) {
    Calls k(3);
    // S0: ref forward, ref reverse, alt forward, a read without a clear
    // favourite. S1: one alt reverse (a table of one read: SOR only). S2:
    // nothing.
    k.add(0, 5, "10M", "AAAAAGAAAA", 60, false, kRef);
    k.add(0, 5, "10M", "AAAAAGAAAA", 60, true, kRef);
    k.add(0, 5, "10M", "AAAAAAAAAA", 60, false, kAlt);
    k.add(0, 5, "10M", "AAAAAAAAAA", 60, false, {0, -0.1});
    k.add(1, 5, "10M", "AAAAAAAAAA", 60, true, kAlt);
    k.useReads();
    for (int s = 0; s < 3; ++s) k.f.sample(2, {-3, 0, -2});
    k.f.fill();
    auto a = makeStrandAnnotator(STRANDBIAS_BUILDER, gvcf, {"FS", "SOR", "AS_FS", "AS_SOR"}, {"SAC"});
    a->annotate(k.f.record, k.f.ctx);
    EXPECT_EQ(k.f.fmt(0, "SAC"), "1,1,1,0");
    EXPECT_EQ(k.f.fmt(1, "SAC"), "0,0,0,1");
    EXPECT_EQ(k.f.fmt(2, "SAC"), "0,0,0,0");
    if (!gvcf) {
      EXPECT_FALSE(k.f.has(0, "SB"));
      // T2 = {1, 1; 1, 0}: p = 2/3 + 1/3. T1 adds S1: {1, 1; 1, 1}, ln 2.
      EXPECT_EQ(infoText(k.f.record, "FS"), "0.000");
      EXPECT_EQ(infoText(k.f.record, "SOR"), "0.693");
      EXPECT_EQ(infoText(k.f.record, "AS_FS"), "0.000");
      // With 1 added, {1, 1; 1, 0} is {2, 2; 2, 1}. The ratio is 0.5, so the symmetric sum is 0.5
      // + 2 = 2.5; the rows have min/max 1 and 0.5, and ln(2.5 * 1 / 0.5) = ln 5 = 1.609.
      EXPECT_EQ(infoText(k.f.record, "AS_SOR"), "1.609");  // S0's allele table alone
    } else {
      EXPECT_EQ(k.f.fmt(0, "SB"), "1,1,1,0");
      EXPECT_EQ(k.f.fmt(2, "SB"), "0,0,0,0");
      // The reference counts come first, then the alternate ones. S1's single reverse read is not
      // in here, although its SAC shows it.
      EXPECT_EQ(infoText(k.f.record, "AS_SB_TABLE"), "1,1|1,0");
      for (const char* key : {"FS", "SOR", "AS_FS", "AS_SOR"}) EXPECT_FALSE(hasInfoKey(k.f.record, key)) << key;
    }
  }
  // No read of any sample: per-sample zeros, no site values.
  Calls none(2);
  none.useReads();
  none.f.sample(2, {-3, 0, -2});
  none.f.sample(2, {-3, 0, -2});
  none.f.fill();
  makeStrandAnnotator(STRANDBIAS_BUILDER, false, {"FS", "SOR"}, {"SAC"})->annotate(none.f.record, none.f.ctx);
  EXPECT_EQ(none.f.fmt(1, "SAC"), "0,0,0,0");
  EXPECT_FALSE(hasInfoKey(none.f.record, "FS") || hasInfoKey(none.f.record, "SOR"));
}

TEST(StrandBias, PileupCountsOnlyUsableBases) {
  Calls k(1);
  TestRead& q0 = k.add(0, 5, "10M", "AAAAAAAAAA", 0, false, {});
  TestRead& low = k.add(0, 5, "10M", "AAAAAAAAAA", 60, true, {});
  low.quals[5] = 5;
  (void)q0;
  std::vector<Read*> pile{&k.reads[0]->read, &k.reads[1]->read};
  k.f.ctx.pileup = &pile;
  k.f.sample(2, {-3, 0, -2});
  k.f.fill();
  makeStrandAnnotator(STRANDBIAS_BUILDER, false, {"FS", "SOR"})->annotate(k.f.record, k.f.ctx);
  // Both reads are counted but add nothing: empty tables.
  EXPECT_EQ(infoText(k.f.record, "FS"), "0.000");
  EXPECT_EQ(infoText(k.f.record, "SOR"), "0.693");

  // Twelve usable reads: 6 ref forward, 6 alt reverse, of which the
  // well-qualified table holds only those with min(MAPQ, BQ) > 16.
  Calls m(1);
  for (int i = 0; i < 12; ++i) {
    TestRead& r = m.add(0, 5, "10M", i < 6 ? "AAAAAGAAAA" : "AAAAAAAAAA", 60, i >= 6, {});
    // Reads with an odd index drop to min(60, 10) = 10 and leave the well-qualified table, which
    // keeps three of each kind.
    if (i % 2) r.quals[5] = 10;
  }
  std::vector<Read*> pile2;
  for (auto& r : m.reads) pile2.push_back(&r->read);
  m.f.ctx.pileup = &pile2;
  m.f.sample(2, {-3, 0, -2});
  m.f.fill();
  makeStrandAnnotator(STRANDBIAS_BUILDER, false, {"FS", "SOR"})->annotate(m.f.record, m.f.ctx);
  // max(Fisher{3,0;0,3}, Fisher{6,0;0,6}) = 0.1 -> 10.000.
  EXPECT_EQ(infoText(m.f.record, "FS"), "10.000");
}

TEST(StrandBias, JointGenotypingReadsTheRecordsTables) {
  Fixture f(2);
  f.ctx.alts = {al("A"), kDropped, al("C")};
  f.sample(2, {-5, -5, -5, -5, -5, -5, 0, -5, -5, -5});
  f.sample(2, {});
  f.record.addFormat("S0", "SB", "%s", "10,0,0,10");
  f.record.addFormat("S1", "SB", "%s", "5,5,5,5");  // a no-call: not counted, still removed
  // One piece per allele of the caller's list: reference, A, the dropped one, C. A is tested as
  // {10, 0; 3, 0} with p = 1, C as {10, 0; 0, 10}; the piece 9,9 has no value in AS_FS.
  f.record.addInfo("AS_SB_TABLE", "%s", "10,0|3,0|9,9|0,10");
  f.fill();
  makeStrandAnnotator(STRANDBIAS_BUILDER, false, {"FS", "SOR", "AS_FS", "AS_SOR"})->annotate(f.record, f.ctx);
  EXPECT_EQ(infoText(f.record, "FS"), "49.656");
  EXPECT_EQ(infoText(f.record, "AS_FS"), "0.000,49.656");
  EXPECT_FALSE(f.has(0, "SB") || f.has(1, "SB") || hasInfoKey(f.record, "AS_SB_TABLE"));
  char sor[32];
  // Built afresh for the expected text, because strandOddsRatio() adds 1 to the cells of the table
  // it is called on.
  ContingencyTable t = table(10, 0, 0, 10);
  std::snprintf(sor, sizeof sor, "%.3f", t.strandOddsRatio());
  EXPECT_EQ(infoText(f.record, "SOR"), sor);
}

TEST(StrandBias, HeaderNamesByMode) {
  auto g = makeStrandAnnotator(STRANDBIAS_BUILDER, true, {"FS", "AS_SOR"});
  EXPECT_TRUE(g->formatNames.count("SB") && g->hasInfo("AS_SB_TABLE"));
  EXPECT_FALSE(g->hasInfo("FS") || g->hasInfo("SOR") || g->hasInfo("AS_FS") || g->hasInfo("AS_SOR"));
  auto v = makeStrandAnnotator(STRANDBIAS_BUILDER, false, {"AS_SB_TABLE"}, {"SB"});
  EXPECT_TRUE(v->hasInfo("FS") && v->hasInfo("SOR") && v->hasInfo("AS_FS") && v->hasInfo("AS_SOR"));
  EXPECT_FALSE(v->formatNames.count("SB") || v->hasInfo("AS_SB_TABLE"));
  // In GVCF mode the swap concerns the AS_ names; MQRankSum stays enabled under its own name.
  auto r = makeStrandAnnotator(RANKSUM_BUILDER, true, {"AS_MQRankSum", "AS_BaseQRankSum", "MQRankSum"});
  EXPECT_TRUE(r->hasInfo("AS_RAW_MQRankSum") && r->hasInfo("AS_RAW_BaseQRankSum") && r->hasInfo("MQRankSum"));
  EXPECT_FALSE(r->hasInfo("AS_MQRankSum"));
  auto rv = makeStrandAnnotator(RANKSUM_BUILDER, false, {"AS_RAW_ReadPosRankSum"});
  EXPECT_TRUE(rv->hasInfo("AS_ReadPosRankSum") && !rv->hasInfo("AS_RAW_ReadPosRankSum"));
}

TEST(RankSum, ReadsListValuesDeletionsAndMates) {
  Calls k(1);
  // Site at 10. Ref reads with qualities 30; an alt read with a deletion
  // over the site (the base after it has quality 7); a read whose CIGAR ends
  // in a deletion over the site (no base: MQ only).
  k.add(0, 5, "10M", "AAAAAGAAAA", 60, false, kRef);
  k.add(0, 6, "10M", "AAAAGAAAAA", 50, false, kRef);
  TestRead& del = k.add(0, 8, "2M3D5M", "AAAAAAA", 40, false, kAlt);
  // Index 2 is the first base behind the deletion [10, 13). A value unlike the others shows that
  // this base's quality is the one used for the site.
  del.quals[2] = 7;
  k.add(0, 8, "2M2D", "AA", 30, false, kAlt);
  k.useReads();
  k.f.sample(2, {-3, 0, -2});
  k.f.fill();
  makeStrandAnnotator(RANKSUM_BUILDER, true,
       {"BaseQRankSum", "MQRankSum", "ReadPosEndDist", "AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"})
      ->annotate(k.f.record, k.f.ctx);
  // A histogram is a list of value,count pairs in rising order, with the reference piece before
  // the alternate one. The 7 is from the deletion read; the read that ends in a deletion gives
  // nothing here but adds its 30 to the mapping qualities.
  EXPECT_EQ(infoText(k.f.record, "AS_RAW_BaseQRankSum"), "30,2|7,1");
  EXPECT_EQ(infoText(k.f.record, "AS_RAW_MQRankSum"), "50,1,60,1|30,1,40,1");
  // Distances from the nearer end: 4 and 4 of 10, 2 of 7.
  EXPECT_EQ(infoText(k.f.record, "AS_RAW_ReadPosRankSum"), "4,2|2,1");
  // This is (4 + 4 + 2) / 3, over both alleles together. Offset 5 of 10 is 4 from the last base,
  // offset 4 is 4 from the first, and offset 2 of 7 is 2 from the first.
  EXPECT_EQ(infoText(k.f.record, "ReadPosEndDist"), "3.333");
  char z[32];
  std::snprintf(z, sizeof z, "%.3f", rankSumZ(RankSumTest(-1), {30, 40}, {50, 60}));
  EXPECT_EQ(infoText(k.f.record, "MQRankSum"), z);

  // Overlapping mates that disagree at the site: quality 0 in both; mates
  // that agree: capped at 20.
  for (bool agree : {false, true}) {
    Calls m(1);
    m.add(0, 5, "10M", "AAAAAGAAAA", 60, false, kRef);
    m.add(0, 5, "10M", agree ? "AAAAAGAAAA" : "AAAAAAAAAA", 60, true, agree ? kRef : kAlt);
    m.useReads();
    // Set after useReads(), which builds new clips without mates. The link goes both ways, and the
    // overlap of 10 is the whole of [5, 15) that the two reads share.
    m.clips[0].mate = &m.clips[1];
    m.clips[1].mate = &m.clips[0];
    m.clips[0].overlap = m.clips[1].overlap = 10;
    m.f.sample(2, {-3, 0, -2});
    m.f.fill();
    makeStrandAnnotator(RANKSUM_BUILDER, true, {"AS_BaseQRankSum"})->annotate(m.f.record, m.f.ctx);
    // Agreeing mates go from 30 to 20 and both count for the reference. Disagreeing ones stay in
    // the histogram, one per allele, with the value 0.
    EXPECT_EQ(infoText(m.f.record, "AS_RAW_BaseQRankSum"), agree ? "20,2|" : "0,1|0,1");
  }
}

TEST(RankSum, PileupAndMissingSides) {
  Calls k(1);
  k.add(0, 5, "10M", "AAAAAGAAAA", 60, false, {});
  k.add(0, 6, "10M", "AAAAGAAAAA", 50, false, {});
  k.add(0, 8, "2M3D5M", "AAAAAAA", 40, false, {});  // a deletion: nothing
  std::vector<Read*> pile;
  for (auto& r : k.reads) pile.push_back(&r->read);
  k.f.ctx.pileup = &pile;
  k.f.sample(2, {-3, 0, -2});
  k.f.fill();
  makeStrandAnnotator(RANKSUM_BUILDER, true, {"BaseQRankSum", "ReadPosEndDist", "NBQ", "AS_MQRankSum"})
      ->annotate(k.f.record, k.f.ctx);
  // No alternate reads: no rank sum, but the end distance of the two.
  EXPECT_FALSE(hasInfoKey(k.f.record, "BaseQRankSum") || hasInfoKey(k.f.record, "NBQ"));
  // The mean of two distances of 4. The deletion read adds nothing from a pileup, while the reads
  // list in the test above used the base behind the deletion.
  EXPECT_EQ(infoText(k.f.record, "ReadPosEndDist"), "4.000");
  // A pileup gives no raw histograms: empty pieces.
  EXPECT_EQ(infoText(k.f.record, "AS_RAW_MQRankSum"), "|");
}

TEST(RankSum, JointGenotypingAndReferenceOnlySites) {
  Fixture f(1);
  f.ctx.alts = {al("A"), kDropped, al("C")};
  f.sample(2, {-5, -5, -5, -5, -5, -5, 0, -5, -5, -5});
  // The pieces again follow the caller's allele list. 20,3,60,12 means three values of 20 and
  // twelve of 60, which the ref vector below spells out; 1,1 belongs to the dropped allele and
  // must not show in the result.
  f.record.addInfo("AS_RAW_MQRankSum", "%s", "20,3,60,12|60,9|1,1|60,2");
  f.record.addInfo("AS_RAW_BaseQRankSum", "%s", "30,1|||");
  f.fill();
  makeStrandAnnotator(RANKSUM_BUILDER, false, {"AS_MQRankSum", "AS_BaseQRankSum"})->annotate(f.record, f.ctx);
  std::vector<int32_t> ref(3, 20);
  ref.insert(ref.end(), 12, 60);
  char want[64];
  std::snprintf(want, sizeof want, "%.3f,%.3f", rankSumZ(RankSumTest(-1), std::vector<int32_t>(9, 60), ref),
                rankSumZ(RankSumTest(-1), std::vector<int32_t>(2, 60), ref));
  EXPECT_EQ(infoText(f.record, "AS_MQRankSum"), want);
  EXPECT_EQ(infoText(f.record, "AS_BaseQRankSum"), "nan,nan");  // no alternate values
  EXPECT_FALSE(hasInfoKey(f.record, "AS_RAW_MQRankSum") || hasInfoKey(f.record, "AS_RAW_BaseQRankSum"));

  Fixture r(1);
  r.ctx.alts = {};
  r.ctx.variantType = 0;
  r.sample(2, {0});
  for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                          "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ", "DP"})
    r.record.addInfo(key, "%s", "1");
  r.fill();
  makeStrandAnnotator(RANKSUM_BUILDER, false, {"MQRankSum"})->annotate(r.record, r.ctx);
  // Of the ten keys put in, nine must go at a reference-only site, although MQRankSum alone is
  // enabled. DP is not one of this annotator's values and stays.
  ASSERT_EQ(r.record.info.size(), 1u);
  EXPECT_TRUE(hasInfoKey(r.record, "DP"));
}
