// Little-endian fields of the ".idx" and ".tbi" files over an IOHandle. Every
// read checks its length, so a truncated or hostile file ends in a failed read
// rather than a read past the data; texts have a length cap.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "readdata/io/iohandle.h"

namespace index_io {

// Longest text accepted in an index file (contig names, paths, properties).
constexpr size_t kMaxText = 1 << 20;

inline bool read_bytes(IOHandle* h, void* buf, int64_t n) { return h->read(buf, n) == n; }

template <typename T>
inline bool read_int(IOHandle* h, T& v) {
  uint8_t b[sizeof(T)];
  if (!read_bytes(h, b, sizeof(T))) return false;
  typename std::make_unsigned<T>::type u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<decltype(u)>(b[i]) << (8 * i);
  v = static_cast<T>(u);
  return true;
}

// A text ending with a 0 byte. `stop` (when >= 0) is one more byte value that
// may not occur in the text; meeting it fails the read.
inline bool read_text(IOHandle* h, std::string& s, int stop = -1) {
  s.clear();
  for (;;) {
    char c;
    if (h->read(&c, 1) != 1) return false;
    if (c == 0) return true;
    if (stop >= 0 && static_cast<uint8_t>(c) == stop) return false;
    if (s.size() >= kMaxText) return false;
    s.push_back(c);
  }
}

template <typename T>
inline bool write_int(IOHandle* h, T v) {
  uint8_t b[sizeof(T)];
  auto u = static_cast<typename std::make_unsigned<T>::type>(v);
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  return h->write(b, sizeof(T)) == static_cast<int64_t>(sizeof(T));
}

inline bool write_text(IOHandle* h, const std::string& s) {
  return h->write(s.c_str(), static_cast<int64_t>(s.size()) + 1) == static_cast<int64_t>(s.size()) + 1;
}

// Why a read or write of h stopped short.
inline const char* short_reason(const IOHandle* h) {
  return h->error() ? h->strerror() : "file truncated";
}

}  // namespace index_io
