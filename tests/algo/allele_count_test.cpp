// Allele-count models against an exact enumeration in Python
// (allele_count_oracle.py), plus the edge cases the enumeration cannot show:
// the early stop, flat samples, the ranking of several alternate alleles and
// the contract checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "algo/allele_count.h"

namespace {

using GL = std::vector<GenotypeLikelihoods>;

// Log10 tolerance of the table-based sums.
constexpr double kTol = 1e-3;

// The oracle's lines of one section ("G", "B" or "M").
std::vector<std::string> oracle(const char* section) {
  const char* src = getenv("QV_SRC");
  std::string cmd = std::string("/usr/bin/python3 ") + (src ? src : ".") +
                    "/tests/algo/allele_count_oracle.py --only " + section;
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<double> readValues(std::istream& in) {
  int m;
  in >> m;
  std::vector<double> v(m);
  for (double& x : v) in >> x;
  return v;
}

GenotypeLikelihoods sample(int ploidy, std::vector<double> gl) {
  GenotypeLikelihoods s;
  s.ploidy = ploidy;
  s.likelihoods = std::move(gl);
  return s;
}

// Priors log10(h / i) for i >= 1 and the rest for i = 0, over numChr + 1 counts.
std::vector<double> priorsFor(int numChr, double h = 0.001) {
  std::vector<double> p(numChr + 1);
  double rest = 0;
  for (int i = 1; i <= numChr; ++i) {
    p[i] = std::log10(h / i);
    rest += h / i;
  }
  p[0] = std::log10(1 - rest);
  return p;
}

void expectSiteNear(const AlleleCountResult& got, const double* lik, const double* post,
                    const std::string& what) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(got.likelihoods[i], lik[i], kTol) << what << " likelihood " << i;
    EXPECT_NEAR(got.posteriors[i], post[i], kTol) << what << " posterior " << i;
  }
}

// ---------------------------------------------------------------------------
// Genotype indexes
// ---------------------------------------------------------------------------

TEST(GenotypeIndex, IndexOfCounts) {
  struct Case {
    std::vector<int> counts;
    int index;
  } cases[] = {
      {{1, 0, 1}, 3},     // 0/2
      {{0, 0, 2}, 5},     // 2/2
      {{1, 1, 1}, 5},     // 0/1/2
      {{0, 2, 0}, 2},     // 1/1
      {{0, 0, 0, 1}, 3},  // haploid 3
      {{0, 0, 0}, -1},    // ploidy 0 keeps the invalid index
  };
  for (const Case& c : cases) {
    GenotypeIndex g(static_cast<int>(c.counts.size()) - 1, 2);
    for (size_t a = 0; a < c.counts.size(); ++a) g.set(static_cast<int>(a), c.counts[a]);
    EXPECT_EQ(g.index, -1);
    g.recalc();
    EXPECT_EQ(g.index, c.index) << ::testing::PrintToString(c.counts);
  }
  GenotypeIndex none(2, 0);
  EXPECT_EQ(none.index, -1);
  none.next();
  EXPECT_EQ(none.index, -1);
}

TEST(GenotypeIndex, WalksInVcfOrder) {
  GenotypeIndex g(2, 2);
  const std::vector<std::vector<int>> diploid = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0},
                                                 {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
  for (int round = 0; round < 2; ++round) {  // and again after a reset
    for (size_t i = 0; i < diploid.size(); ++i) {
      ASSERT_EQ(g.index, static_cast<int>(i));
      EXPECT_EQ(g.counts, diploid[i]);
      g.next();
    }
    EXPECT_EQ(g.index, -1);
    g.reset(2);
  }

  // Triploid over four alleles: 20 distinct genotypes, each at the position
  // that the count formula gives.
  GenotypeIndex walk(3, 3);
  int visited = 0;
  for (; walk.index >= 0; walk.next(), ++visited) {
    ASSERT_EQ(walk.index, visited);
    GenotypeIndex fresh(3, 0);
    int sum = 0;
    for (int a = 0; a < 4; ++a) {
      fresh.set(a, walk.counts[a]);
      sum += walk.counts[a];
    }
    fresh.recalc();
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(fresh.ploidy, 3);
    EXPECT_EQ(fresh.index, visited) << ::testing::PrintToString(walk.counts);
  }
  EXPECT_EQ(visited, 20);
}

