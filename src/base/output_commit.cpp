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

#include "base/cleanup_registry.h"
#include "base/commit_locks.h"
#include "base/crash.h"
#include "base/error_format.h"
#include "base/output_file.h"
#include "base/output_registry.h"
#include "base/strfmt.h"

namespace outputs {

// Named, not anonymous: the unity build compiles this file with output_file.cpp.
namespace committing {

using detail::base_of;
using detail::dir_of;
using Lock = std::lock_guard<std::recursive_mutex>;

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
    r.err = detail::copy_rest(in, out);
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
    const CopyNote note(e.path);
    const Placed c = copy_into(e.temp, e.target);
    if (c.err) return c;
    ::unlink(e.temp.c_str());
  }
  cleanup::drop_path(registry().take_temp(e));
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
  OutputFile& d = *registry().entries[i];
  if (d.direct || d.indexOf >= 0 || d.temp.empty()) return {};
  // An index left at an index name would describe the old data beside the
  // new; removed outright, it would be lost with old data that stays.
  std::vector<Aside> aside;
  for (const std::string& name : detail::index_names(d)) {
    const OutputFile* other = registry().find(name);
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
  registry().committed.push_back(d.path);
  std::vector<std::string> dirs{dir_of(d.target)};
  for (int x : d.indexes) {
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
      Failure f{q.err, idx.path};
      f.damaged = q.started;
      return f;
    }
    registry().committed.push_back(idx.path);
    dirs.push_back(dir_of(idx.target));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) sync_path(dir, true);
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
    const std::vector<std::string>& committed = registry().committed;
    for (const auto& e : registry().entries) {
      if (e->direct || e->done) continue;
      if (std::find(committed.begin(), committed.end(), e->path) != committed.end()) {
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

// The groups with a finished temporary, in claim order. Under the registry's lock.
std::vector<size_t> pending_groups() {
  std::vector<size_t> groups;
  const auto& entries = registry().entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]->direct && entries[i]->indexOf < 0 && !entries[i]->temp.empty()) groups.push_back(i);
  return groups;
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
  const CommitHold held;
  cleanup::Creating hold;
  committing::Lock lock(registry().mutex);
  committing::commit_groups(committing::pending_groups());
}

void Output::commit() const {
  std::vector<std::pair<std::string, std::string>> paths;
  {
    committing::Lock lock(registry().mutex);
    const OutputFile* data = detail::live(path_, file_);
    if (!data || data->direct || data->temp.empty()) return;
    paths = committing::lock_paths({size_t(data->id)});
  }
  CommitLocks locks(std::move(paths));
  const CommitHold held;
  cleanup::Creating hold;
  committing::Lock lock(registry().mutex);
  const OutputFile* data = detail::live(path_, file_);
  if (!data || data->direct || data->temp.empty()) return;
  committing::commit_groups({size_t(data->id)});
}

bool finish_whole(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> paths;
  {
    committing::Lock lock(registry().mutex);
    const OutputFile* e = registry().find(path);
    if (!e || !e->early) return true;
    if (!e->direct && !e->temp.empty()) paths = committing::lock_paths({size_t(e->id)});
  }
  CommitLocks locks(std::move(paths));
  const CommitHold held;
  cleanup::Creating hold;
  committing::Lock lock(registry().mutex);
  OutputFile* e = registry().find(path);
  if (!e || !e->early) return true;
  if (!e->direct && !e->temp.empty()) {
    const committing::Failure f = committing::commit_group(size_t(e->id));
    if (f.err) {
      if (f.damaged && f.name == e->path) {
        // The earlier file is gone either way: the finished one is the user's.
        const std::string kept = registry().take_temp(*e);
        cleanup::drop_path(kept);
        std::fprintf(stderr, "Damaged: %s (partly overwritten; the finished file is kept as %s)\n", e->path.c_str(),
                     kept.c_str());
      }
      detail::discard_temp(*e);
      registry().retire(*e);
      errno = f.err;
      return false;
    }
  }
  // Put in place now, it is the run's to remove if the run fails later.
  const bool direct = e->direct;
  registry().retire(*e);
  if (!direct) cleanup::add(path);
  return true;
}

}  // namespace outputs
