// Encoding instances of the codecs the writer uses: EXTERNAL, HUFFMAN,
// BETA, BYTE_ARRAY_STOP and BYTE_ARRAY_LEN, built from the data series'
// statistics, writing values into their output block, and storing their
// parameters into a compression header.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Appends the low n bits of val, most significant first, to the block's
// bit stream; a fresh byte starts zeroed. 0 or -1.
int put_bits(cram_block* b, uint32_t val, int n) {
  // An n of 0 writes nothing. At bit 7 of a fresh byte, val 5 with n 3 puts 101 on top: the byte
  // becomes 0xa0 and the next free bit is 4.
  for (int i = n - 1; i >= 0; --i) {
    if (b->byte >= b->uncomp_size) {
      if (block_grow(b, 1) != 0) return -1;
      // Bits are ORed in below, so whatever the grown memory held has to go first.
      b->data[b->byte] = 0;
      // The size takes in the partly filled byte at once, so no flush is needed after the last
      // value.
      b->uncomp_size = int32_t(b->byte + 1);
    }
    if ((val >> i) & 1) b->data[b->byte] |= uint8_t(1u << b->bit);
    if (--b->bit < 0) {
      b->bit = 7;
      b->byte++;
    }
  }
  return 0;
}

void free_enc_plain(cram_coder* c) { free(c); }

// Allocated as the decoders' instances are, so cram_free_codec frees both.
cram_coder* new_encoder(int32_t codec) {
  auto* c = static_cast<cram_coder*>(malloc(sizeof(cram_coder)));
  if (!c) return nullptr;
  // The malloc'd memory holds no object yet; this sets the members before any of them is assigned.
  new (c) cram_coder();
  c->codec = codec;
  // This suits a coder that owns no other memory; the Huffman and BYTE_ARRAY_LEN coders replace it
  // with functions that release what they own.
  c->free = free_enc_plain;
  return c;
}

// The stored parameters: prefix, codec id, size, then the bytes of `params`.
int store_params(cram_block* b, const char* prefix, int32_t codec, const cram_block& params) {
  const int64_t at = b->byte;
  // A null prefix leaves the name out, as len_store needs for the codecs nested in its parameters.
  if (prefix && block_append(b, prefix, strlen(prefix)) != 0) return -1;
  if (block_append_itf8(b, codec) < 0 || block_append_itf8(b, params.uncomp_size) < 0) return -1;
  if (params.uncomp_size && block_append(b, params.data, size_t(params.uncomp_size)) != 0) return -1;
  // The result is the number of bytes appended. Series "BF" as EXTERNAL with id 15 takes two for
  // the name and one each for codec, size and id, so 5.
  return int(b->byte - at);
}

// Scratch block on the stack for a codec's parameters. The destructor frees just the data, so
// early returns need no cleanup, and the block itself must not go to cram_free_block.
struct TmpBlock {
  cram_block b;
  ~TmpBlock() { free(b.data); }
};

// ------------------------------------------------------------------ EXTERNAL
int external_encode_int(cram_slice*, cram_coder* c, char* in, int) {
  // Writes one value whatever the count, so callers pass integers one at a time.
  return block_append_itf8(c->out, *reinterpret_cast<int32_t*>(in)) < 0 ? -1 : 0;
}
int external_encode_bytes(cram_slice*, cram_coder* c, char* in, int count) {
  // An empty value succeeds without touching the block.
  return count > 0 ? block_append(c->out, in, size_t(count)) : 0;
}
int external_store(cram_coder* c, cram_block* b, const char* prefix, int) {
  TmpBlock p;
  if (block_append_itf8(&p.b, c->u.external.content_id) < 0) return -1;
  return store_params(b, prefix, E_EXTERNAL, p.b);
}

// ---------------------------------------------------------------------- BETA
int beta_encode_int(cram_slice*, cram_coder* c, char* in, int count) {
  const auto* v = reinterpret_cast<const int32_t*>(in);
  // A failed value doesn't stop the loop; the failure is kept and returned at the end.
  int r = 0;
  for (int i = 0; i < count; ++i)
    if (put_bits(c->out, uint32_t(v[i] + c->u.beta.offset), c->u.beta.nbits) != 0) r = -1;
  return r;
}
int beta_encode_char(cram_slice*, cram_coder* c, char* in, int count) {
  // Read as unsigned, so that a byte over 127 isn't taken for a negative number before the offset
  // is added.
  const auto* v = reinterpret_cast<const unsigned char*>(in);
  int r = 0;
  for (int i = 0; i < count; ++i)
    if (put_bits(c->out, uint32_t(v[i] + c->u.beta.offset), c->u.beta.nbits) != 0) r = -1;
  return r;
}
int beta_store(cram_coder* c, cram_block* b, const char* prefix, int) {
  TmpBlock p;
  if (block_append_itf8(&p.b, c->u.beta.offset) < 0 || block_append_itf8(&p.b, c->u.beta.nbits) < 0) return -1;
  return store_params(b, prefix, E_BETA, p.b);
}

