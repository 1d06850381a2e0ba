/*
 * Opens, configures, positions and closes a CRAM handle. cram_open obtains a stdio stream and
 * passes it to cram_dopen, which reads the file definition and header or prepares a new
 * definition, then sets defaults; options therefore come after opening. The seek functions replace
 * the container and slice held in the handle, which is where reading resumes. Closing a written
 * file flushes the pending container and appends the end-of-file marker. Error bits gather in
 * fd->err, and cramlib_strerror turns them into text.
 */
#include "readdata/cram/cram_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "output/output_file.h"

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/cram/cram_slice_decode.h"

namespace {

// Leaves the stream alone: closing it is the caller's task. A shared reference table belongs to
// whoever supplied it and is not freed.
void free_fd(cram_fd* fd) {
  free(fd->file_def);
  cram_header_release(fd->header);
  free(fd->prefix);
  cram_free_container(fd->container);
  if (!fd->shared_ref) cram_reftable_free(fd->refs);
  free(fd->enc_buffer);
  cram_free_spare_records(fd);
  cram_free_enc_stream(fd);
  free(fd->path);
  delete fd;
}

// Drops the current container, counting the records of its slice in hand
// that were never handed out.
void drop_container(cram_fd* fd) {
  cram_container* c = fd->container;
  if (!c) return;
  // curr_rec counts the records handed out: 30 of 100 leaves 70 dropped.
  if (c->slice) fd->stats[kCramStatDropped] += c->slice_records - c->curr_rec;
  cram_free_container(c);
  fd->container = nullptr;
}

}  // namespace

cram_fd* cram_open(const char* path, const char* mode) {
  // stdio gets only the direction and a binary flag: "wc" and "wb7" both open as "wb", while
  // cram_dopen reads the digit.
  char m[3] = {mode[0], 0, 0};
  if (mode[0] && (mode[1] == 'b' || mode[1] == 'c')) m[1] = 'b';
  FILE* fp = nullptr;
  if (strcmp(path, "-") == 0 && mode[0] == 'w') {
    fp = stdout;
  } else if (mode[0] == 'w') {
    // Through the output type: an output of the run under its temporary,
    // /dev/stdout and the like through the process's own descriptor.
    const int out = outputs::open(path);
    if (out >= 0 && !(fp = fdopen(out, m))) ::close(out);
  } else {
    fp = fopen(outputs::for_reading(path).c_str(), m);
  }
  if (!fp) return nullptr;
  cram_fd* fd = cram_dopen(fp, path, mode);
  if (!fd && fp != stdout) {
    // fclose may change errno, and the caller should see the value cram_dopen left.
    const int e = errno;
    fclose(fp);
    errno = e;
  }
  return fd;
}

// On success the handle takes over the stream, which cram_close closes unless it is stdout; on
// failure the stream stays with the caller.
cram_fd* cram_dopen(FILE* fp, const char* path, const char* mode) {
  auto* fd = new (std::nothrow) cram_fd();
  if (!fd) return nullptr;
  fd->fp = fp;
  fd->level = 5;
  // The first digit in the mode sets the level: "wb9" gives 9, "wb" keeps 5.
  for (const char* p = mode; *p; ++p)
    if (*p >= '0' && *p <= '9') {
      fd->level = *p - '0';
      break;
    }
  fd->mode = mode[0];
  fd->path = strdup(path);
  auto fail = [&]() -> cram_fd* {
    fd->fp = nullptr;  // the caller closes the stream
    free_fd(fd);
    errno = 0;
    return nullptr;
  };
  if (!fd->path) return fail();
  if (fd->mode == 'r') {
    fd->file_def = cram_read_file_def(fd);
    if (!fd->file_def) return fail();
    fd->header = cram_read_SAM_hdr(fd);
    if (!fd->header) return fail();
  } else {
    fd->file_def = static_cast<cram_file_def*>(calloc(1, sizeof(cram_file_def)));
    if (!fd->file_def) return fail();
    memcpy(fd->file_def->magic, "CRAM", 4);
    // The file id is a fixed field of 20 bytes, not a C string: the path's
    // first 20 characters, zero-padded (calloc) when shorter.
    memcpy(fd->file_def->file_id, path, std::min(strlen(path), sizeof fd->file_def->file_id));
    fd->version = kCramVersion21;
  }
  cram_init_tables(fd);
  const char* slash = strrchr(path, '/');
  // The base name starts generated read names: /data/a.cram gives a.cram:1 and so on.
  fd->prefix = strdup(slash ? slash + 1 : path);
  if (!fd->prefix) return fail();
  fd->range_ref_id = -2;
  fd->decode_md = 1;
  fd->reads_per_slice = 10000;
  fd->slices_per_container = 1;
  fd->use_rans = fd->version >= kCramVersion30;
  fd->multi_ref = -1;
  fd->required_fields = 0x7fffffff;
  fd->eof = 1;
  fd->growth = 0.25;
  fd->refs = cram_reftable_new();
  // A reader's table is filled from its header, which must have been read by now; a writer's is
  // not.
  if (!fd->refs || (fd->mode == 'r' && cram_reftable_fill(fd->refs, fd->header) != 0)) return fail();
  fd->mutex = cram_get_mutex();
  return fd;
}

