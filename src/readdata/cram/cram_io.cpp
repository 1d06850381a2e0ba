/*
 * Converts between memory and CRAM's stored form: ITF8, LTF8 and little-endian integers, and
 * blocks made of a small header, data and, from version 3.0, a CRC32. Reading goes from
 * cram_read_block, which checks sizes and CRC, through cram_uncompress_block to the block_get
 * calls; writing goes from the block_append calls through cram_compress_block to cram_write_block.
 * The get and append calls share the block's one cursor, byte. The compressor picks a method from
 * cram_metrics, which carries trial results from block to block, and works in buffers kept per
 * thread. Block data comes from malloc throughout, so each step can free or reallocate what
 * another one made.
 */
#include "readdata/cram/cram_io.h"

#include <bzlib.h>
#include <lzma.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/crc32.h"
#include "readdata/io/deflate_codec.h"
#include "readdata/cram/rANS_static.h"

// ================================================================= integers

int itf8_size(int32_t val) {
  // The tests run on the unsigned bits, so a negative value has its top bit set and takes 5 bytes.
  // 127 fits in 1 byte and 128 needs 2.
  uint32_t v = static_cast<uint32_t>(val);
  if (!(v & ~0x7fu)) return 1;
  if (!(v & ~0x3fffu)) return 2;
  if (!(v & ~0x1fffffu)) return 3;
  if (!(v & ~0x0fffffffu)) return 4;
  return 5;
}

// Writes up to 5 bytes without a bounds check, so cp needs that much room. The count of leading
// ones in the first byte tells the length: 300 (0x12c) becomes 0x81 0x2c.
int itf8_encode(unsigned char* cp, int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  switch (itf8_size(val)) {
    case 1:
      cp[0] = static_cast<unsigned char>(v);
      return 1;
    case 2:
      cp[0] = static_cast<unsigned char>((v >> 8) | 0x80);
      cp[1] = static_cast<unsigned char>(v);
      return 2;
    case 3:
      cp[0] = static_cast<unsigned char>((v >> 16) | 0xc0);
      cp[1] = static_cast<unsigned char>(v >> 8);
      cp[2] = static_cast<unsigned char>(v);
      return 3;
    case 4:
      cp[0] = static_cast<unsigned char>((v >> 24) | 0xe0);
      cp[1] = static_cast<unsigned char>(v >> 16);
      cp[2] = static_cast<unsigned char>(v >> 8);
      cp[3] = static_cast<unsigned char>(v);
      return 4;
    default:
      // The 5-byte form splits the 32 bits as 4 + 8 + 8 + 8 + 4, so the last byte holds just the
      // low 4 bits and not a full byte. -1 becomes ff ff ff ff 0f.
      cp[0] = static_cast<unsigned char>(0xf0 | ((v >> 28) & 0xff));
      cp[1] = static_cast<unsigned char>(v >> 20);
      cp[2] = static_cast<unsigned char>(v >> 12);
      cp[3] = static_cast<unsigned char>(v >> 4);
      cp[4] = static_cast<unsigned char>(v & 0x0f);
      return 5;
  }
}

namespace {

// Length of an ITF8 from its first byte.
inline int itf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xc0) return 2;
  if (c < 0xe0) return 3;
  if (c < 0xf0) return 4;
  return 5;
}

// Length of an LTF8 from its first byte: one more than its leading ones.
inline int ltf8_len(unsigned char c) {
  int n = 1;
  for (unsigned char m = 0x80; m && (c & m); m >>= 1) n++;
  return n;
}

}  // namespace

// Reads as many bytes as the first one calls for, without knowing where the buffer ends; itf8_get
// is the form for data whose end may cut a value short.
int itf8_decode(const unsigned char* cp, int32_t* val) {
  uint32_t v;
  int n = itf8_len(cp[0]);
  switch (n) {
    case 1: v = cp[0]; break;
    case 2: v = ((cp[0] & 0x3fu) << 8) | cp[1]; break;
    case 3: v = ((cp[0] & 0x1fu) << 16) | (uint32_t{cp[1]} << 8) | cp[2]; break;
    case 4: v = ((cp[0] & 0x0fu) << 24) | (uint32_t{cp[1]} << 16) | (uint32_t{cp[2]} << 8) | cp[3]; break;
    default:
      // Mirrors the 4 + 8 + 8 + 8 + 4 split of itf8_encode; the high half of the last byte is
      // ignored.
      v = ((cp[0] & 0x0fu) << 28) | (uint32_t{cp[1]} << 20) | (uint32_t{cp[2]} << 12) | (uint32_t{cp[3]} << 4) |
          (cp[4] & 0x0fu);
  }
  *val = static_cast<int32_t>(v);
  return n;
}

// Negative values have bit 63 set and so take the full 9 bytes.
int ltf8_size(int64_t val) {
  uint64_t v = static_cast<uint64_t>(val);
  int n = 1;
  // n bytes carry 7n bits up to 8 bytes (56 bits); 9 bytes carry 64.
  while (n < 9 && (n == 8 ? (v >> 56) != 0 : (v >> (7 * n)) != 0)) n++;
  return n;
}

