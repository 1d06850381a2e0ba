#include "readdata/cram/cram_text_buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `need` bytes (text and terminator): once need reaches the
// capacity, the capacity becomes the smallest power of two greater than need.
int reserve(TextBuffer* b, size_t need) {
  if (need < b->capacity) return 0;
  // The smallest power of two greater than need.
  if (need >= (SIZE_MAX >> 1) + 1) return -1;
  size_t cap = 1;
  while (cap <= need) cap <<= 1;
  char* grown = static_cast<char*>(std::realloc(b->bytes, cap));
  if (!grown) return -1;
  b->bytes = grown;
  b->capacity = cap;
  return 0;
}

}  // namespace

int text_buffer_append(TextBuffer* b, const char* data, size_t k) {
  if (k > SIZE_MAX - 1 - b->length) return -1;
  if (reserve(b, b->length + k + 1) < 0) return -1;
  if (k) std::memcpy(b->bytes + b->length, data, k);
  b->length += k;
  b->bytes[b->length] = '\0';
  return 0;
}

int text_buffer_vprintf(TextBuffer* b, const char* format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  size_t spare = b->capacity - b->length;  // capacity 0 gives 0
  int n = std::vsnprintf(b->bytes ? b->bytes + b->length : nullptr, spare, format, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  if (static_cast<size_t>(n) + 1 > spare) {
    if (static_cast<size_t>(n) > SIZE_MAX - 1 - b->length || reserve(b, b->length + n + 1) < 0) {
      va_end(again);
      if (b->bytes) b->bytes[b->length] = '\0';
      return -1;
    }
    std::vsnprintf(b->bytes + b->length, b->capacity - b->length, format, again);
  }
  va_end(again);
  b->length += n;
  return n;
}

int text_buffer_printf(TextBuffer* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = text_buffer_vprintf(b, format, ap);
  va_end(ap);
  return n;
}

void text_buffer_clear(TextBuffer* b) {
  std::free(b->bytes);
  *b = TextBuffer();
}
