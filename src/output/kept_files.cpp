#include "output/kept_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output/cleanup_registry.h"

namespace keeps {
namespace {

// ---- What a file is: its identity and the metadata a keep gives back.
// Read with statx, which is one system call: the put-back after a crash
// reads them too.

struct Id {
  dev_t dev = 0;
  ino_t ino = 0;
  // The birth time, where the file system keeps one: an inode number given
  // again to a new file is then no longer the same file.
  bool born = false;
  int64_t bsec = 0;
  uint32_t bnsec = 0;
  bool same(const Id& o) const {
    return ino != 0 && dev == o.dev && ino == o.ino && (!born || !o.born || (bsec == o.bsec && bnsec == o.bnsec));
  }
};

struct Meta {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  nlink_t nlink = 0;
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec ctime {};
};

// Entry `name` of folder `dir` (not followed; "" for `dir` itself, any
// descriptor, O_PATH too). False with errno set.
bool look(int dir, const char* name, Id* id, Meta* m = nullptr) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  id->born = (sx.stx_mask & STATX_BTIME) != 0;
  id->bsec = id->born ? sx.stx_btime.tv_sec : 0;
  id->bnsec = id->born ? sx.stx_btime.tv_nsec : 0;
  if (m) {
    m->mode = sx.stx_mode;
    m->uid = sx.stx_uid;
    m->gid = sx.stx_gid;
    m->size = off_t(sx.stx_size);
    m->nlink = sx.stx_nlink;
    m->atime = {sx.stx_atime.tv_sec, long(sx.stx_atime.tv_nsec)};
    m->mtime = {sx.stx_mtime.tv_sec, long(sx.stx_mtime.tv_nsec)};
    m->ctime = {sx.stx_ctime.tv_sec, long(sx.stx_ctime.tv_nsec)};
  }
  return true;
}

bool look_fd(int fd, Id* id, Meta* m = nullptr) { return look(fd, "", id, m); }
// True when descriptor `fd` is still the file `was`: a script may close a
// keep's descriptor and another file take its number. Async-signal-safe.
bool still(int fd, const Id& was, Meta* m = nullptr) {
  Id id;
  return fd >= 0 && look_fd(fd, &id, m) && id.same(was);
}

// ---- Lines on standard error, from a fixed buffer: the put-back's owner
// is the only writer (after a crash too).

struct Line {
  char buf[3 * PATH_MAX + 1024];
  size_t n = 0;
  Line& operator<<(const char* s) {
    while (s && *s && n + 2 < sizeof buf) buf[n++] = *s++;
    return *this;
  }
  void end() {
    buf[n++] = '\n';
    for (size_t at = 0; at < n;) {
      const ssize_t w = write(2, buf + at, n - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += size_t(w);
    }
    n = 0;
  }
};
Line g_line;

// strerror without its locale tables (a lookup in a fixed table, safe in
// a signal handler): the put-back's reasons.
const char* reason(int err) {
  const char* d = strerrordesc_np(err);
  return d ? d : "the system refused it";
}

// ---- The held folders: one descriptor each, above the numbers a script's
// own files take first, with the identity it must have and the name the
// folder had when first held (to find it again where a script closed the
// descriptor and its number went to another file).

struct Folder {
  std::atomic<int> fd{-1};
  dev_t dev = 0;
  ino_t ino = 0;
  char* path = nullptr;  // absolute; null when it had none
};

// Slots and folders live in chunks made on demand and never freed, so a
// pointer once seen stays valid, and a signal handler reads them without a
// lock: each is published (its step, or the count of folders) with release
// order once its fields are written.
constexpr size_t kChunk = 256;
constexpr size_t kChunks = kMaxRecords / kChunk;

std::atomic<Folder*> g_folderChunks[kChunks];
std::atomic<size_t> g_folders{0};

Folder* folder_at(size_t i) {
  Folder* c = g_folderChunks[i / kChunk].load(std::memory_order_acquire);
  return c ? c + i % kChunk : nullptr;
}

// The descriptor of held folder `f`, checked to be that folder: a script
// may have closed the run's descriptor and its number may name another
// file now; then the folder is opened again by its name. -1 when it cannot
// be found (errno set). Async-signal-safe.
int folder_fd(Folder& f) {
  Id id;
  const int fd = f.fd.load(std::memory_order_acquire);
  if (fd >= 0 && look_fd(fd, &id) && id.dev == f.dev && id.ino == f.ino) return fd;
  if (!f.path) {
    errno = ENOENT;
    return -1;
  }
  const int again = open(f.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return -1;
  if (!look_fd(again, &id) || id.dev != f.dev || id.ino != f.ino) {
    close(again);
    errno = ENOENT;
    return -1;
  }
  const int held = fcntl(again, F_DUPFD_CLOEXEC, 10);
  close(again);
  if (held < 0) return -1;
  f.fd.store(held, std::memory_order_release);
  return held;
}

// "/proc/self/fd/N" into `out` (32 bytes): a descriptor's own file, which a
// call by that name reaches without any folder's name (an O_PATH one too).
void proc_fd(char* out, int fd) { std::snprintf(out, 32, "/proc/self/fd/%d", fd); }

// True when the folder open as `fd` is gone: removed, by whoever, on any
// file system (an overlay's folder reports one link whatever happens to
// it). Async-signal-safe.
bool folder_gone(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink == 0) return true;
  char proc[32];
  proc_fd(proc, fd);
  char link[PATH_MAX + 16];
  const ssize_t n = readlink(proc, link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  static const char kDeleted[] = " (deleted)";
  const size_t d = sizeof kDeleted - 1;
  if (size_t(n) < d || std::strcmp(link + n - d, kDeleted) != 0) return false;
  // A folder really named "... (deleted)" still stands at its name.
  struct stat by;
  return !(stat(link, &by) == 0 && by.st_dev == st.st_dev && by.st_ino == st.st_ino);
}

// ---- The records.

enum Kind : int {
  kNone = 1,   // nothing stood there
  kLink,       // `kept` is a hard link of the earlier file (a new file made over the name when `temp` is set)
  kMoved,      // the earlier file itself lies at `kept` (a new file made at the name when `made` is set)
  kCopy,       // the earlier bytes copied to `kept`, the file written in place (held as `fd`)
  kInodeLink,  // `kept` links the inode written in place, whose name the script removed or replaced
  kMeta,       // the earlier metadata alone, the file held as `fd`
  kWatch,      // an argument a program may change without a claim
};

// Each step is stored before what it names is done, so the put-back after
// a crash knows what may be on disk: from kKeeping the kept name may hold
// the earlier file (a copy: the temporary renamed), from kMaking the
// temporary or new file may exist.
enum Step : int {
  kIdle = 0,
  kKeeping,
  kKept,
  kMaking,
  kMade,
  kPlaced,  // the keep is over
  kUndone,
};

struct Slot {
  std::atomic<int> step{kIdle};
  std::atomic<bool> gone{false};  // went with a folder the script removed
  std::atomic<bool> done{false};  // put back
  int kind = 0;
  uint64_t claim = 0;
  size_t folder = 0;
  char* base = nullptr;
  char* shown = nullptr;
  bool index = false;  // an earlier index, kept for its data's claim
  Id was;              // the earlier file
  Meta wasMeta;
  char kept[NAME_MAX + 1] = {};
  char temp[NAME_MAX + 1] = {};
  Id keptId;
  Id made;  // the new file the keep made (kLink, kMoved), the copy (kCopy)
  // The file held: the inode written in place (kCopy), the earlier file
  // (kMeta), with its identity.
  std::atomic<int> fd{-1};
  bool fdPath = false;  // an O_PATH descriptor
  int copy = -1;        // kCopy: the slot whose copy holds this inode's earlier bytes
  char* attrs = nullptr;      // kMeta, kCopy: the user attributes and ACL at the claim
  size_t attrsLen = 0;
  int data = -1;  // an index kept for an update, an index's kWatch, kInodeLink: its data's slot
  bool update = false;
  off_t baseSize = 0;
  struct timespec baseMtime {};
  struct timespec when {};  // the claim, on the real-time clock (an index kept aside)
  // A folder removal under way moves `kept` into the folder above: 1 while
  // it moves, 2 once there, 3 left there for good (stray).
  std::atomic<int> aside{0};
  size_t asideFolder = 0;
  char asideName[NAME_MAX + 1] = {};
  // kWatch
  char* path = nullptr;
  bool present = false;
  std::atomic<bool> claimed{false};
  bool changed = false;
};

std::atomic<Slot*> g_slotChunks[kChunks];
std::atomic<size_t> g_slots{0};

Slot* slot_at(size_t i) {
  Slot* c = g_slotChunks[i / kChunk].load(std::memory_order_acquire);
  return c ? c + i % kChunk : nullptr;
}

Folder& folder_of(const Slot& k) { return *folder_at(k.folder); }

struct EntryKey {
  dev_t dev;
  ino_t ino;
  std::string base;
  bool operator==(const EntryKey& o) const { return dev == o.dev && ino == o.ino && base == o.base; }
};
struct EntryHash {
  size_t operator()(const EntryKey& k) const {
    return std::hash<std::string>()(k.base) ^ (std::hash<uint64_t>()(uint64_t(k.ino) * 31 + uint64_t(k.dev)) << 1);
  }
};
// What a folder entry has recorded, by slot.
struct EntryRec {
  int meta = -1;
  int data = -1;
  int link = -1;
  uint64_t asideBy = 0;  // the claim that kept its indexes aside
  uint64_t notedBy = 0;  // the claim that noted them in place (an update)
};

struct State {
  std::mutex lock;
  std::unordered_map<EntryKey, EntryRec, EntryHash> entries;
  std::map<std::pair<dev_t, ino_t>, int> copies;     // an earlier inode: the slot of its copy
  std::map<std::pair<dev_t, ino_t>, size_t> folders;  // a held folder: its number
  std::unordered_map<EntryKey, int, EntryHash> watches;
  std::unordered_map<uint64_t, std::vector<int>> claims;
  uint64_t nextClaim = 1;
  size_t filesHeld = 0;
};
State& state() {
  static auto* s = new State;
  return *s;
}

std::atomic<bool> g_any{false};
std::atomic<void (*)() noexcept> g_quiet{nullptr};
// The thread putting back (0: none yet); once set, never another normal
// put-back. A crash takes it over from a parked owner.
std::atomic<pid_t> g_owner{0};
// Two descriptors on /dev/null held from the first keep, given up at the
// put-back before it opens anything: a script that used up the limit
// cannot starve it.
std::atomic<int> g_spare[2] = {-1, -1};
dev_t g_nullDev = 0;

// Read permission lent to a write-only file of the runner's own, for its
// keep to read it (claims are made one at a time, under the lock): its
// earlier mode (-1: none lent now), where it is and which file it is. A
// put-back, after a crash too, gives the mode back first.
struct Lend {
  std::atomic<int> mode{-1};
  size_t folder = 0;
  char base[NAME_MAX + 1] = {};
  Id id;
};
Lend g_lend;

// Read permission is about to be lent to entry `base` of held folder
// `folder`, the file `id` of mode `mode`. Under the lock.
void lend(size_t folder, const char* base, const Id& id, mode_t mode) {
  g_lend.folder = folder;
  std::snprintf(g_lend.base, sizeof g_lend.base, "%s", base);
  g_lend.id = id;
  g_lend.mode.store(int(mode & 07777), std::memory_order_release);
}

// Buffers for copies read and written by hand (a file system without
// copy_file_range): one for claims, made under the lock, one for the
// put-back, which may run while a claim is parked mid-copy.
char g_claimBuf[1 << 16];
char g_backBuf[1 << 16];

pid_t self_tid() { return pid_t(gettid()); }

// ---- Names.

char random_hex(unsigned v) { return "0123456789abcdef"[v & 15]; }

// `prefix` + pid + 8 random hex digits + `-` + `mid` + `base`, cut from
// its front to the file-name limit, into `out` (NAME_MAX + 1 bytes).
void make_name(char* out, const char* prefix, const char* mid, const char* base) {
  unsigned char r[4] = {0, 0, 0, 0};
  if (getrandom(r, sizeof r, 0) != sizeof r) {
    static std::atomic<unsigned> n{0};
    const unsigned v = n.fetch_add(1) ^ unsigned(getpid()) << 8;
    std::memcpy(r, &v, sizeof r);
  }
  char head[96];
  std::snprintf(head, sizeof head, "%s%d-%c%c%c%c%c%c%c%c-%s", prefix, int(getpid()), random_hex(r[0] >> 4),
                random_hex(r[0]), random_hex(r[1] >> 4), random_hex(r[1]), random_hex(r[2] >> 4), random_hex(r[2]),
                random_hex(r[3] >> 4), random_hex(r[3]), mid);
  const size_t h = std::strlen(head), b = std::strlen(base);
  const size_t room = NAME_MAX - h;
  const char* tail = b > room ? base + (b - room) : base;
  std::snprintf(out, NAME_MAX + 1, "%s%s", head, tail);
}

void kept_name(char* out, char kind, const char* base) {
  const char mid[3] = {kind, '-', '\0'};
  make_name(out, kKeepPrefix, mid, base);
}
void temp_name(char* out, const char* base) { make_name(out, ".qvtmp-", "", base); }

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// ---- Extended attributes: the user's own and the ACL are a file's; the
// rest (security labels, capabilities) are the system's to give.

bool copied_attribute(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// The copied attributes of the file `path` names (followed: a
// /proc/self/fd name), each as its name, NUL, a 4-byte length and the
// value. *denied (when given) tells whether one could not be read (a file
// without read permission).
std::string attributes_of(const char* path, bool* denied = nullptr) {
  if (denied) *denied = false;
  std::string out;
  ssize_t n = listxattr(path, nullptr, 0);
  if (n <= 0) return out;
  std::string names(size_t(n), '\0');
  n = listxattr(path, names.data(), names.size());
  for (size_t at = 0; n > 0 && at < size_t(n);) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (!copied_attribute(name)) continue;
    const ssize_t len = getxattr(path, name, nullptr, 0);
    if (len < 0 && errno == EACCES && denied) *denied = true;
    if (len < 0) continue;
    std::string value(size_t(len), '\0');
    const ssize_t got = getxattr(path, name, value.data(), value.size());
    if (got < 0) continue;
    const uint32_t v = uint32_t(got);
    out.append(name, std::strlen(name) + 1);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
    out.append(value.data(), size_t(got));
  }
  return out;
}

// Gives the file `path` names (a /proc/self/fd name) exactly the copied
// attributes in `attrs` (attributes_of's form). 0 or an errno.
// Async-signal-safe: the names it has now are read into a fixed buffer.
int set_attributes(const char* path, const char* attrs, size_t len) {
  static char names[1 << 16];
  const ssize_t n = listxattr(path, names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n;) {
    const char* name = names + at;
    at += ssize_t(std::strlen(name)) + 1;
    if (!copied_attribute(name)) continue;
    // Kept where the record has it: removing an ACL would change the mode.
    bool kept = false;
    for (size_t r = 0; r < len && !kept;) {
      const char* rn = attrs + r;
      const size_t rl = std::strlen(rn);
      uint32_t v;
      std::memcpy(&v, attrs + r + rl + 1, sizeof v);
      kept = std::strcmp(rn, name) == 0;
      r += rl + 1 + sizeof v + v;
    }
    if (!kept) removexattr(path, name);
  }
  int err = 0;
  for (size_t r = 0; r < len;) {
    const char* name = attrs + r;
    const size_t nl = std::strlen(name);
    uint32_t v;
    std::memcpy(&v, attrs + r + nl + 1, sizeof v);
    const char* value = attrs + r + nl + 1 + sizeof v;
    r += nl + 1 + sizeof v + v;
    // Only what differs is set: another user's file, which the runner may
    // write but not change the attributes of, keeps its own unasked.
    static char now[1 << 16];
    const ssize_t has = getxattr(path, name, now, sizeof now);
    if (has == ssize_t(v) && std::memcmp(now, value, v) == 0) continue;
    if (setxattr(path, name, value, v, 0) != 0 && err == 0) err = errno;
  }
  return err;
}

// The copied attributes of entry `base` of folder `dir`, the file `was`
// (`m` its metadata). A user attribute is read only with read permission:
// a write-only file of the runner's own is lent it for that instant, its
// earlier mode recorded meanwhile (a crash gives it back).
std::string attributes_at(size_t folder, int dir, const char* base, const Id& was, const Meta& m) {
  const int path = openat(dir, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) return std::string();
  char proc[32];
  proc_fd(proc, path);
  bool denied = false;
  std::string attrs = attributes_of(proc, &denied);
  Id id;
  if (denied && m.uid == geteuid() && look(path, "", &id) && id.same(was)) {
    lend(folder, base, was, m.mode);
    if (chmod(proc, (m.mode & 07777) | 0400) == 0) {
      attrs = attributes_of(proc);
      chmod(proc, m.mode & 07777);
    }
    g_lend.mode.store(-1, std::memory_order_release);
  }
  close(path);
  return attrs;
}

// ---- Copies.

// Copies `size` bytes of `in` into `out`, both from their start, over what
// `out` holds (no truncation first: a file written over needs no new room
// for the bytes it already has): a clone where the file system shares
// blocks. 0 or an errno. Async-signal-safe.
int copy_bytes(int in, int out, off_t size, char* buf, size_t bufSize) {
  if (ioctl(out, FICLONE, in) == 0) return 0;
  loff_t from = 0, to = 0;
  while (from < size) {
    const ssize_t n = copy_file_range(in, &from, out, &to, size_t(size - from), 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source is shorter than it was: what is there
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Only where the kernel copies nothing itself.
    for (;;) {
      const ssize_t r = pread(in, buf, bufSize, from);
      if (r == 0) return 0;
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = pwrite(out, buf + done, size_t(r - done), to);
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
        to += w;
      }
      from += r;
    }
  }
  return 0;
}

// ---- Metadata.

// Gives the file open as `fd` (`path`: its /proc/self/fd name) the owner
// (in a root run), group, mode, attributes and, when `times`, the times in
// `m` and `attrs`. The times fail for a file the runner does not own (only
// its owner may set them): that stays. 0 or the errno of the first other
// step that failed. Async-signal-safe.
int give_metadata(int fd, const char* path, const Meta& m, const char* attrs, size_t attrsLen, bool times,
                  bool isPath) {
  int err = 0;
  Meta now;
  Id id;
  if (!look_fd(fd, &id, &now)) return errno;
  const bool root = geteuid() == 0;
  if ((root && now.uid != m.uid) || now.gid != m.gid) {
    if (fchownat(fd, "", root ? m.uid : uid_t(-1), m.gid, AT_EMPTY_PATH) != 0 && root) err = errno;
  }
  if ((now.mode & 07777) != (m.mode & 07777) && !S_ISLNK(now.mode)) {
    const int rc = isPath ? chmod(path, m.mode & 07777) : fchmod(fd, m.mode & 07777);
    if (rc != 0 && err == 0) err = errno;
  }
  if (attrs && !S_ISLNK(now.mode)) {
    if (const int e = set_attributes(path, attrs, attrsLen); e != 0 && err == 0 && e != ENOTSUP) err = e;
  }
  if (times && !S_ISLNK(now.mode)) {
    const struct timespec t[2] = {m.atime, m.mtime};
    if (utimensat(AT_FDCWD, path, t, 0) != 0 && errno != EPERM && errno != EACCES && err == 0) err = errno;
  }
  return err;
}

// True when a new file of the runner's can take the earlier file's owner
// and group: a root run, or the runner's own file in one of its groups.
bool can_take(const Meta& was) {
  if (geteuid() == 0) return true;
  if (was.uid != geteuid()) return false;
  if (was.gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; i++)
    if (groups[size_t(i)] == was.gid) return true;
  return false;
}

// ---- Slots.

// A new slot, its fields at their defaults and its step idle: the caller
// fills it, then stores its first step. -1 past kMaxRecords. Under the lock.
int new_slot() {
  const size_t i = g_slots.load(std::memory_order_relaxed);
  if (i >= kMaxRecords) return -1;
  Slot* chunk = g_slotChunks[i / kChunk].load(std::memory_order_acquire);
  if (!chunk) {
    chunk = new Slot[kChunk];
    g_slotChunks[i / kChunk].store(chunk, std::memory_order_release);
  }
  Slot& k = chunk[i % kChunk];
  k.step.store(kIdle, std::memory_order_relaxed);
  k.gone.store(false, std::memory_order_relaxed);
  k.done.store(false, std::memory_order_relaxed);
  k.kind = 0;
  k.claim = 0;
  k.folder = 0;
  // A slot forgotten by an earlier run of the same process (forget) still
  // holds its texts: no one reads past g_slots, so they go now.
  std::free(k.base);
  std::free(k.shown);
  std::free(k.path);
  std::free(k.attrs);
  k.base = k.shown = k.path = k.attrs = nullptr;
  k.attrsLen = 0;
  k.index = false;
  k.was = Id{};
  k.wasMeta = Meta{};
  k.kept[0] = k.temp[0] = k.asideName[0] = '\0';
  k.keptId = k.made = Id{};
  k.fd.store(-1, std::memory_order_relaxed);
  k.fdPath = false;
  k.copy = k.data = -1;
  k.update = false;
  k.baseSize = 0;
  k.baseMtime = k.when = {};
  k.aside.store(0, std::memory_order_relaxed);
  k.asideFolder = 0;
  k.present = false;
  k.claimed.store(false, std::memory_order_relaxed);
  k.changed = false;
  g_slots.store(i + 1, std::memory_order_release);
  return int(i);
}

void publish(Slot& k, int step) { k.step.store(step, std::memory_order_release); }

// The number of the held folder open as `fd` (held now when it is not
// yet): its descriptor is checked to be that folder and taken anew from
// `fd` when a script closed it. -1 with errno set. Under the lock.
long held_folder(State& s, int fd, Id* id) {
  if (!look_fd(fd, id)) return -1;
  const auto key = std::make_pair(id->dev, id->ino);
  if (const auto it = s.folders.find(key); it != s.folders.end()) {
    Folder& f = *folder_at(it->second);
    Id now;
    const int held = f.fd.load(std::memory_order_acquire);
    if (held >= 0 && look_fd(held, &now) && now.dev == f.dev && now.ino == f.ino) return long(it->second);
    // Closed by the script, its number reused or not: taken anew.
    const int again = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (again < 0) return -1;
    f.fd.store(again, std::memory_order_release);
    return long(it->second);
  }
  const size_t i = g_folders.load(std::memory_order_relaxed);
  if (i >= kMaxRecords) {
    errno = ENFILE;
    return -1;
  }
  Folder* chunk = g_folderChunks[i / kChunk].load(std::memory_order_acquire);
  if (!chunk) {
    chunk = new Folder[kChunk];
    g_folderChunks[i / kChunk].store(chunk, std::memory_order_release);
  }
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (held < 0) return -1;
  Folder& f = chunk[i % kChunk];
  f.dev = id->dev;
  f.ino = id->ino;
  f.path = nullptr;
  char proc[32];
  proc_fd(proc, held);
  char link[PATH_MAX];
  const ssize_t n = readlink(proc, link, sizeof link);
  if (n > 0 && n < ssize_t(sizeof link) && link[0] == '/') f.path = dup_text(std::string(link, size_t(n)));
  f.fd.store(held, std::memory_order_release);
  s.folders.emplace(key, i);
  g_folders.store(i + 1, std::memory_order_release);
  return long(i);
}

// The spare descriptors, opened at the first keep.
void hold_spares() {
  for (auto& spare : g_spare) {
    if (spare.load() >= 0) continue;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    struct stat st;
    if (high >= 0 && fstat(high, &st) == 0) g_nullDev = st.st_rdev;
    spare.store(high);
  }
}

// Closes the spares that are still /dev/null (a script may have closed
// them and had the numbers for files of its own). Async-signal-safe.
void give_up_spares() {
  for (auto& spare : g_spare) {
    const int fd = spare.exchange(-1);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_nullDev) close(fd);
  }
}

// The first record (a keep or a watch): a failed or stopped run puts back
// from then on; the first keep holds the spares too.
void first_record(bool keep) {
  if (keep) hold_spares();
  if (g_any.load()) return;
  cleanup::after_removal(put_back);
  g_any = true;
}
void first_keep() { first_record(true); }

// The record of a keep in slot `i` joins claim `claim`.
void join(State& s, uint64_t claim, int i) {
  s.claims[claim].push_back(i);
}

// The slot `i`, filled for entry `base` of held folder `folder` and
// published at `step`... the shared part of every record.
void fill(Slot& k, int kind, uint64_t claim, size_t folder, const std::string& base, const std::string& shown) {
  k.kind = kind;
  k.claim = claim;
  k.folder = folder;
  k.base = dup_text(base);
  k.shown = dup_text(shown);
}

// ---- The keeps, made at a claim (under the lock).

// The errors of a link the file system or the kernel's link protection
// refuses (another user's file under fs.protected_hardlinks, vfat, ...).
bool links_refused(int err) { return err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS; }

// A hard link of the entry at a kept name: kLink, or, where links are
// refused and `may_move`, kMoved (the entry renamed aside, the name empty).
// 0 or an errno, with nothing made at a kept name.
int link_aside(int dir, Slot& k, bool may_move, bool* moved) {
  *moved = false;
  int err = EEXIST;
  for (int tries = 0; tries < 16 && err == EEXIST; tries++) {
    kept_name(k.kept, 'l', k.base);
    cleanup::note_making(dir, k.kept);
    publish(k, kKeeping);
    err = linkat(dir, k.base, dir, k.kept, 0) == 0 ? 0 : errno;
  }
  if (err == 0) {
    k.keptId = k.was;
    publish(k, kKept);
    return 0;
  }
  if (!links_refused(err) || !may_move) return err;
  // No link: the entry itself renamed aside.
  for (int tries = 0; tries < 16; tries++) {
    kept_name(k.kept, 'm', k.base);
    cleanup::note_making(dir, k.kept);
    k.kind = kMoved;
    publish(k, kKeeping);
    if (renameat2(dir, k.base, dir, k.kept, RENAME_NOREPLACE) == 0) {
      k.keptId = k.was;
      *moved = true;
      publish(k, kKept);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// A write that starts anew: the entry linked aside, then a new empty file
// with its metadata put over the name. 0, or an errno with nothing left.
// ENOTSUP: the new file could not take the metadata (kept by a copy).
// The name a move emptied, given a new empty file of the run's at once
// (exclusively, so nothing put there meanwhile is lost): its descriptor,
// or -1 with errno set and the entry moved back.
int make_at_name(int dir, Slot& k) {
  publish(k, kMaking);
  const int fd = openat(dir, k.base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    renameat2(dir, k.kept, dir, k.base, RENAME_NOREPLACE);
    errno = e;
    return -1;
  }
  look_fd(fd, &k.made);
  publish(k, kMade);
  return fd;
}

int keep_anew(int dir, Slot& k, const std::string& attrs) {
  bool moved = false;
  if (const int e = link_aside(dir, k, true, &moved)) return e;
  if (moved) {
    // The name is empty for this instant only.
    const int fd = make_at_name(dir, k);
    if (fd < 0) return errno;
    char proc[32];
    proc_fd(proc, fd);
    give_metadata(fd, proc, k.wasMeta, attrs.data(), attrs.size(), false, false);
    close(fd);
    return 0;
  }
  temp_name(k.temp, k.base);
  cleanup::note_making(dir, k.temp);
  publish(k, kMaking);
  const int fd = openat(dir, k.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    unlinkat(dir, k.kept, 0);
    return e;
  }
  look_fd(fd, &k.made);
  publish(k, kMade);
  char proc[32];
  proc_fd(proc, fd);
  const int took = give_metadata(fd, proc, k.wasMeta, attrs.data(), attrs.size(), false, false);
  close(fd);
  if (took != 0 || renameat(dir, k.temp, dir, k.base) != 0) {
    const int e = took != 0 ? ENOTSUP : errno;
    unlinkat(dir, k.temp, 0);
    unlinkat(dir, k.kept, 0);
    return e;
  }
  return 0;
}

// Opens the earlier file at the entry to read and write it (its copy is
// read from it, and written back into it by a put-back), checked to be
// that file. A write-only file of the runner's own is lent read permission
// for the open: its earlier mode is in the slot meanwhile. -1 with errno.
int open_earlier(int dir, Slot& k) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir, k.base, flags);
  if (fd < 0 && errno == EACCES && k.wasMeta.uid == geteuid()) {
    const int path = openat(dir, k.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    Id id;
    if (path >= 0 && look_fd(path, &id) && id.same(k.was)) {
      char proc[32];
      proc_fd(proc, path);
      lend(k.folder, k.base, k.was, k.wasMeta.mode);
      if (chmod(proc, (k.wasMeta.mode & 07777) | 0600) == 0) {
        // The descriptor's own name is a link to the file: followed.
        fd = open(proc, flags & ~O_NOFOLLOW);
        const int e = errno;
        chmod(proc, k.wasMeta.mode & 07777);
        errno = e;
      }
      g_lend.mode.store(-1, std::memory_order_release);
    }
    if (path >= 0) close(path);
    if (fd < 0) errno = EACCES;
  }
  if (fd < 0) return -1;
  Id id;
  if (!look_fd(fd, &id) || !id.same(k.was)) {
    close(fd);
    errno = EAGAIN;  // changed under the claim: the call is made on what is there now
    return -1;
  }
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

// A copy of the earlier file at a kept name, with its metadata (`meta`,
// `attrs`: the earliest recorded). 0 or an errno (nothing left).
int keep_copy(int dir, Slot& k, const Meta& meta, const std::string& attrs) {
  const int src = open_earlier(dir, k);
  if (src < 0) return errno;
  k.fd.store(src, std::memory_order_release);
  k.fdPath = false;
  temp_name(k.temp, k.base);
  cleanup::note_making(dir, k.temp);
  publish(k, kMaking);
  const int out = openat(dir, k.temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = out < 0 ? errno : 0;
  if (out >= 0) {
    look_fd(out, &k.made);
    publish(k, kMade);
    struct stat st;
    err = fstat(src, &st) != 0 ? errno : copy_bytes(src, out, st.st_size, g_claimBuf, sizeof g_claimBuf);
    if (err == 0 && ftruncate(out, st.st_size) != 0) err = errno;
    if (err == 0) {
      // Owner and group where the runner may give them, so `cp
      // --preserve` of it after SIGKILL gives them back too.
      char proc[32];
      proc_fd(proc, out);
      if (geteuid() == 0) fchown(out, meta.uid, meta.gid);
      else fchown(out, uid_t(-1), meta.gid);
      if (fchmod(out, meta.mode & 07777) != 0) err = errno;
      if (err == 0) set_attributes(proc, attrs.data(), attrs.size());
      const struct timespec t[2] = {meta.atime, meta.mtime};
      if (err == 0 && futimens(out, t) != 0) err = errno;
    }
    close(out);
  }
  for (int tries = 0; err == 0 && tries < 16; tries++) {
    kept_name(k.kept, 'c', k.base);
    cleanup::note_making(dir, k.kept);
    k.keptId = k.made;
    publish(k, kKeeping);
    if (renameat2(dir, k.temp, dir, k.kept, RENAME_NOREPLACE) == 0) {
      publish(k, kKept);
      return 0;
    }
    if (errno != EEXIST) err = errno;
  }
  if (err == 0) err = EEXIST;
  unlinkat(dir, k.temp, 0);
  k.fd.store(-1);
  close(src);
  return err;
}

// The earlier metadata of entry `base`, with a descriptor held on it. 0 or
// an errno.
int keep_meta(int dir, Slot& k) {
  int fd = openat(dir, k.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  k.fdPath = fd < 0;
  if (fd < 0) fd = openat(dir, k.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  Id id;
  if (!look_fd(fd, &id) || !id.same(k.was)) {
    close(fd);
    return EAGAIN;
  }
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (high < 0) return errno;
  if (!S_ISLNK(k.wasMeta.mode)) {
    const std::string attrs = attributes_at(k.folder, dir, k.base, k.was, k.wasMeta);
    k.attrs = dup_text(attrs);
    k.attrsLen = attrs.size();
  }
  k.fd.store(high, std::memory_order_release);
  return 0;
}

Slot* slot(int i) { return i < 0 ? nullptr : slot_at(size_t(i)); }

bool changes_bytes(Change how) { return how == Change::kAnew || how == Change::kInPlace || how == Change::kReplace; }

bool covered_locked(State& s, const EntryKey& key, Change how) {
  const auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  const EntryRec& e = it->second;
  if (how == Change::kMetadata) return e.meta >= 0 || e.data >= 0;
  if (e.data < 0) return false;
  if (how == Change::kUpdate) return e.asideBy != 0 || e.notedBy != 0;
  if (e.asideBy == 0) return false;
  return !(how == Change::kReplace && slot(e.data)->kind == kCopy && e.link < 0);
}

void mark_watched(State& s, const EntryKey& key) {
  if (const auto w = s.watches.find(key); w != s.watches.end())
    slot(w->second)->claimed.store(true, std::memory_order_release);
}

// ---- The put-back (async-signal-safe from here to put_back_all).

// The folder part of `shown` ("" for a name in the working folder); with
// `up`, that folder's own folder ("../" for the working folder).
void add_folder(const char* shown, bool up) {
  const char* slash = std::strrchr(shown, '/');
  const char* end = slash;  // one past the part to write, or null
  if (up) {
    const char* second = nullptr;
    for (const char* p = shown; slash && p < slash; p++)
      if (*p == '/') second = p;
    if (!slash) {
      g_line << "../";
      return;
    }
    if (!second) {
      // "d/x": the working folder; "/x": "/" itself.
      if (slash == shown) g_line << "/";
      return;
    }
    end = second;
  }
  for (const char* p = shown; end && p <= end; p++)
    if (g_line.n + 2 < sizeof g_line.buf) g_line.buf[g_line.n++] = *p;
}

// The line for an entry that is not put back, naming where its earlier
// file is (`at`: its kept name, in the folder of the entry, or in the
// folder above for one a folder removal left there).
void not_put_back(const Slot& k, const char* why, const char* at) {
  g_line << "Not put back: " << k.shown << " (" << why << "; its earlier file is kept as ";
  add_folder(k.shown, k.aside.load() == 3);
  g_line << at << ")";
  g_line.end();
}

void kept_gone(const Slot& k) {
  g_line << "Not put back: " << k.shown << " (its kept earlier file ";
  add_folder(k.shown, false);
  g_line << k.kept << " was removed during the run)";
  g_line.end();
}

// True when `id` is a file the run made: the new file of a keep (after a
// crash the slots are read as they stand).
bool made_by_run(const Id& id) {
  const size_t n = g_slots.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; i++) {
    const Slot* k = slot_at(i);
    if (k->step.load(std::memory_order_acquire) >= kMade && k->made.same(id)) return true;
  }
  return false;
}

// True when the put-back may replace the file `id` (`m`): one the run made,
// or one of the runner's own (its programs' files); never a folder.
bool runs_file(const Id& id, const Meta& m) {
  if (S_ISDIR(m.mode)) return false;
  return m.uid == geteuid() || made_by_run(id);
}

// Puts the file at kept name `kept` (the earlier file `earlier`) back at
// the entry of `k`, in folder `dir`. What stands at the name goes when it
// is the run's (taken out by an exchange and checked there, so nothing
// else is removed whatever is put there meanwhile); a folder or another
// user's file stays, with the line. `quiet`: a kept name that holds
// nothing (its keep never got so far) says nothing. True when it is back.
bool put_entry_back(int dir, const Slot& k, const char* kept, const Id& earlier, bool quiet) {
  Id at;
  if (!look(dir, kept, &at) || !at.same(earlier)) {
    if (!quiet) kept_gone(k);
    return false;
  }
  for (int tries = 0; tries < 4; tries++) {
    Id now;
    Meta m;
    if (!look(dir, k.base, &now, &m)) {
      if (errno != ENOENT) {
        not_put_back(k, reason(errno), kept);
        return false;
      }
      if (renameat2(dir, kept, dir, k.base, RENAME_NOREPLACE) == 0) return true;
      if (errno == EEXIST) continue;
      not_put_back(k, reason(errno), kept);
      return false;
    }
    if (now.same(earlier)) {
      // Both names are the earlier file (killed, or undone, between the
      // link and what came after): the kept name goes.
      unlinkat(dir, kept, 0);
      return true;
    }
    if (S_ISDIR(m.mode)) {
      not_put_back(k, "a folder was put at its name", kept);
      return false;
    }
    if (!runs_file(now, m)) {
      not_put_back(k, "something else was put at its name", kept);
      return false;
    }
    if (renameat2(dir, kept, dir, k.base, RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        not_put_back(k, errno == EPERM || errno == EACCES ? "something else was put at its name" : reason(errno),
                     kept);
        return false;
      }
      // No exchange on this file system: what was checked goes, then the
      // earlier file is renamed back where nothing stands.
      if (unlinkat(dir, k.base, 0) != 0 && errno != ENOENT) {
        not_put_back(k, reason(errno), kept);
        return false;
      }
      continue;
    }
    // What was at the name is at the kept name now: the run's goes,
    // anything else goes back.
    Id out;
    Meta om;
    if (look(dir, kept, &out, &om) && runs_file(out, om)) {
      unlinkat(dir, kept, S_ISDIR(om.mode) ? AT_REMOVEDIR : 0);
      return true;
    }
    renameat2(dir, kept, dir, k.base, RENAME_EXCHANGE);
    not_put_back(k, "something else was put at its name", kept);
    return false;
  }
  not_put_back(k, "something else was put at its name", kept);
  return false;
}

// Removes what the run put at an entry that had no file: taken aside
// first, checked there, and put back where it is not the run's.
void remove_runs(int dir, const Slot& k) {
  Id now;
  Meta m;
  if (!look(dir, k.base, &now, &m) || !runs_file(now, m)) return;
  char aside[NAME_MAX + 1];
  temp_name(aside, k.base);
  if (renameat2(dir, k.base, dir, aside, RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) unlinkat(dir, k.base, 0);
    return;
  }
  if (look(dir, aside, &now, &m) && runs_file(now, m)) {
    unlinkat(dir, aside, 0);
    return;
  }
  renameat2(dir, aside, dir, k.base, RENAME_NOREPLACE);
}

// The file a kCopy slot holds, checked to be the file kept; opened again
// by the name (or the inode's kept link) when a script closed the
// descriptor. -1 when it cannot be found.
int held_file(int dir, Slot& k, const Slot* link) {
  Id id;
  const int fd = k.fd.load(std::memory_order_acquire);
  if (fd >= 0 && look_fd(fd, &id) && id.same(k.was)) return fd;
  for (const char* name : {static_cast<const char*>(k.base), link ? static_cast<const char*>(link->kept) : nullptr}) {
    if (!name) continue;
    const int again = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (again < 0) continue;
    if (look_fd(again, &id) && id.same(k.was)) {
      k.fd.store(again, std::memory_order_release);
      return again;
    }
    close(again);
  }
  return -1;
}

// Opens the kept copy of `k` to read it: as the runner's own file it may
// be lent read permission (an earlier write-only file). -1 with errno.
int open_copy(int dir, const Slot& k) {
  int fd = openat(dir, k.kept, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  const int path = openat(dir, k.kept, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) return -1;
  char proc[32];
  proc_fd(proc, path);
  if (fchmodat(AT_FDCWD, proc, 0400, 0) == 0) {
    fd = open(proc, O_RDONLY | O_CLOEXEC);
    // Its mode at once again: a copy left where the write-back falls short
    // is restored with it by the README's recipe.
    fchmodat(AT_FDCWD, proc, k.wasMeta.mode & 07777, 0);
  }
  close(path);
  if (fd < 0) errno = EACCES;
  return fd;
}

// Writes the copy of slot `k` back into its inode: bytes, length, owner,
// mode, attributes and times. True when all of it went back (else the
// line is said).
bool write_back(int dir, Slot& k, const Slot* link) {
  const int fd = held_file(dir, k, link);
  if (fd < 0) {
    not_put_back(k, "its file could not be opened again", k.kept);
    return false;
  }
  Id at;
  if (!look(dir, k.kept, &at) || !at.same(k.keptId)) {
    kept_gone(k);
    return false;
  }
  const int in = open_copy(dir, k);
  if (in < 0) {
    not_put_back(k, reason(errno), k.kept);
    return false;
  }
  int err = copy_bytes(in, fd, k.wasMeta.size, g_backBuf, sizeof g_backBuf);
  close(in);
  if (err == 0 && ftruncate(fd, k.wasMeta.size) != 0) err = errno;
  if (err == 0) {
    char proc[32];
    proc_fd(proc, fd);
    err = give_metadata(fd, proc, k.wasMeta, k.attrs, k.attrsLen, true, false);
  }
  if (err != 0) {
    not_put_back(k, reason(err), k.kept);
    return false;
  }
  return true;
}

// Where the name of a file written in place no longer holds it and no
// link of it was kept (a program removed or replaced it): a link of the
// inode, made through its descriptor while it has another name, put back
// at the name; else the copy itself, which has the earlier metadata. True
// when it is back (else the line is said).
bool place_inode(int dir, Slot& k) {
  const int fd = k.fd.load();
  Id id;
  Meta m;
  if (fd >= 0 && look_fd(fd, &id, &m) && m.nlink > 0) {
    char tmp[NAME_MAX + 1];
    temp_name(tmp, k.base);
    char proc[32];
    proc_fd(proc, fd);
    if (linkat(AT_FDCWD, proc, dir, tmp, AT_SYMLINK_FOLLOW) == 0) {
      const bool back = put_entry_back(dir, k, tmp, id, false);
      if (back) unlinkat(dir, k.kept, 0);
      else unlinkat(dir, tmp, 0);
      return back;
    }
  }
  return put_entry_back(dir, k, k.kept, k.keptId, false);
}

// The slot of the inode link kept for the entry of kCopy slot `i`, if any.
const Slot* link_of(size_t i) {
  const size_t n = g_slots.load(std::memory_order_acquire);
  for (size_t j = i + 1; j < n; j++) {
    const Slot* l = slot_at(j);
    if (l->kind == kInodeLink && l->data == int(i) && l->step.load(std::memory_order_acquire) >= kKept) return l;
  }
  return nullptr;
}

// The descriptor of the folder slot `k` lies in, after a folder removal
// under way is undone: -1 when it is gone (its folder removed: nothing to
// put back) or cannot be found (said).
int put_back_folder(Slot& k) {
  Folder& f = folder_of(k);
  const int dir = folder_fd(f);
  const int aside = k.aside.load(std::memory_order_acquire);
  if (aside == 1 || aside == 2) {
    // A folder removal moved the kept file into the folder above: back it
    // goes, or, the folder gone, it goes with it.
    Folder& up = *folder_at(k.asideFolder);
    const int upFd = folder_fd(up);
    if (dir < 0 || folder_gone(dir)) {
      if (upFd >= 0) unlinkat(upFd, k.asideName, 0);
      k.gone.store(true);
      return -1;
    }
    if (upFd >= 0) renameat2(upFd, k.asideName, dir, k.kept, RENAME_NOREPLACE);
  }
  if (dir < 0) {
    if (k.kept[0] && k.step.load() >= kKept) not_put_back(k, "its folder is no longer where it was", k.kept);
    return -1;
  }
  if (folder_gone(dir)) return -1;
  return dir;
}

void put_back_one(size_t i);

// Slot `i` put back, and marked so once it is: a crash during a put-back
// takes it over from there, and does again the step it was at.
void put_back_slot(size_t i) {
  Slot& k = *slot_at(i);
  const int step = k.step.load(std::memory_order_acquire);
  if (step == kIdle || step == kUndone || k.done.load() || k.gone.load() || k.kind == kWatch) return;
  put_back_one(i);
  k.done.store(true);
}

void put_back_one(size_t i) {
  Slot& k = *slot_at(i);
  const int step = k.step.load(std::memory_order_acquire);
  if (k.aside.load() == 3) {
    not_put_back(k, "its folder could not be removed and its kept name was taken", k.asideName);
    return;
  }
  const int dir = put_back_folder(k);
  if (dir < 0) return;
  switch (k.kind) {
    case kNone:
      remove_runs(dir, k);
      break;
    case kLink:
    case kMoved:
    case kInodeLink:
      if (step >= kMaking && step < kPlaced && k.temp[0]) {
        Id t;
        Meta m;
        if (look(dir, k.temp, &t, &m) && (t.same(k.made) || (step == kMaking && m.uid == geteuid())))
          unlinkat(dir, k.temp, 0);
      }
      if (step >= kKeeping) put_entry_back(dir, k, k.kept, k.keptId, step < kKept);
      break;
    case kCopy: {
      if (step < kKept) {
        // The claim never got to its call: its temporary (or the copy
        // renamed from it) goes.
        for (const char* name : {static_cast<const char*>(k.temp), static_cast<const char*>(k.kept)}) {
          Id t;
          if (name[0] && look(dir, name, &t) && t.same(k.made)) unlinkat(dir, name, 0);
        }
        break;
      }
      if (k.copy != int(i)) break;  // another name's slot writes the bytes back
      Id now;
      const bool atName = look(dir, k.base, &now) && now.same(k.was);
      Id id;
      Meta m;
      const int fd = k.fd.load();
      if (!atName && fd >= 0 && look_fd(fd, &id, &m) && id.same(k.was) && m.nlink == 0) {
        // The inode has no name left (removed by a way no keep saw): the
        // copy itself goes back at the name.
        put_entry_back(dir, k, k.kept, k.keptId, false);
        break;
      }
      if (!write_back(dir, k, link_of(i))) break;
      if (atName) unlinkat(dir, k.kept, 0);
      else place_inode(dir, k);
      break;
    }
    case kMeta: {
      Id id;
      int fd = k.fd.load();
      if (fd < 0 || !look_fd(fd, &id) || !id.same(k.was)) {
        fd = openat(dir, k.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && (!look_fd(fd, &id) || !id.same(k.was))) {
          close(fd);
          fd = -1;
        }
        if (fd < 0) break;  // gone from its name: nothing of it to give back there
        k.fdPath = true;
        k.fd.store(fd);
      }
      char proc[32];
      proc_fd(proc, fd);
      if (const int e = give_metadata(fd, proc, k.wasMeta, k.attrs, k.attrsLen, true, true); e != 0) {
        g_line << "Not put back: " << k.shown << " (its earlier mode, owner or attributes: " << reason(e) << ")";
        g_line.end();
      }
      break;
    }
    default:
      break;
  }
}

// The watched arguments that changed without a claim, one line each.
void say_changed() {
  const size_t n = g_slots.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; i++) {
    Slot& w = *slot_at(i);
    if (w.kind != kWatch || w.step.load(std::memory_order_acquire) != kPlaced || !w.path) continue;
    w.changed = false;
    if (w.claimed.load(std::memory_order_acquire)) continue;
    Id now;
    Meta m;
    const bool present = look(AT_FDCWD, w.path, &now, &m);
    if (present != w.present) w.changed = true;
    else if (present)
      w.changed = !now.same(w.was) || m.size != w.wasMeta.size || m.mtime.tv_sec != w.wasMeta.mtime.tv_sec ||
                  m.mtime.tv_nsec != w.wasMeta.mtime.tv_nsec;
    if (w.changed && w.data >= 0) w.changed = slot_at(size_t(w.data))->changed;
    if (!w.changed) continue;
    g_line << "Changed, not kept: " << w.shown << (present || !w.present ? " (written" : " (removed")
           << " during the run, not through the script's own calls: a program or a C library such as pysam or "
              "sqlite3; to have ";
    if (w.present)
      g_line << "the run keep its earlier file";
    else
      g_line << "a failed run remove it";
    g_line << ", open it once from Python first, as open(\"" << w.shown << "\", \"wb\").close(), or write a part file and "
           << "os.replace it onto " << w.shown << ")";
    g_line.end();
  }
}

std::atomic<bool> g_said{false};

// A mode lent when the run ended (a crash, or a claim parked meanwhile)
// goes back first.
void give_back_lent() {
  const int mode = g_lend.mode.exchange(-1);
  if (mode < 0) return;
  const int dir = folder_fd(*folder_at(g_lend.folder));
  const int p = dir < 0 ? -1 : openat(dir, g_lend.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  char proc[32];
  proc_fd(proc, p);
  Id id;
  if (p >= 0 && look_fd(p, &id) && id.same(g_lend.id)) chmod(proc, mode_t(mode));
  if (p >= 0) close(p);
}

void put_back_all() {
  give_up_spares();
  give_back_lent();
  const size_t n = g_slots.load(std::memory_order_acquire);
  // Last first: a later keep of an entry (a removal's link of an inode
  // written in place) goes back before the earlier one it rests on, and
  // the first record of each entry is the last word on it.
  for (size_t i = n; i-- > 0;) put_back_slot(i);
  if (!g_said.exchange(true)) say_changed();
}

}  // namespace

// ---- The claims.

uint64_t new_claim() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.nextClaim++;
}

bool covered(int folder, const std::string& base, Change how) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dir;
  if (!look_fd(folder, &dir)) return false;
  return covered_locked(s, {dir.dev, dir.ino, base}, how);
}

int keep(int folder, const std::string& base, Change how, const std::string& shown, uint64_t claim, bool* fresh,
         bool* indexes, std::string* why) {
  if (fresh) *fresh = false;
  if (indexes) *indexes = false;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dirId;
  const long held = held_folder(s, folder, &dirId);
  if (held < 0) return errno == ENFILE ? kFull : errno;  // a duplicated descriptor never gives ENFILE
  const int dir = folder_at(size_t(held))->fd.load();
  const EntryKey key{dirId.dev, dirId.ino, base};
  if (covered_locked(s, key, how)) return 0;
  first_keep();
  EntryRec& e = s.entries[key];
  Id now;
  Meta nowMeta;
  const bool stands = look(dir, base.c_str(), &now, &nowMeta);
  if (!stands && errno != ENOENT) return errno;
  const Slot* meta = slot(e.meta);
  // A new record of this claim for the entry: its slot's number in *at.
  int at = -1;
  const auto start = [&](int kind) -> Slot* {
    if ((at = new_slot()) < 0) return nullptr;
    Slot* k = slot_at(size_t(at));
    fill(*k, kind, claim, size_t(held), base, shown);
    if (stands) {
      k->was = now;
      k->wasMeta = nowMeta;
    }
    return k;
  };
  const auto failed = [&](Slot* k, int err) {
    publish(*k, kUndone);
    return err;
  };
  if (how == Change::kMetadata) {
    if (!stands) return 0;  // the real call says so
    Slot* k = start(kMeta);
    if (!k) return kFull;
    if (const int err = keep_meta(dir, *k)) return failed(k, err);
    ++s.filesHeld;
    publish(*k, kPlaced);
    join(s, claim, at);
    e.meta = at;
    mark_watched(s, key);
    return 0;
  }
  if (e.data < 0) {
    Slot* k = nullptr;
    int err = 0;
    const auto copied = stands ? s.copies.find({now.dev, now.ino}) : s.copies.end();
    if (!stands) {
      if (!(k = start(kNone))) return kFull;
    } else if (S_ISDIR(nowMeta.mode)) {
      return 0;  // the real call says what it says of a folder; nothing to keep
    } else if (how == Change::kReplace) {
      if (!(k = start(kLink))) return kFull;
      bool moved = false;
      err = link_aside(dir, *k, true, &moved);
      if (err == 0 && moved) {
        // Where links are refused (another user's file under the kernel's
        // link protection, a file system without links) the entry is moved
        // aside: the script's removal or replace then meets a file of the
        // run's at the name, as it would have met the earlier one.
        const int fd = make_at_name(dir, *k);
        if (fd < 0) err = errno;
        else close(fd);
      }
    } else if (!S_ISREG(nowMeta.mode)) {
      return 0;  // a FIFO, device or socket is written as it is
    } else if (copied != s.copies.end()) {
      // Another name of an inode whose bytes are kept already: its copy
      // serves this name too.
      if (!(k = start(kCopy))) return kFull;
      k->copy = copied->second;
    } else {
      // The earliest metadata recorded: a change of metadata alone before
      // this keeps its own record, which the copy takes too.
      const std::string attrs = meta ? std::string(meta->attrs ? meta->attrs : "", meta->attrsLen)
                                     : attributes_at(size_t(held), dir, base.c_str(), now, nowMeta);
      if (how == Change::kAnew && nowMeta.nlink == 1 && can_take(nowMeta)) {
        if (!(k = start(kLink))) return kFull;
        err = keep_anew(dir, *k, attrs);
        if (err == ENOTSUP) {
          failed(k, err);
          k = nullptr;
          err = 0;
        } else if (err == 0 && fresh) {
          *fresh = true;
        }
      }
      if (!k) {
        if (!(k = start(kCopy))) return kFull;
        k->copy = at;
        k->update = how == Change::kUpdate;
        k->baseSize = nowMeta.size;
        k->baseMtime = nowMeta.mtime;
        k->attrs = dup_text(attrs);
        k->attrsLen = attrs.size();
        if (meta) {
          k->wasMeta = meta->wasMeta;
          k->wasMeta.size = nowMeta.size;
        }
        err = keep_copy(dir, *k, k->wasMeta, attrs);
        if (err == EACCES && why)
          *why = "the run keeps a copy of the earlier file before it is changed in place, and cannot read it";
        if (err == 0) {
          s.copies[{now.dev, now.ino}] = at;
          ++s.filesHeld;
        }
      }
    }
    if (err != 0) return failed(k, err);
    publish(*k, kPlaced);
    join(s, claim, at);
    e.data = at;
    // The earlier file, linked aside, gets the earliest metadata back: a
    // user's `mv` of it after SIGKILL restores that too.
    if (meta && k->kind == kLink && k->temp[0] && still(meta->fd.load(), meta->was)) {
      const int fd = meta->fd.load();
      char proc[32];
      proc_fd(proc, fd);
      give_metadata(fd, proc, meta->wasMeta, meta->attrs, meta->attrsLen, true, meta->fdPath);
    }
  } else if (how == Change::kReplace && slot(e.data)->kind == kCopy && e.link < 0 && stands &&
             now.same(slot(e.data)->was)) {
    // The inode written in place leaves its name: linked aside first, so
    // the put-back writes the copy into it and puts it back at its name.
    Slot* k = start(kInodeLink);
    if (!k) return kFull;
    k->data = e.data;
    bool moved = false;
    if (const int err = link_aside(dir, *k, false, &moved)) {
      // Where links are refused the copy alone puts the bytes back at the
      // name, on a new inode.
      if (!links_refused(err)) return failed(k, err);
      failed(k, err);
    } else {
      publish(*k, kPlaced);
      join(s, claim, at);
      e.link = at;
    }
  }
  // The earlier indexes are the caller's to keep now (keep_index).
  bool keepIndexes = false;
  if (changes_bytes(how) && e.asideBy == 0) {
    e.asideBy = claim;
    keepIndexes = true;
  } else if (how == Change::kUpdate && e.asideBy == 0 && e.notedBy == 0) {
    e.notedBy = claim;
    keepIndexes = true;
  }
  if (indexes) *indexes = keepIndexes;
  mark_watched(s, key);
  return 0;
}

void keep_index(int folder, const std::string& base, const std::string& shown, uint64_t claim, Change how) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dirId;
  const long held = held_folder(s, folder, &dirId);
  if (held < 0) return;
  const int dir = folder_at(size_t(held))->fd.load();
  const EntryKey key{dirId.dev, dirId.ino, base};
  EntryRec& e = s.entries[key];
  if (e.data >= 0) return;
  Id now;
  Meta m;
  const bool stands = look(dir, base.c_str(), &now, &m);
  if (stands && !S_ISREG(m.mode)) return;
  if (!stands && errno != ENOENT) return;
  const int i = new_slot();
  if (i < 0) return;
  first_keep();
  Slot& k = *slot_at(size_t(i));
  const bool update = how == Change::kUpdate;
  fill(k, stands ? (update ? kCopy : kMoved) : kNone, claim, size_t(held), base, shown);
  k.index = true;
  k.was = now;
  k.wasMeta = m;
  clock_gettime(CLOCK_REALTIME, &k.when);
  if (k.kind == kCopy) {
    // An update of its data leaves it where readers find it: a copy keeps
    // its bytes (an index is small), and a good run judges it by its data.
    const auto c = s.claims.find(claim);
    k.data = c != s.claims.end() && !c->second.empty() ? c->second.front() : -1;
    k.copy = i;
    k.update = true;
    k.baseSize = m.size;
    k.baseMtime = m.mtime;
    const std::string attrs = attributes_at(size_t(held), dir, base.c_str(), now, m);
    k.attrs = dup_text(attrs);
    k.attrsLen = attrs.size();
    if (keep_copy(dir, k, m, attrs) != 0) {
      publish(k, kUndone);
      return;
    }
    s.copies[{now.dev, now.ino}] = i;
    ++s.filesHeld;
  } else if (k.kind == kMoved) {
    int err = EEXIST;
    for (int tries = 0; tries < 16 && err == EEXIST; tries++) {
      kept_name(k.kept, 'm', k.base);
      cleanup::note_making(dir, k.kept);
      k.keptId = now;
      publish(k, kKeeping);
      err = renameat2(dir, k.base, dir, k.kept, RENAME_NOREPLACE) == 0 ? 0 : errno;
    }
    if (err != 0) {
      publish(k, kUndone);
      return;
    }
  }
  publish(k, kPlaced);
  join(s, claim, i);
  e.data = i;
  e.asideBy = claim;
  mark_watched(s, key);
}

void undo(uint64_t claim) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const auto c = s.claims.find(claim);
  if (c == s.claims.end()) return;
  const std::vector<int> made = std::move(c->second);
  s.claims.erase(c);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Slot& k = *slot_at(size_t(*it));
    if (k.step.load() != kPlaced) continue;
    Folder& f = folder_of(k);
    const int dir = folder_fd(f);
    switch (k.kind) {
      case kLink:
        if (dir < 0) break;
        // A new file made over the name: the earlier one goes back over it.
        if (k.temp[0]) renameat(dir, k.kept, dir, k.base);
        else unlinkat(dir, k.kept, 0);
        break;
      case kInodeLink:
        if (dir >= 0) unlinkat(dir, k.kept, 0);
        break;
      case kMoved:
        if (dir < 0) break;
        if (k.made.ino != 0) renameat(dir, k.kept, dir, k.base);
        else renameat2(dir, k.kept, dir, k.base, RENAME_NOREPLACE);
        break;
      case kCopy:
        if (k.copy == *it) {
          if (dir >= 0) unlinkat(dir, k.kept, 0);
          s.copies.erase({k.was.dev, k.was.ino});
          if (const int fd = k.fd.exchange(-1); still(fd, k.was)) close(fd);
          --s.filesHeld;
        }
        break;
      case kMeta:
        if (const int fd = k.fd.exchange(-1); still(fd, k.was)) close(fd);
        --s.filesHeld;
        break;
      default:
        break;
    }
    publish(k, kUndone);
  }
  // The entries' records made by this claim go.
  for (auto& [key, e] : s.entries) {
    for (int* r : {&e.meta, &e.data, &e.link})
      if (*r >= 0 && slot(*r)->step.load() == kUndone) *r = -1;
    if (e.asideBy == claim) e.asideBy = 0;
    if (e.notedBy == claim) e.notedBy = 0;
    // Nothing of it kept now: a change without a claim is named again.
    if (e.meta < 0 && e.data < 0)
      if (const auto w = s.watches.find(key); w != s.watches.end()) slot(w->second)->claimed.store(false);
  }
}

bool holds_earlier(int folder, const std::string& base) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dir;
  if (!look_fd(folder, &dir)) return true;
  const auto it = s.entries.find({dir.dev, dir.ino, base});
  return it == s.entries.end() || it->second.data < 0;
}

void note_times(int folder, const std::string& base) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dir;
  if (!look_fd(folder, &dir)) return;
  const auto it = s.entries.find({dir.dev, dir.ino, base});
  if (it == s.entries.end() || it->second.data < 0) return;
  Slot& k = *slot(it->second.data);
  Meta m;
  if (k.kind == kCopy && k.update && still(k.fd.load(), k.was, &m)) k.baseMtime = m.mtime;
}

