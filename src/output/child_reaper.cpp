#include "output/child_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#include "base/never_destroyed.h"
#include "output/cleanup_registry.h"
#include "output/stop_thread.h"

namespace reaper {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How many zombies none entered are left standing. A C library's child
// (system(), popen() then pclose(), fork() or posix_spawn() then waitpid())
// is none entered, and its library's wait may come at any time, however
// late a loaded machine lets it run: it finds its child unless this many
// younger zombies stand behind it. No age is asked: a child's wait is no
// surer to have come after any length of time.
constexpr size_t kStanding = 32;
// The least time between two looks at the children: SIGCHLD comes for each
// exit, and a look lists every child. Without the children files a look
// reads every process's stat file, so less often.
constexpr milliseconds kGap{20};
constexpr milliseconds kSlowGap{100};
// How soon the reaping is tried again when the creation hold was busy (a
// file or child being made, a commit copying): soon, as a script starting
// programs back to back holds it near half the time, a millisecond or so at
// each start, while its orphans' zombies stand beyond those left.
constexpr milliseconds kRetry{5};
// One more look a second after a look a SIGCHLD asked for, and again while
// children none entered run on: the kernel lists a parent's children a few
// at a time, and one leaving the list meanwhile (its owner reaping it) may
// make a look miss a zombie whose SIGCHLD was the last to come.
constexpr milliseconds kRecheck{1000};
// The children reaped whose reports are kept for a script's wait.
constexpr size_t kKept = 1024;

// Objects never destroyed: the stop thread runs on while the main thread's
// exit destroys the program's statics, and so may a thread of the script's
// waiting for a child.
template <class T>
T& lasting() {
  static NeverDestroyed<T> made;
  return *made;
}

// The stop thread's own state (step() runs there alone): the zombies none
// entered that stand, oldest first (in the order looks first saw them), and
// when to look again.
std::vector<pid_t>& g_standing = lasting<std::vector<pid_t>>();
bool g_look = false;  // a SIGCHLD came since the last look
Clock::time_point g_lastLook;
Clock::time_point g_retryAt;
Clock::time_point g_recheckAt;  // the epoch: none

// What was reaped, by pid, with the order it came in to forget the oldest
// first. Its lock is taken inside the creation hold (the reaper, add_child)
// and alone (a script's wait), never with another inside it.
struct Kept {
  Reaped reaped;
  uint64_t serial;
};
std::mutex g_keptLock;
std::unordered_map<pid_t, Kept>& g_kept = lasting<std::unordered_map<pid_t, Kept>>();
std::deque<std::pair<pid_t, uint64_t>>& g_keptOrder = lasting<std::deque<std::pair<pid_t, uint64_t>>>();
uint64_t g_serial = 0;

// The count of changes, and the waits for the next one. A leaf lock.
std::mutex g_changeLock;
std::condition_variable& g_changed = lasting<std::condition_variable>();
uint64_t g_changes = 0;
// The script's waits for any of several children in await_change() now.
std::atomic<int> g_waiting{0};

void note_change() {
  {
    std::lock_guard<std::mutex> hold(g_changeLock);
    ++g_changes;
  }
  g_changed.notify_all();
}

// Where the kernel is built with them, /proc/self/task/TID/children lists
// each thread's children; else every process's stat file is read.
bool children_files() {
  static const bool have = [] {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", int(gettid()));
    return access(path, R_OK) == 0;
  }();
  return have;
}

// A listing of the children under way: where they go, this process, and
// whether a thread's file could not be read.
struct Listing {
  std::vector<pid_t>* out;
  pid_t self;
  bool failed;
};

// Appends the numbers in file `path` (separated by spaces) to *out. False
// with errno when it cannot be opened.
bool read_numbers(const char* path, std::vector<pid_t>* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long n = 0;
  bool in = false;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        n = n * 10 + (buf[i] - '0');
        in = true;
      } else if (in) {
        out->push_back(pid_t(n));
        n = 0;
        in = false;
      }
    }
  }
  if (in) out->push_back(pid_t(n));
  ::close(fd);
  return true;
}

