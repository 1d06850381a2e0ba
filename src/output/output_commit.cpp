// The commit of the output type: every staged output put in place with its
// indexes, one group at a time (see commit_all in output_file.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "output/cleanup_registry.h"
#include "output/commit_locks.h"
#include "output/run_end.h"
#include "output/stop_thread.h"
#include "base/error_format.h"
#include "output/held_folders.h"
#include "output/name_walk.h"
#include "output/output_file.h"
#include "output/output_registry.h"
#include "base/strfmt.h"

namespace outputs {

// Named, not anonymous: the unity build compiles this file with output_file.cpp.
namespace committing {

using detail::base_of;
using detail::dir_of;
using held::shown;
using Lock = std::lock_guard<std::recursive_mutex>;

// What the report says of a final name that holds something else than at
// set-up.
constexpr const char* kPlanted = "something else was put at this name during the run";

// Flushes a folder to disk: after a power loss the new names must be there.
// One that cannot be synced is no failure.
void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  ::close(fd);
}

// Flushes the run's own temporary `temp` to disk (after a power loss the new
// name must not show an empty file) and gives what it is in *st. Opened as
// it is: never through a link, never waiting. 0 or the errno.
int sync_temp(const std::string& temp, struct stat* st) {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int r = fstat(fd, st) != 0 ? errno : S_ISREG(st->st_mode) ? 0 : EEXIST;
  if (!r && fsync(fd) != 0) r = errno;
  ::close(fd);
  return r;
}

// How putting a file in place ended: 0 or the errno; `started` once an
// existing file was being written over (it is then neither old nor new);
// `reason` when more than the system's reason; `planted` when the final
// name holds something else than at set-up (it is then not written).
// Once in place: the file's identity and time of change.
struct Placed {
  int err = 0;
  bool started = false;
  std::string reason;
  bool planted = false;
  Seen file;
  struct timespec mtime = {0, 0};
};

// Room that a file of the group still to be copied will take on file system
// `dev`, counted there (not reserved) before the data is copied.
struct Pending {
  dev_t dev = 0;
  unsigned long long bytes = 0;
};

// Reserves room for `length` bytes in the open file `fd` without changing
// its length or bytes; 0 or the errno (ENOSPC when they would not fit).
// Where nothing can be reserved, the room is counted, with the `pending`
// room of other files of the group on the same file system; *counted then
// gets the room this file will take (0 when reserved).
int reserve(int fd, off_t length, const std::vector<Pending>& pending = {}, unsigned long long* counted = nullptr) {
  if (counted) *counted = 0;
  if (length <= 0) return 0;
  // FALLOC_FL_KEEP_SIZE: the blocks are taken, the length stays, so a file
  // left as it was is exactly as it was. (posix_fallocate would lengthen it,
  // and where unsupported emulates by writing into it.)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno;
  struct stat st;
  struct statvfs fs;
  if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0) return 0;
  // A file system that counts no blocks at all (ramfs) has nothing to
  // compare with: the copy itself finds out.
  if (fs.f_blocks == 0 || fs.f_bsize == 0) return 0;
  const unsigned long long want = static_cast<unsigned long long>(length);
  const unsigned long long held = static_cast<unsigned long long>(st.st_blocks) * 512ull;
  if (want <= held) return 0;
  // Besides the data, a block-mapped file system (ext2, ext3) takes an
  // indirect block for every bsize/4 blocks, and a few more for the double
  // and triple indirection: a copy that only fits the data fails part way.
  const unsigned long long bsize = fs.f_bsize;
  const unsigned long long mapped = bsize * (bsize / 4);
  const unsigned long long need =
      want - held + (mapped ? (want + mapped - 1) / mapped : 0) * bsize + 4 * bsize;
  unsigned long long others = 0;
  for (const Pending& p : pending)
    if (p.dev == st.st_dev) others += p.bytes;
  if (counted) *counted = need;
  // What root alone may use counts for root.
  const unsigned long long free_blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return need + others > free_blocks * fs.f_frsize ? ENOSPC : 0;
}

// What copy_into saw of another process changing the file it copies into.
constexpr int kLengthChanged = -1;
constexpr int kBytesChanged = -2;

// 0 when open file `fd` is `length` bytes long, kLengthChanged when not, or
// the errno.
int length_is(int fd, off_t length) {
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  return now.st_size != length ? kLengthChanged : 0;
}

