// The claim and open side of the output type: records, handles, lookups,
// removal. The walk of a name is in name_walk.cpp, the descriptor names in
// descriptor_names.cpp, the temporaries in output_temps.cpp, the names
// claimed late in late_claims.cpp and the commit in output_commit.cpp.
#include "output/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/never_destroyed.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/held_folders.h"
#include "output/index_names.h"
#include "output/name_walk.h"
#include "output/output_registry.h"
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

std::string join_name(const std::string& folder, const std::string& base, const std::string& fallback) {
  return folder.empty() ? fallback : held::join(folder, base);
}

std::string no_room(int err) {
  return qv::format(
      "%s (the run holds each output's folder open and locks each output as it puts it in place: raise the limit on "
      "open files, ulimit -n, now %ld)",
      std::strerror(err), held::open_limit());
}

void refuse_no_room(const std::string& path, int err) {
  // The output's own text would say only the system's words before the
  // line that says what to raise: that line alone, as a claim's refusal.
  refuse({}, path, no_room(err), err, false);
}

void refuse(const std::string& message, const std::string& path, const std::string& reason, int err, bool kernel) {
  const std::string explanation = qv::format("cannot write output %s: %s", path.c_str(), reason.c_str());
  // A known text that ends in the reason gets it in place of its last "%s":
  // the system's, or the whole reason when the system gave none. Said so,
  // a text that names the output says it all, in one line, when the reason
  // comes down to the system's words (a folder's or a link's error); else
  // the explanation follows on the next line, unless the system gave no
  // reason, which the explanation would only repeat.
  std::string known = message;
  const size_t slot = known.rfind("%s");
  const std::string words = err ? std::strerror(err) : "";
  const bool named = slot != std::string::npos && known.find(path) != std::string::npos && err &&
                     reason.size() >= words.size() &&
                     reason.compare(reason.size() - words.size(), words.size(), words) == 0;
  if (slot != std::string::npos) known.replace(slot, 2, err ? std::strerror(err) : reason);
  const bool whole = slot != std::string::npos && (!err || named);
  std::string text = known.empty() ? explanation : whole ? known : with_explanation(known, explanation);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  throw Refused(text, kernel ? err : 0);
}

const OutputFile* data_of_index(const std::string& path) {
  std::string data;
  return index_names::data_of(path, &data) ? registry().find(data) : nullptr;
}

}  // namespace detail