TEST(GenotypeIndex, MatchesOracle) {
  const auto lines = oracle("G");
  ASSERT_EQ(lines.size(), 500u);
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag;
    int n, expected;
    in >> tag >> n;
    GenotypeIndex g(n - 1, 0);
    int sum = 0;
    for (int a = 0; a < n; ++a) {
      int c;
      in >> c;
      g.set(a, c);
      sum += c;
    }
    in >> expected;
    g.recalc();
    EXPECT_EQ(g.index, expected) << line;
    EXPECT_EQ(g.ploidy, sum) << line;
  }
}

// ---------------------------------------------------------------------------
// Exact biallelic models
// ---------------------------------------------------------------------------

TEST(BiallelicModels, MatchOracle) {
  const auto lines = oracle("B");
  ASSERT_EQ(lines.size(), 300u);
  int diploidCases = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag;
    int diploid, n;
    in >> tag >> diploid >> n;
    GL samples;
    for (int s = 0; s < n; ++s) {
      int p;
      in >> p;
      samples.push_back(sample(p, readValues(in)));
    }
    const std::vector<double> priors = readValues(in);
    double lik[2], post[2], absent;
    int mle;
    in >> lik[0] >> lik[1] >> post[0] >> post[1] >> mle >> absent;
    ASSERT_FALSE(in.fail()) << line;

    AlleleCountResult any;
    biallelic_omniploid_compute(samples, priors, any);
    expectSiteNear(any, lik, post, line);
    EXPECT_EQ(any.mleCounts, std::vector<int32_t>{mle}) << line;
    EXPECT_EQ(any.absentByAllele, std::vector<double>{absent}) << line;
    EXPECT_NEAR(any.priors[0], priors[0], 1e-12);

    if (!diploid) continue;
    ++diploidCases;
    AlleleCountResult dip;
    BiAllelicDiploidACModel::compute(1, samples, priors, dip);
    expectSiteNear(dip, lik, post, "diploid " + line);
    expectSiteNear(dip, any.likelihoods, any.posteriors, "diploid vs any " + line);
    EXPECT_EQ(dip.mleCounts, std::vector<int32_t>{mle}) << line;
    EXPECT_EQ(dip.absentByAllele, std::vector<double>{absent}) << line;
  }
  EXPECT_GT(diploidCases, 60);
}

// Sites with no informative sample: AC > 0 is impossible (-1000000 before
// normalisation) and AC = 0 certain.
TEST(BiallelicModels, OnlyFlatSamples) {
  const GL samples = {sample(2, {0, 0, 0}), sample(2, {-0.05, 0, -0.04}), sample(2, {})};
  const auto priors = priorsFor(6);
  struct Model {
    const char* name;
    void (*run)(const GL&, const std::vector<double>&, AlleleCountResult&);
  } models[] = {
      {"any ploidy", [](const GL& s, const std::vector<double>& p, AlleleCountResult& r) {
         BiAllelicACModel::compute(1, s, p, r);
       }},
      {"diploid", [](const GL& s, const std::vector<double>& p, AlleleCountResult& r) {
         BiAllelicDiploidACModel::compute(1, s, p, r);
       }},
  };
  for (const Model& m : models) {
    AlleleCountResult r;
    r.mleCounts = {7, 7};  // left over from an earlier site
    r.absentByAllele = {-3};
    m.run(samples, priors, r);
    EXPECT_NEAR(r.likelihoods[0], 0, 1e-9) << m.name;
    EXPECT_NEAR(r.likelihoods[1], -1000000, 1e-6) << m.name;
    EXPECT_NEAR(r.posteriors[0], 0, 1e-9) << m.name;
    EXPECT_EQ(r.mleCounts, std::vector<int32_t>{0}) << m.name;
    EXPECT_EQ(r.absentByAllele, std::vector<double>{0}) << m.name;
  }
}

