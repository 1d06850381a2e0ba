// The walk of a name the run writes, and the shared-folder rule it applies
// (see name_walk.h).
#include "output/name_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/never_destroyed.h"
#include "output/output_registry.h"

namespace outputs {
namespace walking {

namespace {

// The folders set-up's whole walks found, by the name's folder as spelled
// (see Walk::kSetUp): the held folder and its spelling. Lock order: the
// output registry's lock may be held when this one is taken, never the
// reverse; nothing is called with it held.
struct Walked_folder {
  int fd = -1;
  std::string spelled;
};
NeverDestroyed<std::mutex> g_walks_lock_store;
std::mutex& g_walks_lock = *g_walks_lock_store;
NeverDestroyed<std::unordered_map<std::string, Walked_folder>> g_walked_store;
std::unordered_map<std::string, Walked_folder>& g_walked = *g_walked_store;

using held::join;

// The parent of absolute name `abs`; unknown stays unknown.
std::string parent_of(const std::string& abs) {
  if (abs.empty()) return abs;
  const size_t slash = abs.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
}

// The components of `path`, empty ones and "." left out.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at && path.compare(at, end - at, ".") != 0) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The one spelling of a folder that only differs in "." and repeated '/'.
std::string plain_folder(bool absolute, const std::deque<std::string>& parts, size_t n) {
  std::string key = absolute ? "/" : "";
  for (size_t i = 0; i < n; ++i) key = join(key, parts[i]);
  return key;
}

// Later names spelled in folder `key` start from held folder `fd`: a use
// of it of its own, kept whatever becomes of the walk that found it.
void remember_walk(const std::string& key, int fd, const std::string& spelled) {
  if (fd < 0) return;
  bool added;
  {
    std::lock_guard<std::mutex> hold(g_walks_lock);
    added = g_walked.emplace(key, Walked_folder{fd, spelled}).second;
  }
  if (added) held::hold_again(fd);
}

// A folder the walk stands in: a descriptor of it (the walk's own, closed
// when it moves on, or a held folder's), its absolute name (empty when
// unknown), its spelling, and what it is.
struct Folder {
  int fd = -1;
  bool owned = false;  // `fd` is the walk's own, else a held folder's
  std::string real;
  std::string spelled;
  struct stat st {};
  int held = -1;  // its held descriptor, once held
  std::vector<int>* holds = nullptr;  // where the walk counts its holds

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { leave(); }
  void leave() {
    if (fd >= 0 && owned) ::close(fd);
    fd = -1;
  }
  // Stands in `next` (a descriptor of a folder, taken) from now on.
  bool enter(int next, std::string nextReal, std::string nextSpelled) {
    leave();
    fd = next;
    owned = true;
    real = std::move(nextReal);
    spelled = std::move(nextSpelled);
    held = -1;
    return fstat(fd, &st) == 0;
  }
  // Stands in held folder `heldFd`: nothing opened, nothing to close.
  void use(int heldFd, std::string nextSpelled) {
    leave();
    fd = held = heldFd;
    owned = false;
    held::held_stat(heldFd, &st, &real);
    spelled = std::move(nextSpelled);
  }
  // Holds it (see held::hold): its held descriptor, or -1 with errno.
  int held_fd() {
    if (held >= 0) return held;
    held = held::hold(fd, st, real);
    if (held >= 0 && holds) holds->push_back(held);
    return held;
  }
};

bool start_at_root(Folder& at) {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && at.enter(fd, "/", "/");
}

// The walk of `name` from the start folder; false when it cannot be held,
// or found again (the walk then refused, saying why).
bool start_at_start(Folder& at, const std::string& name, Walked& w) {
  std::string why;
  const int start = held::start_folder(&why);
  if (start < 0 && !why.empty()) {
    w.err = ESTALE;
    w.refusal = why;
    w.given.spelled = w.end.spelled = name;
  }
  if (start < 0) return false;
  at.use(start, "");
  return true;
}

// True when the held folder the walk of `name` starts from (`fd`, the
// start folder, or the one a name the run derived lies in) is usable (see
// held::usable); else the walk is refused, saying why (walk() adds the
// name).
bool from_usable(int fd, const std::string& name, Walked& w) {
  std::string why;
  if (fd < 0 || held::usable(fd, &why)) return true;
  w.err = ESTALE;
  w.refusal = why;
  w.given.spelled = w.end.spelled = name;
  return false;
}

// What a link holds, read through its O_PATH descriptor; false when it
// cannot be read.
bool link_text(int fd, const struct stat& st, std::string* text) {
  std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
  const ssize_t n = readlinkat(fd, "", buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  text->assign(buf.data(), size_t(n));
  return true;
}

// Entry `name` of the folder the walk stands in, not yet named through a
// held folder (see named).
Entry entry_in(const Folder& at, const std::string& name) {
  Entry e;
  e.base = name;
  if (!at.real.empty()) e.real = join(at.real, name);
  e.spelled = join(at.spelled, name);
  e.dirDev = at.st.st_dev;
  e.dirIno = at.st.st_ino;
  return e;
}

// The folder itself as an entry (a walk that ends at a folder: "/", ".", a
// link to one).
Entry folder_entry(const Folder& at) {
  Entry e;
  e.real = at.real;
  e.spelled = at.spelled.empty() ? "." : at.spelled;
  e.dirDev = at.st.st_dev;
  e.dirIno = at.st.st_ino;
  e.found = true;
  e.st = at.st;
  return e;
}

// A hold of `at` that failed with ESTALE (see held::hold): the walk is
// refused, saying why (walk() adds the name).
void stale_hold(const Folder& at, Walked& w) {
  if (w.err != ESTALE) return;
  w.refusal = "the run's descriptor of folder " + (at.real.empty() ? at.spelled : at.real) +
              " was closed during the run, and its number is another file's now: it is not found again";
}

// Names `e`, an entry of folder `at` (`inside`: `e` is `at` itself), through
// `at` held, when the walk holds what it keeps: false, with w.err, when no
// descriptor is left to hold it: nothing is then built on it.
bool named(Folder& at, Entry& e, bool holds, Walked& w, bool inside = false) {
  if (!holds) return true;
  const int fd = at.held_fd();
  if (fd < 0) {
    w.err = errno ? errno : EMFILE;
    stale_hold(at, w);
    return false;
  }
  e.held = held::name_in(fd, inside ? std::string() : e.base);
  return true;
}

// The rest of a path that could not be walked, joined to `e`: the name a
// write would meet there, in no folder the walk found.
void add_rest(Entry& e, const std::deque<std::pair<std::string, int>>& rest) {
  for (const auto& [name, original] : rest) {
    if (!e.held.empty()) e.held = join(e.held, name);
    if (!e.real.empty()) e.real = join(e.real, name);
    e.spelled = join(e.spelled, name);
    e.base = name;
    e.dirDev = 0;
    e.dirIno = 0;
  }
}

// An error of an openat on the way that leaves the walk without an answer
// (rather than a name that is not there, or a folder it may not search,
// which the claim's probe of the folder reports).
bool stops_walk(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace

Walked::Walked(Walked&& other) noexcept { *this = std::move(other); }

Walked& Walked::operator=(Walked&& other) noexcept {
  if (this == &other) return *this;
  if (fd >= 0) ::close(fd);
  given = std::move(other.given);
  links = std::move(other.links);
  end = std::move(other.end);
  found = other.found;
  st = other.st;
  fd = other.fd;
  other.fd = -1;
  foreign = other.foreign;
  descriptor = other.descriptor;
  folderMissing = other.folderMissing;
  notFolder = other.notFolder;
  err = other.err;
  refusal = std::move(other.refusal);
  kernel = other.kernel;
  holds = std::move(other.holds);
  other.holds.clear();
  return *this;
}

void Walked::let_go() {
  const int err = errno;
  for (const int fd : holds) held::let_go(fd);
  holds.clear();
  errno = err;
}

Walked::~Walked() {
  if (fd >= 0) ::close(fd);
}

bool shared_folder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & (S_IWOTH | S_IWGRP));
}

bool foreign_in(const struct stat& folder, const struct stat& st) {
  if (!shared_folder(folder)) return false;
  const uid_t me = geteuid();
  return st.st_uid != me && st.st_uid != folder.st_uid;
}

const char* kind_of(mode_t type) {
  return S_ISREG(type) ? "a file" : S_ISLNK(type) ? "a link" : S_ISDIR(type) ? "a folder" : S_ISFIFO(type) ? "a FIFO"
         : S_ISSOCK(type) ? "a socket" : "a device";
}

bool is_stream(mode_t type) {
  return S_ISFIFO(type) || S_ISSOCK(type) || S_ISCHR(type) || S_ISBLK(type);
}

std::string foreign_link(const std::string& link) {
  return link + " is a link another user made in a shared folder: not followed (write to a folder only you can write)";
}

std::string foreign_stream(const std::string& name, mode_t type) {
  return name + " is " + kind_of(type) +
         " another user made in a shared folder: not written (write to a folder only you can write)";
}

std::string kernel_names(const std::string& top) {
  return "names under " + top + " are not written (give the file's own name)";
}

const char* kernel_top(const std::string& dir) {
  for (const char* top : {"/proc", "/sys"}) {
    const size_t n = std::strlen(top);
    if (dir.compare(0, n, top) == 0 && (dir.size() == n || dir[n] == '/')) return top;
  }
  return nullptr;
}

namespace {

Walked walk_name(const std::string& name, bool follow_last, Walk how) {
  Walked w;
  Folder at;
  at.holds = &w.holds;
  const bool holds = how == Walk::kSetUp || how == Walk::kFresh;
  const bool cache = how == Walk::kSetUp || how == Walk::kSetUpLook;
  const bool records = how == Walk::kSetUp;
  // Each component still to walk, and its place among the name's own
  // components (-1 for one of a link's text): the entry of the last one is
  // the one the name itself reaches, and the folder the walk stands in when
  // it comes to that one is the name's folder as spelled.
  std::deque<std::pair<std::string, int>> rest;
  std::deque<std::string> parts;
  std::string within;
  size_t heldEnd = 0;
  if (!from_usable(name.empty() ? -1 : held::held_at(name, 0, &heldEnd), name, w)) return w;
  const int heldFd = name.empty() ? -1 : held::split(name, &within);
  bool started;
  std::string key;  // the name's folder as spelled, when a whole walk may record it
  std::string fullKey;  // the name as spelled, when it may name a folder
  if (heldFd >= 0) {
    // A name the run derived in a held folder: from that folder, as the
    // kernel resolves it.
    at.use(heldFd, held::shown(held::name_of(heldFd)));
    started = true;
    parts = components(within);
  } else {
    parts = components(name);
    const bool absolute = !name.empty() && name[0] == '/';
    bool cached = false;
    if (records && !name.empty() && !parts.empty()) fullKey = plain_folder(absolute, parts, parts.size());
    if (cache && parts.size() >= 2) {
      key = plain_folder(absolute, parts, parts.size() - 1);
      std::unique_lock<std::mutex> hold(g_walks_lock);
      const auto it = g_walked.find(key);
      if (it != g_walked.end()) {
        // Its folder was walked before: that walk's answer stands, from the
        // folder's descriptor, wherever the folder is now.
        const Walked_folder f = it->second;
        hold.unlock();
        if (!from_usable(f.fd, name, w)) return w;
        at.use(f.fd, f.spelled);
        cached = true;
        parts.erase(parts.begin(), parts.end() - 1);
        key.clear();
      }
      if (!records) key.clear();
    }
    started = cached || (!name.empty() && (absolute ? start_at_root(at) : start_at_start(at, name, w)));
    if (!w.refusal.empty()) return w;
  }
  if (!started) {
    w.err = name.empty() ? ENOENT : errno;
    w.folderMissing = true;
    // Nothing is built on a folder the walk could not start in.
    w.given.spelled = w.end.spelled = name;
    return w;
  }
  for (size_t i = 0; i < parts.size(); ++i) rest.emplace_back(parts[i], heldFd >= 0 ? -1 : int(i));
  if (rest.empty()) {
    // "/" or ".": the folder itself.
    w.end = folder_entry(at);
    if (!named(at, w.end, holds, w, true)) return w;
    w.end.spelled = name;
    w.given = w.end;
    w.found = true;
    w.st = at.st;
    return w;
  }
  const int lastOriginal = heldFd >= 0 ? -1 : int(parts.size()) - 1;
  if (heldFd >= 0) rest.back().second = -2;  // the name given, in a held folder
  int hops = 0;
  while (!rest.empty()) {
    const auto [c, place] = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    const bool original = place == lastOriginal || place == -2;
    // The name's folder as spelled, walked whole: later names spelled in
    // it start from here.
    if (original && !key.empty()) {
      if (at.held_fd() < 0) {
        w.err = errno ? errno : EMFILE;
        stale_hold(at, w);
        return w;
      }
      remember_walk(key, at.held, at.spelled);
    }
    if (c == "..") {
      // The parent of the folder reached, as the kernel takes it: a link
      // followed before it is not undone.
      const int fd = openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || !at.enter(fd, parent_of(at.real), join(at.spelled, ".."))) {
        w.err = errno;
        w.folderMissing = true;
        // Nothing is built on a folder that is not there.
        w.end.spelled = join(at.spelled, "..");
        add_rest(w.end, rest);
        if (original) w.given = w.end;
        return w;
      }
      if (last) {
        w.end = folder_entry(at);
        if (!named(at, w.end, holds, w, true)) return w;
        w.end.spelled = at.spelled;
        if (original) w.given = w.end;
        w.found = true;
        w.st = at.st;
      }
      continue;
    }
    Entry here = entry_in(at, c);
    if (last) {
      // A descriptor name met at the end of the chain is that descriptor,
      // whatever its link says now.
      const int d = at.real.empty() ? -1 : detail::descriptor_in(at.real, c);
      if (d >= 0) {
        w.descriptor = d;
        w.end = here;
        if (original) w.given = here;
        return w;
      }
    }
    if (c.size() > NAME_MAX) {
      w.err = ENAMETOOLONG;
      if (!named(at, here, holds, w)) return w;
      if (original) w.given = here;
      w.end = here;
      add_rest(w.end, rest);
      return w;
    }
    const int fd = openat(at.fd, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && stops_walk(errno)) {
      w.err = errno;
      return w;
    }
    if (fd >= 0 && fstat(fd, &here.st) == 0) here.found = true;
    // Every entry the walk keeps is named through its folder held; a folder
    // only passed through is left when the walk moves on.
    const bool passed = here.found && S_ISDIR(here.st.st_mode) && !last && !original;
    if (!passed && !named(at, here, holds, w)) {
      if (fd >= 0) ::close(fd);
      return w;
    }
    if (original) w.given = here;
    if (!here.found) {
      if (fd >= 0) ::close(fd);
      // Nothing there: the name a write makes; a folder on the way that is
      // missing or no folder is the probe's to report.
      w.end = here;
      add_rest(w.end, rest);
      w.folderMissing = !last;
      break;
    }
    const struct stat st = here.st;
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // Judged before it is followed: another user's link in a shared
      // folder leads wherever that user chooses, and may be changed at any
      // moment; a link in the kernel's own folders is no name of a file
      // ("pipe:[N]", "/x (deleted)") but for the process's own entries.
      const char* top = kernel_top(at.real);
      const bool own = top && at.real == "/proc" && (c == "self" || c == "thread-self");
      std::string text;
      if (foreign_in(at.st, st))
        w.refusal = foreign_link(here.spelled);
      else if (top && !own)
        w.refusal = kernel_names(top), w.kernel = true;
      else if (++hops > 40)
        w.err = ELOOP;
      else if (!link_text(fd, st, &text))
        w.err = EINVAL;
      ::close(fd);
      w.links.push_back(here);
      if (!w.refusal.empty() || w.err) {
        w.end = here;
        add_rest(w.end, rest);
        return w;
      }
      const std::deque<std::string> more = components(text);
      for (auto it = more.rbegin(); it != more.rend(); ++it) rest.emplace_front(*it, -1);
      // A relative text goes on from the link's own folder.
      if (text[0] == '/' && !start_at_root(at)) {
        w.err = errno;
        return w;
      }
      if (rest.empty()) {
        // A link to "/" or ".": the folder itself.
        w.end = folder_entry(at);
        if (!named(at, w.end, holds, w, true)) return w;
        w.found = true;
        w.st = at.st;
        return w;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && !last) {
      at.enter(fd, here.real, here.spelled);
      continue;
    }
    if (!last) {
      // A file where a folder was named: the probe says ENOTDIR.
      ::close(fd);
      w.end = here;
      add_rest(w.end, rest);
      w.folderMissing = true;
      w.notFolder = true;
      break;
    }
    w.end = here;
    w.found = true;
    w.st = st;
    w.fd = fd;
    w.foreign = foreign_in(at.st, st);
  }
  // Nothing but the process's own descriptor names is written in the
  // kernel's folders.
  const char* top = w.end.real.empty() ? nullptr : kernel_top(detail::dir_of(w.end.real));
  if (!top && w.found && S_ISDIR(w.st.st_mode) && !w.end.real.empty()) top = kernel_top(w.end.real);
  if (top && w.descriptor < 0 && w.refusal.empty()) w.refusal = kernel_names(top), w.kernel = true;
  // A folder named whole (a prefix's folder, a temporary folder): the names
  // later spelled in it start from it too.
  if (!fullKey.empty() && w.found && w.fd >= 0 && S_ISDIR(w.st.st_mode) && w.refusal.empty()) {
    const int fd = held::hold(w.fd, w.st, w.end.real);
    if (fd < 0) {
      w.err = errno;
      return w;
    }
    w.holds.push_back(fd);
    remember_walk(fullKey, fd, w.end.spelled);
  }
  return w;
}

}  // namespace

Walked walk(const std::string& name, bool follow_last, Walk how) {
  Walked w = walk_name(name, follow_last, how);
  // A held folder not found again: the refusal names the name walked.
  if (w.err == ESTALE && !w.refusal.empty()) w.refusal = held::shown(name) + ": " + w.refusal;
  return w;
}

std::string folder(const std::string& name, std::string* refusal) {
  Walked w = walk(name);
  if (!w.refusal.empty()) {
    *refusal = w.refusal;
    w.let_go();
    return std::string();
  }
  if (w.err || !w.found || !S_ISDIR(w.st.st_mode)) {
    errno = w.err ? w.err : !w.found && !w.folderMissing ? ENOENT : ENOTDIR;
    if (w.folderMissing && !w.err) errno = ENOENT;
    w.let_go();
    return std::string();
  }
  // The folder itself is held (its entry names it in its parent); a walk
  // that ended in a folder it stood in ("/", ".", a link to one) held it.
  int fd = -1;
  if (w.fd >= 0) {
    fd = held::hold(w.fd, w.st, w.end.real);
  } else {
    std::string rest;
    fd = held::split(w.end.held, &rest);
  }
  if (fd < 0) {
    w.let_go();
    return std::string();
  }
  held::note_spelling(fd, w.end.spelled);
  return held::name_of(fd);
}

void note_folder(const Entry& entry) {
  std::string rest;
  const int fd = held::split(detail::dir_of(entry.held), &rest);
  if (fd < 0 || !rest.empty()) return;
  const size_t slash = entry.spelled.rfind('/');
  held::note_spelling(fd, slash == std::string::npos ? std::string() : entry.spelled.substr(0, slash == 0 ? 1 : slash));
}

void forget_walks() {
  {
    std::lock_guard<std::mutex> hold(g_walks_lock);
    g_walked.clear();
  }
  held::forget_spellings();
}

}  // namespace walking
}  // namespace outputs
