// Reading a CRAM file record by record within its decoding range, and
// turning a decoded record into the system's BamRecord.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_slice_decode.h"

struct BamRecord;

// The next record of the range (valid until the next call), or null at the
// end or after a failure: test fd->err (a file that ends without its
// end-of-file container sets kCramErrIO).
cram_rec* cram_next_rec(cram_fd* fd);

// Fills *dst (allocated when null) from record `index` of slice s: name
// (stored, or prefix:number), CIGAR, bases, qualities, aux and the RG tag.
// Returns the aux bytes written, or -1 (kCramErrIO).
int cram_rec_to_bam(cram_fd* fd, cram_slice* s, cram_rec* r, int32_t index, BamRecord** dst);

// cram_next_rec and cram_rec_to_bam with the record's aux length set: the
// aux bytes, or -1 at the end or on failure (fd->err tells which).
int cramlib_get_record(cram_fd* fd, BamRecord** dst);
