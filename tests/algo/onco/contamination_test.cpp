// Kernels of the contamination estimate: the two VCF parsers, the sparse site
// counter, the site probability, per-site curves, trimming and the interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/contamination.h"

namespace {

struct PopCase {
  const char* info;
  bool ok;
  char minor, major;
  double freq;
};

TEST(Contamination, ParsePopulationAlleles) {
  const PopCase cases[] = {
      {"CEU={A=0.3,G=0.7}", true, 'A', 'G', 0.3},
      {"CEU={A=0.5,G=0.5}", true, 'A', 'G', 0.5},  // a tie makes the first listed allele the minor one
      {"CEU={G=0.8,A=0.2}", true, 'A', 'G', 0.2},
      {"YRI={C=0.1,T=0.9};CEU={T=0.75,C=0.25}", true, 'C', 'T', 0.25},
      {"XCEU={C=0.1,T=0.9};CEU={A=0.4,G=0.6}", true, 'A', 'G', 0.4},
      {"CEU={A=0.3,G=0.7", false, 0, 0, 0},
      {"CEU={A=0.3}", false, 0, 0, 0},
      {"CEU={A0.3,G}", false, 0, 0, 0},
      {"YRI={A=0.3,G=0.7}", false, 0, 0, 0},
      {"CEU=A=0.3,G=0.7", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const PopCase& c : cases) {
    SCOPED_TRACE(c.info);
    PopulationAlleles a;
    ASSERT_EQ(parsePopulationAlleles(c.info, "CEU", a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a.minor, c.minor);
    EXPECT_EQ(a.major, c.major);
    EXPECT_NEAR(a.minorFreq, c.freq, 1e-12);
  }
}

TEST(Contamination, IsHomVarGenotype) {
  struct Case {
    const char* format;
    const char* samples;
    int index;
    bool want;
  } cases[] = {
      {"GT:AD", "1/1:0,30", 0, true},
      {"AD:GT", "0,30:1/1", 0, true},
      {"GT:AD", "1|1:0,30", 0, false},
      {"GT:AD", "0/1:10,20", 0, false},
      {"AD:DP", "0,30:30", 0, false},
      {"GT", "0/1\t1/1", 1, true},
      {"GT", "1/1", 1, false},
      {"GT", "1/1", -3, true},
      {"GT:AD", "1/1/1:0,30", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.samples);
    EXPECT_EQ(isHomVarGenotype(c.format, c.samples, c.index), c.want);
  }
}

TEST(Contamination, SparseEvents) {
  const SparseEvents ev(100, 200, {100, 150, 199});
  EXPECT_EQ(ev.getEventCntBefore(100), 0);
  EXPECT_EQ(ev.getEventCntBefore(101), 1);
  EXPECT_EQ(ev.getEventCntBefore(150), 1);
  EXPECT_EQ(ev.getEventCntBefore(151), 2);
  EXPECT_EQ(ev.getEventCntBefore(199), 2);
  EXPECT_EQ(ev.getEventCntBefore(200), 3);
  try {
    ev.getEventCntBefore(201);
    FAIL() << "no exception past the window";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "in SparseEvents::getEventCntBefore");
  }
  EXPECT_THROW(ev.getEventCntBefore(99), std::out_of_range);
  try {
    SparseEvents bad(0, 10, {5, 3});
    FAIL() << "no exception for events out of order";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "assertion fail");
  }
  EXPECT_THROW(SparseEvents(0, 10, {4, 4}), std::runtime_error);
}

// 1 - I_0.5(u + 1, v + 1) from an exact binomial sum in rational arithmetic:
// I_0.5(a, b) = sum_{j=a}^{a+b-1} C(a+b-1, j) / 2^(a+b-1).
TEST(Contamination, MismatchProbability) {
  struct Case {
    int64_t u, v;
    double want;
  } cases[] = {
      {0, 0, 0.5},
      {3, 7, 0.11328125},
      {7, 3, 0.88671875},
      {40, 0, 0.9999999999995453},
      {0, 40, 4.547473508864641e-13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.u) + "," + std::to_string(c.v));
    EXPECT_NEAR(contamination::mismatchProbability(c.u, c.v), c.want, 1e-12);
  }
  EXPECT_NEAR(contamination::mismatchProbability(0, 40) / 4.547473508864641e-13, 1.0, 1e-9);
}

TEST(Contamination, BinCount) {
  EXPECT_EQ(contamination::binCount(0.1), 1001);
  EXPECT_EQ(contamination::binCount(1), 101);
  EXPECT_EQ(contamination::binCount(3), 35);
  EXPECT_EQ(contamination::binCount(100), 2);
}

