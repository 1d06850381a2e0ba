// The copy-ratio and allele-fraction modellers on one core: 100 planted
// segments over 20 000 targets and 20 000 het sites, default chains
// (100/50 copy-ratio, 200/100 allele-fraction). Prints the wall time of one
// ACNVModeller::fit and a few posterior modes (which must not move when the
// evaluation is made faster).
//
//   bench_cnv_modeller [TARGETS] [SITES] [SEGMENTS]
// Run it under `perf record -g` to see where the time goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/modellers.h"

// Plants segments with a known copy-ratio level and allele fraction, then times one joint fit over
// them. Each segment appends its targets and sites and notes their index ranges; those ranges
// later tie a JointSegment to the two shared lists. The sites are grouped and prepared before the
// segment list is built on af.targetList. The seed is fixed, so the printed modes can be compared
// between runs.
int main(int argc, char** argv) {
  const int nt = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int ns = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int k = argc > 3 ? std::atoi(argv[3]) : 100;
  std::mt19937_64 g(2025);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 0.1);
  std::deque<TargetInterval> ts;
  std::vector<const TargetInterval*> tp;
  std::vector<double> values;
  AllelicFraction af;
  std::vector<std::pair<int, int>> cr, sites;
  uint32_t pos = 1000;
  for (int s = 0; s < k; ++s) {
    // The level lies between -0.8 and 0.6, the allele fraction between 0.15 and 0.5.
    const double mu = -0.8 + 1.4 * u(g), f = 0.15 + 0.35 * u(g);
    const int t0 = int(ts.size()), s0 = int(af.inputSites.size());
    // Integer division gives each segment the same share, 200 by default, and drops any remainder:
    // 1050 targets in 100 segments make 1000.
    for (int i = 0; i < nt / k; ++i) {
      ts.push_back({"chr1", pos, pos + 200, 0, "t" + std::to_string(ts.size())});
      // About 2% of the values are outliers spread over -1.5 to 1.5 regardless of the segment's
      // level.
      values.push_back(u(g) < 0.02 ? -1.5 + 3 * u(g) : mu + noise(g));
      pos += 1000;
    }
    for (int i = 0; i < ns / k; ++i) {
      const int depth = 40 + int(u(g) * 41);
      std::binomial_distribution<int> bin(depth, u(g) < 0.5 ? f : 1 - f);
      HetRecord r;
      r.contig = "chr1";
      // Spreads the sites evenly over the segment's targets, at offsets 50 to 149 of their 200
      // bases. With 400 sites on 200 targets, sites 0 and 1 both fall in the first. The 64-bit
      // product keeps large counts from overflowing.
      r.position = ts[size_t(t0 + int(int64_t(i) * (nt / k) / (ns / k)))].begin + 50 + uint32_t(i % 100);
      r.altCount = bin(g);
      r.refCount = depth - r.altCount;
      af.inputSites.push_back(r);
    }
    cr.push_back({t0, int(ts.size())});
    sites.push_back({s0, int(af.inputSites.size())});
  }
  for (const TargetInterval& t : ts) tp.push_back(&t);
  Segments copyRatio(tp, values.data());
  af.groupSitesByContig();
  af.prepare();
  af.snpSegments = std::make_unique<Segments>(af.targetList, nullptr);
  std::vector<JointSegment> segments;
  for (int s = 0; s < k; ++s) {
    // Ranges are half-open, so the last target is the one before the end index.
    JointSegment j("chr1", ts[size_t(cr[size_t(s)].first)].begin, ts[size_t(cr[size_t(s)].second - 1)].end, nullptr,
                   nullptr);
    j.copyRatioList = &copyRatio;
    j.siteList = af.snpSegments.get();
    j.copyRatioFirst = cr[size_t(s)].first, j.copyRatioEnd = cr[size_t(s)].second;
    j.copyRatioCount = j.copyRatioEnd - j.copyRatioFirst;
    j.siteFirst = sites[size_t(s)].first, j.siteEnd = sites[size_t(s)].second;
    j.siteCount = j.siteEnd - j.siteFirst;
    segments.push_back(j);
  }
  ACNVModeller m(&af, segments, 100, 50, 200, 100);
  // Started after the modeller is constructed, so only fit is timed.
  const auto t0 = std::chrono::steady_clock::now();
  m.fit();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("fit: %.3f s  (%d segments, %d targets, %d sites)\n", wall, k, nt, ns);
  std::printf("modes: cr[0] %.10f af[0] %.10f cr[%d] %.10f af[%d] %.10f\n", m.copyRatioSummaries[0].mode,
              m.alleleFractionSummaries[0].mode, k - 1, m.copyRatioSummaries[size_t(k - 1)].mode, k - 1,
              m.alleleFractionSummaries[size_t(k - 1)].mode);
  std::printf("mean bias %.10f\n", m.alleleFractionModeller.meanBiasSummary().mode);
  return 0;
}
