// Temporary files of the unit tests: everything goes below $TMPDIR (else
// /tmp), under names unique to the process, and is removed by its owner, so
// a run leaves nothing behind and two runs at once never share a name.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>

namespace qv_test {

// The names in folder `dir` other than . and .., in the order read.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// The folder temporary files go to: $TMPDIR when set, else /tmp.
inline std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A new folder below tempRoot() named <prefix> plus six unique characters;
// empty, and a failure of the running test, when it cannot be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string path = tempRoot() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(path.data())) {
    ADD_FAILURE() << "cannot make a temporary folder " << path << ": " << std::strerror(errno);
    return "";
  }
  return path;
}

// A temporary folder, removed with everything in it when it goes out of scope
// (also when an assertion ends the test early).
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "qv_test_") : path_(makeTempDir(prefix)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv_test
