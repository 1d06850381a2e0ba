/*
 * Builds and runs decoders for the encodings of CRAM data series. cram_decoder_new picks a builder
 * by codec; the builder checks the parameter bytes, fills a cram_coder and sets its decode
 * function for the wanted kind of value. Beta, subexp, gamma and Huffman coders read bits from the
 * block passed to decode, while external and stop-byte coders look up a block of the slice by
 * content id. The read position lives in the block, so coders that share one advance the same
 * cursor and values must be decoded in the order they were written. Decoders return 0 or -1.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/cram/cram_io.h"

namespace {

// --------------------------------------------------------------- bit reading
// Bits come from the most significant end; reads are bounded by the block's
// content.

inline int64_t bits_left(const cram_block* b) {
  // `bit` is the index of the next unread bit, from 7 down to 0. With 3 bytes of content, byte 1
  // and bit 4, there are 8 + 4 + 1 = 13 bits left. A cursor outside the content counts as none.
  if (b->byte < 0 || b->byte >= b->uncomp_size) return 0;
  return (b->uncomp_size - b->byte - 1) * 8 + b->bit + 1;
}

// Does not check bounds; callers test bits_left first.
inline int get_bit(cram_block* b) {
  int v = (b->data[b->byte] >> b->bit) & 1;
  if (--b->bit < 0) {
    b->bit = 7;
    b->byte++;
  }
  return v;
}

// n (0-32) bits as an unsigned number; false when fewer remain.
inline bool get_bits(cram_block* b, int n, uint32_t* val) {
  if (n == 0) {
    *val = 0;
    return true;
  }
  if (bits_left(b) < n) return false;
  // Within the current byte in one step.
  if (n <= b->bit + 1) {
    // With bit 5 and n 3 the shift is 3, which selects bits 5, 4 and 3 and leaves bit at 2.
    int shift = b->bit + 1 - n;
    *val = (b->data[b->byte] >> shift) & ((1u << n) - 1);
    b->bit -= n;
    if (b->bit < 0) {
      b->bit = 7;
      b->byte++;
    }
    return true;
  }
  // The value crosses a byte boundary, so it is gathered bit by bit, the first one read ending up
  // highest.
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 1) | static_cast<uint32_t>(get_bit(b));
  *val = v;
  return true;
}

inline bool is_int_kind(int32_t kind) { return kind == E_INT || kind == E_LONG; }
// E_BYTE_ARRAY_BLOCK is neither kind, which is how the beta builder comes to refuse it.
inline bool is_byte_kind(int32_t kind) { return kind == E_BYTE || kind == E_BYTE_ARRAY; }

// Subtracts in unsigned arithmetic, where wrapping is defined. A stored 5 with offset 2 gives 3.
inline int32_t minus_offset(uint32_t v, int32_t offset) {
  return static_cast<int32_t>(v - static_cast<uint32_t>(offset));
}

// Stores decoded value i as an int or a byte.
inline void put_value(char* out, int i, int32_t kind, int32_t v) {
  if (is_int_kind(kind))
    reinterpret_cast<int32_t*>(out)[i] = v;
  else
    out[i] = static_cast<char>(v);
}

void free_plain(cram_coder* c) { free(c); }

// Allocated with malloc, so the matching release is free. A builder whose coder owns more memory
// replaces c->free; null means out of memory.
cram_coder* new_coder(int32_t codec) {
  auto* c = static_cast<cram_coder*>(malloc(sizeof(cram_coder)));
  if (!c) return nullptr;
  new (c) cram_coder();
  c->codec = codec;
  c->free = free_plain;
  return c;
}

// ------------------------------------------------------------------ EXTERNAL

int external_decode_int(cram_slice* s, cram_coder* c, cram_block*, char* out, int* count) {
  if (*count <= 0) return 0;
  cram_block* b = cram_get_block_by_id(s, c->u.external.content_id);
  if (!b) return -1;
  auto* o = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *count; i++)
    if (block_get_itf8(b, &o[i]) < 0) return -1;
  return 0;
}

int external_decode_bytes(cram_slice* s, cram_coder* c, cram_block*, char* out, int* count) {
  int n = *count;
  if (n <= 0) return 0;
  cram_block* b = cram_get_block_by_id(s, c->u.external.content_id);
  if (!b) return -1;
  int64_t at = b->byte;
  // The cursor moves before the check. After a failed read it stays beyond the end, so further
  // reads of bytes from this block fail as well.
  b->byte += n;
  if (at < 0 || b->byte > b->uncomp_size) return -1;
  memcpy(out, b->data + at, static_cast<size_t>(n));
  return 0;
}

// Here out is really a cram_block that the bytes are appended to, passed as char* to fit the
// common decode signature.
int external_decode_block(cram_slice* s, cram_coder* c, cram_block*, char* out, int* count) {
  int n = *count;
  if (n <= 0) return 0;
  cram_block* b = cram_get_block_by_id(s, c->u.external.content_id);
  if (!b) return -1;
  int64_t at = b->byte;
  b->byte += n;
  if (at < 0 || b->byte > b->uncomp_size) return -1;
  return block_append(reinterpret_cast<cram_block*>(out), b->data + at, static_cast<size_t>(n));
}

// ----------------------------------------------------------- BYTE_ARRAY_STOP

// The bytes from the cursor up to the stop byte: their start and length, the
// cursor moved past the stop byte (or to the end when there is none).
bool stop_span(cram_slice* s, cram_coder* c, const unsigned char** start, int* len, bool* stopped) {
  cram_block* b = cram_get_block_by_id(s, c->u.byte_array_stop.content_id);
  if (!b || b->byte < 0 || b->byte >= b->uncomp_size) return false;
  const unsigned char* p = b->data + b->byte;
  size_t room = static_cast<size_t>(b->uncomp_size - b->byte);
  auto* stop = static_cast<const unsigned char*>(memchr(p, c->u.byte_array_stop.stop, room));
  size_t n = stop ? static_cast<size_t>(stop - p) : room;
  // The length is handed back as an int.
  if (n > INT32_MAX) return false;
  b->byte += static_cast<int64_t>(n) + (stop ? 1 : 0);
  *start = p;
  *len = static_cast<int>(n);
  *stopped = stop != nullptr;
  return true;
}

// *count is the capacity of out on entry and the length on return. The stop byte is required and
// is not copied.
int stop_decode_buffer(cram_slice* s, cram_coder* c, cram_block*, char* out, int* count) {
  const unsigned char* p;
  int n;
  bool stopped;
  if (!stop_span(s, c, &p, &n, &stopped) || !stopped || n > *count) return -1;
  memcpy(out, p, static_cast<size_t>(n));
  *count = n;
  return 0;
}

int stop_decode_block(cram_slice* s, cram_coder* c, cram_block*, char* out, int* count) {
  const unsigned char* p;
  int n;
  bool stopped;
  // Unlike the buffer form, a value that runs to the end of the block without a stop byte is
  // accepted here.
  if (!stop_span(s, c, &p, &n, &stopped)) return -1;
  if (block_append(reinterpret_cast<cram_block*>(out), p, static_cast<size_t>(n))) return -1;
  *count = n;
  return 0;
}

// ---------------------------------------------------------------------- BETA

int beta_decode(cram_slice*, cram_coder* c, cram_block* in, char* out, int* count, int32_t kind) {
  int n = *count;
  int nbits = c->u.beta.nbits;
  for (int i = 0; i < n; i++) {
    uint32_t v;
    if (!get_bits(in, nbits, &v)) return -1;
    put_value(out, i, kind, minus_offset(v, c->u.beta.offset));
  }
  return 0;
}

int beta_decode_int(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count) {
  return beta_decode(s, c, in, out, count, E_INT);
}

int beta_decode_char(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count) {
  return beta_decode(s, c, in, out, count, E_BYTE);
}

// -------------------------------------------------------------------- SUBEXP

int subexp_decode(cram_slice*, cram_coder* c, cram_block* in, char* out, int* count) {
  auto* o = reinterpret_cast<int32_t*>(out);
  int k = c->u.subexp.k;
  for (int i = 0; i < *count; i++) {
    int ones = 0;
    for (;;) {
      if (bits_left(in) < 1) return -1;
      if (!get_bit(in)) break;
      // Bounds the run of ones in damaged data.
      if (++ones > 32) return -1;
    }
    uint32_t v;
    if (ones == 0) {
      if (!get_bits(in, k, &v)) return -1;
    } else {
      int nb = ones + k - 1;
      uint32_t b;
      // More than 31 bits would make the shift below overflow.
      if (nb > 31 || !get_bits(in, nb, &b)) return -1;
      v = (1u << nb) + b;
    }
    o[i] = minus_offset(v, c->u.subexp.offset);
  }
  return 0;
}

// --------------------------------------------------------------------- GAMMA

int gamma_decode(cram_slice*, cram_coder* c, cram_block* in, char* out, int* count) {
  auto* o = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *count; i++) {
    int z = 1;
    for (;;) {
      if (bits_left(in) < 1) return -1;
      if (get_bit(in)) break;
      if (++z > 32) return -1;
    }
    uint32_t b;
    if (!get_bits(in, z - 1, &b)) return -1;
    uint32_t v = (z - 1 == 32 ? 0u : (1u << (z - 1))) + b;
    o[i] = minus_offset(v, c->u.gamma.offset);
  }
  return 0;
}

// ------------------------------------------------------------------- HUFFMAN

void huffman_free(cram_coder* c) {
  free(c->u.huffman.codes);
  free(c);
}

// A code of length zero takes no bits: the one symbol is repeated without touching the input.
int huffman_decode_single(cram_coder* c, char* out, int n, int32_t kind) {
  int32_t sym = c->u.huffman.codes[0].symbol;
  for (int i = 0; i < n; i++) put_value(out, i, kind, sym);
  return 0;
}

// Relies on the codes being sorted by length, with p as huffman_new sets it. Take codes 0, 10 and
// 11 with p 0, 1 and 1. For input 11 the first bit gives position 1, a longer code, so one more
// bit is read; the value 3 minus p 1 gives position 2, whose code matches.
int huffman_decode(cram_coder* c, cram_block* in, char* out, int n, int32_t kind) {
  const cram_huffman_code* codes = c->u.huffman.codes;
  const int ncodes = c->u.huffman.ncodes;
  for (int i = 0; i < n; i++) {
    int cur = 0;
    int len = codes[0].len;
    uint32_t bits;
    if (!get_bits(in, len, &bits)) return -1;
    int64_t val = bits;
    for (;;) {
      int64_t pos = val - codes[cur].p;
      if (pos < 0 || pos >= ncodes) return -1;
      const cram_huffman_code& e = codes[pos];
      if (e.code == val && e.len == len) {
        put_value(out, i, kind, e.symbol);
        break;
      }
      // No longer code is left to try, so the input is invalid. This also makes the length grow on
      // each pass, which ends the loop.
      if (e.len <= len) return -1;
      if (!get_bits(in, e.len - len, &bits)) return -1;
      val = (val << (e.len - len)) | bits;
      len = e.len;
      cur = static_cast<int>(pos);
    }
  }
  return 0;
}

// Codes are sorted shortest first, so the first one tells whether the table needs any bits.
int huffman_decode_int(cram_slice*, cram_coder* c, cram_block* in, char* out, int* count) {
  return c->u.huffman.codes[0].len == 0 ? huffman_decode_single(c, out, *count, E_INT)
                                        : huffman_decode(c, in, out, *count, E_INT);
}

int huffman_decode_char(cram_slice*, cram_coder* c, cram_block* in, char* out, int* count) {
  return c->u.huffman.codes[0].len == 0 ? huffman_decode_single(c, out, *count, E_BYTE)
                                        : huffman_decode(c, in, out, *count, E_BYTE);
}

// A table without symbols is legal in a file (writers emit one for a data
// series no record uses); only a value asked of it is an error.
int huffman_decode_empty(cram_slice*, cram_coder*, cram_block*, char*, int* count) {
  if (*count <= 0) return 0;
  fputs("Value decoded through a Huffman table without symbols\n", stderr);
  return -1;
}

// ------------------------------------------------------------ BYTE_ARRAY_LEN

void byte_array_len_free(cram_coder* c) {
  // Either part may be null when building stopped halfway; cram_free_codec accepts that.
  cram_free_codec(c->u.byte_array_len.len_codec);
  cram_free_codec(c->u.byte_array_len.val_codec);
  free(c);
}

int byte_array_len_decode(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count, bool to_block) {
  cram_coder* lc = c->u.byte_array_len.len_codec;
  cram_coder* vc = c->u.byte_array_len.val_codec;
  int32_t len = 0;
  int one = 1;
  if (!lc || !vc || lc->decode(s, lc, in, reinterpret_cast<char*>(&len), &one)) return -1;
  // Into a buffer, *count is the capacity and the length must fit it. A block grows as it is
  // appended to, so there only a negative length is refused.
  if (len < 0 || (!to_block && len > *count)) return -1;
  int n = len;
  // An empty array leaves the value coder alone, so its block need not even exist. n is a copy
  // because the coder may change its count.
  if (len && vc->decode(s, vc, in, out, &n)) return -1;
  *count = len;
  return 0;
}

int byte_array_len_decode_buffer(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count) {
  return byte_array_len_decode(s, c, in, out, count, false);
}

int byte_array_len_decode_block(cram_slice* s, cram_coder* c, cram_block* in, char* out, int* count) {
  return byte_array_len_decode(s, c, in, out, count, true);
}

// ------------------------------------------------------------------ builders

const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                              "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};

void refuse_kind(int32_t codec, int32_t kind) {
  fprintf(stderr, "Codec %s cannot decode values of type %d\n", kNames[codec], kind);
}

// Frees a half-built coder, if there is one, and returns null so that builders can report and
// leave in one statement.
cram_coder* malformed(cram_coder* c, const char* what) {
  fprintf(stderr, "Malformed %s header stream\n", what);
  cram_free_codec(c);
  return nullptr;
}

cram_coder* external_new(const unsigned char* data, int32_t size, int32_t kind) {
  int32_t id;
  int n = itf8_get(data, data + size, &id);
  // Parameter bytes left over after the id are as wrong as missing ones.
  if (n < 0 || n != size) return malformed(nullptr, "external");
  cram_coder* c = new_coder(E_EXTERNAL);
  if (!c) return nullptr;
  c->u.external.content_id = id;
  c->u.external.type = kind;
  c->decode = is_int_kind(kind) ? external_decode_int : kind == E_BYTE_ARRAY_BLOCK ? external_decode_block
                                                                                   : external_decode_bytes;
  return c;
}

cram_coder* byte_array_stop_new(const unsigned char* data, int32_t size, int32_t kind, int32_t version) {
  if (size < 1) return malformed(nullptr, "byte_array_stop");
  int32_t id;
  // Major version 1 stores the block id as four little-endian bytes after the stop byte, hence
  // size 5; later ones use ITF8. The bytes 9, 11, 0, 0, 0 mean stop byte 9 and id 11.
  if ((version >> 8) == 1) {
    if (size != 5) return malformed(nullptr, "byte_array_stop");
    id = static_cast<int32_t>(data[1] | (uint32_t{data[2]} << 8) | (uint32_t{data[3]} << 16) |
                              (uint32_t{data[4]} << 24));
  } else {
    int n = itf8_get(data + 1, data + size, &id);
    if (n < 0 || 1 + n != size) return malformed(nullptr, "byte_array_stop");
  }
  cram_coder* c = new_coder(E_BYTE_ARRAY_STOP);
  if (!c) return nullptr;
  c->u.byte_array_stop.stop = data[0];
  c->u.byte_array_stop.content_id = id;
  c->decode = kind == E_BYTE_ARRAY_BLOCK ? stop_decode_block : stop_decode_buffer;
  return c;
}

// Two ITF8 parameters filling the parameter bytes exactly.
bool two_itf8(const unsigned char* data, int32_t size, int32_t* a, int32_t* b) {
  const unsigned char* end = data + size;
  int n1 = itf8_get(data, end, a);
  if (n1 < 0) return false;
  int n2 = itf8_get(data + n1, end, b);
  return n2 >= 0 && n1 + n2 == size;
}

cram_coder* beta_new(const unsigned char* data, int32_t size, int32_t kind) {
  int32_t offset, nbits;
  // 32 bits is the most get_bits delivers.
  if (!two_itf8(data, size, &offset, &nbits) || nbits < 0 || nbits > 32) return malformed(nullptr, "beta");
  if (!is_int_kind(kind) && !is_byte_kind(kind)) {
    refuse_kind(E_BETA, kind);
    return nullptr;
  }
  cram_coder* c = new_coder(E_BETA);
  if (!c) return nullptr;
  c->u.beta.offset = offset;
  c->u.beta.nbits = nbits;
  c->decode = is_int_kind(kind) ? beta_decode_int : beta_decode_char;
  return c;
}

cram_coder* subexp_new(const unsigned char* data, int32_t size, int32_t kind) {
  int32_t offset, k;
  if (!two_itf8(data, size, &offset, &k) || k < 0 || k > 32) return malformed(nullptr, "subexp");
  if (!is_int_kind(kind)) {
    refuse_kind(E_SUBEXP, kind);
    return nullptr;
  }
  cram_coder* c = new_coder(E_SUBEXP);
  if (!c) return nullptr;
  c->u.subexp.offset = offset;
  c->u.subexp.k = k;
  c->decode = subexp_decode;
  return c;
}

cram_coder* gamma_new(const unsigned char* data, int32_t size, int32_t kind) {
  int32_t offset;
  int n = itf8_get(data, data + size, &offset);
  if (n < 0 || n != size) return malformed(nullptr, "gamma");
  if (!is_int_kind(kind)) {
    refuse_kind(E_GAMMA, kind);
    return nullptr;
  }
  cram_coder* c = new_coder(E_GAMMA);
  if (!c) return nullptr;
  c->u.gamma.offset = offset;
  c->decode = gamma_decode;
  return c;
}

// The parameters are a symbol count, the symbols, the count again and one code length per symbol.
// The codes themselves are not stored but derived from the lengths.
cram_coder* huffman_new(const unsigned char* data, int32_t size, int32_t kind) {
  const unsigned char* p = data;
  const unsigned char* end = data + size;
  int32_t ncodes;
  int n = itf8_get(p, end, &ncodes);
  // Each symbol and length takes at least a byte.
  if (n < 0 || ncodes < 0 || ncodes > size) return malformed(nullptr, "huffman");
  p += n;
  auto* codes = static_cast<cram_huffman_code*>(calloc(static_cast<size_t>(ncodes ? ncodes : 1),
                                                      sizeof(cram_huffman_code)));
  if (!codes) return nullptr;
  cram_coder* c = new_coder(E_HUFFMAN);
  if (!c) {
    free(codes);
    return nullptr;
  }
  // From here c owns the codes, so later failures need only free c.
  c->u.huffman.codes = codes;
  c->u.huffman.ncodes = ncodes;
  c->free = huffman_free;
  for (int i = 0; i < ncodes; i++) {
    if ((n = itf8_get(p, end, &codes[i].symbol)) < 0) return malformed(c, "huffman");
    p += n;
  }
  int32_t nlens;
  if ((n = itf8_get(p, end, &nlens)) < 0 || nlens != ncodes) return malformed(c, "huffman");
  p += n;
  int32_t max_len = 0;
  for (int i = 0; i < ncodes; i++) {
    if ((n = itf8_get(p, end, &codes[i].len)) < 0) return malformed(c, "huffman");
    p += n;
    // Canonical codes of more than 31 bits do not fit the decoder's words.
    if (codes[i].len < 0 || codes[i].len > 31) return malformed(c, "huffman");
    max_len = std::max(max_len, codes[i].len);
  }
  // A prefix code for n symbols needs no code longer than n - 1 bits, so 3 symbols allow at most
  // 2. A lone symbol must have length 0.
  if (p != end || (ncodes && max_len >= ncodes)) return malformed(c, "huffman");
  if (ncodes == 0) {
    c->decode = huffman_decode_empty;
    return c;
  }
  if (kind == E_BYTE_ARRAY_BLOCK) {
    refuse_kind(E_HUFFMAN, kind);
    cram_free_codec(c);
    return nullptr;
  }
  // Codes are handed out in this order, by length and then by symbol, so another order would give
  // symbols the wrong codes.
  std::sort(codes, codes + ncodes, [](const cram_huffman_code& a, const cram_huffman_code& b) {
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
  });
  // Canonical codes; p of a length = its first code - its first index.
  int64_t code = 0;
  int last_len = codes[0].len;
  int32_t p_len = 0;
  for (int i = 0; i < ncodes; i++) {
    // Adds one to the previous code and appends zeros when the length grows. Lengths 1, 2, 2 give
    // codes 0, 2, 3; p is 0 for the first and 2 - 1 = 1 for the other two.
    if (i > 0) code = (code + 1) << (codes[i].len - last_len);
    if (i == 0 || codes[i].len != last_len) p_len = static_cast<int32_t>(code - i);
    if (code > INT32_MAX) return malformed(c, "huffman");
    codes[i].code = static_cast<int32_t>(code);
    codes[i].p = p_len;
    last_len = codes[i].len;
  }
  c->decode = is_byte_kind(kind) ? huffman_decode_char : huffman_decode_int;
  return c;
}

// Holds two nested encodings, lengths first and then values, each written as codec, parameter size
// and parameters.
cram_coder* byte_array_len_new(const unsigned char* data, int32_t size, int32_t kind, int32_t version) {
  const unsigned char* p = data;
  const unsigned char* end = data + size;
  int32_t codec[2], len[2];
  const unsigned char* params[2];
  for (int i = 0; i < 2; i++) {
    int n;
    if ((n = itf8_get(p, end, &codec[i])) < 0) return malformed(nullptr, "byte_array_len");
    p += n;
    // p has not yet moved past the size field, so its n bytes are taken off the space that
    // remains.
    if ((n = itf8_get(p, end, &len[i])) < 0 || len[i] < 0 || len[i] > end - p - n)
      return malformed(nullptr, "byte_array_len");
    p += n;
    params[i] = p;
    p += len[i];
  }
  if (p != end) return malformed(nullptr, "byte_array_len");
  cram_coder* c = new_coder(E_BYTE_ARRAY_LEN);
  if (!c) return nullptr;
  c->free = byte_array_len_free;
  // Lengths are decoded as integers whatever the caller wants; only the value coder gets the
  // requested kind.
  c->u.byte_array_len.len_codec = cram_decoder_new(codec[0], params[0], len[0], E_INT, version);
  c->u.byte_array_len.val_codec = cram_decoder_new(codec[1], params[1], len[1], kind, version);
  if (!c->u.byte_array_len.len_codec || !c->u.byte_array_len.val_codec) {
    cram_free_codec(c);
    return nullptr;
  }
  c->decode = kind == E_BYTE_ARRAY_BLOCK ? byte_array_len_decode_block : byte_array_len_decode_buffer;
  return c;
}

}  // namespace

const char* cram_encoding_name(int32_t codec) { return codec >= 0 && codec <= 9 ? kNames[codec] : "?"; }

cram_coder* cram_decoder_new(int32_t codec, const unsigned char* data, int32_t size, int32_t kind, int32_t version) {
  // A negative size would put the end of the data before its start.
  if (size < 0) size = 0;
  switch (codec) {
    case E_EXTERNAL: return external_new(data, size, kind);
    case E_HUFFMAN: return huffman_new(data, size, kind);
    case E_BYTE_ARRAY_LEN: return byte_array_len_new(data, size, kind, version);
    case E_BYTE_ARRAY_STOP: return byte_array_stop_new(data, size, kind, version);
    case E_BETA: return beta_new(data, size, kind);
    case E_SUBEXP: return subexp_new(data, size, kind);
    case E_GAMMA: return gamma_new(data, size, kind);
    default:
      fprintf(stderr, "Unimplemented codec of type %s\n", codec >= 0 && codec <= 9 ? kNames[codec] : "(unknown)");
      return nullptr;
  }
}

void cram_free_codec(cram_coder* c) {
  if (c) c->free(c);
}

// Tells where a coder's data lies: a content id for an external block, -1 for the bit stream, -2
// when it reads nothing. A length and value pair returns the place of its lengths and puts that of
// its values in *id2.
int cram_coder_block_id(const cram_coder* c, int* id2) {
  if (id2) *id2 = -2;
  switch (c->codec) {
    case E_NULL: return -2;
    case E_EXTERNAL: return c->u.external.content_id;
    case E_BYTE_ARRAY_STOP: return c->u.byte_array_stop.content_id;
    // A table of one symbol has a code of length zero and so takes no bits.
    case E_HUFFMAN: return c->u.huffman.ncodes <= 1 ? -2 : -1;
    case E_GOLOMB:
    case E_BETA:
    case E_SUBEXP:
    case E_GOLOMB_RICE:
    case E_GAMMA: return -1;
    case E_BYTE_ARRAY_LEN: {
      const cram_coder* lc = c->u.byte_array_len.len_codec;
      const cram_coder* vc = c->u.byte_array_len.val_codec;
      if (id2 && vc) *id2 = cram_coder_block_id(vc, nullptr);
      return lc ? cram_coder_block_id(lc, nullptr) : -2;
    }
    default:
      fprintf(stderr, "Unknown codec type %d\n", c->codec);
      return -1;
  }
}

cram_block* cram_get_block_by_id(cram_slice* s, int32_t id) {
  if (!s) return nullptr;
  // For ids below 1024 the table's answer is final, even when it is null; other ids, or a slice
  // without the table, need the search below.
  if (s->block_by_id && id >= 0 && id < 1024) return s->block_by_id[id];
  if (!s->hdr || !s->block) return nullptr;
  for (int i = 0; i < s->hdr->num_blocks; i++) {
    cram_block* b = s->block[i];
    // Block ids are compared only among external blocks, and the first match wins.
    if (b && b->content_type == EXTERNAL && b->content_id == id) return b;
  }
  return nullptr;
}
