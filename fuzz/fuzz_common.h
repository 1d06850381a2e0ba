// Helpers shared by the fuzz targets: an in-memory reading IOHandle, a
// per-process scratch directory for readers that only take file names, and
// BGZF compression of an input so that mutations reach the structure inside
// compressed formats instead of dying on the block CRC.
//
// Every target defines LLVMFuzzerTestOneInput; the replay test compiles the
// same sources without libFuzzer (renaming the entry point) and feeds it the
// saved regression inputs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"

namespace qvfuzz {

// Set while a fault saved under tests/data/fuzz-regressions is still open, so
// that fuzzing steps around it and goes on to find new ones; the replay test
// keeps every saved input fatal. No fault is open now.
constexpr bool kStepAroundKnown = false;

// Reads a borrowed byte range; cannot write.
class MemReadHandle : public IOHandle {
 public:
  MemReadHandle(const uint8_t* data, size_t size) : data_(data), size_(int64_t(size)) {}

  IOHandle* dup() override { return new MemReadHandle(data_, size_t(size_)); }
  IOHandle* open(const char*, const char*) override {
    errno = EPROTONOSUPPORT;
    return nullptr;
  }
  int close() override { return error_ ? -1 : 0; }
  int64_t read(void* buf, int64_t count) override {
    if (count < 0) return fail(EINVAL);
    int64_t n = std::min(count, size_ - pos_);
    if (n <= 0) return 0;
    memcpy(buf, data_ + pos_, size_t(n));
    pos_ += n;
    return n;
  }
  int64_t write(const void*, int64_t) override { return fail(EBADF); }
  int64_t seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size_;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return fail(EINVAL);
    int64_t target = base + offset;
    if (target < 0 || target > size_) return fail(EINVAL);
    pos_ = target;
    return pos_;
  }
  int64_t read_until(void* buf, int64_t count, int delim) override {
    if (count < 0) return fail(EINVAL);
    int64_t n = std::min(count, size_ - pos_);
    if (n <= 0) return 0;
    const void* hit = memchr(data_ + pos_, delim, size_t(n));
    if (hit) n = static_cast<const uint8_t*>(hit) - (data_ + pos_) + 1;
    memcpy(buf, data_ + pos_, size_t(n));
    pos_ += n;
    return n;
  }
  int flush() override { return 0; }
  int64_t size() override { return size_; }

 private:
  int64_t fail(int e) {
    if (!error_) error_ = e;
    return -1;
  }
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// A scratch directory private to this process, removed at exit.
inline const std::string& scratchDir() {
  static std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qvfuzz.XXXXXX";
    if (!mkdtemp(templ.data())) {
      perror("mkdtemp");
      abort();
    }
    static std::string toRemove;
    toRemove = templ;
    atexit([] {
      std::string cmd = "rm -rf '" + toRemove + "'";
      if (system(cmd.c_str()) != 0) {
      }
    });
    return templ;
  }();
  return dir;
}

// scratchDir()/name, written with the bytes; aborts when the disk fails us,
// which is not a finding.
inline std::string writeScratch(const char* name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
  return path;
}

// scratchDir()/name as a BGZF file holding the bytes (fast level, with the
// end-of-file block).
inline std::string writeScratchBgzf(const char* name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  BGZFHandle out;
  if (out.open_file(path.c_str(), "w1") != 0 || (size && out.write(data, int64_t(size)) != int64_t(size)) ||
      out.close() != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    abort();
  }
  return path;
}

inline void removeScratch(const std::string& path) { unlink(path.c_str()); }

}  // namespace qvfuzz
