// The held folders, their names, the names handed out, the messages that
// name them and the room the descriptors take (see held_folders.h).
#include "output/held_folders.h"
#include "base/never_destroyed.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace outputs {
namespace held {

namespace {

// The prefix of every name of the run's through a held folder: the
// process's own view of its descriptors. It is spelled here alone.
constexpr std::string_view kPrefix = "/proc/self/fd/";
// That folder itself.
const char* fd_folder() {
  static const std::string folder(kPrefix.substr(0, kPrefix.size() - 1));
  return folder.c_str();
}

struct Held {
  struct stat st {};    // what it was when it was held
  std::string real;     // its absolute name as first found, or empty
  bool spelledKnown = false;
  std::string spelled;  // as the user's names spell it ("" the start folder)
  // The holds of it not given back (see let_go): a claim that fails gives
  // back its own, never those of the claims and outputs that share it.
  long uses = 0;
};

// Lock order: the output registry's lock may be held when this one is
// taken, never the reverse; nothing is called with it held but the
// descriptor calls of hold(), let_go() and the check of a held folder
// (checked()). Never destroyed: a thread may still print a message while
// the process exits.
NeverDestroyed<std::mutex> g_lock_store;
std::mutex& g_lock = *g_lock_store;
NeverDestroyed<std::unordered_map<int, Held>> g_held_store;
std::unordered_map<int, Held>& g_held = *g_held_store;
NeverDestroyed<std::map<std::pair<dev_t, ino_t>, int>> g_by_id_store;
std::map<std::pair<dev_t, ino_t>, int>& g_by_id = *g_by_id_store;
// The user's spellings of folders and the held folder each reached.
NeverDestroyed<std::unordered_map<std::string, int>> g_spellings_store;
std::unordered_map<std::string, int>& g_spellings = *g_spellings_store;
// Set before any thread starts, or by the first walk of a library test.
int g_start_fd = -1;
// See set_work_descriptors: set before any thread starts, read by the
// claims of any thread.
std::atomic<int> g_work{64};

// The one spelling of a folder that only differs in "." and repeated '/'.
std::string plain_folder(const std::string& dir) {
  std::string key = !dir.empty() && dir[0] == '/' ? "/" : "";
  for (size_t at = 0; at < dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    if (end > at && dir.compare(at, end - at, ".") != 0) key = join(key, dir.substr(at, end - at));
    at = end + 1;
  }
  return key;
}

// Raises the soft limit on open files to at least `want`, never past the
// hard limit. True when it is at least `want` now.
bool raise_limit(rlim_t want) {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want) return true;
  const rlim_t top = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
  if (top <= r.rlim_cur) return false;
  r.rlim_cur = top;
  return setrlimit(RLIMIT_NOFILE, &r) == 0 && top >= want;
}

// The soft limit now (RLIM_INFINITY as the largest number).
rlim_t soft_limit() {
  struct rlimit r;
  return getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : RLIM_INFINITY;
}

// How many descriptors the process has open now.
long open_descriptors() {
  DIR* d = opendir(fd_folder());
  if (!d) return -1;
  long n = -1;  // its own descriptor is listed too
  while (const struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The folder held as `fd` as it is now: its present absolute name, read from
// its descriptor and checked to reach it still. False with errno set.
bool present_folder(int fd, const struct stat& was, std::string* out) {
  // Read relative to the process's own descriptor folder, held open: the
  // kernel then resolves one name, not four.
  static const int fds = ::open(fd_folder(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  char text[PATH_MAX];
  const ssize_t n = fds >= 0 ? readlinkat(fds, std::to_string(fd).c_str(), text, sizeof text)
                             : readlink(name_of(fd).c_str(), text, sizeof text);
  if (n < 0) return false;
  if (size_t(n) >= sizeof text) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string buf(text, size_t(n));
  // A folder outside the process's root reads as something that is no
  // name; a removed one as "/old/name (deleted)", which only a look at that
  // name can tell from a folder of that very name.
  static constexpr std::string_view kDeleted = " (deleted)";
  struct stat now;
  if (buf.empty() || buf[0] != '/' ||
      (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
       (::stat(buf.c_str(), &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino))) {
    errno = ENOENT;
    return false;
  }
  *out = std::move(buf);
  return true;
}

// Held folder `fd` (its record `h`) checked to be that folder; where its
// descriptor was closed behind the run's back, found again (see usable())
// and put at the same number, so that every name of the run through it
// ("/proc/self/fd/N/...", in records and in calls under way alike) reaches
// it again. With g_lock held.
bool checked(int fd, const Held& h, std::string* why) {
  struct stat now;
  if (fstat(fd, &now) == 0 && now.st_dev == h.st.st_dev && now.st_ino == h.st.st_ino) return true;
  const bool start = fd == g_start_fd;
  // The working folder is the start folder for the whole run: a script's
  // os.chdir is refused.
  const char* name = start ? "." : h.real.empty() ? nullptr : h.real.c_str();
  const int again = name ? ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  const bool found =
      again >= 0 && fstat(again, &now) == 0 && now.st_dev == h.st.st_dev && now.st_ino == h.st.st_ino;
  bool placed = found && again == fd;
  if (found && !placed) {
    // The lowest free number from `fd` on: `fd` itself while it is free,
    // in one step that no other open can come between.
    const int at = fcntl(again, F_DUPFD_CLOEXEC, fd);
    placed = at == fd;
    if (at >= 0 && !placed) ::close(at);
  }
  if (again >= 0 && !(placed && again == fd)) ::close(again);
  if (placed) return true;
  if (why) {
    const std::string folder = start ? std::string("the working folder")
                                     : "folder " + (h.real.empty() ? name_of(fd) : h.real);
    *why = "the run's descriptor of " + folder + " was closed during the run, and " +
           (found ? "its number is another file's now" : "the folder has moved or gone since") +
           ": it is not found again";
  }
  errno = ESTALE;
  return false;
}

// The held folder whose name `name` starts with at `at` (see held_at), with
// `check` checked to be usable (-1 then, *lost set, where it is not).
int held_in(const std::string& name, size_t at, size_t* end, bool check, bool* lost) {
  *lost = false;
  if (name.compare(at, kPrefix.size(), kPrefix) != 0) return -1;
  size_t e = at + kPrefix.size();
  while (e < name.size() && name[e] >= '0' && name[e] <= '9') ++e;
  if (e == at + kPrefix.size() || e - at - kPrefix.size() > 9 || (e < name.size() && name[e] != '/')) return -1;
  const int fd = std::atoi(name.c_str() + at + kPrefix.size());
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  if (it == g_held.end()) return -1;
  if (check && !checked(fd, it->second, nullptr)) {
    *lost = true;
    return -1;
  }
  *end = e;
  return fd;
}

// split(), with *lost set for a name whose held folder is not usable.
int split_held(const std::string& name, std::string* rest, bool* lost) {
  size_t end = 0;
  const int fd = held_in(name, 0, &end, true, lost);
  if (fd < 0) return -1;
  rest->assign(end < name.size() ? name.substr(end + 1) : std::string());
  return fd;
}

// How messages name held folder `fd`: as the user spelled it while that
// spelling still reaches it, else by its present absolute name, else by its
// absolute name as first found, else by the run's own name of it.
std::string shown_folder(int fd) {
  Held h;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_held.find(fd);
    if (it == g_held.end()) return name_of(fd);
    h = it->second;
  }
  struct stat now;
  // The start folder is the working folder: it is "" whatever its name.
  if (h.spelledKnown && (fd == g_start_fd ||
                         (::stat(h.spelled.c_str(), &now) == 0 && now.st_dev == h.st.st_dev &&
                          now.st_ino == h.st.st_ino)))
    return h.spelled;
  std::string present;
  if (present_folder(fd, h.st, &present)) return present;
  return h.real.empty() ? name_of(fd) : h.real;
}

}  // namespace

int hold(int fd, const struct stat& st, const std::string& real) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_by_id.find({st.st_dev, st.st_ino});
  if (it != g_by_id.end()) {
    const int mine = it->second;
    struct stat now;
    if (fstat(mine, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      // Closed behind the run's back: `fd` is the folder, put at its number
      // while that is free (see checked()).
      const int at = fcntl(fd, F_DUPFD_CLOEXEC, mine);
      if (at != mine) {
        if (at >= 0) ::close(at);
        errno = ESTALE;
        return -1;
      }
    }
    ++g_held[mine].uses;
    return mine;
  }
  // Above the descriptors a shell hands a program (0-9) and those the run's
  // own code may expect low. A full table, or a limit below 10 (EINVAL), is
  // first met by raising the soft limit toward the hard one.
  int mine = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (mine < 0 && (errno == EMFILE || errno == EINVAL)) {
    const rlim_t now = soft_limit();
    if (now != RLIM_INFINITY && raise_limit(std::max<rlim_t>(now * 2, 64))) mine = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  }
  if (mine < 0) {
    if (errno == EINVAL) errno = EMFILE;
    return -1;
  }
  Held& h = g_held[mine];
  h.st = st;
  h.real = real;
  h.uses = 1;
  g_by_id[{st.st_dev, st.st_ino}] = mine;
  return mine;
}

bool hold_again(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  if (it == g_held.end()) return false;
  ++it->second.uses;
  return true;
}

void let_go(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  if (it == g_held.end() || fd == g_start_fd || --it->second.uses > 0) return;
  // Forgotten before it is closed, under the lock: no lookup finds the
  // number once another open may be given it.
  g_by_id.erase({it->second.st.st_dev, it->second.st.st_ino});
  for (auto s = g_spellings.begin(); s != g_spellings.end();) s = s->second == fd ? g_spellings.erase(s) : std::next(s);
  g_held.erase(it);
  ::close(fd);
}

bool held_stat(int fd, struct stat* st, std::string* real) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  if (it == g_held.end()) return false;
  *st = it->second.st;
  if (real) *real = it->second.real;
  return true;
}

std::vector<int> descriptors() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<int> out;
  out.reserve(g_held.size());
  for (const auto& [fd, h] : g_held) out.push_back(fd);
  return out;
}

bool is_descriptor(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_held.count(fd) != 0;
}

bool usable(int fd, std::string* why) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  return it == g_held.end() || checked(fd, it->second, why);
}

bool is_folder(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fd >= 0 && held_stat(fd, &st) && st.st_dev == dev && st.st_ino == ino;
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string name_of(int fd) { return std::string(kPrefix) + std::to_string(fd); }

std::string name_in(int fd, const std::string& rest) {
  return rest.empty() ? name_of(fd) : name_of(fd) + "/" + rest;
}

int held_at(const std::string& name, size_t at, size_t* end) {
  bool lost;
  return held_in(name, at, end, false, &lost);
}

int split(const std::string& name, std::string* rest) {
  bool lost;
  return split_held(name, rest, &lost);
}

bool is_held(const std::string& name) {
  size_t end = 0;
  return held_at(name, 0, &end) >= 0;
}

// A name in a held folder that is not usable is never looked up by its
// name: "/proc/self/fd/N" leads to whatever has that number now.
int open(const std::string& name, int flags, mode_t mode) {
  std::string rest;
  bool lost;
  const int fd = split_held(name, &rest, &lost);
  if (lost) return -1;
  if (fd < 0) return ::open(name.c_str(), flags, mode);
  return ::openat(fd, rest.empty() ? "." : rest.c_str(), flags, mode);
}

int lstat(const std::string& name, struct stat* st) {
  std::string rest;
  bool lost;
  const int fd = split_held(name, &rest, &lost);
  if (lost) return -1;
  if (fd < 0) return ::lstat(name.c_str(), st);
  return rest.empty() ? fstat(fd, st) : fstatat(fd, rest.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int stat(const std::string& name, struct stat* st) {
  std::string rest;
  bool lost;
  const int fd = split_held(name, &rest, &lost);
  if (lost) return -1;
  if (fd < 0) return ::stat(name.c_str(), st);
  return rest.empty() ? fstat(fd, st) : fstatat(fd, rest.c_str(), st, 0);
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
  std::lock_guard<std::mutex> hold(g_lock);
  Held& h = g_held[mine];
  h.spelledKnown = true;
  h.spelled.clear();
  g_spellings[""] = mine;
  g_start_fd = mine;
}

int start_folder(std::string* why) {
  note_start_folder();
  return g_start_fd >= 0 && usable(g_start_fd, why) ? g_start_fd : -1;
}

std::string anchored(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  // A start folder not found again leaves the name as it is: the working
  // folder is the start folder.
  const int start = start_folder();
  if (start < 0) return name;
  if (name == ".") return name_of(start);
  return name_in(start, name.compare(0, 2, "./") == 0 ? name.substr(2) : name);
}

void note_spelling(int fd, const std::string& spelled) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto it = g_held.find(fd);
  if (it == g_held.end()) return;
  g_spellings.emplace(plain_folder(spelled), fd);
  if (!it->second.spelledKnown) {
    it->second.spelledKnown = true;
    it->second.spelled = spelled;
  }
}

std::string resolved(const std::string& dir) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_spellings.find(plain_folder(dir));
    if (it != g_spellings.end()) return name_of(it->second);
  }
  return anchored(dir.empty() ? "." : dir);
}

void forget_spellings() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_spellings.clear();
  for (auto& [fd, h] : g_held) h.spelledKnown = false;
  if (g_start_fd >= 0) {
    g_spellings[""] = g_start_fd;
    g_held[g_start_fd].spelledKnown = true;
    g_held[g_start_fd].spelled.clear();
  }
}

