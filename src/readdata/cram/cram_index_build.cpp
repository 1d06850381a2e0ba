// Building the ".crai" of a CRAM file by reading it through: one line per
// slice, and one per reference run of a multi-reference slice (readers
// reject a line of reference -2).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "output/index_names.h"
#include "output/output_file.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref_md5.h"
#include "readdata/cram/cram_slice_decode.h"

int cram_index_build(cram_fd* fd, const char* path, std::vector<std::array<int64_t, 2>>* counts) {
  if (strlen(path) > 4090) return -1;
  const std::string out_path = index_names::index_of(path, index_names::Format::kCram);
  // Through the output type, as every writer opens: a claimed index under its
  // temporary, a name of the run's own made exclusively and never reopened
  // once removed.
  const int out_fd = outputs::open(out_path);
  FILE* out = out_fd < 0 ? nullptr : fdopen(out_fd, "w");
  if (!out) {
    perror(out_path.c_str());
    if (out_fd >= 0) close(out_fd);
    outputs::remove(out_path);
    return -1;
  }
  // No index is left behind by a build that fails.
  auto fail = [&](cram_container* c, cram_slice* s) {
    cram_free_slice(s);
    cram_free_container(c);
    fclose(out);
    outputs::remove(out_path);
    return -1;
  };
  int64_t offset = ftello(fd->fp);
  const bool check_counter = getenv("cram_check_record_counter") != nullptr;
  int64_t count = 0;
  for (;;) {
    cram_container* c = cram_read_container(fd);
    if (!c) {
      if (fd->err || fd->eof != 1) return fail(nullptr, nullptr);
      break;
    }
    const int64_t header_end = ftello(fd->fp);
    if (cram_read_comp_header(fd, c) != 0) {
      fd->err |= kCramErrIO;
      return fail(c, nullptr);
    }
    if (check_counter && !cram_container_is_eof(c) && c->record_counter != count) {
      fprintf(stderr, "Record counter %lld of the container at %lld differs from the %lld records before it\n",
              (long long)c->record_counter, (long long)offset, (long long)count);
      fd->err |= kCramErrFormat;
      return fail(c, nullptr);
    }
    for (int32_t i = 0; i < c->num_landmarks; ++i) {
      const int64_t at = ftello(fd->fp);
      if (at - header_end != c->landmark[i]) {
        fd->err |= kCramErrIO;
        return fail(c, nullptr);
      }
      cram_slice* s = cram_read_slice(fd, c->length - c->landmark[i]);
      if (!s) return fail(c, nullptr);
      count += s->hdr->num_records;
      const int64_t size = ftello(fd->fp) - at;
      const cram_slice_header* h = s->hdr;
      int rc = 0;
      // Mapped and unmapped records of recs[k, j).
      auto count = [&](const std::vector<cram_rec>& recs, size_t k, size_t j) {
        std::array<int64_t, 2> n{0, 0};
        for (; k < j; ++k) ++n[(recs[k].flags & 0x4) || recs[k].ref_id < 0 ? 1 : 0];
        counts->push_back(n);
      };
      if (h->ref_seq_id != -2) {
        if (counts) {
          if (cram_slice_decode(fd, c, s, fd->header) == 0) {
            count(s->dec->recs, 0, s->dec->recs.size());
          } else {
            fd->err = 0;  // read as the readers read it: its records counted as mapped
            counts->push_back({int64_t(h->num_records), 0});
          }
        }
        rc = fprintf(out, "%d\t%d\t%d\t%lld\t%d\t%lld\n", h->ref_seq_id, h->ref_seq_start, h->ref_seq_span,
                     (long long)offset, c->landmark[i], (long long)size);
      } else if (cram_slice_decode(fd, c, s, fd->header) == 0) {
        const std::vector<cram_rec>& recs = s->dec->recs;
        for (size_t k = 0; k < recs.size() && rc >= 0;) {
          const int32_t ref = recs[k].ref_id, start = recs[k].apos;
          int32_t end = recs[k].aend;
          size_t j = k + 1;
          for (; j < recs.size() && recs[j].ref_id == ref; ++j) end = std::max(end, recs[j].aend);
          if (counts) count(recs, k, j);
          rc = fprintf(out, "%d\t%d\t%d\t%lld\t%d\t%lld\n", ref, start, end - start + 1, (long long)offset,
                       c->landmark[i], (long long)size);
          k = j;
        }
      } else {
        fd->err = 0;  // a slice that does not decode is left out, as readers cannot use it either
      }
      cram_free_slice(s);
      if (rc < 0) return fail(c, nullptr);
    }
    if (ftello(fd->fp) != header_end + c->length) {
      fd->err |= kCramErrIO;
      return fail(c, nullptr);
    }
    offset = header_end + c->length;
    cram_free_container(c);
  }
  if (fclose(out) != 0) {
    outputs::remove(out_path);
    return -1;
  }
  try {
    return gzip_file(out_path.c_str(), out_path.c_str());
  } catch (const std::exception& e) {
    fputs(e.what(), stderr);
    outputs::remove(out_path);
    return -1;
  }
}

int cramlib_index_build(cram_fd* fd, const char* path, std::vector<std::array<int64_t, 2>>* counts) {
  return cram_index_build(fd, path, counts);
}

int cramlib_slice_info(cram_fd*, cram_container* c, int i, int* refid, int* start0, int* span, int* slice_offset,
                       int* slice_size) {
  cram_enc_container* e = c ? c->enc : nullptr;
  if (!e || !e->encoded || i < 0 || size_t(i) >= e->slices.size()) return -1;
  const cram_slice_header& h = e->slices[size_t(i)]->hdr;
  *refid = h.ref_seq_id;
  *start0 = h.ref_seq_start - 1;
  *span = h.ref_seq_span;
  *slice_offset = c->landmark[i];
  *slice_size = (i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length) - c->landmark[i];
  return 0;
}
