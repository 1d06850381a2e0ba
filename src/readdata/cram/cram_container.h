// The file-level structures of a CRAM stream: the 26-byte file definition,
// containers and their headers (with the CRC of version 3.0), the end-of-file
// containers, slices as blocks on the stream and the SAM header container.
// Failures return null or -1 and set kCramErr* bits of the file.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_structs.h"

struct CramSamHeader;
struct cram_enc_container;

struct cram_container {
  int32_t length = 0;  // bytes of the blocks after the header
  int32_t ref_seq_id = 0;
  int32_t ref_seq_start = 0;
  int32_t ref_seq_span = 0;
  int64_t record_counter = 0;
  int64_t num_bases = 0;
  int32_t num_records = 0;
  int32_t num_blocks = 0;
  int32_t num_landmarks = 0;
  int32_t* landmark = nullptr;  // owned
  int64_t offset = 0;        // stream position of the first byte
  int64_t header_bytes = 0;  // size of the header as read

  cram_comp_header* comp_hdr = nullptr;  // owned
  cram_block* comp_hdr_block = nullptr;  // owned

  int32_t max_slice = 0;   // = num_landmarks
  int32_t curr_slice = 0;  // slices taken so far
  int32_t slice_records = 0;  // records of the slice being decoded
  int32_t curr_rec = 0;       // next record of that slice
  cram_slice* slice = nullptr;  // being decoded, owned
  int32_t multi_ref = 0;
  uint32_t crc32 = 0;
  cram_enc_container* enc = nullptr;  // a container being written; owned
};

// The end-of-file containers written at close.
extern const unsigned char kCramEof30[38];
extern const unsigned char kCramEof21[30];

// Reads the definition; sets fd->version. Null (kCramErrHeader or IO) on a
// short read, a bad magic or a major version above 3.
cram_file_def* cram_read_file_def(cram_fd* fd);
int cram_write_file_def(cram_fd* fd, const cram_file_def* def);

// The next container header; null at the end of the stream (fd->eof 1 for a
// clean end, 2 when the end-of-file container was missing) or on failure.
// Sizes are checked against the rest of the file before anything is sized
// from them.
cram_container* cram_read_container(cram_fd* fd);
void cram_free_container(cram_container* c);
// Bytes a block takes on the stream of fd (header, data, CRC of 3.0).
int64_t cram_block_size_on_stream(const cram_fd* fd, const cram_block* b);
int cram_write_container_header(cram_fd* fd, cram_container* c);
// Whether c is the end-of-file marker container.
bool cram_container_is_eof(const cram_container* c);

// Reads the compression-header block of c (the first block after its
// header) and decodes it into c->comp_hdr. 0 or -1 (kCramErrIO).
int cram_read_comp_header(cram_fd* fd, cram_container* c);

// A slice-header block and the blocks it names, with the by-id table of
// external blocks when all their ids lie in 0-1023. bytes_left bounds the
// blocks (-1: unknown). Null on failure.
cram_slice* cram_read_slice(cram_fd* fd, int64_t bytes_left);
void cram_free_slice(cram_slice* s);

CramSamHeader* cram_read_SAM_hdr(cram_fd* fd);
// Writes the file definition when not yet written, M5 tags (unless no_ref
// or the header has no @SQ line) and the header container.
int cram_write_SAM_hdr(cram_fd* fd, CramSamHeader* h);
