#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/modellers.h"
#include "algo/cnv/posterior.h"
#include "algo/cnv/slice_sampler.h"
#include "algo/cnv/tncnv.h"

namespace {

std::string scratch(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qv_model_" + std::to_string(getpid()) + "_" + name)).string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
std::string thrown(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// Posterior summaries
// ---------------------------------------------------------------------------

TEST(PosteriorSummary, Table) {
  // All equal: no spread.
  const PosteriorSummary flat = posteriorSummary(std::vector<double>(30, 0.25));
  EXPECT_EQ(flat.mode, 0.25);
  EXPECT_EQ(flat.lower, 0.25);
  EXPECT_EQ(flat.upper, 0.25);
  for (double p : flat.percentiles) EXPECT_EQ(p, 0.25);

  // One draw is its own mode.
  const PosteriorSummary one = posteriorSummary({0.7});
  EXPECT_EQ(one.mode, 0.7);
  EXPECT_EQ(one.lower, 0.7);
  EXPECT_EQ(one.upper, 0.7);
  EXPECT_EQ(one.percentiles[4], 0.7);

  // 20 samples: the only window is the whole range.
  std::vector<double> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i * i);
  const PosteriorSummary s20 = posteriorSummary(twenty);
  EXPECT_EQ(s20.lower, 0);
  EXPECT_EQ(s20.upper, 361);

  // 50 samples compare 3 windows [s0,s47], [s1,s48], [s2,s49]: the last is
  // narrowest once the low end is spread out.
  std::vector<double> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(i < 2 ? -10.0 * (2 - i) : double(i));
  const PosteriorSummary s50 = posteriorSummary(fifty);
  EXPECT_EQ(s50.lower, 2);
  EXPECT_EQ(s50.upper, 49);
  // A fourth window would have been [s3, s50]: absent. The same values with a
  // far outlier on top give [s0, s47] instead.
  fifty.back() = 1000;
  fifty[0] = 0, fifty[1] = 1;
  const PosteriorSummary s50b = posteriorSummary(fifty);
  EXPECT_EQ(s50b.lower, 0);
  EXPECT_EQ(s50b.upper, 47);

  // 100 evenly spaced samples: 5 equally narrow windows, the earliest wins.
  std::vector<double> hundred;
  for (int i = 99; i >= 0; --i) hundred.push_back(i);
  const PosteriorSummary s100 = posteriorSummary(hundred);
  EXPECT_EQ(s100.lower, 0);
  EXPECT_EQ(s100.upper, 95);
  EXPECT_DOUBLE_EQ(s100.percentiles[0], 9.1);  // (n+1) * 10% = 10.1 -> s9 + 0.1
  EXPECT_DOUBLE_EQ(s100.percentiles[8], 89.9);

  // The interval need not hold the mode: at alpha 0.5 the narrowest half
  // is a pile of equal values, while the search from the mean climbs the
  // smoothed density's other peak.
  std::vector<double> piles(11, 0.0);
  for (int i = 0; i < 9; ++i) piles.push_back(5 + i * 0.01);
  const PosteriorSummary sk = posteriorSummary(piles, 0.5);
  EXPECT_EQ(sk.lower, 0);
  EXPECT_EQ(sk.upper, 0);
  EXPECT_GT(sk.mode, 4);

  // NaN: mode and interval NaN, percentiles still computed.
  std::vector<double> withNan = {1, 2, 3, std::nan("")};
  const PosteriorSummary sn = posteriorSummary(withNan);
  EXPECT_TRUE(std::isnan(sn.mode));
  EXPECT_TRUE(std::isnan(sn.lower));
  EXPECT_TRUE(std::isnan(sn.upper));

  EXPECT_EQ(thrown([] { posteriorSummary({}); }), "Cannot get posterior for zero-length dataset.");
  EXPECT_EQ(thrown([] { posteriorSummary({}, 0.5); }), "Cannot get posterior for zero-length dataset.");
  EXPECT_EQ(thrown([] { posteriorSummary({1.0, 2.0}, 0); }), "Alpha should be within 0 and 1.");
  EXPECT_EQ(thrown([] { posteriorSummary({1.0, 2.0}, 1); }), "Alpha should be within 0 and 1.");
  EXPECT_EQ(thrown([] { deciles({}); }), "Cannot get percentile for zero-length dataset.");

  std::mt19937_64 g(3);
  std::normal_distribution<double> nd(2, 0.5);
  std::vector<double> normal;
  for (int i = 0; i < 1000; ++i) normal.push_back(nd(g));
  EXPECT_NEAR(posteriorMode(normal), 2, 0.1);
}

// ---------------------------------------------------------------------------
// A tumor: copy-ratio targets with values and het sites, as joint segments
// ---------------------------------------------------------------------------

struct Planted {
  int targets;
  double copyRatio;
  int sites;
  double minorFraction;
};

struct Tumor {
  std::deque<TargetInterval> ts;
  std::vector<const TargetInterval*> tp;
  std::vector<double> values;
  std::unique_ptr<Segments> cr;
  AllelicFraction af;
  std::vector<JointSegment> segments;

  // Each planted segment on its own stretch of `contig`; targets 1 kb apart,
  // sites within them. Copy-ratio values N(mu, 0.1^2) with a share of
  // uniform outliers; allele counts at depth 50 with a gamma-distributed
  // reference bias of mean `bias`.
  Tumor(const std::vector<Planted>& plan, uint64_t seed, double outliers = 0.02, double bias = 1.1,
        const std::vector<std::string>& contigs = {}) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 0.1);
    std::gamma_distribution<double> lambda(bias * bias / 0.01, 0.01 / bias);
    double lo = 1e9, hi = -1e9;
    for (const Planted& p : plan) lo = std::min(lo, p.copyRatio), hi = std::max(hi, p.copyRatio);
    uint32_t pos = 1000;
    std::vector<std::pair<int, int>> crRanges, siteRanges;
    std::vector<std::string> segContig;
    for (size_t k = 0; k < plan.size(); ++k) {
      const Planted& p = plan[k];
      const std::string contig = contigs.empty() ? "chr1" : contigs[k];
      if (!segContig.empty() && segContig.back() != contig) pos = 1000;
      segContig.push_back(contig);
      const int firstTarget = int(tp.size()), firstSite = int(af.inputSites.size());
      for (int i = 0; i < p.targets; ++i) {
        ts.push_back({nullptr, pos, pos + 200, 0, "t" + std::to_string(ts.size())});
        names_.push_back(contig);
        double v = p.copyRatio + noise(g);
        if (u(g) < outliers) v = lo - 0.5 + u(g) * (hi - lo + 1);
        values.push_back(v);
        pos += 1000;
      }
      for (int i = 0; i < p.sites; ++i) {
        HetRecord r;
        r.contig = contig;
        // Site i in target floor(i * T / S), so positions stay in order.
        if (p.targets > 0)
          r.position = ts[size_t(firstTarget + int(int64_t(i) * p.targets / p.sites))].begin + 50 + uint32_t(i);
        else
          r.position = (pos += 1000);
        const double a = u(g) < 0.5 ? p.minorFraction : 1 - p.minorFraction;
        const double l = lambda(g);
        std::binomial_distribution<int> bin(50, a / (a + (1 - a) * l));
        r.altCount = bin(g);
        r.refCount = 50 - r.altCount;
        af.inputSites.push_back(r);
      }
      crRanges.push_back({firstTarget, int(tp.size()) + p.targets});
      siteRanges.push_back({firstSite, int(af.inputSites.size())});
      for (int i = firstTarget; i < firstTarget + p.targets; ++i) tp.push_back(&ts[size_t(i)]);
    }
    for (size_t i = 0; i < ts.size(); ++i) ts[i].contig = names_[i].c_str();
    cr = std::make_unique<Segments>(tp, values.data());
    af.groupSitesByContig();
    af.prepare();
    af.snpSegments = std::make_unique<Segments>(af.targetList, nullptr);
    for (size_t k = 0; k < plan.size(); ++k) {
      JointSegment s(segContig[k], 0, 0, nullptr, nullptr);
      s.copyRatioList = cr.get();
      s.siteList = af.snpSegments.get();
      s.copyRatioCount = plan[k].targets;
      s.copyRatioFirst = plan[k].targets ? crRanges[k].first : -1;
      s.copyRatioEnd = plan[k].targets ? crRanges[k].first + plan[k].targets : -1;
      s.siteCount = plan[k].sites;
      s.siteFirst = plan[k].sites ? siteRanges[k].first : -1;
      s.siteEnd = plan[k].sites ? siteRanges[k].second : -1;
      s.start = plan[k].targets ? ts[size_t(crRanges[k].first)].begin : 0;
      s.end = plan[k].targets ? ts[size_t(s.copyRatioEnd - 1)].end : 0;
      segments.push_back(s);
    }
    af.snpSegments->rebuildFromSites(segments);
  }

