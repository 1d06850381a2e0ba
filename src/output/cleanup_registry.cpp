#include "output/cleanup_registry.h"
#include "base/id_set.h"
#include "base/signal_table.h"
#include "output/child_reaper.h"
#include "output/run_phase.h"
#include "output/stop_thread.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chunk_table.h"
#include "base/monotonic_ms.h"

extern char** environ;

namespace cleanup {

void unlink_regular(const char* path) noexcept;

namespace {

// Slot states. Only add() takes a free slot (under the mutex); the other
// transitions are compare-and-swap on the slot alone, so remove_all needs no
// lock and never races a drop() into a freed path.
enum : int { kFree = 0, kBusy = 1, kActive = 2, kRemoved = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uint32_t> generation{0};
  int kind = kFile;
  bool made = false;  // created exclusively by this run (add_made)
  // Scratch (mark_scratch): the file made there, by device and inode, goes
  // at the end of any run. Set and read under the mutex.
  bool scratch = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int nextFree = -1;  // the free list, under the mutex
  char* path = nullptr;
};

// A crash's removal reads the slots without the mutex.
using Slots = ChunkTable<Slot, 256, 1024>;
constexpr int kChunkSize = int(Slots::kChunk);
constexpr int kSlots = int(Slots::kCapacity);
Slots g_slots;
std::mutex g_mutex;
// Under g_mutex: the slots given back, last in first out, then the slots
// never used (from g_unused on); and the held slots by path. A run that
// makes a file per shard registers and drops hundreds of thousands of paths,
// so neither add() nor a lookup by path may walk the slots.
int g_free = -1;
int g_unused = 0;
std::unordered_multimap<std::string_view, int> g_byPath;

Slot* slot_at(int i) { return g_slots.at(size_t(i)); }

// Under g_mutex: forgets slot i's path and puts the slot on the free list.
void release(int i, Slot* s) {
  auto range = g_byPath.equal_range(std::string_view(s->path));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == i) {
      g_byPath.erase(it);
      break;
    }
  }
  free(s->path);
  s->path = nullptr;
  s->nextFree = g_free;
  g_free = i;
  s->state.store(kFree, std::memory_order_release);
}

// Removes everything in the folder open at `fd`, and closes it. An entry is
// unlinked by its name in that folder; when it is a folder, it is opened
// from there without following a link, emptied the same way and removed.
// Entries a child of the run adds meanwhile are looked for again, a few
// times at most; what cannot be removed (a folder the script made
// unwritable) is left.
void empty_folder(int fd) noexcept {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  for (int pass = 0; pass < 4; pass++) {
    bool removed = false;
    rewinddir(dir);
    while (struct dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (::unlinkat(fd, name, 0) == 0) {
        removed = true;
        continue;
      }
      if (errno != EISDIR) continue;
      const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      empty_folder(sub);
      if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
    }
    if (!removed) break;
  }
  closedir(dir);
}

// Removes folder `path` with everything in it (see empty_folder), while it
// is still the folder `was` describes when that is given: a folder put at
// the name since, or a link there, is someone else's and stays.
void remove_folder(const char* path, const struct stat* was) noexcept {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat now;
  if (was && (fstat(fd, &now) != 0 || now.st_dev != was->st_dev || now.st_ino != was->st_ino)) {
    ::close(fd);
    return;
  }
  empty_folder(fd);
  ::rmdir(path);
}

// The names the run made in each folder (made_in), and how many files
// each folder has being made right now. A lock of its own, taken last:
// inside a Creating, under the output type's lock, and never while waiting
// for another; made_in waits on `g_madeDone` only for a creation under way,
// which takes no lock before it ends.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
};
struct FolderIdHash {
  size_t operator()(const FolderId& f) const { return std::hash<uint64_t>()(uint64_t(f.ino) * 31 + uint64_t(f.dev)); }
};
std::mutex g_madeLock;
std::condition_variable g_madeDone;
std::unordered_map<FolderId, std::unordered_set<std::string>, FolderIdHash> g_made;
std::unordered_map<FolderId, int, FolderIdHash> g_making;

void note_made(const struct stat& folder, const std::string& base) {
  std::lock_guard<std::mutex> lock(g_madeLock);
  g_made[{folder.st_dev, folder.st_ino}].insert(base);
}