int cram_close(cram_fd* fd) {
  if (!fd) return -1;
  // A container that fails to encode or write leaves the file without its
  // end-of-file container, so that no reader takes it for complete.
  // A write that failed earlier is not finished either.
  const bool flushed = !(fd->mode == 'w' && ((fd->container && cram_flush(fd) != 0) || fd->err));
  cram_put_mutex(fd->mutex);
  if (!flushed) {
    if (fd->fp && fd->fp != stdout) fclose(fd->fp);
    fd->fp = nullptr;
    free_fd(fd);
    return -1;
  }
  if (fd->mode == 'w') {
    const bool v3 = (fd->version >> 8) == 3;
    const size_t n = v3 ? sizeof kCramEof30 : sizeof kCramEof21;
    if (fwrite(v3 ? kCramEof30 : kCramEof21, 1, n, fd->fp) != n) {
      fd->err |= kCramErrIO;
      fd->write_errno = errno;
      return -1;
    }
  }
  // Buffered bytes may be written out only here, so the result decides success; stdout is flushed
  // but stays open.
  if (fd->fp && fd->fp != stdout ? fclose(fd->fp) != 0 : fflush(fd->fp) != 0) {
    fd->fp = nullptr;
    return -1;
  }
  fd->fp = nullptr;
  if (fd->mode == 'r') {
    if (fd->clone_source_stats) {
      // Clones close on several threads; their counts meet under one lock.
      std::lock_guard<std::mutex> lk(*cram_get_mutex());
      for (int i = 0; i < kCramStatCount; ++i) fd->clone_source_stats[i] += fd->stats[i];
    } else if (const char* v = getenv("cram_dumpstat"); v && atoi(v) != 0) {
      const int64_t* s = fd->stats;
      fprintf(stderr, "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
              (long)s[kCramStatContainers], (long)s[kCramStatSlices], (long)s[kCramStatRewound],
              (long)s[kCramStatReads], (long)s[kCramStatSkipped], (long)s[kCramStatDropped], fd->path);
    }
  }
  free_fd(fd);
  return 0;
}

int cram_set_option(cram_fd* fd, int opt, ...) {
  va_list args;
  va_start(args, opt);
  int rc = cram_set_voption(fd, opt, args);
  va_end(args);
  return rc;
}

