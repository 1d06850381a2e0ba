#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/allele_count.h"
#include "algo/vcall/hap_caller.h"

namespace {

TEST(HapCallerOptions, KmerSizeLists) {
  struct Case {
    const char* value;
    bool ok;
    std::vector<int32_t> sizes;
  } cases[] = {
      {"+40", true, {10, 25, 40}}, {"15,0x20", true, {15, 32}}, {"8,", true, {8}},     {"010", true, {8}},
      {"15x", false, {}},          {"", false, {}},             {"10,,25", false, {}}, {",", false, {}},
      {"0", false, {}},            {"+", false, {}},            {"-5", false, {}},     {"+7,x", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> sizes = {10, 25};
    EXPECT_EQ(parseKmerSizes(sizes, c.value), c.ok) << c.value;
    if (c.ok) EXPECT_EQ(sizes, c.sizes) << c.value;
    else EXPECT_EQ(sizes, (std::vector<int32_t>{10, 25})) << c.value << " changed the list";
  }
}

TEST(HapCallerOptions, VariantTypeLists) {
  const struct {
    const char* value;
    int32_t mask;
  } cases[] = {
      {"SNP,Indel", 3}, {"snp,indel", 3}, {"bnd", 8}, {"snp,bnd", 9}, {"sv", 0},
      {"", 0},          {"snp,,INDEL,", 3}, {"snps", 0}, {"indel,sv,BND", 10},
  };
  for (const auto& c : cases) {
    // Each value starts again from an empty mask.
    int32_t mask = 0x7f;
    parseVarType(mask, c.value);
    EXPECT_EQ(mask, c.mask) << c.value;
  }
}

TEST(HapCallerOptions, DerivedMaxAltAlleles) {
  EXPECT_EQ(deriveMaxAltAlleles(1), 999999);
  EXPECT_EQ(deriveMaxAltAlleles(2), 1412);
  EXPECT_EQ(deriveMaxAltAlleles(3), 179);
  EXPECT_EQ(deriveMaxAltAlleles(10), 12);
}

TEST(HapCallerOptions, PhmmParam) {
  std::map<std::string, double> m;
  ASSERT_TRUE(parsePhmmParam("a=1,b=2,", m));
  EXPECT_EQ(m, (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(parsePhmmParam("a=1,a=3.5", m));
  EXPECT_EQ(m.at("a"), 3.5);
  for (const char* bad : {"a=1,b", "a=", "a=1x", "=", "a=1,,b=2"}) EXPECT_FALSE(parsePhmmParam(bad, m)) << bad;
}

TEST(HapCallerTable, Rows) {
  RefLikelihoodTable t;
  buildRefLikelihoodTable(t, 2);
  ASSERT_EQ(t.rows.size(), 513u);
  EXPECT_NEAR(t.row(256)[0], -1.3733814532412263e-05, 1e-15);
  EXPECT_DOUBLE_EQ(t.row(256)[2], -4.5);
  // Row q: a matching base; the heterozygous value mixes both ends.
  const double c = std::log10(1 - std::pow(10.0, -3.0)), w = -3.0 - std::log10(3.0);
  EXPECT_DOUBLE_EQ(t.row(30)[0], c);
  EXPECT_DOUBLE_EQ(t.row(30)[2], w);
  EXPECT_NEAR(t.row(30)[1], std::log10((std::pow(10, c) + std::pow(10, w)) / 2), 1e-3);
  for (int q : {0, 30, 255}) EXPECT_EQ(t.row(257 + q), t.row(q));

  RefLikelihoodTable h;
  buildRefLikelihoodTable(h, 1);
  EXPECT_EQ(h.row(30).size(), 2u);
  ASSERT_EQ(h.row(257 + 30).size(), 3u);  // haploid samples are scanned with diploid rows
  EXPECT_DOUBLE_EQ(h.row(257 + 30)[0], c);
  EXPECT_DOUBLE_EQ(h.row(257 + 30)[2], w);
}

TEST(HapCallerTracks, StoreDropAndDepthEstimate) {
  PositionTrack<int32_t> t;
  t.clear(100);
  std::vector<int32_t> v(50, 7);
  t.store(120, 170, v.data());
  EXPECT_EQ(t.size(), 70u);
  EXPECT_EQ(t.at(110), 0);
  EXPECT_EQ(t.at(120), 7);
  EXPECT_EQ(t.at(170), 0);
  // A later store covers exactly up to its end.
  t.store(130, 140, v.data());
  EXPECT_EQ(t.size(), 40u);
  t.dropBefore(125);
  EXPECT_EQ(t.base(), 125u);
  EXPECT_EQ(t.at(124), 0);
  EXPECT_EQ(t.at(125), 7);
  t.dropBefore(10);  // not after the base: nothing
  EXPECT_EQ(t.base(), 125u);

  // Depth 10 everywhere except a dip of 4 over 20 positions: the smallest
  // moving average (window 10) is 4, and partial dips round up.
  PositionTrack<int32_t> d;
  d.clear(0);
  std::vector<int32_t> depth(300, 10);
  for (int i = 100; i < 120; ++i) depth[size_t(i)] = 4;
  d.store(0, 300, depth.data());
  EXPECT_EQ(depthEstimate(d, 10, 50, 200), 4);
  EXPECT_EQ(depthEstimate(d, 10, 150, 200), 10);
  depth[100] = 5;
  for (int i = 101; i < 120; ++i) depth[size_t(i)] = 10;
  d.store(0, 300, depth.data());
  EXPECT_EQ(depthEstimate(d, 10, 50, 200), 10);  // (95 + 9) / 10
  PositionTrack<int32_t> few;
  few.clear(0);
  few.store(0, 10, depth.data());
  EXPECT_EQ(depthEstimate(few, 10, 0, 10), 0);
}

TEST(HapCallerScan, Stretches) {
  using S = std::vector<std::pair<uint32_t, uint32_t>>;
  uint32_t mb = 0, me = 0;
  // Extension 100, regions of 300: 700 past the end.
  scanMargins(0, 5000, 100000, 100, 300, mb, me);
  EXPECT_EQ(mb, 0u);
  EXPECT_EQ(me, 5700u);
  EXPECT_EQ(scanStretches(0, 5000, mb, me, 0, 1000), (S{{0, 900}}));
  EXPECT_EQ(scanStretches(0, 5000, mb, me, 1000, 2000), (S{{900, 1900}}));
  EXPECT_EQ(scanStretches(0, 5000, mb, me, 4000, 5000), (S{{3900, 4900}, {4900, 5700}}));
  // A shard in mid-contig scans its front margin first; a wide profile
  // extension widens both margins; the end is capped at the contig.
  scanMargins(10000, 20000, 20500, 150, 300, mb, me);
  EXPECT_EQ(mb, 9850u);
  EXPECT_EQ(me, 20500u);
  EXPECT_EQ(scanStretches(10000, 20000, mb, me, 10000, 11000), (S{{9850, 9900}, {9900, 10900}}));
  EXPECT_EQ(scanStretches(10000, 20000, mb, me, 19000, 20000), (S{{18900, 19900}, {19900, 20500}}));
  // A one-window shard of 50 bases at 0.
  scanMargins(0, 50, 50, 100, 300, mb, me);
  EXPECT_EQ(scanStretches(0, 50, mb, me, 0, 50), (S{{0, 50}}));
}

TEST(HapCallerRegions, SplitToIntervals) {
  const TraversalItem items[] = {{"chr1", 0, 1000}, {"chr1", 1200, 5000}, {"chr2", 0, 800}};
  auto split = [&](int32_t item, Interval r) {
    std::vector<Interval> out;
    splitRegion(items, item, r, 300, out);
    std::string s;
    for (const Interval& iv : out) s += std::string(iv.contig) + ":" + std::to_string(iv.begin) + "-" + std::to_string(iv.end) + " ";
    return s;
  };
  EXPECT_EQ(split(1, {"chr1", 1300, 2000}), "chr1:1300-1600 chr1:1600-1900 chr1:1900-2000 ");
  EXPECT_EQ(split(1, {"chr1", 900, 1300}), "chr1:900-1000 chr1:1200-1300 ");
  EXPECT_EQ(split(1, {"chr1", 5000, 5100}), "");  // begins at the item's end
  EXPECT_EQ(split(2, {"chr1", 100, 200}), "");    // another contig
  EXPECT_EQ(split(-1, {"chr1", 100, 200}), "");
  EXPECT_EQ(split(2, {"chr2", 0, 300}), "chr2:0-300 ");
}

TEST(HapCallerRegions, GivenAlleles) {
  struct Case {
    const char* ref;
    const char* alt;
    bool ok;
    uint32_t pos;
    const char* trimmedRef;
    const char* trimmedAlt;
  } cases[] = {
      {"CTT", "CT", true, 100, "CT", "C"},      {"C", ".", true, 100, "C", ""},
      {"AC", "AG", true, 101, "C", "G"},        {"C", "<DEL>", true, 100, "C", ""},
      {"C", "*", true, 100, "C", ""},           {"C", "C", false, 0, "", ""},
      {"CAAAA", "C", false, 0, "", ""},  // reaches past the extended end
  };
  for (const Case& c : cases) {
    GivenAlleleMap m;
    EXPECT_EQ(addGivenRecord(100, c.ref, c.alt, 103, m), c.ok) << c.ref << ">" << c.alt;
    if (!c.ok) continue;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, c.pos);
    EXPECT_EQ(m.begin()->second[0].ref, c.trimmedRef);
    EXPECT_EQ(m.begin()->second[0].alt, c.trimmedAlt);
  }
  GivenAlleleMap m;
  ASSERT_TRUE(addGivenRecord(10, "A", "C,T,<NON_REF>", 50, m));
  ASSERT_EQ(m[10].size(), 2u);
  EXPECT_EQ(m[10][1].alt, "T");
}

TEST(HapCallerDebug, Dbgloc) {
  auto level = [](const char* c, uint32_t b, uint32_t e) { return dbglocLevel(Interval{c, b, e}); };
  readDebugRegions("chr1:1001-2000#6");
  EXPECT_EQ(level("chr1", 999, 1000), 0);
  EXPECT_EQ(level("chr1", 990, 1001), 6);
  EXPECT_EQ(level("chr1", 1999, 2100), 6);
  EXPECT_EQ(level("chr1", 2000, 2100), 0);
  EXPECT_EQ(level("chr2", 1500, 1600), 0);
  readDebugRegions("*");
  EXPECT_EQ(level("chrX", 5, 6), 1);
  readDebugRegions("chr1:0,chr2");
  EXPECT_EQ(level("chr1", 0, 100), 0);
  EXPECT_EQ(level("chr2", 0, 100), 1);
  readDebugRegions("chr2#x");
  EXPECT_EQ(level("chr2", 0, 100), 0);
  readDebugRegions("chr2#3#5");
  EXPECT_EQ(level("chr2", 0, 100), 3);
  readDebugRegions("");
  EXPECT_EQ(level("chr2", 0, 100), 0);
  // Read against the reference's names: a contig whose name holds ':'.
  const ContigMap names = {{"HLA-A*01:01:01:01", 0}, {"HLA-A*01:01:01", 1}};
  readDebugRegions("HLA-A*01:01:01:01:11-20#2", &names);
  EXPECT_EQ(level("HLA-A*01:01:01:01", 15, 16), 2);
  EXPECT_EQ(level("HLA-A*01:01:01:01", 30, 40), 0);
  readDebugRegions("{HLA-A*01:01:01:01},{HLA-A*01:01:01}:5", &names);
  EXPECT_EQ(level("HLA-A*01:01:01:01", 500, 600), 1);
  EXPECT_EQ(level("HLA-A*01:01:01", 4, 5), 1);
  EXPECT_EQ(level("HLA-A*01:01:01", 5, 6), 0);
  // Both readings name a contig: no region (a debug setting is not refused).
  readDebugRegions("HLA-A*01:01:01:01", &names);
  EXPECT_EQ(level("HLA-A*01:01:01:01", 0, 100), 0);
  EXPECT_EQ(level("HLA-A*01:01:01", 0, 100), 0);
  readDebugRegions("");
}


// Sites from haplotypes over the reference TTACGTTCA at position 100: each
// case lists haplotypes as bases and CIGAR pieces, and the sites expected as
// "pos:REF>ALT,ALT|allele of each haplotype".
TEST(HapCallerSites, FromHaplotypeEvents) {
  static const char kRef[] = "TTACGTTCA";
  struct Hap {
    const char* bases;
    std::vector<std::pair<int32_t, uint32_t>> cigar;
    int32_t start = 100;
  };
  struct Case {
    const char* name;
    std::vector<Hap> haps;
    std::vector<std::string> want;
    // Then each alternate's breakend haplotypes follow in brackets, and the
    // alternates' paddings in braces.
    bool breakends = false;
  };
  const std::vector<Case> cases = {
      {"deletion and substitution at one anchor pad to the longer span",
       {{"TTATTCA", {{3, kCigarM}, {2, kCigarD}, {4, kCigarM}}}, {"TTGCGTTCA", {{9, kCigarM}}}},
       {"102:ACG>A,GCG|1,2"}},
      {"insertion then deletion at one anchor make one widened allele",
       {{"TTAGGTTCA", {{3, kCigarM}, {2, kCigarI}, {2, kCigarD}, {4, kCigarM}}}},
       {"102:ACG>AGG|1"}},
      {"one insertion in two haplotypes is one allele",
       {{"TTAGGCGTTCA", {{3, kCigarM}, {2, kCigarI}, {6, kCigarM}}},
        {"TTAGGCGTTCT", {{3, kCigarM}, {2, kCigarI}, {6, kCigarM}}}},
       {"102:A>AGG|1,1", "108:A>T|0,1"}},
      {"an event touching N is skipped", {{"TTANGTTCA", {{9, kCigarM}}}}, {}},
      {"an event before the callable span is left out", {{"GTACGTTCA", {{9, kCigarM}}}}, {}},
      {"a clipped end is no allele without breakends", {{"TTACGAAAA", {{5, kCigarM}, {4, kCigarS}}}}, {}},
      {"a trailing clip ends with the breakend mark",
       {{"TTACGAAAA", {{5, kCigarM}, {4, kCigarS}}}},
       {"104:G>GAAAA.|1[TTACG|5M4S]{0}"},
       true},
      {"a leading clip starts with it and reads its aligned part after the clip",
       {{"CCCGTTCA", {{3, kCigarS}, {5, kCigarM}}, 104}, {"CCCGTTCA", {{3, kCigarS}, {5, kCigarM}}, 104}},
       {"104:G>.CCCG|1,1[GTTCA|3S5M;GTTCA|3S5M]{0}"},
       true},
      {"a breakend is never merged with a substitution at its start",
       {{"TTACTAAA", {{5, kCigarM}, {3, kCigarS}}}, {"TTACTTTCA", {{9, kCigarM}}}},
       {"104:G>TAAA.,T|1,2[TTACT|5M3S][]{0,0}"},
       true},
      {"a breakend beside a longer deletion is padded like a one-base allele",
       {{"TTACGAAAA", {{5, kCigarM}, {4, kCigarS}}}, {"TTACGCA", {{5, kCigarM}, {2, kCigarD}, {2, kCigarM}}}},
       {"104:GTT>GAAAA.,G|1,2[TTACG|5M4S][]{2,0}"},
       true},
  };
  for (const Case& c : cases) {
    Haplotype ref;
    ref.bases = kRef;
    ref.len = 9;
    ref.loc = {0, 100, 109, "chr1"};
    ref.isRef = true;
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<std::vector<Event>> events;
    for (const Hap& h : c.haps) {
      auto hp = std::make_unique<Haplotype>();
      hp->bases = h.bases;
      hp->len = std::strlen(h.bases);
      hp->loc = ref.loc;
      hp->loc.start = h.start;
      for (const auto& [n, op] : h.cigar) hp->cigar.add(n, op);
      events.emplace_back();
      hp->getEvents(ref, events.back());
      owned.push_back(std::move(hp));
    }
    std::vector<CandidateSite> sites;
    buildCandidateSites(events, kRef, 100, 109, 101, 109, sites, c.breakends);
    std::vector<std::string> got;
    for (const CandidateSite& s : sites) {
      std::string t = std::to_string(s.pos) + ":" + s.ref + ">";
      for (size_t i = 0; i < s.alts.size(); ++i) t += (i ? "," : "") + s.alts[i];
      t += "|";
      for (size_t i = 0; i < s.haplotypeAllele.size(); ++i) t += (i ? "," : "") + std::to_string(s.haplotypeAllele[i]);
      if (c.breakends) {
        for (const auto& list : s.breakendHaplotypes) {
          t += "[";
          for (size_t i = 0; i < list.size(); ++i) t += (i ? ";" : "") + list[i].second;
          t += "]";
        }
        t += "{";
        for (size_t i = 0; i < s.pads.size(); ++i) t += (i ? "," : "") + std::to_string(s.pads[i]);
        t += "}";
      }
      got.push_back(t);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The long-indel warning of debug regions: over 100 bases only, the longest
// of every haplotype's insertions and deletions.
TEST(HapCallerDebug, LongIndelWarning) {
  struct Case {
    std::vector<std::vector<std::pair<int32_t, uint32_t>>> cigars;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{{{50, kCigarM}, {150, kCigarD}, {50, kCigarM}}}, "WARN : detect long indel len = 150 at chr1:100-400\n"},
      {{{{50, kCigarM}, {100, kCigarD}, {50, kCigarM}}}, ""},
      {{{{100, kCigarM}}, {{20, kCigarM}, {101, kCigarI}, {20, kCigarM}}, {{5, kCigarM}, {120, kCigarS}}},
       "WARN : detect long indel len = 101 at chr1:100-400\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> haps;
    for (const auto& cigar : c.cigars) {
      owned.push_back(std::make_unique<Haplotype>());
      for (const auto& [n, op] : cigar) owned.back()->cigar.add(n, op);
      haps.push_back(owned.back().get());
    }
    EXPECT_EQ(longIndelWarning(haps, GenomeLoc{0, 100, 400, "chr1"}), c.want);
  }
}

// The written alleles of a site with a breakend: the padding every allele
// that takes part shares is dropped from all but the breakend alleles.
TEST(HapCallerSites, BreakendTrimming) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int32_t>> alts;  // text ("" dropped), padding
    int32_t v;
    bool passed;
    int32_t wantCommon;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a deletion over the span keeps everything", {{"GAAAA.", 2}, {"G", 0}}, 3, true, 0, {"GAAAA.", "G"}},
      {"a dropped deletion no longer limits the others",
       {{"CTT", 2}, {"GAAAA.", 2}, {"", 0}}, 3, true, 2, {"C", "GAAAA.", ""}},
      {"with nothing passed every allele takes part", {{"CTT", 2}, {"GAAAA.", 2}, {"", 0}}, 3, false, 0,
       {"CTT", "GAAAA.", ""}},
      {"a leading breakend keeps its text", {{".CCCGTT", 2}, {"ATT", 2}}, 3, true, 2, {".CCCGTT", "A"}},
  };
  for (const Case& c : cases) {
    std::vector<Allele> alts;
    for (const auto& [text, pad] : c.alts) alts.push_back(Allele{text, int32_t(std::strlen(text)), pad});
    EXPECT_EQ(trimSiteAlleles(alts, c.v, c.passed), c.wantCommon) << c.name;
    std::vector<std::string> got;
    for (const Allele& a : alts) got.emplace_back(a.bases, size_t(a.length));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The BNDHAP haplotype: of two haplotypes carrying the breakend (columns 1
// and 2 of three haplotype likelihoods per read), the one the informative
// reads favour; a read is informative when its breakend cell beats every
// other allele cell by at least 0.2.
TEST(HapCallerSites, BreakendHaplotypeChoice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> alleles;  // per read: REF, breakend, other
    std::vector<std::vector<double>> haps;     // per read: reference, carrier 1, carrier 2
    size_t want;
  };
  const std::vector<Case> cases = {
      {"the better-supported carrier", {{-5, 0, -5}, {-5, 0, -5}}, {{-5, -2, -1}, {-5, -2, -1}}, 1},
      {"sums over reads", {{-5, 0, -5}, {-5, 0, -5}}, {{-5, -1, -4}, {-5, -2, -0.5}}, 0},
      {"a margin of 0.1 is no evidence", {{-0.1, 0, -5}}, {{-5, -2, -1}}, 0},
      {"a margin of 0.2 is", {{-0.2, 0, -5}}, {{-5, -2, -1}}, 1},
      {"another allele as likely is no evidence", {{-5, 0, 0}}, {{-5, -2, -1}}, 0},
      {"a tie keeps the first", {{-5, 0, -5}}, {{-5, -1, -1}}, 0},
      {"a read without a reference cell is left out", {{nan, 0, -5}, {-5, 0, -5}}, {{-5, -9, -1}, {-5, -1, -2}}, 0},
      {"a NaN cell of another allele does not count", {{-5, 0, nan}}, {{-5, -2, -1}}, 1},
      {"no reads", {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> a, h;
    for (const auto& r : c.alleles) a.insert(a.end(), r.begin(), r.end());
    for (const auto& r : c.haps) h.insert(h.end(), r.begin(), r.end());
    EXPECT_EQ(chooseBreakendHaplotype(a.data(), 3, 1, h.data(), 3, c.alleles.size(), {1, 2}), c.want) << c.name;
  }
}

// The BNDHAP text of a written site: a value per written alternate, empty
// for the non-breakend ones; none at all once genotyping has dropped the
// site's only breakend (a plain SNP must not carry an empty BNDHAP), unless
// every allele takes part (a site that did not pass).
TEST(HapCallerSites, BreakendInfoText) {
  const std::string hap = "ACGT|4M8S";
  struct Case {
    const char* name;
    std::vector<const char*> alts;  // "" marks an allele genotyping dropped
    std::vector<bool> breakend;
    bool passed;
    const char* want;  // nullptr: no BNDHAP
  };
  const std::vector<Case> cases = {
      {"breakend only", {"ACGT."}, {true}, true, "ACGT|4M8S"},
      {"breakend and SNP", {"T", "ACGT."}, {false, true}, true, ",ACGT|4M8S"},
      {"dropped breakend", {"T", ""}, {false, true}, true, nullptr},
      {"dropped SNP", {"", "ACGT."}, {false, true}, true, "ACGT|4M8S"},
      {"no breakend", {"T"}, {false}, true, nullptr},
      {"dropped breakend, site not passed", {"T", ""}, {false, true}, false, ""},
      // GVCF: the last ALT, <NON_REF>, has no value of its own.
      {"breakend and <NON_REF>", {"T", "ACGT.", "<NON_REF>"}, {false, true, false}, true, ",ACGT|4M8S"},
      {"dropped breakend and <NON_REF>", {"T", "", "<NON_REF>"}, {false, true, false}, true, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<Allele> alts;
    std::vector<const std::string*> values;
    for (size_t i = 0; i < c.alts.size(); ++i) {
      if (std::strcmp(c.alts[i], "<NON_REF>") == 0)
        alts.push_back(NON_REF_ALLELE);
      else
        alts.push_back(Allele{c.alts[i], int32_t(std::strlen(c.alts[i])), 0});
      values.push_back(c.breakend[i] ? &hap : nullptr);
    }
    std::string out = "stale";
    const bool got = breakendInfoText(alts, values, c.passed, out);
    EXPECT_EQ(got, c.want != nullptr) << c.name;
    if (got && c.want) {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

// Per-read allele likelihoods into genotype likelihoods: ten reads at -3 for
// REF and 0 for ALT, diploid, rounded to steps of 0.1 from the best; and the
// any-ploidy form against a direct sum over the copies.
TEST(HapCallerGenotypes, ReadLikelihoodSums) {
  std::vector<double> gl(genotypeCount(2, 2), 0.0);
  ASSERT_EQ(gl.size(), 3u);
  const double row[] = {-3.0, 0.0};
  for (int i = 0; i < 10; ++i) addReadGenotypeLikelihoods(row, 2, 2, gl);
  const double m = *std::max_element(gl.begin(), gl.end());
  for (double& v : gl) v = std::round((v - m) * -10.0) * -0.1;
  EXPECT_DOUBLE_EQ(gl[0], -30.0);
  EXPECT_DOUBLE_EQ(gl[1], -3.0);
  EXPECT_DOUBLE_EQ(gl[2], 0.0);

  const double three[] = {-0.5, -2.0, -7.0};
  std::vector<double> p3(genotypeCount(3, 3), 0.0);
  ASSERT_EQ(p3.size(), 10u);
  addReadGenotypeLikelihoods(three, 3, 3, p3);
  size_t k = 0;
  for (GenotypeIndex gi(2, 3); gi.index >= 0; gi.next(), ++k) {
    double sum = 0;
    for (int a = 0; a < 3; ++a) sum += gi.counts[size_t(a)] * std::pow(10.0, three[a]);
    EXPECT_NEAR(p3[k], std::log10(sum / 3.0), 1e-3) << "genotype " << k;
  }
}


// The alternate-allele limit: the m best scores, the earlier allele on a
// tie at the boundary, a NaN below everything.
TEST(HapCallerGenotypes, KeepBestAlleles) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> scores;
    size_t m;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {{-5, -1, -9, -2, -3, -8, -4, -7}, 6, {1, 1, 0, 1, 1, 0, 1, 1}},
      {{-5, -1, -5, -2, -3, -5, -4, -9}, 6, {1, 1, 1, 1, 1, 0, 1, 0}},
      {{nan, -50, -10, -10}, 2, {0, 0, 1, 1}},
      {{-50, -10, -10}, 2, {0, 1, 1}},
      {{-3, nan}, 2, {1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(keepBestAlleles(c.scores, c.m), c.want) << c.scores.size() << " " << c.m;
}

}  // namespace