// The identity of the folder `path` lies in.
bool folder_of(const std::string& path, struct stat* st) {
  const size_t slash = path.rfind('/');
  return ::stat(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash).c_str(), st) == 0;
}

// Taken by every Creating and, for good, by stop_creating() and
// end_creating(); the
// reaper's lock of what it reaped (child_reaper.cpp) is taken inside it,
// never the reverse.
std::recursive_mutex g_create;
// Creatings this thread holds (a nested one must not wait for the stop).
thread_local int t_creating = 0;

// A child process of the run. Its pidfd names that process alone: a pid
// the system has given again once the child was reaped is never signalled
// through it.
//
// While the run ends its children (end_children), the same entries hold
// every process of their trees, the members: the children entered, the
// other children of the driver (adopted ones among them), and each
// descendant found under them, held by its pidfd from the moment it is
// found.
struct Child {
  pid_t pid = 0;
  int pidfd = -1;  // -1: none could be had (descriptors exhausted): the pid alone
  // Started as the leader of a process group of its own (run_shell), or
  // found leading one when the run ends it: the group is ended with it.
  bool group = false;
  // Found under one of the run's children when it is ended: left to its
  // parent to reap.
  bool descendant = false;
  bool stopped = false;  // stopped by end_children, which continues it
  bool ended = false;
};
// Running children (under g_mutex).
std::vector<Child> g_children;

int pidfd_of(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

int send_signal(const Child& c, int sig) {
  if (c.pidfd < 0) return kill(c.pid, sig);
  return int(syscall(SYS_pidfd_send_signal, c.pidfd, sig, nullptr, 0));
}

// waitid() for child `c` with `options` (WEXITED and more): 1 when it has
// ended (reaped by this call unless WNOWAIT), 0 while it runs, -1 with
// ECHILD once someone has reaped it.
int wait_child(const Child& c, int options) {
  siginfo_t info;
  info.si_pid = 0;
  const int rc = c.pidfd >= 0 ? waitid(idtype_t(P_PIDFD), id_t(c.pidfd), &info, options)
                              : waitid(P_PID, id_t(c.pid), &info, options);
  if (rc != 0) return -1;
  return info.si_pid != 0 ? 1 : 0;
}

// True when child `c` leads a process group (a script's child started in a
// session of its own). Asked of its pid, and trusted only while the child
// is still unreaped: only then can that pid not be another process's.
bool leads_group(const Child& c) { return getpgid(c.pid) == c.pid && send_signal(c, 0) == 0; }

// The state letter and the parent's pid in a /proc stat file (`path`, of a
// process or a thread). False once it is gone.
bool read_stat(const char* path, char* state, pid_t* ppid) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The program's name, in parentheses, may hold any character: what
  // follows its last ')' are the numbers.
  const char* name_end = strrchr(buf, ')');
  if (!name_end || name_end[1] != ' ' || name_end[2] == '\0') return false;
  *state = name_end[2];
  *ppid = pid_t(strtol(name_end + 3, nullptr, 10));
  return true;
}

