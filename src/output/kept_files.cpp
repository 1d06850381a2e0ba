// The claim side of the keeps: what a claim keeps before its call changes
// an entry, and the ends of a run that call the put-back
// (keep_put_back.cpp) or remove what was kept. Everything here runs under
// the module's lock and may allocate; the records it writes
// (keep_records.h) are what a put-back reads, after a crash too.
#include "output/kept_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "output/cleanup_registry.h"
#include "output/keep_claim_side.h"
#include "output/keep_put_back.h"
#include "output/keep_records.h"
#include "output/keep_watches.h"
#include "output/side_files.h"
#include "output/thread_park.h"

namespace keeps {
namespace {

using namespace rec;

// What a folder entry has recorded, by slot.
struct EntryRec {
  int meta = -1;
  int data = -1;
  int link = -1;
  uint64_t asideBy = 0;  // the claim that kept its indexes aside
  uint64_t notedBy = 0;  // the claim that noted them in place (an update)
  uint64_t sidesBy = 0;  // the claim that kept its side files (side_files.h)
};

// The module's lock and what it guards. Lock order: the creation lock
// (cleanup::Creating), then this one, then the watches' own.
struct State {
  std::mutex lock;
  std::unordered_map<EntryKey, EntryRec, EntryKeyHash> entries;
  std::map<std::pair<dev_t, ino_t>, int> copies;     // an earlier inode: the slot of its copy
  std::map<std::pair<dev_t, ino_t>, size_t> folders;  // a held folder: its number
  std::unordered_map<uint64_t, std::vector<int>> claims;
  uint64_t nextClaim = 1;
  size_t filesHeld = 0;
  size_t sideNamed = 0;  // entries whose name is another's side name (side_of)
};
State& state() {
  static NeverDestroyed<State> s;
  return *s;
}


// The buffer of a copy made by hand (a file system without
// copy_file_range); claims are made one at a time.
char g_claimBuf[1 << 16];

// ---- Extended attributes, read at a claim.

// The copied attributes of the file open as `fd` (any descriptor, O_PATH
// too), each as its name, NUL, a 4-byte length and the value. *denied (when
// given) tells whether one could not be read (a file without read
// permission).
std::string attributes_of(int fd, bool* denied = nullptr) {
  if (denied) *denied = false;
  char path[32];
  proc_fd(path, fd);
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

// The copied attributes of entry `base` of held folder `folder` (open as
// `dir`), the file `was` of metadata `m`. A user attribute is read only with
// read permission: a write-only file of the runner's own is lent it while
// they are read.
std::string attributes_at(size_t folder, int dir, const char* base, const Id& was, const Meta& m) {
  const int path = openat(dir, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) return std::string();
  bool denied = false;
  std::string attrs = attributes_of(path, &denied);
  close(path);
  if (denied)
    with_lent(dir, base, folder, was, m.mode, 0400, [&](int lent) {
      attrs = attributes_of(lent);
      return 0;
    });
  return attrs;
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

// ---- Folders and the first record.

// The number of the held folder open as `fd` (held now when it is not
// yet): its descriptor is checked to be that folder and taken anew from
// `fd` when a script closed it. -1 with errno set.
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
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (held < 0) return -1;
  char proc[32];
  proc_fd(proc, held);
  char link[PATH_MAX];
  const ssize_t n = readlink(proc, link, sizeof link);
  char* path = n > 0 && n < ssize_t(sizeof link) && link[0] == '/' ? dup_text(std::string(link, size_t(n))) : nullptr;
  const long i = add_folder(held, id->dev, id->ino, path);
  if (i < 0) {
    std::free(path);
    close(held);
    errno = ENFILE;
    return -1;
  }
  s.folders.emplace(key, size_t(i));
  return i;
}

// A failed or stopped run puts back from the first record on (a keep, or a
// set-up watch whose change it names); reset() asks for it again.
std::atomic<bool> g_atEnd{false};
void put_back_at_end() {
  if (!g_atEnd.exchange(true)) cleanup::after_removal(put_back);
}

// The first keep: the spares held, and keeps::any() true from now on.
void first_keep() {
  hold_spares();
  put_back_at_end();
  g_any = true;
}

// ---- The keeps, made at a claim.

// The errors of a link the file system or the kernel's link protection
// refuses (another user's file under fs.protected_hardlinks, vfat, ...).
bool links_refused(int err) { return err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS; }

// A hard link of the entry at a kept name: kLink, or, where links are
// refused and `may_move`, kMoved (the entry renamed aside, the name empty).
// 0 or an errno, with nothing made at a kept name.
int link_aside(int dir, Slot& k, bool may_move, bool* moved) {
  *moved = false;
  // Known before the link or the move is made: a crash between it and the
  // next step must find the kept name's file to be the earlier one, or the
  // put-back leaves a link beside the argument, or the argument at the
  // kept name alone.
  k.keptId = k.was;
  int err = at_kept_name(dir, k, 'l', k.base, k.kept, k.names, [&](int d, const char* kept) {
    return linkat(d, k.base, d, kept, 0) == 0 ? 0 : errno;
  });
  if (err == 0) {
    publish(k, kKept);
    return 0;
  }
  if (!links_refused(err) || !may_move) return err;
  // No link: the entry itself renamed aside.
  k.kind = kMoved;
  err = at_kept_name(dir, k, 'm', k.base, k.kept, k.names, [&](int d, const char* kept) {
    return renameat2(d, k.base, d, kept, RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (err != 0) return err;
  *moved = true;
  publish(k, kKept);
  return 0;
}

// The kept name and its list of a cut name removed: the keep is undone.
void unkeep(int dir, Slot& k) {
  unlinkat(dir, k.kept, 0);
  drop_names(dir, k.names);
}

// The name a move emptied, given a new empty file of the run's at once
// (exclusively, so nothing put there meanwhile is lost): its descriptor,
// or -1 with errno set and the entry moved back.
int make_at_name(int dir, Slot& k) {
  publish(k, kMaking);
  const int fd = openat(dir, k.base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (renameat2(dir, k.kept, dir, k.base, RENAME_NOREPLACE) == 0) drop_names(dir, k.names);
    errno = e;
    return -1;
  }
  look_fd(fd, &k.made);
  publish(k, kMade);
  return fd;
}

// A write that starts anew: the entry linked aside, then a new empty file
// with its metadata put over the name (where links are refused: the entry
// moved aside and the new file made at the name). 0, or an errno with
// nothing left; ENOTSUP: the new file could not take the metadata (the
// caller keeps a copy instead).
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
  note_making(dir, k.temp);
  publish(k, kMaking);
  const int fd = openat(dir, k.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    unkeep(dir, k);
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
    unkeep(dir, k);
    return e;
  }
  return 0;
}

// Opens the earlier file at the entry to read and write it (its copy is
// read from it, and written back into it by a put-back), checked to be that
// file. A write-only file of the runner's own is lent read permission for
// the open. -1 with errno.
int open_earlier(int dir, Slot& k) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir, k.base, flags);
  if (fd < 0 && errno == EACCES) fd = open_lent(dir, k.base, k.folder, k.was, k.wasMeta.mode, 0600, flags);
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
// `attrs`: the earliest recorded): made under a temporary name, then named.
// 0 or an errno (nothing left).
int keep_copy(int dir, Slot& k, const Meta& meta, const std::string& attrs) {
  const int src = open_earlier(dir, k);
  if (src < 0) return errno;
  k.fd.store(src, std::memory_order_release);
  k.fdPath = false;
  temp_name(k.temp, k.base);
  note_making(dir, k.temp);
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
      // Owner and group where the runner may give them, so the recipe's
      // `cp --preserve` of it after SIGKILL gives them back too.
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
  if (err == 0) {
    k.keptId = k.made;
    err = at_kept_name(dir, k, 'c', k.base, k.kept, k.names, [&](int d, const char* kept) {
      return renameat2(d, k.temp, d, kept, RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
    if (err == 0) {
      publish(k, kKept);
      return 0;
    }
  }
  unlinkat(dir, k.temp, 0);
  k.fd.store(-1);
  close(src);
  return err;
}

// The earlier bytes of the regular file `now` (`nowMeta`) kept as a copy
// for slot `k` (number `at`), with metadata `was` and attributes `attrs`;
// the copy serves every later name of the inode. 0 or an errno.
int copy_aside(State& s, int dir, Slot& k, int at, const Id& now, const Meta& nowMeta, const Meta& was,
               const std::string& attrs) {
  k.copy = at;
  k.baseSize = nowMeta.size;
  k.baseMtime = nowMeta.mtime;
  k.attrs = dup_text(attrs);
  k.attrsLen = attrs.size();
  k.wasMeta = was;
  k.wasMeta.size = nowMeta.size;
  const int err = keep_copy(dir, k, k.wasMeta, attrs);
  if (err == 0) {
    s.copies[{now.dev, now.ino}] = at;
    ++s.filesHeld;
  }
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

bool changes_bytes(Change how) { return how == Change::kAnew || how == Change::kInPlace || how == Change::kReplace; }

EntryRec* find_entry(State& s, const EntryKey& key);

bool covered_locked(State& s, const EntryKey& key, Change how) {
  const EntryRec* found = find_entry(s, key);
  if (!found) return false;
  const EntryRec& e = *found;
  if (how == Change::kMetadata) return e.meta >= 0 || e.data >= 0;
  if (e.data < 0 || e.sidesBy == 0) return false;
  if (how == Change::kUpdate) return e.asideBy != 0 || e.notedBy != 0;
  if (e.asideBy == 0) return false;
  return !(how == Change::kReplace && slot(e.data)->kind == kCopy && e.link < 0);
}

void mark_watched(const EntryKey& key) { watches::claimed(key.dev, key.ino, key.base); }

// A new record of kind `kind` of claim `claim` for entry `base` of held
// folder `folder`, the earlier file `was` (`wasMeta`) when `stands`, a side
// file when `side`; its slot's number in *at. Null past kMaxRecords.
Slot* start_record(int kind, uint64_t claim, size_t folder, const std::string& base, const std::string& shown,
                   bool stands, const Id& was, const Meta& wasMeta, int* at, bool side = false) {
  Slot* k = new_slot(at, side);
  if (!k) return nullptr;
  k->kind = kind;
  k->claim = claim;
  k->folder = folder;
  k->base = dup_text(base);
  k->shown = dup_text(shown);
  if (stands) {
    k->was = was;
    k->wasMeta = wasMeta;
  }
  return k;
}

// A side file kept by a hard link (`k`, kLink), so it comes back on its own
// inode, and a copy of its bytes and metadata (`attrs`) renamed over its
// name for the library to write: sqlite writes its journal, log and log
// index in place, so the earlier inode must not be the one it writes. The
// copy is made under the run's temporary prefix and read through the kept
// name (the run's own, where nothing else may have been put meanwhile).
// 0, or an errno with nothing left: links refused (links_refused), or
// ENOTSUP where the copy could not take the metadata (the caller keeps a
// copy as for an append instead).
int keep_side_link(int dir, Slot& k, const std::string& attrs) {
  bool moved = false;
  if (const int e = link_aside(dir, k, false, &moved)) return e;
  int err = 0;
  int src = openat(dir, k.kept, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0 && errno == EACCES)
    src = open_lent(dir, k.kept, k.folder, k.was, k.wasMeta.mode, 0400, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Id id;
  struct stat st;
  if (src < 0) err = errno;
  else if (!look_fd(src, &id) || !id.same(k.was) || fstat(src, &st) != 0) err = EAGAIN;
  if (err == 0) {
    temp_name(k.temp, k.base);
    note_making(dir, k.temp);
    publish(k, kMaking);
    const int out = openat(dir, k.temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      err = errno;
    } else {
      look_fd(out, &k.made);
      publish(k, kMade);
      err = copy_bytes(src, out, st.st_size, g_claimBuf, sizeof g_claimBuf);
      if (err == 0 && ftruncate(out, st.st_size) != 0) err = errno;
      char proc[32];
      proc_fd(proc, out);
      if (err == 0 && give_metadata(out, proc, k.wasMeta, attrs.data(), attrs.size(), true, false) != 0)
        err = ENOTSUP;
      close(out);
      if (err == 0 && renameat(dir, k.temp, dir, k.base) != 0) err = errno;
      if (err != 0) unlinkat(dir, k.temp, 0);
    }
  }
  if (src >= 0) close(src);
  if (err != 0) unkeep(dir, k);
  return err;
}

// A slot whose keep left nothing (links refused), begun again as kind
// `kind`: idle first, so a crash meanwhile passes it by.
void restart_as(Slot& k, int kind) {
  publish(k, kIdle);
  k.kind = kind;
  k.kept[0] = k.names[0] = k.temp[0] = '\0';
  k.keptId = k.made = Id{};
}

// What stands at side name `which` (side_files::kSuffixes) of an entry,
// looked at once per claim (sqlite opens its side files from C, which no
// hook sees).
struct SideLook {
  size_t which;
  bool stands;
  Id id;
  Meta meta;
};

// True when `name` is the side name `which` of entry *base (a name with
// more before the suffix).
bool side_of(const std::string& name, std::string* base, size_t* which) {
  for (size_t j = 0; j < side_files::kCount; j++) {
    const size_t n = std::strlen(side_files::kSuffixes[j]);
    if (name.size() > n && name.compare(name.size() - n, n, side_files::kSuffixes[j]) == 0) {
      if (base) *base = name.substr(0, name.size() - n);
      if (which) *which = j;
      return true;
    }
  }
  return false;
}

// The record of entry `key`, made (empty) where there is none.
EntryRec& entry_at(State& s, const EntryKey& key) {
  const auto [it, added] = s.entries.try_emplace(key);
  if (added && side_of(key.base, nullptr, nullptr)) ++s.sideNamed;
  return it->second;
}

// The side files' owner and group (`data`: the file's metadata when one
// stands) and the claim's time, on the coarse clock files are stamped by,
// given to slot `k`: what tells the side files sqlite makes for the run in
// a root run.
void time_sides(Slot& k, const Meta* data) {
  clock_gettime(CLOCK_REALTIME_COARSE, &k.when);
  if (data) {
    k.ofData = true;
    k.dataUid = data->uid;
    k.dataGid = data->gid;
  }
}

// A new record of kind `kind` of claim `claim` for side name `l` of entry
// `base` of held folder `held` (`shown`: the entry as the user names it;
// `data`: its metadata when it stands), its slot's number in *at. Null past
// the records.
Slot* start_side(int kind, uint64_t claim, size_t held, const std::string& base, const SideLook& l,
                 const std::string& shown, const Meta* data, int* at) {
  const char* suffix = side_files::kSuffixes[l.which];
  Slot* k = start_record(kind, claim, held, base + suffix, shown + suffix, l.stands, l.id, l.meta, at, true);
  if (k) time_sides(*k, data);
  return k;
}

// The record of entry `key`, or null. A side name that had no file at its
// entry's claim is recorded in that entry's own record alone (absentSides):
// its first look here makes it a record of its own, so its own claims
// find that it had no earlier file.
EntryRec* find_entry(State& s, const EntryKey& key) {
  const auto it = s.entries.find(key);
  EntryRec* found = it == s.entries.end() ? nullptr : &it->second;
  if (found && found->data >= 0) return found;
  std::string base;
  size_t which = 0;
  if (!side_of(key.base, &base, &which)) return found;
  const auto of = s.entries.find({key.dev, key.ino, base});
  if (of == s.entries.end() || of->second.data < 0) return found;
  const Slot& d = *slot(of->second.data);
  if (step_of(d) != kPlaced || !(d.absentSides & (1u << which))) return found;
  int at = -1;
  Slot* k = start_record(kNone, d.claim, d.folder, key.base, std::string(d.shown) + side_files::kSuffixes[which],
                         false, Id{}, Meta{}, &at, true);
  if (!k) return found;
  k->when = d.when;
  k->ofData = d.ofData;
  k->dataUid = d.dataUid;
  k->dataGid = d.dataGid;
  publish(*k, kPlaced);
  EntryRec& e = entry_at(s, key);
  e.data = at;
  return &e;
}

// The side names of entry `base` (folder identity `dirId`, open as `dir`)
// that have no record yet, each as it stands. 0 or an errno.
int look_sides(State& s, int dir, const Id& dirId, const std::string& base, std::vector<SideLook>* out) {
  char name[NAME_MAX + 1];
  for (size_t j = 0; j < side_files::kCount; j++) {
    const size_t n = std::strlen(side_files::kSuffixes[j]);
    // A name past the file-name limit cannot exist: nothing to keep.
    if (base.size() + n > NAME_MAX) continue;
    std::memcpy(name, base.data(), base.size());
    std::memcpy(name + base.size(), side_files::kSuffixes[j], n + 1);
    // One record an entry: an argument itself, or a side file of another
    // (looked for only once any entry has a side file's name).
    if (s.sideNamed > 0) {
      const auto it = s.entries.find({dirId.dev, dirId.ino, name});
      if (it != s.entries.end() && it->second.data >= 0) continue;
    }
    SideLook l{j, false, {}, {}};
    l.stands = look(dir, name, &l.id, &l.meta);
    if (!l.stands && errno != ENOENT) return errno;
    if (l.stands && !S_ISREG(l.meta.mode)) continue;  // left as it stands, as an argument's FIFO or device is
    out->push_back(l);
  }
  return 0;
}

// The side files that stand beside entry `base` of held folder `held` (open
// as `dir`, identity `dirId`; `shown` as the user names it), from `looks`,
// kept for claim `claim` of its data: each by a hard link and a copy at its
// name (keep_side_link), or, where links are refused or the copy could not
// take its owner, as a copy written back in place as for an append. Each is
// kept before the entry's own keep name exists: the README's recipe after
// SIGKILL removes a side file beside a kept name that has no keep of the
// same run, which must never be an earlier one still unkept. 0 or an errno
// (kFull past the records; *why, when given, where the errno alone would
// mislead).
int keep_sides(State& s, int dir, size_t held, const Id& dirId, const std::string& base,
               const std::vector<SideLook>& looks, const std::string& shown, const Meta* data, uint64_t claim,
               std::string* why) {
  for (const SideLook& l : looks) {
    if (!l.stands) continue;
    int at = -1;
    bool link = l.meta.nlink == 1 && can_take(l.meta) && s.copies.find({l.id.dev, l.id.ino}) == s.copies.end();
    Slot* k = start_side(link ? kLink : kCopy, claim, held, base, l, shown, data, &at);
    if (!k) return kFull;
    const std::string attrs = attributes_at(held, dir, k->base, l.id, l.meta);
    int err = link ? keep_side_link(dir, *k, attrs) : 0;
    if (link && (links_refused(err) || err == ENOTSUP)) {
      restart_as(*k, kCopy);
      err = 0;
      link = false;
    }
    if (link) {
      // Nothing more.
    } else if (const auto c = s.copies.find({l.id.dev, l.id.ino}); c != s.copies.end()) {
      k->copy = c->second;
    } else {
      err = copy_aside(s, dir, *k, at, l.id, l.meta, l.meta, attrs);
    }
    if (err == EACCES && why)
      *why = "the run keeps a copy of " + shown + side_files::kSuffixes[l.which] +
             ", the side file a database keeps beside it, before the database is changed, and cannot read it";
    if (err != 0) {
      publish(*k, kUndone);
      return err;
    }
    publish(*k, kPlaced);
    s.claims[claim].push_back(at);
    entry_at(s, {dirId.dev, dirId.ino, k->base}).data = at;
  }
  return 0;
}

// The side names in `looks` that had no file, as bits of
// side_files::kSuffixes.
unsigned absent_sides(const std::vector<SideLook>& looks) {
  unsigned bits = 0;
  for (const SideLook& l : looks)
    if (!l.stands) bits |= 1u << l.which;
  return bits;
}

// The side names in `looks` that had no file, recorded for claim `claim` in
// records of their own, where the claim made no record of the entry's own
// data to hold them: a failed run removes what the run leaves there. In
// memory alone, after the entry's own keep: a put-back (or the recipe after
// SIGKILL) removes them first, before the entry and the side files that
// stood there go back. 0 or kFull.
int record_absent_sides(State& s, size_t held, const Id& dirId, const std::string& base,
                        const std::vector<SideLook>& looks, const std::string& shown, const Meta* data,
                        uint64_t claim) {
  for (const SideLook& l : looks) {
    if (l.stands) continue;
    int at = -1;
    Slot* k = start_side(kNone, claim, held, base, l, shown, data, &at);
    if (!k) return kFull;
    publish(*k, kPlaced);
    s.claims[claim].push_back(at);
    entry_at(s, {dirId.dev, dirId.ino, k->base}).data = at;
  }
  return 0;
}

void undo_locked(State& s, uint64_t claim);

}  // namespace

// ---- The claims.

size_t kept_names() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return name_slots();
}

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
  EntryRec* found = find_entry(s, key);
  EntryRec& e = found ? *found : entry_at(s, key);
  Id now;
  Meta nowMeta;
  const bool stands = look(dir, base.c_str(), &now, &nowMeta);
  if (!stands && errno != ENOENT) return errno;
  const Slot* meta = slot(e.meta);
  int at = -1;
  const auto start = [&](int kind) {
    return start_record(kind, claim, size_t(held), base, shown, stands, now, nowMeta, &at);
  };
  const auto failed = [&](Slot* k, int err) {
    publish(*k, kUndone);
    return err;
  };
  const auto placed = [&](Slot* k) {
    publish(*k, kPlaced);
    s.claims[claim].push_back(at);
  };
  if (how == Change::kMetadata) {
    if (!stands) return 0;  // the real call says so
    Slot* k = start(kMeta);
    if (!k) return kFull;
    if (const int err = keep_meta(dir, *k)) return failed(k, err);
    ++s.filesHeld;
    placed(k);
    e.meta = at;
    mark_watched(key);
    return 0;
  }
  // A folder, or a FIFO, device or socket written as it is, keeps nothing:
  // the real call says what it says of it.
  if (e.data < 0 && stands && (S_ISDIR(nowMeta.mode) || (how != Change::kReplace && !S_ISREG(nowMeta.mode))))
    return 0;
  // The files a library keeps beside it (side_files.h), those that stand
  // kept before its own keep (see keep_sides); the whole claim is undone
  // where one of them, or its own keep, cannot be made.
  const auto undone = [&](int err) {
    undo_locked(s, claim);
    return err;
  };
  const bool withSides = e.sidesBy == 0;
  bool sidesHeld = false;
  std::vector<SideLook> sides;
  if (withSides) {
    if (const int err = look_sides(s, dir, dirId, base, &sides)) return err;
    if (const int err = keep_sides(s, dir, size_t(held), dirId, base, sides, shown, stands ? &nowMeta : nullptr, claim,
                                   why))
      return undone(err);
  }
  if (e.data < 0) {
    Slot* k = nullptr;
    int err = 0;
    const auto copied = stands ? s.copies.find({now.dev, now.ino}) : s.copies.end();
    if (!stands) {
      if (!(k = start(kNone))) return undone(kFull);
    } else if (how == Change::kReplace) {
      if (!(k = start(kLink))) return undone(kFull);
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
    } else if (copied != s.copies.end()) {
      // Another name of an inode whose bytes are kept already: its copy
      // serves this name too.
      if (!(k = start(kCopy))) return undone(kFull);
      k->copy = copied->second;
    } else {
      // The earliest metadata recorded: a change of metadata alone before
      // this keeps its own record, which the copy takes too.
      const std::string attrs = meta ? std::string(meta->attrs ? meta->attrs : "", meta->attrsLen)
                                     : attributes_at(size_t(held), dir, base.c_str(), now, nowMeta);
      if (how == Change::kAnew && nowMeta.nlink == 1 && can_take(nowMeta)) {
        if (!(k = start(kLink))) return undone(kFull);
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
        if (!(k = start(kCopy))) return undone(kFull);
        k->update = how == Change::kUpdate;
        err = copy_aside(s, dir, *k, at, now, nowMeta, meta ? meta->wasMeta : nowMeta, attrs);
        if (err == EACCES && why)
          *why = "the run keeps a copy of the earlier file before it is changed in place, and cannot read it";
      }
    }
    if (err != 0) return undone(failed(k, err));
    // The side names that had no file go in this record (see
    // absent_sides): a put-back removes what the run left there before it
    // puts the entry back.
    if (withSides) {
      k->absentSides = absent_sides(sides);
      time_sides(*k, stands ? &nowMeta : nullptr);
      sidesHeld = true;
    }
    placed(k);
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
    if (!k) return undone(kFull);
    k->data = e.data;
    bool moved = false;
    if (const int err = link_aside(dir, *k, false, &moved)) {
      // Where links are refused the copy alone puts the bytes back at the
      // name, on a new inode.
      if (!links_refused(err)) return undone(failed(k, err));
      failed(k, err);
    } else {
      placed(k);
      e.link = at;
    }
  }
  if (withSides) {
    if (!sidesHeld) {
      if (const int err =
              record_absent_sides(s, size_t(held), dirId, base, sides, shown, stands ? &nowMeta : nullptr, claim))
        return undone(err);
    }
    e.sidesBy = claim;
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
  mark_watched(key);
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
  EntryRec& e = entry_at(s, key);
  if (e.data >= 0) return;
  Id now;
  Meta m;
  const bool stands = look(dir, base.c_str(), &now, &m);
  if (stands && !S_ISREG(m.mode)) return;
  if (!stands && errno != ENOENT) return;
  first_keep();
  const bool update = how == Change::kUpdate;
  int i = -1;
  Slot* kp = start_record(stands ? (update ? kCopy : kMoved) : kNone, claim, size_t(held), base, shown, true, now, m,
                          &i);
  if (!kp) return;
  Slot& k = *kp;
  k.index = true;
  // On the clock file systems stamp files by (the kernel's coarse time): a
  // program's index made a few milliseconds after this claim is born at or
  // after it, where the precise clock would read later than that birth.
  clock_gettime(CLOCK_REALTIME_COARSE, &k.when);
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
    k.keptId = now;
    const int err = at_kept_name(dir, k, 'm', k.base, k.kept, k.names, [&](int d, const char* kept) {
      return renameat2(d, k.base, d, kept, RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
    if (err != 0) {
      publish(k, kUndone);
      return;
    }
    publish(k, kKept);
  }
  publish(k, kPlaced);
  s.claims[claim].push_back(i);
  e.data = i;
  e.asideBy = claim;
  mark_watched(key);
}

void undo(uint64_t claim) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  undo_locked(s, claim);
}

namespace {

void undo_locked(State& s, uint64_t claim) {
  const auto c = s.claims.find(claim);
  if (c == s.claims.end()) return;
  const std::vector<int> made = std::move(c->second);
  s.claims.erase(c);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Slot& k = *slot_at(size_t(*it));
    if (step_of(k) != kPlaced) continue;
    const int dir = folder_fd(folder_of(k));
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
    if (dir >= 0) drop_names(dir, k.names);
    publish(k, kUndone);
  }
  // The entries' records made by this claim go.
  for (auto& [key, e] : s.entries) {
    for (int* r : {&e.meta, &e.data, &e.link})
      if (*r >= 0 && step_of(*slot(*r)) == kUndone) *r = -1;
    if (e.asideBy == claim) e.asideBy = 0;
    if (e.notedBy == claim) e.notedBy = 0;
    if (e.sidesBy == claim) e.sidesBy = 0;
    // Nothing of it kept now: a change without a claim is named again.
    if (e.meta < 0 && e.data < 0) watches::unclaimed(key.dev, key.ino, key.base);
  }
}

}  // namespace

bool holds_earlier(int folder, const std::string& base) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  Id dir;
  if (!look_fd(folder, &dir)) return true;
  const EntryRec* e = find_entry(s, {dir.dev, dir.ino, base});
  return !e || e->data < 0;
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
  const int w = watches::add(folder, base, shown, data);
  if (w >= 0) put_back_at_end();
  return w;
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
  const size_t n = slots();
  const auto keptHere = [&](const Slot& k) {
    if (k.gone.load() || step_of(k) != kPlaced || !k.kept[0]) return false;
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
    // The kind letter of the kept name stays; a cut name's list goes with
    // it, first, under the new name's.
    const char* dash = std::strchr(k.kept + std::strlen(kKeepPrefix), '-');
    dash = dash ? std::strchr(dash + 1, '-') : nullptr;
    const char mid[3] = {dash ? dash[1] : 'm', '-', '\0'};
    char asideId[48];
    const bool cut = kept_name(k.asideName, mid, k.base, asideId);
    k.asideNames[0] = '\0';
    if (cut && k.names[0]) Text(k.asideNames, sizeof k.asideNames) << kKeepPrefix << asideId << ".names";
    note_making(into, k.asideName);
    if (k.asideNames[0]) note_making(into, k.asideNames);
    k.asideFolder = size_t(up);
    k.aside.store(1, std::memory_order_release);
    if (k.asideNames[0] && renameat2(folder, k.names, into, k.asideNames, RENAME_NOREPLACE) != 0) {
      k.asideNames[0] = '\0';
      k.aside.store(0, std::memory_order_release);
      continue;
    }
    if (renameat2(folder, k.kept, into, k.asideName, RENAME_NOREPLACE) == 0) {
      k.aside.store(2, std::memory_order_release);
      aside_.emplace_back(i, k.asideName);
    } else {
      if (k.asideNames[0]) renameat2(into, k.asideNames, folder, k.names, RENAME_NOREPLACE);
      k.asideNames[0] = '\0';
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
      if (into >= 0) {
        unlinkat(into, aside.c_str(), 0);
        if (k.asideNames[0]) unlinkat(into, k.asideNames, 0);
      }
      k.aside.store(0, std::memory_order_release);
      continue;
    }
    if (into >= 0 && k.asideNames[0]) renameat2(into, k.asideNames, folder_, k.names, RENAME_NOREPLACE);
    if (into >= 0 && renameat2(into, aside.c_str(), folder_, k.kept, RENAME_NOREPLACE) == 0) {
      k.aside.store(0, std::memory_order_release);
    } else {
      // Something took its kept name meanwhile: it stays in the folder
      // above, with its list.
      if (into >= 0 && k.asideNames[0]) renameat2(folder_, k.names, into, k.asideNames, RENAME_NOREPLACE);
      k.aside.store(3, std::memory_order_release);
    }
  }
  if (!removed) return;
  const size_t n = slots();
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (step_of(k) == kIdle) continue;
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
  for (size_t i = 0, n = folders(); i < n; i++)
    if (const int fd = folder_at(i)->fd.load(); fd >= 0) out.push_back(fd);
  for (size_t i = 0, n = slots(); i < n; i++)
    if (const int fd = slot_at(i)->fd.load(); fd >= 0) out.push_back(fd);
  for (const auto& spare : g_spare)
    if (const int fd = spare.load(); fd >= 0) out.push_back(fd);
  return out;
}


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
    attrs = attributes_of(earlier);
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
  s.filesHeld = 0;
  s.sideNamed = 0;
  clear_tables(false);
  g_any = false;
}

}  // namespace

void remove_kept() noexcept {
  if (!any()) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const size_t n = slots();
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (step_of(k) != kPlaced || k.gone.load()) continue;
    // A record with no file on disk (a name that had none, a side name
    // among them) needs no look at its folder.
    if (!k.kept[0] && !(k.kind == kCopy && k.index)) continue;
    const int dir = folder_fd(folder_of(k));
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
        const std::string line = "Not removed: " + folderShown + k.kept + " (the earlier file of " +
                                 std::string(k.shown) + "; its folder is no longer where it was)\n";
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
    drop_names(dir, k.names);
  }
  for (size_t i = 0; i < n; i++) {
    Slot& k = *slot_at(i);
    if (const int fd = k.fd.exchange(-1); fd >= 0) close(fd);
  }
  forget(s);
}

std::atomic<bool> g_sayBack{false};

void say_what_is_put_back() noexcept { g_sayBack = true; }

void put_back() noexcept {
  if (!any() && !watches::any()) return;
  if (!back::take_over()) return;
  // No thread of a script writes any more: a thread it started may still
  // be at work while a set-up fails.
  if (any()) park::scripts();
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  back::put_back_every_record(g_sayBack.load());
}

void put_back_parked() noexcept {
  if (!any() && !watches::any()) return;
  if (!back::take_over()) return;
  // Without the module's lock: no keep is under way (creations are over
  // for good) and a parked thread may hold it, in a look of covered().
  back::put_back_every_record(g_sayBack.load());
}

void put_back_after_crash() noexcept { back::put_back_after_crash(); }

void reset() noexcept {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (size_t i = 0, nf = folders(); i < nf; i++) {
    Folder& f = *folder_at(i);
    if (const int fd = f.fd.exchange(-1); fd >= 0) close(fd);
  }
  for (size_t i = 0, n = slots(); i < n; i++) {
    Slot& k = *slot_at(i);
    if (const int fd = k.fd.exchange(-1); fd >= 0) close(fd);
  }
  clear_tables(true);
  s.folders.clear();
  back::reset();
  watches::reset();
  g_atEnd = false;
  forget(s);
}

}  // namespace keeps
