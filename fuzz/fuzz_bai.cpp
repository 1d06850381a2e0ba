// BAI loading: the input is the index file. A loaded index is queried over
// a few regions of every reference, asked for its unplaced reads and counts,
// and compared with itself, as the alignment readers do.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/bam/bam_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bai = qvfuzz::writeScratch("in.bam.bai", data, size);
  std::string bam = qvfuzz::scratchDir() + "/in.bam";
  BamIndex idx(bam, 0, "0");
  try {
    idx.load(bam);
  } catch (const std::exception&) {
    return 0;
  }
  const int regions[][2] = {{0, 1}, {0, 16384}, {100000, 200000}, {0, int(BamIndex::kMaxPos)}, {5, 4}};
  for (int tid = -1; tid <= idx.nRef && tid < 8; tid++) {
    for (const auto& r : regions) {
      std::vector<BamIndex::Chunk> chunks;
      idx.query(tid, r[0], r[1], chunks);
      BamIndex::IndexQueryResult res;
      idx.query(tid, r[0], r[1], &res);
    }
    uint64_t mapped, unmapped;
    idx.referenceCounts(tid, &mapped, &unmapped);
  }
  idx.getNoCoorOffset(false);
  idx.getNoCoorOffset(true);
  idx.readCount();
  static FILE* sink = fopen("/dev/null", "w");
  if (sink) idx.compare(idx, sink);
  return 0;
}