TEST(BiallelicModels, SingleSampleCases) {
  struct Case {
    std::vector<double> gl;
    int mle;
    double presentMinusAbsent;  // log10 likelihood of AC > 0 minus that of AC = 0
  } cases[] = {
      // Heterozygous: the best count is 1, and AC > 0 sums L_1 = 0 and L_2 = -10.
      {{-10, 0, -10}, 1, std::log10(1 + 1e-10) - (-10)},
      // L_1 is 7 below L_0: the walk stops there and AC > 0 is L_1 alone, not
      // log10(1e-7 + 1e-14).
      {{0, -7, -14}, 0, -7},
      // L_1 and L_2 tie exactly: the first best count wins.
      {{-10, 0, 0}, 1, std::log10(2) + 10},
  };
  const auto priors = priorsFor(2);
  for (const Case& c : cases) {
    const GL samples = {sample(2, c.gl)};
    AlleleCountResult any, dip;
    biallelic_omniploid_compute(samples, priors, any);
    biallelic_diploid_compute(samples, priors, dip, true);
    for (const AlleleCountResult* r : {&any, &dip}) {
      EXPECT_EQ(r->mleCounts, std::vector<int32_t>{c.mle});
      EXPECT_NEAR(r->likelihoods[1] - r->likelihoods[0], c.presentMinusAbsent, 1e-12)
          << c.gl[1];
    }
  }
}

// A (0, 0, 0) sample is no evidence at a biallelic site, for either model.
TEST(BiallelicModels, ZeroSampleIgnored) {
  const GL one = {sample(2, {-12, 0, -9})};
  GL withZero = one;
  withZero.push_back(sample(2, {0, 0, 0}));
  const auto priors = priorsFor(4);
  AlleleCountResult a, b;
  for (int diploid = 0; diploid < 2; ++diploid) {
    if (diploid) {
      BiAllelicDiploidACModel::compute(1, one, priors, a);
      BiAllelicDiploidACModel::compute(1, withZero, priors, b);
    } else {
      BiAllelicACModel::compute(1, one, priors, a);
      BiAllelicACModel::compute(1, withZero, priors, b);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(a.likelihoods[i], b.likelihoods[i]) << diploid;
      EXPECT_EQ(a.posteriors[i], b.posteriors[i]) << diploid;
    }
    EXPECT_EQ(a.mleCounts, b.mleCounts);
  }
}

// The diploid model sizes the log10 cache itself: 400 samples read log10 of
// integers up to 800, beyond the cache's start-up size.
TEST(BiallelicModels, DiploidBeyondCacheSize) {
  GL samples;
  for (int i = 0; i < 400; ++i)
    samples.push_back(sample(2, i % 50 == 0 ? std::vector<double>{-9, 0, -11}
                                            : std::vector<double>{0, -2.5, -6}));
  const auto priors = priorsFor(800);
  AlleleCountResult dip, any;
  biallelic_diploid_compute(samples, priors, dip, true);
  biallelic_omniploid_compute(samples, priors, any);
  expectSiteNear(dip, any.likelihoods, any.posteriors, "400 samples");
  EXPECT_EQ(dip.mleCounts, any.mleCounts);
  EXPECT_EQ(dip.mleCounts[0], 8);
}

// ---------------------------------------------------------------------------
// Several alternate alleles
// ---------------------------------------------------------------------------

TEST(MultiAllelic, MatchesOracle) {
  const auto lines = oracle("M");
  ASSERT_EQ(lines.size(), 100u);
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag;
    int P, n;
    in >> tag >> P >> n;
    GL samples;
    for (int s = 0; s < n; ++s) samples.push_back(sample(P, readValues(in)));
    const std::vector<double> priors = readValues(in);
    auto bin = [&](int allele, GL& out) {
      if (P == 2)
        BiAllelicDiploidACModel::binByCopies(2, samples, allele, out);
      else
        BiAllelicACModel::binByCopies(2, samples, allele, out);
    };
    auto expectBins = [&](int allele) {
      GL got;
      bin(allele, got);
      ASSERT_EQ(got.size(), samples.size());
      for (int s = 0; s < n; ++s) {
        const std::vector<double> want = readValues(in);
        ASSERT_EQ(got[s].likelihoods.size(), want.size()) << "allele " << allele << " " << line;
        for (size_t i = 0; i < want.size(); ++i)
          EXPECT_NEAR(got[s].likelihoods[i], want[i], 1e-9) << "allele " << allele << " " << line;
      }
    };
    AlleleCountResult r;
    if (P == 2)
      BiAllelicDiploidACModel::compute(2, samples, priors, r);
    else
      BiAllelicACModel::compute(2, samples, priors, r);
    ASSERT_EQ(r.mleCounts.size(), 2u);
    ASSERT_EQ(r.absentByAllele.size(), 2u);
    for (int a = 1; a <= 2; ++a) {
      expectBins(a);
      int mle;
      in >> mle;
      EXPECT_EQ(r.mleCounts[a - 1], mle) << "allele " << a << " " << line;
    }
    expectBins(0);
    double lik[2], post[2], absent[2];
    in >> lik[0] >> lik[1] >> post[0] >> post[1] >> absent[0] >> absent[1];
    ASSERT_FALSE(in.fail()) << line;
    expectSiteNear(r, lik, post, line);
    for (int a = 0; a < 2; ++a) EXPECT_NEAR(r.absentByAllele[a], absent[a], kTol) << line;
  }
}

