// The variant-calling engine's kernels: reference-confidence blocks, variant
// types, priors, the emit decision on degenerate likelihoods and the size a
// pending result reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "algo/vcall/vcalgo.h"
#include "readdata/ref/fasta.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class Caller : public VariantCallAlgo {
 public:
  explicit Caller(DriverContext* ctx) : VariantCallAlgo(ctx, "T") { parseGQBands(gqBands, "1-60,60-99/10,99"); }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
};

// Keeps the written records' extents instead of printing them.
class Eng : public VariantCallAlgo::Engine {
 public:
  Eng(WalkerContext* ctx, VariantCallAlgo* a) : Engine(ctx, a) {}
  void process(uint32_t, uint32_t) override {}
  void writeRecord(VCFRecord& r) override { written.push_back({r.pos, r.end}); }
  std::vector<std::pair<uint32_t, uint32_t>> written;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contig_.name = "chr1";
    contig_.length = 100000;
    walker_.contig = &contig_;
    walker_.shard.contig = "chr1";
    walker_.shard.start = 0;
    walker_.shard.end = 50000;
    algo_ = std::make_unique<Caller>(&driver_);
    eng_ = std::make_unique<Eng>(&walker_, algo_.get());
    // As beginShard leaves them: no first block yet, an empty current one.
    eng_->first.begin = eng_->first.end = 4294967295u;
    eng_->current = GQBlock();
  }

  // Adds [b, e) with the same three likelihoods at every position.
  uint32_t add(uint32_t b, uint32_t e, std::vector<double> gl, int32_t depth = 20) {
    std::vector<double> all;
    for (uint32_t p = b; p < e; ++p) all.insert(all.end(), gl.begin(), gl.end());
    std::vector<int32_t> dp(e - b, depth);
    std::vector<char> bases(e - b, 'A');
    return eng_->addRefConfidence(b, e, bases.data(), dp.data(), all.data(), int32_t(gl.size()) - 1);
  }

  Contig contig_;
  DriverContext driver_;
  WalkerContext walker_;
  std::unique_ptr<Caller> algo_;
  std::unique_ptr<Eng> eng_;
};

TEST_F(EngineTest, GenotypeQualityAndPLsPerPosition) {
  struct Case {
    std::vector<double> gl;
    int32_t gq;
    std::vector<int32_t> pl;
  } cases[] = {
      {{0, -1, -5}, 10, {0, 10, 50}},
      {{0, -12, -30}, 99, {0, 120, 300}},
      {{-0.5, -0.56, -3}, 0, {0, 1, 25}},
      {{0, -kInf, -kInf}, 99, {0, 2147483647, 2147483647}},  // capped before the conversion
      {{NAN, NAN, NAN}, 0, {2147483647, 2147483647, 2147483647}},
      {{0, -0.3}, 3, {0, 3}},  // haploid
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(add(10, 11, c.gl), 11u);
    ASSERT_EQ(eng_->current.gq.size(), 1u);
    EXPECT_EQ(eng_->current.gq.front(), c.gq) << c.gl[1];
    EXPECT_EQ(eng_->current.minPL, c.pl) << c.gl[1];
  }
  EXPECT_THROW(add(20, 21, {0}), std::logic_error);
}

TEST_F(EngineTest, BlocksFollowTheBands) {
  add(0, 1, {0, -6.5, -10});   // GQ 65
  add(1, 2, {0, -6.1, -9});    // 61
  add(2, 3, {0, -6.95, -9});   // 69
  EXPECT_EQ(eng_->current.gqLow, 60);
  EXPECT_EQ(eng_->current.gqHigh, 70);
  EXPECT_EQ(eng_->current.end, 3u);
  add(3, 4, {0, -7, -9});      // 70: a new block
  EXPECT_EQ(eng_->first.begin, 0u) << "the shard's first block is kept";
  EXPECT_EQ(eng_->first.end, 3u);
  EXPECT_EQ(eng_->first.minPL, (std::vector<int32_t>{0, 61, 90}));
  EXPECT_EQ(eng_->current.gqLow, 70);
  EXPECT_EQ(eng_->current.gqHigh, 80);
  EXPECT_EQ(eng_->current.begin, 3u);
  EXPECT_TRUE(eng_->written.empty());
  // A gap closes the block: written now, since the first one exists.
  add(10, 12, {0, -7, -9});
  ASSERT_EQ(eng_->written.size(), 1u);
  EXPECT_EQ(eng_->written[0], (std::pair<uint32_t, uint32_t>{3, 4}));
  EXPECT_EQ(eng_->current.begin, 10u);
}

