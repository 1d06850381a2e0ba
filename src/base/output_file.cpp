#include "base/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include "base/commit_locks.h"
#include "base/error_format.h"
#include "base/strfmt.h"

namespace outputs {

namespace {

// Index names the writers put beside their data file (claimed with it).
const char* const kIndexSuffixes[] = {".bai", ".crai", ".tbi", ".idx", ".csi"};

std::atomic<bool> g_enabled{false};
mode_t g_create_mode = 0644;
// The run's own temporary folder (set before any thread starts).
std::string& g_run_temp_dir = *new std::string;
// Set by check_removals(): later claims are checked at once.
bool g_removals_checked = false;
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
// dangling link still gives the name to make (realpath refuses those); each
// link passed is added to `links`. ELOOP (the kernel's limit of links) for a
// chain that never ends, else 0.
int resolve_target(const std::string& path, std::string& target, std::vector<std::string>* links = nullptr) {
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    target = at;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return 0;
    std::string next(buf.data(), size_t(n));
    if (next.empty()) return 0;
    if (links) links->push_back(at);
    at = next[0] == '/' ? next : dir_of(at) + "/" + next;
  }
  return ELOOP;
}

std::string resolve_target(const std::string& path) {
  std::string target;
  resolve_target(path, target);
  return target;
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
  // A known text that ends in the reason gets it in place of its last "%s":
  // the system's, or the whole reason when the system gave none.
  std::string known = message;
  const size_t slot = known.rfind("%s");
  if (slot != std::string::npos) known.replace(slot, 2, err ? std::strerror(err) : reason);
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

bool names_reads(const std::string& p) { return ends_with(p, ".bam") || ends_with(p, ".cram") || ends_with(p, ".sam"); }
bool names_variants(const std::string& p) {
  return ends_with(p, ".vcf") || ends_with(p, ".vcf.gz") || ends_with(p, ".bcf") || ends_with(p, ".gvcf") ||
         ends_with(p, ".gvcf.gz");
}

// Every name beside `data` (the name given, each link of its chain, and its
// target) where a reader may find an index of it, then the targets of its
// claimed indexes. Under g_mutex.
std::vector<std::string> index_names(const OutputFile& data) {
  std::vector<std::string> beside{data.path};
  beside.insert(beside.end(), data.links.begin(), data.links.end());
  beside.push_back(data.target);
  std::vector<std::string> out;
  for (size_t k = 0; k < beside.size(); ++k) {
    const std::string& p = beside[k];
    if (std::find(beside.begin(), beside.begin() + long(k), p) != beside.begin() + long(k)) continue;
    if (names_reads(p)) {
      for (const char* s : {".bai", ".csi", ".crai"}) out.push_back(p + s);
      if (ends_with(p, ".bam")) out.push_back(p.substr(0, p.size() - 4) + ".bai");
    } else if (names_variants(p)) {
      for (const char* s : {".tbi", ".csi", ".idx"}) out.push_back(p + s);
    }
  }
  for (int i : data.indexes) out.push_back(g_entries[size_t(i)]->target);
  return out;
}

// 0 when the caller may remove (or rename) `name`, else the errno removing
// it would meet: the folder must be writable, and in a sticky folder the
// file must be the caller's or the folder's (root may remove any).
int removal_refused(const std::string& name) {
  const std::string dir = dir_of(name);
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat folder, file;
  if (stat(dir.c_str(), &folder) != 0 || lstat(name.c_str(), &file) != 0) return 0;
  const uid_t me = geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && file.st_uid != me && folder.st_uid != me) return EPERM;
  return 0;
}

// Refuses data output `e` when a name its commit will move away cannot be
// removed by the caller. Under g_mutex.
void check_removals_of(const OutputFile& e) {
  for (const std::string& name : index_names(e)) {
    if (find(name)) continue;  // an output of this run: checked as one
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (const int err = removal_refused(name))
      refuse(e.message, e.path,
             qv::format("its earlier index %s cannot be removed: %s", name.c_str(), std::strerror(err)), err);
  }
}

// Probes folder `dir` by making and removing a file there: what opening a
// file there would meet. 0 or the errno. Outside the lock: the registry's
// creation hold comes first.
int probe_folder(const std::string& dir) {
  std::string probe = temp_template(dir, "", "");
  const int fd = cleanup::make_temp(probe);
  if (fd < 0) return errno;
  ::close(fd);
  cleanup::remove(probe);
  return 0;
}

}  // namespace

