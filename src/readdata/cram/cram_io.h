// CRAM integers and blocks: ITF8/LTF8 and little-endian int32, reading and
// writing blocks with their CRC-32, decompressing them, and compressing
// blocks being written by an adaptive choice among the allowed methods.
// Failures return -1 or null and set a kCramErr* bit of the file's error word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_structs.h"

// ------------------------------------------------------------------ integers
// Encoders write the shortest form into buf (5 or 9 bytes of room) and
// return its length. Negative ITF8 values take 5 bytes, negative LTF8 9.
int itf8_encode(unsigned char* buf, int32_t val);
int ltf8_encode(unsigned char* buf, int64_t val);
// Decoders of a buffer known to hold the whole value (5 or 9 bytes).
int itf8_decode(const unsigned char* buf, int32_t* val);
int ltf8_decode(const unsigned char* buf, int64_t* val);
// Decoders bounded by end: the bytes consumed, or -1 when the value would
// pass end.
int itf8_get(const unsigned char* p, const unsigned char* end, int32_t* val);
int ltf8_get(const unsigned char* p, const unsigned char* end, int64_t* val);
// Number of bytes the shortest form takes.
int itf8_size(int32_t val);

// Stream forms: bytes consumed (or 4), -1 at end of file or on a failed write.
int itf8_read(cram_fd* fd, int32_t* val);
int ltf8_read(cram_fd* fd, int64_t* val);
int itf8_write(cram_fd* fd, int32_t val);  // 0 or -1
int ltf8_write(cram_fd* fd, int64_t val);  // 0 or -1
int int32_read(cram_fd* fd, int32_t* val);
int int32_write(cram_fd* fd, int32_t val);

// Block cursor forms. Reads stop at the block's content (uncomp_size).
int block_get_int32(cram_block* b, int32_t* val);  // 4 or -1
int block_get_itf8(cram_block* b, int32_t* val);   // bytes or -1
int block_get_ltf8(cram_block* b, int64_t* val);   // bytes or -1
// Appends grow the buffer and advance the cursor; uncomp_size follows the
// cursor when it passes it.
int block_append(cram_block* b, const void* data, size_t len);  // 0 or -1
int block_append_int32(cram_block* b, int32_t val);             // 0 or -1
int block_append_itf8(cram_block* b, int32_t val);              // bytes, or -1
int block_append_ltf8(cram_block* b, int64_t val);              // bytes, or -1
// Room for at least extra more bytes after the cursor; 0 or -1.
int block_grow(cram_block* b, size_t extra);

// -------------------------------------------------------------------- blocks
cram_block* cram_new_block(int32_t content_type, int32_t content_id);
void cram_free_block(cram_block* b);
// Reads one block from fd's stream, checking its CRC-32 in version 3.0
// unless fd->ignore_crc32. Null on failure (error bits set).
cram_block* cram_read_block(cram_fd* fd);
// The same for a block inside a container with bytes_left bytes still to
// come (-1: unknown): a block whose stored data would pass them fails with
// kCramErrIO before anything is allocated for it.
cram_block* cram_read_block_bounded(cram_fd* fd, int64_t bytes_left);
int cram_write_block(cram_fd* fd, cram_block* b);
// Replaces a compressed block's data by its decompressed bytes (method RAW).
// A failure leaves the block as it was and names the reason on stderr.
int cram_uncompress_block(cram_block* b);
const char* cram_method_name(int method);
const char* cram_content_type_name(int type);

// --------------------------------------------------------- compression choice
// Method mask bits (1 << method).
enum : int32_t {
  kCramMaskGzip = 1 << GZIP,
  kCramMaskBzip2 = 1 << BZIP2,
  kCramMaskLzma = 1 << LZMA,
  kCramMaskRans0 = 1 << RANS0,
  kCramMaskRans1 = 1 << RANS1,
  kCramMaskGzipRle = 1 << GZIP_RLE,
};

cram_metrics* cram_new_metrics();
// Compresses a RAW block with the best of the methods in mask (see
// cram_metrics); without metrics, gzip. Level 0, mask 0 or an empty block
// leave it RAW. 0 or -1 (kCramErrCompression set).
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* m, int32_t mask, int32_t level);
