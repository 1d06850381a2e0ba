// Sets of read names: in memory (StringHashSet) or in a single-file LMDB
// database (StringMdbSet), behind one interface.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class StringSetBase {
 public:
  virtual ~StringSetBase() = default;
  virtual bool contains(std::string_view name) = 0;
  virtual size_t size() = 0;
  // True, also for a name already present.
  virtual bool insert(std::string_view name) = 0;
  // Adds the names of a text file, one per line: lines starting with "#" are
  // skipped, white space around a name is removed. False when the file
  // cannot be opened or read (errno tells why).
  virtual bool load(const char* path) = 0;

 protected:
  // Reads the lines of `path` and hands each name to `add` in batches.
  template <class Add>
  static bool readNames(const char* path, Add add);
};

class StringHashSet : public StringSetBase {
 public:
  StringHashSet();
  ~StringHashSet() override;
  StringHashSet(const StringHashSet&) = delete;
  StringHashSet& operator=(const StringHashSet&) = delete;

  bool contains(std::string_view name) override;
  size_t size() override { return index_.size(); }
  bool insert(std::string_view name) override;
  bool load(const char* path) override;

 private:
  static constexpr size_t kBlockSize = 1048576;
  struct Hash {
    size_t operator()(std::string_view s) const;
  };
  // Names are packed, NUL-terminated, into 1 MiB blocks; the index holds
  // views into them.
  std::vector<char*> blocks_;
  size_t blockUsed_ = kBlockSize;
  std::unordered_set<std::string_view, Hash> index_;
};

// An LMDB environment stored as one file (no subdirectory, no lock file)
// whose main database holds one key per name with an empty value. Mode "r"
// opens it read-only; mode "w" opens it writable with a map that starts at
// `mapSize` and doubles whenever it fills. Any LMDB failure writes a
// "file:line: call: reason" line and throws std::runtime_error("mdb failed").
class StringMdbSet : public StringSetBase {
 public:
  StringMdbSet(std::string path, std::string mode, uint64_t mapSize);
  ~StringMdbSet() override;
  StringMdbSet(const StringMdbSet&) = delete;
  StringMdbSet& operator=(const StringMdbSet&) = delete;

  void open();
  bool contains(std::string_view name) override;
  size_t size() override;
  bool insert(std::string_view name) override;
  bool load(const char* path) override;
  // All names in one write transaction (restarted after the map grows).
  bool insertMany(const std::vector<std::string>& names);
  bool insertRange(const std::vector<std::string>& names) { return insertMany(names); }

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string path;
  std::string mode;
  uint64_t mapSize;
  MDB_val value{0, nullptr};

 private:
  void close();
  void grow();
  template <class Range>
  void putAll(const Range& names);
};
