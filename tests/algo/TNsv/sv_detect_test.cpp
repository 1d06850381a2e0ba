#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/sv_coverage.h"
#include "algo/TNsv/sv_detect.h"
#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_qual_score.h"
#include "algo/TNsv/sv_realign.h"
#include "algo/TNsv/sv_sequences.h"
#include "readdata/ref/fasta.h"
#include "test_tmp.h"

namespace {

TEST(SvQualScore, BandsAndForms) {
  QualScore q;
  EXPECT_DOUBLE_EQ(q.band(0, 100), 11);
  const uint64_t A0[2] = {0, 0}, Big[2] = {2147483647, 2147483647}, Zero[2] = {0, 0}, C600[2] = {600, 600};
  const uint64_t B19[2] = {19, 19};
  // Only step 3 differs between these calls: a..e at their bands' lows.
  auto step3 = [&](const uint64_t* B, const uint64_t* C) { return q.insertionScore(A0, B, C, 0, 0, 0, 0, 0, 0); };
  EXPECT_DOUBLE_EQ(step3(Big, Big), 32);
  EXPECT_DOUBLE_EQ(step3(Zero, Zero), 10);
  EXPECT_DOUBLE_EQ(step3(Zero, C600), 0);
  EXPECT_NEAR(step3(B19, C600), 3.2, 1e-12);
  // e = 40 saturates band 8 and loses a tenth of it in both forms.
  EXPECT_NEAR(q.insertionScore(A0, Big, Big, 0, 0, 0, 0, 40, 0), 29, 1e-12);
  EXPECT_EQ(q.breakendPairScore(100, 0, 0, 0, 2147483647, -2147483647, -2147483647, 0, 0), 43);
  EXPECT_EQ(q.breakendPairScore(100, 0, 0, 0, 2147483647, -2147483647, -2147483647, 0, 40), 40);
  // Negative sums floor at 0; NaN inputs take the second case; NaN sums give 0.
  const uint64_t A2[2] = {2, 2};
  EXPECT_EQ(q.insertionScore(A2, Zero, C600, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(q.breakendPairScore(0, 0, 0, 2, 0, -2147483647, -2147483647, 0, 0), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(q.band(0, nan)));
  EXPECT_EQ(q.insertionScore(A0, Big, Big, nan, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(q.breakendPairScore(nan, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  // Rounding and the filter of the record writers.
  char buf[512];
  for (auto [score, qual, filter] : {std::tuple{29.49, "29", "q30"}, std::tuple{29.5, "30", "PASS"}}) {
    FILE* f = fmemopen(buf, sizeof buf, "w");
    PrintBNDPair(f, false, false, "", "", "c1", score, 30, "c2", 10, 20, 'A', 'C', 1, 2, 1, 2);
    fclose(f);
    EXPECT_NE(std::string(buf).find(std::string("\t") + qual + "\t" + filter + "\t"), std::string::npos) << buf;
  }
}

TEST(SvDetect, SupportThresholdsAndSelection) {
  const struct {
    size_t n;
    int32_t support, cluster;
  } cases[] = {{100000, 3, 2}, {100001, 5, 2}, {1000000, 5, 2}, {1000001, 7, 5}, {1500001, 10, 5}, {1800001, 12, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(AutoReadSupport(c.n), c.support) << c.n;
    EXPECT_EQ(ClusterSupport(c.n), c.cluster) << c.n;
  }
  TNsv::OncoSVAlgoParam p;
  p.sv_min_read_support = -999;
  EXPECT_EQ(EffectiveReadSupport(p, 7), -999);
  p.sv_min_read_support = -1000;
  EXPECT_EQ(EffectiveReadSupport(p, 7), 7);

  EXPECT_EQ(MapqThreshold(p), 6.0f);
  p.syn_mode = 1;
  EXPECT_EQ(MapqThreshold(p), -1.0f);
  p.min_maq_sv = 20;
  p.min_maq_sv_given = true;
  EXPECT_EQ(MapqThreshold(p), 20.0f);

  PointMu at;
  at.rct = 2;
  at.tmapq = 12;  // mean 6: exactly the threshold is dropped
  EXPECT_FALSE(KeepBreakpoint(at, false, 6));
  EXPECT_TRUE(KeepBreakpoint(at, true, 6));
  PointMu zeroReads;
  zeroReads.rct = 0;
  zeroReads.tmapq = 5;
  EXPECT_TRUE(KeepBreakpoint(zeroReads, false, 6));
  zeroReads.tmapq = 0;
  EXPECT_FALSE(KeepBreakpoint(zeroReads, false, 6));

  const struct {
    const char* types;
    int32_t syn;
    std::string names;
  } sel[] = {{"DEL,FUS", 0, "DEL FUS "}, {"DEL,FUS", 1, "DEL FUS "}, {"DUP", 0, "DUP "},
             {"DUP", 1, "DUP "},         {"", 0, "FUS "},            {"", 1, "DEL INV DUP "}};
  for (const auto& s : sel) {
    TNsv::OncoSVAlgoParam q;
    q.sv_type = s.types;
    q.syn_mode = s.syn;
    EXPECT_EQ(SvTypeNames(SelectSvTypes(q)), s.names) << s.types << " " << s.syn;
  }
}

TEST(SvDetect, HeaderColumnsAndAlts) {
  std::vector<Contig> contigs = {{"chr1", 0, 1000}};
  const std::string t = SvHeader(true, contigs, "T", "");
  EXPECT_NE(t.find("\tFORMAT\tT\n"), std::string::npos);
  EXPECT_NE(t.find("##ALT=<ID=DEL,Description=\"Deletion\">"), std::string::npos);
  EXPECT_EQ(t.find("ID=BND"), std::string::npos);
  EXPECT_NE(t.find("##contig=<ID=chr1,length=1000>"), std::string::npos);
  const std::string tn = SvHeader(false, contigs, "T", "N");
  EXPECT_NE(tn.find("\tFORMAT\tT\tN\n"), std::string::npos);
  EXPECT_NE(tn.find("##ALT=<ID=BND,Description=\"Breakend\">"), std::string::npos);
  EXPECT_EQ(tn.find("ID=DEL"), std::string::npos);
}

// An inversion of [1000, 2000) (0-based) in a random reference, seen as the
// four clip clusters its two joins leave.
struct Inversion {
  std::string ref;
  std::vector<PointMu> points;  // R1, L1 at 1001; R2, L2 at 2001
  Inversion() {
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) ref += "ACGT"[rng() % 4];
    auto rc = [&](int a, int b) { return ReverseComplement(std::string_view(ref).substr(size_t(a), size_t(b - a))); };
    auto sub = [&](int a, int b) { return ref.substr(size_t(a), size_t(b - a)); };
    points.push_back(Make(1001, 'R', sub(940, 1000), rc(1960, 2000)));
    points.push_back(Make(1001, 'L', sub(1000, 1060), rc(2000, 2040)));
    points.push_back(Make(2001, 'R', sub(1940, 2000), rc(960, 1000)));
    points.push_back(Make(2001, 'L', sub(2000, 2060), rc(1000, 1040)));
  }
  static PointMu Make(uint32_t pos, char type, std::string ref, std::string alt) {
    PointMu p;
    p.pos = pos;
    p.end = pos + 1;
    p.type = type;
    p.ref = std::move(ref);
    p.alt = std::move(alt);
    p.rct = 5;
    p.tmapq = 300;
    return p;
  }
};

struct ScanRun {
  PointMap map;
  GroupList groups;
  std::vector<SplitSeq> joined;
  std::vector<SVCandidate> single, paired;
  int32_t counter = 0;
  char buf[4096] = {};
  bool test(std::vector<PointMu>& list, uint32_t i, uint32_t j, bool s1, bool s2, int32_t maxOffset = 20,
            int32_t minSize = 150) {
    FILE* f = fmemopen(buf, sizeof buf, "w");
    const bool ok = TestRearrangement(list, i, j, "chr1", f, "INV", joined, groups, map, counter, s1, s2, single,
                                      paired, minSize, 1000000, maxOffset, nullptr);
    fclose(f);
    return ok;
  }
};

TEST(SvRearrangement, PairsSinglesAndWeakEvidence) {
  hasNormalColumn = true;
  {
    Inversion inv;
    ScanRun r;
    ASSERT_TRUE(r.test(inv.points, 0, 2, false, false));
    // Without a reference REF is the first base of the first pair's left clip.
    EXPECT_EQ(std::string(r.buf), std::string("chr1\t1001\t.\t") + inv.points[1].ref[0] +
                                      "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=1001;SOMATIC;"
                                      "CIEND=-100,100;END=2002\tGT\t./.\t./.\n");
    EXPECT_EQ(r.counter, 1);
    for (const PointMu& p : inv.points) EXPECT_FALSE(IsActive(p, r.groups));
    EXPECT_EQ(r.joined.size(), 6u);  // two realignment texts, four used junctions
  }
  // Each of the four agreement tests failing alone.
  for (int k = 0; k < 4; ++k) {
    Inversion inv;
    std::string& s = k == 0 ? inv.points[1].alt : k == 1 ? inv.points[0].alt : k == 2 ? inv.points[3].alt : inv.points[2].alt;
    s[0] = s[0] == 'A' ? 'C' : 'A';
    ScanRun r;
    EXPECT_FALSE(r.test(inv.points, 0, 2, false, false)) << k;
    EXPECT_EQ(r.counter, 0);
  }
  {
    // A gap beyond the offset limit.
    Inversion inv;
    inv.points[0].pos = inv.points[1].pos + 25;
    ScanRun r;
    EXPECT_FALSE(r.test(inv.points, 0, 2, false, false, 20));
  }
  {
    // Two singles of different sides never combine.
    Inversion inv;
    ScanRun r;
    EXPECT_FALSE(r.test(inv.points, 0, 3, true, true));
  }
  {
    // Weak pairs: both weak -> paired list (direction 0); one weak -> single list.
    for (int weak = 0; weak < 3; ++weak) {
      Inversion inv;
      if (weak != 1) inv.points[0].tmapq = inv.points[1].tmapq = 0;
      if (weak != 2) inv.points[2].tmapq = inv.points[3].tmapq = 0;
      ScanRun r;
      ASSERT_TRUE(r.test(inv.points, 0, 2, false, false));
      EXPECT_EQ(r.counter, 0);
      EXPECT_EQ(r.paired.size(), weak == 0 ? 1u : 0u);
      EXPECT_EQ(r.single.size(), weak == 0 ? 0u : 1u);
      const SVCandidate& c = weak == 0 ? r.paired[0] : r.single[0];
      EXPECT_EQ(c.orientation, weak == 0 ? 0 : weak == 1 ? 1 : -1);
      EXPECT_EQ(c.pos1, 1001);
      EXPECT_EQ(c.pos2, 2001);
    }
  }
  {
    // The size window: used, but not written.
    Inversion inv;
    ScanRun r;
    ASSERT_TRUE(r.test(inv.points, 0, 2, false, false, 20, 5000));
    EXPECT_EQ(r.counter, 0);
    EXPECT_STREQ(r.buf, "");
  }
}

TEST(SvRearrangement, ScansOnThreeBreakpoints) {
  // R1, L1 and the single R2: the pair-pair loop needs four, the single-pair
  // and pair-single loops find the inversion.
  Inversion inv;
  PointMap map;
  map["chr1"] = {inv.points[0], inv.points[1], inv.points[2]};
  GroupList groups;
  std::vector<SplitSeq> joined;
  std::vector<SVCandidate> is, id;
  int32_t counter = 0;
  char buf[4096] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  TNsv::OncoSVAlgoParam P;
  ScanInversions(map, groups, f, joined, counter, is, id, P, nullptr);
  fclose(f);
  EXPECT_EQ(counter, 1);
  EXPECT_NE(std::string(buf).find("<INV>"), std::string::npos) << buf;
}

TEST(SvRearrangement, AdjacentPairsAndDuplicateGroups) {
  std::vector<PointMu> list(2);
  list[0].pos = 100, list[0].type = 'R';
  list[1].pos = 111, list[1].type = 'L';
  GroupList groups;
  EXPECT_FALSE(NextIsOpposite(list, 0, groups));
  EXPECT_TRUE(NextIsOppositeWithin(list, 0, groups, 20));
  // Equal junctions on two contigs share one flag after grouping.
  Inversion inv;
  PointMap map;
  map["a"] = {inv.points[0]};
  map["b"] = {inv.points[0]};
  GroupDuplicateJunctions(map, groups, false);
  ASSERT_EQ(map["a"][0].group, map["b"][0].group);
  ASSERT_GE(map["a"][0].group, 0);
  Consume(map["a"][0], groups);
  EXPECT_FALSE(IsActive(map["b"][0], groups));
}

}  // namespace

namespace {

std::string WriteSam(const std::string& text) {
  std::string path = qv_test::tempRoot() + "/qv_svsam_XXXXXX";
  const int fd = mkstemp(path.data());
  FILE* f = fdopen(fd, "w");
  fputs(text.c_str(), f);
  fclose(f);
  return path;
}

struct SamCase {
  PointMu point;
  ListedPoints listed;
  SplitReadHits hits;
  std::vector<SVCandidate> is, id, ds, dd;
  SamCase() {
    point.pos = 1000;
    listed["chr_a"] = {&point};
    hits["chr_a"].resize(1);
  }
  int read(const std::string& sam, bool forced) {
    const std::string path = WriteSam(sam);
    const int rc = ReadRealignedCandidates(path, listed, hits, is, id, ds, dd, 1000000, forced);
    std::remove(path.c_str());
    return rc;
  }
};

std::string SamLine(const std::string& name, int flag, const std::string& contig, int pos) {
  return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
}

TEST(SvRealign, ReadBack) {
  {
    SamCase c;
    EXPECT_EQ(c.read("@HD\tVN:1.6\n@SQ\tSN:chr_a\tLN:5000\n", true), 0);
    EXPECT_EQ(c.hits["chr_a"][0].pos, 2147483647u);
  }
  for (bool forced : {true, false}) {
    // A reverse split-read alignment counts only when forced; the contig name
    // holds a '_' and the last line has no line end.
    SamCase c;
    std::string sam = SamLine("RS_chr_a_0", 16, "chr_a", 3000);
    sam.pop_back();
    EXPECT_EQ(c.read(sam, forced), 0);
    EXPECT_EQ(c.hits["chr_a"][0].pos, forced ? 3000u : 2147483647u);
  }
  {
    // The closer of two alignments on the point's contig wins; one on another
    // contig never replaces a stored one, and is replaced by one on its own.
    SamCase c;
    EXPECT_EQ(c.read(SamLine("RS_chr_a_0", 0, "chr_b", 1000) + SamLine("RS_chr_a_0", 0, "chr_a", 3000) +
                         SamLine("RS_chr_a_0", 0, "chr_a", 1500) + SamLine("RS_chr_a_0", 0, "chr_a", 2000) +
                         SamLine("RS_chr_a_0", 0, "chr_b", 1001) + SamLine("RS_chr_a_x", 0, "chr_a", 1001) +
                         SamLine("RS_chr_a_7", 0, "chr_a", 1001),
                     true),
              0);
    EXPECT_EQ(c.hits["chr_a"][0].contig, "chr_a");
    EXPECT_EQ(c.hits["chr_a"][0].pos, 1500u);
  }
  {
    SamCase c;
    EXPECT_EQ(c.read(SamLine("XX_chr_a_0", 0, "chr_a", 1500) + SamLine("RS_chr_a_0", 0, "chr_a", 1200), true), 0);
    EXPECT_EQ(c.hits["chr_a"][0].pos, 1200u);
    EXPECT_EQ(c.read("RS_chr_a_0\t0\tchr_a\t1\t60\t10M\t*\t0\t0\tACGT\n", true), -1);
    EXPECT_EQ(c.read(SamLine("RSchr", 0, "chr_a", 1), true), -1);
  }
  {
    // A one-sided deletion candidate takes the realigned end when it is
    // closer to its start; a paired one the closest tabled partner.
    SamCase c;
    SVCandidate ds;
    ds.pos1 = 1000, ds.pos2 = 9000;
    c.ds = {ds, ds};
    SVCandidate dd;
    dd.pos1 = 1000, dd.pos2 = 9000, dd.seq = "ACGTACGTAC", dd.seq2 = "ACGTACGTAC";
    c.dd = {dd};
    EXPECT_EQ(c.read(SamLine("DS_chr_a_0", 0, "chr_a", 6000) + SamLine("DS_chr_a_1", 16, "chr_a", 6000) +
                         SamLine("DD_L_0", 0, "chr_a", 2000) + SamLine("DD_L_0", 0, "chr_a", 4000) +
                         SamLine("DD_R_0", 0, "chr_a", 5000),
                     true),
              0);
    EXPECT_EQ(c.ds[0].pos2, 6000);
    EXPECT_EQ(c.ds[1].pos2, 9000);  // reverse: not taken
    EXPECT_EQ(c.dd[0].pos1, 4010);
    EXPECT_EQ(c.dd[0].pos2, 5000);
    EXPECT_EQ(c.dd[0].contig, "chr_a");
  }
}

TEST(SvRealign, CommandQuotesPaths) {
  EXPECT_EQ(AlignerCommand("my aligner -x", "/r/ref 1.fa", "a'b.fq", "o.sam", false),
            "my aligner -x '/r/ref 1.fa' < 'a'\\''b.fq' > 'o.sam' 2>/dev/null");
  EXPECT_EQ(AlignerCommand("al", "r", "f", "s", true), "al 'r' < 'f' > 's' ");
}

}  // namespace

namespace {

// A coverage file of `n` entries of `value` under the prefix `name` in `dir`.
std::string CoverageFile(const qv_test::ScopedTempDir& dir, const std::string& name, const std::string& contig,
                         uint32_t n, uint32_t value) {
  const std::string prefix = dir.file(name);
  FILE* f = fopen((prefix + "_" + contig + ".bpu").c_str(), "wb");
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    fwrite(b, 1, 4, f);
  }
  fclose(f);
  return prefix;
}

TEST(SvCoverageFiles, MeansRangesAndErrors) {
  qv_test::ScopedTempDir dir("qv_svcov_");
  const std::string p = CoverageFile(dir, "p", "chr_1", 10, 3);
  CoverageFileCache cache;
  EXPECT_FLOAT_EQ(cache.meanCoverage(p, 5, 15, "chr_1"), 1.5f);
  EXPECT_FLOAT_EQ(cache.meanCoverage(p, 100, 100, "chr_1"), 0.0f);
  EXPECT_FLOAT_EQ(cache.meanCoverage(p, 1, 11, "chr_2"), 0.0f);  // no file
  // A range from 0 starts at position 1 (9 entries over 10 positions).
  EXPECT_FLOAT_EQ(cache.meanCoverage(p, 0, 10, "chr_1"), 2.7f);

  const std::string q = CoverageFile(dir, "q", "chr_1", 200, 4);
  CoverageCaches caches(2);
  const std::vector<std::string> two = {p, q};
  EXPECT_EQ(CoverageInRange(caches, two, 1, 5, "chr_1", "chr_2"), (std::vector<float>{-1, -1}));
  EXPECT_EQ(CoverageInRange(caches, two, 5, 1, "chr_1", "="), (std::vector<float>{3, 4}));
  EXPECT_TRUE(CoverageInRange(caches, {}, 1, 5, "chr_1", "chr_1").empty());
  const std::vector<float> around = CoverageAround(caches, two, 30, "chr_1");
  EXPECT_FLOAT_EQ(around[1], 4.0f * 79 / 80);

  // A file that shrinks after it was opened is reported with its offset.
  ASSERT_EQ(truncate((q + "_chr_1.bpu").c_str(), 40), 0);
  try {
    caches[1].meanCoverage(q, 1, 100, "chr_1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to read coverage file " + q + "_chr_1.bpu, corrupted/truncated file at offset 40"),
              std::string::npos)
        << e.what();
  }
}

TEST(SvCoverageFiles, PartnerChoice) {
  // Tumor/normal ratio 2 over the span: a forward partner before the read
  // (a loss) is skipped, one after it (a gain) is taken; one file filters none.
  qv_test::ScopedTempDir dir("qv_svcov_");
  const std::string n = CoverageFile(dir, "n", "c", 3000, 10), t = CoverageFile(dir, "t", "c", 3000, 20);
  SvCoverage two({n, t});
  PartnerTable table;
  table["c"][1] = {1000};
  SVCandidate cand;
  cand.pos1 = 0, cand.pos2 = 5000;
  ChoosePartnerByCoverage(cand, table, 2000, true, "c", &two);
  EXPECT_EQ(cand.pos1, 0);
  table["c"][0] = {1000};
  ChoosePartnerByCoverage(cand, table, 2000, false, "c", &two);
  EXPECT_EQ(cand.pos1, 2000);
  EXPECT_EQ(cand.pos2, 1000);
  SvCoverage one({n});
  SVCandidate c2;
  c2.pos1 = 0, c2.pos2 = 5000;
  ChoosePartnerByCoverage(c2, table, 2000, true, "c", &one);
  EXPECT_EQ(c2.pos1, 1000);
}

}  // namespace

namespace {

// Seeded evidence with many duplicate junctions: pieces of a few joined
// texts on either strand, cut at various extents (some with splits too short
// for a seed), spread over three contigs, plus unrelated clips.
PointMap DuplicateEvidence(uint32_t seed) {
  std::mt19937 rng(seed);
  auto bases = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(bases(240));
  PointMap map;
  const char* names[] = {"c1", "c2", "c_3"};
  for (int k = 0; k < 160; ++k) {
    PointMu p;
    p.pos = 1 + rng() % 100000;
    p.rct = 3;
    p.tmapq = 100;
    if (rng() % 4 == 0) {
      p.type = rng() % 2 ? 'L' : 'R';
      p.ref = bases(40 + rng() % 60);
      p.alt = bases(5 + rng() % 40);
    } else {
      std::string t = texts[rng() % texts.size()];
      const bool rev = rng() % 2;
      // Cuts near one junction, or anywhere (texts that only meet through a
      // third, longer one), some just two bases past the cut.
      const int32_t split = rng() % 2 ? 120 + int32_t(rng() % 5) - 2 : 60 + int32_t(rng() % 120);
      const int32_t before = 3 + int32_t(rng() % 57), after = rng() % 3 ? 2 + int32_t(rng() % 58) : 2;
      std::string piece = t.substr(size_t(split - before), size_t(before + after));
      int32_t cut = before;
      if (rev) {
        piece = ReverseComplement(piece);
        cut = after;
      }
      p.type = rng() % 2 ? 'L' : 'R';
      if (p.type == 'L') {
        p.alt = piece.substr(0, size_t(cut));
        p.ref = piece.substr(size_t(cut));
      } else {
        p.ref = piece.substr(0, size_t(cut));
        p.alt = piece.substr(size_t(cut));
      }
    }
    map[names[rng() % 3]].push_back(p);
  }
  for (auto& [c, list] : map)
    std::stable_sort(list.begin(), list.end(), [](const PointMu& a, const PointMu& b) { return a.pos < b.pos; });
  return map;
}

TEST(SvRearrangement, IndexedGroupingEqualsPlainLoops) {
  size_t grouped = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    PointMap a = DuplicateEvidence(seed), b = a;
    GroupList ga, gb;
    GroupDuplicateJunctionsPlain(a, ga, false);
    GroupDuplicateJunctions(b, gb, false);
    ASSERT_EQ(ga.size(), gb.size()) << seed;
    for (size_t g = 0; g < ga.size(); ++g) {
      ASSERT_EQ(ga[g].members.size(), gb[g].members.size()) << seed;
      for (size_t m = 0; m < ga[g].members.size(); ++m) {
        EXPECT_EQ(ga[g].members[m].contig, gb[g].members[m].contig);
        EXPECT_EQ(ga[g].members[m].index, gb[g].members[m].index);
      }
    }
    for (auto& [c, list] : a)
      for (size_t i = 0; i < list.size(); ++i) {
        const PointMu& x = list[i];
        const PointMu& y = b[c][i];
        EXPECT_EQ(x.group, y.group) << seed << " " << c << " " << i;
        EXPECT_EQ(x.ref, y.ref) << seed;
        EXPECT_EQ(x.alt, y.alt) << seed;
        grouped += x.group >= 0;
      }
  }
  EXPECT_GT(grouped, 500u);  // the evidence does group
}

}  // namespace

namespace {

// Seeded facing clips: deletions and duplications of a random reference
// seen from both ends (clips of varied length, some too short for a key,
// some weakly mapped), among unrelated clips.
PointMap FacingEvidence(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string ref;
  for (int i = 0; i < 30000; ++i) ref += "ACGT"[rng() % 4];
  PointMap map;
  std::vector<PointMu>& list = map["c1"];
  auto clip = [&](uint32_t pos, char type, std::string anchor, std::string alt) {
    PointMu p;
    p.pos = pos;
    p.end = pos + 1;
    p.type = type;
    p.ref = std::move(anchor);
    p.alt = std::move(alt);
    p.rct = 4;
    p.tmapq = rng() % 6 == 0 ? 8 : 240;
    list.push_back(p);
  };
  for (int e = 0; e < 25; ++e) {
    const uint32_t a = 2000 + rng() % 24000, b = a + 200 + rng() % 3000;
    if (b + 200 >= ref.size()) continue;
    const size_t la = 5 + rng() % 60, lb = 5 + rng() % 60;
    if (rng() % 2) {  // deletion of (a, b]: right clip at a + 1, left clip at b + 1
      clip(a + 1, 'R', ref.substr(a - 80, 80), ref.substr(b, la));
      clip(b + 1, 'L', ref.substr(b, rng() % 4 ? 80 + rng() % 40 : 8 + rng() % 14), ref.substr(a - lb, lb));
    } else {  // tandem duplication of (a, b]: right clip at b + 1, left clip at a + 1
      clip(b + 1, 'R', ref.substr(b - 80, 80), ref.substr(a, la));
      clip(a + 1, 'L', ref.substr(a, rng() % 4 ? 80 + rng() % 40 : 8 + rng() % 14), ref.substr(b - lb, lb));
    }
  }
  for (int k = 0; k < 60; ++k) {
    const uint32_t p = 200 + rng() % 29000;
    std::string alt;
    for (size_t i = 0, n = 5 + rng() % 50; i < n; ++i) alt += "ACGT"[rng() % 4];
    if (rng() % 2) clip(p + 1, 'R', ref.substr(p - 60, 60), alt);
    else clip(p + 1, 'L', ref.substr(p, 60), alt);
  }
  std::stable_sort(list.begin(), list.end(), [](const PointMu& x, const PointMu& y) { return x.pos < y.pos; });
  return map;
}

TEST(SvRearrangement, IndexedFacingScanEqualsPlainLoops) {
  TNsv::OncoSVAlgoParam P;
  int written = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::string text[2];
    std::vector<SVCandidate> lists[2][2];
    std::vector<int> active[2];
    int32_t counters[2] = {0, 0};
    for (int v = 0; v < 2; ++v) {
      PointMap map = FacingEvidence(seed);
      GroupList groups;
      std::vector<SplitSeq> joined;
      char* buf = nullptr;
      size_t size = 0;
      FILE* f = open_memstream(&buf, &size);
      (v ? ScanDeletionsDuplications : ScanDeletionsDuplicationsPlain)(map, groups, f, joined, counters[v],
                                                                       lists[v][0], lists[v][1], P, nullptr);
      fclose(f);
      text[v] = buf;
      free(buf);
      for (const PointMu& p : map["c1"]) active[v].push_back(IsActive(p, groups));
    }
    EXPECT_EQ(text[0], text[1]) << seed;
    EXPECT_EQ(counters[0], counters[1]) << seed;
    EXPECT_EQ(active[0], active[1]) << seed;
    for (int l = 0; l < 2; ++l) {
      ASSERT_EQ(lists[0][l].size(), lists[1][l].size()) << seed;
      for (size_t i = 0; i < lists[0][l].size(); ++i) EXPECT_EQ(lists[0][l][i].pos1, lists[1][l][i].pos1);
    }
    written += counters[0];
  }
  EXPECT_GT(written, 200);  // the evidence does make records
}

}  // namespace

namespace {

// Seeded inversions of a random reference seen from both joins (clips of
// varied length, some too short for a key, some weakly mapped, some joins
// missing a clip so that singles meet pairs, gaps on either side), among
// unrelated clips, some of them close enough to make adjacent pairs.
PointMap InversionEvidence(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string ref;
  for (int i = 0; i < 40000; ++i) ref += "ACGT"[rng() % 4];
  auto sub = [&](size_t a, size_t b) { return ref.substr(a, b - a); };
  auto rc = [&](size_t a, size_t b) { return ReverseComplement(std::string_view(ref).substr(a, b - a)); };
  PointMap map;
  std::vector<PointMu>& list = map["c1"];
  auto clip = [&](uint32_t pos, char type, std::string anchor, std::string alt) {
    PointMu p;
    p.pos = pos;
    p.end = pos + 1;
    p.type = type;
    p.ref = std::move(anchor);
    p.alt = std::move(alt);
    p.rct = 4;
    p.tmapq = rng() % 6 == 0 ? 8 : 240;
    list.push_back(p);
  };
  auto len = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
  for (int e = 0; e < 30; ++e) {
    const size_t a = 2000 + rng() % 34000, b = a + 200 + rng() % 3000;
    if (b + 200 >= ref.size()) continue;
    const int drop = rng() % 3 == 0 ? int(rng() % 4) : -1;
    const bool jitter = rng() % 2;  // else both clips of a join share their position
    for (int k = 0; k < 4; ++k) {
      if (k == drop) continue;
      const size_t at = k < 2 ? a : b, other = k < 2 ? b : a;
      const uint32_t pos = uint32_t(at + 1 + (jitter ? rng() % 4 : 0));
      const size_t an = rng() % 5 ? len(20, 80) : len(4, 12), cl = rng() % 5 ? len(14, 45) : len(3, 12);
      if (k % 2 == 0) clip(pos, 'R', sub(at - an, at), rc(other - cl, other));
      else clip(pos, 'L', sub(at, at + an), rc(other, other + cl));
    }
  }
  for (int k = 0; k < 120; ++k) {
    const uint32_t p = 200 + rng() % 39000;
    for (int c = 0, m = rng() % 3 ? 1 : 2; c < m; ++c) {
      std::string alt;
      for (size_t i = 0, n = len(3, 50); i < n; ++i) alt += "ACGT"[rng() % 4];
      const uint32_t q = p + uint32_t(rng() % 8);
      if (rng() % 2) clip(q + 1, 'R', sub(q - len(5, 60), q), alt);
      else clip(q + 1, 'L', sub(q, q + len(5, 60)), alt);
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const PointMu& x, const PointMu& y) { return x.pos < y.pos; });
  return map;
}

TEST(SvRearrangement, IndexedInversionScanEqualsPlainLoops) {
  TNsv::OncoSVAlgoParam P;
  P.MinSVSize = 50;
  int written = 0;
  size_t candidates = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::string text[2];
    std::vector<SVCandidate> lists[2][2];
    std::vector<int> active[2];
    int32_t counters[2] = {0, 0};
    size_t joinedCount[2] = {0, 0};
    for (int v = 0; v < 2; ++v) {
      PointMap map = InversionEvidence(seed);
      GroupList groups;
      std::vector<SplitSeq> joined;
      char* buf = nullptr;
      size_t size = 0;
      FILE* f = open_memstream(&buf, &size);
      (v ? ScanInversions : ScanInversionsPlain)(map, groups, f, joined, counters[v], lists[v][0], lists[v][1], P,
                                                 nullptr, nullptr);
      fclose(f);
      text[v] = buf;
      free(buf);
      joinedCount[v] = joined.size();
      for (const PointMu& p : map["c1"]) active[v].push_back(IsActive(p, groups));
    }
    EXPECT_EQ(text[0], text[1]) << seed;
    EXPECT_EQ(counters[0], counters[1]) << seed;
    EXPECT_EQ(joinedCount[0], joinedCount[1]) << seed;
    EXPECT_EQ(active[0], active[1]) << seed;
    for (int l = 0; l < 2; ++l) {
      ASSERT_EQ(lists[0][l].size(), lists[1][l].size()) << seed;
      for (size_t i = 0; i < lists[0][l].size(); ++i) {
        EXPECT_EQ(lists[0][l][i].pos1, lists[1][l][i].pos1);
        EXPECT_EQ(lists[0][l][i].pos2, lists[1][l][i].pos2);
        EXPECT_EQ(lists[0][l][i].seq, lists[1][l][i].seq);
      }
      candidates += lists[0][l].size();
    }
    written += counters[0];
  }
  EXPECT_GT(written, 200);  // the evidence does make records
  EXPECT_GT(candidates, 20u);  // and weak candidates
}

}  // namespace