int watch(int folder, const std::string& base, const std::string& shown, int data) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dir;
  if (!look_fd(folder, &dir)) return -1;
  const EntryKey key{dir.dev, dir.ino, base};
  if (const auto it = s.watches.find(key); it != s.watches.end()) return it->second;
  char proc[32];
  proc_fd(proc, folder);
  char link[PATH_MAX];
  const ssize_t n = readlink(proc, link, sizeof link);
  if (n <= 0 || n >= ssize_t(sizeof link) || link[0] != '/') return -1;
  std::string path(link, size_t(n));
  path = (path == "/" ? "" : path) + "/" + base;
  Id id;
  Meta m;
  const bool present = look(folder, base.c_str(), &id, &m);
  if (!present && errno != ENOENT) return -1;
  if (present && !S_ISREG(m.mode)) return -1;  // only files are written behind its back
  const int i = new_slot();
  if (i < 0) return -1;
  Slot& w = *slot_at(size_t(i));
  w.kind = kWatch;
  w.shown = dup_text(shown);
  w.path = dup_text(path);
  w.present = present;
  w.was = id;
  w.wasMeta = m;
  w.data = data;
  first_record(false);
  publish(w, kPlaced);
  s.watches.emplace(key, i);
  return i;
}

// ---- Folder removal.

