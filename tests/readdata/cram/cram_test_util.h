// Helpers of the CRAM library tests: a file record over a temporary stream,
// files of the conformance examples, and stderr capture.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_file.h"
#include "test_paths.h"

namespace cram_test {

struct FdCloser {
  void operator()(cram_fd* fd) const {
    if (fd->fp) fclose(fd->fp);
    delete fd;
  }
};
using FdPtr = std::unique_ptr<cram_fd, FdCloser>;

// A file record of the given version over an empty temporary stream.
inline FdPtr temp_fd(int32_t version) {
  FdPtr fd(new cram_fd());
  fd->version = version;
  fd->fp = tmpfile();
  return fd;
}

// A read-only record over bytes.
inline FdPtr bytes_fd(int32_t version, const std::vector<unsigned char>& bytes) {
  FdPtr fd = temp_fd(version);
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), fd->fp);
  rewind(fd->fp);
  return fd;
}

inline std::vector<unsigned char> stream_bytes(cram_fd* fd) {
  fflush(fd->fp);
  long end = ftell(fd->fp);
  std::vector<unsigned char> out(static_cast<size_t>(end));
  rewind(fd->fp);
  if (end && fread(out.data(), 1, out.size(), fd->fp) != out.size()) out.clear();
  return out;
}

inline std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_gzip(const std::string& path) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// A conformance file under cram/ of the copies kept with the tests; a file
// that is not there fails the test.
inline std::string conformance_file(const std::string& rel) {
  std::string path = std::string(QV_SRC_DIR) + "/tests/data/conformance/cram/" + rel;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(path, ec)) << "test data file missing: " << path;
  return path;
}

}  // namespace cram_test
