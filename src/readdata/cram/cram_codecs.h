// Codec instances of CRAM data series and tags, and their decoders.
//
// decode(slice, coder, core, out, count) reads values for one record:
// - integer kinds (E_INT, E_LONG): *count int32 values into (int32_t*)out;
// - byte kinds (E_BYTE, E_BYTE_ARRAY): *count bytes into out, except that
//   BYTE_ARRAY_STOP and BYTE_ARRAY_LEN read one whole array and take *count
//   on entry as the room in out (a longer array fails);
// - E_BYTE_ARRAY_BLOCK: one array (or *count bytes for EXTERNAL) appended to
//   the block (cram_block*)out.
// BYTE_ARRAY_STOP and BYTE_ARRAY_LEN return the array's length in *count.
// Every read is bounded by the content of its block; a read past it fails
// with -1, leaving the cursors where they stopped.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

// Builds a decoding instance from the parameter bytes of a compression
// header; version is major * 256 + minor. Null, with a message on stderr,
// for malformed parameters, a codec without a decoder, or a codec that
// cannot produce values of this kind.
cram_coder* cram_decoder_new(int32_t codec, const unsigned char* data, int32_t size, int32_t kind, int32_t version);
// Frees an instance and what it owns; null is allowed.
void cram_free_codec(cram_coder* c);
// Content id of the block the instance reads: -2 none, -1 the core block.
// For BYTE_ARRAY_LEN that of the length instance, with the value
// instance's in *id2 (-2 otherwise).
int cram_coder_block_id(const cram_coder* c, int* id2);
const char* cram_encoding_name(int32_t codec);
// The external block of the slice with this content id, or null.
cram_block* cram_get_block_by_id(cram_slice* s, int32_t id);

// ------------------------------------------------------------------ encoding
struct cram_stats;

// Parameters of the encoders that take them (EXTERNAL takes its int32
// content id; BETA optionally int32 {smallest, largest}).
struct cram_byte_array_stop_params {
  unsigned char stop;
  int32_t content_id;
};
struct cram_byte_array_len_params {
  int32_t len_codec;
  int32_t val_codec;
  const void* len_params;
  const void* val_params;
};

// An encoding instance of EXTERNAL, HUFFMAN, BETA, BYTE_ARRAY_STOP or
// BYTE_ARRAY_LEN for values of `kind`, from the data series' statistics
// (HUFFMAN's code lengths, BETA's range when not given). Null when the
// statistics counted nothing, and, with a message, for another codec or
// parameters that do not fit. The caller sets `out` (for BYTE_ARRAY_LEN,
// that of both inner instances) before encoding; encode returns 0 or -1 (a
// value without a code, a block that cannot grow) and store appends the
// prefix, codec id, parameter size and parameters, returning the bytes
// appended or -1.
cram_coder* cram_encoder_new(int32_t codec, const cram_stats* st, int32_t kind, const void* params,
                             int32_t version);
