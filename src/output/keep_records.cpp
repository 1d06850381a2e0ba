/*
 * Holds what the claims and the put-back share: identity checks on files, the slot and folder
 * tables, and the file operations that both sides carry out. An identity is read by statx and
 * compared before a descriptor or name that may since mean another file is relied on, and much of
 * the code then works through the descriptor's /proc/self/fd name. State that a crash may
 * interrupt lives in atomics, with an order of stores that leaves enough recorded to finish or
 * undo the step. Texts and copies use fixed or caller-given buffers, so nothing here allocates by
 * itself.
 */
#include "output/keep_records.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "output/keep_claim_side.h"

namespace keeps::rec {

bool look(int dir, const char* name, Id* id, Meta* m) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  // A file system without birth times leaves the bit out of the mask; the zeros stored then are
  // not compared, as same() looks at times only where both sides have one.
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

// The metadata is filled in before the identities are compared, so after a false answer `m` may
// describe the other file that now has the number.
bool still(int fd, const Id& was, Meta* m) {
  Id id;
  return fd >= 0 && look_fd(fd, &id, m) && id.same(was);
}

// ---- Texts.

void proc_fd(char* out, int fd) {
  Text t(out, 32);
  t << "/proc/self/fd/";
  t.number(static_cast<unsigned>(fd < 0 ? 0 : fd));
}

Line g_line;

// Text that does not fit is cut without a sign, and a null `s` adds nothing. The bound keeps a
// byte free for the newline that end() adds unchecked.
Line& Line::operator<<(const char* s) {
  while (s && *s && n + 2 < sizeof buf) buf[n++] = *s++;
  return *this;
}

Line& Line::append(const char* s, size_t len) {
  for (size_t i = 0; i < len && n + 2 < sizeof buf; i++) buf[n++] = s[i];
  return *this;
}

// A short write goes on from where it stopped and an interrupted one is tried again; after another
// failure the rest is dropped. The buffer is emptied either way, so the next line starts clean.
void Line::end() {
  buf[n++] = '\n';
  for (size_t at = 0; at < n;) {
    const ssize_t w = write(2, buf + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += size_t(w);
  }
  n = 0;
}

const char* reason(int err) {
  const char* d = strerrordesc_np(err);
  return d ? d : "the system refused it";
}

// ---- The tables: their storage and readers; the claim side writes them
// (keep_claim_side.cpp).

constinit Tables g_tables;

size_t slots() noexcept { return g_tables.slotCount.load(std::memory_order_acquire); }
size_t folders() noexcept { return g_tables.folderCount.load(std::memory_order_acquire); }
Slot* slot_at(size_t i) noexcept { return g_tables.slots.at(i); }
Folder* folder_at(size_t i) noexcept { return g_tables.folders.at(i); }

// Steps are ranked by their place in the kind's list, as their numbers do not give the order. A
// kCopy slot at kKept (rank 4) has reached kMade (rank 2), while a kLink slot at kKept (rank 2)
// has not (rank 4).
bool reached(const Slot& k, int s) {
  // Each kind's steps, first to last (see Step).
  static constexpr int kLinkOrder[] = {kIdle, kKeeping, kKept, kMaking, kMade, kPlaced};
  static constexpr int kCopyOrder[] = {kIdle, kMaking, kMade, kKeeping, kKept, kPlaced};
  static constexpr int kRecordOrder[] = {kIdle, kPlaced};
  const int now = step_of(k);
  if (now == kUndone || s == kUndone) return now == s;
  const int* order = kLinkOrder;
  size_t count = sizeof kLinkOrder / sizeof *kLinkOrder;
  if (k.kind == kCopy) {
    order = kCopyOrder;
  } else if (k.kind == kNone || k.kind == kMeta) {
    order = kRecordOrder;
    count = sizeof kRecordOrder / sizeof *kRecordOrder;
  }
  // A step outside the kind's list keeps rank -1 and counts as not reached, such as kMade asked of
  // a kMeta slot.
  int rankNow = -1, rankWanted = -1;
  for (size_t r = 0; r < count; r++) {
    if (order[r] == now) rankNow = int(r);
    if (order[r] == s) rankWanted = int(r);
  }
  return rankWanted >= 0 && rankNow >= rankWanted;
}

// A held number that fails the check is not closed, since it may now be a file of the script's
// own. The folder opened again must pass the same device and inode check, as another folder may
// have taken its path.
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
  // Takes the lowest free number from 10 up, then gives back the low one that open() used.
  const int held = fcntl(again, F_DUPFD_CLOEXEC, 10);
  close(again);
  if (held < 0) return -1;
  f.fd.store(held, std::memory_order_release);
  return held;
}

// A descriptor that cannot be examined counts as gone, but an unreadable /proc link does not.
// Where the link count is not zero, the kernel's " (deleted)" mark at the end of the link decides.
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

// ---- Names.

namespace {

// Four random bytes.
unsigned random_word() {
  unsigned char r[4] = {0, 0, 0, 0};
  // Asks without waiting for the kernel's random pool, since a caller may be in a signal handler.
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    static std::atomic<unsigned> n{0};
    const unsigned v = n.fetch_add(1) ^ unsigned(getpid()) << 8;
    std::memcpy(r, &v, sizeof r);
  }
  return (unsigned(r[0]) << 24) | (unsigned(r[1]) << 16) | (unsigned(r[2]) << 8) | r[3];
}

// The run's own 16 bits (with 1 << 16 set once chosen), chosen once.
std::atomic<unsigned> g_runPart{0};

}  // namespace

