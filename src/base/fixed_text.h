// Text built in a fixed buffer with no allocation, no locale and none of
// the C library's formatting, so a signal handler may build its lines with
// it (snprintf is not async-signal-safe).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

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

// Writes `n` bytes of `text` on descriptor 2, through no buffer, however
// many calls it takes; what cannot be written is dropped. A signal
// handler's lines go out by it.
inline void write_stderr(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}
inline void write_stderr(const char* text) { write_stderr(text, std::strlen(text)); }
inline void write_stderr(const FixedText& t) { write_stderr(t.buf, t.n); }
