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
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/output_registry.h"

namespace outputs {
namespace walking {

namespace {

// The folder the process started in: a descriptor (the walks start there)
// and its name (absolute names are built on it). Set before any thread
// starts; unset in a library test, which then walks from "." as it is.
int g_start_fd = -1;
std::string& g_start_dir = *new std::string;

// Folder spellings met by walks and what they resolved to, both ways.
std::mutex& g_folders_lock = *new std::mutex;
std::unordered_map<std::string, std::string>& g_resolved = *new std::unordered_map<std::string, std::string>;
std::unordered_map<std::string, std::string>& g_spelled = *new std::unordered_map<std::string, std::string>;

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string parent_of(const std::string& abs) {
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

// A folder the walk stands in: an O_PATH descriptor of it, its absolute
// name, its spelling, and what it is.
struct Folder {
  int fd = -1;
  std::string abs;
  std::string spelled;
  struct stat st {};

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  // Stands in `next` (a descriptor of a folder, taken) from now on.
  bool enter(int next, std::string nextAbs, std::string nextSpelled) {
    if (fd >= 0) ::close(fd);
    fd = next;
    abs = std::move(nextAbs);
    spelled = std::move(nextSpelled);
    return fstat(fd, &st) == 0;
  }
};

bool start_at_root(Folder& at) {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 && at.enter(fd, "/", "/");
}

bool start_at_start(Folder& at) {
  const int fd = g_start_fd >= 0 ? fcntl(g_start_fd, F_DUPFD_CLOEXEC, 0)
                                 : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string abs = g_start_dir;
  if (abs.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) abs = buf;
  }
  return at.enter(fd, abs, "");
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

Entry entry_in(const Folder& at, const std::string& name) {
  return Entry{at.abs == "/" ? "/" + name : at.abs + "/" + name, join(at.spelled, name), at.st.st_dev, at.st.st_ino};
}

// The rest of a path that could not be walked, joined to `e`: the name a
// write would meet there.
void add_rest(Entry& e, const std::deque<std::pair<std::string, bool>>& rest) {
  for (const auto& [name, original] : rest) {
    e.abs = join(e.abs, name);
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
  if (name.empty() || !(name[0] == '/' ? start_at_root(at) : start_at_start(at))) {
    w.err = name.empty() ? ENOENT : errno;
    w.folderMissing = true;
    w.given = w.end = Entry{anchored(name), name};
    return w;
  }
  // Each component, and whether it is the last of the name given (its
  // entry is the one the name itself reaches).
  std::deque<std::pair<std::string, bool>> rest;
  for (const std::string& c : components(name)) rest.emplace_back(c, false);
  if (rest.empty()) {
    // "/" or ".": the folder itself.
    w.given = w.end = Entry{at.abs, name, at.st.st_dev, at.st.st_ino};
    w.found = true;
    w.st = at.st;
    return w;
  }
  rest.back().second = true;
  int hops = 0;
  while (!rest.empty()) {
    const auto [c, original] = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (c == "..") {
      // The parent of the folder reached, as the kernel takes it: a link
      // followed before it is not undone.
      const int fd = openat(at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || !at.enter(fd, parent_of(at.abs), join(at.spelled, ".."))) {
        w.err = errno;
        w.folderMissing = true;
        w.end = Entry{at.abs, join(at.spelled, "..")};
        add_rest(w.end, rest);
        if (original || w.given.abs.empty()) w.given = w.end;
        return w;
      }
      if (last) {
        w.end = Entry{at.abs, at.spelled, at.st.st_dev, at.st.st_ino};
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
      const int d = detail::descriptor_in(at.abs, c);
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
      const char* top = kernel_top(at.abs);
      const bool own = top && at.abs == "/proc" && (c == "self" || c == "thread-self");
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
      for (auto it = more.rbegin(); it != more.rend(); ++it) rest.emplace_front(*it, false);
      // A relative text goes on from the link's own folder.
      if (text[0] == '/' && !start_at_root(at)) {
        w.err = errno;
        return w;
      }
      if (rest.empty()) {
        // A link to "/" or ".": the folder itself.
        w.end = Entry{at.abs, at.spelled, at.st.st_dev, at.st.st_ino};
        w.found = true;
        w.st = at.st;
        return w;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && !last) {
      at.enter(fd, here.abs, here.spelled);
      continue;
    }
    if (!last) {
      // A file where a folder was named: the probe says ENOTDIR.
      ::close(fd);
      w.end = here;
      add_rest(w.end, rest);
      w.folderMissing = true;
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
  const char* top = kernel_top(detail::dir_of(w.end.abs));
  if (!top && w.found && S_ISDIR(w.st.st_mode)) top = kernel_top(w.end.abs);
  if (top && w.descriptor < 0 && w.refusal.empty()) w.refusal = kernel_names(top), w.kernel = true;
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
  note_folder(Entry{join(w.end.abs, "x"), join(w.end.spelled, "x")});
  return w.end.abs;
}

void note_start_folder() {
  if (g_start_fd >= 0) return;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return;
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  g_start_dir = buf;
  g_start_fd = fd;
}

std::string anchored(const std::string& name) {
  if (g_start_fd < 0 || name.empty() || name[0] == '/') return name;
  if (name == ".") return g_start_dir;
  return join(g_start_dir, name.compare(0, 2, "./") == 0 ? name.substr(2) : name);
}

void note_folder(const Entry& entry) {
  const std::string abs = detail::dir_of(entry.abs);
  const size_t slash = entry.spelled.rfind('/');
  const std::string spelled =
      slash == std::string::npos ? std::string() : entry.spelled.substr(0, slash == 0 ? 1 : slash);
  std::lock_guard<std::mutex> hold(g_folders_lock);
  g_resolved.emplace(spelled, abs);
  g_spelled.emplace(abs, spelled);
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
  if (g_start_fd < 0) return dir;
  return anchored(dir.empty() ? "." : dir);
}

std::string shown(const std::string& name) {
  if (name.empty() || name[0] != '/') return name;
  const std::string dir = detail::dir_of(name);
  std::lock_guard<std::mutex> hold(g_folders_lock);
  const auto it = g_spelled.find(dir);
  if (it == g_spelled.end()) return name;
  return join(it->second, detail::base_of(name));
}

}  // namespace walking
}  // namespace outputs
