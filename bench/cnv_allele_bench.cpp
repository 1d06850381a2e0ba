// The allele-fraction model on 20 000 seeded het sites in 40 planted
// segments, one core: wall time of prepare, one fit over the planted
// segments and segmentSnps(25), and the fitted values (which must not move
// when the evaluation is made faster).
//
//   bench_cnv_allele [SITES] [SEGMENTS]
// Run it under `perf record -g` to see where the time goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "algo/cnv/allelic_fraction.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int k = argc > 2 ? std::atoi(argv[2]) : 40;
  std::mt19937_64 g(2024);
  std::uniform_real_distribution<double> u(0, 1);
  AllelicFraction af;
  std::vector<int> ends;
  for (int s = 0; s < k; ++s) {
    const double f = 0.15 + 0.35 * u(g);
    const int count = n / k;
    for (int i = 0; i < count; ++i) {
      const int depth = 40 + int(u(g) * 41);
      double p = u(g) < 0.5 ? f : 1 - f;
      if (u(g) < 0.01) p = u(g);
      std::binomial_distribution<int> bin(depth, p);
      HetRecord r;
      r.contig = "chr" + std::to_string(1 + s / 10);
      r.position = uint32_t(1000 * (af.inputSites.size() + 1));
      r.altCount = bin(g);
      r.refCount = depth - r.altCount;
      af.inputSites.push_back(r);
    }
    ends.push_back(int(af.inputSites.size()));
  }
  auto t0 = std::chrono::steady_clock::now();
  af.groupSitesByContig();
  af.prepare();
  std::printf("prepare            %8.3f s (%zu sites)\n", seconds(t0), af.sites.size());

  af.snpSegments = std::make_unique<Segments>(af.targetList, nullptr);
  int start = 0;
  for (int e : ends) {
    af.snpSegments->segments.push_back(
        std::make_unique<Segment>(af.targetList[size_t(start)]->contig, af.snpSegments.get(), start, e));
    start = e;
  }
  t0 = std::chrono::steady_clock::now();
  const int iterations = af.fit();
  std::printf("fit                %8.3f s (%d iterations) mean bias %.17g variance %.17g outliers %.17g\n",
              seconds(t0), iterations, af.meanBias, af.biasVariance, af.outlierProbability);

  t0 = std::chrono::steady_clock::now();
  af.segmentSnps(25);
  std::printf("segmentSnps(25)    %8.3f s (%zu segments) mean bias %.17g\n", seconds(t0),
              af.snpSegments->segments.size(), af.meanBias);
  return 0;
}
