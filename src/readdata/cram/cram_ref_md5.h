// M5 checksums for the @SQ lines of a CRAM header being written, and gzip
// compression of a finished file (the ".crai" index text).
#pragma once

#include "readdata/cram/cram_file.h"

// Adds an M5 tag to every @SQ line of h that lacks one, hashing the bases of
// fd's reference table on 16 threads in groups of about equal length. The
// caller rebuilds h's text afterwards. 0, or -1 when the table does not hold
// every @SQ line or a contig cannot be read; an error raised while hashing
// (a contig unknown to the reference, no reference at all) is thrown on the
// calling thread. On failure no tag is added.
int cram_ref_add_md5(cram_fd* fd, CramSamHeader* h);

// Gzips source into target (null: source + ".gz"; equal to source: in place,
// through a file beside it that replaces the source only once complete).
// Returns 0; throws std::runtime_error naming the file on failure.
int gzip_file(const char* source, const char* target);