// Each known option reads one argument, whose type must match the one named here, since a variable
// argument list carries no types. Strings and the range array are read during the call and not
// kept; a shared table is kept by pointer.
int cram_set_voption(cram_fd* fd, int opt, va_list args) {
  if (!fd) return -1;
  switch (opt) {
    case kCramOptDecodeMd: fd->decode_md = va_arg(args, int); return 0;
    case kCramOptPrefix: {
      char* p = strdup(va_arg(args, const char*));
      if (!p) return -1;
      free(fd->prefix);
      fd->prefix = p;
      return 0;
    }
    case kCramOptVerbose: fd->verbose = va_arg(args, int); return 0;
    case kCramOptReadsPerSlice: fd->reads_per_slice = va_arg(args, int); return 0;
    case kCramOptSlicesPerContainer: fd->slices_per_container = va_arg(args, int); return 0;
    case kCramOptRange: {
      const int32_t* r = va_arg(args, const int32_t*);
      fd->range_ref_id = r[0];
      fd->range_start = r[1];
      fd->range_end = r[2];
      // Clearing stop lets a handle that ended an earlier range read again; the stream itself does
      // not move.
      fd->stop = 0;
      // Positioning through loaded index entries comes with the index;
      // without them the range is served by skipping containers.
      return 0;
    }
    case kCramOptVersion: {
      const char* s = va_arg(args, const char*);
      int major = 0, minor = 0;
      if (sscanf(s, "%d.%d", &major, &minor) != 2) {
        fprintf(stderr, "Malformed version string %s\n", s);
        return -1;
      }
      // Major times 256 plus minor: 2.1 becomes 513 and 3.0 becomes 768.
      const int v = major * 256 + minor;
      if (v != kCramVersion10 && v != kCramVersion20 && v != kCramVersion21 && v != kCramVersion30) {
        fputs("Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n", stderr);
        return -1;
      }
      // Version 1.0 has no place for BAM flags 0x8, 0x20 and 0x800: every
      // paired file written with it would lose data.
      if (v == kCramVersion10 && fd->mode != 'r') return -1;
      fd->version = v;
      // Choosing 3.0 switches rANS on, so a caller who wants it off sets kCramOptUseRans
      // afterwards.
      if (v == kCramVersion30) fd->use_rans = 1;
      cram_init_tables(fd);
      return 0;
    }
    case kCramOptEmbedRef: fd->embed_ref = va_arg(args, int); return 0;
    case kCramOptIgnoreMd5: fd->ignore_md5 = va_arg(args, int); return 0;
    case kCramOptMultiRefPerSlice: fd->multi_ref = va_arg(args, int); return 0;
    case kCramOptNoRef: fd->no_ref = va_arg(args, int); return 0;
    case kCramOptUseBzip2: fd->use_bzip2 = va_arg(args, int); return 0;
    case kCramOptSharedRef: {
      auto* t = va_arg(args, cram_reftable*);
      // The handle's own table is freed before it is replaced, unless it is the very one passed
      // in. The new table stays the caller's and must outlive its use by the handle.
      if (t != fd->refs && !fd->shared_ref) cram_reftable_free(fd->refs);
      fd->refs = t;
      fd->shared_ref = 1;
      return 0;
    }
    case kCramOptUseLzma: fd->use_lzma = va_arg(args, int); return 0;
    case kCramOptUseRans: fd->use_rans = va_arg(args, int); return 0;
    case kCramOptRequiredFields: fd->required_fields = va_arg(args, int); return 0;
    case kCramOptIgnoreCrc32: fd->ignore_crc32 = va_arg(args, int); return 0;
    case kCramOptCompressionLevel: {
      // bzip2 and lzma reject other levels: every container would fail.
      const int level = va_arg(args, int);
      if (level < 0 || level > 9) return -1;
      fd->level = level;
      return 0;
    }
    default:
      fprintf(stderr, "Unknown CRAM option code %d\n", opt);
      return -1;
  }
}

// Tries a real seek first. On a stream that cannot seek, such as a pipe, a forward move from the
// current position is made by reading and discarding; other moves fail. stop is cleared even when
// the move fails.
int cram_seek(cram_fd* fd, int64_t offset, int whence) {
  fd->stop = 0;
  if (fseeko(fd->fp, offset, whence) == 0) return 0;
  if (whence != SEEK_CUR || offset < 0) return -1;
  char buf[65536];
  while (offset > 0) {
    // A move of 150000 bytes takes reads of 65536, 65536 and 18928.
    const size_t want = size_t(std::min<int64_t>(offset, int64_t(sizeof buf)));
    if (fread(buf, 1, want, fd->fp) != want) {
      fd->err |= kCramErrIO;
      return -1;
    }
    offset -= int64_t(want);
  }
  return 0;
}