// Diploid genotypes of two alternates in VCF order: 0/0 0/1 1/1 0/2 1/2 2/2.
// By copies of allele 2: bins round like a PL, halves away from zero (2/2
// alone is 0.25 below the best bin and becomes -0.3), and a bin 400 below the
// best (0/2 and 1/2) keeps its value rather than underflowing.
TEST(MultiAllelic, BinsRoundLikePl) {
  const GL samples = {sample(2, {0, -30, -30, -400, -401, -0.25}), sample(2, {})};
  const std::vector<double> want = {0, -400, -0.3};
  for (int diploid = 0; diploid < 2; ++diploid) {
    GL bins;
    if (diploid)
      BiAllelicDiploidACModel::binByCopies(2, samples, 2, bins);
    else
      BiAllelicACModel::binByCopies(2, samples, 2, bins);
    ASSERT_EQ(bins.size(), 2u);
    ASSERT_EQ(bins[0].likelihoods.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(bins[0].likelihoods[i], want[i], 1e-12) << diploid;
    EXPECT_TRUE(bins[1].likelihoods.empty());
  }
}

TEST(MultiAllelic, RanksSupportedAlleleFirst) {
  const GL samples = {sample(2, {-20, 0, -25, -30, -28, -40}),
                      sample(2, {-15, 0, -20, -22, -21, -35}),
                      sample(2, {0, -3, -9, -4, -7, -12})};
  const auto priors = priorsFor(6);
  AlleleCountResult r;
  BiAllelicDiploidACModel::compute(2, samples, priors, r);
  EXPECT_LT(r.absentByAllele[0], -3);
  EXPECT_NEAR(r.absentByAllele[1], 0, 1e-3);
  EXPECT_EQ(r.mleCounts, (std::vector<int32_t>{2, 0}));

  // The second allele's absence comes from the rank-2 prior 10^(2 pi).
  GL bins;
  BiAllelicDiploidACModel::binByCopies(2, samples, 2, bins);
  AlleleCountResult second;
  biallelic_diploid_compute(bins, priors, second, false);
  double presentPrior = 0;
  for (size_t i = 1; i < priors.size(); ++i) presentPrior += std::pow(10.0, priors[i]);
  const double pi = std::log10(presentPrior);
  auto absenceAtRank = [&](int rank) {
    const double present = rank * pi;
    const double absentPrior = std::log10(1 - std::pow(10.0, present));
    const double a = absentPrior + second.likelihoods[0];
    const double p = present + second.likelihoods[1];
    return a - std::log10(std::pow(10.0, a) + std::pow(10.0, p));
  };
  // Near 0 either way, but the presence posteriors differ by the prior ratio.
  EXPECT_NEAR(r.absentByAllele[1], absenceAtRank(2), 1e-12);
  EXPECT_GT(std::fabs(absenceAtRank(2) - absenceAtRank(1)), 1e-9);
}

// The combined pass counts a (0, 0, 0) sample as a flat diploid in the
// diploid class; the any-ploidy class skips it.
TEST(MultiAllelic, FlatSampleInCombinedPass) {
  const GL one = {sample(2, {-20, 0, -25, -30, -28, -40})};
  GL withZero = one;
  withZero.push_back(sample(2, std::vector<double>(6, 0.0)));
  const auto priors = priorsFor(4);

  AlleleCountResult dipOne, dipZero, anyOne, anyZero;
  BiAllelicDiploidACModel::compute(2, one, priors, dipOne);
  BiAllelicDiploidACModel::compute(2, withZero, priors, dipZero);
  BiAllelicACModel::compute(2, one, priors, anyOne);
  BiAllelicACModel::compute(2, withZero, priors, anyZero);

  GL nonref;
  BiAllelicDiploidACModel::binByCopies(2, withZero, 0, nonref);
  EXPECT_EQ(nonref[1].likelihoods, (std::vector<double>{0, 0, 0}));
  AlleleCountResult expected;
  biallelic_diploid_compute(nonref, priors, expected, false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dipZero.likelihoods[i], expected.likelihoods[i]);
    EXPECT_EQ(anyZero.likelihoods[i], anyOne.likelihoods[i]);
  }
  EXPECT_GT(std::fabs(dipZero.likelihoods[0] - dipOne.likelihoods[0]), 0.1);
  // Per allele the flat sample stays out in both classes.
  EXPECT_EQ(dipZero.absentByAllele, dipOne.absentByAllele);
  EXPECT_EQ(anyZero.absentByAllele, anyOne.absentByAllele);
}