// Copies what is left of `in` into `out` from its start, as copy_rest does,
// watching the length of `out` (`earlier` bytes at the start): before and
// after every write it must be what the previous write left, the earlier
// length or the end of the bytes written past it. Another process
// truncating or lengthening it meanwhile would leave a file that is neither
// (zeros in front of the rest), and the next write at the old offset would
// give it the expected length again. `length` gets the length the copy
// left. 0, the errno, or kLengthChanged.
int copy_watched(int in, int out, off_t earlier, off_t& length) {
  length = earlier;
  return detail::copy_rest(in, out, [out, &length](off_t written) {
    length = std::max(length, written);
    return length_is(out, length);
  });
}

// Reads `n` bytes at `at` of `fd`, fewer only at its end; the count or -1.
ssize_t read_at(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, buf + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// 0 when `out` holds the `length` bytes of `in` and nothing more,
// kBytesChanged when not, or the errno.
int same_bytes(int in, int out, off_t length) {
  std::vector<char> a(1 << 20), b(1 << 20);
  for (off_t at = 0;;) {
    const size_t want = size_t(std::min<off_t>(length - at, off_t(a.size())));
    const ssize_t n = read_at(in, a.data(), want, at);
    if (n < 0) return errno;
    if (size_t(n) != want) return EIO;  // the finished file is the run's own: nothing else shortens it
    // At the end, one byte that must not be there.
    const ssize_t m = read_at(out, b.data(), want ? want : 1, at);
    if (m < 0) return errno;
    if (m != n || std::memcmp(a.data(), b.data(), want) != 0) return kBytesChanged;
    if (want == 0) return 0;
    at += off_t(want);
  }
}

// Copies finished file `from` into the existing file `to`, in place: only
// once the new length is reserved does the earlier file change. A change by
// another process between a look at the length and the next write (or the
// final ftruncate) is healed in length by that write, so the file is read
// back before it counts as replaced. `to` must still hold the file `seen`
// at set-up (see open_seen): anything else put there is never written.
Placed copy_into(const std::string& from, const std::string& to, const Seen& seen,
                 const std::vector<Pending>& pending = {}) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return {errno, false};
  struct stat st;
  int out = fstat(in, &st) == 0 ? detail::open_seen(to, seen, O_RDWR) : -1;
  // A file its owner made write-only can be written but not read back: its
  // length alone is watched.
  const bool readable = out >= 0;
  if (out < 0 && errno == EACCES) out = detail::open_seen(to, seen, O_WRONLY);
  if (out < 0) {
    Placed r{errno, false};
    if (r.err == EEXIST) r.planted = true, r.reason = kPlanted;
    ::close(in);
    return r;
  }
  Placed r;
  struct stat was;
  r.err = fstat(out, &was) != 0 ? errno : reserve(out, st.st_size, pending);
  if (!r.err) {
    r.started = true;
    off_t length = 0;
    r.err = copy_watched(in, out, was.st_size, length);
    // Once more after the last write, and after the length is set.
    if (!r.err) r.err = length_is(out, length);
    if (!r.err && ftruncate(out, st.st_size) != 0) r.err = errno;
    if (!r.err) r.err = length_is(out, st.st_size);
    if (!r.err && fsync(out) != 0 && errno != EINVAL) r.err = errno;
    if (!r.err && readable) r.err = same_bytes(in, out, st.st_size);
    if (r.err == kLengthChanged || r.err == kBytesChanged) {
      r.reason = r.err == kLengthChanged ? "another process changed its length during the copy"
                                         : "another process changed it during the copy";
      r.err = EIO;
    }
    struct stat done;
    if (!r.err && fstat(out, &done) == 0) r.file = detail::seen_of(done), r.mtime = done.st_mtim;
  }
  if (::close(out) != 0 && !r.err) r.err = errno;
  ::close(in);
  return r;
}

