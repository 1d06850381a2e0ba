// The life of an open CRAM file: opening over a path or a stream (the file
// definition and SAM header read in read mode), options, seeking to a slice
// and restarting the slice being decoded, flushing and closing (which ends a
// written file with its end-of-file container), and the statistics.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "readdata/cram/cram_file.h"

enum cram_option : int {
  kCramOptDecodeMd = 0,
  kCramOptPrefix = 1,
  kCramOptVerbose = 2,
  kCramOptReadsPerSlice = 3,
  kCramOptSlicesPerContainer = 4,
  kCramOptRange = 5,  // const int32_t[3]: reference id, 1-based start, end
  kCramOptVersion = 6,
  kCramOptEmbedRef = 7,
  kCramOptIgnoreMd5 = 8,
  kCramOptMultiRefPerSlice = 10,
  kCramOptNoRef = 11,
  kCramOptUseBzip2 = 12,
  kCramOptSharedRef = 13,  // cram_reftable*
  kCramOptUseLzma = 16,
  kCramOptUseRans = 17,
  kCramOptRequiredFields = 18,
  kCramOptIgnoreCrc32 = 101,
  kCramOptCompressionLevel = 102,
};

// Mode "r" reads (definition and header read at once), anything else
// writes; a digit in the mode is the compression level (default 5). Null
// on failure, errno or the file's reason printed by the caller.
cram_fd* cram_open(const char* path, const char* mode);
cram_fd* cram_dopen(FILE* fp, const char* path, const char* mode);
// Finishes a written file (last container, end-of-file container) and
// frees everything, also when it fails (-1): a file whose last container
// failed then has no end-of-file container.
int cram_close(cram_fd* fd);

int cram_set_option(cram_fd* fd, int opt, ...);
int cram_set_voption(cram_fd* fd, int opt, va_list args);

int cram_seek(cram_fd* fd, int64_t offset, int whence);
// Positions on slice `slice` of the container at `offset` (with
// by_landmark, `slice` is the slice's byte offset within the container),
// decoding it. 0 or -1.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int32_t slice, bool by_landmark);
// Restarts the slice being decoded when `pos` (1-based) of `ref_id` lies in
// it: 1; else 0. Either way the decoding range becomes ref_id from pos.
int cram_rewind_slice(cram_fd* fd, int32_t ref_id, int32_t pos);
int cram_flush(cram_fd* fd);
void cram_count_stat(cram_fd* fd, int which, int64_t amount);
int cram_get_eof(const cram_fd* fd);

uint32_t cramlib_error(const cram_fd* fd);
// The reason text of the file's error word.
const char* cramlib_strerror(const cram_fd* fd);
