// Interval files: the input is a BED file (or whatever IntervalList::load
// takes it for: a Picard interval list or interval strings), loaded from a
// scratch file, then padded, split, merged and turned into targets.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/ref/interval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qvfuzz::writeScratch("in.bed", data, size);
  const std::vector<Contig> contigs = {{"chr1", 0, 2500000}, {"chr2", 0, 300000}, {"1", 0, 4294967295u}};
  IntervalList list;
  if (!list.load(path)) return 0;
  list.checkContigs(contigs, false);
  list.checkContigs(contigs, true);
  try {
    list.getTargets();
  } catch (const std::runtime_error&) {
  }
  int32_t padding = size ? int32_t(int8_t(data[size - 1])) * 1000 : 0;
  list.pad(padding);
  list.splitOverlaps();
  try {
    list.getTargets();
  } catch (const std::runtime_error&) {
  }
  list.merge();
  IntervalMap map;
  list.getIntervals(map);
  return 0;
}
