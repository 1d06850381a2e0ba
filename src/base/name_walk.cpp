// The walk of a name the run writes, and the shared-folder rule it applies
// (see name_walk.h).
#include "base/name_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/output_registry.h"

namespace outputs {
namespace walking {

namespace {

// The folders the run holds (see held_name): never closed while the process
// lives, since the names the run derives refer to them by number. Set-up
// holds most; a script's late claim may hold one more at any time.
// Each is known by its descriptor, its name is name_of() that descriptor.
struct Held {
  struct stat st {};    // what it was when it was held
  std::string real;     // its absolute name as first found, or empty
  bool spelledKnown = false;
  std::string spelled;  // as the user's names spell it ("" the start folder)
};

// A folder as a walk found it for one spelling (see walk): the held folder
// and its name as spelled.
struct Walked_folder {
  int fd = -1;
  std::string spelled;
};

// Lock order: the output registry's lock may be held when this one is
// taken, never the reverse; nothing is called with it held.
std::mutex& g_folders_lock = *new std::mutex;
// Held folders by descriptor and by identity.
std::unordered_map<int, Held>& g_held = *new std::unordered_map<int, Held>;
std::map<std::pair<dev_t, ino_t>, int>& g_held_by_id = *new std::map<std::pair<dev_t, ino_t>, int>;
// User spellings of folders and the held folder each reached (messages and
// derived names), and the folders whole walks found by spelling.
std::unordered_map<std::string, std::string>& g_resolved = *new std::unordered_map<std::string, std::string>;
std::unordered_map<std::string, Walked_folder>& g_walked = *new std::unordered_map<std::string, Walked_folder>;

// The folder the process started in: its held descriptor, and its name when
// getcwd could give one (only for the checks of the kernel's own folders).
// Set before any thread starts, or by the first walk of a library test.
int g_start_fd = -1;
std::string& g_start_real = *new std::string;
// The prefix of every held name. The process's own view of its
// descriptors: a process forked from the driver has the same ones, whatever
// user it then becomes or mount namespace it enters. No object to destroy:
// a thread may still print a message while the process exits.
constexpr std::string_view kFdPrefix = "/proc/self/fd/";

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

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

std::string name_of(int held) { return std::string(kFdPrefix) + std::to_string(held); }

// "/proc/<pid>/fd/": the same descriptors as another process sees them.
std::string pid_prefix() { return "/proc/" + std::to_string(getpid()) + "/fd/"; }

// The held folder whose name `name` starts with at `at` (a prefix of
// `prefix` and its number): its descriptor, and where that name ends in
// `name`; -1 when it is in none.
int held_prefix_at(const std::string& name, size_t at, std::string_view prefix, size_t* end) {
  if (name.compare(at, prefix.size(), prefix) != 0) return -1;
  size_t e = at + prefix.size();
  while (e < name.size() && name[e] >= '0' && name[e] <= '9') ++e;
  if (e == at + prefix.size() || e - at - prefix.size() > 9 || (e < name.size() && name[e] != '/')) return -1;
  const int fd = std::atoi(name.c_str() + at + prefix.size());
  std::lock_guard<std::mutex> hold(g_folders_lock);
  if (!g_held.count(fd)) return -1;
  *end = e;
  return fd;
}
int held_prefix(const std::string& name, size_t* len) { return held_prefix_at(name, 0, kFdPrefix, len); }

// Holds the folder descriptor `fd` stands in (`st` from its fstat, `real`
// its absolute name when known), once per folder: the held descriptor, or
// -1 when none is left.
int hold(int fd, const struct stat& st, const std::string& real) {
  std::lock_guard<std::mutex> hold(g_folders_lock);
  const auto it = g_held_by_id.find({st.st_dev, st.st_ino});
  if (it != g_held_by_id.end()) return it->second;
  // Above the descriptors a shell hands a program (0-9) and those the
  // run's own code may expect low.
  const int mine = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (mine < 0) return -1;
  Held& h = g_held[mine];
  h.st = st;
  h.real = real;
  g_held_by_id[{st.st_dev, st.st_ino}] = mine;
  return mine;
}

// How messages name held folder `fd`: as the user's names spell it ("" the
// start folder), else by its absolute name, else by its held name.
std::string spelling_of(int fd) {
  std::lock_guard<std::mutex> hold(g_folders_lock);
  const Held& h = g_held[fd];
  return h.spelledKnown ? h.spelled : h.real.empty() ? name_of(fd) : h.real;
}

// Later names spelled in folder `key` start from held folder `fd`.
void remember_walk(const std::string& key, int fd, const std::string& spelled) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(g_folders_lock);
  g_walked.emplace(key, Walked_folder{fd, spelled});
}

// A folder the walk stands in: an O_PATH descriptor of it, its absolute
// name (empty when unknown), its spelling, and what it is.
struct Folder {
  int fd = -1;
  bool owned = false;  // `fd` is the walk's own, else a held folder's
  std::string real;
  std::string spelled;
  struct stat st {};
  int held = -1;  // its held descriptor, once asked for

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
  // Stands in held folder `heldFd` (`heldSt` what it was when it was held):
  // nothing opened, nothing to close.
  void use(int heldFd, const struct stat& heldSt, std::string nextReal, std::string nextSpelled) {
    leave();
    fd = held = heldFd;
    owned = false;
    st = heldSt;
    real = std::move(nextReal);
    spelled = std::move(nextSpelled);
  }
  int held_fd() {
    if (held < 0) held = hold(fd, st, real);
    return held;
  }
  std::string held_name() { return held_fd() < 0 ? std::string() : name_of(held); }
};

bool start_at_root(Folder& at) {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && at.enter(fd, "/", "/");
}


// Starts in held folder `held` (its descriptor), spelled `spelled`.
bool start_at_held(Folder& at, int held, const std::string& spelled) {
  std::string real;
  struct stat st;
  {
    std::lock_guard<std::mutex> hold(g_folders_lock);
    const Held& h = g_held[held];
    real = h.real;
    st = h.st;
  }
  at.use(held, st, real, spelled);
  return true;
}

bool start_at_start(Folder& at) {
  note_start_folder();
  if (g_start_fd < 0) return false;
  return start_at_held(at, g_start_fd, "");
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

Entry entry_in(Folder& at, const std::string& name) {
  return Entry{join(at.held_name(), name), at.real.empty() ? std::string() : join(at.real, name),
               join(at.spelled, name), at.st.st_dev, at.st.st_ino};
}

// The folder itself as an entry (a walk that ends at a folder: "/", ".", a
// link to one).
Entry folder_entry(Folder& at) {
  return Entry{at.held_name(), at.real, at.spelled.empty() ? "." : at.spelled, at.st.st_dev, at.st.st_ino};
}

// The rest of a path that could not be walked, joined to `e`: the name a
// write would meet there.
void add_rest(Entry& e, const std::deque<std::pair<std::string, int>>& rest) {
  for (const auto& [name, original] : rest) {
    e.abs = join(e.abs, name);
    if (!e.real.empty()) e.real = join(e.real, name);
    e.spelled = join(e.spelled, name);
  }
}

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
  return *this;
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

Walked walk(const std::string& name, bool follow_last) {
  Walked w;
  Folder at;
  // Each component still to walk, and its place among the name's own
  // components (-1 for one of a link's text): the entry of the last one is
  // the one the name itself reaches, and the folder the walk stands in when
  // it comes to that one is the name's folder as spelled.
  std::deque<std::pair<std::string, int>> rest;
  std::deque<std::string> parts;
  size_t heldLen = 0;
  const int heldFd = name.empty() ? -1 : held_prefix(name, &heldLen);
  bool started;
  std::string key;  // the name's folder as spelled, when a whole walk may record it
  std::string fullKey;  // the name as spelled, when it may name a folder
  if (heldFd >= 0) {
    // A name the run derived in a held folder: from that folder, as the
    // kernel resolves it.
    started = start_at_held(at, heldFd, spelling_of(heldFd));
    parts = components(name.substr(heldLen));
  } else {
    parts = components(name);
    const bool absolute = !name.empty() && name[0] == '/';
    bool cached = false;
    if (!name.empty() && !parts.empty()) fullKey = plain_folder(absolute, parts, parts.size());
    if (parts.size() >= 2) {
      key = plain_folder(absolute, parts, parts.size() - 1);
      std::unique_lock<std::mutex> hold(g_folders_lock);
      const auto it = g_walked.find(key);
      if (it != g_walked.end()) {
        // Its folder was walked before: that walk's answer stands, from the
        // folder's descriptor, wherever the folder is now.
        const Walked_folder f = it->second;
        hold.unlock();
        cached = start_at_held(at, f.fd, f.spelled);
        parts.erase(parts.begin(), parts.end() - 1);
        key.clear();
      }
    }
    started = cached || (!name.empty() && (absolute ? start_at_root(at) : start_at_start(at)));
  }
  if (!started) {
    w.err = name.empty() ? ENOENT : errno;
    w.folderMissing = true;
    w.given = w.end = Entry{anchored(name), std::string(), name};
    return w;
  }
  for (size_t i = 0; i < parts.size(); ++i) rest.emplace_back(parts[i], heldFd >= 0 ? -1 : int(i));
  if (rest.empty()) {
    // "/" or ".": the folder itself.
    w.given = w.end = folder_entry(at);
    w.given.spelled = w.end.spelled = name;
    w.found = true;
    w.st = at.st;
    return w;
  }
  const int lastOriginal = heldFd >= 0 ? -1 : int(parts.size()) - 1;
  const bool holdsGiven = heldFd >= 0;
  if (holdsGiven) rest.back().second = -2;  // the name given, in a held folder
  int hops = 0;
  while (!rest.empty()) {
    const auto [c, place] = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    const bool original = place == lastOriginal || place == -2;
    // The name's folder as spelled, walked whole: later names spelled in
    // it start from here.
    if (original && !key.empty()) remember_walk(key, at.held_fd(), at.spelled);
    if (c == "..") {
      // The parent of the folder reached, as the kernel takes it: a link
      // followed before it is not undone.
      const int fd = openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || !at.enter(fd, parent_of(at.real), join(at.spelled, ".."))) {
        w.err = errno;
        w.folderMissing = true;
        w.end = Entry{at.held_name(), at.real, join(at.spelled, "..")};
        add_rest(w.end, rest);
        if (original || w.given.abs.empty()) w.given = w.end;
        return w;
      }
      if (last) {
        w.end = folder_entry(at);
        w.end.spelled = at.spelled;
        if (original) w.given = w.end;
        w.found = true;
        w.st = at.st;
      }
      continue;
    }
    Entry here = entry_in(at, c);
    if (original) w.given = here;
    if (last) {
      // A descriptor name met at the end of the chain is that descriptor,
      // whatever its link says now.
      const int d = at.real.empty() ? -1 : detail::descriptor_in(at.real, c);
      if (d >= 0) {
        w.descriptor = d;
        w.end = here;
        return w;
      }
    }
    if (c.size() > NAME_MAX) {
      w.err = ENAMETOOLONG;
      w.end = here;
      add_rest(w.end, rest);
      return w;
    }
    const int fd = openat(at.fd, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      // Nothing there: the name a write makes; a folder on the way that is
      // missing or no folder is the probe's to report.
      w.end = here;
      add_rest(w.end, rest);
      w.folderMissing = !last;
      break;
    }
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
  if (!fullKey.empty() && w.found && w.fd >= 0 && S_ISDIR(w.st.st_mode) && w.refusal.empty())
    remember_walk(fullKey, hold(w.fd, w.st, w.end.real), w.end.spelled);
  return w;
}

std::string folder(const std::string& name, std::string* refusal) {
  const Walked w = walk(name);
  if (!w.refusal.empty()) {
    *refusal = w.refusal;
    return std::string();
  }
  if (w.err || !w.found || !S_ISDIR(w.st.st_mode)) {
    errno = w.err ? w.err : !w.found && !w.folderMissing ? ENOENT : ENOTDIR;
    if (w.folderMissing) errno = ENOENT;
    return std::string();
  }
  // The folder itself is held (its entry names it in its parent); a walk
  // that ended in a folder it stood in ("/", ".", a link to one) held it.
  const std::string held = w.fd >= 0 ? held_name(w.fd, w.st, w.end.real) : w.end.abs;
  if (held.empty()) return held;
  Entry inside{join(held, "x"), w.end.real.empty() ? std::string() : join(w.end.real, "x"), join(w.end.spelled, "x"),
               w.st.st_dev, w.st.st_ino};
  note_folder(inside);
  return held;
}

std::string held_name(int fd, const struct stat& st, const std::string& real) {
  const int held = hold(fd, st, real);
  return held < 0 ? std::string() : name_of(held);
}

bool is_held(const std::string& name) {
  size_t len = 0;
  return held_prefix(name, &len) >= 0;
}

void note_start_folder() {
  if (g_start_fd >= 0) return;
  // Its descriptor is all the walks need; its name, when getcwd gives one,
  // only tells whether it is one of the kernel's own folders.
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  char buf[PATH_MAX];
  const std::string real = getcwd(buf, sizeof buf) && buf[0] == '/' ? buf : "";
  const int mine = hold(fd, st, real);
  ::close(fd);
  if (mine < 0) return;
  std::lock_guard<std::mutex> hold(g_folders_lock);
  Held& h = g_held[mine];
  h.spelledKnown = true;
  h.spelled.clear();
  g_resolved[""] = name_of(mine);
  g_start_real = real;
  g_start_fd = mine;
}

std::string anchored(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  note_start_folder();
  if (g_start_fd < 0) return name;
  const std::string start = name_of(g_start_fd);
  if (name == ".") return start;
  return join(start, name.compare(0, 2, "./") == 0 ? name.substr(2) : name);
}

void note_folder(const Entry& entry) {
  const std::string held = detail::dir_of(entry.abs);
  size_t len = 0;
  const int fd = held_prefix(held, &len);
  if (fd < 0 || len != held.size()) return;
  const size_t slash = entry.spelled.rfind('/');
  const std::string spelled =
      slash == std::string::npos ? std::string() : entry.spelled.substr(0, slash == 0 ? 1 : slash);
  std::lock_guard<std::mutex> hold(g_folders_lock);
  g_resolved.emplace(spelled, held);
  Held& h = g_held[fd];
  if (!h.spelledKnown) {
    h.spelledKnown = true;
    h.spelled = spelled;
  }
}

std::string resolved_folder(const std::string& dir) {
  {
    // Spelled as a walk spells it: without "." and repeated '/'.
    std::string key = !dir.empty() && dir[0] == '/' ? "/" : "";
    for (const std::string& c : components(dir)) key = join(key, c);
    std::lock_guard<std::mutex> hold(g_folders_lock);
    const auto it = g_resolved.find(key);
    if (it != g_resolved.end()) return it->second;
  }
  return anchored(dir.empty() ? "." : dir);
}

std::string shown(const std::string& name) {
  size_t len = 0;
  const int fd = held_prefix(name, &len);
  if (fd < 0) return name;
  const std::string folder = spelling_of(fd);
  if (len == name.size()) return folder.empty() ? "." : folder;
  return join(folder, name.substr(len + 1));
}

std::string shown_text(const std::string& text) {
  // A child's message names them as it was given them (child_name).
  const std::string other = pid_prefix();
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("/proc/"); at != std::string::npos; at = text.find("/proc/", at + 1)) {
    size_t end = 0;
    int fd = held_prefix_at(text, at, kFdPrefix, &end);
    if (fd < 0) fd = held_prefix_at(text, at, other, &end);
    if (fd < 0) continue;
    out.append(text, from, at - from);
    // "/proc/self/fd/N/x" as shown() gives it; the start folder's own
    // entries lose the '/' after its name.
    std::string folder = shown(name_of(fd));
    if (end < text.size() && text[end] == '/' && folder == ".") {
      folder.clear();
      ++end;
    }
    out += folder;
    from = end;
    at = end - 1;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::string child_name(const std::string& name) {
  size_t len = 0;
  if (held_prefix(name, &len) < 0) return name;
  return pid_prefix() + name.substr(kFdPrefix.size());
}

void forget_walks() {
  std::lock_guard<std::mutex> hold(g_folders_lock);
  g_walked.clear();
  g_resolved.clear();
  for (auto& [fd, h] : g_held) h.spelledKnown = false;
  if (g_start_fd >= 0) {
    g_resolved[""] = name_of(g_start_fd);
    g_held[g_start_fd].spelledKnown = true;
    g_held[g_start_fd].spelled.clear();
  }
}

}  // namespace walking
}  // namespace outputs
