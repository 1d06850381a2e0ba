/*
 * Reads and writes the outer layers of a CRAM stream: the file definition, the SAM header,
 * container headers, compression headers and slices. Reading follows stream order, and the file
 * definition must come first because it sets fd->version, which decides the layout of what
 * follows. Failures are reported by a null or -1 result with bits added to fd->err, while fd->eof
 * tells a clean end (1) from a truncated stream (2). That verdict depends on fd->last_was_eof,
 * which one container read leaves for the next. Writing the SAM header also writes a pending file
 * definition and goes through the same container header writer that is exposed to callers.
 */
#include "readdata/cram/cram_container.h"

#include "readdata/cram/cram_encode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "base/crc32.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_ref_md5.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/cram/cram_slice_decode.h"

const unsigned char kCramEof30[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                      0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05,
                                      0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00,
                                      0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
const unsigned char kCramEof21[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                      0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                      0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

namespace {

// Compared with ref_seq_start, so the marker is recognised as a number after decoding rather than
// by matching raw bytes.
constexpr int32_t kEofStart = 0x454f46;  // "EOF"

// Bytes from the current position to the end of a regular file; -1 when the
// stream has no known size (a pipe).
int64_t bytes_to_end(cram_fd* fd) {
  // A regular file is measured with fstat, which leaves the stream position alone; the seek below
  // is the fallback. Callers treat -1 as "no limit known" and skip the check against the file
  // size.
  struct stat st;
  const int64_t pos = ftello(fd->fp);
  if (pos < 0) return -1;
  const int no = fileno(fd->fp);
  if (no >= 0 && fstat(no, &st) == 0 && S_ISREG(st.st_mode)) return int64_t(st.st_size) - pos;
  // Other seekable streams (in memory) are measured by a seek to their end.
  if (fseeko(fd->fp, 0, SEEK_END) != 0) return -1;
  const int64_t end = ftello(fd->fp);
  // The position has to be restored before returning, since callers go on reading from where they
  // were.
  if (fseeko(fd->fp, pos, SEEK_SET) != 0) return -1;
  return end < 0 ? -1 : end - pos;
}

// Bytes a block takes on the stream.
int64_t block_size_on_stream(const cram_fd* fd, const cram_block* b) {
  // A RAW block stores its content as is, so its stored size is uncomp_size and comp_size is
  // ignored. For example, a RAW block of 100 bytes with content id 0 takes 2 + 1 + 1 + 1 + 100 =
  // 105 bytes, and 109 from version 3.0 on with the 4-byte CRC.
  const int32_t stored = b->method == RAW ? b->uncomp_size : b->comp_size;
  return 2 + itf8_size(b->content_id) + itf8_size(stored) + itf8_size(b->uncomp_size) + stored +
         (fd->version >= kCramVersion30 ? 4 : 0);
}

// Skips by reading rather than seeking, so it also works on a pipe. Zero or a negative n reads
// nothing and succeeds; a short read returns false.
bool discard(cram_fd* fd, int64_t n) {
  char buf[16384];
  while (n > 0) {
    size_t want = size_t(std::min<int64_t>(n, int64_t(sizeof buf)));
    if (fread(buf, 1, want, fd->fp) != want) return false;
    n -= int64_t(want);
  }
  return true;
}

}  // namespace

// Reads the definition straight into the struct, so the struct's layout must match the stored
// bytes. The caller owns the malloc'ed result.
cram_file_def* cram_read_file_def(cram_fd* fd) {
  auto* def = static_cast<cram_file_def*>(malloc(sizeof(cram_file_def)));
  if (!def) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  if (fread(def, 1, sizeof *def, fd->fp) != sizeof *def) {
    fd->err |= kCramErrIO;
    free(def);
    return nullptr;
  }
  if (memcmp(def->magic, "CRAM", 4) != 0) {
    fd->err |= kCramErrHeader;
    free(def);
    return nullptr;
  }
  if (def->major_version > 3) {
    fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", def->major_version,
            def->minor_version);
    fd->err |= kCramErrHeader;
    free(def);
    return nullptr;
  }
  // Major and minor are packed into one number so versions compare with a plain <: 2.1 becomes 513
  // and 3.0 becomes 768. Shifting right by 8 gives the major version back.
  fd->version = def->major_version * 256 + def->minor_version;
  fd->header_bytes += int64_t(sizeof *def);
  return def;
}

int cram_write_file_def(cram_fd* fd, const cram_file_def* def) {
  if (fwrite(def, 1, sizeof *def, fd->fp) != sizeof *def) {
    fd->err |= kCramErrIO;
    // errno is saved at once, before a later call can overwrite it.
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

// All three conditions are needed: an empty container alone is not the marker, and a start equal
// to kEofStart could occur in a container that holds records.
bool cram_container_is_eof(const cram_container* c) {
  return c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kEofStart;
}

// Reads one container header and leaves the stream at the first block. A null result with fd->eof
// set to 1 is the normal end of the data and adds no error bit; the caller owns a non-null result.
cram_container* cram_read_container(cram_fd* fd) {
  auto* c = new (std::nothrow) cram_container();
  if (!c) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  c->offset = ftello(fd->fp);
  fd->eof = 0;
  const int major = fd->version >> 8;
  // Shared exit for failures: it frees the partly filled container, so nothing may touch c
  // afterwards.
  auto fail = [&](uint32_t bit) -> cram_container* {
    fd->err |= bit;
    cram_free_container(c);
    return nullptr;
  };

  int got;
  if (major == 1) {
    got = itf8_read(fd, &c->length);
  } else {
    unsigned char b[4];
    size_t n = fread(b, 1, 4, fd->fp);
    // Nothing read (-1) may be a proper end of the stream, but one to three bytes (-2) mean it was
    // cut inside the length field.
    got = n == 4 ? 4 : n == 0 ? -1 : -2;
    c->length = int32_t(b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24));
  }
  if (got == -1 && feof(fd->fp)) {
    // Nothing at all: the end, clean only after the end-of-file container
    // (version 2.0 has none).
    fd->eof = (fd->last_was_eof || fd->version == kCramVersion20) ? 1 : 2;
    cram_free_container(c);
    return nullptr;
  }
  if (got < 0) {
    fd->eof = 2;
    return fail(kCramErrIO);
  }

  // The CRC covers the header bytes as stored: some writers use longer
  // forms than the shortest, so the bytes are kept as read, not re-encoded.
  std::vector<unsigned char> crcbuf;
  // The length was read outside rd, so its four little-endian bytes are put back here to open the
  // CRC input. The buffer is checked only for major version 3, where the length has this fixed
  // form.
  for (int i = 0; i < 4; ++i) crcbuf.push_back(static_cast<unsigned char>(uint32_t(c->length) >> (8 * i)));
  // Reads one variable-length integer and appends its raw bytes to crcbuf, so each field between
  // the length and the CRC must go through here. A first byte of 0xe0 has three leading 1 bits,
  // giving n = 4 and three more bytes to read.
  auto rd = [&](bool ltf8, int64_t* out) {
    unsigned char t[9];
    int ch = getc(fd->fp);
    if (ch == EOF) return false;
    t[0] = static_cast<unsigned char>(ch);
    // Continuation bits: one more byte per leading 1 bit (ITF8 at most 4).
    int n = 1;
    while (n < (ltf8 ? 9 : 5) && (t[0] << (n - 1) & 0x80)) ++n;
    if (n > 1 && fread(t + 1, 1, size_t(n - 1), fd->fp) != size_t(n - 1)) return false;
    crcbuf.insert(crcbuf.end(), t, t + n);
    if (ltf8) return ltf8_decode(t, out) > 0;
    int32_t v = 0;
    if (itf8_decode(t, &v) <= 0) return false;
    *out = v;
    return true;
  };
  auto rd32 = [&](int32_t* out) {
    int64_t v = 0;
    if (!rd(false, &v)) return false;
    *out = int32_t(v);
    return true;
  };
  // The && chain fixes the field order and stops at the first short read.
  bool ok = rd32(&c->ref_seq_id) && rd32(&c->ref_seq_start) && rd32(&c->ref_seq_span) && rd32(&c->num_records);
  if (ok && major == 2) {
    // Version 2 stores the record counter as a 32-bit value and version 3 as a 64-bit one; version
    // 1 has neither the counter nor the base count.
    int32_t rc = 0;
    ok = rd32(&rc) && rd(true, &c->num_bases);
    c->record_counter = rc;
  } else if (ok && major >= 3) {
    ok = rd(true, &c->record_counter) && rd(true, &c->num_bases);
  }
  ok = ok && rd32(&c->num_blocks) && rd32(&c->num_landmarks);
  if (!ok) {
    fd->eof = 2;
    return fail(kCramErrIO);
  }
  // Every block and slice takes at least one byte of the container, and the
  // container must fit in what is left of the file: a hostile count or
  // length is refused before anything is sized from it.
  const int64_t left = bytes_to_end(fd);
  // The landmarks and the CRC are still unread here, so this test is slightly loose; the length is
  // checked again once the header is finished.
  if (c->length < 0 || c->num_records < 0 || c->num_blocks < 0 || c->num_landmarks < 0 ||
      c->num_landmarks > c->length || c->num_blocks > c->length ||
      (left >= 0 && c->length > left)) {
    // Only a container longer than the rest of the file counts as truncation; the other cases are
    // malformed values and leave fd->eof at 0.
    if (left >= 0 && c->length > left) fd->eof = 2;
    return fail(kCramErrIO);
  }
  // Landmarks grow as they are read, so a stream of unknown size cannot make
  // a hostile count allocate more than the bytes it holds.
  std::vector<int32_t> marks;
  for (int32_t i = 0; i < c->num_landmarks; ++i) {
    int32_t m = 0;
    if (!rd32(&m)) {
      fd->eof = 2;
      return fail(kCramErrIO);
    }
    // Landmarks are offsets inside the container and may repeat but not go backwards: with length
    // 500, the sequence 20, 20, 300 passes while 20, 10 or 500 fails.
    if (m < 0 || m >= c->length || (i && m < marks.back())) return fail(kCramErrIO);
    marks.push_back(m);
  }
  // The extra element keeps the size above zero when there are no landmarks, so a null result can
  // only mean that memory ran out.
  c->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * (marks.size() + 1)));
  if (!c->landmark) return fail(kCramErrMemory);
  if (!marks.empty()) memcpy(c->landmark, marks.data(), sizeof(int32_t) * marks.size());
  if (major >= 3) {
    int32_t crc = 0;
    if (int32_read(fd, &crc) != 4) {
      fd->eof = 2;
      return fail(kCramErrIO);
    }
    c->crc32 = uint32_t(crc);
    if (!fd->ignore_crc32 && uint32_t(fast_crc32(0, crcbuf.data(), crcbuf.size())) != c->crc32) {
      fputs("Container header CRC32 failure\n", stderr);
      return fail(kCramErrIO);
    }
  }
  const int64_t end = ftello(fd->fp);
  // Stays 0 when the stream cannot report its position.
  c->header_bytes = c->offset >= 0 && end >= 0 ? end - c->offset : 0;
  // Measured again with the whole header consumed, so the length is now compared with exactly the
  // bytes that can hold the blocks.
  const int64_t after = bytes_to_end(fd);
  if (after >= 0 && c->length > after) {
    fd->eof = 2;
    return fail(kCramErrIO);
  }
  c->max_slice = c->num_landmarks;
  // A reference id of -2 marks a container whose records span several references; the flag on fd
  // stays set for the rest of the stream.
  if (c->ref_seq_id == -2) {
    c->multi_ref = 1;
    fd->multi_ref = 1;
  }
  // Remembered for the next call, which uses it to judge whether running out of bytes is a clean
  // end.
  fd->last_was_eof = cram_container_is_eof(c);
  fd->stats[kCramStatContainers]++;
  return c;
}

