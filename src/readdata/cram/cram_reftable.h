// The reference table of an open CRAM file: the header's reference names and
// lengths in header order, and the cache that serves their bases. The coder
// names references by header index, the cache by contig name.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_file.h"

class CramRef;

struct cram_ref_entry {
  char* name;      // own copy of the SN value
  int64_t length;  // LN as an unsigned 32-bit value
};

struct cram_reftable {
  CramRef* cache = nullptr;  // of the attached reference; not owned
  cram_ref_entry** refs = nullptr;
  int32_t count = 0;
};

cram_reftable* cram_reftable_new();  // null when memory runs out
// Adds the header's references (none for a null header); -1 for an @SQ line
// without a name or exhausted memory.
int cram_reftable_fill(cram_reftable* t, const CramSamHeader* h);
void cram_reftable_free(cram_reftable* t);

// The file takes the caller's reference to h (its old header loses one) and
// rebuilds its table from it; the table is made when the file has none.
int cram_fd_attach_header(cram_fd* fd, CramSamHeader* h);
// Bases of 1-based [start, end] of reference index `ref`, from `cache` when
// given, else from the table's; null for an index outside the table.
// Every pointer goes back through the same cache.
const char* cram_fd_get_ref_span(cram_fd* fd, CramRef* cache, int32_t ref, int32_t start, int32_t end);
void cram_fd_release_ref_span(cram_fd* fd, CramRef* cache, const char* ptr);
// Bases the table's cache can deliver for reference index `ref` (the FASTA
// contig's length), -1 when unknown or without a cache.
int64_t cram_fd_ref_length(cram_fd* fd, int32_t ref);
