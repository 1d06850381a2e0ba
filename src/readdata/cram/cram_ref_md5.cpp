/*
 * Computes the missing M5 checksums of a header and gzips files. For the checksums, contigs are
 * split into consecutive groups, each hashed on its own thread through its own copy of the
 * reference cache, with results going to one Md5Work per contig. After the join the calling thread
 * hashes what no thread reached, and only then sets tags. gzip_file is independent of this: it
 * streams a file through zlib and, for in-place use, swaps the finished result in by a rename.
 */
#include "readdata/cram/cram_ref_md5.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"

namespace {

constexpr int kGroups = 16;
constexpr int64_t kChunk = 4194304;

struct Md5Work {
  // 16 digest bytes make 32 hex digits, plus the terminator.
  char digest[33] = {};
  int32_t status = 0;  // 0 not computed, 1 computed, -1 failed
};

// Contigs first up to, not including, last. The group's thread alone writes error, and the caller
// reads it only after the join.
struct Md5Group {
  int32_t first = 0;
  int32_t last = 0;  // past the last
  std::unique_ptr<CramRef> cache;
  std::exception_ptr error;
};

bool has_m5(const CramSamHeader* h, const char* name) {
  CramHeaderLine* line = cram_header_find_line(h, "SQ", "SN", name);
  return line && cram_header_find_tag(h, line, "M5", nullptr);
}

// Hashes contig i of the table through cache (null: the table's own).
void hash_contig(cram_fd* fd, CramRef* cache, int32_t i, Md5Work* w) {
  const cram_ref_entry* e = fd->refs->refs[i];
  CramRef* src = cache ? cache : fd->refs->cache;
  const int64_t len = e->length;
  // A FASTA contig shorter than the header's LN would hand out fewer bases
  // than are hashed below.
  if (!src) cram_ref_length(nullptr, e->name);  // throws: no reference
  if (len > 0 && src->length(e->name) < len) {
    if (src->length(e->name) < 0) cram_ref_get(src, e->name, 1, 1);  // throws: unknown contig
    w->status = -1;
    return;
  }
  CramMd5 md5;
  // Hashing in chunks bounds the bases requested at a time. For 10000000 bases the 1-based
  // requests are 1 to 4194304, 4194305 to 8388608 and 8388609 to 10000000; the exclusive 0-based
  // end equals the inclusive 1-based one.
  for (int64_t c = 0; c < len; c += kChunk) {
    const int64_t end = std::min(c + kChunk, len);
    const char* p = cram_fd_get_ref_span(fd, cache, i, int32_t(c + 1), int32_t(end));
    if (!p) {
      w->status = -1;
      return;
    }
    md5.update(p, size_t(end - c));
    // Must name the same cache as the request above, since a cache throws for a pointer it did not
    // hand out.
    cram_fd_release_ref_span(fd, cache, p);
  }
  unsigned char d[16];
  md5.final(d);
  cram_md5_hex(d, w->digest);
  // Set last, so status 1 implies a complete digest. An empty contig gets here without a chunk and
  // has the digest of no bases.
  w->status = 1;
}

}  // namespace

int cram_ref_add_md5(cram_fd* fd, CramSamHeader* h) {
  const int32_t n = h->ref_count;
  if (n <= 0) return 0;
  cram_reftable* t = fd->refs;
  if (!t || t->count < n || !t->refs) return -1;
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!t->refs[i]) return -1;
    total += t->refs[i]->length;
  }
  std::vector<Md5Work> work(static_cast<size_t>(n));

  // Groups of about total / 16 bases each; contigs after the 16th closed
  // group are hashed on this thread.
  Md5Group groups[kGroups];
  // At least 1, so that with fewer than 16 bases in total a contig of length 0 does not close a
  // group by itself.
  const int64_t target = std::max<int64_t>(total / kGroups, 1);
  int closed = 0;
  int32_t begin = 0;
  int64_t sum = 0;
  // Lengths 100, 50 and 10 give total 160 and target 10, so each contig closes a group. Group 3
  // then gets the empty range [3, 3), as do the groups after it.
  for (int32_t i = 0; i < n && closed < kGroups; ++i) {
    sum += t->refs[i]->length;
    if (sum >= target) {
      groups[closed].first = begin;
      groups[closed].last = i + 1;
      ++closed;
      begin = i + 1;
      sum = 0;
    }
  }
  int used = closed;
  if (closed < kGroups) {
    groups[closed].first = begin;
    groups[closed].last = n;
    used = closed + 1;
    for (int g = used; g < kGroups; ++g) groups[g].first = groups[g].last = n;
  }
  // Separate copies keep the threads from sharing a FASTA handle or waiting on one cache mutex.
  // Without a cache in the table the copy is null, and hash_contig raises the missing-reference
  // error.
  for (int g = 0; g < used; ++g) groups[g].cache.reset(CramRef::privateCopy(t->cache));

  {
    thread_coop pool;
    for (int g = 0; g < kGroups; ++g) {
      Md5Group* grp = &groups[g];
      // The threads only make the hashing faster: when the system gives no
      // more, the contigs of the groups left are hashed on this thread below.
      try {
        pool.add_thread([fd, h, grp, &work] {
          try {
            for (int32_t i = grp->first; i < grp->last; ++i) {
              // Threads only read the header and the table, and each writes its own elements of
              // work, so no lock is needed here.
              if (has_m5(h, fd->refs->refs[i]->name)) continue;
              hash_contig(fd, grp->cache.get(), i, &work[size_t(i)]);
            }
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept for
            // the calling thread.
            grp->error = std::current_exception();
          }
        });
      } catch (const std::exception&) {
        break;
      }
    }
    // The results and errors may be read only after this join.
    pool.join();
  }
  for (auto& g : groups)
    if (g.error) std::rethrow_exception(g.error);

  // Every digest is known before the first tag is set, so a failure leaves
  // the header untouched.
  std::vector<CramHeaderLine*> lines(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const char* name = t->refs[i]->name;
    lines[size_t(i)] = cram_header_find_line(h, "SQ", "SN", name);
    if (!lines[size_t(i)]) return -1;
    if (cram_header_find_tag(h, lines[size_t(i)], "M5", nullptr)) {
      // Null marks a line that already has its tag, for the last loop to skip.
      lines[size_t(i)] = nullptr;
      continue;
    }
    // Status 0 means no thread took the contig: its group got no thread, or it lies past the 16th
    // group. With 17 contigs of one base the target is 1, and the last contig is hashed here.
    if (work[size_t(i)].status == 0) hash_contig(fd, nullptr, i, &work[size_t(i)]);
    if (work[size_t(i)].status < 0) return -1;
  }
  for (int32_t i = 0; i < n; ++i)
    if (lines[size_t(i)] && cram_header_set_tags(h, lines[size_t(i)], {{"M5", work[size_t(i)].digest}}) < 0)
      return -1;
  return 0;
}