void enable(const std::string& run_temp_dir) {
  const mode_t mask = umask(0);
  umask(mask);
  g_create_mode = 0666 & ~mask;
  g_run_temp_dir = run_temp_dir;
  g_enabled.store(true, std::memory_order_release);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

bool in_place(const std::string& path) {
  // A descriptor name is the process's own file, whatever it is: a file
  // redirected there must keep its inode, offset and earlier content.
  if (own_descriptor(path) >= 0) return true;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (const OutputFile* e = find(path)) return e->inPlace;
  }
  // Anything else by what it is: a regular file (under /dev/shm too) is
  // staged and indexed like any other.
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
  entry->message = message;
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
  }
  if (place && entry->indexOf < 0) {
    // Its part files go to the system's temporary folder: a folder that
    // cannot take them fails now, not after the whole pass.
    if (g_run_temp_dir.empty()) {
      const std::string dir = system_temp_dir();
      if (const int e = probe_folder(dir))
        refuse(message, path,
               qv::format("its part files' folder %s: %s; give a writable folder with --temp_dir", dir.c_str(),
                          std::strerror(e)),
               e);
    }
    entry->inPlace = true;
    entry->target = path;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!find(path)) g_entries.push_back(std::move(entry));
    return;
  }
  struct stat st;
  const int statErr = stat(path.c_str(), &st) == 0 ? 0 : errno;
  if (statErr == 0 && S_ISDIR(st.st_mode)) refuse(message, path, std::strerror(EISDIR), EISDIR);
  // A name that can never exist is refused before the work, not at the
  // rename. An index name too long for its data's name at the limit is
  // let through: the data then stands without it (see commit_group).
  if (entry->indexOf < 0) {
    int bad = statErr == ELOOP || statErr == ENAMETOOLONG ? statErr : 0;
    if (!bad && base_of(path).size() > NAME_MAX) bad = ENAMETOOLONG;
    if (!bad) bad = resolve_target(path, entry->target, &entry->links);
    if (!bad && base_of(entry->target).size() > NAME_MAX) bad = ENAMETOOLONG;
    if (bad) refuse(message, path, std::strerror(bad), bad);
  } else {
    resolve_target(path, entry->target, &entry->links);
  }
  record_existing(*entry);
  // Replacing a file is writing it: what opening it would refuse is refused
  // now, before any work.
  if (entry->existed && faccessat(AT_FDCWD, entry->target.c_str(), W_OK, AT_EACCESS) != 0) {
    const int e = errno;
    refuse(message, path, std::strerror(e), e);
  }
  // A file made and removed in the output's directory meets what opening the
  // output would meet there: a missing or read-only folder, a file in place
  // of a folder, no permission.
  const std::string dir = dir_of(entry->target);
  if (const int e = probe_folder(dir))
    refuse(message, path, qv::format("its directory %s: %s", dir.c_str(), std::strerror(e)), e);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (find(path)) return;
  if (g_removals_checked && entry->indexOf < 0) check_removals_of(*entry);
  const int at = int(g_entries.size());
  if (entry->indexOf >= 0) g_entries[size_t(entry->indexOf)]->indexes.push_back(at);
  g_entries.push_back(std::move(entry));
}

void check_removals() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_removals_checked = true;
  for (const auto& e : g_entries)
    if (!e->inPlace && !e->done && e->indexOf < 0) check_removals_of(*e);
}

void check_prefix(const std::string& prefix, const std::string& message) {
  if (prefix == "-") refuse(message, prefix, "it names several files and needs a file name prefix, not \"-\"", 0);
}

bool is_final_name(const std::string& path) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (find(path)) return true;
  }
  // Never the run's to remove: /dev/null must outlive a failed run. Judged
  // by what the path is, not by its folder: a run's own temporaries may lie
  // under /dev/shm.
  if (own_descriptor(path) >= 0) return true;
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

namespace {

// Copies what is left to read of `in` to `out` at its offset; 0 or the errno.
int copy_bytes(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

}  // namespace

std::string for_updating(const std::string& path) {
  std::string target;
  bool fresh = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const OutputFile* e = find(path);
    fresh = e && !e->inPlace && e->temp.empty() && e->existed;
    if (e) target = e->target;
  }
  const std::string name = for_writing(path);
  if (name.empty() || !fresh || name == path) return name;
  const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = in < 0 ? -1 : ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err = in < 0 || out < 0 ? errno : copy_bytes(in, out);
  if (out >= 0 && ::close(out) != 0 && !err) err = errno;
  if (in >= 0) ::close(in);
  if (!err) return name;
  discard(path);
  errno = err;
  return std::string();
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

// Flushes a file (or a folder) to disk: after a power loss the new name
// must not show an empty file.
int sync_path(const std::string& path, bool dir) {
  const int fd = ::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = fsync(fd) == 0 || dir ? 0 : errno;  // a folder that cannot be synced is no failure
  ::close(fd);
  return r;
}

// How putting a file in place ended: 0 or the errno; `started` once an
// existing file was being written over (it is then neither old nor new).
struct Placed {
  int err = 0;
  bool started = false;
};

// Reserves room for `length` bytes in the open file `fd` without changing
// its length or bytes; 0 or the errno (ENOSPC when they would not fit).
int reserve(int fd, off_t length) {
  if (length <= 0) return 0;
  // FALLOC_FL_KEEP_SIZE: the blocks are taken, the length stays, so a file
  // left as it was is exactly as it was. (posix_fallocate would lengthen it,
  // and where unsupported emulates by writing into it.)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno;
  // No reservation on this file system: the free blocks are counted instead
  // (what root alone may use counts for root).
  struct stat st;
  struct statvfs fs;
  if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0) return 0;
  const unsigned long long free_blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const unsigned long long room = free_blocks * fs.f_frsize;
  const unsigned long long held = static_cast<unsigned long long>(st.st_blocks) * 512ull;
  const unsigned long long want = static_cast<unsigned long long>(length);
  return want > held && want - held > room ? ENOSPC : 0;
}