// Frees the container with the headers, slice and encoder state it owns. Null is allowed, and so
// is a partly filled container, which the failure paths rely on.
void cram_free_container(cram_container* c) {
  if (!c) return;
  free(c->landmark);
  cram_free_comp_header(c->comp_hdr);
  cram_free_block(c->comp_hdr_block);
  cram_free_slice(c->slice);
  delete c->enc;
  delete c;
}

int64_t cram_block_size_on_stream(const cram_fd* fd, const cram_block* b) { return block_size_on_stream(fd, b); }

// Serialises the header in the field order that cram_read_container expects. Length, block count
// and landmarks must be final beforehand, as nothing is patched later; the CRC is computed here
// and stored in c->crc32.
int cram_write_container_header(cram_fd* fd, cram_container* c) {
  std::vector<unsigned char> buf;
  // Room for the fixed fields plus five bytes per landmark, the longest ITF8 form.
  buf.reserve(64 + 5 * size_t(c->num_landmarks));
  const int major = fd->version >> 8;
  auto put_itf8 = [&](int32_t v) {
    unsigned char t[5];
    buf.insert(buf.end(), t, t + itf8_encode(t, v));
  };
  auto put_ltf8 = [&](int64_t v) {
    unsigned char t[9];
    buf.insert(buf.end(), t, t + ltf8_encode(t, v));
  };
  if (major == 1) {
    put_itf8(c->length);
  } else {
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<unsigned char>(uint32_t(c->length) >> (8 * i)));
  }
  if (c->multi_ref) {
    // This fixed run stands in for the three reference fields, so the values held in c are not
    // written for a multi-reference container.
    static const unsigned char kMulti[] = {0xff, 0xff, 0xff, 0xff, 0x0e, 0x00, 0x00};
    buf.insert(buf.end(), kMulti, kMulti + sizeof kMulti);
  } else {
    put_itf8(c->ref_seq_id);
    put_itf8(c->ref_seq_start);
    put_itf8(c->ref_seq_span);
  }
  put_itf8(c->num_records);
  if (major == 2) {
    put_itf8(int32_t(c->record_counter));
    put_ltf8(c->num_bases);
  } else if (major >= 3) {
    put_ltf8(c->record_counter);
    put_ltf8(c->num_bases);
  }
  put_itf8(c->num_blocks);
  put_itf8(c->num_landmarks);
  for (int32_t i = 0; i < c->num_landmarks; ++i) put_itf8(c->landmark[i]);
  if (major >= 3) {
    // The checksum covers what has been gathered so far, so it must be taken before its own four
    // bytes are appended.
    c->crc32 = uint32_t(fast_crc32(0, buf.data(), buf.size()));
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<unsigned char>(c->crc32 >> (8 * i)));
  }
  if (fwrite(buf.data(), 1, buf.size(), fd->fp) != buf.size()) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return 0;
}

