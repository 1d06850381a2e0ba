#include "algo/sv/breakend_solver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/vcf/vcf_line.h"

namespace {

using Breakend = BreakendSolver::Breakend;
using Adjacency = BreakendSolver::Adjacency;

std::string Bases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = "ACGT"[(x >> 24) & 3];
  }
  return s;
}

// Adds one VCF data line to the solver.
void AddLine(BreakendSolver& s, std::string text, int32_t nSamples = 1) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  VCFLine line;
  ASSERT_EQ(line.parse(buf.data()), 0) << text;
  s.addRecord(line, nSamples);
}

TEST(SvSolverCore, ComplementTable) {
  const std::string codes = "=ACMGRSVTWYHKDBN";
  const std::string comps = "=TGKCYSBAWRDMHVN";
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(BreakendSolver::complement(codes[i]), comps[i]) << codes[i];
  for (char c : std::string("acgtnxZ.-*")) EXPECT_EQ(BreakendSolver::complement(c), '=') << c;
  EXPECT_EQ(BreakendSolver::reverseComplement("AACGTM"), "KACGTT");
}

TEST(SvSolverCore, BreakendOrder) {
  auto bnd = [](std::string chrom, uint32_t pos, uint32_t end, std::string alt) {
    Breakend b;
    b.chrom = std::move(chrom);
    b.pos = pos;
    b.end = end;
    b.alt = std::move(alt);
    return b;
  };
  EXPECT_LT(bnd("chr1", 900, 900, "A."), bnd("chr10", 1, 1, "A."));  // a prefix first
  EXPECT_LT(bnd("chr1", 1, 1, "A."), bnd("chr1", 0x80000000u, 0x80000000u, "A."));  // unsigned
  EXPECT_LT(bnd("chr1", 5, 5, "A."), bnd("chr1", 5, 0x80000000u, "A."));
  EXPECT_LT(bnd("chr1", 5, 5, ".A"), bnd("chr1", 5, 5, "A."));  // '.' < 'A' bytewise
  EXPECT_LT(bnd("chr1", 5, 5, "A."), bnd("chr1", 5, 5, "\xC3."));  // bytes compare unsigned
  EXPECT_FALSE(bnd("c", 5, 5, "A.") < bnd("c", 5, 5, "A."));
}