FolderRemoval::FolderRemoval(int folder, int parent) : folder_(folder), parent_(parent) {
  Id id;
  if (!look_fd(folder, &id)) {
    finished_ = true;
    return;
  }
  dev_ = id.dev;
  ino_ = id.ino;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const size_t n = g_slots.load();
  const auto keptHere = [&](const Slot& k) {
    if (k.kind == kWatch || k.gone.load() || k.step.load() != kPlaced || !k.kept[0]) return false;
    const Folder& f = folder_of(k);
    return f.dev == dev_ && f.ino == ino_;
  };
  // The folder above is held (for the rest of the run) only where a kept
  // file must go there: a tree's removal holds nothing for folders that
  // hold none.
  size_t first = 0;
  while (first < n && !keptHere(*slot_at(first))) first++;
  if (first == n) return;
  Id upId;
  const long up = held_folder(s, parent_, &upId);
  if (up < 0) return;
  into_ = int(up);
  const int into = folder_at(size_t(up))->fd.load();
  for (size_t i = first; i < n; i++) {
    Slot& k = *slot_at(i);
    if (!keptHere(k)) continue;
    Id at;
    if (!look(folder, k.kept, &at) || !at.same(k.keptId)) continue;
    // The kind letter of the kept name stays.
    const char* dash = std::strchr(k.kept + std::strlen(kKeepPrefix), '-');
    dash = dash ? std::strchr(dash + 1, '-') : nullptr;
    kept_name(k.asideName, dash ? dash[1] : 'm', k.base);
    cleanup::note_making(into, k.asideName);
    k.asideFolder = size_t(up);
    k.aside.store(1, std::memory_order_release);
    if (renameat2(folder, k.kept, into, k.asideName, RENAME_NOREPLACE) == 0) {
      k.aside.store(2, std::memory_order_release);
      aside_.emplace_back(i, k.asideName);
    } else {
      k.aside.store(0, std::memory_order_release);
    }
  }
}