TEST_F(EngineTest, PositionsAlreadyCoveredAreSkipped) {
  // A record over [120, 125): the block is inverted.
  eng_->current.begin = 125;
  eng_->current.end = 120;
  EXPECT_EQ(add(100, 200, {0, -3, -9}), 200u);
  EXPECT_EQ(eng_->current.begin, 125u);
  EXPECT_EQ(eng_->current.gq.size(), 75u);
  // A stretch that overlaps the block continues it.
  EXPECT_EQ(add(150, 250, {0, -3, -9}), 250u);
  EXPECT_EQ(eng_->current.begin, 125u);
  EXPECT_EQ(eng_->current.gq.size(), 125u);
  // A record covering the whole stretch adds nothing.
  eng_->current = GQBlock();
  eng_->current.begin = 400;
  eng_->current.end = 300;
  EXPECT_EQ(add(300, 350, {0, -3, -9}), 300u);
}

TEST_F(EngineTest, EmptyShardResult) {
  std::unique_ptr<Algo::Result> r(eng_->takeResult());
  auto* v = dynamic_cast<VariantCallAlgo::Result*>(r.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->first.begin, 50000u);
  EXPECT_EQ(v->first.end, 50000u);
  EXPECT_EQ(v->last.begin, 50000u);
  EXPECT_EQ(v->last.end, 50000u);
  EXPECT_EQ(v->memoryUsage(), 1024);
  // A pending block reports 16 bytes per position, an upper bound of what
  // its run-length lists hold: a flat block holds its runs, and even a depth
  // that changes at every position stays below the bound.
  v->last.begin = 0;
  v->last.end = 1000;
  EXPECT_EQ(v->memoryUsage(), 17024);
  v->last.gq.assign(1000, 99);
  v->last.dp.assign(1000, 30);
  v->last.bases.assign(1000, 'A');
  const size_t flat = v->last.memoryBytes();
  EXPECT_LT(flat, 1000u);
  v->last.dp.clear();
  for (int i = 0; i < 1000; ++i) v->last.dp.push_back(i % 7);
  EXPECT_GT(v->last.memoryBytes(), flat + 1000);
  v->last.gq.clear();
  for (int i = 0; i < 1000; ++i) v->last.gq.push_back(i % 99);
  EXPECT_LT(v->last.memoryBytes(), 16000u);
}

TEST_F(EngineTest, PriorsAndDegenerateSites) {
  const std::vector<double>& p = eng_->getPriors(2, true);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_DOUBLE_EQ(p[0], std::log10(1 - 0.0015));
  EXPECT_DOUBLE_EQ(p[1], std::log10(0.001));
  EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
  EXPECT_DOUBLE_EQ(eng_->getPriors(1, false)[1], std::log10(0.000125));
  // Likelihoods that normalise to NaN: no confident non-variant site.
  for (int mode : {VariantCallAlgo::kEmitConfident, VariantCallAlgo::kEmitVariant}) {
    std::vector<Allele> alts{{"C", 1, 0}};
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].ploidy = 2;
    gls[0].likelihoods = {-kInf, -kInf, -kInf};
    double qual = 0;
    EXPECT_EQ(eng_->calcQual(alts, gls, qual, mode, true, 30, 30), 0) << mode;
  }
  std::vector<Allele> alts{{"C", 1, 0}};
  std::vector<GenotypeLikelihoods> none(2);
  double qual = 7;
  EXPECT_EQ(eng_->calcQual(alts, none, qual, VariantCallAlgo::kEmitAll, true, 30, 30), 0);
  EXPECT_EQ(qual, 7) << "no sample with likelihoods leaves QUAL alone";
}

TEST(VariantTypeMask, Table) {
  struct Case {
    const char* ref;
    std::vector<const char*> alts;
    int32_t mask;
  } cases[] = {
      {"A", {"A"}, 0}, {"A", {"AT"}, 2}, {"CG", {"AT"}, 4}, {"A", {"C", "ACG"}, 3},
      {"A", {"A."}, 8}, {"A", {".A"}, 8}, {"A", {"G"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Allele> alts;
    for (const char* a : c.alts) alts.push_back({a, int32_t(std::strlen(a)), 0});
    EXPECT_EQ(variantTypeMask({c.ref, int32_t(std::strlen(c.ref)), 0}, alts), c.mask) << c.ref << " " << c.alts[0];
  }
  EXPECT_EQ(variantTypeMask({"A", 1, 0}, {NON_REF_ALLELE}), 1);
  EXPECT_EQ(variantTypeMask({"A", 1, 0}, {{"C", 0, 0}}), 0) << "dropped alleles count for nothing";
}

TEST(GuessAssembly, Names) {
  EXPECT_STREQ(guessAssembly("/ref/human_g1k_v37.fasta"), "b37");
  EXPECT_STREQ(guessAssembly("GRCh38.fa"), "hg38");
  EXPECT_STREQ(guessAssembly("x_hg19_hg38.fa"), "hg19");
  EXPECT_STREQ(guessAssembly("hg18.fa"), "hg18");
  EXPECT_STREQ(guessAssembly("b36.fa"), "b36");
  EXPECT_STREQ(guessAssembly("ref.fa"), "unknown");
}

}  // namespace
