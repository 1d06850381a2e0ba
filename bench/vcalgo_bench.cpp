// Reference-confidence blocks: addRefConfidence plus the writing of the
// closed blocks (into a discarding record sink), per position, with few band
// changes (GQ constant over long stretches) and with a band change every 10
// positions. Targets: 20 M and 5 M positions per second per thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "algo/vcall/vcalgo.h"

namespace {

class Caller : public VariantCallAlgo {
 public:
  explicit Caller(DriverContext* ctx) : VariantCallAlgo(ctx, "B") { parseGQBands(gqBands, "1-60,60-99/10,99"); }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
};

// Builds each closed block's record, as the real engine does, then drops it.
class Eng : public VariantCallAlgo::Engine {
 public:
  Eng(WalkerContext* ctx, VariantCallAlgo* a) : Engine(ctx, a) {}
  void process(uint32_t, uint32_t) override {}
  void writeRecord(VCFRecord& r) override { benchmark::DoNotOptimize(r.pos); }
};

void run(benchmark::State& state, int changeEvery) {
  Contig contig;
  contig.name = "chr1";
  contig.length = 1u << 30;
  DriverContext driver;
  WalkerContext walker;
  walker.contig = &contig;
  walker.shard.contig = "chr1";
  Caller algo(&driver);
  algo.header.addSample("S");
  Eng eng(&walker, &algo);
  constexpr uint32_t kStretch = 100000;
  std::vector<char> bases(kStretch, 'A');
  std::vector<int32_t> depth(kStretch, 30);
  std::vector<double> gl(3 * size_t(kStretch));
  for (uint32_t p = 0; p < kStretch; ++p) {
    // GQ 25 or 75: different bands.
    const bool high = changeEvery > 0 && (p / uint32_t(changeEvery)) % 2;
    gl[3 * p] = 0;
    gl[3 * p + 1] = high ? -7.5 : -2.5;
    gl[3 * p + 2] = high ? -20 : -8;
  }
  uint32_t at = 0;
  eng.first.begin = eng.first.end = 4294967295u;
  for (auto _ : state) {
    eng.addRefConfidence(at, at + kStretch, bases.data(), depth.data(), gl.data(), 2);
    at += kStretch + 1;  // a gap: the stretch is closed as one block or more
    if (at > (1u << 29)) {
      state.PauseTiming();
      at = 0;
      eng.current = GQBlock();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kStretch);
}

void BM_RefConfidenceFewBands(benchmark::State& state) { run(state, 0); }
void BM_RefConfidenceBandEvery10(benchmark::State& state) { run(state, 10); }

BENCHMARK(BM_RefConfidenceFewBands);
BENCHMARK(BM_RefConfidenceBandEvery10);

}  // namespace