// True once the process `m` holds has ended (a zombie included); for a
// child without a pidfd, its pid is asked.
bool has_exited(const Child& m) {
  if (m.pidfd < 0) return kill(m.pid, 0) != 0;
  struct pollfd p = {m.pidfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// True when every thread of member `m` is stopped, or it has ended: it
// starts no process any more, and the processes /proc lists under it are
// all it has.
bool shows_stopped(const Child& m) {
  if (has_exited(m)) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", int(m.pid));
  DIR* dir = opendir(path);
  if (!dir) return true;
  bool stopped = true;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char stat_path[384];
    snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/stat", int(m.pid), e->d_name);
    char state = 0;
    pid_t ppid = 0;
    if (read_stat(stat_path, &state, &ppid) && state != 'T' && state != 't' && state != 'Z' && state != 'X') {
      stopped = false;
      break;
    }
  }
  closedir(dir);
  return stopped;
}

int member_of(const std::vector<Child>& members, pid_t pid) {
  for (size_t k = 0; k < members.size(); k++)
    if (members[k].pid == pid) return int(k);
  return -1;
}

// One look at every process: each whose parent is a member or this
// process, and that is none yet, joins the members and is stopped; a child
// of this process (one no caller entered: a process adopted as the
// subreaper, a fork the hooks did not see) joins as a child, reaped once
// ended, and one that has exited already is left as it is. (The children a
// kernel lists per thread, /proc/PID/task/TID/children, exist only where it
// is built with them; the parent in every process's stat file is there on
// all.) A process found is held by a pidfd first, then asked again for its
// parent, and kept only while both it and that parent still run: the pid
// read was then its, and it is that member's child. True when any joined.
bool take_new_members(std::vector<Child>& members) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const pid_t self = getpid();
  bool joined = false;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long n = strtol(e->d_name, &end, 10);
    if (n <= 0 || *end != '\0') continue;
    const pid_t pid = pid_t(n);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char state = 0;
    pid_t ppid = 0;
    if (!read_stat(path, &state, &ppid)) continue;
    const bool mine = ppid == self;
    const int parent = mine ? -1 : member_of(members, ppid);
    if ((!mine && parent < 0) || (mine && (state == 'Z' || state == 'X')) || member_of(members, pid) >= 0) continue;
    Child m;
    m.pid = pid;
    m.descendant = !mine;
    m.pidfd = pidfd_of(pid);
    if (m.pidfd < 0) continue;  // gone already, or no descriptor left: not held, so not stopped
    // A child of this process is its own until reaped: no other process can
    // have its pid meanwhile, and it is asked whether it has exited since.
    if (!read_stat(path, &state, &ppid) || send_signal(m, 0) != 0 ||
        (mine ? ppid != self || state == 'Z' || state == 'X'
              : ppid != members[size_t(parent)].pid || send_signal(members[size_t(parent)], 0) != 0)) {
      ::close(m.pidfd);
      continue;
    }
    try {
      members.push_back(m);
    } catch (const std::bad_alloc&) {
      ::close(m.pidfd);
      continue;
    }
    Child& added = members.back();
    added.stopped = send_signal(added, SIGSTOP) == 0;
    joined = true;
  }
  closedir(proc);
  return joined;
}

// The milliseconds left until `deadline` (monotonic_ms()).
long ms_left(int64_t deadline) { return long(deadline - monotonic_ms()); }

// Stops every process of the trees of `members` (the run's children
// entered, the first entries) and of the other children of this process,
// and enters it: each is stopped as it is found, so none starts another
// unseen, and the look is repeated until it finds no new one once all of
// them show stopped. A process whose parent exits meanwhile is this
// process's child then (adopt_descendants), found as one if not before. A
// member that will not show stopped (in a call the kernel does not
// interrupt for a stop) holds this up for a second at most.
void stop_trees(std::vector<Child>& members) {
  for (Child& m : members) m.stopped = send_signal(m, SIGSTOP) == 0;
  const int64_t deadline = monotonic_ms() + 1000;
  bool settled = false;
  for (;;) {
    const bool joined = take_new_members(members);
    if ((!joined && settled) || ms_left(deadline) <= 0) break;
    if (joined) {
      settled = false;
      continue;
    }
    // Nothing new: once every member shows stopped, a look that finds
    // nothing closes the trees.
    for (;;) {
      bool all = true;
      for (const Child& m : members) all = all && (!m.stopped || shows_stopped(m));
      if (all || ms_left(deadline) <= 0) break;
      struct timespec one_ms = {0, 1000000};
      nanosleep(&one_ms, nullptr);
    }
    settled = true;
  }
}

// Another thread on its way out (a failing task, the end of a run) must not
// overtake the signal path: the process ends with the signal's status.
void wait_if_stopping() noexcept {
  pid_t stopper = 0;
  {
    run_phase::Locked s;
    stopper = s->stopper;
  }
  if (stopper != 0 && stopper != gettid()) await_run_end();
}

bool creations_over() noexcept {
  run_phase::Locked s;
  return run_phase::creations_over(s->phase);
}

void remove_entries(bool signal_safe) noexcept;

}  // namespace

