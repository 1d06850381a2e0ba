// Genotype fields of a call over many samples, raw-value accumulation as
// the joint genotyper drives it (one accumulate per input record), and each
// standard annotator on one record with 30 or 300 covering reads (pileup or
// reads list), the inbreeding annotator over 1000 samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/allele_count.h"
#include "algo/annotator/annotation_context.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/raw_data.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// samples diploid samples at a site with `alts` alternates; likelihoods
// vary by sample so that calls differ.
AnnotationContext genotypeCall(const VCFHeader& header, int samples, int alts) {
  // Three alternates at most: the table has three entries and leaves out G, which is the
  // reference.
  static const char* bases[] = {"A", "C", "T"};
  AnnotationContext proto;
  proto.header = &header;
  proto.pos = 100;
  proto.ref = {"G", 1, 0};
  for (int a = 0; a < alts; ++a) proto.alts.push_back({bases[a], 1, 0});
  proto.variantType = 1;
  // Unordered allele pairs of a diploid with alts + 1 alleles: 3 for one alternate, 10 for three.
  const int n = (alts + 1) * (alts + 2) / 2;
  for (int s = 0; s < samples; ++s) {
    GenotypeLikelihoods g;
    g.ploidy = 2;
    // The values run from 0 down to -4.9 and favour different genotypes by sample. With one
    // alternate, sample 0 gets 0, -1.3, -2.6 and its first genotype leads, while sample 6 gets
    // -4.2, -0.5, -1.8 and the second leads. The pattern repeats after 50 samples.
    for (int i = 0; i < n; ++i) g.likelihoods.push_back(-0.1 * double((s * 7 + i * 13) % 50));
    proto.genotypes.push_back(g);
  }
  return proto;
}

// Adds the names in index order, the same order in which genotypeCall appends genotypes, so entry
// s of both belongs to one sample.
VCFHeader samplesHeader(int samples) {
  VCFHeader header;
  for (int i = 0; i < samples; ++i) header.addSample(("S" + std::to_string(i)).c_str());
  return header;
}

// A fresh record per call: what the first call of an engine costs.
void BM_FillGenotypes(benchmark::State& state) {
  const int samples = int(state.range(0)), alts = int(state.range(1));
  const VCFHeader header = samplesHeader(samples);
  const AnnotationContext proto = genotypeCall(header, samples, alts);
  for (auto _ : state) {
    state.PauseTiming();
    // Copied with the timer paused, so that no pass sees what an earlier one left in the context
    // and the copy is not charged to the fill.
    AnnotationContext ctx = proto;
    VCFRecord record;
    state.ResumeTiming();
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
    benchmark::DoNotOptimize(record.format.size());
    state.PauseTiming();
    // Both objects are emptied while the timer is paused. Their destructors run after
    // ResumeTiming, at the end of the pass, and would otherwise charge the freeing of all samples
    // to the fill.
    record = VCFRecord();
    ctx = AnnotationContext();
    state.ResumeTiming();
  }
  // Counting samples rather than calls makes the rates of the 1000, 2000 and 4000 sample runs
  // directly comparable.
  state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_FillGenotypes)->Args({1000, 1})->Args({1000, 3})->Args({2000, 1})->Args({4000, 1})
    ->Unit(benchmark::kMicrosecond);

