#include "base/output_staging.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/cleanup_registry.h"
#include "base/error_format.h"
#include "base/strfmt.h"

namespace outputs {

namespace {

// Index names the writers put beside their data file.
const char* const kIndexSuffixes[] = {".bai", ".crai", ".tbi", ".idx", ".csi"};

struct Entry {
  std::string path;    // the name the user gave
  std::string target;  // the file renamed onto: path, or what its symlink names
  std::string temp;    // the temporary written so far, empty before the first open
  int indexOf = -1;    // the entry whose index this is
  bool inPlace = false;
};

std::atomic<bool> g_enabled{false};
mode_t g_create_mode = 0644;
// Lock order: the cleanup registry's creation hold, then this, then the
// registry's own lock. Nothing here waits on a creation hold while holding it.
std::recursive_mutex g_mutex;
std::vector<Entry> g_entries;
// Part file -> the output it is a piece of (only ever grows; a run makes a
// few per shard, and the names are short).
std::map<std::string, std::string> g_parts;

Entry* find(const std::string& path) {
  for (Entry& e : g_entries)
    if (e.path == path) return &e;
  return nullptr;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link to a regular file is replaced through: the link stays and
// its file gets the new contents, as writing through the link did.
std::string rename_target(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* r = realpath(path.c_str(), nullptr)) {
      std::string out = r;
      free(r);
      return out;
    }
  }
  return path;
}

[[noreturn]] void refuse(const std::string& message, const std::string& path, const std::string& reason, int err) {
  const std::string explanation = qv::format("cannot write output %s: %s", path.c_str(), reason.c_str());
  // A known text that ends in the system's reason gets it in place of its last "%s".
  std::string known = message;
  const size_t slot = known.rfind("%s");
  if (slot != std::string::npos) known.replace(slot, 2, std::strerror(err));
  std::string text = known.empty() ? explanation : with_explanation(known, explanation);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw std::invalid_argument(text);
}

}  // namespace

