// The records of the keeps (kept_files.h), as the claims write them and a
// put-back reads them, after a crash too: fixed fields in tables that are
// never freed or moved, each record published with release order once its
// fields are written, so a signal handler reads them without a lock. Also
// what both sides do to a file: its identity and metadata, a copy of its
// bytes, its unique kept and temporary names, a lent read permission.
//
// Everything declared here is async-signal-safe: a crash's put-back
// (keep_put_back.cpp) reads and calls it from a signal handler. What
// allocates or locks, the claim side's part of the records, is declared in
// keep_claim_side.h, which the put-back never includes.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/fixed_text.h"
#include "output/kept_files.h"
#include "output/side_files.h"

namespace keeps::rec {

// ---- What a file is.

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
// descriptor, O_PATH too), by one statx. False with errno set.
bool look(int dir, const char* name, Id* id, Meta* m = nullptr);
inline bool look_fd(int fd, Id* id, Meta* m = nullptr) { return look(fd, "", id, m); }
// True when descriptor `fd` is still the file `was`: a script may close a
// keep's descriptor and another file take its number.
bool still(int fd, const Id& was, Meta* m = nullptr);

// ---- Texts without the C library's formatting (snprintf is not
// async-signal-safe).

using Text = FixedText;

// "/proc/self/fd/N" into `out` (32 bytes): a descriptor's own file, which a
// call by that name reaches without any folder's name (an O_PATH one too).
void proc_fd(char* out, int fd);

// Lines on standard error from one fixed buffer: the put-back's owner is its
// only writer (after a crash too).
struct Line {
  char buf[3 * PATH_MAX + 1024];
  size_t n = 0;
  Line& operator<<(const char* s);
  // The `len` bytes at `s` (a part of a name), as far as the line holds them.
  Line& append(const char* s, size_t len);
  void end();
};
extern Line g_line;

// strerror without its locale tables (a lookup in a fixed table).
const char* reason(int err);

// ---- The held folders: one descriptor each, above the numbers a script's
// own files take first, with the identity it must have and the name it had
// when first held (to find it again where a script closed the descriptor
// and its number went to another file).

struct Folder {
  std::atomic<int> fd{-1};
  dev_t dev = 0;
  ino_t ino = 0;
  char* path = nullptr;  // absolute; null when it had none
};

// ---- The records: one per entry reached by a claim, of one kind.

enum Kind : int {
  kNone = 1,   // nothing stood there (a side name too: no file on disk says so)
  kLink,       // `kept` is a hard link of the earlier file (a new file made over the name when `temp` is set:
               // empty, or for a side file a copy of the earlier bytes, which the library then writes)
  kMoved,      // the earlier file itself lies at `kept` (a new file made at the name when `made` is set)
  kCopy,       // the earlier bytes copied to `kept`, the file written in place (held as `fd`)
  kInodeLink,  // `kept` links the inode written in place, whose name the script removed or replaced
  kMeta,       // the earlier metadata alone, the file held as `fd`
};

// The steps of a keep. Each is stored before what it names is done, so a
// put-back after a crash knows what may be on disk. A kind goes through its
// own list, in this order (reached() compares within it):
//   kLink, kMoved, kInodeLink  kKeeping (the kept name may exist: a link
//                              made, or the entry renamed aside), kKept,
//                              kMaking (the temporary or the new file at
//                              the name may exist), kMade (it does, its
//                              identity in `made`), kPlaced
//   kCopy                      kMaking (the temporary may exist), kMade (it
//                              does: the copy is under way), kKeeping (it is
//                              whole, being renamed to its kept name),
//                              kKept, kPlaced
//   kNone, kMeta               kPlaced
// kPlaced: the keep is over and the call it was made for may change the
// entry. kUndone: the keep failed or its call did, and it is undone.
enum Step : int {
  kIdle = 0,
  kKeeping,
  kKept,
  kMaking,
  kMade,
  kPlaced,
  kUndone,
};

struct Slot {
  std::atomic<int> step{kIdle};
  std::atomic<bool> gone{false};  // went with a folder the script removed
  std::atomic<bool> done{false};  // put back
  int kind = 0;
  uint64_t claim = 0;

