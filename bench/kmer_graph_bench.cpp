// The front half of read-threading assembly on one real region: the
// sequence list, the k-mer ids, threading and the per-sample flushes, at
// k = 10 and 25. Regions come from bench/asm_region_reads.py:
//   QV_BENCH_ASM_REGION=region.txt bench_kmer_graph
// Counters: read k-mers found through the successor slots (no hash
// lookup), the k-mer store's memory and the graph's size (0 when the
// reference repeats a k-mer and no graph is built).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/hc_assembler.h"
#include "base/malloc_tuning.h"
#include "algo/assembler/kmer_graph_builder.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

struct Region {
  std::string ref;
  std::vector<std::string> names, bases;
  std::vector<std::vector<uint8_t>> quals;
  std::map<std::string, std::unique_ptr<ReadGroup>> groups;
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  bool ok = false;

  Region() {
    const char* path = std::getenv("QV_BENCH_ASM_REGION");
    if (!path) return;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> samples;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream s(line);
      for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
      if (f.size() == 2 && f[0] == "ref") {
        ref = f[1];
        continue;
      }
      if (f.size() != 4) continue;
      names.push_back(f[0]);
      samples.push_back(f[1]);
      bases.push_back(f[2]);
      std::vector<uint8_t> q;
      for (char c : f[3]) q.push_back(uint8_t(c - 33));
      quals.push_back(q);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      auto& g = groups[samples[i]];
      if (!g) {
        g = std::make_unique<ReadGroup>();
        g->sample = samples[i].c_str();
      }
      auto r = std::make_unique<Read>();
      r->name = names[i].data();
      r->bases = bases[i].data();
      r->quals = quals[i].data();
      r->len = int32_t(bases[i].size());
      r->readGroup = g.get();
      ReadClip c;
      c.read = r.get();
      c.qBegin = 0;
      c.qEnd = r->len;
      clips.push_back(c);
      reads.push_back(std::move(r));
    }
    ok = !ref.empty();
  }
};

// The driver's allocator settings, so the timings are the driver's.
const bool kTuned = (tune_malloc(), true);

const Region& region() {
  static Region r;
  return r;
}

void BM_SequenceListAndGraph(benchmark::State& state) {
  const Region& reg = region();
  if (!reg.ok) {
    state.SkipWithError("set QV_BENCH_ASM_REGION (bench/asm_region_reads.py)");
    return;
  }
  const int k = int(state.range(0));
  Haplotype ref;
  ref.bases = reg.ref.c_str();
  ref.len = reg.ref.size();
  HCLocalAssembler a;
  a.minBaseQual = 10;
  double readKmers = 0, lookups = 0, memory = 0, vertices = 0, edges = 0;
  for (auto _ : state) {
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.addRead(reg.clips, ref, {}, nullptr, k));
    KMerFactory f;
    GRAPH::ReadSequenceKmerGraphBuilder b(&f, list.get(), k, false, 1, false);
    int32_t counter = 0;
    auto g = b.buildGraph(&counter, 0);
    benchmark::DoNotOptimize(g.get());
    vertices = g ? double(g->numVertices()) : 0;
    edges = g ? double(g->numEdges()) : 0;
    // The reference looks every k-mer up; the rest are the reads'.
    const double refKmers = double(reg.ref.size()) - k + 1;
    double all = 0;
    for (const auto& grp : b.sampleGroups)
      for (const SequenceKmerIds* s : grp.sequences) all += double(s->ids.size());
    readKmers = all - refKmers;
    lookups = double(f.lookups) - refKmers;
    memory = double(f.blocks.size() * KMerFactory::kBlockSize * sizeof(Kmer) +
                    f.successors.capacity() * sizeof(KMerFactory::Successors) +
                    f.idSlots.capacity() * sizeof(f.idSlots[0]));
  }
  state.counters["reads"] = double(reg.clips.size());
  state.counters["slot_hit_rate"] = readKmers > 0 ? 1.0 - lookups / readKmers : 0;
  state.counters["store_bytes"] = memory;
  state.counters["vertices"] = vertices;
  state.counters["edges"] = edges;
}
BENCHMARK(BM_SequenceListAndGraph)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace
