// VCF header and data-line parsing: the input is a VCF text. The header is
// read through VCFHeader::read, printed and merged; every following line is
// cut by VCFLine::parse and walked with VCFFieldIterator over INFO and each
// sample column, looking each key up in the header.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Accepts and drops everything written to it.
class NullWriteHandle : public IOHandle {
 public:
  NullWriteHandle() { mode_ = kWriteMode; }
  IOHandle* dup() override { return nullptr; }
  IOHandle* open(const char*, const char*) override { return nullptr; }
  int close() override { return 0; }
  int64_t read(void*, int64_t) override { return -1; }
  int64_t write(const void*, int64_t count) override {
    written += count;
    return count;
  }
  int64_t seek(int64_t, int) override { return written; }
  int64_t read_until(void*, int64_t, int) override { return -1; }
  int flush() override { return 0; }
  int64_t written = 0;
};

bool readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[4096];
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n <= 0) return !line.empty();
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::MemReadHandle in(data, size);
  VCFHeader header;
  if (header.read(&in) < 0) return 0;
  NullWriteHandle out;
  header.getContigsByAssembly();
  header.uniquifySamples();
  {
    VCFHeader copy;
    std::vector<int> map;
    copy.merge(header, map);
    copy.write(&out);
  }
  int32_t sampleCount = int32_t(header.samples.size());
  std::string line;
  std::vector<char> text;
  for (int n = 0; n < 5000 && readLine(&in, line); n++) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    text.assign(line.begin(), line.end());
    text.push_back(0);
    VCFLine v;
    if (v.parse(text.data()) != 0) continue;
    size_t columnBytes = 0;
    for (int c = VCFLine::kID; c <= VCFLine::kSamples; c++) columnBytes += strlen(v.column(VCFLine::Column(c)));
    if (columnBytes > text.size()) abort();
    for (int32_t s = -1; s <= sampleCount && s < 64; s++) {
      int guard = 0;
      for (VCFFieldIterator it(v, s); it.index != -1 && guard < 100000; it.next(), guard++) {
        std::string key(it.key, size_t(it.keyLength));
        if (it.value) std::string value(it.value, size_t(it.valueLength));
        const char *num, *type, *desc;
        if (s < 0)
          header.getInfo(key.c_str(), &num, &type, &desc);
        else
          header.getFormat(key.c_str(), &num, &type, &desc);
      }
    }
  }
  return 0;
}