 private:
  std::deque<std::string> names_;
};

const std::vector<Planted> kFive = {
    {50, -1, 0, 0.5}, {120, -0.4, 0, 0.5}, {200, 0, 0, 0.5}, {80, 0.3, 0, 0.5}, {150, 0.6, 0, 0.5}};

TEST(CopyRatioModeller, RecoversPlantedMeans) {
  Tumor t(kFive, 6);
  CopyRatioModeller m;
  m.initialize(t.segments);
  Random48 rng(42);
  m.sample(rng, 100, 50);
  ASSERT_EQ(m.segmentMeanSamples.size(), 50u);
  const auto summaries = m.segmentMeanSummaries();
  ASSERT_EQ(summaries.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    const double mu = kFive[k].copyRatio, se = 0.1 / std::sqrt(double(kFive[k].targets));
    EXPECT_NEAR(summaries[k].mode, mu, 3 * se) << k;
    EXPECT_LE(summaries[k].lower, mu) << k;
    EXPECT_GE(summaries[k].upper, mu) << k;
  }
  EXPECT_NEAR(m.varianceSummary().mode, 0.010, 0.003);
  EXPECT_LE(m.outlierProbabilitySummary().mode, 0.06);
}

TEST(CopyRatioModeller, EmptyAndTinySegmentsAndChainLengths) {
  // A segment without targets and one of a single target between others.
  Tumor t({{60, -0.5, 0, 0.5}, {0, 0, 0, 0.5}, {1, 0.2, 0, 0.5}, {60, 0.5, 0, 0.5}}, 9);
  CopyRatioModeller m;
  m.initialize(t.segments);
  EXPECT_TRUE(std::isfinite(m.variance));
  EXPECT_TRUE(std::isfinite(m.segmentMeanWidth));
  Random48 rng(42);
  m.sample(rng, 40, 0);
  EXPECT_EQ(m.varianceSamples.size(), 39u);  // burn-in 0 records every sweep
  const auto s = m.segmentMeanSummaries();
  EXPECT_TRUE(std::isnan(s[1].mode) && std::isnan(s[1].lower) && std::isnan(s[1].percentiles[4]));
  EXPECT_NEAR(s[0].mode, -0.5, 0.05);
  EXPECT_NEAR(s[3].mode, 0.5, 0.05);
  EXPECT_TRUE(std::isfinite(m.varianceSummary().mode));

  // Only single-target segments: the variance of all values instead.
  Tumor w({{1, -0.5, 0, 0.5}, {1, 0.2, 0, 0.5}, {1, 0.4, 0, 0.5}}, 4, 0);
  CopyRatioModeller m3;
  m3.initialize(w.segments);
  EXPECT_TRUE(std::isfinite(m3.meanSegmentVariance));
  EXPECT_GT(m3.meanSegmentVariance, 0.05);

  CopyRatioModeller m4;
  m4.initialize(t.segments);
  Random48 rng4(42);
  const uint64_t before = rng4.state();
  m4.sample(rng4, 1, 0);
  EXPECT_TRUE(m4.varianceSamples.empty());
  EXPECT_EQ(rng4.state(), before);
  m4.sample(rng4, 10, 10);
  EXPECT_TRUE(m4.varianceSamples.empty());
  EXPECT_EQ(thrown([&] { m4.segmentMeanSummaries(); }), "Cannot get posterior for zero-length dataset.");
}

