/*
 * Drives the allelic-fraction model from parsing het sites, through grouping, fitting and SNP
 * segmentation, to merge scores and the joining of copy-ratio and SNP segments. Most model tests
 * need one order of calls: inputSites is filled, groupSitesByContig() turns it into sites,
 * prepare() builds targetList, and only then can snpSegments be made, because segments are
 * half-open index ranges into that list. The score tests skip this and append to sites and
 * siteEstimates directly. The global tncnv_debug_level is raised around single calls and set back
 * to 0, so later tests stay quiet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/cnv_debug.h"

namespace {

// The process id keeps test processes running side by side from sharing a path. Within one process
// the same name gives the same path, so a test may rewrite its file in a loop.
std::string afScratch(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qv_af_" + std::to_string(getpid()) + "_" + name)).string();
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned. The caller removes the file.
std::string afWrite(const std::string& name, const std::string& text) {
  const std::string p = afScratch(name);
  std::ofstream(p) << text;
  return p;
}

// Seeded het sites of one contig: per block (count, minor fraction), depth
// 40-80, unit bias, a share of outliers with any fraction; the minor allele
// is the reference or the alternate one at random.
std::vector<HetRecord> plantedSites(const std::vector<std::pair<int, double>>& blocks, double outliers,
                                    uint64_t seed, const std::string& contig = "chr1") {
  // The engine yields the same numbers for a seed on every platform, but the standard leaves the
  // distributions to the library, so results from these sites are compared within tolerances.
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<HetRecord> out;
  uint32_t pos = 1000;
  for (const auto& b : blocks)
    for (int i = 0; i < b.first; ++i) {
      // u(g) is below 1, so int(u * 41) runs from 0 to 40 and the depth from 40 to 80.
      const int depth = 40 + int(u(g) * 41);
      // p is the chance of an alternate read. A block with fraction 0.2 therefore mixes sites near
      // 0.2 and near 0.8, and the model has to fold them itself.
      double p = u(g) < 0.5 ? b.second : 1 - b.second;
      // With outliers at 0 this never holds, since u(g) is not negative. An outlier takes one more
      // draw, which shifts the random sequence of all later sites.
      if (u(g) < outliers) p = u(g);
      std::binomial_distribution<int> bin(depth, p);
      HetRecord r;
      r.contig = contig;
      r.position = pos;
      r.altCount = bin(g);
      r.refCount = depth - r.altCount;
      // Positions run on across blocks with an even step, so a block border shows only in the read
      // counts.
      pos += 1000;
      out.push_back(r);
    }
  return out;
}

// Installs a segmentation of the prepared sites with the given ends.
void setSegments(AllelicFraction& af, const std::vector<int>& ends) {
  // The list has to exist before its segments, which are given a raw pointer to it. It is built
  // without a signal, as the model works on the read counts.
  af.snpSegments = std::make_unique<Segments>(af.targetList, nullptr);
  int start = 0;
  for (int e : ends) {
    // Ends {300, 600} give the ranges [0, 300) and [300, 600). Ends must rise and stay within
    // targetList, because the contig is read from the first site of each range.
    af.snpSegments->segments.push_back(
        std::make_unique<Segment>(af.targetList[size_t(start)]->contig, af.snpSegments.get(), start, e));
    start = e;
  }
}

TEST(AllelicFraction, TumorPileupFile) {
  // The second data row has a doubled tab and a fifth field. It must still parse, so a run of tabs
  // separates once and surplus columns are ignored.
  const std::string p = afWrite("t.het",
                              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n# note\n"
                              "chr1\t101\t12\t7\n"
                              "chr1\t\t202\t3\t0\textra\n"
                              "chr2\t010\t010\t5\n");
  const std::vector<HetRecord> r = readTumorPileup(p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].contig, "chr1");
  // Positions are 1-based in the file and 0-based in the record, hence 101 becomes 100.
  EXPECT_EQ(r[0].position, 100u);
  EXPECT_EQ(r[0].refCount, 12);
  EXPECT_EQ(r[0].altCount, 7);
  EXPECT_EQ(r[1].position, 201u);
  EXPECT_EQ(r[1].altCount, 0);
  // Decimal throughout.
  EXPECT_EQ(r[2].position, 9u);
  // Read as octal, 010 would give 8 here and position 7 above.
  EXPECT_EQ(r[2].refCount, 10);
  std::remove(p.c_str());

  // In order: a missing column, a blank line after a good row, a hexadecimal position, position 0
  // which has no 0-based form, a count that is no number, and a negative count.
  for (const char* bad : {"chr1\t101\t12\n", "chr1\t101\t12\t7\n\n", "chr1\t0x10\t1\t2\n", "chr1\t0\t1\t2\n",
                          "chr1\t5\tx\t2\n", "chr1\t5\t1\t-2\n"}) {
    const std::string b = afWrite("bad.het", bad);
    try {
      readTumorPileup(b);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Ill-formed tumor pileup file.") << bad;
    }
    std::remove(b.c_str());
  }
  // A line far longer than any fixed buffer reads whole.
  const std::string longLine = "chr" + std::string(5000, '1') + "\t7\t1\t2\n";
  const std::string l = afWrite("long.het", longLine);
  ASSERT_EQ(readTumorPileup(l).size(), 1u);
  EXPECT_EQ(readTumorPileup(l)[0].contig.size(), 5003u);
  std::remove(l.c_str());
  try {
    // A file that cannot be opened raises invalid_argument, bad content raises runtime_error.
    // Neither type derives from the other, so the handlers also check the kind of error.
    readTumorPileup(afScratch("missing.het"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Failed to open tumor pileup file.");
  }
}

TEST(AllelicFraction, GroupingByContig) {
  AllelicFraction af;
  auto site = [](const char* c, uint32_t p, int ref = 5, int alt = 5) {
    HetRecord r;
    r.contig = c;
    r.position = p;
    r.refCount = ref;
    r.altCount = alt;
    return r;
  };
  // chr2, chr10, chr1 in runs; chr2 comes back in a second run; one site
  // without reads.
  af.inputSites = {site("chr2", 5), site("chr2", 9), site("chr10", 1), site("chr1", 3), site("chr1", 4, 0, 0),
                   site("chr2", 20)};
  af.groupSitesByContig();
  std::vector<std::string> got;
  for (const HetRecord& r : af.sites) got.push_back(r.contig + ":" + std::to_string(r.position));
  // Contigs come out in string order, which puts chr10 before chr2. The second chr2 run joins the
  // first, and chr1:4 is dropped because it has no reads.
  EXPECT_EQ(got, (std::vector<std::string>{"chr1:3", "chr10:1", "chr2:5", "chr2:9", "chr2:20"}));
  // The order of first appearance is kept apart from the sorted sites.
  EXPECT_EQ(af.contigOrder, (std::vector<std::string>{"chr2", "chr10", "chr1"}));
  af.prepare();
  ASSERT_EQ(af.targetList.size(), 5u);
  // Targets are named by contig and 0-based position. Each covers one base, so the site at 20 ends
  // at 21.
  EXPECT_EQ(af.targetList[0]->name, "chr1_3");
  EXPECT_EQ(af.targetList[4]->end, 21u);
}

TEST(AllelicFraction, LikelihoodPeaksAtThePlantedFraction) {
  AllelicFraction af;
  af.inputSites = plantedSites({{200, 0.3}}, 0, 5);
  af.groupSitesByContig();
  af.prepare();
  setSegments(af, {200});
  double best = -1, bestL = -INFINITY;
  // The grid runs from 0.001 to 0.499 and leaves out 0 and one half. The three fixed arguments
  // equal the meanBias, biasVariance and outlierProbability that a new model starts with.
  for (int i = 1; i < 500; ++i) {
    const double f = i / 1000.0;
    const double l = af.segmentLogLikelihood(0, 1.0, 0.1, 0.01, f);
    if (l > bestL) bestL = l, best = f;
  }
  EXPECT_NEAR(best, 0.3, 0.02);
  // A segment without sites adds nothing and starts at one half.
  af.snpSegments->segments.push_back(std::make_unique<Segment>("chr1", af.snpSegments.get(), 200, 200));
  // A sum over no sites is exactly 0, so no tolerance is needed.
  EXPECT_EQ(af.segmentLogLikelihood(1, 1.0, 0.1, 0.01, 0.3), 0.0);
  // Fractions are set up one per segment, so this has to follow the push_back above for the empty
  // segment to get its entry.
  af.initSegmentFractions();
  ASSERT_EQ(af.minorFractions.size(), 2u);
  EXPECT_EQ(af.minorFractions[1], 0.5);
  EXPECT_NEAR(af.minorFractions[0], 0.3, 0.03);
  // The closed form against a numeric integral over the gamma-distributed bias.
  const double alpha = 10, beta = 10, f = 0.3;
  const int A = 12, R = 30;
  double integral = 0;
  // A Riemann sum with step 1/4000 over bias values from 0.00025 to just under 5. The standard
  // deviation is about 0.32, so the tail beyond 5 adds practically nothing.
  for (int i = 1; i < 20000; ++i) {
    const double lambda = i / 4000.0;
    const double logGamma = alpha * std::log(beta) - std::lgamma(alpha) + (alpha - 1) * std::log(lambda) - beta * lambda;
    // Reference reads are weighted by the bias, so an alternate read has the chance f / (f + (1 -
    // f) * lambda). At lambda = 1 this is plain f. The binomial coefficient is left out on both
    // sides of the comparison.
    const double logSite = A * std::log(f) + R * std::log(1 - f) + R * std::log(lambda) - (A + R) * std::log(f + (1 - f) * lambda);
    integral += std::exp(logGamma + logSite) / 4000.0;
  }
  // A difference of 0.02 between logarithms is about 2% of the integral.
  EXPECT_NEAR(biasIntegratedLogLikelihood(A, R, alpha, beta, f), std::log(integral), 0.02);
}

TEST(AllelicFraction, FitRecoversPlantedFractions) {
  AllelicFraction af;
  af.inputSites = plantedSites({{300, 0.5}, {300, 0.2}}, 0.01, 11);
  af.groupSitesByContig();
  af.prepare();
  setSegments(af, {300, 600});
  const int iterations = af.fit();
  EXPECT_GE(iterations, 2);
  EXPECT_LE(iterations, 50);
  // Only a lower limit is checked, since a minor fraction cannot exceed one half and sampling
  // noise in balanced sites can only pull the estimate down.
  EXPECT_GE(af.minorFractions[0], 0.45);
  EXPECT_NEAR(af.minorFractions[1], 0.20, 0.02);
  EXPECT_NEAR(af.meanBias, 1.0, 0.1);
  EXPECT_LE(af.outlierProbability, 0.05);
  // Copied before the second fit() overwrites them. That call starts with the first fit's results
  // still in the object, and they must not move the outcome.
  const std::vector<double> first = af.minorFractions;
  const double mu = af.meanBias, v = af.biasVariance, pi = af.outlierProbability;
  af.fit();
  // The bytes are compared, because even a tolerance of one last digit would hide a dependence on
  // earlier state.
  EXPECT_EQ(std::memcmp(first.data(), af.minorFractions.data(), first.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&mu, &af.meanBias, sizeof mu), 0);
  EXPECT_EQ(std::memcmp(&v, &af.biasVariance, sizeof v), 0);
  EXPECT_EQ(std::memcmp(&pi, &af.outlierProbability, sizeof pi), 0);
}

TEST(AllelicFraction, SnpSegmentation) {
  AllelicFraction af;
  af.inputSites = plantedSites({{300, 0.5}, {300, 0.2}}, 0.01, 11);
  af.groupSitesByContig();
  af.prepare();
  // The argument limits the rounds. With 1 the loop ends before any fit, so the parameters below
  // still hold their starting values.
  af.segmentSnps(1);
  // One segmentation, no fit.
  EXPECT_EQ(af.meanBias, 1.0);
  EXPECT_EQ(af.biasVariance, 0.1);
  EXPECT_EQ(af.outlierProbability, 0.01);
  EXPECT_TRUE(af.minorFractions.empty());

  // Each segmentation leaves one signal dump in the debug directory.
  const std::string dir = afScratch("dumps");
  std::filesystem::create_directory(dir);
  // The dumps need both this directory and a debug level above 0.
  af.debugDir = dir;
  tncnv_debug_level = 1;
  testing::internal::CaptureStderr();
  af.segmentSnps(25);
  const std::string err = testing::internal::GetCapturedStderr();
  tncnv_debug_level = 0;
  // Files are counted by their leading text; rfind(x, 0) == 0 means that n starts with x. The two
  // prefixes part after "segment", so no file counts twice.
  int signals = 0, segmentDumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("segmentation_signal_", 0) == 0) ++signals;
    if (n.rfind("segments_", 0) == 0) ++segmentDumps;
  }
  std::filesystem::remove_all(dir);
  // The second segmentation repeats the first: one more, then the loop stops.
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(segmentDumps, 3);
  const auto& segs = af.snpSegments->segments;
  // Fatal on a wrong count, because segs[0] is read next. The captured log is shown to explain the
  // failure.
  ASSERT_EQ(segs.size(), 2u) << err;
  // The fraction changes at site 300, but chance counts near the border can move the cut by a few
  // sites.
  EXPECT_NEAR(segs[0]->end, 300, 5);
  EXPECT_FALSE(af.minorFractions.empty());
  const size_t at = err.find("SNP segmentation result:\n");
  ASSERT_NE(at, std::string::npos);
  // The heading is 25 characters long with its newline, so the first entry starts at at + 25. This
  // listing counts from 0, unlike the one printed by unionSegments(), which counts from 1.
  EXPECT_EQ(err.substr(at + 25, 3), "0: ");
  EXPECT_NE(err.find("\n1: chr1 "), std::string::npos) << err;

  // Grouping and preparing an empty input must pass quietly; the error belongs to segmentSnps().
  AllelicFraction none;
  none.groupSitesByContig();
  none.prepare();
  try {
    none.segmentSnps(25);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TNcnv: no heterozygous sites to model.");
  }
}

// ---- Merge scores.

// Sites of fractions a/depth, one segment record over them.
struct ScoreFixture {
  AllelicFraction af;
  // Appends to sites and siteEstimates in step, so one index serves both. Earlier records stay
  // valid because nothing is inserted or removed. A depth of 0 is possible here, although
  // groupSitesByContig() would drop such a site.
  JointSegment add(const std::vector<int>& alts, int depth) {
    JointSegment s("chr1", 0, 0, nullptr, nullptr);
    s.siteFirst = int32_t(af.sites.size());
    for (int a : alts) {
      HetRecord r;
      r.contig = "chr1";
      r.altCount = a;
      r.refCount = depth - a;
      af.sites.push_back(r);
      // The estimate is the folded fraction plus 0.01: 90 of 100 gives 0.11. The addend keeps the
      // reciprocal finite for a site with 0 alternate reads, where it is 100.
      af.siteEstimates.push_back(std::min(a, depth - a) / double(depth) + 0.01);
    }
    s.siteEnd = int32_t(af.sites.size());
    s.siteCount = s.siteEnd - s.siteFirst;
    return s;
  }
  // Gives a test the same inputs that the fallback of alleleFractionScore() is expected to use, so
  // the expected weights can be computed with mergeWeights().
  std::vector<double> reciprocals(const JointSegment& s) {
    std::vector<double> out;
    for (int i = s.siteFirst; i < s.siteEnd; ++i) out.push_back(1 / af.siteEstimates[size_t(i)]);
    return out;
  }
};

TEST(MergeScores, Cases) {
  EXPECT_EQ(kolmogorovSmirnovStatistic({0.5, 0.5}, {0.5}), 0.5);
  // The arguments are left, middle, right. The middle 0 lies below both neighbours and goes wholly
  // to the nearer one: the left is 1.05 away, the right 2.
  EXPECT_EQ(mergeWeights({1, 1.1}, {0}, {2}), std::make_pair(1.0, 0.0));
  EXPECT_EQ(mergeWeights({-2}, {0}, {-1, -1.1}), std::make_pair(0.0, 1.0));
  // With both distances 0 there is no ratio to form, so the weight is split evenly.
  EXPECT_EQ(mergeWeights({3}, {3}, {3}), std::make_pair(0.5, 0.5));
  // Same side: weights proportional to the two distances.
  const auto w = mergeWeights({3}, {2}, {0});
  // The middle 2 lies between 3 and 0, at distances 1 and 2. Each side gets the other side's share
  // of the total 3, so the nearer left gets 2/3.
  EXPECT_NEAR(w.first, 2.0 / 3, 1e-12);
  EXPECT_NEAR(w.second, 1.0 / 3, 1e-12);
  // The median of all pairwise differences: 0.5, 1, 1.5 and 2 give (1 + 1.5) / 2 = 1.25.
  EXPECT_EQ(hodgesLehmannDistance({1, 2}, {0, 0.5}), 1.25);

  {
    // d1 = 0.2, d2 = 0.3 with 10 sites each: (0.6, 0.4).
    ScoreFixture f;
    // The middle holds 0.10 to 0.19. The left lacks the two lowest values, so the shares differ by
    // 2/10; the right lacks three, which gives 3/10. The left weight is 0.3 / (0.2 + 0.3) = 0.6.
    // Fractions are not folded here: 90 of 100 counts as 0.90, otherwise the left distance would
    // shrink.
    const JointSegment m = f.add({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 100);
    const JointSegment l = f.add({12, 13, 14, 15, 16, 17, 18, 19, 90, 91}, 100);
    const JointSegment r = f.add({13, 14, 15, 16, 17, 18, 19, 80, 81, 82}, 100);
    const auto s = f.af.alleleFractionScore(l, m, r);
    EXPECT_NEAR(s.first, 0.6, 1e-12);
    EXPECT_NEAR(s.second, 0.4, 1e-12);
    EXPECT_EQ(f.af.mergeScore(l, m, r), s);
    // Identical samples on both sides.
    EXPECT_EQ(f.af.alleleFractionScore(m, m, m), std::make_pair(0.5, 0.5));
  }
  {
    // d1 = 0.2, d2 = 0.22: too close, the reciprocal estimates decide.
    ScoreFixture f;
    const JointSegment m = f.add({100, 110, 120, 130, 140, 150, 160, 170, 180, 190}, 1000);
    const JointSegment l = f.add({120, 130, 140, 150, 160, 170, 180, 190, 900, 910}, 1000);
    std::vector<int> right;
    // Of 50 sites on the right, 11 lie below the whole middle sample, so the distance is 11 / 50 =
    // 0.22 at once. The next loops add five sites per gap of the middle, a tenth for each tenth,
    // so that it never grows further.
    for (int i = 0; i < 11; ++i) right.push_back(50 + i);
    for (int k = 2; k <= 8; ++k)
      for (int j = 1; j <= 5; ++j) right.push_back(100 + 10 * (k - 1) + j);
    for (int j = 1; j <= 4; ++j) right.push_back(180 + j * 2);
    const JointSegment r = f.add(right, 1000);
    std::vector<double> fm, fl, fr;
    for (int a : {100, 110, 120, 130, 140, 150, 160, 170, 180, 190}) fm.push_back(a / 1000.0);
    for (int a : {120, 130, 140, 150, 160, 170, 180, 190, 900, 910}) fl.push_back(a / 1000.0);
    for (int a : right) fr.push_back(a / 1000.0);
    // Guards the setup: if the samples missed these distances, the comparison below might not
    // reach the fallback.
    ASSERT_NEAR(kolmogorovSmirnovStatistic(fl, fm), 0.2, 1e-12);
    ASSERT_NEAR(kolmogorovSmirnovStatistic(fm, fr), 0.22, 1e-12);
    EXPECT_EQ(f.af.alleleFractionScore(l, m, r), mergeWeights(f.reciprocals(l), f.reciprocals(m), f.reciprocals(r)));
  }
  {
    // A site without reads cannot be scored.
    ScoreFixture f;
    const JointSegment a = f.add({3, 4}, 10), b = f.add({0}, 0), c = f.add({5, 6}, 10);
    try {
      f.af.alleleFractionScore(a, b, c);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
  }
  {
    // A middle without het sites: copy ratio, then the gaps.
    std::deque<TargetInterval> ts;
    // Holds addresses of elements of ts. A deque keeps them valid on push_back, which a vector
    // would not.
    std::vector<const TargetInterval*> tp;
    for (int i = 0; i < 6; ++i) {
      ts.push_back({"chr1", uint32_t(100 * i), uint32_t(100 * i + 50), 0, "t" + std::to_string(i)});
      tp.push_back(&ts.back());
    }
    const double values[6] = {1.0, 1.1, 0.2, 0.25, 0.3, 0.35};
    Segments cr(tp, values);
    ScoreFixture f;
    // Takes the record by value and fills in its copy-ratio range by hand, since it was built
    // without a copy-ratio segment.
    auto withTargets = [&](JointSegment s, int first, int end, uint32_t a, uint32_t b) {
      s.copyRatioList = &cr;
      s.copyRatioFirst = first;
      s.copyRatioEnd = end;
      s.copyRatioCount = end - first;
      s.start = a;
      s.end = b;
      return s;
    };
    const JointSegment l = withTargets(f.add({3, 4}, 10), 0, 2, 0, 150);
    const JointSegment m = withTargets(JointSegment("chr1", 0, 0, nullptr, nullptr), 2, 4, 200, 350);
    const JointSegment r = withTargets(f.add({5, 6}, 10), 4, 6, 400, 550);
    const auto s = f.af.mergeScore(l, m, r);
    // The middle lies below both neighbours, about 0.825 from the left and 0.1 from the right, so
    // the right must win.
    EXPECT_EQ(s, mergeWeights({1.0, 1.1}, {0.2, 0.25}, {0.3, 0.35}));
    EXPECT_GT(s.second, 0.55);
    // Without targets in the middle: gap weights (51 to the left, 51 right).
    JointSegment bare("chr1", 0, 0, nullptr, nullptr);
    bare.start = 200;
    bare.end = 350;
    // The left ends at 150 and the right starts at 400, so both gaps are 50 bases; one is added to
    // each, which gives 51 of 102.
    EXPECT_EQ(f.af.mergeScore(l, bare, r), std::make_pair(51.0 / 102, 51.0 / 102));
    // An overlapping left neighbour is no gap at all: the left wins.
    JointSegment over = l;
    over.end = 260;
    EXPECT_EQ(f.af.mergeScore(over, bare, r), std::make_pair(1.0, 0.0));
  }
}

// ---- Joint segments.

struct TwoLists {
  std::deque<TargetInterval> ts;
  std::vector<const TargetInterval*> crTargets, siteTargets;
  std::unique_ptr<Segments> cr, snp;
  // Targets of 100 bases every 200; sites every 50 from 25.
  explicit TwoLists(int n, int sites, const char* contig = "chr1") {
    for (int i = 0; i < n; ++i) {
      ts.push_back({contig, uint32_t(200 * i), uint32_t(200 * i + 100), 0, "t" + std::to_string(i)});
      crTargets.push_back(&ts.back());
    }
    for (int i = 0; i < sites; ++i) {
      ts.push_back({contig, uint32_t(25 + 50 * i), uint32_t(26 + 50 * i), 0, "s" + std::to_string(i)});
      siteTargets.push_back(&ts.back());
    }
    cr = std::make_unique<Segments>(crTargets, nullptr);
    snp = std::make_unique<Segments>(siteTargets, nullptr);
  }
};

TEST(JointSegments, RecordsAndEdits) {
  TwoLists t(10, 40);
  Segment crSeg("chr1", t.cr.get(), 0, 10);
  Segment siteSeg("chr1", t.snp.get(), 0, 40);
  JointSegment a("chr1", 600, 1000, &crSeg, nullptr);
  // Targets 3 and 4 start at 600 and 800. Target 5 starts at 1000, the open end of a, so it
  // belongs to b alone and the two ranges meet without overlap.
  EXPECT_EQ(a.copyRatioFirst, 3);
  EXPECT_EQ(a.copyRatioEnd, 5);
  EXPECT_EQ(a.siteCount, 0);
  // Without an SNP segment the site range is marked by -1, since 0 would be a valid index.
  EXPECT_EQ(a.siteFirst, -1);
  JointSegment b("chr1", 1000, 1800, &crSeg, &siteSeg);
  EXPECT_EQ(b.copyRatioFirst, 5);
  EXPECT_EQ(b.copyRatioEnd, 9);
  JointSegment m = JointSegment::merge(a, b);
  EXPECT_EQ(m.copyRatioFirst, 3);
  EXPECT_EQ(m.copyRatioEnd, 9);
  EXPECT_EQ(m.copyRatioCount, 6);
  EXPECT_EQ(m.start, 600u);
  EXPECT_EQ(m.end, 1800u);
  // The side without sites takes the other's range unchanged.
  EXPECT_EQ(m.siteFirst, b.siteFirst);
  EXPECT_EQ(m.siteCount, b.siteCount);
  // Sites only: the bounds move to the sites' extent.
  JointSegment s("chr1", 100, 400, nullptr, &siteSeg);
  s.updateBounds();
  // Within 100 to 400 the first site is at 125 and the last at 375, whose half-open end is 376.
  EXPECT_EQ(s.start, 125u);
  EXPECT_EQ(s.end, 376u);
  TwoLists other(2, 0, "chr2");
  Segment crOther("chr2", other.cr.get(), 0, 2);
  try {
    JointSegment::merge(a, JointSegment("chr2", 0, 300, &crOther, nullptr));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
  }

  // Neutral neighbours of one contig join; across contigs they stay apart.
  std::deque<TargetInterval> ts;
  std::vector<const TargetInterval*> tp;
  for (int i = 0; i < 5; ++i) {
    ts.push_back({i < 4 ? "chr1" : "chr2", uint32_t(100 * i), uint32_t(100 * i + 50), 0, "x"});
    tp.push_back(&ts.back());
  }
  const double v[5] = {1, 2, 3, 4, 5};
  Segments list(tp, v);
  const int ranges[4][3] = {{0, 1, 0}, {1, 3, 0}, {3, 4, 0}, {4, 5, 0}};
  for (const auto& r : ranges) {
    list.segments.push_back(std::make_unique<Segment>(tp[size_t(r[0])]->contig, &list, r[0], r[1]));
    list.segments.back()->mean = r[0] + 10;
  }
  // A call other than 0 makes this segment not neutral, so the join of the first two must stop
  // before it.
  list.segments[2]->call = 1;
  list.mergeNeutralNeighbours();
  ASSERT_EQ(list.segments.size(), 3u);
  EXPECT_EQ(list.segments[0]->end, 3);
  // The mean stays that of the first segment, 10 and not 11, while the values are gathered over
  // the joined range.
  EXPECT_EQ(list.segments[0]->mean, 10);
  EXPECT_EQ(list.segments[0]->values, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(list.segments[2]->contig, "chr2");
  EXPECT_EQ(list.segments[0]->value(2), 3);
  EXPECT_THROW(list.segments[0]->value(3), std::invalid_argument);
  // Without a signal even an index inside the segment is refused, with a message of its own.
  Segments bare(tp, nullptr);
  Segment empty("chr1", &bare, 0, 2);
  try {
    empty.value(1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No valid signal is available.");
  }
  // Rebuilt from joint records: one segment per record's site range.
  JointSegment r1("chr1", 0, 600, nullptr, &siteSeg), r2("chr1", 600, 2000, nullptr, &siteSeg);
  t.snp->signal.reset(new double[40]);
  // Each value equals its index, so the first value of a rebuilt segment tells where its range
  // starts: 12 for r2, whose first site is at 25 + 50 * 12 = 625.
  for (int i = 0; i < 40; ++i) t.snp->signal[size_t(i)] = i;
  t.snp->rebuildFromSites({r1, r2});
  ASSERT_EQ(t.snp->segments.size(), 2u);
  EXPECT_EQ(t.snp->segments[1]->start, r2.siteFirst);
  EXPECT_EQ(t.snp->segments[1]->values.front(), r2.siteFirst);
}

}  // namespace

namespace {

// Copy-ratio targets with values and segments, het sites with SNP segments.
struct UnionFixture {
  // Call target() and site() first and build() last, since build() makes the lists from what has
  // been collected by then.
  AllelicFraction af;
  std::deque<TargetInterval> ts;
  std::vector<const TargetInterval*> tp;
  std::vector<double> values;
  std::unique_ptr<Segments> cr;

  void target(const char* contig, uint32_t b, uint32_t e, double v) {
    ts.push_back({contig, b, e, 0, "t" + std::to_string(ts.size())});
    tp.push_back(&ts.back());
    values.push_back(v);
  }
  void site(const char* contig, uint32_t pos, int ref = 10, int alt = 10) {
    HetRecord r;
    r.contig = contig;
    r.position = pos;
    r.refCount = ref;
    r.altCount = alt;
    af.inputSites.push_back(r);
  }
  // Segments as index ranges [first, end) of each list.
  void build(const std::vector<std::pair<int, int>>& crSegs, const std::vector<std::pair<int, int>>& snpSegs) {
    cr = std::make_unique<Segments>(tp, values.data());
    for (const auto& s : crSegs)
      cr->segments.push_back(std::make_unique<Segment>(tp[size_t(s.first)]->contig, cr.get(), s.first, s.second));
    // Grouping sorts by contig and drops sites without reads, so the ranges in snpSegs count sites
    // in the grouped order, not in the order of the site() calls.
    af.groupSitesByContig();
    af.prepare();
    af.snpSegments = std::make_unique<Segments>(af.targetList, nullptr);
    for (const auto& s : snpSegs)
      af.snpSegments->segments.push_back(
          std::make_unique<Segment>(af.targetList[size_t(s.first)]->contig, af.snpSegments.get(), s.first, s.second));
  }
};

// Writes each segment as contig:start-end/targets/sites with a trailing space, so one string
// comparison covers bounds and counts.
std::string spans(const std::vector<JointSegment>& list) {
  std::string out;
  for (const JointSegment& s : list)
    out += s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "/" +
           std::to_string(s.copyRatioCount) + "/" + std::to_string(s.siteCount) + " ";
  return out;
}

TEST(SegmentUnion, Cases) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> crSegs;
    std::vector<std::pair<int, int>> snpSegs;
    const char* expected;
  };
  // Six targets of 100 bases every 200 on chr1, values 1 1 1 1 0.2 0.2;
  // sites at 50 and 250 (first SNP segment), 850 and 1050 (second).
  const Case cases[] = {
      {"a copy-ratio segment without sites between two pieces stays",
       {{0, 2}, {2, 4}, {4, 6}},
       {{0, 2}, {2, 4}},
       "chr1:0-300/2/2 chr1:400-700/2/0 chr1:800-1100/2/2 "},
      {"a piece without sites inside one copy-ratio segment is merged",
       {{0, 6}},
       {{0, 2}, {2, 4}},
       "chr1:0-850/5/2 chr1:850-1100/2/2 "},
      {"copy-ratio-only pieces join the piece after them (before an SNP start) or before them (after an SNP end)",
       {{0, 3}, {3, 6}},
       {{0, 4}},
       "chr1:0-500/3/2 chr1:600-1100/3/2 "},
  };
  // In the second case the cut at 850 falls inside the target 800-900. It counts in both pieces,
  // which is why 5 and 2 add up to more than the six targets.
  for (const Case& c : cases) {
    UnionFixture f;
    for (int i = 0; i < 6; ++i) f.target("chr1", uint32_t(200 * i), uint32_t(200 * i + 100), i < 4 ? 1.0 : 0.2);
    for (uint32_t p : {50u, 250u, 850u, 1050u}) f.site("chr1", p);
    f.build(c.crSegs, c.snpSegs);
    EXPECT_EQ(spans(unionSegments(f.af, f.cr.get())), c.expected) << c.what;
  }
}

TEST(SegmentUnion, TouchingSegmentsContigsAndDebugListing) {
  // Touching copy-ratio segments on chr1 (targets of 100 bases, no gaps),
  // one SNP segment over them; chr2 starts with a copy-ratio segment before
  // its first site.
  UnionFixture f;
  for (int i = 0; i < 4; ++i) f.target("chr1", uint32_t(100 * i), uint32_t(100 * i + 100), 1.0);
  for (int i = 0; i < 3; ++i) f.target("chr2", uint32_t(1000 + 200 * i), uint32_t(1100 + 200 * i), 1.0);
  for (uint32_t p : {50u, 150u, 250u, 350u}) f.site("chr1", p);
  f.site("chr2", 1450);
  f.build({{0, 2}, {2, 4}, {4, 7}}, {{0, 4}, {4, 5}});
  tncnv_debug_level = 1;
  testing::internal::CaptureStderr();
  const auto list = unionSegments(f.af, f.cr.get());
  const std::string err = testing::internal::GetCapturedStderr();
  tncnv_debug_level = 0;
  // The one SNP segment of chr1 is cut at the copy-ratio border 200, which leaves sites 50 and 150
  // on the left and 250 and 350 on the right.
  EXPECT_EQ(spans(list), "chr1:0-200/2/2 chr1:200-400/2/2 chr2:1000-1500/3/1 ");
  EXPECT_NE(err.find("Merged segments:1: chr1 0 -> 200\n2: chr1 200 -> 400\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Merged segments after removing spurious middles:1: chr1 0 -> 200\n"), std::string::npos);
  // The first chr2 piece holds no chr1 site.
  EXPECT_EQ(list[2].siteFirst, 4);
}

TEST(SegmentUnion, SmallSegments) {
  // Seven targets of chr1 every 200 (values 1 1 1 1 1 5 5) and one of chr2;
  // one SNP segment per contig.
  UnionFixture f;
  // Nine targets of chr1 every 200 (values 1 1 1 then 5), one of chr2; one
  // SNP segment per contig.
  for (int i = 0; i < 9; ++i) f.target("chr1", uint32_t(200 * i), uint32_t(200 * i + 100), i < 3 ? 1.0 : 5.0);
  f.target("chr2", 0, 100, 1.0);
  f.site("chr1", 50);
  f.site("chr2", 50);
  f.build({{0, 9}, {9, 10}}, {{0, 1}, {1, 2}});
  auto piece = [&](uint32_t a, uint32_t b) {
    return JointSegment("chr1", a, b, f.cr->segments[0].get(), f.af.snpSegments->segments[0].get());
  };
  // Widths 1, 1, 1, 2, 4 on chr1 and 1 on chr2 with a minimum of 3: the
  // first grows to the right until it holds 3, the 2-wide middle goes to
  // the side its values match, the lone chr2 segment stays.
  std::vector<JointSegment> in = {piece(0, 150), piece(150, 350), piece(350, 550), piece(550, 950),
                                  piece(950, 1700),
                                  JointSegment("chr2", 0, 100, f.cr->segments[1].get(), nullptr)};
  tncnv_debug_level = 1;
  testing::internal::CaptureStderr();
  const auto out = mergeSmallSegments(f.af, in, 3);
  const std::string err = testing::internal::GetCapturedStderr();
  tncnv_debug_level = 0;
  EXPECT_EQ(spans(out), "chr1:0-550/3/1 chr1:550-1700/6/0 chr2:0-100/1/0 ");
  // rfind with position 0 demands that the listing is the very first output.
  EXPECT_EQ(err.rfind("After merging small segments:1: chr1 0 -> 550\n2: chr1 550 -> 1700\n", 0), 0u) << err;
  // A small last segment of a contig goes to the left.
  const auto tail = mergeSmallSegments(f.af, {piece(0, 550), piece(550, 950)}, 3);
  // Its values of 5 do not match the 1s on the left, but there is no neighbour on the right to
  // choose.
  EXPECT_EQ(spans(tail), "chr1:0-950/5/1 ");

  // Equal scores: the tie-break draws the same bits in every run.
  std::string first;
  // Each run builds a new fixture, so the draw must not depend on random state left by the run
  // before.
  for (int run = 0; run < 2; ++run) {
    UnionFixture g;
    for (int i = 0; i < 5; ++i) g.target("chr1", uint32_t(200 * i), uint32_t(200 * i + 100), 1.0);
    g.site("chr1", 50);
    g.build({{0, 5}}, {{0, 1}});
    auto p = [&](uint32_t a, uint32_t b) { return JointSegment("chr1", a, b, g.cr->segments[0].get(), nullptr); };
    const auto r = mergeSmallSegments(g.af, {p(0, 350), p(350, 550), p(550, 1000)}, 2);
    if (run == 0) first = spans(r);
    EXPECT_EQ(spans(r), first);
  }
  // The middle piece holds one target, below the minimum of 2. Whichever side it joins, no piece
  // with a single target may remain.
  EXPECT_EQ(first.find("/1/0 "), std::string::npos) << first;
}

}  // namespace