// Copies finished file `from` into the existing file `to`, in place: only
// once the new length is reserved does the earlier file change.
Placed copy_into(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, false};
  struct stat st;
  const int out = fstat(in, &st) == 0 ? ::open(to.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return {e, false};
  }
  Placed r;
  r.err = reserve(out, st.st_size);
  if (!r.err) {
    r.started = true;
    r.err = copy_bytes(in, out);
    if (!r.err && ftruncate(out, st.st_size) != 0) r.err = errno;
    if (!r.err && fsync(out) != 0 && errno != EINVAL) r.err = errno;
  }
  if (::close(out) != 0 && !r.err) r.err = errno;
  ::close(in);
  return r;
}

// Puts one finished temporary in place.
Placed put_in_place(OutputFile& e) {
  if (int err = sync_path(e.temp, false)) return {err, false};
  if (e.existed) {
    chmod(e.temp.c_str(), e.mode);
  }
  if (std::rename(e.temp.c_str(), e.target.c_str()) != 0) {
    const int err = errno;
    struct stat st;
    // A bind-mounted file, another file system, another user's file in a
    // sticky folder: writing in place is allowed where renaming is not.
    if ((err != EBUSY && err != EXDEV && err != EPERM) || stat(e.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return {err, false};
    const Placed c = copy_into(e.temp, e.target);
    if (c.err) return c;
    ::unlink(e.temp.c_str());
  }
  cleanup::drop_path(e.temp);
  e.temp.clear();
  return {};
}

// An old index name moved aside while its data is put in place.
struct Aside {
  std::string name;  // where it was
  std::string kept;  // where it is
};

// Moves `name` aside within its folder; 0 or the errno.
int move_aside(const std::string& name, std::string& kept) {
  int slen = 0;
  kept = temp_template(dir_of(name), "old-", "-" + base_of(name), &slen);
  // A unique name is made first, then renamed over: rename itself would
  // replace whatever another process made there meanwhile.
  const int fd = mkstemps(kept.data(), slen);
  if (fd < 0) return errno;
  ::close(fd);
  if (std::rename(name.c_str(), kept.c_str()) == 0) return 0;
  const int err = errno;
  ::unlink(kept.c_str());
  return err;
}

struct Failure {
  int err = 0;
  std::string name;    // the output the first line names
  std::string reason;  // what went wrong, when more than the system's reason
  bool damaged = false;                 // `name` was partly overwritten
  std::vector<std::string> removed;     // old indexes of damaged data, removed
  std::vector<Aside> stranded;          // old indexes that could not be put back
};

// Puts the moved old indexes back, as their data stays the old one.
void put_back(const std::vector<Aside>& aside, Failure& f) {
  for (const Aside& a : aside)
    if (std::rename(a.kept.c_str(), a.name.c_str()) != 0) f.stranded.push_back(a);
}

// Their data is partly overwritten: the old indexes describe nothing now.
void drop_aside(const std::vector<Aside>& aside, Failure& f) {
  for (const Aside& a : aside) {
    ::unlink(a.kept.c_str());
    f.removed.push_back(a.name);
  }
}

// Puts group `i` (a data output and its indexes) in place; the caller holds
// the registry's creation hold and the lock.
Failure commit_group(size_t i) {
  OutputFile& d = *g_entries[i];
  if (d.inPlace || d.indexOf >= 0 || d.temp.empty()) return {};
  // An index left at an index name would describe the old data beside the
  // new; removed outright, it would be lost with old data that stays.
  std::vector<Aside> aside;
  for (const std::string& name : index_names(d)) {
    const OutputFile* other = find(name);
    if (other && other->indexOf != int(i)) continue;  // another output of this run
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string kept;
    const int err = move_aside(name, kept);
    if (!err) {
      aside.push_back({name, kept});
      continue;
    }
    // This run's own index, which cannot be renamed (another user's in a
    // sticky folder, a mount point) but may be written: it is copied over
    // right after its data.
    if (other && (err == EPERM || err == EBUSY || err == EXDEV)) continue;
    Failure f{err, d.path,
              qv::format("cannot move its earlier index %s aside: %s", name.c_str(), std::strerror(err))};
    put_back(aside, f);
    return f;
  }
  const Placed p = put_in_place(d);
  if (p.err) {
    Failure f{p.err, d.path};
    f.damaged = p.started;
    if (p.started) drop_aside(aside, f);
    else put_back(aside, f);
    return f;
  }
  for (const Aside& a : aside) ::unlink(a.kept.c_str());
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
    const Placed q = put_in_place(idx);
    if (q.err) {
      Failure f{q.err, idx.path};
      f.damaged = q.started;
      return f;
    }
    g_committed.push_back(idx.path);
    dirs.push_back(dir_of(idx.target));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) sync_path(dir, true);
  return {};
}

// The final paths of the data of `groups` with the names the user gave, for
// their locks: a group is put in place under its data's lock, its indexes
// with it. Under g_mutex.
std::vector<std::pair<std::string, std::string>> lock_paths(const std::vector<size_t>& groups) {
  std::vector<std::pair<std::string, std::string>> paths;
  for (size_t i : groups) paths.emplace_back(g_entries[i]->target, g_entries[i]->path);
  return paths;
}

// Commits `groups` in order; at the first failure keeps every finished
// temporary not yet in place and throws the report. Under the creation hold,
// g_mutex and the groups' commit locks.
void commit_groups(const std::vector<size_t>& groups) {
  for (size_t i : groups) {
    const Failure f = commit_group(i);
    if (!f.err) continue;
    std::string report =
        qv::format(ERRFMT("Failed to write output file %s: %s\n"), f.name.c_str(),
                   f.reason.empty() ? std::strerror(f.err) : f.reason.c_str());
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
        if (f.damaged && e->path == f.name)
          report += "Damaged: " + e->path + " (partly overwritten; the finished file is kept as " + e->temp + ")\n";
        else
          report += "Not replaced: " + e->path + " (finished file kept as " + e->temp + ")\n";
      }
    }
    for (const std::string& name : f.removed) report += "Removed: " + name + " (an index of the earlier " + f.name + ")\n";
    for (const Aside& a : f.stranded)
      report += "Not put back: " + a.name + " (the earlier index is kept as " + a.kept + ")\n";
    throw CommitError(report);
  }
}