// Reads the block that must come right after the container header, with the container's length as
// the upper bound.
int cram_read_comp_header(cram_fd* fd, cram_container* c) {
  cram_block* b = cram_read_block_bounded(fd, c->length);
  if (!b) return -1;
  if (b->content_type != COMPRESSION_HEADER) {
    fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
    cram_free_block(b);
    fd->err |= kCramErrIO;
    return -1;
  }
  // Ownership passes to the container before decoding, so when decoding fails the block is
  // released by cram_free_container and must not be freed here.
  c->comp_hdr_block = b;
  c->comp_hdr = cram_comp_header_decode(fd, b);
  if (!c->comp_hdr) {
    fd->err |= kCramErrIO;
    return -1;
  }
  // Without delta-coded positions the stream is flagged as unsorted, and later containers do not
  // clear the flag.
  if (!c->comp_hdr->AP_delta) fd->unsorted = 1;
  return 0;
}

// Reads a slice header block and then its data blocks. bytes_left is the room remaining in the
// container, or negative when unknown; the caller owns the result.
cram_slice* cram_read_slice(cram_fd* fd, int64_t bytes_left) {
  const int64_t start = ftello(fd->fp);
  // Recomputes the room from the stream position: with 100 bytes left at the start and a 30-byte
  // header block, the first data block may use 70. It gives -1, meaning unknown, when the position
  // cannot be told.
  auto left = [&]() -> int64_t {
    if (bytes_left < 0 || start < 0) return -1;
    const int64_t now = ftello(fd->fp);
    return now < 0 ? -1 : bytes_left - (now - start);
  };
  auto* s = new (std::nothrow) cram_slice();
  if (!s) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  auto fail = [&]() -> cram_slice* {
    fd->err |= kCramErrIO;
    cram_free_slice(s);
    return nullptr;
  };
  s->hdr_block = cram_read_block_bounded(fd, bytes_left);
  if (!s->hdr_block) return fail();
  if (s->hdr_block->content_type != MAPPED_SLICE && s->hdr_block->content_type != UNMAPPED_SLICE) {
    fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(s->hdr_block->content_type));
    return fail();
  }
  s->hdr = cram_slice_header_decode(fd, s->hdr_block);
  if (!s->hdr) return fail();
  const int64_t room = left();
  // A block needs at least one byte, so the count cannot exceed the room. The cap of 1 << 20
  // (1048576) limits the allocation when the room is unknown.
  if ((room >= 0 && s->hdr->num_blocks > room) || s->hdr->num_blocks > (1 << 20)) return fail();
  // Allocates at least one entry so that null means failure. The zeroed entries also keep
  // cram_free_slice from freeing garbage.
  s->block = static_cast<cram_block**>(calloc(size_t(s->hdr->num_blocks ? s->hdr->num_blocks : 1), sizeof(cram_block*)));
  if (!s->block) return fail();
  int32_t lo = 0, hi = 0;
  bool any = false;
  for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
    s->block[i] = cram_read_block_bounded(fd, left());
    if (!s->block[i]) {
      // Leave the count at what was read so the free covers it.
      s->hdr->num_blocks = i;
      return fail();
    }
    if (s->block[i]->content_type == EXTERNAL) {
      const int32_t id = s->block[i]->content_id;
      lo = any ? std::min(lo, id) : id;
      hi = any ? std::max(hi, id) : id;
      any = true;
    }
  }
  // The direct lookup table is built when the external ids all lie in 0 to 1023, or when there are
  // none. A single id outside that range leaves block_by_id null. If an id occurs twice, the first
  // block keeps the entry.
  if (!any || (lo >= 0 && hi < 1024)) {
    s->block_by_id = static_cast<cram_block**>(calloc(1024, sizeof(cram_block*)));
    if (!s->block_by_id) return fail();
    for (int32_t i = 0; i < s->hdr->num_blocks; ++i)
      if (s->block[i]->content_type == EXTERNAL && !s->block_by_id[s->block[i]->content_id])
        s->block_by_id[s->block[i]->content_id] = s->block[i];
  }
  return s;
}