std::string present(const std::string& name) {
  std::string rest;
  const int fd = split(name, &rest);
  if (fd < 0) return name;
  struct stat was;
  std::string folder;
  if (!held_stat(fd, &was) || !present_folder(fd, was, &folder)) return std::string();
  std::string out = rest.empty() ? folder : join(folder, rest);
  if (out.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return std::string();
  }
  return out;
}

std::string reached_from(const std::string& name, const std::string& dir) {
  const size_t slash = name.rfind('/');
  const std::string out = join(dir, slash == std::string::npos ? name : name.substr(slash + 1));
  // Only the very file: a folder of that spelling may be another one by
  // now (moved, or a link changed), and a file of the same last name there
  // is not the run's.
  struct stat want, got;
  if (out.size() >= PATH_MAX || lstat(name, &want) != 0 || ::lstat(out.c_str(), &got) != 0 ||
      got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    errno = ENAMETOOLONG;
    return std::string();
  }
  return out;
}

std::string reached_as_spelled(const std::string& name) {
  std::string rest;
  const int fd = split(name, &rest);
  std::string spelled;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = fd < 0 ? g_held.end() : g_held.find(fd);
    if (it == g_held.end() || !it->second.spelledKnown) {
      errno = ENAMETOOLONG;
      return std::string();
    }
    spelled = it->second.spelled;
  }
  const size_t slash = rest.rfind('/');
  return reached_from(name, slash == std::string::npos ? spelled : join(spelled, rest.substr(0, slash)));
}

