/*
 * Maps the header's reference indexes to the contig names the cache works with. Attaching a header
 * clears the entries and copies names and lengths from it, while the cache pointer stays, so a new
 * header is served by the same reference. Span requests and releases go to the caller's cache if
 * one is given, else to the table's, and a pair must use the same one.
 */
#include "readdata/cram/cram_reftable.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_sam_header.h"

namespace {

// Leaves t->cache alone: the table does not own it and a refill goes on using it.
void clear_entries(cram_reftable* t) {
  if (t->refs)
    for (int32_t i = 0; i < t->count; ++i)
      if (t->refs[i]) {
        free(t->refs[i]->name);
        free(t->refs[i]);
      }
  free(t->refs);
  t->refs = nullptr;
  t->count = 0;
}

}  // namespace

cram_reftable* cram_reftable_new() { return new (std::nothrow) cram_reftable(); }

int cram_reftable_fill(cram_reftable* t, const CramSamHeader* h) {
  // Returns before clearing, so existing entries would remain; cram_fd_attach_header therefore
  // clears the table itself.
  if (!h || h->ref_count <= 0) return 0;
  clear_entries(t);
  t->refs = static_cast<cram_ref_entry**>(calloc(size_t(h->ref_count), sizeof(cram_ref_entry*)));
  if (!t->refs) return -1;
  for (int32_t i = 0; i < h->ref_count; ++i) {
    // The count covers the entries made so far, so a failure frees them all.
    t->count = i;
    if (!h->refs[i].name) return -1;
    auto* e = static_cast<cram_ref_entry*>(malloc(sizeof(cram_ref_entry)));
    if (!e) return -1;
    e->name = strdup(h->refs[i].name);
    if (!e->name) {
      free(e);
      return -1;
    }
    // Conversion modulo 2^32 turns a negative value into the unsigned length: -1294967296 becomes
    // 3000000000.
    e->length = static_cast<uint32_t>(h->refs[i].length);
    t->refs[i] = e;
  }
  t->count = h->ref_count;
  return 0;
}

void cram_reftable_free(cram_reftable* t) {
  if (!t) return;
  clear_entries(t);
  delete t;
}

int cram_fd_attach_header(cram_fd* fd, CramSamHeader* h) {
  // Attaching the header the file already has must not release it, or the file would be left with
  // a pointer it no longer has a reference for.
  if (fd->header != h) cram_header_release(fd->header);
  fd->header = h;
  // The file has taken h by now, so the caller must not release it even when this returns -1.
  if (!fd->refs && !(fd->refs = cram_reftable_new())) return -1;
  clear_entries(fd->refs);
  return cram_reftable_fill(fd->refs, h);
}

const char* cram_fd_get_ref_span(cram_fd* fd, CramRef* cache, int32_t ref, int32_t start, int32_t end) {
  cram_reftable* t = fd->refs;
  // A bad index gives null, but a missing cache throws in cram_ref_get; callers have to expect
  // both.
  if (!t || ref < 0 || ref >= t->count || !t->refs || !t->refs[ref]) return nullptr;
  return cram_ref_get(cache ? cache : t->cache, t->refs[ref]->name, start, end);
}

void cram_fd_release_ref_span(cram_fd* fd, CramRef* cache, const char* ptr) {
  if (!ptr) return;
  cram_ref_release(cache ? cache : (fd->refs ? fd->refs->cache : nullptr), ptr);
}

int64_t cram_fd_ref_length(cram_fd* fd, int32_t ref) {
  cram_reftable* t = fd->refs;
  // Unlike the span request, a missing cache gives -1 here instead of an exception.
  if (!t || !t->cache || ref < 0 || ref >= t->count || !t->refs || !t->refs[ref]) return -1;
  return t->cache->length(t->refs[ref]->name);
}
