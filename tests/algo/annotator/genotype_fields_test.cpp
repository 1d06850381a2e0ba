// The site and genotype fields of a call, the allele choice of a likelihood
// row and the fragment window of a read.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotation_context.h"
#include "readdata/bam/merged_header.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "algo/annotator/annotation_fixture.h"
#include "test_tmp.h"

namespace {

using namespace annot_test;

// The record's line must be valid VCF to bcftools.
void expectValidVcf(Fixture& f) {
  // A fatal assertion in this helper returns from the helper alone: the calling test goes on with
  // its next statement, although it is already marked as failed.
  ASSERT_EQ(system("bcftools --version >/dev/null 2>&1"), 0) << "bcftools missing (scripts/install-deps.sh)";
  qv_test::ScopedTempDir dir("qv_gtf_");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("r.vcf");
  VCFHeader h = f.header;
  h.addLine("contig", "<ID=chr1,length=1000>");
  for (const char* id : {"GT", "PL", "GQ", "AD", "DP"}) h.addStandardFormat(id);
  h.addFormat("PGT", "1", "String", "\"Physical phasing haplotype information\"");
  h.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
  {
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    ASSERT_TRUE(out);
    h.write(out.get());
    f.record.print(out.get(), h.samples);
    // Closing by hand makes a write error visible and finishes the file before bcftools opens the
    // same path.
    ASSERT_EQ(out->close(), 0);
  }
  EXPECT_EQ(system(("bcftools view " + path + " >/dev/null 2>&1").c_str()), 0) << path;
}

// Likelihoods are log10 values in the order 0/0, 0/1, 1/1 (0, 1 for a haploid), and the three
// texts are what the fields must read after fill().
struct PLCase {
  const char* label;
  int ploidy;
  std::vector<double> lik;
  const char* gt;
  const char* pl;  // "" : none
  const char* gq;  // "" : none
};

// PL is 10 times the distance of a log10 likelihood below the best one, and GQ is the second
// smallest PL, cut to 99. {-3, 0, -2} gives 30,0,20 and GQ 20; {-30, -12, 0} gives 300,120,0,
// whose 120 is written as 99. An infinite or NaN entry beside a finite best becomes 2147483647,
// the largest 32-bit int.
TEST(GenotypeFields, DiploidAndHaploidCalls) {
  const PLCase cases[] = {
      {"hom ref", 2, {0, -1, -3}, "0/0", "0,10,30", "10"},
      {"het", 2, {-3, 0, -2}, "0/1", "30,0,20", "20"},
      {"hom alt, GQ capped", 2, {-30, -12, 0}, "1/1", "300,120,0", "99"},
      {"flat", 2, {0, 0, 0}, "./.", "", ""},
      {"no likelihoods", 2, {}, "./.", "", ""},
      {"haploid no likelihoods", 1, {}, ".", "", ""},
      {"haploid alt", 1, {-2, 0}, "1", "20,0", "20"},
      {"minus infinity everywhere", 2, {-kInf, -kInf, -kInf}, "./.", "", ""},
      {"NaN everywhere", 2, {kNaN, kNaN, kNaN}, "./.", "", ""},
      {"one finite", 2, {-kInf, 0, kNaN}, "0/1", "2147483647,0,2147483647", "99"},
  };
  for (const PLCase& c : cases) {
    Fixture f(1);
    f.sample(c.ploidy, c.lik);
    f.fill();
    EXPECT_EQ(f.fmt(0, "GT"), c.gt) << c.label;
    EXPECT_EQ(f.fmt(0, "PL"), c.pl) << c.label;
    EXPECT_EQ(f.fmt(0, "GQ"), c.gq) << c.label;
    // A dot in the expected GT marks a no-call. Its likelihoods must be emptied too, and with the
    // one sample uncalled there is no GQ to average, so the mean is NaN.
    if (std::string(c.gt).find('.') != std::string::npos) {
      EXPECT_TRUE(f.ctx.genotypes[0].likelihoods.empty()) << c.label;
      EXPECT_TRUE(std::isnan(f.ctx.gqMean)) << c.label;
    }
    EXPECT_FALSE(f.has(0, "AD") || f.has(0, "DP")) << c.label;  // no evidence given
    expectValidVcf(f);
  }
}

TEST(GenotypeFields, SiteColumns) {
  Fixture f(1);
  f.ctx.alts = {al("A"), kDropped, al("C")};
  // Four alleles, the reference and the dropped one included, make 4 * 5 / 2 = 10 diploid
  // genotypes: the vector follows the caller's allele list, not the written one.
  f.sample(2, std::vector<double>(10, 0.0));
  f.ctx.fillSite(f.record);
  EXPECT_EQ(f.record.chrom, "chr1");
  EXPECT_EQ(f.record.pos, 10u);
  EXPECT_EQ(f.record.end, 11u);
  ASSERT_EQ(f.record.alts.size(), 2u);
  EXPECT_EQ(f.record.alts[1].bases[0], 'C');
  EXPECT_EQ(f.record.qual, 50);
  EXPECT_TRUE(f.record.getInfo("SVTYPE").empty());

  Fixture b(1);
  b.ctx.variantType = VARIANT_SYMBOLIC;
  b.ctx.alts = {al("G]chr1:100]")};
  b.sample(2, {-3, 0, -2});
  b.fill();
  ASSERT_EQ(b.record.getInfo("SVTYPE").size(), 1u);
  EXPECT_EQ(b.record.getInfo("SVTYPE")[0], "BND");
  expectValidVcf(b);
}

TEST(GenotypeFields, ReferenceOnlySiteWritesGTAndDP) {
  Fixture f(1);
  f.ctx.variantType = 0;
  // Flat likelihoods like these give ./. at a variant site. With variantType 0 the sample is
  // called 0/0 and keeps its likelihoods.
  f.sample(2, {0, 0, 0});
  TestRead r(5, "10M", "AAAAAGAAAA", &f.groups[0]);
  std::vector<ReadClip> reads(1);
  reads[0].read = &r.read;
  const double rows[] = {0, -1};
  f.ctx.reads = &reads;
  f.ctx.readAlleleLikelihoods = rows;
  f.fill();
  EXPECT_EQ(f.fmt(0, "GT"), "0/0");
  EXPECT_EQ(f.fmt(0, "DP"), "1");
  EXPECT_FALSE(f.has(0, "PL") || f.has(0, "GQ") || f.has(0, "AD"));
  EXPECT_FALSE(f.ctx.genotypes[0].likelihoods.empty());
  expectValidVcf(f);
}

TEST(GenotypeFields, FlatSampleAtVariantSiteGetsNothingButNoCall) {
  Fixture f(2);
  f.sample(2, {0, 0, 0});
  f.sample(2, {-3, 0, -2});
  // The read group ties r0 to S0 and r1 to S1. S0 does have a read that favours the reference, so
  // its missing AD and DP come from the no-call, not from a lack of reads.
  TestRead r0(5, "10M", "AAAAAGAAAA", &f.groups[0]), r1(5, "10M", "AAAAAAAAAA", &f.groups[1]);
  std::vector<ReadClip> reads(2);
  reads[0].read = &r0.read;
  reads[1].read = &r1.read;
  const double rows[] = {0, -1, -1, 0};
  f.ctx.reads = &reads;
  f.ctx.readAlleleLikelihoods = rows;
  f.fill();
  EXPECT_EQ(f.fmt(0, "GT"), "./.");
  EXPECT_FALSE(f.has(0, "PL") || f.has(0, "GQ") || f.has(0, "AD") || f.has(0, "DP"));
  EXPECT_EQ(f.fmt(1, "AD"), "0,1");
  EXPECT_EQ(f.fmt(1, "DP"), "1");
  expectValidVcf(f);
}

TEST(GenotypeFields, GQStatistics) {
  struct Case {
    std::vector<std::vector<double>> samples;
    double mean, sd;  // NaN: undefined
  };
  // The statistics use GQ before the cut to 99. The first case has 10, 20 and 120: the mean is 150
  // / 3 = 50, and the deviations -40, -30 and 70 give sqrt(7400 / 2) = 60.83, so the divisor is n
  // - 1. One called sample has a mean but no deviation.
  const Case cases[] = {
      {{{0, -1, -3}, {0, -2, -5}, {0, -12, -30}}, 50, 60.83},
      {{{0, -1, -3}, {}}, 10, kNaN},
      {{{}, {0, 0, 0}}, kNaN, kNaN},
      {{}, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    Fixture f(int(c.samples.size()));
    for (const auto& s : c.samples) f.sample(2, s);
    f.fill();
    if (std::isnan(c.mean)) {
      EXPECT_TRUE(std::isnan(f.ctx.gqMean));
    } else {
      EXPECT_DOUBLE_EQ(f.ctx.gqMean, c.mean);
    }
    if (std::isnan(c.sd)) {
      EXPECT_TRUE(std::isnan(f.ctx.gqStdDev));
    } else {
      EXPECT_NEAR(f.ctx.gqStdDev, c.sd, 0.005);
    }
    if (c.samples.size() == 3) {
      EXPECT_EQ(f.fmt(2, "GQ"), "99");
    }
  }
}

TEST(GenotypeFields, SingleConsideredGenotypeDoesNotOverflowTheStatistics) {
  Fixture f(3);
  // The two other genotypes are impossible, so the uncut GQ is 2147483647. Three of these sum to
  // 6442450941, more than a 32-bit total can hold.
  for (int i = 0; i < 3; ++i) f.sample(2, {0, -kInf, -kInf});
  f.fill();
  EXPECT_EQ(f.fmt(0, "GQ"), "99");
  EXPECT_DOUBLE_EQ(f.ctx.gqMean, 2147483647.0);
  EXPECT_NEAR(f.ctx.gqStdDev, 0, 1e-3);
}

TEST(GenotypeFields, DroppedAlleleUsesCompactIndexes) {
  Fixture f(1);
  f.ctx.alts = {al("A"), kDropped, al("C")};
  // Genotypes in order 0/0 0/1 1/1 0/2 1/2 2/2 0/3 1/3 2/3 3/3; 0/2 is the
  // best of all but holds the dropped allele, so 0/3 wins.
  f.sample(2, {-5, -4, -6, 0, -3, -3, -1, -7, -8, -9});
  f.fill();
  EXPECT_EQ(f.fmt(0, "GT"), "0/2");
  // Without the genotypes that hold allele 2, the values -5, -4, -6, -1, -7, -9 remain; 10 times
  // their distance from -1 gives these six.
  EXPECT_EQ(f.fmt(0, "PL"), "40,30,50,0,60,80");
  EXPECT_EQ(f.fmt(0, "GQ"), "30");
  // The counts keep the caller's indexing: reference, A, the dropped allele, C. C is therefore
  // counted at 3 although GT calls it 2.
  ASSERT_EQ(f.ctx.calledAlleleCounts[0].size(), 4u);
  EXPECT_EQ(f.ctx.calledAlleleCounts[0][3], 1);
  expectValidVcf(f);
}

TEST(GenotypeFields, TriploidGenotypeText) {
  Fixture f(1);
  f.ctx.alts = {al("A"), al("C")};
  std::vector<double> lik(10, -5);  // ploidy 3 over three alleles: 10 genotypes
  lik[4] = 0;                       // 0/0/0 0/0/1 0/1/1 1/1/1 0/0/2
  f.sample(3, lik);
  f.fill();
  EXPECT_EQ(f.fmt(0, "GT"), "0/0/2");
}

// The genotype count is C(alts + ploidy, ploidy): 13 alternates make 14 * 15 / 2 = 105 diploid
// genotypes, 7 make C(10, 3) = 120 triploid ones. Evidence brings PL back for the diploid 105 but
// not for the triploid 120.
TEST(GenotypeFields, PLLimitDependsOnPloidyAndEvidence) {
  struct Case {
    int ploidy, alts;
    bool evidence;
    bool wantPL;
  };
  const Case cases[] = {
      {2, 12, false, true},  // 91 genotypes
      {2, 13, false, false}, // 105
      {2, 13, true, true},
      {3, 7, true, false},   // 120
      {3, 6, false, true},   // 84
  };
  static const char* bases[] = {"A", "C", "T", "AA", "AC", "AG", "AT", "CA", "CC", "CG", "CT", "GA", "GC"};
  for (const Case& c : cases) {
    Fixture f(1);
    f.ctx.alts.clear();
    for (int i = 0; i < c.alts; ++i) f.ctx.alts.push_back(al(bases[i]));
    GenotypeIndex gi(c.alts, c.ploidy);
    int n = 0;
    for (; gi.index >= 0; gi.next()) ++n;
    std::vector<double> lik(size_t(n), -2);
    lik[1] = 0;
    f.sample(c.ploidy, lik);
    std::vector<Read*> pileup;
    // An empty pileup is enough: evidence here means that the pointer is set, not that there are
    // reads.
    if (c.evidence) f.ctx.pileup = &pileup;
    f.fill();
    EXPECT_EQ(f.has(0, "PL"), c.wantPL) << c.ploidy << " " << c.alts;
    if (c.wantPL) {
      EXPECT_EQ(f.record.getFormat("S0", "PL").size(), size_t(n));
    }
    EXPECT_EQ(f.fmt(0, "GQ"), "20");
  }
}

// AD and DP by kind of evidence. Reads: S0 shows G (ref) at 10, A (alt), T,
// a deletion over 10, and a read of sample 1.
struct Evidence {
  // Must stay the first member: members are built in declaration order, and the reads below take
  // addresses of the fixture's read groups.
  Fixture f{2};
  TestRead ref{5, "10M", "AAAAAGAAAA", &f.groups[0]};
  TestRead alt{6, "10M", "AAAAAAAAAA", &f.groups[0]};
  TestRead other{7, "10M", "AAATAAAAAA", &f.groups[0]};
  // Matches 8 and 9, then deletes [10, 13), so it spans the site without showing a base there.
  TestRead del{8, "2M3D5M", "AAAAAAA", &f.groups[0]};
  TestRead s1{9, "10M", "GGGGGGGGGG", &f.groups[1]};
  std::vector<Read*> pileup{&ref.read, &alt.read, &other.read, &del.read, &s1.read};
  std::vector<ReadClip> clips;
  // Rows: ref favoured; alt favoured; tie (margin 0); alt by 0.1; NaN.
  std::vector<double> rows{0, -1, -1, 0, -1, -1, -0.1, 0, kNaN, 0};
  explicit Evidence(int ploidy) {
    // The order must match rows, which holds two values per read: clip i goes with rows[2 * i] and
    // rows[2 * i + 1].
    for (Read* r : std::vector<Read*>{&ref.read, &alt.read, &other.read, &del.read, &s1.read}) {
      ReadClip c;
      c.read = r;
      clips.push_back(c);
    }
    f.sample(ploidy, ploidy == 2 ? std::vector<double>{-3, 0, -2} : std::vector<double>{-3, 0, -2, -4});
    f.sample(ploidy, ploidy == 2 ? std::vector<double>{0, -1, -3} : std::vector<double>{0, -1, -3, -4});
  }
};

TEST(GenotypeFields, DepthAndAlleleDepthByEvidence) {
  struct Case {
    const char* label;
    int ploidy;
    bool pileup, reads;
    const char* ad0;
    const char* dp0;
    const char* ad1;
    const char* dp1;
  };
  const Case cases[] = {
      // Pileup bases: G, A, T (depth only), a deletion (nothing).
      {"pileup only", 2, true, false, "1,1", "3", "1,0", "1"},
      // Rows: only the first two favour an allele by more than 0.2.
      {"reads only", 2, false, true, "1,1", "2", "0,0", "0"},
      {"both, diploid: every read of the sample", 2, true, true, "1,1", "4", "0,0", "1"},
      {"both, triploid: bases at the site", 3, true, true, "1,1", "3", "0,0", "1"},
  };
  // With rows present, AD counts the reads that favour an allele, even beside a pileup. DP from
  // both sources depends on ploidy: the diploid S0 gets all four of its reads, the triploid one
  // the three that show a base at 10.
  for (const Case& c : cases) {
    Evidence e(c.ploidy);
    if (c.pileup) e.f.ctx.pileup = &e.pileup;
    if (c.reads) {
      e.f.ctx.reads = &e.clips;
      e.f.ctx.readAlleleLikelihoods = e.rows.data();
    }
    e.f.fill();
    EXPECT_EQ(e.f.fmt(0, "AD"), c.ad0) << c.label;
    EXPECT_EQ(e.f.fmt(0, "DP"), c.dp0) << c.label;
    EXPECT_EQ(e.f.fmt(1, "AD"), c.ad1) << c.label;
    EXPECT_EQ(e.f.fmt(1, "DP"), c.dp1) << c.label;
    expectValidVcf(e.f);
  }
}

TEST(GenotypeFields, PhasedHomAltWithoutEvidence) {
  struct Case {
    std::vector<double> lik;
    const char* pgt;
  };
  const Case cases[] = {
      {{-30, -12, 0}, "1|1"},
      {{-3, 0, -2}, "0|1"},
  };
  for (const Case& c : cases) {
    Fixture f(1);
    f.sample(2, c.lik);
    // The phasing has to be in the record before fill(), which fits it to the call: 0|1 becomes
    // 1|1 for 1/1 and stays for 0/1.
    f.record.addFormat("S0", "PGT", "%s", "0|1");
    f.fill();
    EXPECT_EQ(f.fmt(0, "PGT"), c.pgt);
    EXPECT_FALSE(f.has(0, "AD") || f.has(0, "DP"));
    expectValidVcf(f);
  }
}

TEST(AlleleChoice, BestKeptAndBestAllele) {
  const std::vector<Allele> plain = {al("A")};
  const std::vector<Allele> dropped = {al("A"), kDropped, al("C")};
  // kept and any are indexes into row: 0 is the reference and i + 1 is alternate i, dropped ones
  // included. -1 means no choice, which bestAllele also returns when a dropped allele wins.
  struct Case {
    const char* label;
    const std::vector<Allele>* alts;
    std::vector<double> row;
    int kept, any;
    double margin;  // after bestKeptAllele; NaN: untouched
  };
  const Case cases[] = {
      {"NaN first", &plain, {kNaN, 0}, -1, -1, kNaN},
      {"tie keeps the earlier", &plain, {-1, -1}, 0, 0, 0},
      {"alt best", &plain, {-3, -1}, 1, 1, 2},
      {"dropped best", &dropped, {-5, -2, 0, -1}, 3, -1, 1},
      {"kept best", &dropped, {-5, 0, -4, -1}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    double m = 123;
    EXPECT_EQ(bestKeptAllele(*c.alts, c.row.data(), m), c.kept) << c.label;
    if (std::isnan(c.margin)) {
      EXPECT_EQ(m, 123) << c.label;
    } else {
      EXPECT_DOUBLE_EQ(m, c.margin) << c.label;
    }
    double m2 = 123;
    EXPECT_EQ(bestAllele(*c.alts, c.row.data(), m2), c.any) << c.label;
  }
  double m = 0;
  bestAllele(dropped, std::vector<double>{-5, -2, 0, -1}.data(), m);
  EXPECT_DOUBLE_EQ(m, 1);  // margin from the full scan
}

TEST(ReadFragment, ClipToFragment) {
  // The SAM flag bits are 0x1 paired, 0x8 mate unmapped, 0x10 reverse and 0x20 mate reverse. A
  // forward read with a reverse mate ends at pos + isize, 100 + 40 = 140; a reverse read with a
  // forward mate begins at mpos, 120. In the remaining cases the window just shrinks to the read.
  struct Case {
    const char* label;
    uint16_t flag;
    uint32_t pos, mpos;
    int32_t isize;
    uint32_t wantBegin, wantEnd;
  };
  // The read covers [100, 150); the window starts as [0, 4294967295).
  const Case cases[] = {
      {"long fragment: clamp only", 0x1 | 0x20, 100, 110, 150, 100, 150},
      {"forward, short fragment", 0x1 | 0x20, 100, 100, 40, 100, 140},
      {"reverse, mate starts inside", 0x1 | 0x10, 100, 120, -40, 120, 150},
      {"reverse, negative size passes", 0x1 | 0x10, 100, 90, -300, 100, 150},
      {"forward, negative size", 0x1 | 0x20, 100, 200, -60, 100, 150},
      {"same strand", 0x1, 100, 100, 40, 100, 150},
      {"mate unmapped", 0x1 | 0x8 | 0x20, 100, 100, 40, 100, 150},
      {"unpaired", 0x20, 100, 100, 40, 100, 150},
      {"zero size", 0x1 | 0x20, 100, 100, 0, 100, 150},
  };
  for (const Case& c : cases) {
    Read r;
    r.flag = c.flag;
    r.pos = c.pos;
    r.end = c.pos + 50;
    r.mpos = c.mpos;
    r.isize = c.isize;
    uint32_t b = 0, e = 4294967295u;
    clipToFragment(r, b, e);
    EXPECT_EQ(b, c.wantBegin) << c.label;
    EXPECT_EQ(e, c.wantEnd) << c.label;
  }
}

TEST(ReadFragment, OffsetAtSite) {
  ReadGroup rg;
  TestRead r(100, "3S4M2D3M1I2M", "SSSACGTTTGIAA", &rg);
  struct Case {
    uint32_t pos;
    int32_t off;
  };
  // Blocks: M [100,104) at offset 3, D [104,106), M [106,109) at 7, I, M [109,111) at 11.
  const Case cases[] = {{99, -1}, {100, 3}, {103, 6}, {104, -1}, {105, -1}, {106, 7}, {108, 9},
                        {109, 11}, {110, 12}, {111, -1}};
  // Position 109 gives 11, not 10, because the inserted base takes offset 10 without a reference
  // position. 104 and 105 fall in the deletion, 99 and 111 outside the read.
  for (const Case& c : cases) EXPECT_EQ(readOffsetAt(r.read, c.pos, 1), c.off) << c.pos;
  // A short forward fragment ends the window.
  r.read.flag = 0x1 | 0x20;
  r.read.isize = 7;
  r.read.mpos = 100;
  EXPECT_EQ(readOffsetAt(r.read, 106, 1), 7);
  // The fragment ends at 100 + 7 = 107. The match block runs on to 109, so without the narrowing
  // this position would give offset 8.
  EXPECT_EQ(readOffsetAt(r.read, 107, 1), -1);
}

}  // namespace
