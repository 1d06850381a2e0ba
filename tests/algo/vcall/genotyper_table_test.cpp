// The per-base likelihood rows of the pileup genotyper against the model
// they precompute, worked out here independently for each genotype.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/base_likelihood_table.h"

namespace {

// Genotypes over A, C, G, T in VCF order, as letter strings (independent of
// the genotype enumeration the table uses).
std::vector<std::string> genotypes(int ploidy) {
  std::vector<std::string> out;
  // VCF order: sorted allele lists ordered by their last allele first, then
  // recursively by the rest.
  std::vector<std::string> all;
  std::function<void(int, std::string)> gen = [&](int left, std::string s) {
    if (left == 0) {
      all.push_back(s);
      return;
    }
    const int from = s.empty() ? 0 : int(std::string("ACGT").find(s.back()));
    for (int a = from; a < 4; ++a) gen(left - 1, s + "ACGT"[a]);
  };
  gen(ploidy, "");
  // Sort by the reversed string, which is the VCF genotype order.
  std::sort(all.begin(), all.end(), [](std::string x, std::string y) {
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    return x < y;
  });
  return all;
}

// One table per ploidy for the whole executable: the diploid one holds a
// million pair rows.
const BaseLikelihoodTable& tableFor(int ploidy) {
  static std::map<int, BaseLikelihoodTable> tables;
  auto it = tables.find(ploidy);
  if (it == tables.end()) {
    it = tables.emplace(ploidy, BaseLikelihoodTable()).first;
    init_lookup(it->second, GenotyperParam{1, 17, ploidy});
  }
  return it->second;
}

double fragment(int ploidy, int l, int k) {
  if (ploidy == 2) return l == k ? 1 - 1e-4 : 1e-4 / 3;
  return l == k ? 1.0 : 0.0;
}

double readTerm(int q, int j, int l) {
  const double e = std::pow(10.0, -q / 10.0);
  return j == l ? 1 - e : e / 3;
}

double expectedSingle(int ploidy, const std::string& g, int q, int j) {
  double sum = 0;
  for (char c : g) {
    const int k = int(std::string("ACGT").find(c));
    double p = 0;
    for (int l = 0; l < 4; ++l) p += fragment(ploidy, l, k) * readTerm(q, j, l);
    sum += p;
  }
  return std::log10(sum) - std::log10(double(ploidy));
}

TEST(GenotyperTable, DiploidOrderIsVcfOrder) {
  const std::vector<std::string> want = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};
  EXPECT_EQ(genotypes(2), want);
  const BaseLikelihoodTable& t = tableFor(2);
  EXPECT_EQ(t.genotypeCount, 10);
  // A confident C: CC best, then the genotypes holding one C, then the rest.
  const double* row = t.single(40, 1);
  for (int g = 0; g < 10; ++g) {
    const int copies = int(std::count(want[size_t(g)].begin(), want[size_t(g)].end(), 'C'));
    switch (copies) {
      case 2: EXPECT_GT(row[g], -0.001) << want[size_t(g)]; break;
      case 1: EXPECT_NEAR(row[g], std::log10(0.5), 0.001) << want[size_t(g)]; break;
      default: EXPECT_LT(row[g], -3.5) << want[size_t(g)]; break;
    }
  }
}

TEST(GenotyperTable, SingleRowsFollowTheModel) {
  struct Case {
    int ploidy, q, base;
  };
  const Case cases[] = {{1, 0, 0}, {1, 30, 2}, {2, 0, 3}, {2, 17, 1}, {2, 40, 0}, {2, 255, 2},
                        {3, 20, 3}, {3, 60, 1}, {4, 13, 0}};
  for (const Case& c : cases) {
    const BaseLikelihoodTable& t = tableFor(c.ploidy);
    const std::vector<std::string> gs = genotypes(c.ploidy);
    ASSERT_EQ(t.genotypeCount, int((gs.size() + 1) & ~size_t(1)));
    const double* row = t.single(c.q, c.base);
    for (size_t g = 0; g < gs.size(); ++g) {
      const double want = expectedSingle(c.ploidy, gs[g], c.q, c.base);
      // Without fragment errors a base no allele of the genotype shows is
      // impossible at quality 0.
      if (std::isinf(want)) {
        EXPECT_EQ(row[g], want);
      } else {
        EXPECT_NEAR(row[g], want, 1e-12) << "ploidy " << c.ploidy << " q " << c.q << " base " << c.base << " genotype "
                                         << gs[g];
      }
    }
    if (gs.size() % 2) {
      EXPECT_EQ(row[gs.size()], 0.0);
    }
    // Rows are added two doubles at a time.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(row) % 16, 0u);
  }
  const BaseLikelihoodTable& haploid = tableFor(1);
  EXPECT_EQ(haploid.genotypeCount, 4);
  EXPECT_FALSE(haploid.hasPairs());
}

TEST(GenotyperTable, PairRows) {
  const BaseLikelihoodTable& t = tableFor(2);
  ASSERT_TRUE(t.hasPairs());
  const std::vector<std::string> gs = genotypes(2);
  // A mate of quality 0 tells nothing: the pair is the other mate alone.
  for (int qb : {13, 30, 41})
    for (int ba = 0; ba < 4; ++ba)
      for (int bb = 0; bb < 4; ++bb)
        for (int g = 0; g < 10; ++g) {
          EXPECT_NEAR(t.pair(0, qb, ba, bb)[g], t.single(qb, bb)[g], 1e-12);
          EXPECT_NEAR(t.pair(qb, 0, ba, bb)[g], t.single(qb, ba)[g], 1e-12);
        }
  // Both mates uninformative: nothing is added.
  for (int g = 0; g < 10; ++g) EXPECT_EQ(t.pair(0, 0, 1, 3)[g], 0.0);
  // Two agreeing mates share one fragment base.
  for (int q : {20, 30}) {
    const int b = 2;
    for (size_t g = 0; g < gs.size(); ++g) {
      double sum = 0;
      for (char c : gs[g]) {
        const int k = int(std::string("ACGT").find(c));
        for (int l = 0; l < 4; ++l) sum += fragment(2, l, k) * readTerm(q, b, l) * readTerm(q, b, l);
      }
      EXPECT_NEAR(t.pair(q, q, b, b)[g], std::log10(sum) - std::log10(2.0), 1e-12) << gs[g];
    }
  }
  // The pair weighs less than two independent reads against a genotype
  // without the base.
  EXPECT_GT(t.pair(30, 30, 0, 0)[2], 2 * t.single(30, 0)[2]);
}

TEST(GenotyperTable, BaseCodes) {
  EXPECT_EQ(kBaseCodes['A'], 0);
  EXPECT_EQ(kBaseCodes['C'], 1);
  EXPECT_EQ(kBaseCodes['G'], 2);
  EXPECT_EQ(kBaseCodes['T'], 3);
  for (int c : {int('a'), int('c'), int('N'), int('n'), int('*'), 0, 255}) EXPECT_EQ(kBaseCodes[size_t(c)], 4) << c;
  EXPECT_EQ(std::string(kAcgtLetters), "ACGT");
  EXPECT_EQ(fourAlleleGenotypes(3), 20);
}

}  // namespace
