// CRAM index loading: the input is the ".crai" file, plain text or gzipped
// (zlib reads either). A loaded index is queried over a few regions of every
// reference, asked where the unmapped reads start, and compared with itself.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "fuzz_common.h"
#include "readdata/cram/cram_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::writeScratch("in.cram.crai", data, size);
  const std::string cram = qvfuzz::scratchDir() + "/in.cram";
  CramIndex idx(cram, "0");
  static FILE* sink = fopen("/dev/null", "w");
  try {
    // Rejected lines print their reason; keep the fuzzer's output readable.
    idx.load(cram);
  } catch (const std::exception&) {
    return 0;
  }
  const int regions[][2] = {{0, 1}, {0, 16384}, {100000, 200000}, {0, 1 << 29}, {5, 4}};
  for (int tid = -2; tid < 8; tid++)
    for (const auto& r : regions) {
      CramIndex::IndexQueryResult res;
      idx.query(tid, r[0], r[1], &res);
    }
  idx.unmappedStart();
  try {
    idx.checkAgainst(3);
  } catch (const std::exception&) {
  }
  if (sink) idx.compare(idx, sink);
  return 0;
}
