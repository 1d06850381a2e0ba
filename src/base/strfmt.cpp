/*
 * Formats into a stack buffer and prints a second time, at the exact length, only when the text
 * exceeds 511 bytes.
 */
#include "base/strfmt.h"

#include <cstdio>

namespace qv {

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The first pass uses up the copy, which leaves ap intact for the second.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace qv
