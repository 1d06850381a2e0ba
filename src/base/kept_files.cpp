#include "base/kept_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cleanup_registry.h"

namespace keeps {
namespace {

enum class Kind {
  kNone,    // nothing stood there
  kMoved,   // the earlier file itself lies at `kept` (exchanged or renamed)
  kLinked,  // `kept` is another link of the earlier file
  kCopied,  // `kept` is a copy of the earlier file, which is written in place
};

struct Keep {
  int folder = -1;  // the folder table's descriptor (see folder_of)
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  std::string base;
  std::string kept;  // empty for kNone
  Kind kind = Kind::kNone;
  struct stat was {};  // the earlier file (kNone: zero)
  dev_t keptDev = 0;   // what lies at `kept`
  ino_t keptIno = 0;
  std::string shown;
  bool gone = false;   // went with its folder
  bool stray = false;  // left in the folder above by a folder removal
  dev_t fdDev = 0;     // the identity of the folder `folder` holds
  ino_t fdIno = 0;
};

struct State {
  std::mutex lock;
  std::vector<Keep> keeps;
  // Each claimed entry, and each earlier file kept, to its keep.
  std::map<std::tuple<dev_t, ino_t, std::string>, size_t> byEntry;
  std::set<std::pair<dev_t, ino_t>> files;
  // One descriptor a folder, held to the end of the process: a put-back
  // reaches the folder wherever it has moved.
  std::map<std::pair<dev_t, ino_t>, int> folders;
  // The name each held folder had when it was first held.
  std::map<std::pair<dev_t, ino_t>, std::string> paths;
  bool putBack = false;
};
State& state() {
  static auto* s = new State;
  return *s;
}

std::atomic<bool> g_any{false};
std::atomic<void (*)() noexcept> g_quiet{nullptr};

// The name a file of the run's keeps `base` under: the prefix, the pid, a
// random part and `base` cut from its front to the file-name limit.
std::string kept_name(const std::string& base) {
  unsigned char r[4] = {0, 0, 0, 0};
  if (getrandom(r, sizeof r, 0) != sizeof r) {
    static std::atomic<unsigned> n{0};
    const unsigned v = n.fetch_add(1) ^ unsigned(getpid()) << 8;
    std::memcpy(r, &v, sizeof r);
  }
  char head[64];
  std::snprintf(head, sizeof head, "%s%d-%02x%02x%02x%02x-", kKeepPrefix, int(getpid()), r[0], r[1], r[2], r[3]);
  std::string tail = base;
  const size_t room = NAME_MAX - std::strlen(head);
  if (tail.size() > room) tail = tail.substr(tail.size() - room);
  return head + tail;
}

// The held descriptor of the folder open as `fd`; -1 with errno set. Above
// the numbers a script's own files take first, as the run's held folders.
int held_folder(State& s, int fd, struct stat* st) {
  if (fstat(fd, st) != 0) return -1;
  const auto key = std::make_pair(st->st_dev, st->st_ino);
  if (const auto it = s.folders.find(key); it != s.folders.end()) return it->second;
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (held < 0) return -1;
  s.folders.emplace(key, held);
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(held);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link);
  if (n > 0 && link[0] == '/') s.paths.emplace(key, std::string(link, size_t(n)));
  return held;
}

// The descriptor of the folder of identity (`dev`, `ino`) that `k` lies
// in: the held one while it is still that folder; else (a script closed or
// replaced the run's descriptor) the folder opened anew by the name it had,
// when that is still the folder. -1 when neither.
int folder_of(State& s, const Keep& k) {
  struct stat st;
  if (fstat(k.folder, &st) == 0 && st.st_dev == k.fdDev && st.st_ino == k.fdIno) return k.folder;
  const auto path = s.paths.find({k.fdDev, k.fdIno});
  if (path == s.paths.end()) return -1;
  const int fd = ::open(path->second.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) == 0 && st.st_dev == k.fdDev && st.st_ino == k.fdIno) {
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (held >= 0) s.folders[{k.fdDev, k.fdIno}] = held;
    return held;
  }
  ::close(fd);
  return -1;
}

std::string proc_name(int folder, const std::string& base) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + base;
}