bool make_name(char* out, const char* prefix, const char* mid, const char* base, char* id, bool run) {
  unsigned word = random_word();
  if (run) {
    unsigned part = g_runPart.load(std::memory_order_acquire);
    if (part == 0) {
      unsigned none = 0;
      // Bit 16 marks the part as chosen, so that random bits that are all zero differ from none
      // chosen yet. Of two threads choosing at once, the loser finds the winner's value in `none`
      // and uses it.
      const unsigned chosen = (1u << 16) | (random_word() & 0xffff);
      part = g_runPart.compare_exchange_strong(none, chosen) ? chosen : none;
    }
    // With a run part of 0xabcd and a random word of 0x12345678, the name gets abcd5678.
    word = ((part & 0xffff) << 16) | (word & 0xffff);
  }
  char head[96];
  Text h(head, sizeof head);
  h << prefix;
  const size_t idAt = h.n;
  h.number(static_cast<unsigned>(getpid())) << "-";
  h.hex(word, 8);
  if (id) {
    std::memcpy(id, head + idAt, h.n - idAt);
    id[h.n - idAt] = '\0';
  }
  h << "-" << mid;
  const size_t b = std::strlen(base);
  // The end of the base is what stays, its extension included. A temporary name with a four-digit
  // pid has a head of 7 + 4 + 1 + 8 + 1 = 21 bytes, leaving 234 of 255: a base of 250 bytes loses
  // its first 16.
  const size_t room = NAME_MAX - h.n;
  const bool cut = b > room;
  Text o(out, NAME_MAX + 1);
  o << head << (cut ? base + (b - room) : base);
  return cut;
}

// ---- Lent read permission: one at a time (claims are made one at a time,
// under the lock; a put-back runs alone).

namespace {
// `mode` also says whether the other fields count: lend() stores it after them, with release
// order, so a reader that finds a mode finds the entry it belongs to.
struct Lend {
  std::atomic<int> mode{-1};  // the earlier mode while lent, else -1
  size_t folder = 0;
  char base[NAME_MAX + 1] = {};
  Id id;
};
Lend g_lend;
}  // namespace

bool lend(int pathFd, size_t folder, const char* base, const Id& id, mode_t mode, mode_t bits) {
  Meta m;
  Id now;
  // The owner must be the effective user, so even a root run lends nothing to another user's file.
  if (!look_fd(pathFd, &now, &m) || !now.same(id) || m.uid != geteuid()) return false;
  g_lend.folder = folder;
  Text(g_lend.base, sizeof g_lend.base) << base;
  g_lend.id = id;
  // Recorded before the chmod: a crash between the two merely sets the mode the file already has,
  // where the other order could leave the lent bits on for good.
  g_lend.mode.store(int(mode & 07777), std::memory_order_release);
  char proc[32];
  proc_fd(proc, pathFd);
  // A write-only file of mode 0200 lent 0400 has mode 0600 meanwhile. The /proc name is needed
  // because fchmod refuses an O_PATH descriptor.
  if (chmod(proc, (mode & 07777) | bits) == 0) return true;
  g_lend.mode.store(-1, std::memory_order_release);
  return false;
}

void end_lend(int pathFd) {
  const int mode = g_lend.mode.load(std::memory_order_acquire);
  if (mode < 0) return;
  char proc[32];
  proc_fd(proc, pathFd);
  // The record is cleared only after the chmod, so a crash in between repeats it and does no harm.
  chmod(proc, mode_t(mode));
  g_lend.mode.store(-1, std::memory_order_release);
}

int open_lent(int dir, const char* name, size_t folder, const Id& id, mode_t mode, mode_t bits, int flags) {
  return with_lent(dir, name, folder, id, mode, bits, [&](int path) {
    char proc[32];
    proc_fd(proc, path);
    // The /proc name is itself a link, which O_NOFOLLOW would refuse. The new descriptor keeps its
    // access once the mode is given back, as permission is checked at the open.
    return open(proc, flags & ~O_NOFOLLOW);
  });
}