TEST(AllelicFractionModeller, RecoversPlantedFractionsWithinBounds) {
  Tumor t({{1, 0, 100, 0.5}, {1, 0, 100, 0.3}, {1, 0, 0, 0.5}, {1, 0, 100, 0.15}}, 21);
  AllelicFractionModeller m;
  m.initialize(t.segments, t.af);
  Random48 rng(42);
  m.sample(rng, 200, 100);
  ASSERT_EQ(m.minorFractionSamples.size(), 100u);
  const auto s = m.minorFractionSummaries();
  EXPECT_NEAR(s[0].mode, 0.5, 0.03);
  EXPECT_NEAR(s[1].mode, 0.3, 0.03);
  EXPECT_NEAR(s[3].mode, 0.15, 0.03);
  EXPECT_TRUE(std::isnan(s[2].mode) && std::isnan(s[2].upper) && std::isnan(s[2].percentiles[0]));
  EXPECT_NEAR(m.meanBiasSummary().mode, 1.1, 0.1);
  auto within = [](const std::vector<double>& v, double hi) {
    for (double x : v)
      if (!(x >= 1e-10 && x <= hi - 1e-10)) return false;
    return true;
  };
  EXPECT_TRUE(within(m.meanBiasSamples, 5));
  EXPECT_TRUE(within(m.biasVarianceSamples, 1));
  EXPECT_TRUE(within(m.outlierProbabilitySamples, 0.1));
  for (const auto& sweep : m.minorFractionSamples)
    for (size_t k : {0, 1, 3}) EXPECT_TRUE(sweep[k] >= 1e-10 && sweep[k] <= 0.5 - 1e-10);
  // The data object carries the last sweep's fractions.
  EXPECT_TRUE(sameBits(t.af.minorFractions[1], m.minorFractionSamples.back()[1]));

  // A shared parameter starting at exactly 0 has width 0 and stays put.
  m.outlierProbability = 0;
  m.outlierProbabilityWidth = estimateSliceWidth(
      [&](double x) { return t.af.logLikelihood(m.meanBias, m.biasVariance, x); }, 0);
  EXPECT_EQ(m.outlierProbabilityWidth, 0);
  m.outlierProbabilitySamples.clear();
  m.sample(rng, 5, 0);
  for (double x : m.outlierProbabilitySamples) EXPECT_EQ(x, 1e-10);
}