// Counted terms equal the per-observation sums of the model.
TEST(Contamination, CurveTerms) {
  const int n = 101;
  const double f = 0.23;
  std::vector<double> fast(n, 0.0), slow(n, 0.0);
  const struct {
    bool minor;
    int q;
    int count;
  } obs[] = {{true, 30, 17}, {false, 20, 3}, {true, 12, 5}, {false, 40, 1}};
  for (const auto& o : obs) {
    contamination::addObservations(fast, o.minor, o.q, f, o.count);
    const double e = std::pow(10.0, o.q / -10.0);
    for (int i = 0; i < o.count; ++i) {
      for (int k = 0; k < n; ++k) {
        const double c = 1 - double(k) / n;
        slow[size_t(k)] += o.minor ? std::log((1 - c) * (1 - e) + c * ((1 - e) * f + (1 - f) * e / 3))
                                   : std::log((1 - c) * e / 3 + c * (f * e / 3 + (1 - f) * (1 - e)));
      }
    }
  }
  for (int k = 0; k < n; ++k) EXPECT_NEAR(fast[size_t(k)], slow[size_t(k)], 1e-9 * std::fabs(slow[size_t(k)]));
  // 4 major bases in 26: the peak sits where c (1 - f) explains them, near
  // c = 0.2, that is bin n (1 - c) = 81.
  EXPECT_NEAR(double(std::max_element(fast.begin(), fast.end()) - fast.begin()), 81.0, 3.0);
}

std::vector<std::unique_ptr<ContaminationSite>> makeSites(const std::vector<double>& ps) {
  std::vector<std::unique_ptr<ContaminationSite>> out;
  for (double p : ps) {
    auto s = std::make_unique<ContaminationSite>();
    s->p = p;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ContaminationSite*> raw(const std::vector<std::unique_ptr<ContaminationSite>>& v) {
  std::vector<ContaminationSite*> r;
  for (const auto& s : v) r.push_back(s.get());
  return r;
}

TEST(Contamination, Trimming) {
  struct Case {
    size_t sites;
    std::vector<double> leading;  // p of the first sites (sorted); the rest 0.1
    size_t want;
  } cases[] = {
      {99, {0.99, 0.99}, 0},   // floor(0.99) = 0
      {100, {0.99, 0.99}, 1},  // at most one
      {100, {0.9}, 0},         // below the threshold
      {100, {0.95}, 1},        // at the threshold
      {300, {0.99, 0.5, 0.99}, 1},  // the first smaller p ends the trimming
  };
  for (const Case& c : cases) {
    std::vector<double> ps(c.sites, 0.1);
    for (size_t i = 0; i < c.leading.size(); ++i) ps[i] = c.leading[i];
    auto sites = makeSites(ps);
    EXPECT_EQ(contamination::trimCount(raw(sites), 0.01, 0.95), c.want) << c.sites << " sites";
  }
}

TEST(Contamination, Interval) {
  int lo = -1, hi = -1;
  // The maximum bin alone reaches 0.95: the interval still spans two bins.
  contamination::credibleInterval({0.01, 0.97, 0.02}, 1, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  contamination::credibleInterval({0.99, 0.01, 0.0}, 0, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  // Growing toward the larger end bin.
  // Ties at the start go low; then the larger end bin decides.
  contamination::credibleInterval({0.0, 0.05, 0.3, 0.5, 0.15, 0.0}, 3, lo, hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 4);
  // At the first bin the interval only grows upward.
  contamination::credibleInterval({0.5, 0.3, 0.1, 0.1}, 0, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  // Growing past the last bin (mass that never reaches 0.95) is an error.
  try {
    contamination::credibleInterval({0.3, 0.3, 0.3}, 0, lo, hi);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "error in compute contanmination error bar");
  }
}

TEST(Contamination, EveryTrimmedSiteGivesFullContamination) {
  // Two sites, trim_frac 1: both have p at least the threshold and go.
  auto sites = makeSites({0.99, 0.97});
  for (auto& s : sites) s->bins.assign(11, -1.0);
  auto list = raw(sites);
  const contamination::Estimate est = contamination::estimate(list, 11, 1.0, 0.95, false);
  EXPECT_EQ(est.sites, 0);
  EXPECT_DOUBLE_EQ(est.contamination, 100.0);
}

TEST(Contamination, EstimateFromCurves) {
  // One site whose curve peaks sharply at bin 8 of 11: 100 * 3 / 11 percent.
  auto sites = makeSites({0.1});
  sites[0]->bins.assign(11, -100.0);
  sites[0]->bins[8] = 0;
  auto list = raw(sites);
  const contamination::Estimate est = contamination::estimate(list, 11, 0.01, 0.95, false);
  EXPECT_EQ(est.sites, 1);
  EXPECT_NEAR(est.contamination, 300.0 / 11, 1e-9);
  EXPECT_NEAR(est.low, 300.0 / 11, 1e-9);
  EXPECT_NEAR(est.high, 400.0 / 11, 1e-9);
  EXPECT_NEAR(est.width, 100.0 / 11, 1e-9);
}

}  // namespace