void enable() {
  const mode_t mask = umask(0);
  umask(mask);
  g_create_mode = 0666 & ~mask;
  g_enabled.store(true, std::memory_order_release);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

bool in_place(const std::string& path) {
  if (path == "-") return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string temp_stem(const std::string& tmpdir, const std::string& path) {
  if (!tmpdir.empty() || path.empty() || !in_place(path)) return path;
  std::string base = base_of(path);
  if (base.empty() || base == "-") base = "stdout";
  return system_temp_dir() + "/" + base;
}

void check_and_stage(const std::string& path, const std::string& message) {
  if (!enabled() || path.empty()) return;
  Entry entry;
  entry.path = path;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (find(path)) return;
    // A temporary of this run's own (a part kept beside the output) is
    // written where it is.
    if (base_of(path).compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) return;
    if (in_place(path)) {
      entry.inPlace = true;
      g_entries.push_back(entry);
      return;
    }
    for (const char* suffix : kIndexSuffixes) {
      const size_t n = std::strlen(suffix);
      if (path.size() <= n || path.compare(path.size() - n, n, suffix) != 0) continue;
      const std::string dataPath = path.substr(0, path.size() - n);
      if (dataPath == "-") return;
      const Entry* data = find(dataPath);
      if (!data) continue;
      // An output written in place has no index beside it.
      if (data->inPlace) return;
      entry.indexOf = int(data - g_entries.data());
      break;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse(message, path, std::strerror(EISDIR), EISDIR);
  entry.target = rename_target(path);
  // A file made and removed in the output's directory meets what opening the
  // output would meet there: a missing or read-only folder, a file in place
  // of a folder, no permission. Made outside the lock: the registry's
  // creation hold comes first.
  const std::string dir = dir_of(entry.target);
  std::string probe = dir + "/" + kTempPrefix + "XXXXXX";
  const int fd = cleanup::make_temp(probe);
  if (fd < 0) {
    const int e = errno;
    refuse(message, path, qv::format("its directory %s: %s", dir.c_str(), std::strerror(e)), e);
  }
  ::close(fd);
  cleanup::remove(probe);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!find(path)) g_entries.push_back(entry);
}

bool is_staged(const std::string& path) {
  if (!enabled()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const Entry* e = find(path);
  return e && !e->inPlace;
}

std::string for_writing(const std::string& path) {
  if (!enabled()) return path;
  std::string target;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const Entry* e = find(path);
    if (!e || e->inPlace) return path;
    if (!e->temp.empty()) return e->temp;
    target = e->target;
  }
  // Made outside the lock: the registry's creation hold comes first.
  const std::string base = base_of(target);
  std::string temp = dir_of(target) + "/" + kTempPrefix + "XXXXXX-" + base;
  const int fd = cleanup::make_temp(temp, int(base.size() + 1));
  if (fd < 0) return std::string();
  if (fchmod(fd, g_create_mode) != 0 || ::close(fd) != 0) {
    const int e = errno;
    cleanup::remove(temp);
    errno = e;
    return std::string();
  }
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Entry* e = find(path);
  if (!e->temp.empty()) {  // another thread opened it first
    cleanup::remove(temp);
    return e->temp;
  }
  e->temp = temp;
  return temp;
}

std::string for_reading(const std::string& path) {
  if (!enabled()) return path;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const Entry* e = find(path);
  return e && !e->temp.empty() ? e->temp : path;
}

bool discard(const std::string& path) noexcept {
  if (!enabled() || path.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Entry* e = find(path);
  if (!e) {
    for (Entry& x : g_entries)
      if (x.temp == path) e = &x;
  }
  if (!e || e->inPlace) return false;
  const std::string temp = std::move(e->temp);
  e->temp.clear();
  if (!temp.empty()) cleanup::remove(temp);
  return true;
}

int make_temp_beside(const std::string& path, std::string& name) {
  std::string target;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const Entry* e = enabled() ? find(path) : nullptr;
    target = e && !e->inPlace ? e->target : path;
  }
  const std::string base = base_of(target);
  name = dir_of(target) + "/" + kTempPrefix + "XXXXXX-" + base;
  return cleanup::make_temp(name, int(base.size() + 1));
}

bool publish(const std::string& temp, const std::string& path) {
  if (chmod(temp.c_str(), g_enabled ? g_create_mode : 0644) != 0) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Entry* e = enabled() ? find(path) : nullptr;
    if (e && !e->inPlace) {
      if (e->temp.empty()) {
        e->temp = temp;
        return true;
      }
      if (std::rename(temp.c_str(), e->temp.c_str()) != 0) return false;
      cleanup::drop_path(temp);
      return true;
    }
  }
  cleanup::Creating hold;
  if (std::rename(temp.c_str(), path.c_str()) != 0) return false;
  cleanup::drop_path(temp);
  cleanup::add(path);
  return true;
}

namespace {

// Puts the written outputs that `chosen` selects in place (see commit_all);
// the caller holds the registry's creation hold and the lock.
void commit_chosen(const std::function<bool(size_t)>& chosen) {
  int failure = 0;
  std::string failed;
  auto put = [&](Entry& e) {
    if (e.temp.empty()) return;
    if (std::rename(e.temp.c_str(), e.target.c_str()) != 0) {
      if (!failure) {
        failure = errno;
        failed = e.path;
      }
      return;
    }
    cleanup::drop_path(e.temp);
    e.temp.clear();
  };
  // An index left at the final name would describe the old data beside the new.
  for (size_t i = 0; i < g_entries.size(); ++i) {
    Entry& e = g_entries[i];
    if (e.inPlace || e.indexOf < 0 || !chosen(size_t(e.indexOf)) || g_entries[size_t(e.indexOf)].temp.empty())
      continue;
    struct stat st;
    if (lstat(e.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(e.target.c_str());
  }
  for (size_t i = 0; i < g_entries.size(); ++i)
    if (!g_entries[i].inPlace && g_entries[i].indexOf < 0 && chosen(i)) put(g_entries[i]);
  for (size_t i = 0; i < g_entries.size(); ++i)
    if (!g_entries[i].inPlace && g_entries[i].indexOf >= 0 && chosen(size_t(g_entries[i].indexOf))) put(g_entries[i]);
  if (failure)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write output file %s: %s\n"), failed.c_str(),
                                        std::strerror(failure)));
}

}  // namespace

void commit_all() {
  if (!enabled()) return;
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  commit_chosen([](size_t) { return true; });
}

void commit(const std::string& path) {
  if (!enabled()) return;
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const Entry* data = find(path);
  if (!data) return;
  const size_t which = size_t(data - g_entries.data());
  commit_chosen([which](size_t i) { return i == which; });
}

void note_part(const std::string& part, const std::string& output) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_parts[part] = output;
}

std::string user_name(const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto it = g_parts.find(file);
  if (it != g_parts.end()) return it->second;
  for (const Entry& e : g_entries)
    if (!e.temp.empty() && e.temp == file) return e.path;
  return file;
}

void reset() noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_entries.clear();
  g_parts.clear();
}

}  // namespace outputs