void cram_free_slice(cram_slice* s) {
  if (!s) return;
  // The block count lives in the slice header, so the blocks must be freed before the header is.
  if (s->block && s->hdr)
    for (int32_t i = 0; i < s->hdr->num_blocks; ++i) cram_free_block(s->block[i]);
  free(s->block);
  // The entries are the same pointers as in s->block, so only the table itself is freed.
  free(s->block_by_id);
  cram_free_block(s->hdr_block);
  cram_free_slice_header(s->hdr);
  cram_free_slice_decoding(s->dec);
  delete s;
}

// Extracts the header text and parses it. In version 1 the text is stored directly after a 4-byte
// length; later versions wrap it in a container. On success the stream stands at the first data
// container.
CramSamHeader* cram_read_SAM_hdr(cram_fd* fd) {
  std::vector<char> text;
  const int64_t file_left = bytes_to_end(fd);
  if ((fd->version >> 8) == 1) {
    int32_t len = 0;
    // file_left was measured before the length field was read, hence the 4: with 100 bytes left,
    // the text may take at most 96.
    if (int32_read(fd, &len) != 4 || len < 0 || (file_left >= 0 && len > file_left - 4)) {
      fd->err |= kCramErrIO;
      return nullptr;
    }
    text.resize(size_t(len));
    if (len && fread(text.data(), 1, size_t(len), fd->fp) != size_t(len)) {
      fd->err |= kCramErrIO;
      return nullptr;
    }
    fd->header_bytes += int64_t(len) + 4;
  } else {
    cram_container* c = cram_read_container(fd);
    if (!c) {
      fd->err |= kCramErrIO;
      return nullptr;
    }
    auto fail = [&]() -> CramSamHeader* {
      fd->err |= kCramErrIO;
      cram_free_container(c);
      return nullptr;
    };
    if (c->num_blocks < 1) return fail();
    cram_block* b = cram_read_block_bounded(fd, c->length);
    if (!b) return fail();
    // Taken before uncompressing, because the formula needs the method and sizes as they were read
    // from the stream.
    int64_t used = block_size_on_stream(fd, b);
    if (cram_uncompress_block(b) != 0 || b->uncomp_size < 4) {
      cram_free_block(b);
      return fail();
    }
    // The block opens with the text's length in little-endian order. It may be shorter than the
    // rest of the block: with 10104 bytes and a length of 100, the last 10000 are padding and are
    // ignored.
    const int32_t len = int32_t(b->data[0] | (uint32_t{b->data[1]} << 8) | (uint32_t{b->data[2]} << 16) |
                                (uint32_t{b->data[3]} << 24));
    if (len < 0 || len > b->uncomp_size - 4) {
      cram_free_block(b);
      return fail();
    }
    text.assign(reinterpret_cast<char*>(b->data) + 4, reinterpret_cast<char*>(b->data) + 4 + len);
    cram_free_block(b);
    // Further blocks, such as padding, are read and dropped, each bounded by what the earlier ones
    // left of the container.
    for (int32_t i = 1; i < c->num_blocks; ++i) {
      cram_block* extra = cram_read_block_bounded(fd, c->length - used);
      if (!extra) return fail();
      used += block_size_on_stream(fd, extra);
      cram_free_block(extra);
    }
    // Bytes not covered by a block are skipped too, otherwise the next container read would start
    // in the middle of this one.
    if (used > c->length || !discard(fd, c->length - used)) return fail();
    fd->header_bytes = ftello(fd->fp);
    fd->last_was_eof = 0;
    fd->stats[kCramStatContainers]--;  // the header container is not a data container
    cram_free_container(c);
  }
  // The terminating zero is for the parser's benefit and is left out of the length passed to it.
  text.push_back(0);
  CramSamHeader* h = cram_header_parse(text.data(), int64_t(text.size() - 1));
  if (!h) fd->err |= kCramErrHeader;
  return h;
}

