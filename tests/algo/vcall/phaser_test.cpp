#include "algo/vcall/phaser.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Haps = std::vector<std::vector<int>>;

// A region's haplotypes (the first `ref` one marked) and its records, each
// added to the phaser the way a caller does: record first, then add.
struct Region {
  explicit Region(int count, int ref = 0) {
    for (int h = 0; h < count; ++h) haplotypes.push_back({"ACGT", 4, h == ref ? 1 : 0});
  }
  // A SNP at 0-based pos whose first alternate is carried by `carriers`;
  // every other haplotype carries the reference.
  void snp(Phaser& p, uint32_t pos, const std::vector<int>& carriers, const char* gt = "0/1",
           std::vector<Allele> alts = {{"T", 1, 0}}) {
    VCFRecord r;
    r.chrom = "chr1";
    r.pos = pos;
    r.ref = {"A", 1, 0};
    r.alts = alts;
    r.addFormat("S1", "GT", "%s", gt);
    records.push_back(r);
    Haps lists(2);
    for (int h = 0; h < int(haplotypes.size()); ++h) {
      bool carries = false;
      for (int c : carriers) carries |= c == h;
      lists[carries ? 1 : 0].push_back(h);
    }
    p.add(alts, lists);
  }
  std::string fmt(size_t i, const char* key) const {
    const auto& v = records[i].getFormat("S1", key);
    return v.empty() ? "-" : v[0];
  }
  std::vector<Allele> haplotypes;
  std::vector<VCFRecord> records;
};

TEST(BuggyPhaser, SameAndComplementaryCarriers) {
  Region r(4);
  BuggyPhaser p(&r.haplotypes, &r.records);
  r.snp(p, 99, {1, 2});    // V1
  r.snp(p, 149, {1, 2});   // V2: same haplotypes
  r.snp(p, 199, {3});      // V3: the other one
  p.phase("S1");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.fmt(i, "PID"), "100_A_T") << i;
  EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
  EXPECT_EQ(r.fmt(1, "PGT"), "0|1");
  EXPECT_EQ(r.fmt(2, "PGT"), "1|0");
  EXPECT_EQ(p.spanTotal, 100);
}

TEST(BuggyPhaser, WhichVariantsTakePart) {
  Region r(4);
  BuggyPhaser p(&r.haplotypes, &r.records);
  r.snp(p, 9, {1, 2});
  // Two real alternates: not phased.
  r.snp(p, 19, {1, 2}, "1/2", {{"T", 1, 0}, {"G", 1, 0}});
  // A real alternate beside <NON_REF>, and one beside a dropped alternate.
  r.snp(p, 29, {1, 2}, "0/1", {{"T", 1, 0}, NON_REF_ALLELE});
  r.snp(p, 39, {1, 2}, "0/1", {{"T", 0, 0}, {"T", 1, 0}});
  // On every non-reference haplotype: cis with everything (a hom-alt call
  // reads "0|1").
  r.snp(p, 49, {1, 2, 3}, "1/1");
  p.phase("S1");
  EXPECT_EQ(r.fmt(1, "PGT"), "-");
  for (size_t i : {0, 2, 4}) {
    EXPECT_EQ(r.fmt(i, "PGT"), "0|1") << i;
    EXPECT_EQ(r.fmt(i, "PID"), "10_A_T") << i;
  }
  // The dropped alternate shifts the carriers to list 2, absent here: the
  // variant then looks carried by nobody, also the all-zero pattern.
  EXPECT_EQ(r.fmt(3, "PGT"), "0|1");
  EXPECT_EQ(p.spanTotal, 40);
}

TEST(BuggyPhaser, ConflictLeavesRegionUnphased) {
  Region r(4);
  BuggyPhaser p(&r.haplotypes, &r.records);
  r.snp(p, 9, {1, 2});     // A
  r.snp(p, 19, {2});       // B: unrelated to A
  r.snp(p, 29, {1, 2, 3}); // C: linked to A first, then to B, already grouped
  p.phase("S1");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.fmt(i, "PID"), "-") << i;
    EXPECT_EQ(r.fmt(i, "PGT"), "-") << i;
  }
  EXPECT_EQ(p.spanTotal, 0);
}

