// Block iteration over a typical read (151 bases with clips, an insertion and
// a deletion) inside a window, as the pileup and calling loops run it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"

namespace {

// Times the walk over the CIGAR blocks of one fixed read, with initBlocks setting up the window
// and nextBlock called until it returns false. The Read points into the vectors and strings of its
// BenchRead, which must therefore stay in place.
struct BenchRead {
  std::vector<uint32_t> cigar{5u << 4 | BAM_CSOFT_CLIP, 60u << 4 | BAM_CMATCH, 2u << 4 | BAM_CINS,
                              40u << 4 | BAM_CMATCH,    3u << 4 | BAM_CDEL,   39u << 4 | BAM_CMATCH,
                              5u << 4 | BAM_CSOFT_CLIP};
  std::string bases = std::string(151, 'A');
  std::vector<uint8_t> quals = std::vector<uint8_t>(151, 30);
  std::string name = "read";
  Read r;
  BenchRead() {
    r.name = name.data();
    r.cigar = cigar.data();
    r.cigarCount = int32_t(cigar.size());
    r.bases = bases.data();
    r.quals = quals.data();
    r.len = 151;
    r.pos = 1000;
    // Clips and the insertion take no reference, the deletion does: 142 bases, so the end is 1142.
    r.end = 1000 + 60 + 40 + 3 + 39;
  }
};

void BM_NextBlock(benchmark::State& state) {
  BenchRead br;
  const int32_t mask = int32_t(state.range(0));
  int64_t blocks = 0;
  for (auto _ : state) {
    CigarBlock b;
    // The window cuts into the first and the last match, so both edges need trimming.
    br.r.initBlocks(b, 1010, 1130, mask);
    while (br.r.nextBlock(b)) {
      benchmark::DoNotOptimize(b.readEnd);
      ++blocks;
    }
  }
  state.SetItemsProcessed(blocks);
  state.counters["blocks/s"] = benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NextBlock)->Arg(-1)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
