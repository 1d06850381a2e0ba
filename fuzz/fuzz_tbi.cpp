// ".tbi" loading: the input is the uncompressed tabix index; it is
// BGZF-compressed into a scratch file (the published format is one BGZF
// stream) and loaded, then every contig is queried. The last input byte picks
// a GVCF data name, which makes the loader merge small bins.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/index/genome_index.h"
#include "readdata/index/tabix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool gvcf = size && (data[size - 1] & 1);
  const char* name = gvcf ? "in.g.vcf.gz" : "in.vcf.gz";
  std::string idxName = std::string(name) + ".tbi";
  qvfuzz::writeScratchBgzf(idxName.c_str(), data, size);
  std::string dataPath = qvfuzz::scratchDir() + "/" + name;
  Tabix idx{IndexOptions("vcf", false, gvcf)};
  if (!idx.load(dataPath.c_str())) return 0;
  const uint32_t ranges[][2] = {{0, 1}, {0, 16384}, {16383, 16385}, {1000000, 4000000}, {0, 4294967295u}};
  for (const Contig& c : idx.contigs()) {
    const GenomeIndex::ContigIndex* ci = idx.contigIndex(c.name);
    if (!ci) continue;
    for (const auto& r : ranges) {
      std::vector<GenomeIndex::Chunk> out;
      ci->query(r[0], r[1], out);
      GenomeIndex::mergeChunks(out, 16);
    }
  }
  idx.unplacedCount();
  return 0;
}
