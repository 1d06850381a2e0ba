// SAM line parsing: the input is a SAM file (header and records), read
// through SAMHandle. A record the reader accepts must be a sound BAM record
// (BamRecord::validate), since everything downstream trusts that.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/sam_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qvfuzz::writeScratch("in.sam", data, size);
  SAMHandle h(path);
  BamRecord* rec = nullptr;
  try {
    h.open("r");
    h.readHeader();
    // -1 ends the input or starts the records of a new header; two in a row
    // mean the end.
    int ends = 0;
    for (int i = 0; i < 10000; i++) {
      int r = h.readRecord(&rec);
      if (r == -1) {
        if (++ends == 2) break;
        continue;
      }
      ends = 0;
      if (r != 1) continue;
      // Known: NUL bytes inside a line reach the record (fuzz_sam/nul-in-*).
      if (qvfuzz::kStepAroundKnown && memchr(data, 0, size)) continue;
      if (const char* why = rec->validate()) {
        fprintf(stderr, "SAM reader accepted an unsound record: %s\n", why);
        abort();
      }
      std::vector<char> line(rec->dumpSize());
      const BamHeader* hd = h.getHeader();
      rec->dump(line.data(), 1, hd ? hd->targetNames : nullptr, hd ? hd->targetCount : 0);
      if (rec->cigarCount) rec->calcEnd(rec->cigar());
    }
  } catch (const std::exception&) {
  }
  if (rec) {
    free(rec->data);
    free(rec);
  }
  h.close();
  return 0;
}
