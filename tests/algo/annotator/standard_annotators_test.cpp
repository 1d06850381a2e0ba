// Allele counts, depth and mapping quality, QD, GQ statistics, MQ0 and the
// inbreeding annotations on calls built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/annotation_fixture.h"
#include "algo/annotator/annotator.h"

using namespace annot_test;

namespace {

// An annotator of builder b with the given names enabled, its names swapped
// for the mode as the header step does.
std::unique_ptr<Annotator> make(AnnotatorBuilder& b, bool gvcf, std::initializer_list<const char*> info,
                                std::initializer_list<const char*> format = {}) {
  std::unique_ptr<Annotator> a(b.createAnnotator(gvcf));
  for (const char* n : info) a->infoNames.insert(n);
  for (const char* n : format) a->formatNames.insert(n);
  VCFHeader h;
  a->addHeaderLines(h);
  return a;
}

std::string info(const VCFRecord& r, const char* key) {
  std::string out;
  for (const std::string& v : r.getInfo(key)) out += (out.empty() ? "" : ",") + v;
  return out;
}

bool hasInfo(const VCFRecord& r, const char* key) { return r.info.count(key) != 0; }

// Reads at a site: everything the pileup path looks at.
void setMapq(TestRead& r, int q) { r.read.mapq = uint8_t(q); }

}  // namespace

TEST(AlleleCounts, CalledAllelesAndModelCounts) {
  {
    // 0/1, 1/1 and a no-call.
    Fixture f(3);
    f.sample(2, {-3, 0, -2});
    f.sample(2, {-9, -3, 0});
    f.sample(2, {});
    AlleleCountResult acr;
    acr.mleCounts = {3};
    f.ctx.alleleCountResult = &acr;
    f.fill();
    make(ALLELE_COUNT_BUILDER, false, {"AN", "AC", "AF", "MLEAC", "MLEAF"})->annotate(f.record, f.ctx);
    EXPECT_EQ(info(f.record, "AN"), "4");
    EXPECT_EQ(info(f.record, "AC"), "3");
    EXPECT_EQ(info(f.record, "AF"), "0.750");
    EXPECT_EQ(info(f.record, "MLEAC"), "3");
    EXPECT_EQ(info(f.record, "MLEAF"), "0.750");
  }
  {
    // A, a dropped alternate, C: AC walks the kept ones, MLEAC takes the
    // model's count by position in the caller's list.
    Fixture f(2);
    f.ctx.alts = {al("A"), kDropped, al("C")};
    // Genotype order 00 01 11 02 12 22 03 13 23 33: 0/3 and 3/3.
    f.sample(2, {-5, -5, -5, -5, -5, -5, 0, -5, -5, -5});
    f.sample(2, {-5, -5, -5, -5, -5, -5, -5, -5, -5, 0});
    AlleleCountResult acr;
    acr.mleCounts = {2, 5, 3};
    f.ctx.alleleCountResult = &acr;
    f.fill();
    make(ALLELE_COUNT_BUILDER, false, {"AN", "AC", "AF", "MLEAC", "MLEAF"})->annotate(f.record, f.ctx);
    EXPECT_EQ(info(f.record, "AC"), "0,3");
    EXPECT_EQ(info(f.record, "AF"), "0.000,0.750");
    EXPECT_EQ(info(f.record, "MLEAC"), "2,3");
    EXPECT_EQ(info(f.record, "MLEAF"), "0.500,0.750");
  }
  {
    // Every sample a no-call: no counts at all, NCC names them.
    Fixture f(2);
    f.sample(2, {});
    f.sample(2, {});
    AlleleCountResult acr;
    acr.mleCounts = {0};
    f.ctx.alleleCountResult = &acr;
    f.fill();
    make(ALLELE_COUNT_BUILDER, false, {"AN", "AC", "AF", "MLEAC", "MLEAF"})->annotate(f.record, f.ctx);
    make(GQSTAT_BUILDER, false, {"NCC", "CCC"})->annotate(f.record, f.ctx);
    for (const char* k : {"AN", "AC", "AF", "MLEAC", "MLEAF"}) EXPECT_FALSE(hasInfo(f.record, k)) << k;
    EXPECT_EQ(info(f.record, "NCC"), "2");
    EXPECT_EQ(info(f.record, "CCC"), "0");
  }
}