void FolderRemoval::done(bool removed) {
  if (finished_) return;
  finished_ = true;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const int into = into_ >= 0 ? folder_fd(*folder_at(size_t(into_))) : -1;
  for (const auto& [i, aside] : aside_) {
    Slot& k = *slot_at(i);
    if (removed) {
      // Gone with the folder, as the earlier file would be in Python.
      if (into >= 0) unlinkat(into, aside.c_str(), 0);
      k.aside.store(0, std::memory_order_release);
    } else if (into >= 0 && renameat2(into, aside.c_str(), folder_, k.kept, RENAME_NOREPLACE) == 0) {
      k.aside.store(0, std::memory_order_release);
    } else {
      // Something took its kept name meanwhile: it stays in the folder above.
      k.aside.store(3, std::memory_order_release);
    }
  }
  if (!removed) return;
  const size_t n = g_slots.load();
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (k.kind == kWatch || k.step.load() == kIdle) continue;
    const Folder& f = folder_of(k);
    if (f.dev == dev_ && f.ino == ino_) k.gone.store(true, std::memory_order_release);
  }
}

FolderRemoval::~FolderRemoval() { done(false); }

bool any() noexcept { return g_any.load(); }

size_t descriptors_held() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.folders.size() + s.filesHeld + 2;
}