// ------------------------------------------------------------------- HUFFMAN
int huffman_put(cram_coder* c, int32_t sym) {
  const cram_huffman_code* codes = c->u.huffman.codes;
  int i = -1;
  // The table covers -1 to 127, shifted by one so that -1 lands in slot 0. Other symbols are
  // searched for one by one.
  if (sym >= -1 && sym < 128) {
    i = c->u.huffman.val2code[sym + 1];
  } else {
    for (int k = 0; k < c->u.huffman.ncodes; ++k)
      if (codes[k].symbol == sym) {
        i = k;
        break;
      }
  }
  // A symbol that was not counted when the codes were made has no code, so the write fails.
  if (i < 0 || codes[i].symbol != sym) return -1;
  return put_bits(c->out, uint32_t(codes[i].code), codes[i].len);
}
int huffman_encode_int(cram_slice*, cram_coder* c, char* in, int count) {
  const auto* v = reinterpret_cast<const int32_t*>(in);
  for (int i = 0; i < count; ++i)
    if (huffman_put(c, v[i]) != 0) return -1;
  return 0;
}
int huffman_encode_char(cram_slice*, cram_coder* c, char* in, int count) {
  const auto* v = reinterpret_cast<const unsigned char*>(in);
  for (int i = 0; i < count; ++i)
    if (huffman_put(c, v[i]) != 0) return -1;
  return 0;
}
int huffman_store(cram_coder* c, cram_block* b, const char* prefix, int) {
  TmpBlock p;
  // Symbols and lengths go as two arrays, each preceded by its count. The codes are left out
  // because they follow from the lengths in this order.
  const int n = c->u.huffman.ncodes;
  if (block_append_itf8(&p.b, n) < 0) return -1;
  for (int i = 0; i < n; ++i)
    if (block_append_itf8(&p.b, c->u.huffman.codes[i].symbol) < 0) return -1;
  if (block_append_itf8(&p.b, n) < 0) return -1;
  for (int i = 0; i < n; ++i)
    if (block_append_itf8(&p.b, c->u.huffman.codes[i].len) < 0) return -1;
  return store_params(b, prefix, E_HUFFMAN, p.b);
}
void huffman_free_enc(cram_coder* c) {
  free(c->u.huffman.codes);
  free(c);
}

