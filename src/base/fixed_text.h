// Text built in a fixed buffer with no allocation, no locale and none of
// the C library's formatting, so a signal handler may build its lines with
// it (snprintf is not async-signal-safe).
#pragma once

#include <cstddef>

// Appends to `size` bytes at `buf`, always NUL-terminated; what does not
// fit is dropped.
struct FixedText {
  char* buf;
  size_t size;
  size_t n = 0;
  FixedText(char* b, size_t s) : buf(b), size(s) { buf[0] = '\0'; }
  FixedText& operator<<(const char* s) {
    while (s && *s && n + 1 < size) buf[n++] = *s++;
    buf[n] = '\0';
    return *this;
  }
  FixedText& number(unsigned long long v) {
    char digits[24];
    int d = 0;
    do {
      digits[d++] = char('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (d > 0 && n + 1 < size) buf[n++] = digits[--d];
    buf[n] = '\0';
    return *this;
  }
  // At least `width` digits, zeros first.
  FixedText& hex(unsigned long long v, int width = 0) {
    char digits[20];
    int d = 0;
    do {
      digits[d++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v > 0 || d < width);
    while (d > 0 && n + 1 < size) buf[n++] = digits[--d];
    buf[n] = '\0';
    return *this;
  }
};
