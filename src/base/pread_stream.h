// A second read-only C stream over an already open regular file that reads
// by position (pread), so several threads can read one file through their
// own streams without sharing or moving the descriptor's offset.
#pragma once

#include <cstdio>

// A new stream over the same regular file as `file`, offset 0, with its own
// buffer of bufsize bytes (65536 when 0). Returns null with errno set when
// the file's status cannot be read, with ESPIPE when it is not a regular
// file. Seeks are bounded by the size at opening: beyond it fails with
// EINVAL. Closing the new stream leaves the descriptor and `file` open.
FILE* open_pread_stream(FILE* file, int bufsize);