// ---------------------------------------------------------------------------
// Combined modeller
// ---------------------------------------------------------------------------

const std::vector<Planted> kTumor = {
    {40, 0, 30, 0.5}, {40, -0.5, 30, 0.3}, {40, -0.5, 30, 0.3}, {40, 0, 30, 0.5}, {30, 0, 30, 0.2}};

TEST(ACNVModeller, FitIsReproducibleAndMergesSimilarNeighbours) {
  Tumor t(kTumor, 31, 0.02, 1.0, {"chr1", "chr1", "chr1", "chr1", "chr2"});
  ACNVModeller m(&t.af, t.segments, 100, 50, 200, 100);
  m.fit();
  const auto cr = m.copyRatioSummaries, af = m.alleleFractionSummaries;
  ASSERT_EQ(cr.size(), 5u);
  m.fit();
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(std::memcmp(&cr[k], &m.copyRatioSummaries[k], sizeof(PosteriorSummary)), 0) << k;
    EXPECT_EQ(std::memcmp(&af[k], &m.alleleFractionSummaries[k], sizeof(PosteriorSummary)), 0) << k;
  }
  EXPECT_NEAR(af[1].mode, 0.3, 0.05);
  EXPECT_NEAR(cr[1].mode, -0.5, 0.05);
  // Segments 1 and 2 are one event; segment 4 is alike in copy ratio but
  // lies on another contig and differs in minor fraction.
  m.mergeSimilarSegments(2, 2);
  ASSERT_EQ(m.segmentCount(), 4u);
  EXPECT_EQ(m.segments[1].copyRatioCount, 80);
  EXPECT_EQ(m.segments[1].siteCount, 60);
  EXPECT_EQ(m.segments[1].end, t.segments[2].end);
  EXPECT_TRUE(std::isnan(m.copyRatioSummaries[1].percentiles[0]));
  m.fit();
  EXPECT_EQ(m.copyRatioSummaries.size(), 4u);
  EXPECT_NEAR(m.alleleFractionSummaries[3].mode, 0.2, 0.05);

  // Nothing to fit or merge without segments.
  ACNVModeller empty(&t.af, {}, 100, 50, 200, 100);
  empty.fit();
  empty.mergeSimilarSegments(2, 2);
  EXPECT_EQ(empty.segmentCount(), 0u);
}