// Needs up to 9 bytes of room at cp. 20000 (0x4e20) takes 3 bytes: c0 4e 20.
int ltf8_encode(unsigned char* cp, int64_t val) {
  uint64_t v = static_cast<uint64_t>(val);
  int n = ltf8_size(val);
  if (n == 9) {
    // All eight bits of the first byte are length marks here, so the value lies wholly in the
    // eight bytes after it, highest byte first.
    cp[0] = 0xff;
    for (int i = 1; i < 9; i++) cp[i] = static_cast<unsigned char>(v >> (8 * (8 - i)));
    return 9;
  }
  // n - 1 leading ones, a zero, then the value's top bits; then n - 1 bytes.
  for (int i = n - 1; i >= 1; i--) {
    cp[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
  // The cast keeps the low byte of the shifted pattern, which leaves n - 1 ones at the top: for n
  // = 3, 0xff00 >> 2 is 0x3fc0, giving 0xc0. For n = 1 it is 0 and the value stands alone.
  unsigned char prefix = static_cast<unsigned char>(0xff00 >> (n - 1));
  cp[0] = static_cast<unsigned char>(prefix | v);
  return n;
}

int ltf8_decode(const unsigned char* cp, int64_t* val) {
  int n = ltf8_len(cp[0]);
  uint64_t v;
  if (n == 9) {
    v = 0;
    for (int i = 1; i < 9; i++) v = (v << 8) | cp[i];
  } else {
    // Clears the n - 1 leading ones and the zero after them; for n = 3 the mask is 0x1f. For n = 8
    // it is 0, as that first byte carries no value bits.
    v = cp[0] & (0xffu >> n);
    for (int i = 1; i < n; i++) v = (v << 8) | cp[i];
  }
  *val = static_cast<int64_t>(v);
  return n;
}

// Returns the bytes used, or -1 with *val untouched when the range is empty or ends inside the
// value. The length comes from the first byte, so nothing at or past end is read.
int itf8_get(const unsigned char* p, const unsigned char* end, int32_t* val) {
  if (p >= end || end - p < itf8_len(*p)) return -1;
  return itf8_decode(p, val);
}

int ltf8_get(const unsigned char* p, const unsigned char* end, int64_t* val) {
  if (p >= end || end - p < ltf8_len(*p)) return -1;
  return ltf8_decode(p, val);
}

// Returns the bytes consumed, or -1 at end of file or on a cut value. It does not set fd->err,
// which is left to the caller, and on a cut value the file position has already moved.
int itf8_read(cram_fd* fd, int32_t* val) {
  unsigned char buf[5];
  int c = getc(fd->fp);
  if (c == EOF) return -1;
  buf[0] = static_cast<unsigned char>(c);
  int n = itf8_len(buf[0]);
  if (n > 1 && fread(buf + 1, 1, static_cast<size_t>(n - 1), fd->fp) != static_cast<size_t>(n - 1)) return -1;
  return itf8_decode(buf, val);
}

int ltf8_read(cram_fd* fd, int64_t* val) {
  unsigned char buf[9];
  int c = getc(fd->fp);
  if (c == EOF) return -1;
  buf[0] = static_cast<unsigned char>(c);
  int n = ltf8_len(buf[0]);
  if (n > 1 && fread(buf + 1, 1, static_cast<size_t>(n - 1), fd->fp) != static_cast<size_t>(n - 1)) return -1;
  return ltf8_decode(buf, val);
}

namespace {

// The one place where the integer and block writers record a failed write: it sets the error bit
// and keeps errno before another call can change it. Writing 0 bytes succeeds, even with a null p.
int write_bytes(cram_fd* fd, const void* p, size_t n) {
  if (n && fwrite(p, 1, n, fd->fp) != n) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 on success, not the number of bytes written, unlike itf8_encode and block_append_itf8.
int itf8_write(cram_fd* fd, int32_t val) {
  unsigned char buf[5];
  return write_bytes(fd, buf, static_cast<size_t>(itf8_encode(buf, val)));
}

int ltf8_write(cram_fd* fd, int64_t val) {
  unsigned char buf[9];
  return write_bytes(fd, buf, static_cast<size_t>(ltf8_encode(buf, val)));
}

// Builds the value byte by byte, so the little-endian file form reads the same on any host.
// Success is 4, the byte count, and failure -1.
int int32_read(cram_fd* fd, int32_t* val) {
  unsigned char b[4];
  if (fread(b, 1, 4, fd->fp) != 4) return -1;
  *val = static_cast<int32_t>(b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24));
  return 4;
}

int int32_write(cram_fd* fd, int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return write_bytes(fd, b, 4) ? -1 : 4;
}

// ============================================================ block cursors

int block_get_int32(cram_block* b, int32_t* val) {
  // Comparing the bytes that remain, rather than byte + 4, keeps the test from overflowing near
  // the end of the range. On failure the cursor stays where it was.
  if (b->byte < 0 || b->uncomp_size - b->byte < 4) return -1;
  const unsigned char* p = b->data + b->byte;
  *val = static_cast<int32_t>(p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
  b->byte += 4;
  return 4;
}

int block_get_itf8(cram_block* b, int32_t* val) {
  // A cursor exactly at the end passes this test, and itf8_get then returns -1 for the empty
  // range. The cursor moves only when a whole value was read.
  if (b->byte < 0 || b->byte > b->uncomp_size) return -1;
  int n = itf8_get(b->data + b->byte, b->data + b->uncomp_size, val);
  if (n > 0) b->byte += n;
  return n;
}

int block_get_ltf8(cram_block* b, int64_t* val) {
  if (b->byte < 0 || b->byte > b->uncomp_size) return -1;
  int n = ltf8_get(b->data + b->byte, b->data + b->uncomp_size, val);
  if (n > 0) b->byte += n;
  return n;
}

// Makes room for extra bytes after the cursor, not after uncomp_size. On failure it returns -1 and
// the block keeps its old data; on success data may have moved, so pointers into it must be taken
// again.
int block_grow(cram_block* b, size_t extra) {
  size_t need = static_cast<size_t>(b->byte) + extra;
  // The comparison is strict, so a buffer that would be filled to its last byte grows too and at
  // least one spare byte remains.
  if (need < static_cast<size_t>(b->alloc)) return 0;
  size_t alloc = 262144;
  if (b->alloc) {
    // Starts over from 1 because alloc need not be a power of two: cram_read_block sets it to the
    // exact stored size. With 262144 allocated and 262500 needed, the result is 524288.
    alloc = 1;
    while (alloc < need) alloc <<= 1;
  }
  while (alloc <= need) alloc <<= 1;
  auto* d = static_cast<unsigned char*>(realloc(b->data, alloc));
  if (!d) return -1;
  b->data = d;
  b->alloc = static_cast<int64_t>(alloc);
  return 0;
}

namespace {

inline void block_advance(cram_block* b, size_t n) {
  // The size follows the cursor only when it passes the old end, so writing over earlier bytes
  // after moving the cursor back does not shorten the block.
  b->byte += static_cast<int64_t>(n);
  if (b->byte > b->uncomp_size) b->uncomp_size = static_cast<int32_t>(b->byte);
}

}  // namespace

// Returns 0 or -1. The data must not lie inside this block's own buffer, since growing may free
// that buffer before the copy.
int block_append(cram_block* b, const void* data, size_t len) {
  if (block_grow(b, len)) return -1;
  if (len) memcpy(b->data + b->byte, data, len);
  block_advance(b, len);
  return 0;
}

int block_append_int32(cram_block* b, int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  unsigned char p[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return block_append(b, p, 4);
}

// Reserves the longest form, 5 bytes, before encoding straight into the buffer. Returns the
// encoded length, whereas block_append returns 0.
int block_append_itf8(cram_block* b, int32_t val) {
  if (block_grow(b, 5)) return -1;
  int n = itf8_encode(b->data + b->byte, val);
  block_advance(b, static_cast<size_t>(n));
  return n;
}

int block_append_ltf8(cram_block* b, int64_t val) {
  if (block_grow(b, 9)) return -1;
  int n = ltf8_encode(b->data + b->byte, val);
  block_advance(b, static_cast<size_t>(n));
  return n;
}

// =================================================================== blocks

const char* cram_method_name(int method) {
  static const char* const kNames[] = {"RAW", "GZIP", "BZIP2", "LZMA", "RANS0"};
  if (method >= 0 && method <= 4) return kNames[method];
  // RANS1 and GZIP_RLE lie outside the table's range and need tests of their own.
  if (method == RANS1) return "RANS1";
  if (method == GZIP_RLE) return "GZIP_RLE";
  return "?";
}

const char* cram_content_type_name(int type) {
  static const char* const kNames[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                       "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
  return type >= 0 && type <= 5 ? kNames[type] : "?";
}

cram_block* cram_new_block(int32_t content_type, int32_t content_id) {
  auto* b = static_cast<cram_block*>(malloc(sizeof(cram_block)));
  if (!b) return nullptr;
  // Placement new applies the type's default member values, which malloc does not. cram_free_block
  // releases the memory with free() and runs no destructor, so the struct must not gain members
  // that need one.
  new (b) cram_block();
  b->content_type = content_type;
  b->content_id = content_id;
  return b;
}

void cram_free_block(cram_block* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

namespace {

// The header fields of a block in their shortest form; returns the length.
size_t block_header_bytes(const cram_block* b, int32_t method, unsigned char* buf) {
  // Writes at most 17 bytes, 2 single bytes and 3 ITF8 values of up to 5 each, which is why
  // callers pass a buffer of that size.
  size_t n = 0;
  buf[n++] = static_cast<unsigned char>(method);
  buf[n++] = static_cast<unsigned char>(b->content_type);
  n += static_cast<size_t>(itf8_encode(buf + n, b->content_id));
  n += static_cast<size_t>(itf8_encode(buf + n, b->comp_size));
  n += static_cast<size_t>(itf8_encode(buf + n, b->uncomp_size));
  return n;
}

// Reads n bytes into a new buffer that grows as the bytes arrive, so that a
// size read from a hostile stream costs no more memory than the stream
// holds. Null on a short read or when memory runs out (*oom set).
unsigned char* read_sized(FILE* fp, size_t n, bool* oom) {
  // Begins with at most 1 MiB and doubles only once that much has arrived. For 3 MiB the sizes are
  // 1, 2 and 3 MiB: the cap at n makes the final buffer exact.
  size_t cap = std::min<size_t>(n, size_t{1} << 20);
  auto* buf = static_cast<unsigned char*>(malloc(cap ? cap : 1));
  if (!buf) {
    *oom = true;
    return nullptr;
  }
  size_t got = 0;
  while (got < n) {
    if (got == cap) {
      size_t next = std::min(n, cap * 2);
      auto* grown = static_cast<unsigned char*>(realloc(buf, next));
      if (!grown) {
        free(buf);
        *oom = true;
        return nullptr;
      }
      buf = grown;
      cap = next;
    }
    size_t r = fread(buf + got, 1, cap - got, fp);
    // Both end of file and a read error land here; *oom is left alone, which lets the caller tell
    // this from a failed allocation.
    if (r == 0) {
      free(buf);
      return nullptr;
    }
    got += r;
  }
  return buf;
}

}  // namespace

// The -1 means no limit, which leaves out the check of the stored size against the space left.
cram_block* cram_read_block(cram_fd* fd) { return cram_read_block_bounded(fd, -1); }

// bytes_left counts from the block's first byte and covers header, data and CRC. Null means
// failure, with the reason added to fd->err; the partly built block is freed on each such path.
cram_block* cram_read_block_bounded(cram_fd* fd, int64_t bytes_left) {
  int64_t start = bytes_left >= 0 ? ftell(fd->fp) : -1;
  cram_block* b = cram_new_block(0, 0);
  if (!b) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  int method = getc(fd->fp);
  int type = method == EOF ? EOF : getc(fd->fp);
  if (type == EOF || itf8_read(fd, &b->content_id) < 0 || itf8_read(fd, &b->comp_size) < 0 ||
      itf8_read(fd, &b->uncomp_size) < 0 || b->comp_size < 0 || b->uncomp_size < 0) {
    fd->err |= kCramErrIO;
    cram_free_block(b);
    return nullptr;
  }
  b->method = method;
  b->content_type = type;
  // Raw data is as long as uncomp_size says; comp_size counts only for compressed blocks.
  size_t stored = static_cast<size_t>(method == RAW ? b->uncomp_size : b->comp_size);
  if (bytes_left >= 0 && start >= 0) {
    int64_t header = ftell(fd->fp) - start;
    int64_t crc = fd->version >= kCramVersion30 ? 4 : 0;
    // Tested before the data is allocated. With 100 bytes left, a 7-byte header and a 4-byte CRC,
    // up to 89 stored bytes are accepted. If ftell failed at the start, the check is skipped.
    if (static_cast<int64_t>(stored) > bytes_left - header - crc) {
      fd->err |= kCramErrIO;
      cram_free_block(b);
      return nullptr;
    }
  }
  if (stored) {
    bool oom = false;
    b->data = read_sized(fd->fp, stored, &oom);
    if (!b->data) {
      fd->err |= oom ? kCramErrMemory : kCramErrIO;
      cram_free_block(b);
      return nullptr;
    }
  }
  b->alloc = static_cast<int64_t>(stored);
  if (fd->version >= kCramVersion30) {
    int32_t crc;
    // The CRC is read even when checking is turned off, since the file position must end up after
    // the block.
    if (int32_read(fd, &crc) != 4) {
      fd->err |= kCramErrIO;
      cram_free_block(b);
      return nullptr;
    }
    b->crc32 = static_cast<uint32_t>(crc);
    if (!fd->ignore_crc32) {
      unsigned char head[17];
      // The header's raw bytes were not kept, so they are encoded again from the parsed fields;
      // the CRC covers them followed by the stored data.
      size_t hn = block_header_bytes(b, b->method, head);
      unsigned long c = fast_crc32(0, head, hn);
      if (stored) c = fast_crc32(c, b->data, stored);
      if (static_cast<uint32_t>(c) != b->crc32) {
        fputs("Block CRC32 failure\n", stderr);
        fd->err |= kCramErrIO;
        cram_free_block(b);
        return nullptr;
      }
    }
  }
  // Keeps the method found in the file, as cram_uncompress_block resets method to RAW.
  b->orig_method = b->method;
  b->byte = 0;
  b->bit = 7;
  return b;
}

// Writes comp_size into the header as it stands, so it must be set first, also for a raw block;
// cram_compress_block does that.
int cram_write_block(cram_fd* fd, cram_block* b) {
  unsigned char head[17];
  size_t hn = block_header_bytes(b, b->method, head);
  size_t stored = static_cast<size_t>(b->method == RAW ? b->uncomp_size : b->comp_size);
  if (!b->data) stored = 0;
  if (write_bytes(fd, head, hn) || write_bytes(fd, b->data, stored)) return -1;
  if (fd->version >= kCramVersion30) {
    unsigned long c = fast_crc32(0, head, hn);
    if (stored) c = fast_crc32(c, b->data, stored);
    b->crc32 = static_cast<uint32_t>(c);
    if (int32_write(fd, static_cast<int32_t>(b->crc32)) != 4) return -1;
  }
  return 0;
}

// ============================================================ decompression

namespace {

// The output buffer of a streaming decompressor: it grows as the output
// arrives but never beyond one byte past the size the block records, which
// is enough to tell a longer stream from a right one.
struct GrowBuf {
  unsigned char* data = nullptr;
  size_t size = 0;  // allocated
  size_t limit;     // recorded size + 1
  explicit GrowBuf(size_t recorded) : limit(recorded + 1) {}
  ~GrowBuf() { free(data); }
  bool grow(size_t want) {
    // Asks for at least one more byte but never beyond limit. At the limit the next test returns
    // false, which the decoders take as output longer than recorded. A false result leaves the
    // present buffer valid.
    want = std::min(std::max(want, size + 1), limit);
    if (want <= size) return false;
    auto* d = static_cast<unsigned char*>(realloc(data, want));
    if (!d) return false;
    data = d;
    size = want;
    return true;
  }
  // Hands the buffer to the caller, who must free() it; clearing data keeps the destructor from
  // freeing it too.
  unsigned char* release() {
    unsigned char* d = data;
    data = nullptr;
    return d;
  }
};

// Deflate never expands more than about 1032 to 1: a block recording more
// output than that for its input is damaged, and is refused before its
// recorded size is allocated.
constexpr size_t kMaxDeflateRatio = 1040;

// A gzip member (or, as other writers may store it, a zlib stream) of exactly
// the recorded size; bytes after the stream's end are ignored.
unsigned char* gzip_inflate(const unsigned char* in, size_t in_len, size_t recorded, size_t* out_len) {
  // The constant 1024 leaves room for very short inputs: 10 bytes of input may claim up to 10 *
  // 1040 + 1024 = 11424 bytes.
  if (recorded > in_len * kMaxDeflateRatio + 1024) {
    fputs("gzip inflate error: recorded size beyond what the data can hold\n", stderr);
    return nullptr;
  }
  libdeflate_decompressor* d = thread_deflate_decompressor();
  auto* out = static_cast<unsigned char*>(malloc(recorded));
  if (!d || !out) {
    free(out);
    return nullptr;
  }
  size_t used = 0, produced = 0;
  // 0x1f 0x8b is the gzip signature; anything else, including input under 2 bytes, is tried as
  // zlib.
  bool gzip = in_len >= 2 && in[0] == 0x1f && in[1] == 0x8b;
  libdeflate_result r = gzip ? libdeflate_gzip_decompress_ex(d, in, in_len, out, recorded, &used, &produced)
                             : libdeflate_zlib_decompress_ex(d, in, in_len, out, recorded, &used, &produced);
  // Because the produced length is asked for, libdeflate reports success for output shorter than
  // the buffer, so the length needs its own comparison.
  if (r != LIBDEFLATE_SUCCESS || produced != recorded) {
    fprintf(stderr, "gzip inflate error: %s\n",
            r == LIBDEFLATE_INSUFFICIENT_SPACE ? "longer than recorded"
            : r == LIBDEFLATE_SUCCESS        ? "shorter than recorded"
                                             : "invalid or truncated stream");
    free(out);
    return nullptr;
  }
  *out_len = produced;
  return out;
}

unsigned char* bzip2_decompress(const unsigned char* in, size_t in_len, size_t recorded, size_t* out_len) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
  GrowBuf out(recorded);
  // The first guess is four times the input plus 4096 bytes, cut to one past the recorded size;
  // the loop doubles it when it proves too small.
  if (!out.grow(std::min(recorded + 1, in_len * 4 + 4096))) {
    BZ2_bzDecompressEnd(&s);
    return nullptr;
  }
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s.avail_in = static_cast<unsigned>(in_len);
  size_t done = 0;
  int err;
  for (;;) {
    s.next_out = reinterpret_cast<char*>(out.data + done);
    s.avail_out = static_cast<unsigned>(out.size - done);
    err = BZ2_bzDecompress(&s);
    done = out.size - s.avail_out;
    if (err != BZ_OK) break;
    if (s.avail_out == 0) {
      // Fails once the buffer stands at its limit, leaving err at BZ_OK, so the test after the
      // loop rejects the stream.
      if (!out.grow(out.size * 2)) break;
    } else if (s.avail_in == 0) {
      // Room was left but the input is used up and no stream end was seen: the data is cut short,
      // and going on would loop without progress.
      break;
    }
  }
  BZ2_bzDecompressEnd(&s);
  if (err != BZ_STREAM_END) return nullptr;
  *out_len = done;
  return out.release();
}

// Every preset a writer may use must decode: at least what preset 9 needs.
uint64_t lzma_memory_limit() {
  uint64_t need = lzma_easy_decoder_memusage(9);
  // UINT64_MAX is liblzma's error value for the memory need, so it is replaced by 0 and the floor
  // of 50000000 applies.
  return std::max<uint64_t>(need == UINT64_MAX ? 0 : need, 50000000);
}

unsigned char* lzma_decompress(const unsigned char* in, size_t in_len, size_t recorded, size_t* out_len) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, lzma_memory_limit(), 0) != LZMA_OK) return nullptr;
  GrowBuf out(recorded);
  s.next_in = in;
  s.avail_in = in_len;
  size_t done = 0;
  lzma_ret r = LZMA_OK;
  for (;;) {
    if (out.size == done && !out.grow(out.size + s.avail_in * 4 + 32768)) break;  // longer than recorded
    s.next_out = out.data + done;
    s.avail_out = out.size - done;
    // Once the input is used up, LZMA_FINISH tells the decoder no more will come, so a cut stream
    // ends in an error code instead of waiting for input.
    r = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
    done = out.size - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      fprintf(stderr, "r=%d\n", static_cast<int>(r));
      fprintf(stderr, "mem=%ldd\n", static_cast<long>(lzma_memusage(&s)));
      break;
    }
  }
  lzma_end(&s);
  if (r != LZMA_STREAM_END) return nullptr;
  *out_len = done;
  return out.release();
}

const char* unsupported_method_name(int method) {
  switch (method) {
    case 5: return "rANS Nx16";
    case 6: return "adaptive arithmetic coding";
    case 7: return "fqzcomp";
    case 8: return "name tokeniser";
    default: return "unknown";
  }
}

}  // namespace

// Replaces the data with its decompressed form and marks the block RAW, so a second call does
// nothing. On failure it returns -1 and the block keeps its compressed data and method.
int cram_uncompress_block(cram_block* b) {
  // An empty block counts as raw whatever its method, so no decoder sees a recorded size of 0.
  if (b->uncomp_size == 0) {
    b->method = RAW;
    return 0;
  }
  if (b->method == RAW) return 0;
  if (b->method < 0 || b->method > RANS) {
    fprintf(stderr, "Unsupported CRAM block compression method %d (%s, CRAM 3.1 or later)\n", b->method,
            unsupported_method_name(b->method));
    return -1;
  }
  size_t recorded = static_cast<size_t>(b->uncomp_size);
  // Takes the smaller of the recorded size and what is really allocated, so a decoder is not told
  // of more input than the buffer holds.
  size_t in_len = b->data ? static_cast<size_t>(std::min<int64_t>(b->comp_size, b->alloc)) : 0;
  unsigned char* out = nullptr;
  size_t out_len = 0;
  switch (b->method) {
    case GZIP: out = gzip_inflate(b->data, in_len, recorded, &out_len); break;
    case BZIP2: out = bzip2_decompress(b->data, in_len, recorded, &out_len); break;
    case LZMA: out = lzma_decompress(b->data, in_len, recorded, &out_len); break;
    case RANS: {
      // The stream's own size must match before it allocates anything.
      if (rans_declared_size(b->data, static_cast<uint32_t>(in_len)) != b->uncomp_size) break;
      uint32_t n = 0;
      out = rans_uncompress_by_order(b->data, static_cast<uint32_t>(in_len), &n);
      out_len = n;
      break;
    }
  }
  if (!out) return -1;
  // The bzip2 and LZMA decoders return what they got, which can be shorter than recorded or one
  // byte longer, so the exact size is enforced here.
  if (out_len != recorded) {
    free(out);
    return -1;
  }
  free(b->data);
  b->data = out;
  b->alloc = static_cast<int64_t>(out_len);
  b->method = RAW;
  b->byte = 0;
  b->bit = 7;
  return 0;
}

// ============================================================== compression

cram_metrics* cram_new_metrics() {
  auto* m = static_cast<cram_metrics*>(malloc(sizeof(cram_metrics)));
  // The caller owns the result and releases it with free(), as the memory comes from malloc.
  if (m) new (m) cram_metrics();
  return m;
}

namespace {

// The methods of a trial, in the order that breaks ties.
constexpr int32_t kTrialOrder[kCramTrialMethods] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// Where the block compressor puts its output, per thread: slot 0 holds the
// best attempt of a trial, slot 1 the next. Reused from block to block, since
// a fresh compress-bound buffer per attempt faulted its pages in every time
// and left the heap to merge and split large chunks; the block then takes an
// exact-size copy.
struct CompressRoom {
  unsigned char* buf = nullptr;
  size_t cap = 0;
  CompressRoom() = default;
  CompressRoom(const CompressRoom&) = delete;
  CompressRoom& operator=(const CompressRoom&) = delete;
  ~CompressRoom() { free(buf); }
  void swap(CompressRoom& o) {
    std::swap(buf, o.buf);
    std::swap(cap, o.cap);
  }
  // At least n bytes (old content dropped), or null.
  unsigned char* reserve(size_t n) {
    // Frees before allocating, so nothing is copied and any pointer from an earlier reserve on
    // this slot becomes invalid. Growth is by at least half: a 1000-byte slot asked for 1100
    // becomes 1500.
    if (n > cap) {
      free(buf);
      cap = std::max(n, cap + cap / 2);
      buf = static_cast<unsigned char*>(malloc(cap));
      if (!buf) cap = 0;
    }
    return buf;
  }
};

CompressRoom* thread_compress_room() {
  // One pair per thread lets threads compress without a lock; the buffers are freed when the
  // thread ends.
  thread_local CompressRoom room[2];
  return room;
}

// GZIP_RLE, and GZIP chosen by its trial, is deflate at level 1: the fast
// level finds the runs such data has, at a fraction of the cost.
// Compresses into `room`; the output's start, or null.
unsigned char* compress_with(int32_t method, const unsigned char* in, size_t n, int level, int32_t strategy,
                             CompressRoom* room, size_t* out_len) {
  switch (method) {
    case GZIP:
    case GZIP_RLE: {
      // The strategy matters only through this level choice: a plain GZIP call with kCramGzipRle
      // repeats what the GZIP_RLE trial did.
      libdeflate_compressor* c =
          thread_deflate_compressor(method == GZIP_RLE || strategy == kCramGzipRle ? 1 : level);
      if (!c) return nullptr;
      size_t cap = libdeflate_gzip_compress_bound(c, n);
      unsigned char* out = room->reserve(cap);
      if (!out) return nullptr;
      size_t len = libdeflate_gzip_compress(c, in, n, out, cap);
      if (len == 0) {
        fputs("gzip deflate error: output beyond the compress bound\n", stderr);
        return nullptr;
      }
      *out_len = len;
      return out;
    }
    case BZIP2: {
      auto cap = static_cast<unsigned>(n * 1.01 + 600);
      unsigned char* out = room->reserve(cap);
      if (!out) return nullptr;
      // Block sizes run from 1 to 9 (x 100 kB).
      int block = std::clamp(level, 1, 9);
      if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &cap,
                                   const_cast<char*>(reinterpret_cast<const char*>(in)), static_cast<unsigned>(n),
                                   block, 0, 30) != BZ_OK)
        return nullptr;
      *out_len = cap;
      return out;
    }
    case LZMA: {
      size_t cap = lzma_stream_buffer_bound(n);
      unsigned char* out = room->reserve(cap);
      if (!out) return nullptr;
      size_t pos = 0;
      if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr, in, n, out, &pos, cap) !=
          LZMA_OK)
        return nullptr;
      *out_len = pos;
      return out;
    }
    case RANS0:
    case RANS1: {
      unsigned char* out = room->reserve(rans_compress_bound(static_cast<uint32_t>(n)));
      if (!out) return nullptr;
      size_t len = rans_compress_to(in, static_cast<uint32_t>(n), out, method == RANS1);
      if (!len) return nullptr;
      *out_len = len;
      return out;
    }
    default: return nullptr;
  }
}