// The exchange takes the record, so a second call finds nothing to do. A file that is no longer
// found at its name, or is another one there, is left as it is.
void give_back_lent() {
  const int mode = g_lend.mode.exchange(-1);
  if (mode < 0) return;
  Folder* f = folder_at(g_lend.folder);
  const int dir = f ? folder_fd(*f) : -1;
  const int p = dir < 0 ? -1 : openat(dir, g_lend.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  Id id;
  if (p >= 0 && look_fd(p, &id) && id.same(g_lend.id)) {
    char proc[32];
    proc_fd(proc, p);
    chmod(proc, mode_t(mode));
  }
  if (p >= 0) close(p);
}

// ---- Bytes and metadata.

int copy_bytes(int in, int out, off_t size, char* buf, size_t bufSize) {
  if (ioctl(out, FICLONE, in) == 0) return 0;
  // Both offsets are kept here and not in the descriptors, so the fallback loop goes on exactly
  // where copy_file_range stopped.
  loff_t from = 0, to = 0;
  while (from < size) {
    const ssize_t n = copy_file_range(in, &from, out, &to, size_t(size - from), 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source is shorter than it was: what is there
    if (errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between these two files; others, such as a
    // full disk, end the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Only where the kernel copies nothing itself.
    for (;;) {
      const ssize_t r = pread(in, buf, bufSize, from);
      // The fallback reads up to the end of the file, which finishes the whole copy.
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

bool copied_attribute(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// Works in two passes: copied attributes that the record lacks are removed, then the recorded ones
// are set. Attributes of other kinds are not touched by the first pass.
int set_attributes(const char* path, const char* attrs, size_t len) {
  // Fixed buffers: a claim sets attributes under the lock, a put-back once
  // claims are over (or parked for good, after a crash).
  static char names[1 << 16];
  static char now[1 << 16];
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
      // Steps over name, NUL, length and value: "user.a" with a 3-byte value takes 6 + 1 + 4 + 3 =
      // 14 bytes. The length may lie unaligned, hence the memcpy.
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
    const ssize_t has = getxattr(path, name, now, sizeof now);
    if (has == ssize_t(v) && std::memcmp(now, value, v) == 0) continue;
    // A failure does not stop the rest from being set; the first errno is the answer.
    if (setxattr(path, name, value, v, 0) != 0 && err == 0) err = errno;
  }
  return err;
}

int give_metadata(int fd, const char* path, const Meta& m, const char* attrs, size_t attrsLen, bool times,
                  bool isPath) {
  int err = 0;
  Meta now;
  Id id;
  if (!look_fd(fd, &id, &now)) return errno;
  const bool root = geteuid() == 0;
  if ((root && now.uid != m.uid) || now.gid != m.gid) {
    // Without root the owner is passed as -1, which leaves it unchanged, and a group that cannot
    // be set is no error.
    if (fchownat(fd, "", root ? m.uid : uid_t(-1), m.gid, AT_EMPTY_PATH) != 0 && root) err = errno;
  }
  if ((now.mode & 07777) != (m.mode & 07777) && !S_ISLNK(now.mode)) {
    // fchmod does not work on an O_PATH descriptor, so the mode then goes through the /proc name.
    const int rc = isPath ? chmod(path, m.mode & 07777) : fchmod(fd, m.mode & 07777);
    if (rc != 0 && err == 0) err = errno;
  }
  if (attrs && !S_ISLNK(now.mode)) {
    // A file system without such attributes is no failure of the whole.
    if (const int e = set_attributes(path, attrs, attrsLen); e != 0 && err == 0 && e != ENOTSUP) err = e;
  }
  if (times && !S_ISLNK(now.mode)) {
    const struct timespec t[2] = {m.atime, m.mtime};
    if (utimensat(AT_FDCWD, path, t, 0) != 0 && errno != EPERM && errno != EACCES && err == 0) err = errno;
  }
  return err;
}

// ---- The state a put-back reads.

std::atomic<bool> g_any{false};
std::atomic<int> g_spare[2] = {-1, -1};

namespace {
dev_t g_nullDev = 0;
}

// Fills only the empty places, so it can be called again; one that could not be opened stays -1
// and is tried at the next call.
void hold_spares() {
  for (auto& spare : g_spare) {
    if (spare.load() >= 0) continue;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    struct stat st;
    // The device that the node stands for, not the one it is stored on, is what give_up_spares()
    // later knows it by.
    if (high >= 0 && fstat(high, &st) == 0) g_nullDev = st.st_rdev;
    spare.store(high);
  }
}

void give_up_spares() {
  for (auto& spare : g_spare) {
    // Taking the number out first means that a repeated call cannot close it twice.
    const int fd = spare.exchange(-1);
    struct stat st;
    // Still /dev/null: a script may have closed them and had the numbers
    // for files of its own.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_nullDev) close(fd);
  }
}

}  // namespace keeps::rec
