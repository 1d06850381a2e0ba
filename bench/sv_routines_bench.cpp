// Throughput of the SV core's comparison kernels: overlap search around two
// breakpoints, seed-and-extend matching, facing clips and the mate-line
// lookup of the read-pair stage.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "algo/TNsv/sv_junctions.h"
#include "algo/TNsv/sv_read_pairs.h"
#include "algo/TNsv/sv_sequences.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

namespace {

std::string Bases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = "ACGT"[(x >> 24) & 3];
  }
  return s;
}

// Two 150-base split sequences that agree at o0 (early) or only at o0 - 9
// (eighteen offsets tried).
void BM_SplitSeqsAgree(benchmark::State& st) {
  const std::string g = Bases(400, 1);
  const int late = int(st.range(0));
  SplitSeq a{g.substr(100, 150), 75};
  SplitSeq b{g.substr(100 + 25 + late, 150), 50};
  for (auto _ : st) benchmark::DoNotOptimize(SplitSeqsAgree(a, b));
}
BENCHMARK(BM_SplitSeqsAgree)->Arg(0)->Arg(9);

void BM_FindSplitOverlap(benchmark::State& st) {
  const std::string g = Bases(400, 2);
  const int late = int(st.range(0));
  const std::string a = g.substr(100, 150), b = g.substr(100 + 25 + late, 150);
  std::string b1, a1, b2, a2;
  for (auto _ : st) benchmark::DoNotOptimize(FindSplitOverlap(a, b, b1, a1, b2, a2, 75, 50));
}
BENCHMARK(BM_FindSplitOverlap)->Arg(0)->Arg(9);

// A seed absent from the index, and a hit extended over 100 bases.
void BM_SeedMatch(benchmark::State& st) {
  const bool hit = st.range(0) != 0;
  const std::string a = Bases(300, 3);
  SeedIndex index;
  BuildSeedIndex(a, 20, index);
  const std::string b = hit ? a.substr(40, 160) : Bases(160, 4);
  const std::string seed = b.substr(30, 20);
  int32_t sa, sb, total, back, fwd, ins, p1;
  for (auto _ : st) {
    ins = 60;
    p1 = 1000;
    benchmark::DoNotOptimize(SeedMatch(a, b, seed, index, 30, 20, 60, sa, sb, total, 40, 10, back, fwd, ins, 'L', p1));
  }
}
BENCHMARK(BM_SeedMatch)->Arg(0)->Arg(1);

void BM_MatchFacingClips(benchmark::State& st) {
  const std::string x = Bases(200, 5);
  PointMu r, l;
  r.type = 'R';
  r.pos = 1000;
  r.ref = x.substr(20, 100);
  r.alt = x.substr(120, 50);
  r.rct = 10;
  r.tmapq = 600;
  l.type = 'L';
  l.pos = 5000;
  // Agrees at the fourth shift tried (3 bases): the line goes to /dev/null.
  l.alt = x.substr(67, 50);
  l.ref = x.substr(117, 60);
  l.rct = 10;
  l.tmapq = 600;
  PointMap points;
  GroupList groups;
  std::vector<SplitSeq> joined;
  std::vector<SVCandidate> single, dbl;
  int32_t counter = 0;
  FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : st) {
    r.active = l.active = 1;
    joined.clear();
    if (!MatchFacingClips(r, l, "chr1", "chr1", out, joined, groups, points, counter, single, dbl, 10, 1000000))
      st.SkipWithError("the clips did not pair");
  }
  std::fclose(out);
}
BENCHMARK(BM_MatchFacingClips);

// One read looked up in a name map of 1 M mate lines.
void BM_MatePairInfo(benchmark::State& st) {
  const size_t n = 1000000;
  std::vector<std::string> texts(n);
  MateLines mates;
  mates.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    texts[i] = "chr1\t" + std::to_string(1000 + i) + "\t.\tN\t<M>\t16\t.\tAR=0;TN=1;aprrname=chr1;aprpos=" +
               std::to_string(5000 + i) + ";aprend=" + std::to_string(5150 + i) + ";aprmapq=60";
    VCFLine l;
    l.parse(texts[i].data());
    mates["read" + std::to_string(i)].push_back(l);
  }
  ReadGroup rg;
  rg.sampleIndex = 0;
  std::string name = "read123456";
  Read r;
  r.name = name.data();
  r.flag = 0x1 | 0x20;
  r.mapq = 60;
  r.pos = 1000 + 123456 - 1;
  r.end = r.pos + 150;
  r.mpos = 5000 + 123456;
  r.readGroup = &rg;
  FilteredNames filtered;
  MatePair mp;
  for (auto _ : st)
    benchmark::DoNotOptimize(MatePairInfo(r, 0, 0, 1u << 30, "chr1", filtered, mp, mates, 0, 20));
}
BENCHMARK(BM_MatePairInfo);

}  // namespace