// Gives b an exact-size copy of the compressed data. false when memory runs out.
bool take_copy(cram_block* b, const unsigned char* data, size_t size, int32_t method) {
  // The copy is made before the old data is freed, so on failure the block is unchanged. The input
  // may be b->data's compressed form in a room buffer, which stays with the thread.
  auto* copy = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (!copy) return false;
  memcpy(copy, data, size);
  free(b->data);
  b->data = copy;
  b->alloc = static_cast<int64_t>(size);
  b->comp_size = static_cast<int32_t>(size);
  b->method = method;
  return true;
}

// Caps a running total at INT32_MAX instead of letting it wrap to a negative size that would win
// the next comparison.
int32_t saturate(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

// The end of a trial phase: weigh, pick the winner, and drop methods that
// keep losing clearly.
void end_of_phase(cram_metrics* m, int32_t trial_mask, int level) {
  // Columns follow kTrialOrder. A weight above 1 is a handicap for that method: at level 5 a GZIP
  // total of 1000 counts as 1020, so it loses to a GZIP_RLE total of 1010.
  static const double kWeights[3][kCramTrialMethods] = {
      {1, 1.04, 1, 1.02, 1.08, 1.1},   // level <= 3
      {1, 1.02, 1, 1.01, 1.03, 1.05},  // 4-6
      {1, 1, 1, 1, 1, 1},              // 7 and above
  };
  const double* w = kWeights[level <= 3 ? 0 : level <= 6 ? 1 : 2];
  for (int i = 0; i < kCramTrialMethods; i++) m->size[i] = static_cast<int32_t>(m->size[i] * w[i]);

  int win = -1;
  int32_t best = INT32_MAX;
  for (int i = 0; i < kCramTrialMethods; i++) {
    // Masks are indexed by method number, while size, losses and excess are indexed by the
    // position in kTrialOrder; the two must not be mixed.
    if (!(trial_mask & (1 << kTrialOrder[i]))) continue;
    // The strict comparison leaves a tie with the earlier method.
    if (i == 0 ? m->size[i] != INT32_MAX : m->size[i] < best) {
      best = m->size[i];
      win = i;
    }
  }
  if (win < 0) return;
  // The RLE variant is remembered as GZIP plus a strategy, since GZIP is the method a written
  // block has to name.
  m->method = kTrialOrder[win] == GZIP_RLE ? GZIP : kTrialOrder[win];
  m->strategy = kTrialOrder[win] == GZIP_RLE ? kCramGzipRle : kCramGzipFull;
  for (int i = 0; i < kCramTrialMethods; i++) {
    if (i == win) {
      m->losses[i] = 0;
      m->excess[i] = 0;
    } else if (m->size[i] > m->size[win]) {
      // The first three losses are free; only from the fourth does the excess add up. A method 12%
      // larger each time reaches 0.12 at its fourth loss and 0.24 at its fifth, and is then
      // dropped. A win clears both counts.
      if (++m->losses[i] > 3 && m->size[win] > 0) {
        m->excess[i] += static_cast<double>(m->size[i]) / m->size[win] - 1;
        if (m->excess[i] >= 0.2) m->active_mask &= ~(1 << kTrialOrder[i]);
      }
    }
  }
}

}  // namespace