PosteriorSummary summary(double mode, double lower, double upper) {
  PosteriorSummary s;
  s.mode = mode, s.lower = lower, s.upper = upper;
  s.percentiles.fill(mode);
  return s;
}

TEST(ACNVModeller, MergingCases) {
  const double nan = std::nan("");
  // The combination: inverse-variance weights, one-deviation interval.
  const PosteriorSummary c = combineSummaries(summary(1.0, 0.8, 1.2), summary(1.2, 1.1, 1.3));
  EXPECT_NEAR(c.mode, 1.16, 1e-12);
  EXPECT_NEAR(c.upper - c.mode, 0.0894427191, 1e-9);
  EXPECT_NEAR(c.mode - c.lower, 0.0894427191, 1e-9);
  EXPECT_EQ(combineSummaries(summary(nan, nan, nan), summary(0.3, 0.2, 0.4)).mode, 0.3);
  EXPECT_EQ(combineSummaries(summary(0.3, 0.2, 0.4), summary(nan, nan, nan)).mode, 0.3);

  struct Case {
    PosteriorSummary a, b;
    double t;
    bool similar;
  } cases[] = {
      {summary(0, -0.1, 0.1), summary(0.39, 0.38, 0.40), 2, true},    // within twice a's width
      {summary(0, -0.1, 0.1), summary(0.41, 0.40, 0.42), 2, false},   // beyond both
      {summary(0, -0.01, 0.01), summary(0.39, 0.2, 0.4), 2, true},    // b's width counts too
      {summary(0, -0.1, 0.1), summary(0.4, 0.38, 0.42), 2, false},    // exactly twice: not similar
      {summary(nan, nan, nan), summary(5, 4.9, 5.1), 2, true},        // NaN is similar to anything
      {summary(5, 4.9, 5.1), summary(nan, nan, nan), 2, true},
  };
  for (const Case& k : cases) EXPECT_EQ(similarSummaries(k.a, k.b, k.t), k.similar) << k.b.mode;

  // A run of similar segments collapses left to right; another contig never
  // joins; a NaN copy-ratio posterior takes its neighbour's.
  Tumor t({{10, 0, 0, 0.5}, {10, 0, 0, 0.5}, {10, 0, 0, 0.5}, {10, 0, 0, 0.5}, {10, 0, 0, 0.5}}, 1, 0, 1.0,
          {"chr1", "chr1", "chr1", "chr1", "chr2"});
  ACNVModeller m(&t.af, t.segments, 10, 5, 10, 5);
  m.copyRatioSummaries = {summary(0, -0.1, 0.1), summary(0.15, 0.05, 0.25), summary(nan, nan, nan),
                          summary(0.1, 0.0, 0.2), summary(0.1, 0.0, 0.2)};
  m.alleleFractionSummaries = std::vector<PosteriorSummary>(5, summary(0.5, 0.45, 0.5));
  m.mergeSimilarSegments(2, 2);
  ASSERT_EQ(m.segmentCount(), 2u);
  EXPECT_EQ(m.segments[0].copyRatioCount, 40);
  EXPECT_EQ(m.segments[1].contig, "chr2");
  EXPECT_LT(m.copyRatioSummaries[0].upper - m.copyRatioSummaries[0].lower, 0.2);
}

TEST(ACNVModeller, ResultTables) {
  Tumor t({{40, 0, 30, 0.5}, {40, -0.5, 0, 0.5}, {40, 0.3, 30, 0.3}}, 5, 0.02, 1.0);
  // A segment over 1-based 1001-2000 is written 1000 2000.
  t.segments[0].start = 1000;
  t.segments[0].end = 2000;
  ACNVModeller m(&t.af, t.segments, 100, 50, 200, 100);
  m.fit();
  const std::string prefix = scratch("res");
  m.writeResults(prefix, "T");
  std::string seg = slurp(prefix + ".seg");
  std::string header = seg.substr(0, seg.find('\n'));
  EXPECT_EQ(header,
            "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
            "Segment_Mean_Post_Hi\tSegment_Mean_Post_10\tSegment_Mean_Post_20\tSegment_Mean_Post_30\tSegment_Mean_"
            "Post_40\tSegment_Mean_Post_50\tSegment_Mean_Post_60\tSegment_Mean_Post_70\tSegment_Mean_Post_80\t"
            "Segment_Mean_Post_90\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10\tMAF_Post_20\tMAF_Post_30\t"
            "MAF_Post_40\tMAF_Post_50\tMAF_Post_60\tMAF_Post_70\tMAF_Post_80\tMAF_Post_90");
  std::vector<std::string> lines;
  std::stringstream ss(seg);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  char expect[256];
  std::snprintf(expect, sizeof expect, "T\tchr1\t1000\t2000\t40\t30\t%.8f\t", m.copyRatioSummaries[0].mode);
  EXPECT_EQ(lines[1].substr(0, std::strlen(expect)), expect);
  // The segment without sites: its minor-fraction columns are NaN.
  EXPECT_NE(lines[2].find("\t-0.") , std::string::npos);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "\tnan");
  for (const std::string& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 29) << l;

  const std::string params =
      "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\tPost_60\tPost_70\t"
      "Post_80\tPost_90\n";
  const std::string af = slurp(prefix + ".af.param"), cr = slurp(prefix + ".cr.param");
  EXPECT_EQ(af.substr(0, params.size()), params);
  EXPECT_EQ(cr.substr(0, params.size()), params);
  const PosteriorSummary mb = m.alleleFractionModeller.meanBiasSummary();
  char row[512];
  std::snprintf(row, sizeof row, "MEAN_BIAS\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\t%.8f\n",
                mb.mode, mb.lower, mb.upper, mb.percentiles[0], mb.percentiles[1], mb.percentiles[2],
                mb.percentiles[3], mb.percentiles[4], mb.percentiles[5], mb.percentiles[6], mb.percentiles[7],
                mb.percentiles[8]);
  EXPECT_EQ(af.substr(params.size(), std::strlen(row)), row);
  EXPECT_NE(af.find("\nBIAS_VARIANCE\t"), std::string::npos);
  EXPECT_NE(af.find("\nOUTLIER_PROBABILITY\t"), std::string::npos);
  EXPECT_EQ(cr.substr(params.size(), 9), "VARIANCE\t");
  EXPECT_NE(cr.find("\nOUTLIER_PROBABILITY\t"), std::string::npos);
  EXPECT_EQ(std::count(af.begin(), af.end(), '\n'), 4);
  EXPECT_EQ(std::count(cr.begin(), cr.end(), '\n'), 3);
  for (const char* ext : {".seg", ".af.param", ".cr.param"}) std::filesystem::remove(prefix + ext);

  // A prefix in a missing directory: the first table named with the reason,
  // none left.
  const std::string missing = scratch("nodir") + "/out";
  EXPECT_EQ(thrown([&] { m.writeResults(missing, "T"); }), "Failed to open file " + missing + ".seg\nNo such file or directory");
  // A table that cannot be opened among openable ones: the others go too.
  std::filesystem::create_directory(prefix + ".cr.param");
  EXPECT_EQ(thrown([&] { m.writeResults(prefix, "T"); }), "Failed to open file " + prefix + ".cr.param\nIs a directory");
  EXPECT_FALSE(std::filesystem::exists(prefix + ".seg"));
  EXPECT_FALSE(std::filesystem::exists(prefix + ".af.param"));
  std::filesystem::remove(prefix + ".cr.param");
  // A full device: the write failure names the table, none left.
  if (std::filesystem::exists("/dev/full")) {
    const std::string dir = scratch("full");
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink("/dev/full", dir + "/r.seg");
    EXPECT_EQ(thrown([&] { m.writeResults(dir + "/r", "T"); }), "Failed to write file " + dir + "/r.seg\nNo space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir + "/r.af.param"));
    std::filesystem::remove_all(dir);
  }

  // A burn-in not below the chain length records nothing.
  ACNVModeller none(&t.af, t.segments, 100, 100, 200, 100);
  EXPECT_EQ(thrown([&] { none.fit(); }), "Cannot get posterior for zero-length dataset.");
}

}  // namespace