// Writes the file definition if it is still pending, then the SAM header in a container of its
// own, padded with zeros. Error bits are set before each -1.
int cram_write_SAM_hdr(cram_fd* fd, CramSamHeader* h) {
  const int major = fd->version >> 8;
  if (major == 1) {
    // Version 1.x cannot store every BAM flag; opening refuses it for writing.
    fd->err |= kCramErrUsage;
    return -1;
  }
  // A major version of 0 means the definition has not been written yet; filling it in from
  // fd->version also prevents a second write.
  if (fd->file_def->major_version == 0) {
    fd->file_def->major_version = uint8_t(fd->version >> 8);
    fd->file_def->minor_version = uint8_t(fd->version & 0xff);
    if (cram_write_file_def(fd, fd->file_def) != 0) return -1;
  }
  // The checksums change the header, so they are added and the text rebuilt before its length is
  // taken below.
  if (fd->refs && !fd->no_ref && h->ref_count > 0) {
    // Exceptions are turned into error bits here, so that they do not pass through to the caller.
    try {
      if (cram_ref_add_md5(fd, h) != 0) {
        fd->err |= kCramErrHeader;
        return -1;
      }
    } catch (const std::bad_alloc&) {
      fd->err |= kCramErrMemory;
      return -1;
    } catch (const std::exception& e) {
      fputs(e.what(), stderr);
      fd->err |= kCramErrHeader;
      return -1;
    }
    if (cram_header_rebuild_text(h) != 0) {
      fd->err |= kCramErrMemory;
      return -1;
    }
  }
  const int64_t len = cram_header_text_length(h);
  cram_block* b = cram_new_block(FILE_HEADER, 0);
  cram_block* pad = nullptr;
  auto fail = [&](uint32_t bit) {
    fd->err |= bit;
    cram_free_block(b);
    cram_free_block(pad);
    return -1;
  };
  // 10004 is the 4-byte length prefix plus the largest padding of 10000, so the uncompressed block
  // size still fits in an int32.
  if (!b || len > INT32_MAX - 10004 || block_append_int32(b, int32_t(len)) != 0 ||
      block_append(b, cram_header_text(h), size_t(len)) != 0)
    return fail(kCramErrMemory);
  cram_container c;
  // The landmarks sit on the stack, unlike the malloc'ed array of a container that was read, so
  // c.landmark is reset to null before leaving.
  int32_t landmarks[2] = {0, 0};
  c.landmark = landmarks;
  c.ref_seq_id = 0;
  if (major >= 3) {
    if (fd->level > 0) {
      int32_t mask = kCramMaskGzip | (fd->use_bzip2 ? kCramMaskBzip2 : 0) | (fd->use_lzma ? kCramMaskLzma : 0);
      if (cram_compress_block(fd, b, nullptr, mask, fd->level) != 0) {
        c.landmark = nullptr;
        return fail(kCramErrCompression);
      }
    }
    // Makes comp_size match for a block that was not compressed, whether because the level is 0 or
    // because it stayed RAW.
    if (b->method == RAW) b->comp_size = b->uncomp_size;
    const int64_t C = block_size_on_stream(fd, b);
    // Padding is half the header block's stored size, up to 10000: 3000 bytes get 1500 of padding
    // and 50000 get 10000. It goes in a second block, so the zeros stay uncompressed.
    const int32_t P = int32_t(std::min<int64_t>(C / 2, 10000));
    pad = cram_new_block(FILE_HEADER, 0);
    std::vector<char> zeros(size_t(P), 0);
    if (!pad || (P && block_append(pad, zeros.data(), zeros.size()) != 0)) {
      c.landmark = nullptr;
      return fail(kCramErrMemory);
    }
    pad->comp_size = pad->uncomp_size;
    c.num_blocks = 2;
    c.num_landmarks = 2;
    // The first landmark is 0 and the second is where the padding block starts, right after the C
    // bytes of the header block.
    landmarks[1] = int32_t(C);
    c.length = int32_t(C + block_size_on_stream(fd, pad));
  } else {
    // Before version 3 the padding goes inside the single block, after the text; the length prefix
    // tells the reader where the text ends.
    std::vector<char> zeros(10000, 0);
    if (block_append(b, zeros.data(), zeros.size()) != 0) {
      c.landmark = nullptr;
      return fail(kCramErrMemory);
    }
    b->comp_size = b->uncomp_size;
    c.num_blocks = 1;
    c.num_landmarks = 1;
    c.length = int32_t(block_size_on_stream(fd, b));
  }
  int rc = cram_write_container_header(fd, &c);
  c.landmark = nullptr;
  // The flush makes a delayed write error, such as a full disk, show up here instead of in a later
  // call.
  if (rc != 0 || cram_write_block(fd, b) != 0 || (pad && cram_write_block(fd, pad) != 0) || fflush(fd->fp) != 0) {
    fd->write_errno = errno;
    return fail(kCramErrIO);
  }
  cram_free_block(b);
  cram_free_block(pad);
  return 0;
}