std::string shown(const std::string& name) {
  size_t end = 0;
  const int fd = held_at(name, 0, &end);
  if (fd < 0) return name;
  const std::string folder = shown_folder(fd);
  if (end == name.size()) return folder.empty() ? "." : folder;
  return join(folder, name.substr(end + 1));
}

std::string shown_text(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
    size_t end = 0;
    const int fd = held_at(text, at, &end);
    if (fd < 0) continue;
    out.append(text, from, at - from);
    // The start folder's own entries lose the '/' after its name.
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

namespace {

// The standard error stream's writes, each with the held folders' names
// given as shown_text gives them. A message that cannot be rewritten (no
// memory left to do it) goes out as it is.
ssize_t write_shown(void*, const char* buf, size_t size) {
  std::string text;
  const char* out = buf;
  size_t len = size;
  try {
    text = shown_text(std::string(buf, size));
    out = text.data();
    len = text.size();
  } catch (...) {
  }
  for (size_t done = 0; done < len;) {
    const ssize_t w = ::write(STDERR_FILENO, out + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? ssize_t(size) : -1;
    done += size_t(w);
  }
  return ssize_t(size);
}

}  // namespace

// Set once, with stderr, before any thread starts.
FILE* g_plain_stderr = nullptr;

void show_on_stderr() {
  static bool installed = false;
  if (installed) return;
  FILE* f = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_shown, nullptr, nullptr});
  if (!f) return;
  // Unbuffered as the stream it replaces: each call's text is written at
  // once and whole (a name is never split between two writes), and nothing
  // is left in a buffer when a failing run ends the process at once.
  setvbuf(f, nullptr, _IONBF, 0);
  std::fflush(stderr);
  g_plain_stderr = stderr;
  stderr = f;
  installed = true;
}

FILE* plain_stderr() { return g_plain_stderr; }

void set_work_descriptors(int work) { g_work = work; }

int make_room(int outputs, int held_elsewhere) {
  const rlim_t soft = soft_limit();
  size_t heldNow;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    heldNow = g_held.size() + size_t(held_elsewhere);
  }
  // The cheap count first: only near the limit are the open descriptors
  // counted (each one a claim's walk may have left is the run's to count).
  const rlim_t rough = rlim_t(heldNow) + rlim_t(outputs) + rlim_t(g_work) + 16;
  if (soft == RLIM_INFINITY || rough * 2 <= soft) return 0;
  const long open = open_descriptors();
  const rlim_t need = rlim_t(std::max<long>(open, long(heldNow))) + rlim_t(outputs) + rlim_t(g_work);
  if (need <= soft) return 0;
  // Raised with room to spare, so that a run claiming many outputs one by
  // one raises it a few times, not at every claim.
  if (raise_limit(std::max(need, soft * 2)) || raise_limit(need)) return 0;
  return EMFILE;
}

long open_limit() { return long(std::min<rlim_t>(soft_limit(), LONG_MAX)); }

bool proc_mounted() {
  struct statfs fs;
  return statfs(fd_folder(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace held
}  // namespace outputs
