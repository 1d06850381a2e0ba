// A whole CRAM file decoded from memory against a small reference, record
// by record. Checksums (block CRC and slice MD5) are switched off so that
// mutations reach the decoder instead of failing at the first check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/ref/fasta.h"

namespace {

// The conformance examples' contig names and those of the test data, each
// a few thousand bases of a fixed pseudo-random sequence.
FAHandle* reference() {
  static FAHandle* fa = [] {
    std::string fasta, fai;
    uint32_t x = 12345;
    size_t off = 0;
    for (const char* name : {"CHROMOSOME_I", "CHROMOSOME_II", "CHROMOSOME_III", "CHROMOSOME_IV", "CHROMOSOME_V",
                             "CHROMOSOME_X", "CHROMOSOME_MtDNA", "chr1", "chr2", "chr3", "chrM"}) {
      const int len = 30000;
      std::string head = std::string(">") + name + "\n";
      fasta += head;
      off += head.size();
      fai += std::string(name) + "\t" + std::to_string(len) + "\t" + std::to_string(off) + "\t60\t61\n";
      for (int i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        fasta += "ACGT"[(x >> 16) & 3];
        if (i % 60 == 59 || i == len - 1) fasta += '\n';
      }
      off += size_t(len) + size_t((len + 59) / 60);
    }
    std::string path = qvfuzz::writeScratch("ref.fa", reinterpret_cast<const uint8_t*>(fasta.data()), fasta.size());
    qvfuzz::writeScratch("ref.fa.fai", reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
    return new FAHandle(path);
  }();
  return fa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  FAHandle* fa = reference();
  FILE* fp = fmemopen(const_cast<uint8_t*>(data), size ? size : 1, "rb");
  if (!fp) return 0;
  if (!size) fp = (fclose(fp), fmemopen(const_cast<char*>(""), 1, "rb"));
  cram_fd* fd = cram_dopen(fp, "fuzz.cram", "r");
  if (!fd) {
    fclose(fp);
    return 0;
  }
  fd->refs->cache = CramRef::forReference(fa);
  cram_set_option(fd, kCramOptIgnoreMd5, 1);
  cram_set_option(fd, kCramOptIgnoreCrc32, 1);
  BamRecord* rec = nullptr;
  for (int n = 0; n < 100000 && cramlib_get_record(fd, &rec) >= 0; ++n) {
    // Every record built must hold together.
    if (const char* why = rec->validate()) {
      fprintf(stderr, "record %d: %s\n", n, why);
      abort();
    }
  }
  if (rec) {
    free(rec->data);
    free(rec);
  }
  cram_close(fd);
  return 0;
}