// Puts one finished temporary in place; `pending` as for reserve().
// Renamed onto its final name, whatever stands there now (a root run in a
// sticky folder renames over another user's entry); where renaming is
// refused, copied into the file seen there at set-up, never into anything
// else.
Placed put_in_place(OutputFile& e, const std::vector<Pending>& pending = {}) {
  struct stat st;
  if (int err = sync_temp(e.temp, &st)) return {err, false};
  // A replaced file keeps its mode, unless its writer set one.
  if (e.existed && !detail::writer_set_mode(e, st)) chmod(e.temp.c_str(), e.mode);
  Placed done;
  done.file = detail::seen_of(st);
  done.mtime = st.st_mtim;
  if (std::rename(e.temp.c_str(), e.target.c_str()) != 0) {
    const int err = errno;
    // A bind-mounted file, another file system, another user's file in a
    // sticky folder: writing in place is allowed where renaming is not.
    if (err != EBUSY && err != EXDEV && err != EPERM) return {err, false};
    const CopyNote note(e.path);
    const Placed c = copy_into(e.temp, e.target, e.seen, pending);
    if (c.err) return c;
    done = c;
    ::unlink(e.temp.c_str());
  }
  cleanup::drop_path(registry().take_temp(e));
  return done;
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
  bool planted = false;                 // `name` holds something else than at set-up
  std::string plantedAt;                // where, when not at `name` itself (an index name beside it)
  std::string data;                     // the data whose earlier indexes are named below
  std::vector<std::string> removed;     // old indexes of damaged data, removed
  std::vector<std::string> emptied;     // such indexes that could only be emptied
  std::vector<std::string> stale;       // such indexes that could not even be emptied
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

// An earlier index `idx` left at its name (it could not be moved aside)
// beside data it no longer describes: removed, else emptied (a reader then
// refuses it rather than trusting it), and named either way. Emptied only
// through the file seen there, never through a link or what another user
// put there.
void drop_left(const OutputFile& idx, Failure& f) {
  const std::string& name = idx.target;
  if (::unlink(name.c_str()) == 0) {
    f.removed.push_back(name);
    return;
  }
  const int fd = detail::open_seen(name, idx.seen, O_WRONLY);
  if (fd >= 0 && ftruncate(fd, 0) == 0)
    f.emptied.push_back(name);
  else
    f.stale.push_back(name);
  if (fd >= 0) ::close(fd);
}

// Makes sure index `idx`, whose earlier file stays at its name to be
// copied over, can follow its data: its room is reserved now, or counted
// and added to `pending` where nothing can be reserved. 0 or the errno
// (EEXIST: the name no longer holds the file seen at set-up).
int make_room(const OutputFile& idx, std::vector<Pending>& pending) {
  struct stat st;
  if (lstat(idx.temp.c_str(), &st) != 0) return errno;
  const int fd = detail::open_seen(idx.target, idx.seen, O_WRONLY);
  if (fd < 0) return errno;
  struct stat at;
  unsigned long long counted = 0;
  int err = fstat(fd, &at) != 0 ? errno : reserve(fd, st.st_size, pending, &counted);
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && counted) pending.push_back({at.st_dev, counted});
  return err;
}

// Gives index `index` (placed as `placed`) the time of now when it is older
// than its data (changed at `data`): data copied into its file is written at
// the commit, after the indexes renamed in beside it were, and readers warn
// of an index older than its data. Through a descriptor of the file placed,
// never through what stands at the name otherwise.
void not_older(const std::string& index, const Placed& placed, const struct timespec& data) {
  const struct timespec& i = placed.mtime;
  if (i.tv_sec > data.tv_sec || (i.tv_sec == data.tv_sec && i.tv_nsec >= data.tv_nsec)) return;
  int fd = detail::open_seen(index, placed.file, O_RDONLY);
  if (fd < 0 && errno == EACCES) fd = detail::open_seen(index, placed.file, O_WRONLY);
  if (fd < 0) return;
  const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)futimens(fd, now);
  ::close(fd);
}

// What the report says of data put in place nowhere because something
// stands at `name`, one of its index names, that was not there at set-up.
std::string planted_at(const std::string& name) {
  return "something else was put at " + shown(name) + " during the run";
}

// The first of `names` (index names beside data output `d` that no output
// of the run claims) where nothing stood at set-up and something stands now,
// or empty. Whatever was put there is not an earlier index of the data to
// move aside: it may be another user's, whom the data must not stand beside.
std::string planted_beside(const OutputFile& d, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (detail::output_at(name)) continue;
    const auto seen = std::find_if(d.beside.begin(), d.beside.end(), [&](const auto& b) { return b.first == name; });
    struct stat st;
    if (seen != d.beside.end() && !seen->second.any && lstat(name.c_str(), &st) == 0) return name;
  }
  return std::string();
}