namespace {

TEST(HetSites, SiteDecisionTable) {
  struct Case {
    int32_t counts[5];
    char ref;
    bool test;
    int32_t wantRef, wantAlt;
  } cases[] = {
      {{10, 0, 10, 0, 0}, 'A', true, 10, 10},   // an even split
      {{10, 0, 10, 0, 0}, 'a', true, 10, 10},   // soft-masked reference base
      {{20, 0, 0, 0, 0}, 'A', true, 0, 0},      // one base holds every read
      {{18, 0, 2, 0, 0}, 'A', true, 0, 0},      // far from even: p below 0.05
      {{18, 0, 2, 0, 0}, 'A', false, 18, 2},    // the tumor side takes no test
      {{7, 0, 7, 0, 0}, 'A', true, 0, 0},       // 14 reads, below the depth of 15
      {{7, 0, 7, 0, 1}, 'A', true, 7, 7},       // an N brings the depth to 15
      {{2, 0, 2, 0, 20}, 'A', true, 0, 0},      // N above the A+C+G+T total
      {{8, 0, 8, 0, 0}, 'N', true, 0, 16},      // an N reference counts nothing as ref
      {{5, 5, 5, 0, 0}, 'C', true, 5, 10},      // three alleles: alt is the rest
  };
  for (const Case& c : cases) {
    int32_t ref = -1, alt = -1;
    hetSiteCounts(c.counts, c.ref, 15, 0.05, c.test, ref, alt);
    EXPECT_EQ(ref, c.wantRef) << c.counts[0] << " " << c.counts[2] << " " << c.counts[4];
    EXPECT_EQ(alt, c.wantAlt) << c.counts[0] << " " << c.counts[2] << " " << c.counts[4];
  }
  // The threshold is strict: p of 15 against 5 is 2 * P(X <= 5) = 0.0414.
  EXPECT_TRUE(isHeterozygousSite(20, 15, 0.04));
  EXPECT_FALSE(isHeterozygousSite(20, 15, 0.0414));
  EXPECT_FALSE(isHeterozygousSite(20, 15, 0.05));
  EXPECT_TRUE(isHeterozygousSite(20, 10, 1.0 - 1e-12));  // p above 1 is not capped
}

}  // namespace