// Alternates with equal evidence keep their order in the ranking, however
// many there are: the earlier allele gets the better prior of presence.
TEST(MultiAllelic, EqualAllelesKeepOrder) {
  const int alts = 20;
  const int genotypes = (alts + 1) * (alts + 2) / 2;
  GL samples;
  // Hom-ref, with every heterozygote 0/a a little less likely: each allele
  // alike has a small, measurable chance of being present.
  for (int s = 0; s < 3; ++s) {
    std::vector<double> gl(genotypes, -10.0);
    gl[0] = 0;
    for (int a = 1; a <= alts; ++a) gl[a * (a + 1) / 2] = -0.5;
    samples.push_back(sample(2, gl));
  }
  // A generous prior of presence (10^pi near 1/2) keeps even rank 20 away
  // from an absence of exactly 0.
  const auto priors = priorsFor(6, 0.2);
  for (int diploid = 0; diploid < 2; ++diploid) {
    AlleleCountResult r;
    if (diploid)
      BiAllelicDiploidACModel::compute(alts, samples, priors, r);
    else
      BiAllelicACModel::compute(alts, samples, priors, r);
    ASSERT_EQ(r.absentByAllele.size(), static_cast<size_t>(alts));
    for (int a = 1; a < alts; ++a)
      EXPECT_LT(r.absentByAllele[a - 1], r.absentByAllele[a]) << "allele " << a << " " << diploid;
  }
}

// ---------------------------------------------------------------------------
// Contract checks: fatal in every build type
// ---------------------------------------------------------------------------

TEST(AlleleCountDeathTest, ContractBreachesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GenotypeIndex g(2, 2);
  EXPECT_DEATH(g.set(1, -1), "c >= 0");

  const GL dip = {sample(2, {-9, 0, -9}), sample(2, {0, -5, -9})};
  const auto priors = priorsFor(4);
  const std::vector<double> shortPriors(priors.begin(), priors.begin() + 4);
  AlleleCountResult r;
  // The source is named by its path in the tree, not the build machine's.
  EXPECT_DEATH(BiAllelicACModel::compute(0, dip, priors, r),
               ": src/algo/allele_count\\.cpp:[0-9]+: .*Assertion `alts == 1' failed");
  EXPECT_DEATH(BiAllelicDiploidACModel::compute(-1, dip, priors, r), "alts == 1");
  EXPECT_DEATH(biallelic_omniploid_compute(dip, shortPriors, r),
               "\\(int\\)log10Priors.size\\(\\) >= numChr\\+1");
  EXPECT_DEATH(biallelic_diploid_compute(dip, shortPriors, r, true),
               "\\(int\\)log10Priors.size\\(\\) >= numChr\\+1");
  const GL wrongSize = {sample(3, {-9, 0, -9})};
  EXPECT_DEATH(biallelic_omniploid_compute(wrongSize, priors, r),
               "\\(int\\)gl.size\\(\\) == ploidy\\+1");
  // Too few genotype likelihoods for the number of alternates.
  EXPECT_DEATH(BiAllelicDiploidACModel::compute(2, dip, priors, r), "Assertion");
  EXPECT_DEATH(BiAllelicACModel::compute(2, dip, priors, r), "Assertion");
}

}  // namespace