TEST(GQStatistics, MeanDeviationAndCalledChromosomes) {
  Fixture f(3);
  f.sample(2, {-3, 0, -2});
  f.sample(2, {});
  f.sample(1, {0, -2});
  f.fill();
  make(GQSTAT_BUILDER, false, {"NCC", "CCC", "GQ_MEAN", "GQ_STDDEV"})->annotate(f.record, f.ctx);
  EXPECT_EQ(info(f.record, "NCC"), "1");
  EXPECT_EQ(info(f.record, "CCC"), "3");  // ploidy sum of the called samples, = AN
  EXPECT_EQ(info(f.record, "GQ_MEAN"), "20.00");
  EXPECT_EQ(info(f.record, "GQ_STDDEV"), "0.00");

  Fixture one(2);
  one.sample(2, {-3, 0, -2});
  one.sample(2, {});
  one.fill();
  make(GQSTAT_BUILDER, false, {"GQ_MEAN", "GQ_STDDEV"})->annotate(one.record, one.ctx);
  EXPECT_EQ(info(one.record, "GQ_MEAN"), "20.00");
  EXPECT_FALSE(hasInfo(one.record, "GQ_STDDEV"));
}

TEST(Coverage, PileupDepthMappingQualityAndMQ0) {
  Fixture f(1);
  TestRead q255{5, "10M", "AAAAAGAAAA", &f.groups[0]};
  TestRead q0{6, "10M", "AAAAAAAAAA", &f.groups[0]};
  TestRead q60{7, "10M", "AAAGAAAAAA", &f.groups[0]};
  TestRead before{0, "5M", "AAAAA", &f.groups[0]};  // ends before the site
  setMapq(q255, 255);
  setMapq(q0, 0);
  setMapq(q60, 60);
  std::vector<Read*> pile{&before.read, &q255.read, &q0.read, &q60.read};
  f.sample(2, {-3, 0, -2});
  f.ctx.pileup = &pile;
  f.fill();
  make(COVERAGE_BUILDER, false, {"DP", "MQ"})->annotate(f.record, f.ctx);
  make(MQZERO_BUILDER, false, {"MQ0"})->annotate(f.record, f.ctx);
  // 255 counts for depth but not for the mean; 0 counts for both.
  EXPECT_EQ(info(f.record, "DP"), "3");
  EXPECT_EQ(info(f.record, "MQ"), "42.43");
  EXPECT_EQ(info(f.record, "MQ0"), "1");

  // No read covers the site: nothing, MQ0 included.
  Fixture g(1);
  std::vector<Read*> none{&before.read};
  g.sample(2, {-3, 0, -2});
  g.ctx.pileup = &none;
  g.fill();
  make(COVERAGE_BUILDER, false, {"DP", "MQ", "QD"})->annotate(g.record, g.ctx);
  make(MQZERO_BUILDER, false, {"MQ0"})->annotate(g.record, g.ctx);
  for (const char* k : {"DP", "MQ", "QD", "MQ0"}) EXPECT_FALSE(hasInfo(g.record, k)) << k;

  // No evidence at all (joint genotyping): MQ0 is 0.
  Fixture h(1);
  h.sample(2, {-3, 0, -2});
  h.fill();
  make(MQZERO_BUILDER, false, {"MQ0"})->annotate(h.record, h.ctx);
  EXPECT_EQ(info(h.record, "MQ0"), "0");
}

TEST(Coverage, QualityByDepthAndAlleleSpecificForms) {
  struct Case {
    const char* label;
    std::vector<int> ad;  // pre-filled AD of the one het sample
    double absent0;       // log10 posterior of AC = 0
    const char* qd;
    const char* asqd;
  };
  const Case cases[] = {
      // Two alternate reads or more: the sample's depth counts.
      {"variant depth", {1, 3}, -2, "12.50", "5.00"},
      // One alternate read: DP fallback through the sample's AD total, and
      // an allele-specific denominator of 0 prints "." (never inf).
      {"fallback", {0, 1}, -2, "50.00", "."},
  };
  for (const Case& c : cases) {
    Fixture f(1);
    TestRead r{5, "10M", "AAAAAGAAAA", &f.groups[0]};
    std::vector<Read*> pile{&r.read};
    f.sample(2, {-3, 0, -2});
    f.fill();
    f.ctx.pileup = &pile;
    // AD as the genotype fields would have written it.
    f.record.removeFormat("S0", "AD");
    for (int v : c.ad) f.record.addFormat("S0", "AD", v);
    AlleleCountResult acr;
    acr.posteriors[0] = c.absent0;
    f.ctx.alleleCountResult = &acr;
    make(COVERAGE_BUILDER, false, {"QD", "AS_QD"})->annotate(f.record, f.ctx);
    EXPECT_EQ(info(f.record, "QD"), c.qd) << c.label;
    EXPECT_EQ(info(f.record, "AS_QD"), c.asqd) << c.label;
  }
}

