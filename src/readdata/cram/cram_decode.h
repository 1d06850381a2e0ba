// Decoding of a container's compression header and of slice headers into
// their records (cram_structs.h). Every field read is bounded by the
// block's content; failures set kCramErrIO (or kCramErrMemory) in the file
// and return null.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_structs.h"

// Decompresses b when needed and builds the header with one decoder per data
// series and tag present. Also applies the RR key to fd->no_ref.
cram_comp_header* cram_comp_header_decode(cram_fd* fd, cram_block* b);
void cram_free_comp_header(cram_comp_header* h);

cram_slice_header* cram_slice_header_decode(cram_fd* fd, cram_block* b);
void cram_free_slice_header(cram_slice_header* h);

// Parses the TD value at data (end bounds it): its ITF8 length and that
// many bytes, split into NUL-terminated tag lines. Returns the bytes used,
// or -1.
int cram_tag_dictionary_parse(const unsigned char* data, const unsigned char* end, cram_comp_header* h);

// Coder slot of a two-character data-series key and the value kind it is
// decoded as; -1 when the key has no slot.
int cram_data_series_slot(const char key[2], int32_t* kind);

// The entry of the data-series or tag map for a key, or null.
const cram_map* cram_find_data_series(const cram_comp_header* h, const char key[2]);
const cram_map* cram_find_tag(const cram_comp_header* h, int32_t tag_key);  // name << 8 | type