TEST(SvSolverCore, RepeatFilter) {
  BreakendSolver s;
  const std::string tail = "CGTTCAGGCATCGATTGCAACGGT";
  struct Case {
    std::string hap;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {std::string(20, 'A') + tail, true},
      {std::string(19, 'A') + tail, false},
      {"ACACACACACACACACACAC" + tail, true},         // 10 copies of a 2-base unit
      {"ACGTTAACGTTAACGTTAACGTTA" + tail, true},     // 4 copies of a 6-base unit
      {"ACGTTAACGTTAACGTTA" + tail, false},          // 3 copies: 18 bases
      {"ACGACGACGACGACGACGA", true},                 // the last copy cut by the end
      {"ACGACGACGACGACGACGT", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.isRepeat(c.hap), c.repeat) << c.hap;
}

// A junction between chrA (kept up to 1-based 200) and chrB (kept from 501)
// with three inserted bases, written as two single breakends.
struct Junction {
  std::string a = Bases(300, 1), b = Bases(1000, 2), ins = "GAT";
  std::string line1(int ad = 3) const {
    const std::string alt = a.substr(199, 1) + ins + b.substr(500, 30) + ".";
    return "chrA\t200\t.\t" + a.substr(199, 1) + "\t" + alt + "\t50\tPASS\tSVTYPE=BND;BNDHAP=" +
           a.substr(140, 60) + "|60M34S\tGT:AD\t0/1:7," + std::to_string(ad);
  }
  std::string line2() const {
    const std::string alt = "." + a.substr(170, 30) + ins + b.substr(500, 1);
    return "chrB\t501\t.\t" + b.substr(500, 1) + "\t" + alt + "\t50\tPASS\tSVTYPE=BND;BNDHAP=" +
           b.substr(500, 60) + "|34S60M\tGT:AD\t0/1:7,3";
  }
};

const Breakend* Find(const BreakendSolver& s, const std::string& chrom) {
  for (const auto& [b, adj] : s.breakends)
    if (b.chrom == chrom) return &b;
  return nullptr;
}

TEST(SvSolverCore, JoinsPlantedJunction) {
  Junction j;
  BreakendSolver s;
  s.dump_matches = true;
  AddLine(s, j.line1());
  AddLine(s, j.line2());
  ASSERT_EQ(s.breakends.size(), 2u);
  const Breakend* b1 = Find(s, "chrA");
  const Breakend* b2 = Find(s, "chrB");
  EXPECT_EQ(b1->support, 2);  // -1 plus the allele's AD
  EXPECT_EQ(b1->orient, 1);
  EXPECT_EQ(b2->orient, 0);
  EXPECT_EQ(b1->cigar, "60M34S");
  char* buf = nullptr;
  size_t size = 0;
  FILE* dump = open_memstream(&buf, &size);
  s.solve(nullptr, dump);
  std::fclose(dump);
  const std::string lines(buf, size);
  std::free(buf);
  ASSERT_NE(s.breakends.at(*b1), nullptr);
  const Adjacency& adj = *s.breakends.at(*b1);
  EXPECT_EQ(adj.shift, -3);
  EXPECT_EQ(s.breakends.at(*b2), &adj);
  EXPECT_EQ(s.makeAlt(adj, *b1), j.a.substr(199, 1) + "GAT[chrB:501[");
  EXPECT_EQ(s.makeAlt(adj, *b2), "]chrA:200]GAT" + j.b.substr(500, 1));
  EXPECT_NE(lines.find("\t-3\tchrA:200:R\t2\tchrB:501:L\t2\n"), std::string::npos) << lines;
}

TEST(SvSolverCore, LoadingFilters) {
  Junction j;
  struct Case {
    std::string line;
    size_t kept;
  };
  const std::string hap = Bases(60, 9);
  const std::vector<Case> cases = {
      {j.line1(2), 0},  // support 1
      {j.line1(3), 1},
      {"chrA\t5\t.\tA\t.\t.\t.\tSVTYPE=BND;BNDHAP=" + hap + "\tGT:AD\t0/1:1,9", 0},  // ALT "."
      {"chrA\t5\t.\tA\tA.\t.\t.\tSVTYPE=BND\tGT:AD\t0/1:1,9", 0},                    // no haplotype
      {"chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + hap.substr(0, 19) + "\tGT:AD\t0/1:1,9", 0},  // too short
      // a right-side breakend reads its haplotype backwards: the repeat ends q
      {"chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + hap + std::string(20, 'C') + "\tGT:AD\t0/1:1,9", 0},
      {"chrA\t5\t.\tA\t.A\t.\t.\tBNDHAP=" + std::string(20, 'C') + hap + "\tGT:AD\t0/1:1,9", 0},
      {"chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + std::string(20, 'C') + hap + "\tGT:AD\t0/1:1,9", 1},
      // an SNV and a breakend: the BNDHAP piece of the SNV is empty
      {"chrA\t5\t.\tA\tG,A.\t.\t.\tBNDHAP=," + hap + "|60M\tGT:AD\t0/1:1,4,9", 1},
      // two samples add up: -1 + 1 + 2
      {"chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + hap + "\tGT:AD\t0/1:1,1\t0/1:0,2", 1},
      {"chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + hap + "\tGT:AD\t0/1:1,.\t0/1:0,2", 0},
  };
  for (const Case& c : cases) {
    BreakendSolver s;
    AddLine(s, c.line, c.line.find("\t0/1:0,2") != std::string::npos ? 2 : 1);
    EXPECT_EQ(s.breakends.size(), c.kept) << c.line;
  }
  BreakendSolver s;
  AddLine(s, cases[8].line);
  ASSERT_EQ(s.breakends.size(), 1u);
  EXPECT_EQ(s.breakends.begin()->first.alt_index, 1);
  EXPECT_EQ(s.breakends.begin()->first.support, 8);
  // The same key twice: the first breakend stays.
  AddLine(s, "chrA\t5\t.\tA\tA.\t.\t.\tBNDHAP=" + hap + "|10M\tGT:AD\t0/1:1,9");
  EXPECT_EQ(s.breakends.size(), 1u);
  EXPECT_EQ(s.breakends.begin()->first.cigar, "60M");
}

Breakend Bnd(std::string chrom, uint32_t pos, std::string alt, std::string hap, int32_t orient) {
  Breakend b;
  b.chrom = std::move(chrom);
  b.pos = pos;
  b.end = pos + 1;
  b.alt = std::move(alt);
  b.hap = std::move(hap);
  b.orient = orient;
  b.support = 5;
  return b;
}

TEST(SvSolverCore, MakeAlt) {
  BreakendSolver s;
  struct Case {
    Breakend self, mate;
    int32_t shift;
    std::string alt;
  };
  const std::vector<Case> cases = {
      // c >= 0: the anchor only; the mate position moves by the shift
      {Bnd("c1", 99, "A.", "TCCC", 1), Bnd("c2", 499, ".G", "GAAA", 0), 2, "A[c2:502["},
      {Bnd("c1", 99, "A.", "TCCC", 1), Bnd("c2", 499, "G.", "CAAA", 1), 2, "A]c2:498]"},
      {Bnd("c2", 499, ".G", "GAAA", 0), Bnd("c1", 99, "A.", "TCCC", 1), 0, "]c1:100]G"},
      // -d <= c < 0: the last -c inserted bases and the anchor
      {Bnd("c2", 499, ".ACGTG", "ACGTGAAA", 0), Bnd("c1", 99, "A.", "TCCC", 1), -2, "]c1:100]GTG"},
      {Bnd("c1", 99, "AGGC.", "GCCTTTT", 1), Bnd("c2", 499, ".G", "GAAA", 0), -3, "AGGC[c2:500["},
      // c < -d: shift -5, d 3, dM 4: two inserted bases of the mate first
      {Bnd("c1", 99, ".ACGT", "ACGTCCCC", 0), Bnd("chr1", 99, "TAAAA.", "CTGATTTT", 1), -5, "]chr1:100]TCACGT"},
  };
  for (const Case& c : cases) {
    Adjacency adj{30, c.shift, &c.self, &c.mate};
    EXPECT_EQ(s.makeAlt(adj, c.self), c.alt) << c.self.alt << " shift " << c.shift;
  }
  // A self-adjacency points at its own position moved by the shift.
  const Breakend self = Bnd("c1", 99, "A.", "TCCC", 1);
  const Adjacency adj{30, 4, &self, &self};
  EXPECT_EQ(s.makeAlt(adj, self), "A]c1:96]");
  // Long contig names are written whole.
  const std::string longName(300, 'x');
  const Breakend far = Bnd(longName, 9, ".G", "GAAA", 0);
  const Adjacency adj2{30, 0, &self, &far};
  EXPECT_EQ(s.makeAlt(adj2, self), "A[" + longName + ":10[");
}

// Plain haplotypes whose overlaps are known: b1.hap = rc(b2.hap) gives a
// self-consistent junction with shift 0.
TEST(SvSolverCore, TwoDiagonalsAndSelfAdjacency) {
  BreakendSolver s;
  // Period-3 haplotypes: rc((ACG)^10) = (CGT)^10 agrees on every third diagonal.
  std::string p1, p2;
  for (int i = 0; i < 10; ++i) {
    p1 += "CGT";
    p2 += "ACG";
  }
  s.breakends.emplace(Bnd("c1", 10, "C.", p1, 1), nullptr);
  s.breakends.emplace(Bnd("c2", 10, ".A", p2, 0), nullptr);
  s.solve(nullptr);
  ASSERT_GE(s.adjacencies.size(), 2u);
  for (const Adjacency& a : s.adjacencies) EXPECT_NE(a.b1, a.b2);
  EXPECT_GT(s.adjacencies[0].score, s.adjacencies[1].score);
  const Adjacency* accepted = s.breakends.begin()->second;
  EXPECT_EQ(accepted, &s.adjacencies[0]);
  EXPECT_EQ(std::prev(s.breakends.end())->second, accepted);

  // A haplotype that is its own reverse complement over 20+ bases pairs
  // with itself.
  BreakendSolver t;
  const std::string half = Bases(15, 4);
  const std::string pal = half + BreakendSolver::reverseComplement(half) + "A";
  t.breakends.emplace(Bnd("c1", 50, "T.", pal, 1), nullptr);
  t.solve(nullptr);
  ASSERT_FALSE(t.adjacencies.empty());
  EXPECT_EQ(t.adjacencies[0].b1, t.adjacencies[0].b2);
  EXPECT_EQ(t.breakends.begin()->second, &t.adjacencies[0]);
}

TEST(SvSolverCore, OneHaplotypeAtBothEnds) {
  // Both ends of one aligned haplotype (5S30M5S) with a span of 30 are not
  // a junction; with differing CIGAR texts they are.
  const std::string core = Bases(40, 5);
  for (bool sameCigar : {true, false}) {
    BreakendSolver s;
    Breakend r = Bnd("c1", 129, "A.", core, 1);
    Breakend l = Bnd("c1", 100, ".A", BreakendSolver::reverseComplement(core), 0);
    r.cigar = "5S30M5S";
    l.cigar = sameCigar ? "5S30M5S" : "5S30M5S ";
    s.breakends.emplace(l, nullptr);
    s.breakends.emplace(r, nullptr);
    s.solve(nullptr);
    bool paired = false;
    for (const auto& [b, adj] : s.breakends) paired |= adj && adj->b1 != adj->b2;
    EXPECT_EQ(paired, !sameCigar);
  }
}

// Random haplotypes with planted overlaps: the pool's runs give the list of
// one call, in the same order.
TEST(SvSolverCore, ChunksAndPool) {
  BreakendSolver s;
  for (int i = 0; i < 101; ++i) {
    std::string hap = Bases(60, uint32_t(100 + i));
    if (i % 2) hap = BreakendSolver::reverseComplement(Bases(60, uint32_t(100 + i - 1))).substr(15) + Bases(15, uint32_t(i));
    s.breakends.emplace(Bnd("c" + std::to_string(i % 3), uint32_t(1000 * i), i % 2 ? ".AC" : "AC.", hap, i % 2 ? 0 : 1), nullptr);
  }
  ASSERT_EQ(s.breakends.size(), 101u);
  EXPECT_EQ(s.chunkSizes(false), std::vector<size_t>{101});
  EXPECT_EQ(s.chunkSizes(true), (std::vector<size_t>{100, 1}));
  s.chunk_size = 1000;
  EXPECT_EQ(s.chunkSizes(true), std::vector<size_t>{101});
  s.chunk_size = 100;

  std::vector<Adjacency> plain;
  s.solveChunkScan(plain, s.breakends.cbegin(), s.breakends.cend());
  EXPECT_GE(plain.size(), 50u);
  thread_coop pool;
  pool.add_thread([] {});
  pool.add_thread([] {});
  BreakendSolver t = s;
  t.breakends.clear();
  for (const auto& [b, adj] : s.breakends) t.breakends.emplace(b, nullptr);
  t.solve(&pool);
  s.solve(nullptr);
  pool.join();
  ASSERT_EQ(s.adjacencies.size(), t.adjacencies.size());
  for (size_t i = 0; i < s.adjacencies.size(); ++i) {
    EXPECT_EQ(s.adjacencies[i].score, t.adjacencies[i].score);
    EXPECT_EQ(s.adjacencies[i].shift, t.adjacencies[i].shift);
    EXPECT_EQ(s.adjacencies[i].b1->pos, t.adjacencies[i].b1->pos);
    EXPECT_EQ(s.adjacencies[i].b2->pos, t.adjacencies[i].b2->pos);
  }
}

}  // namespace

namespace {

// The seed index must reproduce the window scan exactly, order included, on
// haplotypes with planted overlaps at many shifts and insertion lengths, and
// with low-complexity pieces that give several hits per pair.
TEST(SvSolverCore, IndexEqualsScan) {
  BreakendSolver s;
  uint32_t x = 12345;
  auto rnd = [&](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % n;
  };
  std::vector<std::string> haps;
  for (int i = 0; i < 300; ++i) {
    const uint32_t d = rnd(41);
    std::string alt = std::string(d + 1, "ACGT"[rnd(4)]);
    const int orient = int(rnd(2));
    alt = orient ? alt + "." : "." + alt;
    std::string hap;
    if (i > 0 && rnd(2)) {
      // Overlap a previous haplotype's reverse complement at a random shift.
      const std::string& other = haps[rnd(uint32_t(haps.size()))];
      const std::string r = BreakendSolver::reverseComplement(other);
      const uint32_t cut = rnd(40);
      hap = r.substr(std::min<size_t>(cut, r.size())) + Bases(rnd(30) + 5, uint32_t(7000 + i));
    } else if (rnd(5) == 0) {
      hap = Bases(10, uint32_t(i));
      for (int k = 0; k < 6; ++k) hap += "ACGGT";
      hap += Bases(30, uint32_t(9000 + i));
    } else {
      hap = Bases(40 + rnd(60), uint32_t(5000 + i));
    }
    haps.push_back(hap);
    s.breakends.emplace(Bnd("c" + std::to_string(rnd(3)), rnd(100000), alt, hap, orient), nullptr);
  }
  std::vector<Adjacency> scan, indexed;
  s.solveChunkScan(scan, s.breakends.cbegin(), s.breakends.cend());
  s.buildSeedIndex();
  auto mid = std::next(s.breakends.cbegin(), 150);
  s.solveChunk(indexed, s.breakends.cbegin(), mid);
  s.solveChunk(indexed, mid, s.breakends.cend());
  EXPECT_GE(scan.size(), 100u);
  ASSERT_EQ(scan.size(), indexed.size());
  for (size_t i = 0; i < scan.size(); ++i) {
    EXPECT_EQ(scan[i].score, indexed[i].score) << i;
    EXPECT_EQ(scan[i].shift, indexed[i].shift) << i;
    EXPECT_EQ(scan[i].b1, indexed[i].b1) << i;
    EXPECT_EQ(scan[i].b2, indexed[i].b2) << i;
  }
}

}  // namespace
