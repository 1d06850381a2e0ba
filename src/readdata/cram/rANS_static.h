// The static rANS codec of CRAM 3.0 blocks: order-0 and order-1 byte models,
// four interleaved states, 12-bit frequencies normalised to 4095. A stream is
// the order byte, the compressed length (excluding these 9 header bytes) and
// the uncompressed length as little-endian uint32, the frequency table, the
// four final states and the renormalisation bytes.
//
// Every function but rans_compress_to returns a malloc'd buffer the caller
// frees, or null; the length goes to *out_len. Decoders refuse malformed tables and never read
// outside [in, in + in_len).
#pragma once

#include <cstddef>
#include <cstdint>

// Order 0 for order 0, order 1 otherwise (inputs under 4 bytes still get an
// order-0 stream). The input must not be empty.
unsigned char* rans_compress_by_order(const unsigned char* in, uint32_t in_len, uint32_t* out_len, int order);
// The same into a caller's buffer of rans_compress_bound(in_len) bytes, with
// no allocation once the calling thread has coded its first order-1 block:
// the stream's length, or 0 on failure.
size_t rans_compress_bound(uint32_t in_len);
size_t rans_compress_to(const unsigned char* in, uint32_t in_len, unsigned char* out, int order);
// Dispatches on the stream's order byte.
unsigned char* rans_uncompress_by_order(const unsigned char* in, uint32_t in_len, uint32_t* out_len);

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t in_len, uint32_t* out_len);
unsigned char* rans_compress_O1(const unsigned char* in, uint32_t in_len, uint32_t* out_len);
unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t in_len, uint32_t* out_len);
unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t in_len, uint32_t* out_len);

// The uncompressed length a stream declares, or -1 when in_len < 9. Lets a
// caller compare it with what it expects before any allocation.
int64_t rans_declared_size(const unsigned char* in, uint32_t in_len);
