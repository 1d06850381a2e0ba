// ".idx" loading: the input is the index file. The loader insists that the
// data file exists with the size recorded in the header, so the target makes
// a sparse data file of that size before loading; loaded contig indexes
// (linear or interval tree) are then queried and written back out.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/index/genome_index.h"
#include "readdata/index/linear_index.h"

namespace {

// The data size field of the header (after magic, type, version and the
// NUL-terminated data path), or -1.
int64_t recordedDataSize(const uint8_t* data, size_t size) {
  if (size < 12) return -1;
  const void* nul = memchr(data + 12, 0, size - 12);
  if (!nul) return -1;
  size_t at = size_t(static_cast<const uint8_t*>(nul) - data) + 1;
  if (at + 8 > size) return -1;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(data[at + i]) << (8 * i);
  return int64_t(v);
}

void queryAll(const GenomeIndex& idx) {
  const uint32_t ranges[][2] = {{0, 1}, {0, 100000}, {99999, 100001}, {1000000, 4000000}, {0, 4294967295u}};
  for (const Contig& c : idx.contigs()) {
    const GenomeIndex::ContigIndex* ci = idx.contigIndex(c.name);
    if (!ci) continue;
    for (const auto& r : ranges) {
      std::vector<GenomeIndex::Chunk> out;
      ci->query(r[0], r[1], out);
      GenomeIndex::mergeChunks(out, 16);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::writeScratch("in.vcf.idx", data, size);
  std::string dataPath = qvfuzz::scratchDir() + "/in.vcf";
  int64_t dataSize = recordedDataSize(data, size);
  unlink(dataPath.c_str());
  if (dataSize >= 0 && dataSize < (int64_t(1) << 40)) {
    qvfuzz::writeScratch("in.vcf", nullptr, 0);
    if (truncate(dataPath.c_str(), dataSize) != 0) return 0;
  }
  LinearIndex idx{IndexOptions()};
  if (!idx.load(dataPath.c_str())) return 0;
  queryAll(idx);
  idx.totalCount();
  // The loaded records written again: the writer must cope with whatever the
  // loader let through.
  std::string outPath = qvfuzz::scratchDir() + "/out.vcf";
  if (truncate(dataPath.c_str(), 0) == 0 && rename(dataPath.c_str(), outPath.c_str()) == 0) idx.save(outPath.c_str());
  return 0;
}