void adopt_descendants() noexcept { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void end_children() noexcept {
  // Taken over for good: the run is ending, no child starts from now on (a
  // start is made and entered inside a Creating), and an owner reaping its
  // child meanwhile finds no entry to drop, so no descriptor used here is
  // closed under it.
  std::vector<Child> tree;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    tree.swap(g_children);
  }
  // With none entered there may still be children no caller entered: a
  // shell's background job adopted once `subprocess.run` of the shell has
  // reaped it. stop_trees() finds them.
  // The stop thread lets a second stop signal end the process at once; not
  // while the trees are stopped, which would stay so for good.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked_signals(), &before);
  stop_trees(tree);
  if (tree.empty()) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  for (Child& c : tree) {
    if (!c.descendant) c.group = c.group || leads_group(c);
    send_signal(c, SIGTERM);
    if (c.group) kill(-c.pid, SIGTERM);
  }
  for (const Child& c : tree) {
    if (c.stopped) send_signal(c, SIGCONT);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // One grace for all. A child's own owner may reap it first (the script
  // waiting for it, the thread that runs the command): both end it.
  for (int tick = 0; tick < 200; tick++) {
    bool running = false;
    for (Child& c : tree) {
      if (c.ended) continue;
      if (c.descendant ? has_exited(c) : wait_child(c, WEXITED | WNOHANG) != 0)
        c.ended = true;
      else
        running = true;
    }
    if (!running) break;
    struct timespec ten_ms = {0, 10000000};
    nanosleep(&ten_ms, nullptr);
  }
  for (const Child& c : tree) {
    if (!c.ended) send_signal(c, SIGKILL);
    if (c.group) kill(-c.pid, SIGKILL);  // what is left of a pipeline after its shell ended
  }
  // None of them runs on once the driver has exited: the run's children
  // are reaped, the others seen to end (a second at most for them all).
  const int64_t deadline = monotonic_ms() + 1000;
  for (const Child& c : tree) {
    if (c.ended) continue;
    if (!c.descendant) {
      wait_child(c, WEXITED);
      continue;
    }
    const long left_ms = ms_left(deadline);
    struct pollfd p = {c.pidfd, POLLIN, 0};
    if (left_ms > 0) poll(&p, 1, int(left_ms));
  }
  for (const Child& c : tree) {
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
}

bool each_numbered(const char* path, void (*fn)(pid_t, void*), void* arg) noexcept {
  const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  char buf[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, folder, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      pid_t number = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; c++) number = number * 10 + (*c - '0');
      if (*c == '\0' && number > 0) fn(number, arg);
    }
  }
  ::close(folder);
  return true;
}

namespace {

// The processes under the driver found by kill_children_after_crash: the
// driver itself and every descendant killed so far, however many.
struct Members {
  IdSet killed;
  pid_t self = 0;
  bool joined = false;
};
Members g_members;

// A live process whose parent is the driver or one killed already is
// killed at once, with its process group when it leads one (a pipeline's
// members left to it). A zombie is passed over: it runs nothing, and its
// pid stays its own until its parent reaps it.
void kill_member(pid_t p, void* arg) {
  Members& m = *static_cast<Members*>(arg);
  if (p == m.self) return;
  char state = 0;
  const pid_t parent = reaper::parent_of(p, &state);
  if (parent == 0 || state == 'Z' || state == 'X') return;
  if (parent != m.self && !m.killed.has(parent)) return;
  if (getpgid(p) == p) kill(-p, SIGKILL);
  kill(p, SIGKILL);
  if (m.killed.add(p)) m.joined = true;
}

long ms_from(int64_t start) { return long(monotonic_ms() - start); }

}  // namespace

void kill_children_after_crash() noexcept {
  Members& m = g_members;
  m.killed.clear();
  m.self = getpid();
  const int64_t start = monotonic_ms();
  // Each walk kills what it finds; the children of a process killed before
  // the walk reached them are found by their parent, and those a killed
  // process leaves behind as it dies are the driver's then (its
  // subreaper), found by the next walk. Walked again until one finds
  // nothing new and every process killed is seen to end (two seconds at
  // most), so none writes a file after the put-back that follows.
  bool settled = false;
  for (;;) {
    m.joined = false;
    if (!each_numbered("/proc", kill_member, &m)) break;
    if (m.joined) {
      settled = false;
      continue;
    }
    if (settled || ms_from(start) > 2000) break;
    for (;;) {
      bool live = false;
      m.killed.each([&](pid_t p) {
        char state = 0;
        if (!live && reaper::parent_of(p, &state) != 0 && state != 'Z' && state != 'X') live = true;
      });
      if (!live || ms_from(start) > 2000) break;
      const struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
    settled = true;
  }
}

void add_child(pid_t pid, bool group) {
  // The pid is this child's now: a wait for it is never answered with what
  // the reaper took from a process that had it before.
  reaper::forget(pid);
  Child c;
  c.pid = pid;
  c.group = group;
  c.pidfd = pidfd_of(pid);
  // Reaped already, by another thread's wait for any child: nothing to end.
  if (c.pidfd < 0 && errno == ESRCH) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    g_children.push_back(c);
  } catch (...) {
    if (c.pidfd >= 0) ::close(c.pidfd);
    throw;
  }
}