// For each thread (each_numbered, which lets nothing be thrown through it).
void task_children(pid_t tid, void* arg) noexcept {
  auto* l = static_cast<Listing*>(arg);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", int(tid));
  try {
    // A thread that has just exited has no file: its children are another
    // thread's by now, listed there.
    if (!read_numbers(path, l->out) && errno != ENOENT && errno != ESRCH) l->failed = true;
  } catch (const std::bad_alloc&) {
    l->failed = true;
  }
}

// For each process (each_numbered).
void child_by_stat(pid_t pid, void* arg) noexcept {
  auto* l = static_cast<Listing*>(arg);
  if (parent_of(pid, nullptr) != l->self) return;
  try {
    l->out->push_back(pid);
  } catch (const std::bad_alloc&) {
    l->failed = true;
  }
}

// True when child `pid` is a zombie still, none having reaped it.
bool still_exited(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && info.si_pid == pid;
}

// One look at the children: the zombies none entered that stood before
// and stand still keep their places, and each that has exited since joins
// them, the youngest. A child alive is a new process at its pid: what was
// reaped there before is forgotten. Another look is due a while on, unless
// this one was such a look and found no child none entered running.
void look(Clock::time_point now, bool recheck) {
  // No child has exited that no wait has taken (one call, and exact, where
  // listing the children reads a file for every thread): none stands, none
  // to look for, and no zombie a look may have missed.
  siginfo_t any;
  any.si_pid = 0;
  if (waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || any.si_pid == 0) {
    g_standing.clear();
    g_recheckAt = Clock::time_point();
    return;
  }
  std::vector<pid_t> kids;
  if (!children(&kids)) return;
  const std::vector<pid_t> entered = cleanup::entered_children();
  std::vector<pid_t> listed(kids);
  std::sort(listed.begin(), listed.end());
  // One no longer listed was taken by its owner's wait, unless the listing
  // missed it (the kernel lists a parent's children a few at a time), which
  // asking the kernel for it without taking it tells.
  size_t stand = 0;
  for (const pid_t pid : g_standing) {
    if (std::binary_search(entered.begin(), entered.end(), pid)) continue;
    if (std::binary_search(listed.begin(), listed.end(), pid) || still_exited(pid)) g_standing[stand++] = pid;
  }
  g_standing.resize(stand);
  // Zombies may stand long: looked up in a sorted copy, not one by one.
  std::vector<pid_t> known(g_standing);
  std::sort(known.begin(), known.end());
  bool running = false;
  for (const pid_t pid : kids) {
    if (std::binary_search(entered.begin(), entered.end(), pid) || std::binary_search(known.begin(), known.end(), pid))
      continue;
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) continue;
    if (info.si_pid == 0) {
      running = true;
      forget(pid);
      continue;
    }
    g_standing.push_back(pid);
  }
  g_recheckAt = running || !recheck ? now + kRecheck : Clock::time_point();
}

// Under the creation hold (cleanup::each_unentered): reaps child `pid`
// by its pid alone and keeps what it reported, with the lock held from
// before the wait, so that a script's wait that the kernel answered ECHILD
// meanwhile finds it kept.
void reap_one(pid_t pid, void*) {
  std::lock_guard<std::mutex> hold(g_keptLock);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  // The system call itself, which gives the child's resource use as wait4
  // does; the C library's waitid has no room for it.
  if (syscall(SYS_waitid, P_PID, id_t(pid), &info, WEXITED | WNOHANG | __WALL, &usage) != 0 || info.si_pid != pid)
    return;
  Kept k;
  k.reaped.code = info.si_code;
  k.reaped.status = info.si_status;
  k.reaped.uid = info.si_uid;
  k.reaped.usage = usage;
  k.serial = ++g_serial;
  try {
    g_kept[pid] = k;
    g_keptOrder.emplace_back(pid, k.serial);
  } catch (...) {
    g_kept.erase(pid);
    return;
  }
  while (g_keptOrder.size() > kKept) {
    const auto [old, serial] = g_keptOrder.front();
    g_keptOrder.pop_front();
    const auto it = g_kept.find(old);
    if (it != g_kept.end() && it->second.serial == serial) g_kept.erase(it);
  }
}

