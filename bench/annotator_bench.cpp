// Genotype fields of a call over many samples, and raw-value accumulation
// as the joint genotyper drives it (one accumulate per input record).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/annotation_context.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/raw_data.h"
#include "algo/vcall/allele_count.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// samples diploid samples at a site with `alts` alternates; likelihoods
// vary by sample so that calls differ.
void BM_FillGenotypes(benchmark::State& state) {
  const int samples = int(state.range(0)), alts = int(state.range(1));
  VCFHeader header;
  for (int i = 0; i < samples; ++i) header.addSample(("S" + std::to_string(i)).c_str());
  static const char* bases[] = {"A", "C", "T"};
  AnnotationContext proto;
  proto.header = &header;
  proto.pos = 100;
  proto.ref = {"G", 1, 0};
  for (int a = 0; a < alts; ++a) proto.alts.push_back({bases[a], 1, 0});
  proto.variantType = 1;
  const int n = (alts + 1) * (alts + 2) / 2;
  for (int s = 0; s < samples; ++s) {
    GenotypeLikelihoods g;
    g.ploidy = 2;
    for (int i = 0; i < n; ++i) g.likelihoods.push_back(-0.1 * double((s * 7 + i * 13) % 50));
    proto.genotypes.push_back(g);
  }
  for (auto _ : state) {
    state.PauseTiming();
    AnnotationContext ctx = proto;
    VCFRecord record;
    state.ResumeTiming();
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
    benchmark::DoNotOptimize(record.format.size());
    state.PauseTiming();
    record = VCFRecord();
    ctx = AnnotationContext();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_FillGenotypes)->Args({1000, 1})->Args({1000, 3})->Args({2000, 1})->Args({4000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_SumAccumulate(benchmark::State& state) {
  std::unique_ptr<Annotator::RawData> r(COVERAGE_BUILDER.createRawData("DP"));
  const std::vector<int32_t> amap;
  const char* texts[] = {"12", "7", "130", "45"};
  size_t i = 0;
  std::string k, v;
  for (auto _ : state) {
    const char* t = texts[i++ & 3];
    r->accumulate(amap, t, std::strlen(t));
    if ((i & 1023) == 0) {
      r->output(k, v);
      r->reset();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SumAccumulate);

void BM_ASSumAccumulate(benchmark::State& state) {
  std::unique_ptr<Annotator::RawData> r(STRANDBIAS_BUILDER.createRawData("AS_SB_TABLE"));
  const std::vector<int32_t> amap = {0, 1, 2};
  const std::string text = "12,3|4,0|1,1";
  size_t i = 0;
  std::string k, v;
  for (auto _ : state) {
    r->accumulate(amap, text.data(), text.size());
    if ((++i & 1023) == 0) {
      r->output(k, v);
      r->reset();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ASSumAccumulate);

}  // namespace
