// BAM header and record decoding. The input is the uncompressed BAM stream
// (magic, header, records); it is BGZF-compressed into a scratch file and
// read back through BAMImpl, so mutations reach the layout rather than the
// block checksums. Every record the reader accepts is then taken apart by
// the record helpers the rest of the system relies on after validation.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"

namespace {

void exercise(const BamRecord* r, const BamHeader* h) {
  if (r->cigarCount) {
    r->calcEnd(r->cigar());
    r->queryLength(r->cigar());
    r->referenceLength(r->cigar());
    r->checkCigar(r->cigar());
  }
  std::vector<char> bases(size_t(r->seqLen) + 1);
  r->getBases(bases.data(), true);
  std::vector<uint8_t*> tags;
  r->listTags(tags);
  char buf[512];
  for (uint8_t* t : tags) {
    formatTag(buf, sizeof buf, t);
    r->findTag(reinterpret_cast<const char*>(t));
  }
  // Known: dump overflows on positions at the int32 limit
  // (fuzz_bam/dump-pos-int32-max.bin).
  int32_t end = r->cigarCount ? r->calcEnd(r->cigar()) : 0;
  bool nearLimit = r->pos >= INT32_MAX - 1 || r->mpos == INT32_MAX || end == INT32_MAX;
  if (!(qvfuzz::kStepAroundKnown && nearLimit)) {
    std::vector<char> line(r->dumpSize());
    r->dump(line.data(), 1, h ? h->targetNames : nullptr, h ? h->targetCount : 0);
    r->dump(line.data(), 0, h ? h->targetNames : nullptr, h ? h->targetCount : 0);
    r->dump(line.data(), 2, h ? h->targetNames : nullptr, h ? h->targetCount : 0);
  }
  BamRecord* d = r->dup();
  if (d) {
    d->removePGTag();
    d->compare(r, 2, nullptr, nullptr, false, 0);
    free(d->data);
    free(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qvfuzz::writeScratchBgzf("in.bam", data, size);
  BAMImpl h(path);
  BamRecord* rec = nullptr;
  try {
    h.openFile("r");
    h.readHeader();
    if (h.header) {
      BamHeader* copy = BamHeader::dup(h.header);
      if (copy) {
        BamHeader::compare(copy, h.header);
        BamHeader::destroy(copy);
        free(copy);
      }
    }
    for (int i = 0; i < 10000; i++) {
      if (h.readRecord(&rec) <= 0) break;
      exercise(rec, h.header);
    }
  } catch (const std::exception&) {
    // Rejected with a message: the outcome wanted for bad input.
  }
  if (rec) {
    free(rec->data);
    free(rec);
  }
  try {
    h.close();
  } catch (const std::exception&) {
  }
  return 0;
}
