#include "readdata/reads/string_set.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "base/strhash.h"
#include "readdata/io/iohandle.h"

namespace {

[[noreturn]] void mdb_fail(const char* file, int line, const char* call, int rc) {
  std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, call, mdb_strerror(rc));
  throw std::runtime_error("mdb failed");
}

#define MDB_CHECK(call)                                     \
  do {                                                      \
    int rc_ = (call);                                       \
    if (rc_ != MDB_SUCCESS) mdb_fail(__FILE__, __LINE__, #call, rc_); \
  } while (0)

std::string_view trim(const char* p, size_t n) {
  size_t b = 0, e = n;
  while (b < e && std::isspace(static_cast<unsigned char>(p[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
  return std::string_view(p + b, e - b);
}

MDB_val key_of(std::string_view name) { return MDB_val{name.size(), const_cast<char*>(name.data())}; }

}  // namespace

template <class Add>
bool StringSetBase::readNames(const char* path, Add add) {
  std::unique_ptr<IOHandle> h(IOHandle::create(path, "r"));
  if (!h) return false;
  std::vector<char> buf(65536);
  std::vector<std::string> batch;
  bool ok = true;
  while (true) {
    const int64_t n = h->read_until(buf.data(), 65535, '\n');
    if (n < 0) {
      // A read failure must not pass for a shorter list.
      errno = h->error() ? h->error() : EIO;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (buf[0] == '#') continue;
    batch.emplace_back(trim(buf.data(), size_t(n)));
    if (batch.size() >= 65536) {
      add(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) add(batch);
  const int saved = errno;
  h->close();
  errno = saved;
  return ok;
}

// ---- StringHashSet

size_t StringHashSet::Hash::operator()(std::string_view s) const { return size_t(qv::string_hash131(s)); }

StringHashSet::StringHashSet() : index_(10) { index_.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() {
  for (char* b : blocks_) std::free(b);
}

bool StringHashSet::contains(std::string_view name) { return index_.count(name) != 0; }

bool StringHashSet::insert(std::string_view name) {
  if (index_.count(name)) return true;
  const size_t need = name.size() + 1;
  char* at;
  if (need > kBlockSize) {
    // Longer than a block: a block of its own keeps the name whole.
    at = static_cast<char*>(std::malloc(need));
    if (!at) throw std::bad_alloc();
    blocks_.insert(blocks_.begin(), at);  // keeps the current block last
  } else {
    if (blockUsed_ + need > kBlockSize) {
      char* b = static_cast<char*>(std::malloc(kBlockSize));
      if (!b) throw std::bad_alloc();
      blocks_.push_back(b);
      blockUsed_ = 0;
    }
    at = blocks_.back() + blockUsed_;
    blockUsed_ += need;
  }
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  index_.insert(std::string_view(at, name.size()));
  return true;
}

bool StringHashSet::load(const char* path) {
  return readNames(path, [this](const std::vector<std::string>& names) {
    for (const std::string& n : names) insert(n);
  });
}

// ---- StringMdbSet

StringMdbSet::StringMdbSet(std::string p, std::string m, uint64_t size)
    : path(std::move(p)), mode(std::move(m)), mapSize(size) {}

StringMdbSet::~StringMdbSet() { close(); }

void StringMdbSet::close() {
  if (!env) return;
  mdb_dbi_close(env, dbi);
  mdb_env_close(env);
  env = nullptr;
}

void StringMdbSet::open() {
  const std::string& rw_mode = mode;
  // Written as an output: under its temporary name, so that a failed or
  // stopped run leaves an earlier file whole, and a new set starts empty
  // instead of adding to the one found at the name.
  const std::string filename = rw_mode == "w" ? outputs::for_writing(path) : path;
  if (filename.empty())
    throw std::runtime_error("cannot open file " + path + ", " + std::strerror(errno));
  const uint64_t mapsize = mapSize;
  // Written through write(2), never through a writable map (MDB_WRITEMAP):
  // a store on a full file system then fails with ENOSPC, which is reported,
  // where a page of a map it cannot back ends the process with SIGBUS.
  const unsigned flag = rw_mode == "r" ? MDB_RDONLY : 0;
  MDB_CHECK(mdb_env_create(&env));
  try {
    MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
    if (rw_mode == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    {
      // The library opens by name and would make the file: a temporary is
      // opened under the creation hold only while it is still there, a
      // regular file and no link, so a stop's or a failed run's removal of
      // it is final.
      std::optional<cleanup::Creating> hold;
      if (rw_mode == "w" && filename != path) {
        hold.emplace();
        struct stat st;
        const int e = lstat(filename.c_str(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ELOOP;
        if (e) throw std::runtime_error("cannot open file " + path + ", " + std::strerror(e));
      }
      MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
    }
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
    int rc = mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      mdb_fail(__FILE__, __LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
  } catch (...) {
    mdb_env_close(env);
    env = nullptr;
    throw;
  }
}

void StringMdbSet::grow() {
  MDB_envinfo info;
  MDB_CHECK(mdb_env_info(env, &info));
  mapSize = uint64_t(info.me_mapsize) * 2;
  close();
  open();
}

// Puts every name in one write transaction; a full map grows the store and
// restarts the whole list. Other failures are errors: a name that was not
// stored must not be reported as stored.
template <class Range>
void StringMdbSet::putAll(const Range& names) {
  while (true) {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    bool full = false;
    for (const auto& n : names) {
      MDB_val key = key_of(n);
      const int rc = mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA);
      if (rc == MDB_MAP_FULL) {
        full = true;
        break;
      }
      if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) {
        mdb_txn_abort(txn);
        mdb_fail(__FILE__, __LINE__, "mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA)", rc);
      }
    }
    if (full) {
      mdb_txn_abort(txn);
      grow();
      continue;
    }
    const int rc = mdb_txn_commit(txn);
    if (rc == MDB_MAP_FULL) {
      grow();
      continue;
    }
    // What the names could not be stored in is the output: a full file
    // system is said as such, naming it.
    if (rc != MDB_SUCCESS)
      throw std::runtime_error(
          qv::format(ERRFMT("Failed to write file %s: %s\n"), path.c_str(), mdb_strerror(rc)));
    return;
  }
}

bool StringMdbSet::insert(std::string_view name) {
  const std::string_view one[1] = {name};
  putAll(one);
  return true;
}

bool StringMdbSet::insertMany(const std::vector<std::string>& names) {
  putAll(names);
  return true;
}

bool StringMdbSet::contains(std::string_view name) {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_val key = key_of(name);
  MDB_val found;
  const int rc = mdb_get(txn, dbi, &key, &found);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    mdb_fail(__FILE__, __LINE__, "mdb_get(txn, dbi, &key, &data)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn));
  return rc == MDB_SUCCESS;
}

size_t StringMdbSet::size() {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
  MDB_stat mst;
  const int rc = mdb_stat(txn, dbi, &mst);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    mdb_fail(__FILE__, __LINE__, "mdb_stat(txn, dbi, &mst)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn));
  return mst.ms_entries;
}

bool StringMdbSet::load(const char* p) {
  return readNames(p, [this](const std::vector<std::string>& names) { insertMany(names); });
}
