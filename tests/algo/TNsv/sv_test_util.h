// Helpers shared by the SV routine tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Collects what a printer writes to a FILE*.
class MemOut {
 public:
  MemOut() { f_ = open_memstream(&buf_, &size_); }
  ~MemOut() {
    if (f_) fclose(f_);
    free(buf_);
  }
  FILE* f() { return f_; }
  std::string str() {
    fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  FILE* f_ = nullptr;
};

// A fixed pseudo-random base sequence (no 10-mer repeats in practice).
inline std::string RandomBases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  uint32_t x = seed * 2654435761u + 12345u;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = "ACGT"[(x >> 24) & 3];
  }
  return s;
}