// Builds the tree for the code lengths alone, then numbers the codes in order. Counts 5, 2 and 1
// for values 0, 1 and 2 give lengths 1, 2 and 2 and codes 0, 10 and 11. Null if nothing was
// counted, memory ran out or a code is too long.
cram_coder* huffman_encoder(const cram_stats* st, int32_t kind) {
  std::vector<int32_t> syms, counts;
  for (int32_t v = 0; v < 1024; ++v)
    if (st->freqs[v] > 0) {
      syms.push_back(v);
      counts.push_back(st->freqs[v]);
    }
  // These follow the values of the array. The index order settles ties between equal counts, so it
  // shapes the lengths.
  if (st->large)
    for (const auto& [v, n] : st->large->sorted()) {
      syms.push_back(v);
      counts.push_back(n);
    }
  const int nsym = int(syms.size());
  if (nsym == 0) return nullptr;
  // Merge the two smallest live nodes until one is left; of equal counts the
  // lowest index wins, a count equal to the smallest becomes the second.
  std::vector<int64_t> cnt(counts.begin(), counts.end());
  // Leaves have the indexes below nsym and merged nodes are appended behind them. A parent of -1
  // means not merged yet, and at the end marks the root.
  std::vector<int> parent(size_t(nsym), -1);
  std::vector<bool> live(size_t(nsym), true);
  for (;;) {
    int lo1 = -1, lo2 = -1;
    for (int i = 0; i < int(cnt.size()); ++i) {
      if (!live[size_t(i)]) continue;
      if (lo1 < 0 || cnt[size_t(i)] < cnt[size_t(lo1)]) {
        // The former smallest becomes the second smallest, so one pass finds both.
        lo2 = lo1;
        lo1 = i;
      } else if (lo2 < 0 || cnt[size_t(i)] < cnt[size_t(lo2)]) {
        lo2 = i;
      }
    }
    // The one node left is the root. A single symbol stops here on the first pass and keeps length
    // 0, so its values take no bits at all.
    if (lo2 < 0) break;
    const int n = int(cnt.size());
    cnt.push_back(cnt[size_t(lo1)] + cnt[size_t(lo2)]);
    parent.push_back(-1);
    live.push_back(true);
    parent[size_t(lo1)] = parent[size_t(lo2)] = n;
    live[size_t(lo1)] = live[size_t(lo2)] = false;
  }
  auto* codes = static_cast<cram_huffman_code*>(calloc(size_t(nsym), sizeof(cram_huffman_code)));
  if (!codes) return nullptr;
  for (int i = 0; i < nsym; ++i) {
    int len = 0;
    // The code length is the number of steps from the leaf up to the root.
    for (int k = parent[size_t(i)]; k >= 0; k = parent[size_t(k)]) ++len;
    codes[i].symbol = syms[size_t(i)];
    codes[i].len = len;
  }
  std::sort(codes, codes + nsym, [](const cram_huffman_code& a, const cram_huffman_code& b) {
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
  });
  // Canonical codes, as the decoder rebuilds them from the lengths.
  int64_t code = 0;
  for (int i = 0; i < nsym; ++i) {
    // The sort by length keeps the shift from being negative. After code 0 of length 1, the next
    // one of length 2 is (0 + 1) << 1 = 2, binary 10.
    if (i > 0) code = (code + 1) << (codes[i].len - codes[i - 1].len);
    if (codes[i].len > 31 || code > INT32_MAX) {
      free(codes);
      return nullptr;
    }
    codes[i].code = int32_t(code);
  }
  cram_coder* c = new_encoder(E_HUFFMAN);
  if (!c) {
    free(codes);
    return nullptr;
  }
  // The coder owns the table from here on, which is why its free function is replaced below.
  c->u.huffman.codes = codes;
  c->u.huffman.ncodes = nsym;
  // Slots left at -1 are what huffman_put takes as "no code".
  for (int i = 0; i < 129; ++i) c->u.huffman.val2code[i] = -1;
  for (int i = 0; i < nsym; ++i)
    if (codes[i].symbol >= -1 && codes[i].symbol < 128) c->u.huffman.val2code[codes[i].symbol + 1] = i;
  c->free = huffman_free_enc;
  // The kind decides whether input is read as bytes or as int32_t, so it has to match what callers
  // pass to encode.
  c->encode = (kind == E_BYTE || kind == E_BYTE_ARRAY) ? huffman_encode_char : huffman_encode_int;
  c->store = huffman_store;
  return c;
}

// ----------------------------------------------------------- BYTE_ARRAY_STOP
int stop_encode(cram_slice*, cram_coder* c, char* in, int count) {
  if (count > 0 && block_append(c->out, in, size_t(count)) != 0) return -1;
  // The stop byte follows an empty value too. A value must not contain it, or a reader would end
  // the value there.
  return block_append(c->out, &c->u.byte_array_stop.stop, 1);
}
int stop_store(cram_coder* c, cram_block* b, const char* prefix, int version) {
  TmpBlock p;
  if (block_append(&p.b, &c->u.byte_array_stop.stop, 1) != 0) return -1;
  const int32_t id = c->u.byte_array_stop.content_id;
  // Major version 1 takes the id as a fixed 32-bit integer, the others as ITF8.
  if ((version >> 8) == 1 ? block_append_int32(&p.b, id) != 0 : block_append_itf8(&p.b, id) < 0) return -1;
  return store_params(b, prefix, E_BYTE_ARRAY_STOP, p.b);
}

// ------------------------------------------------------------ BYTE_ARRAY_LEN
int len_encode(cram_slice* s, cram_coder* c, char* in, int count) {
  cram_coder* l = c->u.byte_array_len.len_codec;
  cram_coder* v = c->u.byte_array_len.val_codec;
  int32_t n = count;
  // Joined with | so that neither part is skipped when the other fails; a failure in either makes
  // the result nonzero. A count of 0 still writes its length.
  return l->encode(s, l, reinterpret_cast<char*>(&n), 1) | v->encode(s, v, in, count);
}
int len_store(cram_coder* c, cram_block* b, const char* prefix, int version) {
  TmpBlock p;
  // The nested codecs are stored whole, id and size included, and together form this codec's
  // parameters.
  if (c->u.byte_array_len.len_codec->store(c->u.byte_array_len.len_codec, &p.b, nullptr, version) < 0 ||
      c->u.byte_array_len.val_codec->store(c->u.byte_array_len.val_codec, &p.b, nullptr, version) < 0)
    return -1;
  return store_params(b, prefix, E_BYTE_ARRAY_LEN, p.b);
}
void len_free(cram_coder* c) {
  cram_free_codec(c->u.byte_array_len.len_codec);
  cram_free_codec(c->u.byte_array_len.val_codec);
  free(c);
}

}  // namespace