// Loads one slice so that cram_next_rec goes on from its first record. slice is an index or, with
// by_landmark, a landmark value to look up. A container already in hand at offset is reused
// without reading its header again.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int32_t slice, bool by_landmark) {
  cram_container* c = fd->container;
  auto landmark_index = [&](cram_container* cc) -> int32_t {
    for (int32_t i = 0; i < cc->num_landmarks; ++i)
      if (cc->landmark[i] == slice) return i;
    fprintf(stderr,
            "slice offset within container does not match to numbers in landmarks: container offset %lld, slice "
            "offset %d\n",
            (long long)offset, slice);
    return -1;
  };
  int32_t s = slice;
  if (c && c->offset == offset) {
    if (by_landmark && (s = landmark_index(c)) < 0) return -1;
    if (s < 0 || s >= c->num_landmarks) return -1;
    // curr_slice is one past the slice in hand, so slice 2 is loaded when it equals 3; going back
    // to its first record needs no decoding.
    if (c->slice && c->curr_slice == s + 1) {
      fd->stats[kCramStatRewound]++;
      c->curr_rec = 0;
      return 0;
    }
    if (c->slice) fd->stats[kCramStatDropped] += c->slice_records - c->curr_rec;
    cram_free_slice(c->slice);
    c->slice = nullptr;
  } else {
    if (!by_landmark && s < 0) return -1;
    fd->stop = 0;
    if (fseeko(fd->fp, offset, SEEK_SET) != 0) return -1;
    drop_container(fd);
    c = cram_read_container(fd);
    if (!c) return -1;
    fd->container = c;
    // Reading on from here, the next container continues this one's records.
    fd->next_record = c->record_counter + c->num_records;
    if (by_landmark && (s = landmark_index(c)) < 0) return -1;
    // Slices cannot be decoded without the compression header, so it is read before going on to
    // one.
    if (s < 0 || s >= c->num_landmarks || cram_read_comp_header(fd, c) != 0) return -1;
  }
  fd->stop = 0;
  const int64_t at = c->offset + c->header_bytes + c->landmark[s];
  if (fseeko(fd->fp, at, SEEK_SET) != 0) return -1;
  cram_slice* sl = cram_read_slice(fd, c->length - c->landmark[s]);
  if (!sl) {
    fputs("failed to read slice\n", stderr);
    return -1;
  }
  if (cram_slice_decode(fd, c, sl, fd->header) != 0) {
    fputs("failed to decode slice\n", stderr);
    cram_free_slice(sl);
    return -1;
  }
  // Attached only once decoded; until then a failure frees sl here and the container holds no
  // slice.
  c->slice = sl;
  c->curr_slice = s + 1;
  c->curr_rec = 0;
  c->slice_records = sl->hdr->num_records;
  return 0;
}

// Sets a range from pos with no upper limit and returns 1 when pos falls in the slice in hand,
// whose records are then served again. 0 means the caller must position the stream itself; the
// range is changed even then, unless no slice is loaded.
int cram_rewind_slice(cram_fd* fd, int32_t ref_id, int32_t pos) {
  cram_container* c = fd->container;
  if (!c || !c->slice) return 0;
  fd->range_ref_id = ref_id;
  fd->range_start = pos;
  fd->range_end = 0x7fffffff;
  const cram_slice_header* h = c->slice->hdr;
  // Start 100 and span 50 accept 100 to 149; the 64-bit sum cannot overflow.
  if (ref_id == h->ref_seq_id && pos >= h->ref_seq_start && int64_t(pos) < int64_t(h->ref_seq_start) + h->ref_seq_span) {
    fd->stats[kCramStatRewound]++;
    c->curr_rec = 0;
    return 1;
  }
  return 0;
}

int cram_flush(cram_fd* fd) {
  if (!fd) return -1;
  if (fd->mode == 'r' || !fd->container) return 0;
  cram_container* c = fd->container;
  // Detached first, so that a failed flush is not repeated by cram_close.
  fd->container = nullptr;
  const int rc = cram_flush_container(fd, c);
  cram_free_container(c);
  if (rc == 0 && fflush(fd->fp) != 0) {
    fd->err |= kCramErrIO;
    fd->write_errno = errno;
    return -1;
  }
  return rc;
}

void cram_count_stat(cram_fd* fd, int which, int64_t amount) {
  if (which >= 0 && which < kCramStatCount) fd->stats[which] += amount;
}

int cram_get_eof(const cram_fd* fd) { return fd->eof; }

uint32_t cramlib_error(const cram_fd* fd) { return fd->err; }

// The most specific text wins: err_text first, then the bits in the order below, so an I/O error
// outranks lack of memory when both are set. An I/O bit without a saved errno is put down to the
// file's content.
const char* cramlib_strerror(const cram_fd* fd) {
  const uint32_t e = fd->err;
  if (!fd->err_text.empty()) return fd->err_text.c_str();
  if (e & kCramErrIO) return fd->write_errno ? strerror(fd->write_errno) : "corrupted or truncated file";
  if (e & kCramErrHeader) return "corrupted or invalid header";
  if (e & kCramErrCompression) return "lib error";
  if (e & kCramErrMemory) return "out of memory";
  if (e & kCramErrUsage) return "usage error";
  if (e & kCramErrFormat) return "cram error";
  if (fd->write_errno) return strerror(fd->write_errno);
  return fd->mode == 'r' ? "cram read error" : "cram write error";
}