int gzip_file(const char* source, const char* target) {
  std::string dst = target ? target : std::string(source) + ".gz";
  const bool in_place = dst == source;
  FILE* in = fopen(source, "rb");
  if (!in) throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s, %s\n"), source, strerror(errno)));
  // Closes the source on each way out, including the throws below.
  std::unique_ptr<FILE, int (*)(FILE*)> in_guard(in, fclose);

  // In place, the compressed text goes to a file beside the source that
  // takes its name only when complete: a failure keeps the original.
  std::string out_path = dst;
  int fd = -1;
  if (in_place) {
    std::string tmpl = dst + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer. The
    // name extends dst, which keeps the file in the same directory, where rename can replace the
    // source.
    fd = mkstemp(buf.data());
    if (fd < 0) throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s, %s\n"), dst.c_str(), strerror(errno)));
    out_path = buf.data();
  }
  // Must be called before gzclose, because gzerror needs the open stream. For Z_ERRNO or an empty
  // message the reason comes from errno.
  auto fail_write = [&](gzFile gz, const char* path) {
    int zerr = 0;
    const char* msg = gz ? gzerror(gz, &zerr) : nullptr;
    std::string reason = (!msg || zerr == Z_ERRNO || !*msg) ? strerror(errno) : msg;
    if (in_place) unlink(out_path.c_str());
    return std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), path, reason.c_str()));
  };
  // gzopen can fail for lack of memory without setting errno; clearing it first lets the code
  // below tell that from a system error.
  errno = 0;
  gzFile gz = in_place ? gzdopen(fd, "wb") : gzopen(dst.c_str(), "wb");
  if (!gz) {
    const int e = errno;
    if (in_place) {
      // When gzdopen fails the descriptor still belongs to this function; after success gzclose
      // closes it.
      close(fd);
      unlink(out_path.c_str());
    }
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to open file %s, %s\n"), dst.c_str(), e ? strerror(e) : " Out of memory"));
  }
  std::vector<char> buf(16384);
  for (;;) {
    const size_t got = fread(buf.data(), 1, buf.size(), in);
    if (got == 0) {
      if (ferror(in)) {
        // Saved at once, since gzclose and unlink may change errno.
        const int e = errno;
        gzclose(gz);
        if (in_place) unlink(out_path.c_str());
        throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s, %s\n"), source, strerror(e)));
      }
      break;
    }
    if (gzwrite(gz, buf.data(), unsigned(got)) < int(got)) {
      auto err = fail_write(gz, dst.c_str());
      gzclose(gz);
      throw err;
    }
  }
  errno = 0;
  // gzclose writes out the data zlib still buffers, so a full disk may show up only here; the
  // rename has to wait for its result.
  const int rc = gzclose(gz);
  if (rc != Z_OK) {
    const char* reason = rc == Z_ERRNO ? strerror(errno) : zError(rc);
    if (in_place) unlink(out_path.c_str());
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), dst.c_str(), reason));
  }
  if (in_place && rename(out_path.c_str(), dst.c_str()) != 0) {
    const int e = errno;
    unlink(out_path.c_str());
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), dst.c_str(), strerror(e)));
  }
  return 0;
}
