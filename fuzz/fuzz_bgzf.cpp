// BGZF block reading: the input is the compressed stream itself, read through
// every reading entry point (plain reads of varying sizes, line reads, seeks
// to virtual offsets, end-of-file check, dup and raw copying of the rest).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_common.h"

namespace {

// Virtual offsets to seek to, taken from the input's last bytes so mutations
// steer them.
std::vector<int64_t> seekTargets(const uint8_t* data, size_t size) {
  std::vector<int64_t> out{0};
  for (size_t i = 0; i + 8 <= size && out.size() < 4; i += 8) {
    uint64_t v;
    memcpy(&v, data + size - 8 - i, 8);
    out.push_back(int64_t(v & 0xffffffffffffull));
  }
  return out;
}

void drain(BGZFHandle& b) {
  uint8_t buf[4096];
  size_t sizes[] = {1, 7, 4096, 100};
  for (int i = 0; i < 100000; i++) {
    int64_t n = b.read(buf, int64_t(sizes[i % 4]));
    if (n <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    BGZFHandle b(new qvfuzz::MemReadHandle(data, size));
    drain(b);
    b.check_eof();
    for (int64_t v : seekTargets(data, size)) {
      if (b.seek(v, SEEK_SET) == 0) {
        char line[512];
        for (int i = 0; i < 4; i++)
          if (b.read_until(line, sizeof line, '\n') <= 0) break;
        b.seek(0, SEEK_CUR);
      }
    }
    std::unique_ptr<IOHandle> d(b.dup());
    if (d) {
      uint8_t buf[1000];
      while (d->read(buf, sizeof buf) > 0) {
      }
    }
    b.close();
  }
  {
    // Block by block, then the rest copied raw into a writer.
    BGZFHandle b(new qvfuzz::MemReadHandle(data, size));
    for (int i = 0; i < 64; i++)
      if (b.readBlock() <= 0) break;
    b.seek(0, SEEK_SET);
    uint8_t first[10];
    b.read(first, sizeof first);
    std::string out = qvfuzz::scratchDir() + "/copy.gz";
    BGZFHandle w;
    if (w.open_file(out.c_str(), "w1") == 0) {
      b.appendRest(&w);
      w.close();
    }
    qvfuzz::removeScratch(out);
  }
  return 0;
}
