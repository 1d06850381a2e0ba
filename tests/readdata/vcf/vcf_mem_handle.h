// An in-memory IOHandle for the VCF tests: parsing and printing are checked on
// strings without touching the file system.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/io/iohandle.h"

// One string serves both directions: writes append to data_, while reads move pos_ through it.
class MemIOHandle : public IOHandle {
 public:
  // Writing handle collecting into data().
  MemIOHandle() { mode_ = kWriteMode; }
  // Reading handle over `text`.
  explicit MemIOHandle(std::string text) : data_(std::move(text)) {}

  const std::string& data() const { return data_; }
  int64_t position() const { return pos_; }
  // Makes every later write fail, as a full disk would.
  void failWrites() { failWrites_ = true; }

  // The copy starts at offset 0, not at this handle's position, and belongs to the caller; a
  // writing handle cannot be duplicated.
  IOHandle* dup() override { return rw_mode() ? nullptr : new MemIOHandle(data_); }
  IOHandle* open(const char*, const char*) override { return nullptr; }
  int close() override { return error_ ? -1 : 0; }
  int64_t read(void* buf, int64_t count) override {
    int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - pos_);
    if (n <= 0) return 0;
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t write(const void* buf, int64_t count) override {
    if (failWrites_) {
      // The error stays set, so close() reports the failure later as well.
      error_ = ENOSPC;
      return -1;
    }
    data_.append(static_cast<const char*>(buf), count);
    return count;
  }
  int64_t seek(int64_t offset, int whence) override {
    int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset
                                                                       : data_.size() + offset;
    if (target < 0 || target > static_cast<int64_t>(data_.size())) return -1;
    // Writes only append, so on a writing handle a valid seek moves nothing and returns the
    // current size.
    if (!rw_mode()) pos_ = target;
    return rw_mode() ? static_cast<int64_t>(data_.size()) : pos_;
  }
  // Copies up to and including the delimiter, and adds no terminator. With "ab", a newline and
  // "cd" left, room for 10 returns 3 bytes, while room for 2 returns just "ab", so a caller must
  // join the pieces of a long line.
  int64_t read_until(void* buf, int64_t count, int delim) override {
    int64_t avail = static_cast<int64_t>(data_.size()) - pos_;
    int64_t n = std::min(count, avail);
    if (n <= 0) return 0;
    const void* hit = memchr(data_.data() + pos_, delim, n);
    if (hit) n = static_cast<const char*>(hit) - (data_.data() + pos_) + 1;
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int flush() override { return 0; }

 private:
  std::string data_;
  int64_t pos_ = 0;
  bool failWrites_ = false;
};
