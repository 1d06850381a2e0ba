// The state arithmetic of a byte-renormalising rANS coder with 12-bit
// frequencies and a 32-bit state kept in [1 << 23, 1 << 31). The encoder
// writes bytes downwards from the end of its buffer; the decoder reads them
// upwards and refuses to read past the end it is given.
#pragma once

#include <cstdint>

namespace rans_byte {

constexpr uint32_t kLower = 1u << 23;  // lower bound of a normalised state
constexpr int kScaleBits = 12;
constexpr uint32_t kScale = 1u << kScaleBits;

// One symbol as the encoder needs it: one multiplication by a reciprocal and
// shifts in place of a division per step.
struct EncSymbol {
  uint32_t x_max;      // the state must be below this before the step
  uint32_t rcp_freq;   // fixed-point reciprocal of the frequency
  uint32_t bias;
  uint16_t cmpl_freq;  // kScale - frequency
  uint16_t rcp_shift;
};

inline void enc_symbol_init(EncSymbol* s, uint32_t start, uint32_t freq) {
  s->x_max = ((kLower >> kScaleBits) << 8) * freq;
  s->cmpl_freq = static_cast<uint16_t>(kScale - freq);
  if (freq < 2) {
    // freq 1: the all-ones reciprocal with shift 32 gives q = x - 1, so the
    // step yields x * kScale + start as it must.
    s->rcp_freq = ~0u;
    s->rcp_shift = 0;
    s->bias = start + kScale - 1;
  } else {
    uint32_t shift = 0;
    while (freq > (1u << shift)) shift++;
    s->rcp_freq = static_cast<uint32_t>(((1ull << (shift + 31)) + freq - 1) / freq);
    s->rcp_shift = static_cast<uint16_t>(shift - 1);
    s->bias = start;
  }
  s->rcp_shift = static_cast<uint16_t>(s->rcp_shift + 32);
}

inline void enc_put(uint32_t* r, uint8_t** pptr, const EncSymbol* sym) {
  uint32_t x = *r;
  if (x >= sym->x_max) {
    uint8_t* p = *pptr;
    do {
      *--p = static_cast<uint8_t>(x & 0xff);
      x >>= 8;
    } while (x >= sym->x_max);
    *pptr = p;
  }
  uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * sym->rcp_freq) >> sym->rcp_shift);
  *r = x + sym->bias + q * sym->cmpl_freq;
}

inline void enc_flush(uint32_t r, uint8_t** pptr) {
  uint8_t* p = *pptr - 4;
  p[0] = static_cast<uint8_t>(r);
  p[1] = static_cast<uint8_t>(r >> 8);
  p[2] = static_cast<uint8_t>(r >> 16);
  p[3] = static_cast<uint8_t>(r >> 24);
  *pptr = p;
}

// Reads the initial state; false when fewer than 4 bytes remain.
inline bool dec_init(uint32_t* r, const uint8_t** pptr, const uint8_t* end) {
  const uint8_t* p = *pptr;
  if (end - p < 4) return false;
  *r = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  *pptr = p + 4;
  return true;
}

// One decoding step followed by renormalisation; false when the state needs
// bytes beyond end.
inline bool dec_advance(uint32_t* r, const uint8_t** pptr, const uint8_t* end, uint32_t start, uint32_t freq) {
  uint32_t x = *r;
  x = freq * (x >> kScaleBits) + (x & (kScale - 1)) - start;
  if (x < kLower) {
    const uint8_t* p = *pptr;
    do {
      if (p >= end) return false;
      x = (x << 8) | *p++;
    } while (x < kLower);
    *pptr = p;
  }
  *r = x;
  return true;
}

// The same step for the fast path, where the caller has made sure that 2
// bytes per state remain: a state at or above kLower never needs more than 2
// bytes after a step (it keeps at least 11 bits), and a malformed state that
// would need more is left small (its output is garbage, its reads bounded).
inline void dec_advance_fast(uint32_t* r, const uint8_t** pptr, uint32_t freq, uint32_t bias) {
  uint32_t x = freq * (*r >> kScaleBits) + bias;
  // Without branches: whether a state takes a byte is data, not a pattern
  // the processor can predict.
  const uint8_t* p = *pptr;
  bool c = x < kLower;
  x = c ? (x << 8) | p[0] : x;
  p += c;
  c = x < kLower;
  x = c ? (x << 8) | p[0] : x;
  p += c;
  *pptr = p;
  *r = x;
}

}  // namespace rans_byte