TEST(Coverage, LongInsertionScalesTheDepthWithPileupAndReads) {
  // The same call with a 2-base and a 6-base insertion: factor 1 and 2.
  std::string qd[2];
  const char* alts[2] = {"AGG", "AGGGGGG"};
  for (int k = 0; k < 2; ++k) {
    Fixture f(1);
    f.ctx.ref = al("A");
    f.ctx.alts = {al(alts[k])};
    f.ctx.variantType = VARIANT_INDEL;
    TestRead a{5, "10M", "AAAAAAAAAA", &f.groups[0]}, b{5, "10M", "AAAAAAAAAA", &f.groups[0]},
        c{5, "10M", "AAAAAAAAAA", &f.groups[0]};
    std::vector<Read*> pile{&a.read, &b.read, &c.read};
    std::vector<ReadClip> clips(3);
    clips[0].read = &a.read;
    clips[1].read = &b.read;
    clips[2].read = &c.read;
    std::vector<double> rows{0, -2, -2, 0, -2, 0};  // ref, alt, alt
    f.ctx.pileup = &pile;
    f.ctx.reads = &clips;
    f.ctx.readAlleleLikelihoods = rows.data();
    f.sample(2, {-3, 0, -2});
    f.fill();
    make(COVERAGE_BUILDER, false, {"QD"})->annotate(f.record, f.ctx);
    qd[k] = info(f.record, "QD");
  }
  EXPECT_EQ(qd[0], "16.67");
  EXPECT_EQ(qd[1], "8.33");
}

TEST(Coverage, GvcfRawValuesAndHeaderNames) {
  Fixture f(1);
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<double> rows;
  for (int i = 0; i < 6; ++i) {
    reads.push_back(std::make_unique<TestRead>(5, "10M", "AAAAAGAAAA", &f.groups[0]));
    setMapq(*reads.back(), i < 5 ? 50 : 60);
    ReadClip c;
    c.read = &reads.back()->read;
    clips.push_back(c);
    rows.insert(rows.end(), i < 5 ? std::initializer_list<double>{0, -2, -2} : std::initializer_list<double>{-2, 0, -2});
  }
  f.ctx.alts = {al("A"), NON_REF_ALLELE};
  f.ctx.reads = &clips;
  f.ctx.readAlleleLikelihoods = rows.data();
  f.sample(2, {-3, 0, -2, -5, -5, -5});
  f.fill();
  std::unique_ptr<Annotator> a = make(COVERAGE_BUILDER, true, {"DP", "MQ", "AS_MQ"});
  EXPECT_TRUE(a->hasInfo("RAW_MQ") && a->hasInfo("AS_RAW_MQ") && a->formatNames.count("MIN_DP"));
  EXPECT_FALSE(a->hasInfo("MQ") || a->hasInfo("AS_MQ"));
  a->annotate(f.record, f.ctx);
  EXPECT_EQ(info(f.record, "DP"), "6");
  EXPECT_EQ(info(f.record, "RAW_MQ"), "16100.00");
  EXPECT_EQ(info(f.record, "AS_RAW_MQ"), "12500.000|3600.000|0.000");
  EXPECT_FALSE(hasInfo(f.record, "MQ"));

  // Outside GVCF mode the raw names turn back and MIN_DP gives way to QD.
  std::unique_ptr<Annotator> b = make(COVERAGE_BUILDER, false, {"RAW_MQ", "AS_RAW_MQ"}, {"MIN_DP"});
  EXPECT_TRUE(b->hasInfo("MQ") && b->hasInfo("AS_MQ") && b->hasInfo("QD"));
  EXPECT_FALSE(b->hasInfo("RAW_MQ") || b->hasInfo("AS_RAW_MQ") || b->formatNames.count("MIN_DP"));
}