std::vector<int> descriptors() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<int> out;
  for (size_t i = 0, n = g_folders.load(); i < n; i++)
    if (const int fd = folder_at(i)->fd.load(); fd >= 0) out.push_back(fd);
  for (size_t i = 0, n = g_slots.load(); i < n; i++)
    if (const int fd = slot_at(i)->fd.load(); fd >= 0) out.push_back(fd);
  for (const auto& spare : g_spare)
    if (const int fd = spare.load(); fd >= 0) out.push_back(fd);
  return out;
}

void before_put_back(void (*fn)() noexcept) noexcept { g_quiet = fn; }

namespace {

// A good run: an index a program made where slot `k`'s earlier index was
// kept aside takes that index's mode, group (owner in a root run), ACL and
// user attributes, as the data file took its earlier file's.
void adopt_index(int dir, const Slot& k) {
  const int fd = openat(dir, k.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  Id id;
  Meta m;
  const bool root = geteuid() == 0;
  if (!look_fd(fd, &id, &m) || !S_ISREG(m.mode) || m.nlink != 1 || (root && m.uid != 0)) {
    close(fd);
    return;
  }
  const bool born = id.born ? (id.bsec > k.when.tv_sec || (id.bsec == k.when.tv_sec && long(id.bnsec) >= k.when.tv_nsec))
                            : (m.ctime.tv_sec > k.when.tv_sec ||
                               (m.ctime.tv_sec == k.when.tv_sec && m.ctime.tv_nsec >= k.when.tv_nsec));
  if (!born) {
    close(fd);
    return;
  }
  std::string attrs;
  const int earlier = openat(dir, k.kept, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (earlier >= 0) {
    char proc[32];
    proc_fd(proc, earlier);
    attrs = attributes_of(proc);
    close(earlier);
  }
  Meta want = k.wasMeta;
  want.mode &= 0777;  // never set-id bits on a program's file
  if (!root) want.uid = m.uid;
  char proc[32];
  proc_fd(proc, fd);
  give_metadata(fd, proc, want, attrs.data(), attrs.size(), false, false);
  close(fd);
}

// Every record forgotten (their descriptors closed already), the spares
// given up. Under the lock.
void forget(State& s) {
  give_up_spares();
  s.entries.clear();
  s.copies.clear();
  s.claims.clear();
  s.watches.clear();
  s.filesHeld = 0;
  g_slots.store(0);
  g_any = false;
}

}  // namespace

void remove_kept() noexcept {
  if (!any()) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const size_t n = g_slots.load();
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (k.step.load() != kPlaced || k.gone.load() || k.kind == kWatch) continue;
    Folder& f = folder_of(k);
    const int dir = folder_fd(f);
    if (k.kind == kCopy && k.index && dir >= 0) {
      // Left in place by an update of its data: stale where the data
      // changed and no program made it again since.
      const Slot* d = slot(k.data);
      Meta dm, im;
      if (d && d->kind == kCopy && still(d->fd.load(), d->was, &dm) &&
          (dm.size != d->baseSize || dm.mtime.tv_sec != d->baseMtime.tv_sec ||
           dm.mtime.tv_nsec != d->baseMtime.tv_nsec) &&
          still(k.fd.load(), k.was, &im) && im.size == k.baseSize && im.mtime.tv_sec == k.baseMtime.tv_sec &&
          im.mtime.tv_nsec == k.baseMtime.tv_nsec) {
        Id at;
        if (look(dir, k.base, &at) && at.same(k.was)) unlinkat(dir, k.base, 0);
      }
    }
    if (!k.kept[0] || (k.kind == kCopy && k.copy != int(i))) continue;
    if (dir < 0) {
      try {
        const std::string folderShown = [&] {
          const char* slash = std::strrchr(k.shown, '/');
          return slash ? std::string(k.shown, size_t(slash - k.shown + 1)) : std::string();
        }();
        const std::string line = "Not removed: " + folderShown + k.kept + " (the earlier file of " + k.shown +
                                 "; its folder is no longer where it was)\n";
        if (write(2, line.data(), line.size()) < 0) {
        }
      } catch (...) {
      }
      continue;
    }
    Id at;
    if (!look(dir, k.kept, &at) || !at.same(k.keptId)) continue;
    if (k.index && k.kind == kMoved) adopt_index(dir, k);
    unlinkat(dir, k.kept, 0);
  }
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (const int fd = k.fd.exchange(-1); fd >= 0) close(fd);
  }
  forget(s);
}

