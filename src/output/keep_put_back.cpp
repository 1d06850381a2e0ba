// The put-back. The rule of this file: nothing in it allocates, takes a
// lock, or calls a function that is not async-signal-safe (no snprintf, no
// strerror, no stdio): a crash handler runs it, on an alternate stack,
// while any thread may have stopped holding any lock. It reads the records
// as they stand; every text it writes comes from fixed buffers.
#include "output/keep_put_back.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "output/keep_records.h"
#include "output/keep_watches.h"
#include "output/side_files.h"

namespace keeps::back {
namespace {

using namespace rec;

// ---- The lines.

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
  if (end) g_line.append(shown, size_t(end - shown) + 1);
}

// An entry that is not put back: why, and where its earlier file is (`at`,
// its kept name, in the entry's folder, or in the folder above for one a
// folder removal left there).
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

// ---- Whose a file is.

// True when `id` is a file the run made: the new file of a keep (the
// records read as they stand).
bool made_by_run(const Id& id) {
  const size_t n = slots();
  for (size_t i = 0; i < n; i++) {
    const Slot* k = slot_at(i);
    if (reached(*k, kMade) && k->made.same(id)) return true;
  }
  return false;
}

// True when the put-back may replace the file `id` (`m`) at the name of
// slot `k` (`atSide`: at a side name of its entry): one the run made, or
// one of the runner's own (its programs' files); never a folder. At a side
// name, in a root run, also a file of its entry's owner and group born
// since the claim: sqlite gives each journal or log it makes the
// database's owner, so it is the run's library's.
bool runs_file(const Slot& k, const Id& id, const Meta& m, bool atSide) {
  if (S_ISDIR(m.mode)) return false;
  if (m.uid == geteuid() || made_by_run(id)) return true;
  if (!(atSide || k.side) || !k.ofData || geteuid() != 0 || m.uid != k.dataUid || m.gid != k.dataGid) return false;
  return !id.born || id.bsec > k.when.tv_sec || (id.bsec == k.when.tv_sec && long(id.bnsec) >= k.when.tv_nsec);
}

// ---- The steps of a record's put-back.

// True when `t` (`m`), at slot `k`'s temporary name, is the temporary its
// keep made: by identity once recorded (kMade); before that (a crash right
// after its open) the runner's own file at that unique name is the run's.
bool keeps_temporary(const Slot& k, const Id& t, const Meta& m) {
  return t.same(k.made) || (reached(k, kMaking) && !reached(k, kMade) && m.uid == geteuid());
}

// Step: the file at kept name `kept` (the earlier file `earlier`) back at
// the entry of `k`, in folder `dir`. What stands at the name goes when it is
// the run's (taken out by an exchange and checked there, so nothing else is
// removed whatever is put there meanwhile); a folder or another user's file
// stays, with the line. `quiet`: a kept name that holds nothing (its keep
// never got so far) says nothing. True when it is back.
bool restore_entry(int dir, const Slot& k, const char* kept, const Id& earlier, bool quiet) {
  Id at;
  if (!look(dir, kept, &at) || !at.same(earlier)) {
    // The earlier file at the name already: renamed back by a put-back a
    // crash cut short before it marked the record done.
    Id now;
    if (look(dir, k.base, &now) && now.same(earlier)) return true;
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
      // Both names are the earlier file (ended, or undone, between the
      // link and what came after): the kept name goes.
      unlinkat(dir, kept, 0);
      return true;
    }
    if (S_ISDIR(m.mode)) {
      not_put_back(k, "a folder was put at its name", kept);
      return false;
    }
    if (!runs_file(k, now, m, false)) {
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
    if (look(dir, kept, &out, &om) && runs_file(k, out, om, false)) {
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

// Step: what the run put at name `name` of slot `k`'s folder, which had no
// file (`atSide`: a side name of its entry), goes: taken aside first,
// checked there, and put back where it is not the run's.
void remove_runs_file(int dir, const Slot& k, const char* name, bool atSide) {
  Id now;
  Meta m;
  if (!look(dir, name, &now, &m) || !runs_file(k, now, m, atSide)) return;
  char aside[NAME_MAX + 1];
  temp_name(aside, name);
  if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) unlinkat(dir, name, 0);
    return;
  }
  if (look(dir, aside, &now, &m) && runs_file(k, now, m, atSide)) {
    unlinkat(dir, aside, 0);
    return;
  }
  renameat2(dir, aside, dir, name, RENAME_NOREPLACE);
}

// Step: the side names of slot `k`'s entry that had no file at its claim
// (absentSides): what the run left there goes, before the entry goes back
// (the README's recipe after SIGKILL removes them only while the entry's
// kept name stands).
void remove_absent_sides(int dir, const Slot& k) {
  const size_t b = std::strlen(k.base);
  for (size_t j = 0; j < side_files::kCount; j++) {
    if (!(k.absentSides & (1u << j))) continue;
    const size_t n = std::strlen(side_files::kSuffixes[j]);
    if (b + n > NAME_MAX) continue;
    char name[NAME_MAX + 1];
    std::memcpy(name, k.base, b);
    std::memcpy(name + b, side_files::kSuffixes[j], n + 1);
    remove_runs_file(dir, k, name, true);
  }
}

// The file a kCopy slot holds, checked to be the file kept; opened again by
// the name (or the inode's kept link) where a script closed the descriptor.
// -1 when it cannot be found.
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

// The kept copy of `k` opened to read; as the runner's own file it is lent
// read permission where it has none (an earlier write-only file), given
// back at once, so a copy left where the write-back falls short keeps its
// mode for the README's recipe. -1 with errno.
int open_copy(int dir, const Slot& k) {
  const int fd = openat(dir, k.kept, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return open_lent(dir, k.kept, k.folder, k.keptId, k.wasMeta.mode, 0400, O_RDONLY | O_CLOEXEC);
}

// Buffer for a copy written back by hand (a file system without
// copy_file_range): the put-back's own, as a claim parked mid-copy may hold
// the claims' one.
char g_backBuf[1 << 16];

// Step: the copy of slot `k` written back into its inode: bytes, length,
// owner, mode, attributes and times. True when all of it went back (else
// the line is said).
bool write_copy_back(int dir, Slot& k, const Slot* link) {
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

// Step: where the name of a file written in place no longer holds it and
// no link of it was kept (a program removed or replaced it): a link of the
// inode, made through its descriptor while it has another name, put back at
// the name; else the copy itself, which has the earlier metadata. True when
// it is back (else the line is said).
bool relink_inode(int dir, Slot& k) {
  const int fd = k.fd.load();
  Id id;
  Meta m;
  if (fd >= 0 && look_fd(fd, &id, &m) && m.nlink > 0) {
    char tmp[NAME_MAX + 1];
    temp_name(tmp, k.base);
    char proc[32];
    proc_fd(proc, fd);
    if (linkat(AT_FDCWD, proc, dir, tmp, AT_SYMLINK_FOLLOW) == 0) {
      const bool back = restore_entry(dir, k, tmp, id, false);
      if (back) unlinkat(dir, k.kept, 0);
      else unlinkat(dir, tmp, 0);
      return back;
    }
  }
  return restore_entry(dir, k, k.kept, k.keptId, false);
}

// The slot of the inode link kept for the entry of kCopy slot `i`, if any.
const Slot* link_of(size_t i) {
  const size_t n = slots();
  for (size_t j = i + 1; j < n; j++) {
    const Slot* l = slot_at(j);
    if (l->kind == kInodeLink && l->data == int(i) && reached(*l, kKept)) return l;
  }
  return nullptr;
}

// Step: the descriptor of the folder slot `k` lies in, after a folder
// removal under way is undone: -1 when it is gone (its folder removed:
// nothing to put back) or cannot be found (said).
int folder_for_put_back(Slot& k) {
  Folder& f = folder_of(k);
  const int dir = folder_fd(f);
  const int aside = k.aside.load(std::memory_order_acquire);
  if (aside == 1 || aside == 2) {
    // A folder removal moved the kept file into the folder above: back it
    // goes, or, the folder gone, it goes with it.
    Folder& up = *folder_at(k.asideFolder);
    const int upFd = folder_fd(up);
    if (dir < 0 || folder_gone(dir)) {
      if (upFd >= 0) {
        unlinkat(upFd, k.asideName, 0);
        if (k.asideNames[0]) unlinkat(upFd, k.asideNames, 0);
      }
      k.gone.store(true);
      return -1;
    }
    // The list of a cut name first, so the kept name is never without it.
    if (upFd >= 0 && k.asideNames[0]) renameat2(upFd, k.asideNames, dir, k.names, RENAME_NOREPLACE);
    if (upFd >= 0) renameat2(upFd, k.asideName, dir, k.kept, RENAME_NOREPLACE);
  }
  if (dir < 0) {
    if (k.kept[0] && reached(k, kKept)) not_put_back(k, "its folder is no longer where it was", k.kept);
    return -1;
  }
  if (folder_gone(dir)) return -1;
  return dir;
}

// Step: a copy's own record. Before its copy is whole and named, the call
// it was made for has not run: the temporary or the copy goes, and the file
// at the name is the earlier one. Else the copy goes back into the inode.
// True when the entry is as it was.
bool put_back_copy(int dir, Slot& k, size_t i) {
  if (!reached(k, kPlaced)) {
    for (const char* name : {static_cast<const char*>(k.temp), static_cast<const char*>(k.kept)}) {
      Id t;
      Meta m;
      if (!name[0] || !look(dir, name, &t, &m)) continue;
      if (name == k.temp ? keeps_temporary(k, t, m) : t.same(k.made)) unlinkat(dir, name, 0);
    }
    return true;
  }
  if (k.copy != int(i)) return true;  // another name's record writes the bytes back
  Id now;
  const bool atName = look(dir, k.base, &now) && now.same(k.was);
  Id id;
  Meta m;
  const int fd = k.fd.load();
  if (!atName && fd >= 0 && look_fd(fd, &id, &m) && id.same(k.was) && m.nlink == 0) {
    // The inode has no name left (removed by a way no keep saw): the copy
    // itself goes back at the name.
    return restore_entry(dir, k, k.kept, k.keptId, false);
  }
  if (!write_copy_back(dir, k, link_of(i))) return false;
  if (atName) {
    unlinkat(dir, k.kept, 0);
    return true;
  }
  return relink_inode(dir, k);
}

// Step: a link's or a moved entry's record: its temporary goes, then the
// kept file goes back at the name.
bool put_back_link(int dir, const Slot& k) {
  if (reached(k, kMaking) && !reached(k, kPlaced) && k.temp[0]) {
    Id t;
    Meta m;
    if (look(dir, k.temp, &t, &m) && keeps_temporary(k, t, m)) unlinkat(dir, k.temp, 0);
  }
  if (!reached(k, kKeeping)) return true;
  return restore_entry(dir, k, k.kept, k.keptId, !reached(k, kKept));
}

// Step: a metadata record: the earlier mode, owner, group, attributes and
// times given back to the held file (found again at its name, checked by
// identity, where a script closed the descriptor).
bool put_back_meta(int dir, Slot& k) {
  Id id;
  int fd = k.fd.load();
  if (fd < 0 || !look_fd(fd, &id) || !id.same(k.was)) {
    fd = openat(dir, k.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && (!look_fd(fd, &id) || !id.same(k.was))) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) return true;  // gone from its name: nothing of it to give back there
    k.fdPath = true;
    k.fd.store(fd);
  }
  char proc[32];
  proc_fd(proc, fd);
  if (const int e = give_metadata(fd, proc, k.wasMeta, k.attrs, k.attrsLen, true, k.fdPath); e != 0) {
    g_line << "Not put back: " << k.shown << " (its earlier mode, owner or attributes: " << reason(e) << ")";
    g_line.end();
    return false;
  }
  return true;
}

// One record put back: true when its entry is as it was.
bool put_back_record(size_t i) {
  Slot& k = *slot_at(i);
  if (k.aside.load() == 3) {
    not_put_back(k, "its folder could not be removed and its kept name was taken", k.asideName);
    return false;
  }
  const int dir = folder_for_put_back(k);
  if (dir < 0) return false;
  if (k.absentSides != 0 && reached(k, kPlaced)) remove_absent_sides(dir, k);
  bool back = true;
  switch (k.kind) {
    case kNone:
      remove_runs_file(dir, k, k.base, k.side);
      break;
    case kLink:
    case kMoved:
    case kInodeLink:
      back = put_back_link(dir, k);
      break;
    case kCopy:
      back = put_back_copy(dir, k, i);
      break;
    case kMeta:
      back = put_back_meta(dir, k);
      break;
    default:
      break;
  }
  // A cut kept name's list of its whole name goes with it, once the kept
  // name itself has (a kept file left beside the argument keeps it).
  Id left;
  if (k.names[0] && !(k.kept[0] && look(dir, k.kept, &left))) unlinkat(dir, k.names, 0);
  return back;
}

// The line a crash ends with: the names of the earlier files put back, each
// once, as far as the line holds them.
struct Said {
  char buf[4096];
  size_t n = 0;
  size_t count = 0;
  bool more = false;
  void add(const char* shown) {
    // Once each: a name with several records (its data, its metadata).
    const size_t len = std::strlen(shown);
    for (size_t at = 0; at + len <= n;) {
      const char* end = static_cast<const char*>(std::memchr(buf + at, '\n', n - at));
      const size_t itemLen = size_t((end ? end : buf + n) - (buf + at));
      if (itemLen == len && std::memcmp(buf + at, shown, len) == 0) return;
      if (!end) break;
      at = size_t(end - buf) + 1;
    }
    count++;
    if (more || n + len + 1 >= sizeof buf) {
      more = true;
      return;
    }
    std::memcpy(buf + n, shown, len);
    n += len;
    buf[n++] = '\n';
  }
  void say() {
    if (count == 0) return;
    g_line << "Put back: ";
    size_t written = 0;
    for (size_t at = 0; at < n;) {
      const char* end = static_cast<const char*>(std::memchr(buf + at, '\n', n - at));
      if (!end) break;
      if (written++ > 0) g_line << ", ";
      g_line.append(buf + at, size_t(end - (buf + at)));
      at = size_t(end - buf) + 1;
    }
    if (more) g_line << ", and others";
    g_line.end();
  }
};
Said g_said;

// The put-back's owner thread (0: none yet); once set, no other normal
// put-back starts. A crash takes it over from a parked owner.
std::atomic<pid_t> g_owner{0};

}  // namespace

bool take_over() noexcept {
  pid_t none = 0;
  return g_owner.compare_exchange_strong(none, pid_t(gettid()));
}

void put_back_every_record(bool crash) noexcept {
  give_up_spares();
  give_back_lent();
  g_said.n = g_said.count = 0;
  g_said.more = false;
  const size_t n = slots();
  // Last first: a later keep of an entry (a removal's link of an inode
  // written in place) goes back before the earlier one it rests on, and the
  // first record of each entry is the last word on it.
  for (size_t i = n; i-- > 0;) {
    Slot& k = *slot_at(i);
    const int step = step_of(k);
    if (step == kIdle || step == kUndone || k.done.load() || k.gone.load()) continue;
    const bool back = put_back_record(i);
    k.done.store(true);
    // A name that had no file (an index or side name beside the data too)
    // is none put back.
    if (back && reached(k, kPlaced) && k.kind != kNone) g_said.add(k.shown);
  }
  watches::say_changed();
  if (crash) g_said.say();
}

void put_back_after_crash() noexcept {
  if (!g_any.load() && !watches::any()) return;
  // Once: a crash of this put-back itself ends the process (the signal is
  // blocked in its handler, so the kernel ends it by that signal).
  static std::atomic<bool> once{false};
  if (once.exchange(true)) return;
  // A put-back under way (another thread's, parked where it was, or this
  // thread's own, which crashed) is taken over: the records say what is
  // done, the record it was at is done again, and a line it was writing is
  // dropped.
  const pid_t owner = g_owner.exchange(pid_t(gettid()));
  if (owner != 0) g_line.n = 0;
  put_back_every_record(true);
}

void reset() noexcept { g_owner.store(0); }

}  // namespace keeps::back