// What params points to depends on the codec: a content id for EXTERNAL, low and high int32_t for
// BETA, a parameter struct for the BYTE_ARRAY codecs; HUFFMAN ignores it. The values are copied,
// so the caller's may be locals. The caller owns the result and must set its out block before
// encoding.
cram_coder* cram_encoder_new(int32_t codec, const cram_stats* st, int32_t kind, const void* params,
                             int32_t version) {
  if (st && st->nvals == 0) return nullptr;
  switch (codec) {
    case E_EXTERNAL: {
      if (!params || kind < E_INT || kind > E_BYTE_ARRAY) break;
      cram_coder* c = new_encoder(E_EXTERNAL);
      if (!c) return nullptr;
      c->u.external.content_id = *static_cast<const int32_t*>(params);
      c->u.external.type = kind;
      c->encode = (kind == E_INT || kind == E_LONG) ? external_encode_int : external_encode_bytes;
      c->store = external_store;
      return c;
    }
    case E_BETA: {
      // Given params win over the counts. With neither, the range stays 0 to 0 and values take no
      // bits.
      int32_t lo = 0, hi = 0;
      if (params) {
        lo = static_cast<const int32_t*>(params)[0];
        hi = static_cast<const int32_t*>(params)[1];
      } else if (st) {
        bool any = false;
        auto see = [&](int32_t v) {
          lo = any ? std::min(lo, v) : v;
          hi = any ? std::max(hi, v) : v;
          any = true;
        };
        for (int32_t v = 0; v < 1024; ++v)
          if (st->freqs[v]) see(v);
        if (st->large) st->large->each([&](int32_t v, int32_t) { see(v); });
      }
      if (hi < lo) return nullptr;
      cram_coder* c = new_encoder(E_BETA);
      if (!c) return nullptr;
      c->u.beta.offset = -lo;
      int bits = 0;
      // Counts the bits of the largest stored value: 0 to 1000 needs 10, a single value 0. The
      // subtraction is done in 64 bits because the span can exceed an int32_t.
      for (uint32_t span = uint32_t(int64_t(hi) - lo); span; span >>= 1) ++bits;
      c->u.beta.nbits = bits;
      c->encode = kind == E_INT ? beta_encode_int : beta_encode_char;
      c->store = beta_store;
      return c;
    }
    case E_HUFFMAN:
      if (!st) return nullptr;
      return huffman_encoder(st, kind);
    case E_BYTE_ARRAY_STOP: {
      if (!params) break;
      const auto* p = static_cast<const cram_byte_array_stop_params*>(params);
      cram_coder* c = new_encoder(E_BYTE_ARRAY_STOP);
      if (!c) return nullptr;
      c->u.byte_array_stop.stop = p->stop;
      c->u.byte_array_stop.content_id = p->content_id;
      c->encode = stop_encode;
      c->store = stop_store;
      return c;
    }
    case E_BYTE_ARRAY_LEN: {
      if (!params) break;
      const auto* p = static_cast<const cram_byte_array_len_params*>(params);
      // The counts describe the lengths, so the value codec gets none; HUFFMAN, which needs
      // counts, can't be used for it.
      cram_coder* l = cram_encoder_new(p->len_codec, st, E_INT, p->len_params, version);
      cram_coder* v = cram_encoder_new(p->val_codec, nullptr, E_BYTE_ARRAY, p->val_params, version);
      cram_coder* c = l && v ? new_encoder(E_BYTE_ARRAY_LEN) : nullptr;
      if (!c) {
        // No coder owns the parts yet, so whichever was made has to be released here.
        cram_free_codec(l);
        cram_free_codec(v);
        return nullptr;
      }
      c->u.byte_array_len.len_codec = l;
      c->u.byte_array_len.val_codec = v;
      c->encode = len_encode;
      c->store = len_store;
      c->free = len_free;
      return c;
    }
    default:
      break;
  }
  fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
  return nullptr;
}