void put_back() noexcept {
  if (!any()) return;
  pid_t none = 0;
  if (!g_owner.compare_exchange_strong(none, self_tid())) return;
  // No thread of a script writes any more (see before_put_back).
  if (void (*quiet)() noexcept = g_quiet.load()) quiet();
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  put_back_all();
}

void put_back_after_crash() noexcept {
  if (!any()) return;
  const pid_t me = self_tid();
  pid_t owner = g_owner.load();
  if (owner == me) return;  // the put-back itself crashed
  // Another thread's put-back is parked where it was: the records say what
  // is done, and a line it was writing is dropped.
  g_owner.store(me);
  if (owner != 0) g_line.n = 0;
  put_back_all();
}

void reset() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const size_t nf = g_folders.load();
  for (size_t i = 0; i < nf; i++) {
    Folder& f = *folder_at(i);
    if (const int fd = f.fd.exchange(-1); fd >= 0) close(fd);
    std::free(f.path);
    f.path = nullptr;
  }
  const size_t n = g_slots.load();
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (const int fd = k.fd.exchange(-1); fd >= 0) close(fd);
    std::free(k.base);
    std::free(k.shown);
    std::free(k.attrs);
    std::free(k.path);
    k.base = k.shown = k.attrs = k.path = nullptr;
  }
  g_folders.store(0);
  s.folders.clear();
  g_owner.store(0);
  g_said.store(false);
  forget(s);
}

}  // namespace keeps