// Without metrics a block is simply gzipped; with them, trial blocks are compressed by each active
// method and the blocks between use the last winner. The metrics are updated without a lock here,
// so calls sharing m must not overlap.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* m, int32_t mask, int32_t level) {
  if (b->method != RAW) return 0;
  // The block stays raw, but comp_size still has to be set because cram_write_block puts it in the
  // header.
  if (mask == 0 || level == 0 || b->uncomp_size == 0) {
    b->comp_size = b->uncomp_size;
    return 0;
  }
  const unsigned char* in = b->data;
  size_t n = static_cast<size_t>(b->uncomp_size);
  size_t out_len = 0;

  CompressRoom* room = thread_compress_room();
  if (!m) {
    unsigned char* out = compress_with(GZIP, in, n, level, kCramGzipFull, &room[0], &out_len);
    if (!out || !take_copy(b, out, out_len, GZIP)) {
      fputs("Compression failed!\n", stderr);
      fd->err |= kCramErrCompression;
      return -1;
    }
  } else {
    bool trial = m->trials_left > 0;
    if (!trial) {
      // With next_trial at 50, the next 49 blocks use the chosen method and the one after them
      // opens a new trial phase of three blocks.
      if (--m->next_trial > 0) {
        unsigned char* out = compress_with(m->method, in, n, level, m->strategy, &room[0], &out_len);
        if (!out || !take_copy(b, out, out_len, m->method)) {
          fd->err |= kCramErrCompression;
          return -1;
        }
      } else {
        if (m->next_trial == 0) {
          m->next_trial = 50;
          m->trials_left = 3;
          // Halving lets older phases count for less without forgetting them: a total of 4000
          // enters the new phase as 2000.
          for (int32_t& s : m->size) s /= 2;
        }
        trial = true;
      }
    }
    if (trial) {
      // The caller's mask is taken over only while no method is active; after that end_of_phase
      // narrows the set.
      if (m->active_mask == 0) m->active_mask = mask;
      int32_t trial_mask = m->active_mask;
      unsigned char* best = nullptr;
      size_t best_len = INT32_MAX;
      int32_t best_method = RAW;
      int64_t sizes[kCramTrialMethods] = {};
      for (int i = 0; i < kCramTrialMethods; i++) {
        int32_t method = kTrialOrder[i];
        if (!(trial_mask & (1 << method))) continue;
        size_t len = 0;
        // The running best stays in room[0]; each attempt goes to room[1],
        // and the two trade places when the attempt wins.
        unsigned char* out = compress_with(method, in, n, level, kCramGzipFull, &room[1], &len);
        if (!out) {
          // A failed method is charged more than twice the block's size, so it falls behind in the
          // totals without ending the trial.
          sizes[i] = 2 * static_cast<int64_t>(n) + 1000;
          continue;
        }
        sizes[i] = static_cast<int64_t>(len);
        if (len < best_len) {
          // The swap moves buffer ownership, not bytes, so out stays valid in room[0] while later
          // attempts reuse room[1].
          room[0].swap(room[1]);
          best = out;
          best_len = len;
          best_method = method == GZIP_RLE ? GZIP : method;
        }
      }
      if (best && !take_copy(b, best, best_len, best_method)) {
        fd->err |= kCramErrCompression;
        return -1;
      }
      // Sizes add up over the blocks of a phase, so the winner is judged on several blocks and not
      // on the last one; methods not tried add 0.
      for (int i = 0; i < kCramTrialMethods; i++) m->size[i] = saturate(m->size[i] + sizes[i]);
      if (--m->trials_left <= 0) end_of_phase(m, trial_mask, level);
      if (!best) {
        // Every method failed: the block is stored as it is.
        b->comp_size = b->uncomp_size;
        return 0;
      }
    }
  }
  if (fd->verbose)
    fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
            b->comp_size, cram_method_name(b->method));
  // Done after the message so that it can still name the order. The block must carry RANS, since
  // cram_uncompress_block has no case for RANS1.
  if (b->method == RANS1) b->method = RANS;
  return 0;
}
