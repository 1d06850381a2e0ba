#include "readdata/cram/rANS_static.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/cram/rANS_byte.h"

using namespace rans_byte;

namespace {

constexpr uint32_t kHeader = 9;
constexpr uint32_t kTableRoom = 257 * 257 * 3;

uint32_t get_u32(const unsigned char* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put_u32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The encoders write the coded bytes downwards from the end of this room and
// then move them down behind the table.
size_t out_room(uint32_t in_len) { return static_cast<size_t>(1.05 * in_len + kTableRoom + kHeader); }

// The order-1 encoder's tables, kept per thread: allocating and zeroing
// 1.25 MB for every block cost more than coding a small one. Counts are left
// zero after each use (only the rows used are cleared).
struct O1Tables {
  uint32_t count[256 * 256];
  EncSymbol syms[256 * 256];
};

struct FreeTables {
  void operator()(O1Tables* p) const { free(p); }
};

O1Tables* thread_o1_tables() {
  thread_local std::unique_ptr<O1Tables, FreeTables> t;
  if (!t) {
    t.reset(static_cast<O1Tables*>(calloc(1, sizeof(O1Tables))));
    // calloc'd memory is a valid O1Tables: both arrays are trivial types.
  }
  return t.get();
}

// Runs a *_to encoder into a fresh malloc'd buffer of the full room.
template <class Enc>
unsigned char* to_malloced(const unsigned char* in, uint32_t in_len, uint32_t* out_len, Enc enc) {
  if (!in_len) return nullptr;
  auto* out = static_cast<unsigned char*>(malloc(out_room(in_len)));
  if (!out) return nullptr;
  size_t n = enc(in, in_len, out);
  if (!n) {
    free(out);
    return nullptr;
  }
  *out_len = static_cast<uint32_t>(n);
  return out;
}

// A frequency below 128 takes one byte, otherwise two with the top bit set.
unsigned char* put_freq(unsigned char* cp, uint32_t f) {
  if (f < 128) {
    *cp++ = static_cast<unsigned char>(f);
  } else {
    *cp++ = static_cast<unsigned char>(0x80 | (f >> 8));
    *cp++ = static_cast<unsigned char>(f & 0xff);
  }
  return cp;
}

// Writes the symbols j with present[j] in increasing order; a symbol that
// follows a present one carries the number of further present symbols, which
// are then left implicit. `each` writes what follows each symbol.
template <class Present, class Each>
unsigned char* put_symbol_list(unsigned char* cp, Present present, Each each) {
  int rle = 0;
  for (int j = 0; j < 256; j++) {
    if (!present(j)) continue;
    if (rle) {
      rle--;
    } else {
      *cp++ = static_cast<unsigned char>(j);
      if (j && present(j - 1)) {
        for (rle = j + 1; rle < 256 && present(rle); rle++) {
        }
        rle -= j + 1;
        *cp++ = static_cast<unsigned char>(rle);
      }
    }
    cp = each(cp, j);
  }
  *cp++ = 0;
  return cp;
}

// Scales counts to frequencies summing to 4095, order-0 style.
void normalise_o0(const uint32_t* count, uint32_t n, uint32_t* freq) {
  uint64_t tr = ((uint64_t{1} << 43) / n) + ((uint64_t{1} << 30) / n);
  uint32_t max = 0, m = 0;
  int64_t sum = 0;
  for (int j = 0; j < 256; j++) {
    freq[j] = 0;
    if (!count[j]) continue;
    if (count[j] > max) max = count[j], m = static_cast<uint32_t>(j);
    uint32_t f = static_cast<uint32_t>((count[j] * tr) >> 31);
    freq[j] = f ? f : 1;
    sum += freq[j];
  }
  freq[m] = static_cast<uint32_t>(static_cast<int64_t>(freq[m]) + 4095 - sum);
}

void normalise_o1(const uint32_t* count, uint32_t total, uint32_t* freq) {
  double p = 4096.0 / total;
  uint32_t max = 0, m = 0;
  int64_t sum = 0;
  for (int j = 0; j < 256; j++) {
    freq[j] = 0;
    if (!count[j]) continue;
    if (count[j] > max) max = count[j], m = static_cast<uint32_t>(j);
    uint32_t f = static_cast<uint32_t>(p * count[j]);
    freq[j] = f ? f : 1;
    sum += freq[j];
  }
  freq[m] = static_cast<uint32_t>(static_cast<int64_t>(freq[m]) + 4095 - sum);
}

// Finishes a stream whose table ends at `table_end` and whose coded bytes
// start at `ptr` and end at out + room.
size_t finish(unsigned char* out, unsigned char* table_end, unsigned char* ptr, size_t room, int order,
              uint32_t in_len) {
  size_t coded = static_cast<size_t>(out + room - ptr);
  memmove(table_end, ptr, coded);
  size_t total = static_cast<size_t>(table_end - out) + coded;
  out[0] = static_cast<unsigned char>(order);
  put_u32(out + 1, static_cast<uint32_t>(total - kHeader));
  put_u32(out + 5, in_len);
  return total;
}

// ------------------------------------------------------------ decoding tables

// Reads one frequency (one byte, or two when the first has its top bit set).
bool get_freq(const unsigned char*& cp, const unsigned char* end, uint32_t* f) {
  if (cp >= end) return false;
  uint32_t v = *cp++;
  if (v >= 128) {
    if (cp >= end) return false;
    v = ((v & 0x7f) << 8) | *cp++;
  }
  *f = v;
  return true;
}

// Walks a run-length symbol list, calling each(sym) for every symbol listed;
// false when the list runs past end, names a symbol above 255, or each fails.
template <class Each>
bool get_symbol_list(const unsigned char*& cp, const unsigned char* end, Each each) {
  if (cp >= end) return false;
  int sym = *cp++;
  int last = sym;
  int rle = 0;
  do {
    if (!each(sym)) return false;
    if (rle > 0) {
      rle--;
      sym++;
      if (sym > 255) return false;
    } else {
      if (cp >= end) return false;
      sym = *cp++;
      if (sym == last + 1) {
        if (cp >= end) return false;
        rle = *cp++;
      }
    }
    last = sym;
  } while (sym != 0);
  return true;
}

struct DecSym {
  uint16_t start;
  uint16_t freq;
};

// One model: a start and frequency per symbol and the slot-to-symbol table.
// Fills slots [total, total + f) with sym once the new total is checked.
bool add_symbol(DecSym* syms, uint8_t* lut, uint32_t* total, int sym, uint32_t f, uint32_t limit) {
  uint32_t start = *total;
  if (start > 65536 || f > 65536 - start || start + f > limit) return false;
  syms[sym].start = static_cast<uint16_t>(start);
  syms[sym].freq = static_cast<uint16_t>(f);  // 4096 only with start 0, stored below
  if (f == 4096) syms[sym].freq = 0;          // kept as 0 and read back as 4096
  memset(lut + start, sym, f);
  *total = start + f;
  return true;
}

inline uint32_t freq_of(const DecSym& s) { return s.freq ? s.freq : 4096u; }

// Most symbols that the bytes from cp to end can code when no frequency
// reaches 4096: a step leaves a normalised state at most x - x / 4096, so it
// costs at least log2(4097 / 4096) bits (1 / 2842 of a bit) of the 32 bits
// per state and 8 bits per byte, and a step on a state below the bound reads
// a byte. A stream declaring more is malformed; this refuses it before the
// output is allocated.
bool plausible_size(uint32_t n, const unsigned char* cp, const unsigned char* end) {
  uint64_t bytes = static_cast<uint64_t>(end - cp);
  return n <= bytes + bytes * 8 * 2842 + 16;
}

}  // namespace

int64_t rans_declared_size(const unsigned char* in, uint32_t in_len) {
  if (in_len < kHeader) return -1;
  return get_u32(in + 5);
}

// ------------------------------------------------------------------ order 0

size_t rans_compress_O0_to(const unsigned char* in, uint32_t in_len, unsigned char* out) {
  if (!in_len) return 0;
  size_t room = out_room(in_len);
  uint32_t count[256] = {};
  for (uint32_t i = 0; i < in_len; i++) count[in[i]]++;
  uint32_t freq[256];
  normalise_o0(count, in_len, freq);

  EncSymbol syms[256];
  uint32_t start = 0;
  unsigned char* table_end = put_symbol_list(out + kHeader, [&](int j) { return freq[j] != 0; },
                                             [&](unsigned char* cp, int j) {
                                               enc_symbol_init(&syms[j], start, freq[j]);
                                               start += freq[j];
                                               return put_freq(cp, freq[j]);
                                             });
  uint32_t r[4] = {kLower, kLower, kLower, kLower};
  uint8_t* ptr = out + room;
  uint32_t i = in_len;
  // The bytes past the last multiple of 4 first, each with its own state.
  switch (i & 3) {
    case 3: enc_put(&r[2], &ptr, &syms[in[i - 1]]); [[fallthrough]];
    case 2: enc_put(&r[1], &ptr, &syms[in[(i & ~3u) + 1]]); [[fallthrough]];
    case 1: enc_put(&r[0], &ptr, &syms[in[i & ~3u]]); [[fallthrough]];
    case 0: break;
  }
  for (i &= ~3u; i > 0; i -= 4) {
    enc_put(&r[3], &ptr, &syms[in[i - 1]]);
    enc_put(&r[2], &ptr, &syms[in[i - 2]]);
    enc_put(&r[1], &ptr, &syms[in[i - 3]]);
    enc_put(&r[0], &ptr, &syms[in[i - 4]]);
  }
  for (int j = 3; j >= 0; j--) enc_flush(r[j], &ptr);
  return finish(out, table_end, ptr, room, 0, in_len);
}

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t in_len, uint32_t* out_len) {
  return to_malloced(in, in_len, out_len, rans_compress_O0_to);
}

unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t in_len, uint32_t* out_len) {
  if (in_len < kHeader || in[0] != 0) return nullptr;
  if (get_u32(in + 1) != in_len - kHeader) return nullptr;
  uint32_t n = get_u32(in + 5);
  const unsigned char* cp = in + kHeader;
  const unsigned char* end = in + in_len;

  DecSym syms[256] = {};
  uint8_t lut[kScale];
  memset(lut, 0, sizeof lut);
  uint32_t total = 0;
  bool ok = get_symbol_list(cp, end, [&](int sym) {
    uint32_t f;
    return get_freq(cp, end, &f) && add_symbol(syms, lut, &total, sym, f, kScale - 1);
  });
  if (!ok || !plausible_size(n, cp, end)) return nullptr;

  // One entry per slot: its symbol, frequency and (slot - start), so that a
  // step costs one table load. Slots past the total keep frequency 0.
  struct Slot {
    uint16_t freq;
    uint16_t bias;
    uint8_t sym;
  };
  Slot slots[kScale];
  for (uint32_t m = 0; m < kScale; m++) {
    const DecSym& d = syms[lut[m]];
    bool used = m < total;
    slots[m] = {static_cast<uint16_t>(used ? d.freq : 0), static_cast<uint16_t>(used ? m - d.start : 0), lut[m]};
  }

  uint32_t r[4];
  for (int j = 0; j < 4; j++)
    if (!dec_init(&r[j], &cp, end)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(malloc(n ? n : 1));
  if (!out) return nullptr;
  uint32_t n4 = n & ~3u;
  uint32_t i = 0;
  // Fast path while every state can take its 2 bytes.
  for (; i < n4 && end - cp >= 8; i += 4) {
    for (int j = 0; j < 4; j++) {
      const Slot& e = slots[r[j] & (kScale - 1)];
      out[i + j] = e.sym;
      dec_advance_fast(&r[j], &cp, e.freq, e.bias);
    }
  }
  for (; i < n; i++) {
    int j = static_cast<int>(i & 3);
    const Slot& e = slots[r[j] & (kScale - 1)];
    out[i] = e.sym;
    if (!dec_advance(&r[j], &cp, end, (r[j] & (kScale - 1)) - e.bias, e.freq)) goto fail;
  }
  *out_len = n;
  return out;
fail:
  free(out);
  return nullptr;
}

// ------------------------------------------------------------------ order 1

size_t rans_compress_O1_to(const unsigned char* in, uint32_t in_len, unsigned char* out) {
  if (in_len < 4) return rans_compress_O0_to(in, in_len, out);
  size_t room = out_room(in_len);
  O1Tables* t = thread_o1_tables();
  if (!t) return 0;
  uint32_t* count = t->count;
  EncSymbol* syms = t->syms;
  uint32_t totals[256] = {};
  unsigned last = 0;
  for (uint32_t i = 0; i < in_len; i++) {
    count[last * 256 + in[i]]++;
    totals[last]++;
    last = in[i];
  }
  uint32_t q = in_len >> 2;
  count[in[q]]++;
  count[in[2 * q]]++;
  count[in[3 * q]]++;
  totals[0] += 3;

  uint32_t freq[256];
  unsigned char* table_end = put_symbol_list(out + kHeader, [&](int c) { return totals[c] != 0; },
                                             [&](unsigned char* cp, int c) {
                                               uint32_t* row = &count[c * 256];
                                               normalise_o1(row, totals[c], freq);
                                               // The row is spent: leave it zero for the next block.
                                               memset(row, 0, 256 * sizeof(uint32_t));
                                               uint32_t start = 0;
                                               return put_symbol_list(cp, [&](int j) { return freq[j] != 0; },
                                                                      [&](unsigned char* p, int j) {
                                                                        enc_symbol_init(&syms[c * 256 + j], start, freq[j]);
                                                                        start += freq[j];
                                                                        return put_freq(p, freq[j]);
                                                                      });
                                             });
  uint32_t r[4] = {kLower, kLower, kLower, kLower};
  uint8_t* ptr = out + room;
  // The tail past 4 * q belongs to the fourth state, decoded after the rest.
  for (uint32_t i = in_len - 1; i >= 4 * q; i--) enc_put(&r[3], &ptr, &syms[in[i - 1] * 256 + in[i]]);
  const unsigned char* in1 = in + q;
  const unsigned char* in2 = in + 2 * q;
  const unsigned char* in3 = in + 3 * q;
  for (uint32_t i = q - 1; i > 0; i--) {
    enc_put(&r[3], &ptr, &syms[in3[i - 1] * 256 + in3[i]]);
    enc_put(&r[2], &ptr, &syms[in2[i - 1] * 256 + in2[i]]);
    enc_put(&r[1], &ptr, &syms[in1[i - 1] * 256 + in1[i]]);
    enc_put(&r[0], &ptr, &syms[in[i - 1] * 256 + in[i]]);
  }
  // Each state's first byte has context 0.
  enc_put(&r[3], &ptr, &syms[in3[0]]);
  enc_put(&r[2], &ptr, &syms[in2[0]]);
  enc_put(&r[1], &ptr, &syms[in1[0]]);
  enc_put(&r[0], &ptr, &syms[in[0]]);
  for (int j = 3; j >= 0; j--) enc_flush(r[j], &ptr);
  return finish(out, table_end, ptr, room, 1, in_len);
}

unsigned char* rans_compress_O1(const unsigned char* in, uint32_t in_len, uint32_t* out_len) {
  return to_malloced(in, in_len, out_len, rans_compress_O1_to);
}

unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t in_len, uint32_t* out_len) {
  if (in_len < kHeader || in[0] != 1) return nullptr;
  if (get_u32(in + 1) != in_len - kHeader) return nullptr;
  uint32_t n = get_u32(in + 5);
  const unsigned char* cp = in + kHeader;
  const unsigned char* end = in + in_len;

  // One model per context the table lists, made when it is first listed.
  struct Model {
    uint8_t lut[kScale];
    DecSym syms[256];
  };
  Model* models[256] = {};
  struct Free {
    Model** m;
    ~Free() {
      for (int i = 0; i < 256; i++) free(m[i]);
    }
  } freer{models};

  bool full_symbol = false;
  bool ok = get_symbol_list(cp, end, [&](int ctx) {
    if (!models[ctx]) {
      models[ctx] = static_cast<Model*>(malloc(sizeof(Model)));
      if (!models[ctx]) return false;
    }
    // A context listed twice starts its model again.
    Model* md = models[ctx];
    memset(md, 0, sizeof(Model));
    uint32_t total = 0;
    return get_symbol_list(cp, end, [&](int sym) {
      uint32_t f;
      if (!get_freq(cp, end, &f)) return false;
      if (f == 0) f = 4096;
      full_symbol |= f == kScale;
      return add_symbol(md->syms, md->lut, &total, sym, f, kScale);
    });
  });
  // A symbol of frequency 4096 costs nothing, so only then is any size
  // possible.
  if (!ok || (!full_symbol && !plausible_size(n, cp, end))) return nullptr;

  uint32_t r[4];
  for (int j = 0; j < 4; j++)
    if (!dec_init(&r[j], &cp, end)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(malloc(n ? n : 1));
  if (!out) return nullptr;
  uint32_t q = n >> 2;
  unsigned ctx[4] = {0, 0, 0, 0};
  uint32_t i = 0;
  // Fast path while every state can take its 2 bytes.
  for (; i < q && end - cp >= 8; i++) {
    for (int j = 0; j < 4; j++) {
      const Model* md = models[ctx[j]];
      if (!md) goto fail;
      uint32_t m = r[j] & (kScale - 1);
      uint8_t s = md->lut[m];
      out[i + static_cast<uint32_t>(j) * q] = s;
      const DecSym& d = md->syms[s];
      dec_advance_fast(&r[j], &cp, freq_of(d), m - d.start);
      ctx[j] = s;
    }
  }
  for (; i < q; i++) {
    for (int j = 0; j < 4; j++) {
      const Model* md = models[ctx[j]];
      if (!md) goto fail;
      uint8_t s = md->lut[r[j] & (kScale - 1)];
      out[i + static_cast<uint32_t>(j) * q] = s;
      const DecSym& d = md->syms[s];
      if (!dec_advance(&r[j], &cp, end, d.start, freq_of(d))) goto fail;
      ctx[j] = s;
    }
  }
  for (uint32_t i = 4 * q; i < n; i++) {
    const Model* md = models[ctx[3]];
    if (!md) goto fail;
    uint8_t s = md->lut[r[3] & (kScale - 1)];
    out[i] = s;
    const DecSym& d = md->syms[s];
    if (!dec_advance(&r[3], &cp, end, d.start, freq_of(d))) goto fail;
    ctx[3] = s;
  }
  *out_len = n;
  return out;
fail:
  free(out);
  return nullptr;
}

unsigned char* rans_compress_by_order(const unsigned char* in, uint32_t in_len, uint32_t* out_len, int order) {
  return order ? rans_compress_O1(in, in_len, out_len) : rans_compress_O0(in, in_len, out_len);
}

size_t rans_compress_bound(uint32_t in_len) { return out_room(in_len); }

size_t rans_compress_to(const unsigned char* in, uint32_t in_len, unsigned char* out, int order) {
  return order ? rans_compress_O1_to(in, in_len, out) : rans_compress_O0_to(in, in_len, out);
}

unsigned char* rans_uncompress_by_order(const unsigned char* in, uint32_t in_len, uint32_t* out_len) {
  if (in_len < kHeader) return nullptr;
  return in[0] ? rans_uncompress_O1(in, in_len, out_len) : rans_uncompress_O0(in, in_len, out_len);
}
