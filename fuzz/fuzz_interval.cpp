// Interval strings: the input is a comma-separated list of interval strings
// ("chr1:100-200,chr2", ...), parsed into a map and merged, and also loaded
// as an interval list that is padded, merged, split and checked against a
// contig list.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/ref/interval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Contig> contigs = {{"chr1", 0, 2500000}, {"chr2", 0, 300000}, {"1", 0, 4294967295u}};
  {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    IntervalMap map;
    if (parseIntervals(buf.data(), map)) {
      mergeIntervals(map);
      for (auto& [name, ivs] : map)
        for (const Interval& iv : ivs) iv.toString();
    }
  }
  {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    Interval iv;
    parseInterval(iv, buf.data());
  }
  {
    IntervalList list;
    if (list.parse(text.c_str())) {
      int32_t padding = size ? int32_t(int8_t(data[0])) * 1000 : 0;
      list.pad(padding);
      list.checkContigs(contigs, false);
      list.splitOverlaps();
      list.merge();
      IntervalMap map;
      list.getIntervals(map);
      try {
        list.getTargets();
      } catch (const std::runtime_error&) {
        // A list of interval strings has no targets: expected.
      }
    }
  }
  return 0;
}
