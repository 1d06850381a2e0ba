// The claim and open side of the output type: records, handles, lookups,
// temporaries, removal. The commit is in output_commit.cpp.
#include "base/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/cleanup_registry.h"
#include "base/error_format.h"
#include "base/index_names.h"
#include "base/output_registry.h"
#include "base/strfmt.h"

namespace outputs {

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

namespace detail {

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace detail

namespace {

using detail::base_of;
using detail::dir_of;
using detail::live;

std::atomic<bool> g_enabled{false};
mode_t g_create_mode = 0644;
// The run's own temporary folder (set before any thread starts).
std::string& g_run_temp_dir = *new std::string;

using Lock = std::lock_guard<std::recursive_mutex>;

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

// The descriptors open when the process started, before it opened any file
// of its own (sorted; set once, before any thread starts). Not recorded (a
// library test): every descriptor counts as inherited.
std::vector<int>& g_start_fds = *new std::vector<int>;
bool g_start_fds_noted = false;

// The descriptor a name of the descriptor folders means, by the folder's
// real name (links of folders resolved, "." and repeated '/' gone) and the
// last component, else -1: /dev/stdout and /dev/stderr, and N in the fd
// folder of this process (/proc/<pid>/fd, /proc/<pid>/task/<tid>/fd, which
// /dev/fd, /proc/self/fd and /proc/thread-self/fd resolve to).
int descriptor_in(const std::string& folder, const std::string& base) {
  if (folder == "/dev") return base == "stdout" ? 1 : base == "stderr" ? 2 : -1;
  const std::string own = "/proc/" + std::to_string(getpid());
  if (folder.compare(0, own.size(), own) != 0) return -1;
  const std::string rest = folder.substr(own.size());
  const bool fdFolder = rest == "/fd" || (rest.compare(0, 6, "/task/") == 0 && rest.size() > 9 &&
                                          rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
                                          rest.substr(6, rest.size() - 9).find_first_not_of("0123456789") ==
                                              std::string::npos);
  if (!fdFolder || base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::atoi(base.c_str());
}

// The process's own descriptor behind a name that means one, else -1: "-",
// and the descriptor names in any spelling the system reads as one of them
// (/dev//stdout, /dev/./stdout, /proc/thread-self/fd/1, /proc/<own pid>/fd/1,
// a link to /dev as a folder). The last component is never followed: it is
// the link to whatever file the descriptor has.
int own_descriptor(const std::string& name) {
  if (name == "-") return 1;
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the descriptor folders' names can mean a descriptor.
  const bool digits = !base.empty() && base.find_first_not_of("0123456789") == std::string::npos;
  if (!digits && base != "stdout" && base != "stderr") return -1;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The usual spellings need no look at the file system (nor a mounted
  // /proc); any other is judged by the folder's real name.
  std::string lexical;
  for (size_t at = 0; at < folder.size();) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(at, end - at);
    if (!part.empty() && part != ".") lexical += "/" + part;
    at = end + 1;
  }
  if (folder[0] == '/') {
    if (lexical == "/dev") return descriptor_in("/dev", base);
    if (lexical == "/dev/fd" || lexical == "/proc/self/fd" || lexical == "/proc/thread-self/fd")
      return descriptor_in("/proc/" + std::to_string(getpid()) + "/fd", base);
  }
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return -1;
  const std::string resolved = real;
  free(real);
  return descriptor_in(resolved, base);
}

// A name that is none of the run's outputs is judged by what it is: a
// regular file (under /dev/shm too) is staged and indexed like any other;
// a FIFO, a device or a socket is written as it is.
bool names_a_stream(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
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

// Makes the temporary of a staged output, outside the lock: the registry's
// creation hold comes first. Empty with errno on failure.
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
// suffix), or null. Under the lock.
const OutputFile* data_of_index(const std::string& path) {
  std::string data;
  return index_names::data_of(path, &data) ? registry().find(data) : nullptr;
}

// What stands at the target of `e` now: the identity the commit holds the
// name to, and what a file there has for the one replacing it. The target
// ends the chain of links, so it is looked at as it is, never followed.
void record_existing(OutputFile& e) {
  struct stat st;
  e.seen = Seen{};
  e.existed = false;
  if (lstat(e.target.c_str(), &st) != 0) return;
  e.seen = detail::seen_of(st);
  if (S_ISREG(st.st_mode)) {
    e.existed = true;
    e.mode = st.st_mode & 07777;
    e.group = st.st_gid;
  }
}

// A folder whose entries others may make: sticky, and writable by others
// (world-writable /tmp, or a group's scratch space). The sticky bit keeps
// them from removing the runner's entries, but whatever they make there is
// theirs to change at any moment.
bool shared_folder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWOTH | S_IWGRP));
}

// True when `name` (whose own lstat is `st`) lies in a shared folder and
// belongs to neither the runner nor the folder's owner.
bool foreign_entry(const std::string& name, const struct stat& st) {
  struct stat folder;
  if (stat(dir_of(name).c_str(), &folder) != 0 || !shared_folder(folder)) return false;
  const uid_t me = geteuid();
  return st.st_uid != me && st.st_uid != folder.st_uid;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks),
// applied where the run follows a chain by hand: a link in a shared folder
// is followed only when it is the runner's or the folder owner's. Another
// user's link there names whatever that user chose, and may be changed at
// any moment. The first such link of `links`, or empty.
std::string foreign_link(const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    struct stat l;
    if (lstat(link.c_str(), &l) == 0 && foreign_entry(link, l)) return link;
  }
  return std::string();
}

// The kernel's rule for FIFOs (fs.protected_fifos), whatever its setting and
// for root too: a FIFO, socket or device that another user made in a shared
// folder is theirs, and so is whatever is written into it (they read it, or
// it swallows the output). What `name` is ("a FIFO", "a socket", "a
// device") when it is such a one, else null.
const char* foreign_stream(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return nullptr;
  const mode_t t = st.st_mode;
  const char* kind = S_ISFIFO(t) ? "a FIFO" : S_ISSOCK(t) ? "a socket" : S_ISCHR(t) || S_ISBLK(t) ? "a device" : nullptr;
  return kind && foreign_entry(name, st) ? kind : nullptr;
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
// removed by the caller, and records what stands at each of them (nothing,
// or one file): something put where nothing stood is not the earlier index
// to move aside (see commit_group). Under the lock.
void check_removals_of(OutputFile& e) {
  e.beside.clear();
  for (const std::string& name : detail::index_names(e)) {
    if (detail::output_at(name)) continue;  // an output of this run: checked as one
    struct stat st;
    const bool found = lstat(name.c_str(), &st) == 0;
    e.beside.emplace_back(name, found ? detail::seen_of(st) : Seen{});
    if (!found || S_ISDIR(st.st_mode)) continue;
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

// The name to create for output `path` (`file` its claimed record, if any):
// see Output::for_writing. The caller holds the creation hold.
std::string writing_name(const std::string& path, OutputFile* file) {
  std::string target;
  bool existed = false;
  mode_t mode = 0;
  gid_t group = 0;
  bool unclaimedIndex = false;
  {
    Lock lock(registry().mutex);
    const OutputFile* data = live(path, file) ? nullptr : data_of_index(path);
    unclaimedIndex = data && !data->direct;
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
    Lock lock(registry().mutex);
    const OutputFile* e = live(path, file);
    if (!e || e->direct) return path;
    if (!e->temp.empty()) return e->temp;
    target = e->target;
    existed = e->existed;
    mode = e->mode;
    group = e->group;
  }
  std::string temp = make_temp_of(target, existed, mode, group);
  if (temp.empty()) return temp;
  Lock lock(registry().mutex);
  OutputFile* e = live(path, file);
  if (!e || !e->temp.empty()) {  // another thread opened it first
    cleanup::remove(temp);
    return e ? e->temp : path;
  }
  registry().set_temp(*e, std::move(temp));
  e->absent = false;
  detail::note_temp(*e);
  return e->temp;
}

// Gives the copy `out` of file `in` the user's extended attributes of `in`
// (user.*), as it has its mode: the others are the system's. 0 or the errno;
// a file system without them has none to keep.
int copy_user_xattrs(int in, int out) {
  std::vector<char> names(1024);
  ssize_t n;
  while ((n = flistxattr(in, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t want = flistxattr(in, nullptr, 0);
    if (want < 0) return errno;
    names.resize(size_t(want) + 1024);
  }
  if (n < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> value(256);
  for (ssize_t at = 0; at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t len;
    while ((len = fgetxattr(in, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      const ssize_t want = fgetxattr(in, name, nullptr, 0);
      if (want < 0) return errno;
      value.resize(size_t(want) + 64);
    }
    if (len < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return errno;
    }
    if (fsetxattr(out, name, value.data(), size_t(len), 0) != 0) return errno;
  }
  return 0;
}

// Never the run's to remove: a final name, or an index name beside one of
// the run's outputs that the run has not claimed (an earlier index the commit
// moves aside, or one beside a direct output, which gets none): whatever
// writes such a name beside staged data writes its temporary instead.
bool kept_name(const std::string& path) {
  if (is_final_name(path)) return true;
  Lock lock(registry().mutex);
  return data_of_index(path) != nullptr;
}

// True for a name the run derives for itself (a part, a chunk, a group file,
// an index of a temporary): none of the run's outputs, no index beside one,
// no descriptor name, and either a name with the temporaries' prefix, whatever
// stands there (a FIFO, device, socket or folder another user made there is
// theirs, not an output of the user's), or a name where nothing stands yet. A
// staged output's temporary is one too (the run made it), as is any file this
// run made exclusively (cleanup::made), opened again. Every other name the
// run derives carries the prefix, so a file already at a name without it is
// a user's file that no algorithm claimed (see open_named). Staging off, a
// library test writes where it is told.
bool derived_name(const std::string& path) {
  if (!enabled() || own_descriptor(path) >= 0) return false;
  {
    Lock lock(registry().mutex);
    if (registry().find(path) || data_of_index(path)) return false;
  }
  if (detail::base_of(path).compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) return true;
  if (cleanup::made(path)) return true;
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

// The open(2) flags for a derived name: in a folder another user may write
// (a shared sticky /tmp), whatever is found at such a name was put there by
// someone else (a link to a file the run may write, a hard link to it, a FIFO
// that would hold the open for good), so the run creates the name itself
// (O_EXCL, which fails with EEXIST before opening anything) or fails. A file
// this run made there (make_temp, or an earlier exclusive open) may be opened
// again, never through a link and never made anew: once a stop or a failed
// run has removed it, the open fails (ENOENT) instead of leaving a file
// behind; an exclusive creation of it finds it taken (EEXIST). -1 with EEXIST
// for a name found taken by an open that would not create it. *exclusive:
// the open creates the file.
int derived_flags(const std::string& path, int flags, bool* exclusive) {
  *exclusive = false;
  flags |= O_NOFOLLOW;
  if (cleanup::made(path)) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return flags & ~(O_CREAT | O_EXCL);
  }
  struct stat st;
  if (!(flags & O_CREAT) && lstat(path.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (flags & O_CREAT) {
    flags |= O_EXCL;
    *exclusive = true;
  }
  return flags;
}

// open_file's work; *created: the open made a derived name exclusively (to
// be entered as the run's own). A FIFO or device is opened outside the
// caller's creation hold: nothing is made there for the signal path to
// remove, and the open may wait for good (a FIFO without a reader), which
// must never keep the signal path waiting.
int open_named(const std::string& name, int flags, bool* created) {
  *created = false;
  const int own = own_descriptor(name);
  if (own >= 0) return fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (derived_name(name)) {
    flags = derived_flags(name, flags, created);
    return flags < 0 ? -1 : ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  }
  if (names_a_stream(name)) {
    const cleanup::NotCreating outside;
    return ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  }
  if (enabled()) {
    // What is left is a file someone had at a name no algorithm claimed (or
    // an index beside a direct output, which gets none): writing it would
    // replace it before the commit, through any link at its name, and keep
    // the damage when the run fails. Every name a writer writes is claimed
    // at set-up or derived by the run; anything else is a writer's mistake,
    // caught here before the file is touched.
    Lock lock(registry().mutex);
    const OutputFile* e = registry().find(name);
    if (!e || !e->direct)
      throw std::logic_error(
          qv::format(ERRFMT("%s: written without being claimed as an output of the run; nothing was written there\n"),
                     name.c_str()));
  }
  return ::open(name.c_str(), flags | O_CLOEXEC, 0666);
}

// Enters `path`, just made at the name itself by the one open (`made`: made
// exclusively, so the run may open it again); `undo` closes what was opened
// when the entry cannot be made.
template <class Undo>
void enter_made(const std::string& path, int64_t* id, bool made, Undo undo) {
  try {
    const int64_t entry = made ? cleanup::add_made(path) : enter(path);
    if (id) *id = entry;
  } catch (...) {
    undo();
    remove(path);
    throw;
  }
}

}  // namespace

std::string final_name(const std::string& path) { return resolve_target(path); }

namespace detail {

OutputFile* live(const std::string& path, OutputFile* file) {
  if (file) return file;
  return registry().find(path);
}

int open_seen(const std::string& name, const Seen& seen, int flags) {
  // Looked at first, so that nothing but the file seen is ever opened (a
  // device's open may act); then checked again through the descriptor, as
  // the name may change between the two.
  struct stat st;
  if (!seen.any || !S_ISREG(seen.type)) {
    errno = EEXIST;
    return -1;
  }
  if (lstat(name.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.dev || st.st_ino != seen.ino) {
    errno = EEXIST;
    return -1;
  }
  const int fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EWOULDBLOCK) errno = EEXIST;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.dev || st.st_ino != seen.ino) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

int copy_rest(int in, int out, const std::function<int(off_t)>& watch) {
  std::vector<char> buf(1 << 20);
  off_t written = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      if (watch)
        if (const int r = watch(written)) return r;
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
      written += w;
      if (watch)
        if (const int r = watch(written)) return r;
    }
  }
}

const OutputFile* output_at(const std::string& name) {
  if (const OutputFile* e = registry().find(name)) return e;
  for (const auto& e : registry().entries)
    if (!e->direct && !e->links.empty() && e->target == name) return e.get();
  return nullptr;
}

namespace {

// True when `name` is a link of the chain of an output the run writes (a
// link given as an index, or one passed on the way): it stays a link and the
// file it names is written, as for a link given as data. Not for an output
// its writer removed, whose links go with it.
bool written_through(const std::string& name) {
  for (const auto& e : registry().entries) {
    if (e->direct || std::find(e->links.begin(), e->links.end(), name) == e->links.end()) continue;
    const OutputFile& group = e->indexOf >= 0 ? *registry().entries[size_t(e->indexOf)] : *e;
    if (!group.absent) return true;
  }
  return false;
}

}  // namespace

// Every name beside `data` (the name given, each link of its chain, and its
// target) where a reader may find an index of it, then the targets of its
// claimed indexes; never a link the run writes through.
std::vector<std::string> index_names(const OutputFile& data) {
  std::vector<std::string> beside{data.path};
  beside.insert(beside.end(), data.links.begin(), data.links.end());
  beside.push_back(data.target);
  // A writer's index tells what its data is whatever the data's name.
  std::vector<std::string> written;
  for (int i : data.indexes) {
    const std::string& index = registry().entries[size_t(i)]->path;
    if (index.size() > data.path.size() && index.compare(0, data.path.size(), data.path) == 0)
      written.push_back(index.substr(data.path.size()));
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < beside.size(); ++k) {
    const std::string& p = beside[k];
    if (std::find(beside.begin(), beside.begin() + long(k), p) != beside.begin() + long(k)) continue;
    for (std::string& name : index_names::taken_for(p, written))
      if (!written_through(name)) out.push_back(std::move(name));
  }
  for (int i : data.indexes) out.push_back(registry().entries[size_t(i)]->target);
  return out;
}

Seen seen_of(const struct stat& st) { return Seen{true, st.st_dev, st.st_ino, mode_t(st.st_mode & S_IFMT)}; }

void note_temp(OutputFile& e) {
  struct stat st;
  e.modeSet = false;
  e.tempMade = TempMade{};
  if (lstat(e.temp.c_str(), &st) == 0)
    e.tempMade = TempMade{st.st_dev, st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
}

bool writer_set_mode(const OutputFile& e, const struct stat& st) {
  if (e.modeSet) return true;
  // Another file at the temporary's name came with its own mode, not the
  // writer's setting. A write by a plain user clears the set-user and
  // set-group bits itself: those are no one's setting.
  const TempMade& m = e.tempMade;
  if (st.st_dev != m.dev || st.st_ino != m.ino) return false;
  return ((st.st_mode ^ m.mode) & 01777) != 0 || st.st_uid != m.uid || st.st_gid != m.gid;
}

void discard_temp(OutputFile& e) noexcept {
  const std::string temp = registry().take_temp(e);
  if (!temp.empty()) cleanup::remove(temp);
}

}  // namespace detail

void enable(const std::string& run_temp_dir) {
  const mode_t mask = umask(0);
  umask(mask);
  g_create_mode = 0666 & ~mask;
  g_run_temp_dir = run_temp_dir;
  g_enabled.store(true, std::memory_order_release);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

// ---- The handle.

bool Output::direct() const {
  // A descriptor name is the process's own file, whatever it is: a file
  // redirected there must keep its inode, offset and earlier content.
  if (own_descriptor(path_) >= 0) return true;
  {
    Lock lock(registry().mutex);
    if (const OutputFile* e = live(path_, file_)) return e->direct;
  }
  return names_a_stream(path_);
}

std::string Output::for_writing(bool update) const {
  cleanup::Creating hold;
  std::string target;
  Seen seen;
  bool fresh = false;
  if (update) {
    Lock lock(registry().mutex);
    const OutputFile* e = live(path_, file_);
    // A file its writer removed starts empty.
    fresh = e && !e->direct && e->temp.empty() && e->existed && !e->absent;
    if (e) target = e->target, seen = e->seen;
  }
  const std::string name = writing_name(path_, file_);
  if (name.empty() || !fresh || name == path_) return name;
  // The earlier file, only as seen at set-up: what another user put at the
  // name since is never read into the output.
  const int in = detail::open_seen(target, seen, O_RDONLY);
  const int out = in < 0 ? -1 : ::open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  int err = in < 0 || out < 0 ? errno : detail::copy_rest(in, out);
  if (!err) err = copy_user_xattrs(in, out);
  if (out >= 0 && ::close(out) != 0 && !err) err = errno;
  if (in >= 0) ::close(in);
  if (!err) return name;
  discard();
  errno = err;
  return std::string();
}

std::string Output::for_reading() const {
  Lock lock(registry().mutex);
  const OutputFile* e = live(path_, file_);
  return e && !e->temp.empty() ? e->temp : path_;
}

int Output::open(int flags, int64_t* id) const {
  cleanup::Creating hold;
  if (id) *id = 0;
  const std::string name = writing_name(path_, file_);
  if (name.empty()) return -1;
  bool made = false;
  const int fd = open_named(name, flags, &made);
  if (fd < 0 || name != path_) return fd;
  enter_made(path_, id, made, [fd] { ::close(fd); });
  return fd;
}

FILE* Output::open_stream(const char* mode, int64_t* id) const {
  if (id) *id = 0;
  // Only a new file: an append or update of a staged output would start
  // from its empty temporary, and of a plain name would enter a file the
  // run did not make for removal.
  if (mode[0] != 'w') {
    errno = EINVAL;
    return nullptr;
  }
  cleanup::Creating hold;
  const std::string name = writing_name(path_, file_);
  if (name.empty()) return nullptr;
  FILE* f = nullptr;
  bool made = false;
  const int fd = open_named(name, O_WRONLY | O_CREAT | O_TRUNC, &made);
  if (fd >= 0 && !(f = fdopen(fd, mode))) ::close(fd);
  if (!f || name != path_) return f;
  enter_made(path_, id, made, [f] { std::fclose(f); });
  return f;
}

bool Output::discard() const noexcept {
  if (path_.empty()) return false;
  Lock lock(registry().mutex);
  OutputFile* e = live(path_, file_);
  if (!e) e = registry().by_temp(path_);
  if (!e || e->direct) return false;
  detail::discard_temp(*e);
  return true;
}

bool Output::remove_final() const {
  Lock lock(registry().mutex);
  OutputFile* e = live(path_, file_);
  if (!e || e->direct) return false;
  detail::discard_temp(*e);
  e->absent = true;
  return true;
}

void Output::mode_set() const {
  Lock lock(registry().mutex);
  if (OutputFile* e = live(path_, file_); e && !e->temp.empty()) e->modeSet = true;
}

void Output::temp_replaced() const {
  Lock lock(registry().mutex);
  if (OutputFile* e = live(path_, file_); e && !e->temp.empty()) detail::note_temp(*e);
}

bool Output::absent() const {
  Lock lock(registry().mutex);
  const OutputFile* e = live(path_, file_);
  return e && e->absent;
}

void Output::remove() const noexcept {
  if (path_.empty() || path_ == "-") return;
  if (discard()) return;
  // A direct output (a device, a FIFO, a file under /dev/) is never the
  // run's to remove, nor an earlier index beside an output.
  if (kept_name(path_)) return;
  cleanup::remove(path_);
}

// ---- By name.

bool is_direct(const std::string& path) { return Output(path).direct(); }

bool names_stdout(const std::string& path) { return own_descriptor(path) == STDOUT_FILENO; }

bool writes_stdout() {
  Registry& r = registry();
  Lock lock(r.mutex);
  for (const auto& e : r.entries)
    if (e->direct && names_stdout(e->path)) return true;
  return false;
}

FILE* info_stream() { return writes_stdout() ? stderr : stdout; }

int open(const std::string& path, int flags, int64_t* id) { return Output(path).open(flags, id); }
FILE* open_stream(const std::string& path, const char* mode, int64_t* id) { return Output(path).open_stream(mode, id); }
std::string for_writing(const std::string& path) { return Output(path).for_writing(); }
std::string for_reading(const std::string& path) { return Output(path).for_reading(); }
bool discard(const std::string& path) noexcept { return Output(path).discard(); }
void remove(const std::string& path) noexcept { Output(path).remove(); }

bool is_final_name(const std::string& path) {
  {
    Lock lock(registry().mutex);
    if (registry().find(path)) return true;
  }
  // Never the run's to remove: /dev/null must outlive a failed run. Judged
  // by what the path is, not by its folder: a run's own temporaries may lie
  // under /dev/shm.
  return own_descriptor(path) >= 0 || names_a_stream(path);
}

int64_t enter(const std::string& path) { return kept_name(path) ? 0 : cleanup::add(path); }

int open_file(const std::string& name, int flags) {
  cleanup::Creating hold;
  bool made = false;
  const int fd = open_named(name, flags, &made);
  if (fd >= 0 && made) {
    try {
      cleanup::add_made(name);
    } catch (...) {
      ::close(fd);
      ::unlink(name.c_str());
      throw;
    }
  }
  return fd;
}

// ---- Set-up.

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string temp_stem(const std::string& tmpdir, const std::string& path) {
  if (!tmpdir.empty() || path.empty() || !is_direct(path)) return path;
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

Output claim(const std::string& path, const std::string& message, bool streams) {
  if (!enabled() || path.empty()) return Output(path);
  Registry& r = registry();
  auto entry = std::make_unique<OutputFile>();
  entry->path = path;
  entry->message = message;
  check_descriptor(path, message);
  {
    Lock lock(r.mutex);
    if (OutputFile* e = r.find(path)) return Output(path, e);
    // A temporary of this run's own (a part kept beside the output) is
    // written where it is.
    if (base_of(path).compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) return Output(path);
    if (const OutputFile* data = data_of_index(path)) {
      // A direct output has no index beside it.
      if (data->direct) return Output(path);
      entry->indexOf = data->id;
    }
  }
  // A descriptor name is the file the shell gave the process, whatever it
  // resolves to. Any other name is judged by the shared-folder rule first,
  // every link of its chain and what stands at its end, before anything is
  // decided by what they lead to: another user's link or FIFO there leads
  // wherever that user chooses, and may be changed at any moment.
  const bool descriptor = own_descriptor(path) >= 0;
  int chainErr = 0;
  if (!descriptor) {
    chainErr = resolve_target(path, entry->target, &entry->links);
    const std::string foreign = foreign_link(entry->links);
    if (!foreign.empty())
      refuse(message, path,
             foreign +
                 " is a link another user made in a shared folder: not followed (write to a folder only you can "
                 "write)",
             0);
    // An index has its own rule for these (below: it must be a regular file).
    if (entry->indexOf < 0)
      if (const char* kind = foreign_stream(entry->target))
        refuse(message, path,
               qv::format("%s is %s another user made in a shared folder: not written (write to a folder only you "
                          "can write)",
                          entry->target.c_str(), kind),
               0);
  }
  const bool direct = descriptor || names_a_stream(path);
  if (direct && entry->indexOf < 0 && !streams) refuse(message, path, "it cannot be written to a stream", 0);
  if (direct && entry->indexOf < 0) {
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
    entry->direct = true;
    entry->target = path;
    entry->links.clear();
    Lock lock(r.mutex);
    if (OutputFile* e = r.find(path)) return Output(path, e);
    return Output(path, &r.add(std::move(entry)));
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
    if (!bad) bad = chainErr;
    if (!bad && base_of(entry->target).size() > NAME_MAX) bad = ENAMETOOLONG;
    if (bad) refuse(message, path, std::strerror(bad), bad);
  }
  record_existing(*entry);
  // An index is a regular file: a FIFO, socket or device at its name would
  // hold or swallow it (a direct output, which gets no index, is another
  // matter).
  if (entry->indexOf >= 0 && entry->seen.any && !S_ISREG(entry->seen.type) && !S_ISDIR(entry->seen.type)) {
    const mode_t t = entry->seen.type;
    const char* kind = S_ISFIFO(t) ? "a FIFO" : S_ISSOCK(t) ? "a socket" : S_ISLNK(t) ? "a link" : "a device";
    refuse(message, path,
           qv::format("%s is %s, and an index must be a regular file", entry->target.c_str(), kind), 0);
  }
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
  Lock lock(r.mutex);
  if (OutputFile* e = r.find(path)) return Output(path, e);
  if (r.removalsChecked && entry->indexOf < 0) check_removals_of(*entry);
  const int data = entry->indexOf;
  OutputFile& added = r.add(std::move(entry));
  if (data >= 0) r.entries[size_t(data)]->indexes.push_back(added.id);
  return Output(path, &added);
}

void check_removals() {
  Registry& r = registry();
  Lock lock(r.mutex);
  r.removalsChecked = true;
  for (const auto& e : r.entries)
    if (!e->direct && e->indexOf < 0) check_removals_of(*e);
}

void check_prefix(const std::string& prefix, const std::string& message) {
  // A descriptor name is one file the process already has, never a folder
  // and stem to add endings to (/dev/stdout.tn.tsv would be made in /dev);
  // nor is a device (/dev/null), nor anything else in /dev itself or in the
  // kernel's own file systems, where no file of the run belongs (/dev/shm,
  // a folder of files, stays a folder like any other).
  bool system = own_descriptor(prefix) >= 0;
  if (!system) {
    if (char* real = realpath(dir_of(prefix).c_str(), nullptr)) {
      const std::string folder = real;
      free(real);
      auto within = [&folder](const char* top) {
        const size_t n = std::strlen(top);
        return folder.compare(0, n, top) == 0 && (folder.size() == n || folder[n] == '/');
      };
      system = folder == "/dev" || within("/proc") || within("/sys");
    }
  }
  if (system)
    refuse(message, prefix,
           qv::format("it names several files and needs a file name prefix, not \"%s\"", prefix.c_str()), 0);
}

void note_inherited_descriptors() {
  std::vector<int>& fds = g_start_fds;
  fds.clear();
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const struct dirent* ent = readdir(d)) {
      if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
      const int fd = std::atoi(ent->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(d);
  } else {
    // No /proc: asked one by one, up to the limit of descriptors.
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 0; fd < limit; ++fd)
      if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  g_start_fds_noted = true;
}

bool inherited_descriptor(int fd) {
  return !g_start_fds_noted || std::binary_search(g_start_fds.begin(), g_start_fds.end(), fd);
}

int descriptor_named(const std::string& path) { return own_descriptor(path); }

void check_descriptor(const std::string& path, const std::string& message) {
  // A descriptor name writes into a file the shell opened for the run; one
  // not open when the run started names whatever file of the driver's own
  // has that number by the time it is written (its temporaries, its inputs).
  const int fd = own_descriptor(path);
  if (fd >= 0 && !inherited_descriptor(fd))
    refuse(message, path, qv::format("descriptor %d was not open when the run started", fd), EBADF);
}

// ---- Names claimed late.

namespace {

// What note_name() saw at each name (set at set-up, read by the claims
// that come later, on any thread).
struct Noted {
  std::string target;
  std::vector<std::string> links;
  Seen seen;
};
std::mutex& g_noted_lock = *new std::mutex;
std::unordered_map<std::string, Noted>& g_noted = *new std::unordered_map<std::string, Noted>;

bool same_seen(const Seen& a, const Seen& b) {
  return a.any == b.any && (!a.any || (a.dev == b.dev && a.ino == b.ino && a.type == b.type));
}

const char* kind_of(mode_t type) {
  return S_ISREG(type) ? "a file" : S_ISLNK(type) ? "a link" : S_ISDIR(type) ? "a folder" : S_ISFIFO(type) ? "a FIFO"
         : S_ISSOCK(type) ? "a socket" : "a device";
}

// The runner made it (its own processes: a script's subprocess): whatever it
// is, it is the runner's to write.
bool runners(const struct stat& st) { return st.st_uid == geteuid(); }

}  // namespace

void note_name(const std::string& path) {
  if (path.empty() || own_descriptor(path) >= 0) return;
  Noted n;
  resolve_target(path, n.target, &n.links);
  // The chain is not followed past a link the shared-folder rule refuses:
  // that link is what stands there.
  const std::string foreign = foreign_link(n.links);
  if (!foreign.empty()) {
    n.links.erase(std::find(n.links.begin(), n.links.end(), foreign), n.links.end());
    n.target = foreign;
  }
  struct stat st;
  if (lstat(n.target.c_str(), &st) == 0) n.seen = detail::seen_of(st);
  std::lock_guard<std::mutex> hold(g_noted_lock);
  g_noted.emplace(path, std::move(n));
}

std::string late_claim_refusal(const std::string& path, bool claimed) {
  Noted was;
  {
    std::lock_guard<std::mutex> hold(g_noted_lock);
    const auto it = g_noted.find(path);
    if (it == g_noted.end()) return std::string();
    was = it->second;
  }
  Noted now;
  const OutputFile* e = nullptr;
  if (claimed) {
    Lock lock(registry().mutex);
    e = registry().find(path);
    if (e && !e->direct) now = Noted{e->target, e->links, e->seen};
  }
  if (!e || e->direct) {
    // Looked at as a claim looks: a link another user made in a shared
    // folder is never followed, whenever it was made.
    resolve_target(path, now.target, &now.links);
    const std::string foreign = foreign_link(now.links);
    if (!foreign.empty())
      return foreign + " is a link another user made in a shared folder: not followed (write to a folder only you "
                       "can write)";
    // Nor is another user's FIFO, socket or device there written, whenever
    // it was made (the claim refuses it too, but a script could catch that).
    if (const char* kind = foreign_stream(now.target))
      return now.target + " is " + kind +
             " another user made in a shared folder: not written (write to a folder only you can write)";
    struct stat st;
    if (lstat(now.target.c_str(), &st) == 0) now.seen = detail::seen_of(st);
  }
  if (now.target == was.target && now.links == was.links && same_seen(now.seen, was.seen)) return std::string();
  // Something was put along the chain since set-up: each link and the file
  // it ends at must be the runner's own.
  struct stat st;
  for (const std::string& link : now.links) {
    if (std::find(was.links.begin(), was.links.end(), link) != was.links.end()) continue;
    if (lstat(link.c_str(), &st) == 0 && !runners(st))
      return link + " is a link another user made there during the run: not followed (write to a folder only you "
                    "can write)";
  }
  if (!now.seen.any || (now.target == was.target && same_seen(now.seen, was.seen))) return std::string();
  // What the claim recorded must still be there, and be the runner's.
  const bool same = lstat(now.target.c_str(), &st) == 0 && same_seen(now.seen, detail::seen_of(st));
  if (same && runners(st)) return std::string();
  return now.target + " is " + kind_of(now.seen.type) +
         " another user made there during the run: not written (write to a folder only you can write)";
}

// ---- Names in messages.

void note_part(const std::string& part, const std::string& output) {
  Lock lock(registry().mutex);
  registry().parts[part] = output;
}

std::string user_name(const std::string& file) {
  Registry& r = registry();
  Lock lock(r.mutex);
  // A part of a part (a sorter's chunk of an algorithm's intermediate) names
  // the output in the end; a chain is a few links long, never a loop.
  std::string name = file;
  for (int hops = 0; hops < 16; ++hops) {
    auto it = r.parts.find(name);
    if (it != r.parts.end() && it->second != name) {
      name = it->second;
    } else if (const OutputFile* e = r.by_temp(name)) {
      if (e->path == name) break;
      name = e->path;
    } else {
      break;
    }
  }
  return name;
}

std::string index_user_name(const std::string& index, const std::string& data) {
  std::string name = user_name(index);
  if (name != index) return name;
  name = user_name(data);
  return name != data ? name : index;
}

std::string in_place_names() {
  Lock lock(registry().mutex);
  std::string out;
  for (const std::string& n : registry().committed) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void reset() noexcept {
  Lock lock(registry().mutex);
  registry().clear();
}

}  // namespace outputs