void child_reaped(pid_t pid) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_children.begin(); it != g_children.end();) {
    // Gone only once that process has been reaped: a child given the same
    // pid since keeps its entry.
    if (it->pid == pid && wait_child(*it, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (it->pidfd >= 0) ::close(it->pidfd);
      it = g_children.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<pid_t> entered_children() {
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    pids.reserve(g_children.size());
    for (const Child& c : g_children) pids.push_back(c.pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool each_unentered(const std::vector<pid_t>& pids, void (*fn)(pid_t, void*), void* arg) noexcept {
  // Never waited for: the stop thread asks, and the hold may be a commit's
  // for as long as it copies, or the run's end's for good.
  if (creations_over() || !g_create.try_lock()) return false;
  bool done = false;
  if (!creations_over()) {
    try {
      const std::vector<pid_t> entered = entered_children();
      for (const pid_t pid : pids)
        if (!std::binary_search(entered.begin(), entered.end(), pid)) fn(pid, arg);
      done = true;
    } catch (const std::bad_alloc&) {
    }
  }
  g_create.unlock();
  return done;
}

Creating::Creating() {
  if (t_creating == 0 && creations_over()) await_run_end();
  g_create.lock();
  ++t_creating;
}

Creating::~Creating() {
  --t_creating;
  g_create.unlock();
}

NotCreating::NotCreating() : held_(t_creating) {
  for (int k = 0; k < held_; ++k) g_create.unlock();
  t_creating = 0;
}

NotCreating::~NotCreating() {
  if (held_ == 0) return;
  if (creations_over()) await_run_end();
  for (int k = 0; k < held_; ++k) g_create.lock();
  t_creating = held_;
}

int make_temp(std::string& name, int suffix_len, int64_t* id) {
  Creating hold;
  if (id) *id = 0;
  // The folder is marked as making a file until its name is recorded, so a
  // listing that has read the folder meanwhile waits for the name
  // (made_in), whichever thread made it.
  struct stat folder;
  const bool known = folder_of(name, &folder);
  const FolderId at{folder.st_dev, folder.st_ino};
  if (known) {
    std::lock_guard<std::mutex> lock(g_madeLock);
    ++g_making[at];
  }
  // Close-on-exec: a writer may keep it open while another thread starts a
  // child, which must not hold the run's files.
  const int fd = mkostemps(name.data(), suffix_len, O_CLOEXEC);
  if (known) {
    const int err = errno;
    {
      std::lock_guard<std::mutex> lock(g_madeLock);
      if (fd >= 0) g_made[at].insert(name.substr(name.rfind('/') + 1));
      if (--g_making[at] == 0) g_making.erase(at);
    }
    g_madeDone.notify_all();
    errno = err;
  }
  if (fd < 0) return -1;
  try {
    const int64_t entry = add_made(name);
    if (id) *id = entry;
  } catch (...) {
    ::close(fd);
    unlink_regular(name.c_str());
    throw;
  }
  return fd;
}

int run_shell(const std::string& command) {
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // The driver blocks the stop signals in all its threads and ignores
  // SIGPIPE and SIGXFSZ from start-up (set_up_signals), and a run
  // started in the background may ignore SIGINT and SIGQUIT: a child keeps
  // a blocked or ignored signal across exec, so each is set back to its
  // default here (a child writing into a pipe whose reader quit then ends
  // as a shell pipeline's would), and none is blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigtable::add(&defaults, sigtable::Ending::kStop);
  sigtable::add(&defaults, sigtable::Ending::kIgnored);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  {
    // Started and entered as one step, so the signal path knows every child.
    Creating hold;
    rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    if (rc == 0) add_child(pid, true);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (status != -1) child_reaped(pid);
  return status;
}

void stop_creating() noexcept {
  {
    run_phase::Locked s;
    s->phase = run_phase::Phase::kStopping;
  }
  // Never released: the process ends after this. (Taken again on the same
  // thread by the stop's ending after a commit it waited for, which the
  // recursive mutex allows.)
  g_create.lock();
  run_phase::Locked s;
  s->stopper = gettid();
}

void end_creating() noexcept {
  {
    run_phase::Locked s;
    s->phase = run_phase::Phase::kFailing;
  }
  // Never released, as in stop_creating().
  g_create.lock();
}

namespace {
std::atomic<void (*)() noexcept> g_after{nullptr};
void run_after() noexcept {
  if (void (*fn)() noexcept = g_after.load()) fn();
}
}  // namespace

void after_removal(void (*fn)() noexcept) noexcept { g_after = fn; }

void remove_entries() noexcept { remove_entries(false); }

bool stopping() noexcept {
  run_phase::Locked s;
  return s->phase == run_phase::Phase::kStopping;
}

bool ending() noexcept { return creations_over(); }

namespace {

int64_t add_entry(const std::string& path, Kind kind, bool made) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int i = g_free;
  Slot* s = nullptr;
  if (i >= 0) {
    s = slot_at(i);
  } else {
    if (g_unused >= kSlots) throw std::runtime_error("Too many temporary files to keep track of: " + path);
    i = g_unused;
    s = g_slots.make(size_t(i));
  }
  char* copy = strdup(path.c_str());
  if (!copy) throw std::bad_alloc();
  try {
    g_byPath.emplace(std::string_view(copy), i);
  } catch (...) {
    free(copy);
    throw;
  }
  if (i == g_free) g_free = s->nextFree;
  else g_unused = i + 1;
  s->nextFree = -1;
  s->state.store(kBusy, std::memory_order_relaxed);
  s->path = copy;
  s->kind = kind;
  s->made = made;
  s->scratch = false;
  uint32_t gen = s->generation.fetch_add(1, std::memory_order_relaxed) + 1;
  s->state.store(kActive, std::memory_order_release);
  return int64_t(gen) << 32 | int64_t(i + 1);
}

}  // namespace

int64_t add(const std::string& path, Kind kind) { return add_entry(path, kind, false); }

int64_t add_made(const std::string& path) { return add_entry(path, kFile, true); }

bool made(const std::string& path) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto range = g_byPath.equal_range(std::string_view(path));
  for (auto it = range.first; it != range.second; ++it) {
    const Slot* s = slot_at(it->second);
    if (s->made && s->state.load(std::memory_order_acquire) == kActive) return true;
  }
  return false;
}

std::vector<std::string> made_in(dev_t dev, ino_t ino) {
  std::unique_lock<std::mutex> lock(g_madeLock);
  g_madeDone.wait(lock, [&] { return g_making.count({dev, ino}) == 0; });
  const auto it = g_made.find({dev, ino});
  if (it == g_made.end()) return std::vector<std::string>();
  std::vector<std::string> names(it->second.begin(), it->second.end());
  std::sort(names.begin(), names.end());
  return names;
}

bool made_there(dev_t dev, ino_t ino, const std::string& base) {
  std::unique_lock<std::mutex> lock(g_madeLock);
  g_madeDone.wait(lock, [&] { return g_making.count({dev, ino}) == 0; });
  const auto it = g_made.find({dev, ino});
  return it != g_made.end() && it->second.count(base) != 0;
}

void note_making(int folder, const std::string& base) {
  struct stat st;
  if (fstat(folder, &st) == 0) note_made(st, base);
}

void mark_scratch(const std::string& path, const struct stat& st) {
  {
    // Its writer hands it to the script by name: the script sees it.
    const std::string base = path.substr(path.rfind('/') + 1);
    struct stat folder;
    if (folder_of(path, &folder)) {
      std::lock_guard<std::mutex> lock(g_madeLock);
      if (const auto it = g_made.find({folder.st_dev, folder.st_ino}); it != g_made.end()) it->second.erase(base);
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto range = g_byPath.equal_range(std::string_view(path));
  for (auto it = range.first; it != range.second; ++it) {
    Slot* s = slot_at(it->second);
    if (!s->made || s->state.load(std::memory_order_acquire) != kActive) continue;
    s->scratch = true;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
}

void drop(int64_t id) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  int i = int(id & 0xffffffff) - 1;
  if (id <= 0 || i < 0 || i >= kSlots) return;
  Slot* s = slot_at(i);
  if (!s) return;
  int expect = kActive;
  if (s->generation.load(std::memory_order_acquire) != uint32_t(id >> 32)) return;
  if (!s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) return;
  release(i, s);
}

void drop_path(const std::string& path) noexcept {
  // Under the mutex no other add/drop frees a path being compared.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (;;) {
    // release() erases from the index: look the path up afresh each time.
    auto range = g_byPath.equal_range(std::string_view(path));
    bool dropped = false;
    for (auto it = range.first; it != range.second; ++it) {
      const int i = it->second;
      Slot* s = slot_at(i);
      int expect = kActive;
      if (s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) {
        release(i, s);
        dropped = true;
        break;
      }
    }
    if (!dropped) return;
  }
}

// Only regular files are ever unlinked: an output named /dev/null, a FIFO or
// a user's symlink is something the user had, not something the run made.
// lstat and unlink are both async-signal-safe.
void unlink_regular(const char* path) noexcept {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path);
}

void remove(const std::string& path) noexcept {
  if (path.empty() || path == "-") return;
  unlink_regular(path.c_str());
  drop_path(path);
}

void remove_all(bool signal_safe) noexcept {
  if (!signal_safe) wait_if_stopping();
  remove_entries(signal_safe);
  if (!signal_safe) run_after();
}

namespace {

void remove_entries(bool signal_safe) noexcept {
  // Outside a signal handler the lock keeps drop_path from reading a path
  // freed here; a handler must not wait on it, and frees nothing.
  std::unique_lock<std::mutex> lock(g_mutex, std::defer_lock);
  if (!signal_safe) lock.lock();
  static const int kOrder[] = {kFile, kTree, kEmptyDir};
  for (int kind : kOrder) {
    for (int i = 0; i < kSlots; i++) {
      Slot* s = slot_at(i);
      if (!s) {
        i += kChunkSize - 1 - i % kChunkSize;  // a missing chunk: skip it
        continue;
      }
      if (s->kind != kind || s->state.load(std::memory_order_acquire) != kActive) continue;
      int expect = kActive;
      if (!s->state.compare_exchange_strong(expect, kRemoved, std::memory_order_acq_rel)) continue;
      if (kind == kFile) {
        unlink_regular(s->path);
      } else if (kind == kTree && !signal_safe) {
        remove_folder(s->path, nullptr);
      } else {
        ::rmdir(s->path);
      }
      // A signal handler must not free; the process ends right after anyway.
      if (!signal_safe) release(i, s);
    }
  }
}

}  // namespace

void keep_all() noexcept {
  wait_if_stopping();
  {
    std::lock_guard<std::mutex> lock(g_madeLock);
    g_made.clear();
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kSlots; i++) {
    Slot* s = slot_at(i);
    if (!s) continue;
    int expect = kActive;
    if (s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) release(i, s);
  }
}

void remove_scratch() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kSlots; i++) {
    Slot* s = slot_at(i);
    if (!s) {
      i += kChunkSize - 1 - i % kChunkSize;  // a missing chunk: skip it
      continue;
    }
    if (!s->scratch) continue;
    int expect = kActive;
    if (!s->state.compare_exchange_strong(expect, kBusy, std::memory_order_acq_rel)) continue;
    // The name alone is looked at, not followed: a link put there, or any
    // file other than the one made, is someone else's.
    struct stat st;
    if (::lstat(s->path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == s->dev && st.st_ino == s->ino)
      ::unlink(s->path);
    release(i, s);
  }
}

void remove_tree(const std::string& path, const struct stat& st) noexcept {
  remove_folder(path.c_str(), &st);
  drop_path(path);
}

int count() noexcept {
  int n = 0;
  for (int i = 0; i < kSlots; i++) {
    Slot* s = slot_at(i);
    if (s && s->state.load(std::memory_order_acquire) == kActive) n++;
  }
  return n;
}

}  // namespace cleanup