namespace {

using detail::base_of;
using detail::data_of_index;
using detail::dir_of;
using detail::live;
using detail::own_descriptor;
using detail::refuse;

std::atomic<bool> g_enabled{false};
// The run's own temporary folder (set before any thread starts).
NeverDestroyed<std::string> g_run_temp_dir_store;
std::string& g_run_temp_dir = *g_run_temp_dir_store;

using Lock = std::lock_guard<std::recursive_mutex>;

// What the walk found at the target of `e`: the identity the commit holds
// the name to, and what a file there has for the one replacing it.
void record_existing(OutputFile& e, const walking::Walked& w) {
  e.seen = Seen{};
  e.existed = false;
  if (!w.found) return;
  e.seen = detail::seen_of(w.st);
  if (S_ISREG(w.st.st_mode)) {
    e.existed = true;
    e.mode = w.st.st_mode & 07777;
    e.group = w.st.st_gid;
  }
}

// 0 when the caller may write the file the walk found (its descriptor
// `fd`), else the errno opening it would meet. Asked of the file found, not
// of its name.
int write_refused(int fd, const std::string& name) {
  if (faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A kernel without AT_EMPTY_PATH here: asked through the descriptor's
  // link, else by name.
  const std::string through = held::name_of(fd);
  if (access(through.c_str(), F_OK) == 0) return faccessat(AT_FDCWD, through.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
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
             qv::format("its earlier index %s cannot be removed: %s", held::shown(name).c_str(),
                        std::strerror(err)),
             err);
  }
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
  std::string temp = detail::make_temp_of(target, existed, mode, group);
  if (temp.empty()) return temp;
  Lock lock(registry().mutex);
  OutputFile* e = live(path, file);
  if (!e || !e->temp.empty()) {  // another thread opened it first
    cleanup::remove(temp);
    return e ? e->temp : path;
  }
  registry().set_temp(*e, std::move(temp));
  detail::note_temp(*e);
  detail::note_in_folder(*e);
  return e->temp;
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

// The kernel's answer to an O_CREAT open of `name` when it ends as a
// folder's name does, else 0: "x/" is EISDIR once its folder exists (ENOENT
// or ENOTDIR before that, as for any name in it); "x/." and "x/.." are
// ENOENT over nothing, ENOTDIR over a file, EISDIR over a folder.
int trailing_slash(const std::string& name) {
  if (name.empty() || name == "-") return 0;
  size_t end = name.size();
  const bool slash = name.back() == '/';
  while (end > 1 && name[end - 1] == '/') --end;
  const size_t cut = end == 1 ? std::string::npos : name.rfind('/', end - 1);
  const size_t from = cut == std::string::npos ? 0 : cut + 1;
  const std::string last = name.substr(from, end - from);
  if (!slash && last != "." && last != "..") return 0;
  // "x/" is judged by the folder x would be made in, "x/." and "x/./" by x:
  // either way, by what the name is without its last component.
  const walking::Walked w =
      walking::walk(cut == std::string::npos ? std::string(".") : name.substr(0, cut == 0 ? 1 : cut), true,
                    walking::Walk::kLook);
  if (w.notFolder) return ENOTDIR;
  if (!w.found) return ENOENT;
  if (!S_ISDIR(w.st.st_mode)) return ENOTDIR;
  return EISDIR;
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
  int fd = -1, pathFd = -1;
  {
    Lock lock(registry().mutex);
    if (const OutputFile* e = registry().find(name); e && e->direct) fd = e->fd, pathFd = e->pathFd;
  }
  // A chain of links that ends at a descriptor name is that descriptor.
  if (fd >= 0) return fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (pathFd >= 0) {
    // The FIFO, socket or device set-up found, whatever stands at the name
    // now: reopened through the descriptor kept of it, and only so. Its name
    // may lead elsewhere by now (a file put there, another user's FIFO), so
    // a stream that cannot be reopened this way fails with the kernel's
    // words rather than being opened by its name.
    const cleanup::NotCreating outside;
    return ::open(held::name_of(pathFd).c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  }
  const std::string at = held::anchored(name);
  if (detail::derived_name(name)) {
    flags = detail::derived_flags(at, flags, created);
    return flags < 0 ? -1 : held::open(at, flags | O_CLOEXEC, 0666);
  }
  if (names_a_stream(at)) {
    const cleanup::NotCreating outside;
    return ::open(at.c_str(), flags | O_CLOEXEC, 0666);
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
  return held::open(at, flags | O_CLOEXEC, 0666);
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

Place final_place(const std::string& path) {
  Place p;
  {
    // A staged output of the run is the entry its claim found, wherever its
    // folder is now: no walk.
    Lock lock(registry().mutex);
    const OutputFile* e = registry().find(path);
    std::string rest;
    const int fd = e && !e->direct ? held::split(e->target, &rest) : -1;
    struct stat st;
    if (fd >= 0 && !rest.empty() && rest.find('/') == std::string::npos && held::held_stat(fd, &st)) {
      p.located = true;
      p.dev = st.st_dev;
      p.ino = st.st_ino;
      p.base = rest;
      return p;
    }
  }
  // A script's argument as its name resolves now; any other name as set-up
  // found its folder.
  const walking::Walked w =
      walking::walk(path, true, detail::noted(path) ? walking::Walk::kLook : walking::Walk::kSetUpLook);
  if (w.err || !w.refusal.empty()) return p;
  if (w.end.dirDev != 0 && !w.folderMissing) {
    p.located = true;
    p.dev = w.end.dirDev;
    p.ino = w.end.dirIno;
    p.base = w.end.base;
    return p;
  }
  p.lexical = plain_name(held::anchored(w.end.spelled));
  return p;
}

std::string anchored(const std::string& name) { return held::anchored(name); }

std::string hold_folder(const std::string& dir, std::string* refusal) { return walking::folder(dir, refusal); }

int64_t staged_size(const std::string& path) {
  std::string name;
  {
    Lock lock(registry().mutex);
    const OutputFile* e = registry().find(path);
    if (!e || e->direct) return -1;
    name = e->temp.empty() ? e->target : e->temp;
  }
  struct stat st;
  return held::stat(name, &st) == 0 ? int64_t(st.st_size) : -1;
}

bool names_a_stream(const std::string& path) {
  struct stat st;
  return held::stat(path, &st) == 0 && walking::is_stream(st.st_mode);
}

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
  for (const auto& e : registry().entries)
    if (!e->direct && (e->at == name || (!e->links.empty() && e->target == name))) return e.get();
  return nullptr;
}

namespace {

// True when `name` is a link of the chain of an output the run writes (a
// link given as an index, or one passed on the way): it stays a link and the
// file it names is written, as for a link given as data.
bool written_through(const std::string& name) {
  for (const auto& e : registry().entries)
    if (!e->direct && std::find(e->links.begin(), e->links.end(), name) != e->links.end()) return true;
  return false;
}

}  // namespace

// Every name beside `data` (the name given, each link of its chain, and its
// target) where a reader may find an index of it, then the targets of its
// claimed indexes; never a link the run writes through.
std::vector<std::string> index_names(const OutputFile& data) {
  std::vector<std::string> beside{data.at};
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
  e.tempMade = TempMade{};
  if (lstat(e.temp.c_str(), &st) == 0)
    e.tempMade = TempMade{st.st_dev, st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
}

bool writer_set_mode(const OutputFile& e, const struct stat& st) {
  // Another file at the temporary's name came with its own mode, not the
  // writer's setting. A write by a plain user clears the set-user and
  // set-group bits itself: those are no one's setting.
  const TempMade& m = e.tempMade;
  if (st.st_dev != m.dev || st.st_ino != m.ino) return false;
  return ((st.st_mode ^ m.mode) & 01777) != 0 || st.st_uid != m.uid || st.st_gid != m.gid;
}

void note_in_folder(OutputFile& e) {
  // Its temporary lies beside its final name.
  std::string rest;
  struct stat st;
  const int fd = e.target.empty() ? -1 : held::split(e.target, &rest);
  if (fd < 0 || rest.find('/') != std::string::npos || !held::held_stat(fd, &st)) return;
  std::vector<OutputFile*>& there = registry().byFolder[{st.st_dev, st.st_ino}];
  if (std::find(there.begin(), there.end(), &e) == there.end()) there.push_back(&e);
}

void discard_temp(OutputFile& e) noexcept {
  const std::string temp = registry().take_temp(e);
  if (!temp.empty()) cleanup::remove(temp);
}

}  // namespace detail

void enable(const std::string& run_temp_dir) {
  const mode_t mask = umask(0);
  umask(mask);
  detail::set_create_mode(0666 & ~mask);
  held::note_start_folder();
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

std::string Output::for_writing() const {
  cleanup::Creating hold;
  return writing_name(path_, file_);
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
  enter_made(held::anchored(path_), id, made, [fd] { ::close(fd); });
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
  enter_made(held::anchored(path_), id, made, [f] { std::fclose(f); });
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

void Output::remove() const noexcept {
  if (path_.empty() || path_ == "-") return;
  if (discard()) return;
  // A direct output (a descriptor name, a FIFO, a socket, a device) is
  // never the run's to remove, nor an earlier index beside an output.
  if (kept_name(path_)) return;
  cleanup::remove(held::anchored(path_));
}

// ---- By name.

std::vector<FolderFile> run_files_in(dev_t dev, ino_t ino) {
  std::vector<FolderFile> files;
  Registry& r = registry();
  Lock lock(r.mutex);
  const auto there = r.byFolder.find({dev, ino});
  if (there == r.byFolder.end()) return files;
  for (const OutputFile* e : there->second) {
    std::string rest;
    if (!e->temp.empty() && held::is_folder(held::split(e->temp, &rest), dev, ino) &&
        rest.find('/') == std::string::npos)
      files.push_back({rest, e->path});
  }
  return files;
}

bool is_direct(const std::string& path) { return Output(path).direct(); }

bool writes_stdout() {
  Registry& r = registry();
  Lock lock(r.mutex);
  for (const auto& e : r.entries)
    if (e->direct && e->fd == STDOUT_FILENO) return true;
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

int64_t enter(const std::string& path) { return kept_name(path) ? 0 : cleanup::add(held::anchored(path)); }

int open_file(const std::string& name, int flags) {
  cleanup::Creating hold;
  bool made = false;
  const int fd = open_named(name, flags, &made);
  if (fd >= 0 && made) {
    try {
      cleanup::add_made(held::anchored(name));
    } catch (...) {
      ::close(fd);
      ::unlink(name.c_str());
      throw;
    }
  }
  return fd;
}

// ---- Set-up.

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
  const bool index = entry->indexOf >= 0;
  // A name that ends as a folder's does ("x/", "x/.") is never a file: the
  // kernel's answer to making one there, before anything is looked at
  // further or made.
  if (const int e = trailing_slash(path)) refuse(message, path, std::strerror(e), e);
  // A descriptor name is the file the shell gave the process, whatever it
  // resolves to. Any other name is walked once, and everything about it is
  // decided from what that walk found: the shared-folder rule first, for
  // every link on the way (a folder's too) and for what stands at the end,
  // before anything is decided by what they lead to (another user's link or
  // FIFO there leads wherever that user chooses, and may be changed at any
  // moment); then whether it is written as it is or staged.
  //
  // A name claimed once the run is under way (a script's argument) is walked
  // as the kernel resolves it now, from the start folder: the folders as
  // they stand then count, whoever renamed, removed or made them since
  // set-up; and what stands there is held to what stood there when the name
  // was noted (see note_name).
  const bool late = detail::noted(path);
  walking::Walked w;
  // A claim that fails holds nothing: the folders its walk held are let go
  // (a folder stays held while another claim or output holds it), and no
  // name of them is kept anywhere, so none is left to name another folder
  // held later under the same number. The output's record keeps them.
  struct LetGo {
    walking::Walked& w;
    bool kept = false;
    ~LetGo() {
      if (!kept) w.let_go();
    }
  } letGo{w};
  int fd = own_descriptor(path);
  if (fd < 0) {
    w = walking::walk(path, true, late ? walking::Walk::kFresh : walking::Walk::kSetUp);
    // A late claim's refusals for another user's entries are said as
    // themselves: the name was the script's word, not an output of set-up.
    if (late && !w.refusal.empty()) throw Refused(w.kernel ? "cannot write output " + path + ": " + w.refusal : w.refusal, 0);
    if (!w.refusal.empty()) refuse(message, path, w.refusal, 0);
    // No descriptor left to hold its folder: nothing is built on a folder
    // the run does not hold.
    if (w.err == EMFILE || w.err == ENFILE || w.err == ENOMEM) detail::refuse_no_room(path, w.err);
    fd = w.descriptor;
    if (fd >= 0) detail::check_descriptor_of(path, fd, message);
  }
  if (late) {
    std::string why = detail::late_refusal(path, w);
    if (why.empty() && fd < 0 && w.found && walking::is_stream(w.st.st_mode) && w.foreign)
      why = walking::foreign_stream(w.end.spelled, w.st.st_mode);
    if (!why.empty()) throw Refused(why, 0);
  }
  // An index has its own rule for these (below: it must be a regular file).
  const bool stream = fd < 0 && w.found && walking::is_stream(w.st.st_mode);
  if (stream && !index && w.foreign) refuse(message, path, walking::foreign_stream(w.end.spelled, w.st.st_mode), 0);
  if ((fd >= 0 || stream) && !index) {
    if (!streams) refuse(message, path, "it cannot be written to a stream", 0);
    if (fd >= 0) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
        refuse(message, path, qv::format("descriptor %d is not open for writing", fd), 0);
    }
    // Its part files go to the system's temporary folder: a folder that
    // cannot take them fails now, not after the whole pass.
    if (g_run_temp_dir.empty()) {
      std::string dir;
      const std::string why = detail::part_folder_refusal(&dir);
      if (!why.empty())
        refuse(message, path,
               qv::format("its part files' folder %s: %s; give a writable folder with --temp_dir", dir.c_str(),
                          why.c_str()),
               0);
    }
    entry->direct = true;
    entry->at = entry->target = path;
    entry->fd = fd;
    if (stream) std::swap(entry->pathFd, w.fd);
    Lock lock(r.mutex);
    if (OutputFile* e = r.find(path)) return Output(path, e);
    letGo.kept = true;
    entry->holds = std::move(w.holds);
    return Output(path, &r.add(std::move(entry)));
  }
  if (fd >= 0) refuse(message, path, qv::format("descriptor %d is a stream, and an index must be a regular file", fd), 0);
  if (w.found && S_ISDIR(w.st.st_mode)) refuse(message, path, std::strerror(EISDIR), EISDIR);
  // A name that can never exist is refused before the work, not at the
  // rename. An index name too long for its data's name at the limit is
  // let through: the data then stands without it (see commit_group).
  if (!index) {
    int bad = w.err;
    if (!bad && (base_of(path).size() > NAME_MAX || w.end.base.size() > NAME_MAX)) bad = ENAMETOOLONG;
    if (bad) refuse(message, path, std::strerror(bad), bad);
  }
  // Every name kept is one through a held folder: none is built on an
  // empty folder name.
  if (w.end.held.empty()) {
    const int e = w.err ? w.err : ENOENT;
    refuse(message, path, std::strerror(e), e);
  }
  entry->at = w.given.held;
  entry->target = w.end.held;
  for (const walking::Entry& link : w.links) entry->links.push_back(link.held);
  record_existing(*entry, w);
  // An index is a regular file: a FIFO, socket or device at its name would
  // hold or swallow it (a direct output, which gets no index, is another
  // matter).
  if (index && entry->seen.any && !S_ISREG(entry->seen.type))
    refuse(message, path,
           qv::format("%s is %s, and an index must be a regular file", w.end.spelled.c_str(),
                      walking::kind_of(entry->seen.type)),
           0);
  // Replacing a file is writing it: what opening it would refuse is refused
  // now, before any work.
  if (entry->existed)
    if (const int e = write_refused(w.fd, entry->target)) refuse(message, path, std::strerror(e), e);
  // A file made and removed in the output's directory meets what opening the
  // output would meet there: a missing or read-only folder, a file in place
  // of a folder, no permission.
  if (const int e = detail::probe_folder(dir_of(entry->target))) {
    const size_t slash = w.end.spelled.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : w.end.spelled.substr(0, slash == 0 ? 1 : slash);
    refuse(message, path, qv::format("its directory %s: %s", dir.c_str(), std::strerror(e)), e);
  }
  // Room for the descriptors it takes (its folder held, its lock at the
  // commit) is made now, before any work: never a failure after it.
  size_t claimed;
  {
    Lock lock(r.mutex);
    claimed = r.entries.size() - r.inPlace;
  }
  if (const int e = held::make_room(int(claimed) + 1)) detail::refuse_no_room(path, e);
  Lock lock(r.mutex);
  if (OutputFile* e = r.find(path)) return Output(path, e);
  if (r.removalsChecked && !index) check_removals_of(*entry);
  // The spellings of its folders are noted only now that they stay held:
  // a later name spelled in one is made there (see held::resolved).
  for (const walking::Entry& link : w.links) walking::note_folder(link);
  walking::note_folder(w.given);
  walking::note_folder(w.end);
  letGo.kept = true;
  entry->holds = std::move(w.holds);
  const int data = entry->indexOf;
  OutputFile& added = r.add(std::move(entry));
  if (data >= 0) r.entries[size_t(data)]->indexes.push_back(added.id);
  return Output(path, &added);
}

void room_for(const std::string& path, size_t descriptors, size_t held) {
  Registry& r = registry();
  size_t claimed;
  {
    Lock lock(r.mutex);
    claimed = r.entries.size() - r.inPlace;
  }
  if (const int e = held::make_room(int(claimed + descriptors), int(held))) detail::refuse_no_room(path, e);
}

void check_removals() {
  Registry& r = registry();
  Lock lock(r.mutex);
  r.removalsChecked = true;
  for (const auto& e : r.entries)
    if (!e->direct && e->indexOf < 0) check_removals_of(*e);
}

void check_prefix(const std::string& prefix, const std::string& message, const std::string& first) {
  // A descriptor name is one file the process already has, never a folder
  // and stem to add endings to (/dev/stdout.tn.tsv would be made in /dev).
  if (own_descriptor(prefix) >= 0)
    refuse(message, prefix,
           qv::format("it names several files and needs a file name prefix, not \"%s\"", prefix.c_str()), 0);
  // Nor is anything in /dev itself (a device such as /dev/null) or in the
  // kernel's own file systems, where no file of the run belongs; /dev/shm, a
  // folder of files, stays a folder like any other. Its folder is walked as
  // every name the run writes is.
  const size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash == 0 ? 1 : slash);
  const walking::Walked w = walking::walk(dir);
  std::string why = w.refusal;
  if (w.end.real == "/dev")
    why = "no file of the run is made in /dev (give a prefix in a folder of your own)";
  else if (const char* top = walking::kernel_top(w.end.real))
    why = qv::format("no file of the run is made under %s (give a prefix in a folder of your own)", top);
  if (!why.empty()) refuse(message, prefix, why, 0);
  // "nd/" is the folder nd, where the files go: one that is not there fails
  // as the first file made in it would, not as the prefix's own name, which
  // no file can have whatever stands there. The known text names the
  // prefix, not that file: the explanation alone says it.
  if (!first.empty() && prefix.back() == '/' && (!w.found || !S_ISDIR(w.st.st_mode))) {
    const int e = w.err ? w.err : w.found || w.notFolder ? ENOTDIR : ENOENT;
    refuse({}, first, qv::format("its directory %s: %s", dir.c_str(), std::strerror(e)), e);
  }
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
