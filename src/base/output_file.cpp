#include "base/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cleanup_registry.h"
#include "base/error_format.h"
#include "base/strfmt.h"

namespace outputs {

namespace {

// Index names the writers put beside their data file (claimed with it).
const char* const kIndexSuffixes[] = {".bai", ".crai", ".tbi", ".idx", ".csi"};

std::atomic<bool> g_enabled{false};
mode_t g_create_mode = 0644;
// Lock order: the cleanup registry's creation hold, then this, then the
// registry's own lock. Nothing here waits on a creation hold while holding it.
// Never destroyed, like the list below: the stop-signal thread may read
// them while the main thread runs the exit-time destructors.
std::recursive_mutex& g_mutex = *new std::recursive_mutex;
// Owned one by one: an index refers to its data by position, writers hold
// no pointer across calls.
std::vector<std::unique_ptr<OutputFile>> g_entries;
// Part file -> the output it is a piece of (only ever grows; a run makes a
// few per shard, and the names are short).
std::map<std::string, std::string> g_parts;
// The outputs commits have put in place, for the stop path's report.
std::vector<std::string>& g_committed = *new std::vector<std::string>;

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

OutputFile* find(const std::string& path) {
  for (auto& e : g_entries)
    if (!e->done && e->path == path) return e.get();
  return nullptr;
}

int position(const OutputFile* e) {
  for (size_t i = 0; i < g_entries.size(); ++i)
    if (g_entries[i].get() == e) return int(i);
  return -1;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a symbolic link finally names, followed by hand so that a
// dangling link still gives the name to make (realpath refuses those).
std::string resolve_target(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return at;
    std::string next(buf.data(), size_t(n));
    if (next.empty()) return at;
    at = next[0] == '/' ? next : dir_of(at) + "/" + next;
  }
  return at;
}

// The process's own descriptor behind a name that means one, else -1.
int own_descriptor(const std::string& name) {
  if (name == "-" || name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  for (const char* lead : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(lead);
    if (name.size() <= n || name.compare(0, n, lead) != 0) continue;
    const std::string digits = name.substr(n);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
  }
  return -1;
}

[[noreturn]] void refuse(const std::string& message, const std::string& path, const std::string& reason, int err) {
  const std::string explanation = qv::format("cannot write output %s: %s", path.c_str(), reason.c_str());
  // A known text that ends in the system's reason gets it in place of its last "%s".
  std::string known = message;
  const size_t slot = known.rfind("%s");
  if (slot != std::string::npos && err) known.replace(slot, 2, std::strerror(err));
  std::string text = known.empty() ? explanation : with_explanation(known, explanation);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw std::invalid_argument(text);
}

// Makes the temporary of `e` (not in place), outside the lock: the
// registry's creation hold comes first. Empty with errno on failure.
std::string make_temp_of(const std::string& target, bool existed, mode_t mode, gid_t group) {
  int slen = 0;
  std::string temp = temp_template(dir_of(target), "", "-" + base_of(target), &slen);
  const int fd = cleanup::make_temp(temp, slen);
  if (fd < 0) return std::string();
  // The file it replaces keeps its mode and group; readable by no one else
  // meanwhile (owner access added so the run can read back what it wrote).
  const mode_t want = existed ? ((mode & 07777) | S_IRUSR | S_IWUSR) : g_create_mode;
  int bad = fchmod(fd, want);
  if (!bad && existed && group != getegid()) (void)!fchown(fd, uid_t(-1), group);
  if (!bad) bad = ::close(fd);
  else ::close(fd);
  if (bad) {
    const int e = errno;
    cleanup::remove(temp);
    errno = e;
    return std::string();
  }
  return temp;
}

// The claimed output whose index `path` is named as (data name plus an index
// suffix), or null. Under g_mutex.
const OutputFile* data_of_index(const std::string& path) {
  for (const char* suffix : kIndexSuffixes) {
    if (!ends_with(path, suffix) || path.size() == std::strlen(suffix)) continue;
    if (const OutputFile* data = find(path.substr(0, path.size() - std::strlen(suffix)))) return data;
  }
  return nullptr;
}

void record_existing(OutputFile& e) {
  struct stat st;
  if (stat(e.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    e.existed = true;
    e.mode = st.st_mode & 07777;
    e.group = st.st_gid;
  }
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
  if (path.compare(0, 5, "/dev/") == 0 || path.compare(0, 14, "/proc/self/fd/") == 0) return true;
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

std::string temp_template(const std::string& dir, const std::string& lead, const std::string& trail,
                          int* suffix_len) {
  std::string l = lead, t = trail;
  const size_t fixed = std::strlen(kTempPrefix) + 6;
  const size_t limit = NAME_MAX;
  if (fixed + l.size() + t.size() > limit) {
    // The fixed parts and the ending stay; the rest is cut from the front.
    const size_t over = fixed + l.size() + t.size() - limit;
    const size_t fromLead = std::min(over, l.size());
    l.erase(0, fromLead);
    if (over > fromLead) t.erase(0, std::min(over - fromLead, t.size()));
  }
  if (suffix_len) *suffix_len = int(t.size());
  return (dir.empty() ? std::string() : dir + "/") + kTempPrefix + l + "XXXXXX" + t;
}

void claim(const std::string& path, const std::string& message, bool streams) {
  if (!enabled() || path.empty()) return;
  auto entry = std::make_unique<OutputFile>();
  entry->path = path;
  const bool place = in_place(path);
  if (place && !streams) {
    refuse(message, path, "it cannot be written to a stream", 0);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (find(path)) return;
    // A temporary of this run's own (a part kept beside the output) is
    // written where it is.
    if (base_of(path).compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) return;
    if (const OutputFile* data = data_of_index(path)) {
      // An output written in place has no index beside it.
      if (data->inPlace) return;
      entry->indexOf = position(data);
    }
    if (place && entry->indexOf < 0) {
      entry->inPlace = true;
      entry->target = path;
      g_entries.push_back(std::move(entry));
      return;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse(message, path, std::strerror(EISDIR), EISDIR);
  entry->target = resolve_target(path);
  record_existing(*entry);
  // Replacing a file is writing it: what opening it would refuse is refused
  // now, before any work.
  if (entry->existed && faccessat(AT_FDCWD, entry->target.c_str(), W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    refuse(message, path, std::strerror(e), e);
  }
  // A file made and removed in the output's directory meets what opening the
  // output would meet there: a missing or read-only folder, a file in place
  // of a folder, no permission. Made outside the lock: the registry's
  // creation hold comes first.
  const std::string dir = dir_of(entry->target);
  std::string probe = temp_template(dir, "", "");
  const int fd = cleanup::make_temp(probe);
  if (fd < 0) {
    const int e = errno;
    refuse(message, path, qv::format("its directory %s: %s", dir.c_str(), std::strerror(e)), e);
  }
  ::close(fd);
  cleanup::remove(probe);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (find(path)) return;
  const int at = int(g_entries.size());
  if (entry->indexOf >= 0) g_entries[size_t(entry->indexOf)]->indexes.push_back(at);
  g_entries.push_back(std::move(entry));
}

bool is_final_name(const std::string& path) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (find(path)) return true;
  }
  // Never the run's to remove: /dev/null must outlive a failed run. Judged
  // by what the path is, not by its folder: a run's own temporaries may lie
  // under /dev/shm.
  if (path == "-") return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string for_writing(const std::string& path) {
  std::string target;
  bool existed = false;
  mode_t mode = 0;
  gid_t group = 0;
  bool unclaimedIndex = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const OutputFile* data = find(path) ? nullptr : data_of_index(path);
    unclaimedIndex = data && !data->inPlace;
  }
  if (unclaimedIndex) {
    // An index its writer did not claim still belongs to its data's group:
    // written at the final name it would sit beside the old data until the
    // commit, which then removes it as stale.
    try {
      claim(path);
    } catch (const std::invalid_argument&) {
      if (errno == 0) errno = EACCES;
      return std::string();
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const OutputFile* e = find(path);
    if (!e || e->inPlace) return path;
    if (!e->temp.empty()) return e->temp;
    target = e->target;
    existed = e->existed;
    mode = e->mode;
    group = e->group;
  }
  std::string temp = make_temp_of(target, existed, mode, group);
  if (temp.empty()) return temp;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  OutputFile* e = find(path);
  if (!e || !e->temp.empty()) {  // another thread opened it first
    cleanup::remove(temp);
    return e ? e->temp : path;
  }
  e->temp = temp;
  return temp;
}

std::string for_reading(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const OutputFile* e = find(path);
  return e && !e->temp.empty() ? e->temp : path;
}

int open_file(const std::string& name, int flags) {
  const int own = own_descriptor(name);
  // A new open of /dev/stdout would start at offset 0 of a redirected file
  // (and truncate it): the run's own lines there would be lost.
  if (own >= 0) return fcntl(own, F_DUPFD_CLOEXEC, 0);
  return ::open(name.c_str(), flags | O_CLOEXEC, 0666);
}

int open_whole(const std::string& path) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!find(path)) {
      auto e = std::make_unique<OutputFile>();
      e->path = path;
      e->early = true;
      e->inPlace = in_place(path);
      e->target = e->inPlace ? path : resolve_target(path);
      if (!e->inPlace) record_existing(*e);
      g_entries.push_back(std::move(e));
    }
  }
  cleanup::Creating hold;
  const std::string name = for_writing(path);
  if (name.empty()) return -1;
  return open_file(name, O_WRONLY | O_CREAT | O_TRUNC);
}

bool discard(const std::string& path) noexcept {
  if (path.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  OutputFile* e = find(path);
  if (!e) {
    for (auto& x : g_entries)
      if (x->temp == path) e = x.get();
  }
  if (!e || e->inPlace) return false;
  const std::string temp = std::move(e->temp);
  e->temp.clear();
  if (!temp.empty()) cleanup::remove(temp);
  return true;
}

void note_part(const std::string& part, const std::string& output) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_parts[part] = output;
}

std::string user_name(const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto it = g_parts.find(file);
  if (it != g_parts.end()) return it->second;
  for (const auto& e : g_entries)
    if (!e->temp.empty() && e->temp == file) return e->path;
  return file;
}

std::string in_place_names() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::string out;
  for (const std::string& n : g_committed) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void reset() noexcept {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_entries.clear();
  g_parts.clear();
  g_committed.clear();
}

// ---- The commit.

namespace {

bool names_reads(const std::string& p) { return ends_with(p, ".bam") || ends_with(p, ".cram") || ends_with(p, ".sam"); }
bool names_variants(const std::string& p) {
  return ends_with(p, ".vcf") || ends_with(p, ".vcf.gz") || ends_with(p, ".bcf") || ends_with(p, ".gvcf") ||
         ends_with(p, ".gvcf.gz");
}

// Every name beside `data` (the name given, and its target when that is a
// link) where a reader may find an index of it.
std::vector<std::string> index_names(const OutputFile& data) {
  std::vector<std::string> out;
  for (const std::string* p : {&data.path, &data.target}) {
    if (p == &data.target && data.target == data.path) break;
    if (names_reads(*p)) {
      for (const char* s : {".bai", ".csi", ".crai"}) out.push_back(*p + s);
      if (ends_with(*p, ".bam")) out.push_back(p->substr(0, p->size() - 4) + ".bai");
    } else if (names_variants(*p)) {
      for (const char* s : {".tbi", ".csi", ".idx"}) out.push_back(*p + s);
    }
  }
  for (int i : data.indexes) out.push_back(g_entries[size_t(i)]->target);
  return out;
}

// Flushes a file (or a folder) to disk: after a power loss the new name
// must not show an empty file.
int sync_path(const std::string& path, bool dir) {
  const int fd = ::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = fsync(fd) == 0 || dir ? 0 : errno;  // a folder that cannot be synced is no failure
  ::close(fd);
  return r;
}

// Copies finished file `from` into the existing file `to`, in place.
int copy_into(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int err = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (!err && fsync(out) != 0 && errno != EINVAL) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  return err;
}

// Puts one finished temporary in place; 0 or the errno.
int put_in_place(OutputFile& e) {
  if (int err = sync_path(e.temp, false)) return err;
  if (e.existed) {
    chmod(e.temp.c_str(), e.mode);
  }
  if (std::rename(e.temp.c_str(), e.target.c_str()) != 0) {
    const int err = errno;
    struct stat st;
    // A bind-mounted file, another file system, another user's file in a
    // sticky folder: writing in place is allowed where renaming is not.
    if ((err != EBUSY && err != EXDEV && err != EPERM) || stat(e.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return err;
    if (int c = copy_into(e.temp, e.target)) return c;
    ::unlink(e.temp.c_str());
  }
  cleanup::drop_path(e.temp);
  e.temp.clear();
  return 0;
}

struct Failure {
  int err = 0;
  std::string name;
};

// Puts group `i` (a data output and its indexes) in place; the caller holds
// the registry's creation hold and the lock.
Failure commit_group(size_t i) {
  OutputFile& d = *g_entries[i];
  if (d.inPlace || d.indexOf >= 0 || d.temp.empty()) return {};
  // An index left at an index name would describe the old data beside the new.
  for (const std::string& name : index_names(d)) {
    const OutputFile* other = find(name);
    if (other && other->indexOf != int(i)) continue;  // another output of this run
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(name.c_str());
  }
  if (int err = put_in_place(d)) return {err, d.path};
  g_committed.push_back(d.path);
  std::vector<std::string> dirs{dir_of(d.target)};
  for (int x : d.indexes) {
    OutputFile& idx = *g_entries[size_t(x)];
    if (idx.temp.empty()) continue;
    if (base_of(idx.target).size() > NAME_MAX) {
      // A data name at the limit leaves no room for its index's suffix: the
      // data stands without an index, as no index can have that name.
      std::fprintf(stderr, "Warning: no index written for %s: %s\n", d.path.c_str(), std::strerror(ENAMETOOLONG));
      const std::string temp = idx.temp;
      cleanup::remove(temp);
      continue;
    }
    if (int err = put_in_place(idx)) return {err, idx.path};
    g_committed.push_back(idx.path);
    dirs.push_back(dir_of(idx.target));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) sync_path(dir, true);
  return {};
}

// Advisory locks on the folders of the outputs being committed, taken in
// one order so two runs never wait on each other's second folder.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<size_t>& groups) {
    std::vector<std::string> dirs;
    for (size_t i : groups) {
      dirs.push_back(dir_of(g_entries[i]->target));
      for (int x : g_entries[i]->indexes) dirs.push_back(dir_of(g_entries[size_t(x)]->target));
    }
    std::vector<std::string> real;
    for (const std::string& d : dirs) {
      char* r = realpath(d.c_str(), nullptr);
      real.push_back(r ? r : d);
      free(r);
    }
    std::sort(real.begin(), real.end());
    real.erase(std::unique(real.begin(), real.end()), real.end());
    for (const std::string& d : real) {
      const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;  // the rename itself reports what is wrong
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(fd);
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Commits `groups` in order; at the first failure keeps every finished
// temporary not yet in place and throws the report.
void commit_groups(const std::vector<size_t>& groups) {
  if (groups.empty()) return;
  FolderLocks locks(groups);
  for (size_t i : groups) {
    const Failure f = commit_group(i);
    if (!f.err) continue;
    std::string report = qv::format(ERRFMT("Failed to write output file %s: %s\n"), f.name.c_str(),
                                    std::strerror(f.err));
    auto member = [&](const OutputFile& e) {
      const int data = e.indexOf >= 0 ? e.indexOf : position(&e);
      return std::find(groups.begin(), groups.end(), size_t(data)) != groups.end();
    };
    for (const auto& e : g_entries) {
      if (e->inPlace || e->done) continue;
      if (std::find(g_committed.begin(), g_committed.end(), e->path) != g_committed.end()) {
        report += "Replaced: " + e->path + "\n";
      } else if (!e->temp.empty() && member(*e)) {
        // The finished file is the user's now: no cleanup removes it.
        cleanup::drop_path(e->temp);
        report += "Not replaced: " + e->path + " (finished file kept as " + e->temp + ")\n";
      }
    }
    throw CommitError(report);
  }
}

}  // namespace

void commit_all() {
  if (!enabled()) return;
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::vector<size_t> groups;
  for (size_t i = 0; i < g_entries.size(); ++i)
    if (!g_entries[i]->inPlace && g_entries[i]->indexOf < 0 && !g_entries[i]->temp.empty()) groups.push_back(i);
  commit_groups(groups);
}

void commit(const std::string& path) {
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const OutputFile* data = find(path);
  if (!data || data->inPlace || data->temp.empty()) return;
  commit_groups({size_t(position(data))});
}

bool finish_whole(const std::string& path) {
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  OutputFile* e = find(path);
  if (!e || !e->early) return true;
  if (!e->inPlace && !e->temp.empty()) {
    FolderLocks locks({size_t(position(e))});
    const Failure f = commit_group(size_t(position(e)));
    if (f.err) {
      discard(path);
      e->done = true;
      errno = f.err;
      return false;
    }
  }
  // Put in place now, it is the run's to remove if the run fails later.
  e->done = true;
  if (!e->inPlace) cleanup::add(path);
  return true;
}

}  // namespace outputs