// Puts group `i` (a data output and its indexes) in place; the caller holds
// the registry's creation hold and the lock.
Failure commit_group(size_t i) {
  OutputFile& d = *registry().entries[i];
  if (d.direct || d.indexOf >= 0 || d.temp.empty()) return {};
  const std::vector<std::string> names = detail::index_names(d);
  if (const std::string at = planted_beside(d, names); !at.empty()) {
    Failure f{EEXIST, d.path, planted_at(at)};
    f.planted = true;
    f.plantedAt = at;
    return f;
  }
  // An index left at an index name would describe the old data beside the
  // new; removed outright, it would be lost with old data that stays.
  std::vector<Aside> aside;
  // This run's own indexes that cannot be renamed (another user's in a
  // sticky folder, a mount point) but may be written: copied over right
  // after their data.
  std::vector<int> left;
  for (const std::string& name : names) {
    // An index given as a link is put in place at the file it names.
    const OutputFile* other = detail::output_at(name);
    if (other && other->indexOf != int(i)) continue;  // another output of this run
    if (other && std::find(left.begin(), left.end(), other->id) != left.end()) continue;
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string kept;
    const int err = move_aside(name, kept);
    if (!err) {
      aside.push_back({name, kept});
      continue;
    }
    if (other && (err == EPERM || err == EBUSY || err == EXDEV)) {
      left.push_back(other->id);
      continue;
    }
    Failure f{err, d.path,
              qv::format("cannot move its earlier index %s aside: %s", shown(name).c_str(), std::strerror(err))};
    put_back(aside, f);
    return f;
  }
  // Each index left at its name must be able to follow the data before the
  // data goes in: new data beside the earlier index would be read wrongly.
  std::vector<Pending> pending;
  for (int x : left) {
    const OutputFile& idx = *registry().entries[size_t(x)];
    const int err = idx.temp.empty() ? ENOENT : make_room(idx, pending);
    if (!err) continue;
    Failure f{err, idx.path};
    if (idx.temp.empty())
      f.reason = qv::format("no new index was written, and the earlier one cannot be moved aside from beside %s",
                            d.path.c_str());
    else if (err == EEXIST)
      f.planted = true, f.reason = kPlanted;
    put_back(aside, f);
    return f;
  }
  const Placed p = put_in_place(d, pending);
  if (p.err) {
    Failure f{p.err, d.path, p.reason};
    f.damaged = p.started;
    f.planted = p.planted;
    // Put at the end of the output's chain of links: named where it is.
    if (p.planted && d.target != d.at) f.plantedAt = d.target;
    f.data = d.path;
    if (p.started) {
      drop_aside(aside, f);
      for (int x : left) drop_left(*registry().entries[size_t(x)], f);
    } else {
      put_back(aside, f);
    }
    return f;
  }
  for (const Aside& a : aside) ::unlink(a.kept.c_str());
  registry().committed.push_back(d.path);
  std::vector<std::string> dirs{dir_of(d.target)};
  for (size_t k = 0; k < d.indexes.size(); ++k) {
    const int x = d.indexes[k];
    OutputFile& idx = *registry().entries[size_t(x)];
    if (idx.temp.empty()) continue;
    if (base_of(idx.target).size() > NAME_MAX) {
      // A data name at the limit leaves no room for its index's suffix: the
      // data stands without an index, as no index can have that name.
      std::fprintf(stderr, "Warning: no index written for %s: %s\n", d.path.c_str(), std::strerror(ENAMETOOLONG));
      detail::discard_temp(idx);
      continue;
    }
    const Placed q = put_in_place(idx);
    if (q.err) {
      Failure f{q.err, idx.path, q.reason};
      f.damaged = q.started;
      f.planted = q.planted;
      if (q.planted && idx.target != idx.at) f.plantedAt = idx.target;
      f.data = d.path;
      // What is left at its name describes the earlier data, or nothing.
      if (std::find(left.begin(), left.end(), x) != left.end()) drop_left(idx, f);
      // The earlier files at the names of this index and of those not yet
      // in place went with the earlier data: the report says so.
      for (size_t j = k; j < d.indexes.size(); ++j) {
        const OutputFile& rest = *registry().entries[size_t(d.indexes[j])];
        for (const Aside& a : aside)
          if (a.name == rest.target || a.name == rest.at) f.removed.push_back(a.name);
      }
      return f;
    }
    registry().committed.push_back(idx.path);
    dirs.push_back(dir_of(idx.target));
    not_older(idx.target, q, p.mtime);
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) sync_dir(dir);
  return {};
}

// The final paths of the data of `groups` with the names the user gave, for
// their locks: a group is put in place under its data's lock, its indexes
// with it. Under the registry's lock.
std::vector<std::pair<std::string, std::string>> lock_paths(const std::vector<size_t>& groups) {
  std::vector<std::pair<std::string, std::string>> paths;
  for (size_t i : groups) paths.emplace_back(registry().entries[i]->target, registry().entries[i]->path);
  return paths;
}

