// A slice header decoded from any bytes. Input: a flag byte (bits 0-1:
// version 1.0, 2.1 or 3.0; bit 2: unmapped slice), then the header.
#include <cstdint>
#include <cstdlib>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  cram_fd fd;
  int v = data[0] & 3;
  fd.version = v == 0 ? kCramVersion10 : v == 1 ? kCramVersion21 : kCramVersion30;
  cram_block* b = cram_new_block((data[0] & 4) ? UNMAPPED_SLICE : MAPPED_SLICE, 0);
  block_append(b, data + 1, size - 1);
  b->byte = 0;
  cram_slice_header* h = cram_slice_header_decode(&fd, b);
  if (h) {
    // Every content id read must be in the array.
    int64_t sum = 0;
    for (int32_t i = 0; i < h->num_content_ids; i++) sum += h->block_content_ids[i];
    (void)sum;
    if (h->num_content_ids < 0) abort();
  }
  cram_free_slice_header(h);
  cram_free_block(b);
  return 0;
}
