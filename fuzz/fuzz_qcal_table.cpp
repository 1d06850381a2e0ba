// Recalibration tables in text form: the input is loaded as a table (and in
// raw form, as the plot data reads it); a table that loads and stays small is
// prepared and applied to a short read of each strand.
#include <cstdint>
#include <exception>
#include <string>

#include "algo/qcal/read_qual_cal.h"
#include "fuzz_common.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

namespace {

void applyTo(ReadQualCal& t) {
  ReadGroup rg;
  rg.id = "rg1";
  char bases[] = "ACGTNACGTTGCAAGGCCTTAACCGGTTAACG";
  const int len = int(sizeof bases) - 1;
  uint8_t quals[sizeof bases], bi[sizeof bases], bd[sizeof bases];
  for (uint16_t flag : {0x0, 0x1 | 0x80 | 0x10}) {
    for (int i = 0; i < len; i++) {
      quals[i] = uint8_t(i * 3 % 64);
      bi[i] = bd[i] = 'N';
    }
    Read r;
    r.bases = bases;
    r.quals = quals;
    r.len = len;
    r.flag = flag;
    r.readGroup = &rg;
    for (const char* id : {"rg1", "rg2", "a"}) {
      const int32_t n = t.getReadGroupIndex(id, "ILLUMINA");
      if (n >= 0) t.recalibrate(r, quals, bi, bd, n);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvfuzz::writeScratch("table.txt", data, size);
  // The readers print what they refuse; only crashes and leaks matter here.
  try {
    ReadQualCal raw(path, true);
    raw.init(false);
  } catch (const std::exception&) {
  }
  try {
    ReadQualCal t(path, false);
    t.init(true);
    if (t.plannedBytes() <= (uint64_t(64) << 20)) {
      t.delayed_init(nullptr);
      applyTo(t);
    }
  } catch (const std::exception&) {
  }
  qvfuzz::removeScratch(path);
  return 0;
}
