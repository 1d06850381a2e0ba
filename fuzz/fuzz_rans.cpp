// rANS streams of any bytes, decoded from an exact-size copy so that a read
// past the stream is an address error. A stream that decodes must survive a
// round trip through both encoders (up to 64 KiB, to keep runs quick).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/rANS_static.h"

namespace {

void fail(const char* why) {
  fprintf(stdout, "rANS round trip: %s\n", why);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  // A small stream may legitimately declare gigabytes; such sizes are the
  // block layer's to refuse, not an allocation for every fuzzing run.
  int64_t declared = rans_declared_size(data, static_cast<uint32_t>(size));
  if (declared > (int64_t{1} << 24)) return 0;
  auto* in = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (size) memcpy(in, data, size);
  uint32_t n = 0;
  unsigned char* out = rans_uncompress_by_order(in, static_cast<uint32_t>(size), &n);
  free(in);
  if (!out) return 0;
  if (n != declared) fail("size differs from the declared one");
  if (n > 0 && n <= (1u << 16)) {
    for (int order = 0; order < 2; order++) {
      uint32_t clen = 0, back_len = 0;
      unsigned char* enc = rans_compress_by_order(out, n, &clen, order);
      if (!enc) fail("encoder failed");
      unsigned char* back = rans_uncompress_by_order(enc, clen, &back_len);
      if (!back || back_len != n || memcmp(back, out, n) != 0) fail("decoded bytes differ");
      free(back);
      free(enc);
    }
  }
  free(out);
  return 0;
}