// Commits `groups` in order; at the first failure keeps every finished
// temporary not yet in place and throws the report. Under the creation hold,
// the registry's lock and the groups' commit locks.
void commit_groups(const std::vector<size_t>& groups) {
  for (size_t i : groups) {
    const Failure f = commit_group(i);
    if (!f.err) continue;
    std::string report =
        qv::format(ERRFMT("Failed to write output file %s: %s\n"), f.name.c_str(),
                   f.reason.empty() ? std::strerror(f.err) : f.reason.c_str());
    auto member = [&](const OutputFile& e) {
      const int data = e.indexOf >= 0 ? e.indexOf : e.id;
      return std::find(groups.begin(), groups.end(), size_t(data)) != groups.end();
    };
    // An earlier file at the name of `e` that the commit removed or emptied.
    auto lost = [&f](const OutputFile& e) {
      for (const std::vector<std::string>* names : {&f.removed, &f.emptied})
        for (const std::string& n : *names)
          if (n == e.at || n == e.target) return true;
      return false;
    };
    const std::vector<std::string>& committed = registry().committed;
    for (const auto& e : registry().entries) {
      if (e->direct) continue;
      if (std::find(committed.begin(), committed.end(), e->path) != committed.end()) {
        report += "Replaced: " + e->path + "\n";
      } else if (!e->temp.empty() && member(*e)) {
        // The finished file is the user's now: no cleanup removes it.
        cleanup::drop_path(e->temp);
        const std::string kept = shown(e->temp);
        if (f.damaged && e->path == f.name)
          report += "Damaged: " + e->path + " (partly overwritten; the finished file is kept as " + kept + ")\n";
        else if (f.planted && e->path == f.name)
          report += "Not replaced: " + e->path + " (" + (f.plantedAt.empty() ? kPlanted : planted_at(f.plantedAt)) +
                    "; finished file kept as " + kept + ")\n";
        else if (lost(*e))
          // Its earlier file is gone (reported below): "Not replaced" would
          // say the name still holds it.
          report += "Not put in place: " + e->path + " (finished file kept as " + kept + ")\n";
        else
          report += "Not replaced: " + e->path + " (finished file kept as " + kept + ")\n";
      }
    }
    const std::string& data = f.data.empty() ? f.name : f.data;
    for (const std::string& name : f.removed)
      report += "Removed: " + shown(name) + " (an index of the earlier " + data + ")\n";
    for (const std::string& name : f.emptied)
      report += "Emptied: " + shown(name) + " (an index of the earlier " + data + "; it cannot be removed)\n";
    for (const std::string& name : f.stale)
      report += "Stale: " + shown(name) + " (an index of the earlier " + data +
                "; it can be neither removed nor emptied)\n";
    for (const Aside& a : f.stranded)
      report += "Not put back: " + shown(a.name) + " (the earlier index is kept as " + shown(a.kept) + ")\n";
    throw CommitError(report);
  }
}

// The groups with a finished temporary, in claim order. Under the registry's lock.
std::vector<size_t> pending_groups() {
  std::vector<size_t> groups;
  const auto& entries = registry().entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]->direct && entries[i]->indexOf < 0 && !entries[i]->temp.empty()) groups.push_back(i);
  return groups;
}

// commit_groups, for a commit holding off the stop thread: true when it
// succeeded (or failed, the report thrown, the end of the run the caller's:
// claim_failed_end). When a signal came first, the stop thread ends the run
// as soon as the commit lets go of it, before any caller could print the
// report: it is printed here, and false returned.
bool commit_or_report(const std::vector<size_t>& groups) {
  try {
    commit_groups(groups);
  } catch (const CommitError& e) {
    if (claim_failed_end()) throw;
    std::fputs(e.what(), stderr);
    std::fflush(stderr);
    return false;
  }
  return true;
}

}  // namespace committing


void commit_all() {
  if (!enabled()) return;
  std::vector<std::pair<std::string, std::string>> paths;
  {
    committing::Lock lock(registry().mutex);
    paths = committing::lock_paths(committing::pending_groups());
  }
  if (paths.empty()) return;
  // Waited for before the creation hold: a stop signal meanwhile ends the
  // run as during the work.
  CommitLocks locks(std::move(paths));
  {
    const CommitHold held;
    cleanup::Creating hold;
    committing::Lock lock(registry().mutex);
    if (committing::commit_or_report(committing::pending_groups())) return;
  }
  // The commit reported its failure itself: the stop thread ends the run by
  // its signal.
  await_run_end();
}

}  // namespace outputs