// The attributes copied with a file: the user's own and its ACL.
bool copied_attribute(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Each copied attribute of the file at `path` (not followed), with its value.
std::vector<std::pair<std::string, std::string>> attributes_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::string names(size_t(n), '\0');
  n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  for (size_t at = 0; at < size_t(n);) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (!copied_attribute(name)) continue;
    const ssize_t len = lgetxattr(path.c_str(), name, nullptr, 0);
    if (len < 0) continue;
    std::string value(size_t(len), '\0');
    const ssize_t got = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got < 0) continue;
    value.resize(size_t(got));
    out.emplace_back(name, std::move(value));
  }
  return out;
}

// Gives the file open as `fd` exactly the copied attributes `attrs`.
void set_attributes(int fd, const std::vector<std::pair<std::string, std::string>>& attrs) {
  ssize_t n = flistxattr(fd, nullptr, 0);
  if (n > 0) {
    std::string names(size_t(n), '\0');
    n = flistxattr(fd, names.data(), names.size());
    for (size_t at = 0; n > 0 && at < size_t(n);) {
      const char* name = names.c_str() + at;
      at += std::strlen(name) + 1;
      if (copied_attribute(name)) fremovexattr(fd, name);
    }
  }
  for (const auto& [name, value] : attrs) fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
}