  // The entry.
  size_t folder = 0;
  char* base = nullptr;
  char* shown = nullptr;  // as the user names it, for the lines
  bool index = false;     // an earlier index, kept for its data's claim
  bool side = false;      // a side file (side_files.h), kept for its file's claim
  // The side names (bits of side_files::kSuffixes) that had no file at the
  // claim of this entry's data: a put-back removes what the run leaves
  // there, before the entry itself goes back.
  unsigned absentSides = 0;
  // A side file, or an entry with absentSides: the owner and group the
  // entry had at the claim (`ofData`), which sqlite gives each side file it
  // makes in a root run, and the claim's time (`when`).
  bool ofData = false;
  uid_t dataUid = 0;
  gid_t dataGid = 0;

  // The earlier file, with its user attributes and ACL (kMeta, kCopy).
  Id was;
  Meta wasMeta;
  char* attrs = nullptr;
  size_t attrsLen = 0;

  // What the keep made: the kept name (with `names`, the file beside it
  // that holds the whole base where the kept name had to cut it), the
  // temporary, the identity of the kept file and of the new file made.
  char kept[NAME_MAX + 1] = {};
  char names[NAME_MAX + 1] = {};
  char temp[NAME_MAX + 1] = {};
  Id keptId;
  Id made;

  // The file held: the inode written in place (kCopy), the earlier file
  // (kMeta).
  std::atomic<int> fd{-1};
  bool fdPath = false;  // an O_PATH descriptor

  // kCopy: the slot whose copy holds this inode's earlier bytes; for an
  // update its base size and time (to judge its indexes at a good end).
  // kInodeLink, an index kept for an update: its data's slot.
  int copy = -1;
  int data = -1;
  bool update = false;
  off_t baseSize = 0;
  struct timespec baseMtime {};
  struct timespec when {};  // the claim, on the coarse real-time clock (an index kept aside, a side file)