// One record filled, written and cleared call after call, as a calling
// engine keeps it: the clearing is timed with the filling.
void BM_FillGenotypesReused(benchmark::State& state) {
  const int samples = int(state.range(0)), alts = int(state.range(1));
  const VCFHeader header = samplesHeader(samples);
  const AnnotationContext proto = genotypeCall(header, samples, alts);
  // Declared outside the loop so that any storage the record still holds after clear() serves the
  // next pass.
  VCFRecord record;
  AnnotationContext ctx;
  for (auto _ : state) {
    state.PauseTiming();
    ctx = proto;
    state.ResumeTiming();
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
    benchmark::DoNotOptimize(record.format.size());
    record.clear();
  }
  state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_FillGenotypesReused)->Args({1000, 1})->Args({1000, 3})->Args({4000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_SumAccumulate(benchmark::State& state) {
  std::unique_ptr<Annotator::RawData> r(COVERAGE_BUILDER.createRawData("DP"));
  // The texts are single numbers with no part per allele, so the allele map stays empty.
  const std::vector<int32_t> amap;
  const char* texts[] = {"12", "7", "130", "45"};
  size_t i = 0;
  std::string k, v;
  for (auto _ : state) {
    // The mask cycles through the four texts and works only because their number is a power of
    // two. The increment happens here, so the test below sees how many texts this pass has brought
    // the total to.
    const char* t = texts[i++ & 3];
    r->accumulate(amap, t, std::strlen(t));
    // Output and reset run once per 1024 accumulates, which spreads their cost thinly and bounds
    // the running total: the texts add up to 194 a round, so a batch takes in 256 * 194 = 49664.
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
  // Three groups split by bars, one for each entry of the map above, which sends each index to
  // itself.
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

// A read of 100 matching bases over [start, start + 100).
struct BenchRead {
  // The Read below points into these members, so a BenchRead must not be copied or moved once
  // built. BenchCall therefore holds each one through a unique_ptr, and its sort moves only the
  // owners.
  std::string name, bases;
  std::vector<uint8_t> quals;
  // One packed BAM operation: the length sits above the low four bits and code 0 is a match, so
  // 100 << 4 means 100M.
  uint32_t cigar;
  Read read;
  // The site must lie in [start, start + 100), because it indexes the bases unchecked. Base
  // qualities are the same along a read and range from 20 to 39 with k.
  BenchRead(uint32_t start, char siteBase, uint32_t site, int mapq, bool reverse, ReadGroup* rg, int k)
      : name("r" + std::to_string(k)), bases(100, 'A'), quals(100, uint8_t(20 + k % 20)), cigar(100u << 4) {
    bases[site - start] = siteBase;
    read.name = name.data();
    read.bases = bases.data();
    read.quals = quals.data();
    read.len = 100;
    read.cigar = &cigar;
    read.cigarCount = 1;
    read.pos = start;
    read.end = start + 100;
    read.mapq = uint8_t(mapq);
    // 0x10 is the reverse-strand bit of the SAM flag.
    read.flag = reverse ? 0x10 : 0;
    read.readGroup = rg;
    read.tid = 0;
  }
};

// One SNP call at 1000 of one diploid sample with n covering reads, a third
// of them showing the alternate.
struct BenchCall {
  // ctx receives the addresses of header, acr and either pileup or clips and rows, and the reads
  // point to rg. A BenchCall must therefore stay where it was constructed.
  VCFHeader header;
  ReadGroup rg;
  std::vector<std::unique_ptr<BenchRead>> reads;
  std::vector<Read*> pileup;
  std::vector<ReadClip> clips;
  std::vector<double> rows;
  AlleleCountResult acr;
  AnnotationContext ctx;
  VCFRecord record;
  BenchCall(int n, bool readsList) {
    header.addSample("S0");
    rg.sampleIndex = 0;
    for (int k = 0; k < n; ++k) {
      const bool alt = k % 3 == 0;
      // Starts fall in 901 to 1000, so each read covers position 1000. As 97 and 100 share no
      // factor, 100 consecutive k give 100 different starts: k = 0, 1, 2 start at 901, 998, 995.
      // Every seventh read gets mapping quality 30, and strands alternate, also among the reads
      // with the alternate.
      reads.push_back(std::make_unique<BenchRead>(1000 - 99 + uint32_t(k * 97 % 100), alt ? 'C' : 'G', 1000,
                                                  k % 7 ? 60 : 30, k % 2, &rg, k));
    }
    // The starts above are scattered, so the reads are sorted before pileup, clips and rows are
    // built. That gives all three the same order by position.
    std::sort(reads.begin(), reads.end(), [](auto& a, auto& b) { return a->read.pos < b->read.pos; });
    for (auto& r : reads) {
      pileup.push_back(&r->read);
      ReadClip c;
      c.read = &r->read;
      // The clip spans the whole read, so nothing is trimmed at either end.
      c.qBegin = 0;
      c.qEnd = 100;
      c.refBegin = r->read.pos;
      c.refEnd = r->read.end;
      clips.push_back(c);
      // Read back from the base, since after the sort the loop no longer knows which k made the
      // read.
      const bool alt = r->bases[1000 - r->read.pos] == 'C';
      // Two values per read, reference then alternate, in the order of clips: the allele the read
      // shows gets 0 and the other -3.
      rows.push_back(alt ? -3 : 0);
      rows.push_back(alt ? 0 : -3);
    }
    ctx.header = &header;
    ctx.pos = 1000;
    ctx.ref = {"G", 1, 0};
    ctx.alts = {{"C", 1, 0}};
    ctx.qual = 300;
    ctx.variantType = 1;
    acr.mleCounts = {1};
    acr.absentByAllele = {-30};
    ctx.alleleCountResult = &acr;
    GenotypeLikelihoods g;
    g.ploidy = 2;
    // Order is homozygous reference, heterozygous, homozygous alternate; the heterozygous genotype
    // has the highest value.
    g.likelihoods = {-20, 0, -30};
    ctx.genotypes.push_back(g);
    // Just one of the two read sources is set, so the flag decides which input the annotators get.
    if (readsList) {
      ctx.reads = &clips;
      ctx.readAlleleLikelihoods = rows.data();
    } else {
      ctx.pileup = &pileup;
    }
    ctx.fillSite(record);
    ctx.fillGenotypes(record);
  }
};

// Runs parallel to kBuilderNames: one index picks from both. A new builder needs an entry at the
// same place in each, and its index in the argument list of BM_Annotate.
AnnotatorBuilder* const kBuilders[] = {&ALLELE_COUNT_BUILDER, &COVERAGE_BUILDER, &GQSTAT_BUILDER,
                                       &INBREEDING_BUILDER,   &MQZERO_BUILDER,   &RANKSUM_BUILDER,
                                       &STRANDBIAS_BUILDER};
const char* const kBuilderNames[] = {"AlleleCount", "Coverage", "GQStat", "Inbreeding",
                                     "MQZero",      "RankSum",  "StrandBias"};

// Requests every INFO and FORMAT name the registries link to this builder, so a run times all its
// fields. The caller owns the annotator.
std::unique_ptr<Annotator> allNames(AnnotatorBuilder* b) {
  std::unique_ptr<Annotator> a(b->createAnnotator(false));
  for (const auto& [name, builder] : infoAnnotationRegistry())
    if (builder == b) a->infoNames.insert(name);
  for (const auto& [name, builder] : formatAnnotationRegistry())
    if (builder == b) a->formatNames.insert(name);
  VCFHeader h;
  // Called after the names are in. The header is dropped on return, so only what the call does to
  // the annotator itself lasts.
  a->addHeaderLines(h);
  return a;
}

// Args: annotator, reads, 1 for a reads list (else a pileup).
void BM_Annotate(benchmark::State& state) {
  AnnotatorBuilder* b = kBuilders[state.range(0)];
  state.SetLabel(std::string(kBuilderNames[state.range(0)]) + (state.range(2) ? " reads" : " pileup"));
  BenchCall call(int(state.range(1)), state.range(2) != 0);
  std::unique_ptr<Annotator> a = allNames(b);
  // Snapshots taken after BenchCall has filled the site and genotypes but before any annotation,
  // so restoring them removes just what annotate added.
  const InfoFields info = call.record.info;
  const FormatFields format = call.record.format;
  for (auto _ : state) {
    a->annotate(call.record, call.ctx);
    benchmark::DoNotOptimize(call.record.info.size());
    state.PauseTiming();
    // Without this restore, later passes would annotate a record that already carries the fields.
    call.record.info = info;
    call.record.format = format;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Annotate)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {30, 300}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The inbreeding annotator over many diploid samples.
void BM_Inbreeding(benchmark::State& state) {
  const int samples = int(state.range(0)), alts = int(state.range(1));
  VCFHeader header;
  for (int i = 0; i < samples; ++i) header.addSample(("S" + std::to_string(i)).c_str());
  static const char* bases[] = {"A", "C", "T"};
  AnnotationContext ctx;
  ctx.header = &header;
  ctx.pos = 100;
  ctx.ref = {"G", 1, 0};
  for (int a = 0; a < alts; ++a) ctx.alts.push_back({bases[a], 1, 0});
  ctx.variantType = 1;
  const int n = (alts + 1) * (alts + 2) / 2;
  for (int s = 0; s < samples; ++s) {
    GenotypeLikelihoods g;
    g.ploidy = 2;
    for (int i = 0; i < n; ++i) g.likelihoods.push_back(-0.1 * double((s * 7 + i * 13) % 50));
    ctx.genotypes.push_back(g);
  }
  VCFRecord record;
  ctx.fillSite(record);
  ctx.fillGenotypes(record);
  std::unique_ptr<Annotator> a = allNames(&INBREEDING_BUILDER);
  // Only INFO is saved and restored here; FORMAT is left as the annotator leaves it.
  const InfoFields info = record.info;
  for (auto _ : state) {
    a->annotate(record, ctx);
    benchmark::DoNotOptimize(record.info.size());
    state.PauseTiming();
    record.info = info;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_Inbreeding)->Args({1000, 1})->Args({1000, 3})->Unit(benchmark::kMicrosecond);

// AN, AC, AF and ExcessHet of a small panel, as `bcftools +fill-tags -t
// AN,AC,AF,ExcHet` computes them per record; the INFO map is emptied inside
// the loop (what a fresh record costs anyway), so no timer pauses blur it.
void BM_CountsAndExcessHet(benchmark::State& state) {
  const int samples = int(state.range(0));
  VCFHeader header;
  for (int i = 0; i < samples; ++i) header.addSample(("S" + std::to_string(i)).c_str());
  AnnotationContext ctx;
  ctx.header = &header;
  ctx.pos = 100;
  ctx.ref = {"G", 1, 0};
  ctx.alts = {{"A", 1, 0}};
  ctx.variantType = 1;
  AlleleCountResult acr;
  acr.mleCounts = {3};
  ctx.alleleCountResult = &acr;
  for (int s = 0; s < samples; ++s) {
    GenotypeLikelihoods g;
    g.ploidy = 2;
    // Three genotypes, as there is one alternate.
    for (int i = 0; i < 3; ++i) g.likelihoods.push_back(-0.1 * double((s * 7 + i * 13) % 50));
    ctx.genotypes.push_back(g);
  }
  VCFRecord record;
  ctx.fillSite(record);
  ctx.fillGenotypes(record);
  std::unique_ptr<Annotator> counts(ALLELE_COUNT_BUILDER.createAnnotator(false));
  // Names are inserted by hand instead of through allNames, so that only the four listed fields
  // are requested.
  for (const char* n : {"AN", "AC", "AF"}) counts->infoNames.insert(n);
  std::unique_ptr<Annotator> het(INBREEDING_BUILDER.createAnnotator(false));
  het->infoNames.insert("ExcessHet");
  for (auto _ : state) {
    record.info.clear();
    counts->annotate(record, ctx);
    het->annotate(record, ctx);
    benchmark::DoNotOptimize(record.info.size());
  }
  // One item is a record here, not a sample, so the rate falls as the panel grows.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountsAndExcessHet)->Arg(1)->Arg(12)->Arg(100);

}  // namespace