TEST(BuggyPhaser, SpanTotalPerPhaseSet) {
  Region r(4);
  BuggyPhaser p(&r.haplotypes, &r.records);
  r.snp(p, 100, {1});
  r.snp(p, 110, {2});
  r.snp(p, 130, {1});
  r.snp(p, 170, {2});
  p.phase("S1");
  EXPECT_EQ(r.fmt(0, "PID"), "101_A_T");
  EXPECT_EQ(r.fmt(1, "PID"), "111_A_T");
  EXPECT_EQ(r.fmt(2, "PID"), "101_A_T");
  EXPECT_EQ(p.spanTotal, 30 + 60);
}

TEST(GraphPhaser, ExactDecomposition) {
  Region r(3);
  GraphPhaser p(&r.haplotypes, &r.records);
  r.snp(p, 99, {1});
  r.snp(p, 149, {2});
  p.phase("S1");
  EXPECT_EQ(r.fmt(0, "PID"), "100_150");
  EXPECT_EQ(r.fmt(1, "PID"), "100_150");
  EXPECT_EQ(r.fmt(0, "PGT"), "0|1");
  EXPECT_EQ(r.fmt(1, "PGT"), "1|0");
  EXPECT_EQ(p.spanTotal, 50);
}

TEST(GraphPhaser, NothingWritten) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<int>, const char*>> vars;
  } cases[] = {
      {"one variant", {{{1}, "0/1"}}},
      {"no-call", {{{1}, "0/1"}, {{2}, "./."}}},
      {"half no-call", {{{1}, "0/1"}, {{2}, "./1"}}},
      {"inexact", {{{1}, "1/1"}, {{1}, "0/1"}}},
  };
  for (const Case& c : cases) {
    Region r(3);
    GraphPhaser p(&r.haplotypes, &r.records);
    uint32_t pos = 10;
    for (const auto& [carriers, gt] : c.vars) r.snp(p, pos += 10, carriers, gt);
    p.phase("S1");
    for (size_t i = 0; i < r.records.size(); ++i) EXPECT_EQ(r.fmt(i, "PGT"), "-") << c.name;
    EXPECT_EQ(p.spanTotal, 0) << c.name;
  }
}

TEST(GraphPhaser, Solve) {
  std::vector<int> x;
  // Duplicate-free but dependent patterns: the normal matrix is singular.
  EXPECT_EQ(GraphPhaser::solve({{1, 0, 0, 1}, {0, 1, 1, 0}, {1, 1, 1, 1}}, {1, 1, 1, 1}, x), 0);
  // The only solution needs -1 copies of the first pattern.
  EXPECT_EQ(GraphPhaser::solve({{1, 0}, {1, 1}}, {0, 1}, x), 2);
  EXPECT_EQ(GraphPhaser::solve({{1, 0}, {0, 1}}, {2, 1}, x), 1);
  EXPECT_EQ(x, (std::vector<int>{2, 1}));
  // Least squares lands between integers: not exact.
  EXPECT_EQ(GraphPhaser::solve({{1, 1}}, {1, 2}, x), 2);
}

TEST(GraphPhaser, CallerInvariantsAreFatal) {
  Region r(3);
  GraphPhaser p(&r.haplotypes, &r.records);
  const std::vector<Allele> one = {{"T", 1, 0}};
  r.records.emplace_back();
  EXPECT_THROW(p.add(one, Haps{{0}, {1}, {2}}), std::logic_error);  // more lists than alleles
  GraphPhaser q(&r.haplotypes, &r.records);
  EXPECT_THROW(q.add(one, Haps{{0}, {3}}), std::logic_error);  // no such haplotype
  GraphPhaser s(&r.haplotypes, &r.records);
  EXPECT_THROW(s.add(one, Haps{{0, 1}, {1, 2}}), std::logic_error);  // one haplotype, two alleles
  // A record without the sample's GT.
  GraphPhaser t(&r.haplotypes, &r.records);
  t.add(one, Haps{{0}, {1, 2}});
  r.records.emplace_back();
  t.add(one, Haps{{0, 1}, {2}});
  EXPECT_THROW(t.phase("S1"), std::logic_error);
}

}  // namespace