  // A folder removal under way moves `kept` into the folder above: 1 while
  // it moves, 2 once there, 3 left there for good (stray).
  std::atomic<int> aside{0};
  size_t asideFolder = 0;
  char asideName[NAME_MAX + 1] = {};
  char asideNames[NAME_MAX + 1] = {};
};

// True once slot `k` has reached step `s` of its kind's list (never once
// undone).
bool reached(const Slot& k, int s);
inline int step_of(const Slot& k) { return k.step.load(std::memory_order_acquire); }
inline void publish(Slot& k, int step) { k.step.store(step, std::memory_order_release); }

// The tables (base/chunk_table.h: read without a lock, written by the
// claim side under the keeps' lock), and how many entries of each are
// published. Side files spend none of the kMaxRecords names: the slots
// have room for the side files of every name beside them.
inline constexpr size_t kMaxSlots = kMaxRecords * (1 + side_files::kCount);
size_t slots() noexcept;
Slot* slot_at(size_t i) noexcept;
inline Slot* slot(int i) { return i < 0 ? nullptr : slot_at(size_t(i)); }
size_t folders() noexcept;
Folder* folder_at(size_t i) noexcept;
inline Folder& folder_of(const Slot& k) { return *folder_at(k.folder); }

// The descriptor of held folder `f`, checked to be that folder; opened
// again by its name where a script closed it. -1 when it cannot be found
// (errno set).
int folder_fd(Folder& f);
// True when the folder open as `fd` is gone: removed, by whoever, on any
// file system (an overlay's folder reports one link whatever happens to it).
bool folder_gone(int fd);

// ---- Names.

// `prefix` + pid + 8 random hex digits + `-` + `mid` + `base`, cut from
// its front to the file-name limit, into `out` (NAME_MAX + 1 bytes); *id
// (when given) the pid and hex digits ("123-0a1b2c3d"). With `run`, the
// first four hex digits are the run's own, the same in every name it keeps
// (the README's recipe after SIGKILL tells one run's kept files from
// another's by them, the pid alone being the same in each container), and
// the last four the name's. True when `base` had to be cut.
bool make_name(char* out, const char* prefix, const char* mid, const char* base, char* id = nullptr,
               bool run = false);
inline void temp_name(char* out, const char* base) { make_name(out, ".qvtmp-", "", base); }
inline bool kept_name(char* out, const char* mid, const char* base, char* id) {
  return make_name(out, kKeepPrefix, mid, base, id, true);
}

// ---- Read permission lent to a file of the runner's own that it may not
// read (a write-only file), for one step: the earlier mode is recorded
// before the mode changes, so a put-back (after a crash too) gives it back.

// Lends `bits` (0400, 0600) to the file open as `pathFd` (O_PATH), the file
// `id` of mode `mode` at entry `base` of held folder `folder`, until
// end_lend(). False (nothing lent) when it is not the runner's or the mode
// could not change.
bool lend(int pathFd, size_t folder, const char* base, const Id& id, mode_t mode, mode_t bits);
// The lent mode given back to the file open as `pathFd`.
void end_lend(int pathFd);
// Runs step(pathFd) on the file at entry `name` of `dir` (not followed),
// open as O_PATH, while `bits` are lent to it (the file `id` of mode `mode`
// in held folder `folder`), then gives them back: its answer, or -1 with
// errno EACCES where nothing could be lent.
template <class Step>
int with_lent(int dir, const char* name, size_t folder, const Id& id, mode_t mode, mode_t bits, Step step);
// The same file opened with `flags` while lent (through its descriptor's
// own name, which is followed): a descriptor, or -1 with errno EACCES.
int open_lent(int dir, const char* name, size_t folder, const Id& id, mode_t mode, mode_t bits, int flags);
// A mode lent when the run ended (a crash, or a claim parked meanwhile)
// given back, found by its folder and name and checked by identity.
void give_back_lent();

// ---- Bytes and metadata.

// Copies `size` bytes of `in` into `out`, both from their start, over what
// `out` holds (no truncation first: a file written over needs no new room
// for the bytes it already has): a clone where the file system shares
// blocks. 0 or an errno. `buf`: for a file system where the kernel copies
// nothing itself.
int copy_bytes(int in, int out, off_t size, char* buf, size_t bufSize);

// True for the extended attributes a keep gives back: the user's own and
// the ACL (the rest, security labels and capabilities, are the system's).
bool copied_attribute(const char* name);

// Gives the file `path` names (a /proc/self/fd name) exactly the copied
// attributes in `attrs` (each as its name, NUL, a 4-byte length and the
// value). 0 or an errno.
int set_attributes(const char* path, const char* attrs, size_t len);

// Gives the file open as `fd` (`path`: its /proc/self/fd name) the owner
// (in a root run), group, mode, attributes and, when `times`, the times in
// `m` and `attrs`; `isPath`: `fd` is O_PATH. Times fail for a file the
// runner does not own (only its owner may set them): that stays. 0 or the
// errno of the first other step that failed.
int give_metadata(int fd, const char* path, const Meta& m, const char* attrs, size_t attrsLen, bool times,
                  bool isPath);

// ---- The whole state a put-back reads.

// True while any keep is recorded (not a watch).
extern std::atomic<bool> g_any;
// Two descriptors on /dev/null held from the first keep, given up by a
// put-back before it opens anything: a script that used up the limit
// cannot starve it.
extern std::atomic<int> g_spare[2];
void give_up_spares();
void hold_spares();  // claim side

template <class Step>
int with_lent(int dir, const char* name, size_t folder, const Id& id, mode_t mode, mode_t bits, Step step) {
  const int path = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) {
    errno = EACCES;
    return -1;
  }
  int out = -1;
  if (lend(path, folder, name, id, mode, bits)) {
    out = step(path);
    end_lend(path);
  }
  close(path);
  if (out < 0) errno = EACCES;
  return out;
}

}  // namespace keeps::rec