// The groups with a finished temporary, in claim order. Under g_mutex.
std::vector<size_t> pending_groups() {
  std::vector<size_t> groups;
  for (size_t i = 0; i < g_entries.size(); ++i)
    if (!g_entries[i]->inPlace && g_entries[i]->indexOf < 0 && !g_entries[i]->temp.empty()) groups.push_back(i);
  return groups;
}

}  // namespace

void commit_all() {
  if (!enabled()) return;
  std::vector<std::pair<std::string, std::string>> paths;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    paths = lock_paths(pending_groups());
  }
  if (paths.empty()) return;
  // Waited for before the creation hold: a stop signal meanwhile ends the
  // run as during the work.
  CommitLocks locks(std::move(paths));
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  commit_groups(pending_groups());
}

void commit(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> paths;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const OutputFile* data = find(path);
    if (!data || data->inPlace || data->temp.empty()) return;
    paths = lock_paths({size_t(position(data))});
  }
  CommitLocks locks(std::move(paths));
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const OutputFile* data = find(path);
  if (!data || data->inPlace || data->temp.empty()) return;
  commit_groups({size_t(position(data))});
}

bool finish_whole(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> paths;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const OutputFile* e = find(path);
    if (!e || !e->early) return true;
    if (!e->inPlace && !e->temp.empty()) paths = lock_paths({size_t(position(e))});
  }
  CommitLocks locks(std::move(paths));
  cleanup::Creating hold;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  OutputFile* e = find(path);
  if (!e || !e->early) return true;
  if (!e->inPlace && !e->temp.empty()) {
    const Failure f = commit_group(size_t(position(e)));
    if (f.err) {
      if (f.damaged && f.name == e->path) {
        // The earlier file is gone either way: the finished one is the user's.
        cleanup::drop_path(e->temp);
        std::fprintf(stderr, "Damaged: %s (partly overwritten; the finished file is kept as %s)\n", e->path.c_str(),
                     e->temp.c_str());
        e->temp.clear();
      }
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