// Copies the bytes of `in` into `out` from the start: a clone where the
// file system shares blocks. 0 or an errno.
int copy_bytes(int in, int out) {
  if (ioctl(out, FICLONE, in) == 0) return 0;
  if (lseek(in, 0, SEEK_SET) < 0 || lseek(out, 0, SEEK_SET) < 0) return errno;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  // Only where the kernel copies nothing itself.
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Makes a file of the run's at a new kept name in `folder`: its name in
// *name, its descriptor (`flags` besides O_CREAT|O_EXCL|O_NOFOLLOW), or -1
// with errno set.
int make_kept(int folder, const std::string& base, int flags, std::string* name) {
  for (int tries = 0; tries < 16; tries++) {
    *name = kept_name(base);
    cleanup::note_making(folder, *name);
    const int fd = openat(folder, name->c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Gives the new file `fd` the earlier file's owner (where the runner may),
// group, mode and copied attributes. False when it could not take its
// owner or group: the earlier file is then kept by a copy.
bool take_metadata(int fd, const struct stat& was, const std::string& path) {
  const bool root = geteuid() == 0;
  if (!root && was.st_uid != geteuid()) return false;
  if (fchown(fd, root ? was.st_uid : uid_t(-1), was.st_gid) != 0) return false;
  if (fchmod(fd, was.st_mode & 07777) != 0) return false;
  set_attributes(fd, attributes_of(path));
  return true;
}

// A copy of the earlier file at a kept name: its bytes and copied
// attributes. 0 or an errno (the copy removed).
int keep_copy(Keep& k) {
  const int in = openat(k.folder, k.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = make_kept(k.folder, k.base, O_RDWR, &k.kept);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = copy_bytes(in, out);
  if (err == 0) set_attributes(out, attributes_of(proc_name(k.folder, k.base)));
  struct stat st;
  if (err == 0 && fstat(out, &st) != 0) err = errno;
  ::close(in);
  ::close(out);
  if (err != 0) {
    unlinkat(k.folder, k.kept.c_str(), 0);
    return err;
  }
  k.kind = Kind::kCopied;
  k.keptDev = st.st_dev;
  k.keptIno = st.st_ino;
  return 0;
}

// The entry renamed aside, the earlier file itself now at a kept name.
int keep_by_rename(Keep& k) {
  for (int tries = 0; tries < 16; tries++) {
    k.kept = kept_name(k.base);
    cleanup::note_making(k.folder, k.kept);
    if (renameat2(k.folder, k.base.c_str(), k.folder, k.kept.c_str(), RENAME_NOREPLACE) == 0) {
      k.kind = Kind::kMoved;
      k.keptDev = k.was.st_dev;
      k.keptIno = k.was.st_ino;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// A new file exchanged with the entry: the earlier one at a kept name, the
// new one, empty, with its metadata, at the name. ENOTSUP when the new file
// cannot take the earlier file's metadata (kept by a copy instead).
int keep_by_exchange(Keep& k) {
  const int fd = make_kept(k.folder, k.base, O_WRONLY, &k.kept);
  if (fd < 0) return errno;
  const bool took = take_metadata(fd, k.was, proc_name(k.folder, k.base));
  ::close(fd);
  if (!took) {
    unlinkat(k.folder, k.kept.c_str(), 0);
    return ENOTSUP;
  }
  if (renameat2(k.folder, k.kept.c_str(), k.folder, k.base.c_str(), RENAME_EXCHANGE) == 0) {
    k.kind = Kind::kMoved;
    k.keptDev = k.was.st_dev;
    k.keptIno = k.was.st_ino;
    return 0;
  }
  const int err = errno;
  unlinkat(k.folder, k.kept.c_str(), 0);
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // No exchange on this file system: the earlier file renamed aside, and a
  // new one made at the name at once, so the name is empty only between.
  if (const int e = keep_by_rename(k)) return e;
  const int made = openat(k.folder, k.base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) {
    const int e = errno;
    renameat2(k.folder, k.kept.c_str(), k.folder, k.base.c_str(), RENAME_NOREPLACE);
    return e;
  }
  take_metadata(made, k.was, proc_name(k.folder, k.kept));
  ::close(made);
  return 0;
}

// Another link of the entry at a kept name (a link refused: renamed aside).
int keep_by_link(Keep& k) {
  for (int tries = 0; tries < 16; tries++) {
    k.kept = kept_name(k.base);
    cleanup::note_making(k.folder, k.kept);
    if (linkat(k.folder, k.base.c_str(), k.folder, k.kept.c_str(), 0) == 0) {
      k.kind = Kind::kLinked;
      k.keptDev = k.was.st_dev;
      k.keptIno = k.was.st_ino;
      return 0;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) return errno;
    return keep_by_rename(k);
  }
  return EEXIST;
}

void record(State& s, Keep&& k) {
  if (!g_any.load()) cleanup::after_removal(put_back);
  const size_t at = s.keeps.size();
  s.byEntry.emplace(std::make_tuple(k.dirDev, k.dirIno, k.base), at);
  if (k.kind != Kind::kNone) s.files.emplace(k.was.st_dev, k.was.st_ino);
  s.keeps.push_back(std::move(k));
  g_any = true;
}

bool claimed_locked(State& s, int folder, const std::string& base, struct stat* dir) {
  if (fstat(folder, dir) != 0) return false;
  if (s.byEntry.count(std::make_tuple(dir->st_dev, dir->st_ino, base))) return true;
  struct stat st;
  return !s.files.empty() && fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         s.files.count({st.st_dev, st.st_ino}) != 0;
}

// The folder open as `fd` is gone: removed, by whoever, on any file system
// (an overlay's folder reports one link whatever happens to it).
bool folder_gone(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink == 0) return true;
  char link[PATH_MAX + 16];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  static const char kDeleted[] = " (deleted)";
  const size_t d = sizeof kDeleted - 1;
  return size_t(n) >= d && std::strcmp(link + n - d, kDeleted) == 0;
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(2, text.data() + at, text.size() - at);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) at += size_t(n);
  }
}

// The kept file's name as the user reaches it: beside `shown`.
std::string kept_shown(const Keep& k) {
  const size_t slash = k.shown.rfind('/');
  return (slash == std::string::npos ? std::string() : k.shown.substr(0, slash + 1)) + k.kept;
}

void not_put_back(const Keep& k, const char* why) {
  say("Not put back: " + k.shown + " (" + why + "; its earlier file is kept as " + kept_shown(k) + ")");
}

// Writes the copy back into the file written in place (open as `fd`):
// bytes, length, attributes, owner, mode and times.
void write_back(const Keep& k, int fd) {
  const int in = openat(k.folder, k.kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;
  if (ftruncate(fd, 0) == 0 && copy_bytes(in, fd) == 0) {
    ftruncate(fd, k.was.st_size);
    set_attributes(fd, attributes_of(proc_name(k.folder, k.kept)));
    if (geteuid() == 0) fchown(fd, k.was.st_uid, k.was.st_gid);
    fchmod(fd, k.was.st_mode & 07777);
    const struct timespec times[2] = {k.was.st_atim, k.was.st_mtim};
    futimens(fd, times);
    fsync(fd);
    unlinkat(k.folder, k.kept.c_str(), 0);
  }
  ::close(in);
}

// Gives a copy renamed back in the earlier file's metadata.
void restore_metadata(const Keep& k) {
  const int fd = openat(k.folder, k.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (geteuid() == 0) fchown(fd, k.was.st_uid, k.was.st_gid);
  fchmod(fd, k.was.st_mode & 07777);
  const struct timespec times[2] = {k.was.st_atim, k.was.st_mtim};
  futimens(fd, times);
  ::close(fd);
}

void put_back_one(const Keep& k) {
  if (k.gone || folder_gone(k.folder)) return;
  if (k.stray) return not_put_back(k, "its folder could not be removed and its kept name was taken");
  struct stat now;
  const bool stands = fstatat(k.folder, k.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  const bool runners = stands && !S_ISDIR(now.st_mode) && now.st_uid == geteuid();
  if (k.kind == Kind::kNone) {
    // Nothing stood there: what the runner's processes put there goes.
    if (runners) unlinkat(k.folder, k.base.c_str(), 0);
    return;
  }
  struct stat kept;
  if (fstatat(k.folder, k.kept.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 || kept.st_dev != k.keptDev ||
      kept.st_ino != k.keptIno)
    return;  // gone with a folder the script's programs removed
  const bool same = stands && now.st_dev == k.was.st_dev && now.st_ino == k.was.st_ino;
  if (k.kind == Kind::kCopied && same && S_ISREG(now.st_mode)) {
    // The same file as before: its other names see it back too.
    fchmodat(k.folder, k.base.c_str(), 0600, 0);
    const int fd = openat(k.folder, k.base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      write_back(k, fd);
      ::close(fd);
      return;
    }
  }
  if (k.kind == Kind::kLinked && same) {
    unlinkat(k.folder, k.kept.c_str(), 0);
    return;
  }
  if (stands && S_ISDIR(now.st_mode)) return not_put_back(k, "a folder was put at its name");
  if (stands && !runners) return not_put_back(k, "something else was put at its name");
  if (stands && unlinkat(k.folder, k.base.c_str(), 0) != 0 && errno != ENOENT)
    return not_put_back(k, std::strerror(errno));
  if (renameat2(k.folder, k.kept.c_str(), k.folder, k.base.c_str(), RENAME_NOREPLACE) != 0)
    return not_put_back(k, "something else was put at its name");
  if (k.kind == Kind::kCopied) restore_metadata(k);
}

}  // namespace

bool claimed(int folder, const std::string& base) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  struct stat dir;
  return claimed_locked(s, folder, base, &dir);
}

namespace {

// The first steps of a keep of entry `base` of `folder`, with the lock
// held: nothing to do (1) when it is claimed already, else its record in
// *k with the folder held and what stands there in k->was (zero when
// nothing does) and 0, or an errno.
int start_keep(State& s, int folder, const std::string& base, const std::string& shown, Keep* k) {
  struct stat dir;
  if (claimed_locked(s, folder, base, &dir)) return 1;
  if ((k->folder = held_folder(s, folder, &dir)) < 0) return errno;
  k->fdDev = k->dirDev = dir.st_dev;
  k->fdIno = k->dirIno = dir.st_ino;
  k->base = base;
  k->shown = shown;
  if (fstatat(folder, base.c_str(), &k->was, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  k->was = {};
  return errno == ENOENT ? 0 : errno;
}

}  // namespace

int keep(int folder, const std::string& base, Change how, const std::string& shown, bool* fresh) {
  if (fresh) *fresh = false;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Keep k;
  if (const int e = start_keep(s, folder, base, shown, &k)) return e == 1 ? 0 : e;
  int err = 0;
  if (k.was.st_nlink == 0) {
    // Nothing stood there: recorded as such.
  } else if (how == Change::kReplace) {
    err = keep_by_link(k);
  } else if (S_ISDIR(k.was.st_mode)) {
    return 0;  // the real call says what it says of a folder; nothing to keep
  } else if (how == Change::kAnew && S_ISREG(k.was.st_mode) && k.was.st_nlink == 1) {
    err = keep_by_exchange(k);
    if (err == 0 && fresh) *fresh = true;
    if (err == ENOTSUP) err = keep_copy(k);
  } else if (S_ISREG(k.was.st_mode)) {
    err = keep_copy(k);
  } else {
    return 0;  // a FIFO, device or socket is written as it is
  }
  if (err != 0) return err;
  record(s, std::move(k));
  return 0;
}

void keep_index(int folder, const std::string& base, const std::string& shown) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Keep k;
  if (start_keep(s, folder, base, shown, &k) != 0) return;
  if (k.was.st_nlink != 0 && (!S_ISREG(k.was.st_mode) || keep_by_rename(k) != 0)) return;
  record(s, std::move(k));
}

void undo(int folder, const std::string& base) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  struct stat dir;
  if (fstat(folder, &dir) != 0) return;
  const auto it = s.byEntry.find(std::make_tuple(dir.st_dev, dir.st_ino, base));
  if (it == s.byEntry.end() || it->second + 1 != s.keeps.size()) return;
  Keep& k = s.keeps.back();
  switch (k.kind) {
    case Kind::kNone:
      break;
    case Kind::kMoved:
      // The new file (or nothing) at the name goes back for the earlier one.
      if (renameat2(k.folder, k.kept.c_str(), k.folder, k.base.c_str(), RENAME_EXCHANGE) == 0)
        unlinkat(k.folder, k.kept.c_str(), 0);
      else
        renameat2(k.folder, k.kept.c_str(), k.folder, k.base.c_str(), RENAME_NOREPLACE);
      break;
    case Kind::kLinked:
    case Kind::kCopied:
      unlinkat(k.folder, k.kept.c_str(), 0);
      break;
  }
  if (k.kind != Kind::kNone) s.files.erase({k.was.st_dev, k.was.st_ino});
  s.byEntry.erase(it);
  s.keeps.pop_back();
}

FolderRemoval::FolderRemoval(int folder, int parent) : folder_(folder), parent_(parent) {
  struct stat st, up;
  if (fstat(folder, &st) != 0 || fstat(parent, &up) != 0) {
    finished_ = true;
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const int into = held_folder(s, parent_, &up);
  if (into < 0) return;
  upDev_ = up.st_dev;
  upIno_ = up.st_ino;
  for (size_t i = 0; i < s.keeps.size(); i++) {
    const Keep& k = s.keeps[i];
    if (k.gone || k.kept.empty() || k.dirDev != dev_ || k.dirIno != ino_) continue;
    struct stat at;
    if (fstatat(k.folder, k.kept.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || at.st_ino != k.keptIno) continue;
    std::string aside = kept_name(k.base);
    cleanup::note_making(into, aside);
    if (renameat2(k.folder, k.kept.c_str(), into, aside.c_str(), RENAME_NOREPLACE) == 0)
      aside_.emplace_back(i, std::move(aside));
  }
  into_ = into;
}

void FolderRemoval::done(bool removed) {
  if (finished_) return;
  finished_ = true;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (const auto& [i, aside] : aside_) {
    Keep& k = s.keeps[i];
    if (removed) {
      // Gone with the folder, as the earlier file would be in Python.
      unlinkat(into_, aside.c_str(), 0);
    } else if (renameat2(into_, aside.c_str(), k.folder, k.kept.c_str(), RENAME_NOREPLACE) != 0) {
      // Something took its kept name meanwhile: it stays in the folder above.
      k.folder = into_;
      k.fdDev = upDev_;
      k.fdIno = upIno_;
      k.kept = aside;
      k.stray = true;
    }
  }
  if (!removed) return;
  for (Keep& k : s.keeps)
    if (k.dirDev == dev_ && k.dirIno == ino_) k.gone = true;
}

FolderRemoval::~FolderRemoval() { done(false); }

bool any() noexcept { return g_any.load(); }

size_t folders_held() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.folders.size();
}

void before_put_back(void (*fn)() noexcept) noexcept { g_quiet = fn; }

void remove_kept() noexcept {
  if (!any()) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (Keep& k : s.keeps) {
    if (k.kept.empty() || k.gone) continue;
    if ((k.folder = folder_of(s, k)) < 0) {
      say("Not removed: " + kept_shown(k) + " (the earlier file of " + k.shown +
          "; its folder is no longer where it was)");
      continue;
    }
    struct stat st;
    if (fstatat(k.folder, k.kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == k.keptDev &&
        st.st_ino == k.keptIno)
      unlinkat(k.folder, k.kept.c_str(), 0);
  }
  s.keeps.clear();
  s.byEntry.clear();
  s.files.clear();
  g_any = false;
}

void put_back() noexcept {
  if (!any()) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.putBack) return;
  s.putBack = true;
  // No thread of a script writes any more (see before_put_back).
  if (void (*quiet)() noexcept = g_quiet.load()) quiet();
  for (Keep& k : s.keeps) {
    if (k.gone) continue;
    if ((k.folder = folder_of(s, k)) >= 0) put_back_one(k);
    else if (!k.kept.empty()) not_put_back(k, "its folder is no longer where it was");
  }
}

void reset() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (const auto& [id, fd] : s.folders) ::close(fd);
  s.folders.clear();
  s.paths.clear();
  s.keeps.clear();
  s.byEntry.clear();
  s.files.clear();
  s.putBack = false;
  g_any = false;
}

}  // namespace keeps