TEST(Coverage, JointGenotypingCombinesRawValues) {
  struct Case {
    const char* label;
    const char* mqBefore;  // "" none
    const char* mq;
  };
  const Case cases[] = {
      {"raw values", "", "63.25"},  // sqrt(360000 / (100 - 10))
      {"MQ already there", "55.00", "55.00"},
  };
  for (const Case& c : cases) {
    Fixture f(3);
    f.ctx.alts = {al("A"), kDropped, al("C")};
    // 0/0 with MIN_DP 10; 0/C with DP 20; a no-call with MIN_DP.
    f.sample(2, {0, -5, -5, -5, -5, -5, -5, -5, -5, -5});
    f.sample(2, {-5, -5, -5, -5, -5, -5, 0, -5, -5, -5});
    f.sample(2, {});
    f.record.addInfo("DP", "%s", "100");
    f.record.addInfo("RAW_MQ", "%s", "360000.00");
    f.record.addInfo("AS_RAW_MQ", "%s", "1000|3600|7|4900");
    if (*c.mqBefore) f.record.addInfo("MQ", "%s", c.mqBefore);
    f.record.addFormat("S0", "MIN_DP", 10);
    f.record.addFormat("S1", "DP", 20);
    f.record.addFormat("S1", "AD", "%s", "10");
    f.record.addFormat("S1", "AD", "%s", "4");
    f.record.addFormat("S1", "AD", "%s", "1");
    f.record.addFormat("S2", "MIN_DP", 3);
    f.fill();
    make(COVERAGE_BUILDER, false, {"DP", "MQ", "AS_MQ", "QD"})->annotate(f.record, f.ctx);
    EXPECT_EQ(info(f.record, "MQ"), c.mq) << c.label;
    EXPECT_EQ(info(f.record, "DP"), "100") << c.label;  // kept, not recounted
    EXPECT_FALSE(hasInfo(f.record, "RAW_MQ") || hasInfo(f.record, "AS_RAW_MQ")) << c.label;
    for (int s = 0; s < 3; ++s) EXPECT_FALSE(f.has(s, "MIN_DP")) << c.label << " sample " << s;
    // Per kept alternate through the identity map: pieces 1 and 3.
    EXPECT_EQ(info(f.record, "AS_MQ"), "30.00,70.00") << c.label;
    // The het sample's two alternate reads or more: its AD total.
    EXPECT_EQ(info(f.record, "QD"), "3.33") << c.label;
  }
}

TEST(ExcessHet, ExactMidPValue) {
  EXPECT_EQ(excessHetPValue(10, 0, 0), 0.5);
  EXPECT_EQ(excessHetPValue(0, 0, 10), 0.5);
  // Four hets of 4 samples: het counts 0, 2, 4 weigh 1/8, 1, 1/3, so the
  // mid-p value is (1/6) / (35/24).
  EXPECT_NEAR(excessHetPValue(0, 4, 0), 4.0 / 35.0, 1e-15);
  EXPECT_EQ(excessHetPValue(0, 2000, 0), 0.0);  // underflows
}

TEST(Inbreeding, SampleCountsAndTheUnderflowText) {
  auto run = [](int n, std::vector<double> lik, std::vector<Allele> alts = {al("A")}) {
    auto f = std::make_unique<Fixture>(0);
    f->ctx.alts = alts;
    for (int i = 0; i < n; ++i) {
      f->header.addSample(("S" + std::to_string(i)).c_str());
      f->sample(2, lik);
    }
    f->fill();
    make(INBREEDING_BUILDER, false, {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"})->annotate(f->record, f->ctx);
    return f;
  };
  // Nine called samples: ExcessHet only.
  auto nine = run(9, {-3, 0, -2});
  EXPECT_TRUE(hasInfo(nine->record, "ExcessHet"));
  EXPECT_FALSE(hasInfo(nine->record, "InbreedingCoeff") || hasInfo(nine->record, "AS_InbreedingCoeff"));
  // Ten certain hom-refs: 0/0, kept as nan; the allele of frequency 0 prints ".".
  auto ten = run(10, {0, -400, -400});
  EXPECT_EQ(info(ten->record, "InbreedingCoeff"), "nan");
  EXPECT_EQ(info(ten->record, "AS_InbreedingCoeff"), ".");
  EXPECT_EQ(info(ten->record, "ExcessHet"), "3.0103");
  // A test result of exactly 0.
  auto many = run(2000, {-400, 0, -400});
  EXPECT_EQ(info(many->record, "ExcessHet"), "2147483647.0000");
  EXPECT_EQ(info(many->record, "InbreedingCoeff"), "-1.0000");
}
