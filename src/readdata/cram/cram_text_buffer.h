// A growable, always terminated text of the CRAM library (the SAM header text
// and its rebuilt form). The capacity grows to powers of two.
#pragma once

#include <cstdarg>
#include <cstddef>

struct TextBuffer {
  size_t length = 0;    // bytes of text
  size_t capacity = 0;  // bytes allocated
  char* bytes = nullptr;  // terminated after the text; null while empty
};

// Appends k bytes; 0, or -1 when memory runs out or the size overflows
// (the buffer is then unchanged).
int text_buffer_append(TextBuffer* b, const char* data, size_t k);
// Appends the formatted text; returns its length, or -1 on failure.
int text_buffer_printf(TextBuffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
int text_buffer_vprintf(TextBuffer* b, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
// Frees the bytes and leaves an empty buffer.
void text_buffer_clear(TextBuffer* b);
