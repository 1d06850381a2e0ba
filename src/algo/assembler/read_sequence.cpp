#include "algo/assembler/read_sequence.h"

#include <algorithm>

namespace GRAPH {

const char kUnnamedSample[] = "XXX_UNNAMED_XXX";
const char kNoSample[] = "";

void ReadSequenceList::addSplit(const char* sample, const char* name, const char* bases, const uint8_t* quals,
                                int32_t length) {
  auto usable = [&](int32_t p) { return bases[p] != 'N' && quals[p] >= minBaseQual; };
  int32_t i = 0;
  while (i < length) {
    int32_t s = i;
    while (s < length && !usable(s)) ++s;
    if (s >= length) return;
    int32_t e = s + 1;
    while (e < length && usable(e)) ++e;
    if (e - s >= minKmerSize) {
      sequences.push_back({sample, name, bases, s, e, 1, false});
      ++readCount;
      totalReadLength += e - s;
      maxReadLength = std::max(maxReadLength, e - s);
    }
    i = e + 1;
  }
}

}  // namespace GRAPH
