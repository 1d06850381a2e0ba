// CRAM blocks read from a stream and decompressed. The input is either a
// CRAM file (its containers are walked and their blocks read) or, after a
// flag byte (bit 0: version 3.0 with CRC-32, bit 1: ignore the CRC), a run of
// blocks. Every block read is decompressed; hostile bytes must fail cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"

namespace {

constexpr int32_t kMaxBlocks = 4096;

void read_blocks(cram_fd* fd, int64_t until) {
  for (int i = 0; i < kMaxBlocks; i++) {
    if (until >= 0 && ftell(fd->fp) >= until) return;
    cram_block* b = cram_read_block(fd);
    if (!b) return;
    // Recorded sizes past 16 MiB are plausible in real files but would only
    // slow fuzzing down.
    if (b->uncomp_size <= (1 << 24) && cram_uncompress_block(b) == 0 &&
        (b->method != RAW || (b->uncomp_size && !b->data)))
      abort();
    cram_free_block(b);
  }
}

// The containers of a CRAM file: header fields, then their blocks.
void walk_file(cram_fd* fd) {
  if (fseek(fd->fp, 26, SEEK_SET)) return;
  for (int c = 0; c < 256; c++) {
    int32_t length, v, nblocks, nland;
    int64_t l;
    if (fd->version >= kCramVersion20) {
      if (int32_read(fd, &length) != 4) return;
    } else if (itf8_read(fd, &length) < 0) {
      return;
    }
    for (int i = 0; i < 4; i++)
      if (itf8_read(fd, &v) < 0) return;
    if (fd->version >= kCramVersion30) {
      if (ltf8_read(fd, &l) < 0 || ltf8_read(fd, &l) < 0) return;
    } else if (fd->version >= kCramVersion20) {
      if (itf8_read(fd, &v) < 0 || ltf8_read(fd, &l) < 0) return;
    }
    if (itf8_read(fd, &nblocks) < 0 || itf8_read(fd, &nland) < 0 || nland < 0 || nland > 1 << 16) return;
    for (int i = 0; i < nland; i++)
      if (itf8_read(fd, &v) < 0) return;
    if (fd->version >= kCramVersion30 && int32_read(fd, &v) != 4) return;
    if (length < 0) return;
    int64_t start = ftell(fd->fp);
    read_blocks(fd, start + length);
    if (fseek(fd->fp, start + length, SEEK_SET)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 24)) return 0;
  cram_fd fd;
  bool file = size >= 26 && memcmp(data, "CRAM", 4) == 0;
  // fmemopen wants a writable buffer; the stream sees exactly the input.
  auto* copy = static_cast<unsigned char*>(malloc(size));
  memcpy(copy, data, size);
  if (file) {
    fd.version = data[4] * 256 + data[5];
    fd.ignore_crc32 = 1;  // mutations would otherwise stop at the first CRC
    fd.fp = fmemopen(copy, size, "rb");
    if (fd.fp) walk_file(&fd);
  } else {
    fd.version = (data[0] & 1) ? kCramVersion30 : kCramVersion21;
    fd.ignore_crc32 = (data[0] >> 1) & 1;
    fd.fp = fmemopen(copy + 1, size - 1, "rb");
    if (fd.fp) read_blocks(&fd, -1);
  }
  if (fd.fp) fclose(fd.fp);
  free(copy);
  return 0;
}