// Reaps the oldest zombies beyond those left standing, once no child is
// being started and not yet entered (the creation hold): one a hook has
// just started is entered by then, and left to its owner.
void reap_beyond(Clock::time_point now) {
  if (g_standing.size() <= kStanding) return;
  const auto over = long(g_standing.size() - kStanding);
  const std::vector<pid_t> pids(g_standing.begin(), g_standing.begin() + over);
  if (!cleanup::each_unentered(pids, reap_one, nullptr)) {
    g_retryAt = now + kRetry;
    return;
  }
  g_standing.erase(g_standing.begin(), g_standing.begin() + over);
}

}  // namespace

long step(bool child_signal) noexcept {
  try {
    const Clock::time_point now = Clock::now();
    if (child_signal) {
      note_change();
      g_look = true;
    }
    if (cleanup::ending()) {
      g_standing.clear();
      g_look = false;
      g_recheckAt = Clock::time_point();
      return -1;
    }
    const bool recheck = !g_look && g_recheckAt != Clock::time_point() && now >= g_recheckAt;
    const milliseconds gap = children_files() ? kGap : kSlowGap;
    if ((g_look || recheck) && now >= g_lastLook + gap) {
      g_look = false;
      g_lastLook = now;
      look(now, recheck);
    }
    if (now >= g_retryAt) reap_beyond(now);
    Clock::time_point next = Clock::time_point::max();
    if (g_look) next = std::min(next, g_lastLook + gap);
    // Beyond those left standing only while the creation hold was busy.
    if (g_standing.size() > kStanding) next = std::min(next, g_retryAt);
    if (g_recheckAt != Clock::time_point()) next = std::min(next, g_recheckAt);
    if (next == Clock::time_point::max()) return -1;
    const auto ms = std::chrono::ceil<milliseconds>(next - now).count();
    return ms < 1 ? 1 : long(ms);
  } catch (...) {
    // Out of memory: looked at again at the next signal.
    return -1;
  }
}

int Reaped::wait_status() const noexcept {
  if (code == CLD_EXITED) return (status & 0xff) << 8;
  return (status & 0x7f) | (code == CLD_DUMPED ? 0x80 : 0);
}

bool take(pid_t pid, bool keep, Reaped* out) noexcept {
  std::lock_guard<std::mutex> hold(g_keptLock);
  const auto it = g_kept.find(pid);
  if (it == g_kept.end()) return false;
  *out = it->second.reaped;
  if (!keep) g_kept.erase(it);
  return true;
}

void forget(pid_t pid) noexcept {
  std::lock_guard<std::mutex> hold(g_keptLock);
  g_kept.erase(pid);
}

uint64_t changes() noexcept {
  std::lock_guard<std::mutex> hold(g_changeLock);
  return g_changes;
}

bool signal_wanted() noexcept { return !g_look || g_waiting.load() > 0; }

void await_change(uint64_t seen) noexcept {
  const bool taken = sigismember(&blocked_signals(), SIGCHLD) == 1;
  struct Waiting {
    Waiting() { ++g_waiting; }
    ~Waiting() { --g_waiting; }
  } waiting;
  std::unique_lock<std::mutex> hold(g_changeLock);
  if (taken)
    g_changed.wait(hold, [seen] { return g_changes != seen; });
  else
    g_changed.wait_for(hold, milliseconds(10), [seen] { return g_changes != seen; });
}

pid_t parent_of(pid_t pid, char* state) noexcept {
  // Written by hand: no locale, no allocation.
  char path[40];
  char digits[16];
  int n = 0;
  for (unsigned v = unsigned(pid); v > 0 && n < 15; v /= 10) digits[n++] = char('0' + v % 10);
  std::memcpy(path, "/proc/", 6);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return 0;
  buf[got] = '\0';
  // The program's name, in parentheses, may hold any character: the state
  // letter and the numbers follow its last ')'.
  const char* end = strrchr(buf, ')');
  if (!end || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') return 0;
  if (state) *state = end[2];
  pid_t ppid = 0;
  for (const char* p = end + 4; *p >= '0' && *p <= '9'; p++) ppid = ppid * 10 + (*p - '0');
  return ppid;
}

bool children(std::vector<pid_t>* out, bool walk) {
  out->clear();
  Listing l{out, getpid(), false};
  if (!walk && children_files()) {
    if (cleanup::each_numbered("/proc/self/task", task_children, &l) && !l.failed) return true;
    out->clear();
  }
  return cleanup::each_numbered("/proc", child_by_stat, &l) && !l.failed;
}

}  // namespace reaper
