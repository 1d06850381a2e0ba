#include "output/thread_park.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <mutex>
#include <vector>

#include "base/chunk_table.h"
#include "base/fixed_text.h"
#include "base/id_set.h"
#include "base/monotonic_ms.h"
#include "base/never_destroyed.h"
#include "base/signal_table.h"
#include "output/cleanup_registry.h"

namespace park {
namespace {

// How many threads have parked, and whether a park is under way: only a
// park signal queued by the run itself while one is (its value the mark
// below) parks a thread. Anything else at that number (another process's
// kill, a script's pthread_kill) ends the run as a stop does.
std::atomic<int> g_parked{0};
std::atomic<bool> g_parking{false};
constexpr int kMark = 0x71767061;
// Where the park signal goes when it is no park's (set at install()).
std::atomic<void (*)(int, const siginfo_t*, bool) noexcept> g_handOn{nullptr};

void park_handler(int sig, siginfo_t* info, void*) {
  if (!g_parking.load() || !sigtable::marked(info, kMark)) {
    if (auto* handOn = g_handOn.load()) handOn(sig, info, false);
    return;
  }
  g_parked.fetch_add(1);
  for (;;) pause();
}

uint64_t bit(int sig) { return uint64_t(1) << (sig - 1); }

// True when mask `blocked` holds every signal a thread can block (all but
// SIGKILL and SIGSTOP): a sanitizer's own thread, a C library's worker
// that takes its signals by sigwait or none at all.
bool blocks_all(uint64_t blocked) {
  // Nor those the C library keeps for itself (below SIGRTMIN: its
  // cancellation and set-id signals), which pthread_sigmask never blocks.
  uint64_t unblockable = bit(SIGKILL) | bit(SIGSTOP);
  for (int sig = SIGRTMIN - 1; sig > SIGSYS; sig--) unblockable |= bit(sig);
  return (blocked | unblockable) == ~uint64_t(0);
}

// ---- The threads that run a script's code, by id, with their names: a
// table a park reads without a lock (a parked thread may hold any), its
// entries made and given up under the writers' lock.
struct Running {
  std::atomic<pid_t> tid{0};  // 0: a free entry
  char name[64] = {};
};
using RunningTable = ChunkTable<Running, 256, 4096>;
NeverDestroyed<RunningTable> g_running;
// The writers' lock: a leaf, never taken by a park.
NeverDestroyed<std::mutex> g_runningLock;
NeverDestroyed<std::vector<size_t>> g_runningFree;
std::atomic<size_t> g_runningUsed{0};
// The calling thread's entry (null: none, or none could be made) and how
// many RunningScript objects it holds: its own, never locked.
thread_local Running* t_running = nullptr;
thread_local size_t t_runningAt = 0;
thread_local int t_runningDepth = 0;

// The entry of thread `tid`, or null. Async-signal-safe.
const Running* running_entry(pid_t tid) {
  const size_t used = g_runningUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; i++) {
    const Running* r = g_running->at(i);
    if (r && r->tid.load(std::memory_order_acquire) == tid) return r;
  }
  return nullptr;
}

// The threads that existed when the park was installed: the runtime's own
// (a sanitizer's background thread), which runs none of the run's code.
IdSet g_before;

// The text of /proc/self/task/TID/`file` into `buf`: its length, 0 when
// the thread is gone.
size_t read_task(pid_t tid, const char* file, char* buf, size_t size) {
  char path[64];
  FixedText t(path, sizeof path);
  t << "/proc/self/task/";
  t.number(static_cast<unsigned>(tid));
  t << "/" << file;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n + 1 < size) {
    const ssize_t got = read(fd, buf + n, size - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += size_t(got);
  }
  close(fd);
  buf[n] = '\0';
  return n;
}

// The 64-bit mask after `key` ("SigBlk:") in a status text.
bool mask_after(const char* text, const char* key, uint64_t* mask) {
  const char* at = std::strstr(text, key);
  if (!at) return false;
  at += std::strlen(key);
  while (*at == ' ' || *at == '\t') at++;
  uint64_t v = 0;
  for (; *at; at++) {
    const char c = *at;
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | uint64_t(d);
  }
  *mask = v;
  return true;
}

// The thread's blocked signals and those pending for it alone. False once
// it is gone.
bool masks_of(pid_t tid, uint64_t* blocked, uint64_t* pending) {
  char status[4096];
  if (read_task(tid, "status", status, sizeof status) == 0) return false;
  return mask_after(status, "SigBlk:", blocked) && mask_after(status, "SigPnd:", pending);
}

// One park: the threads sent the signal, those that block it (named), and
// those that block every signal (named with their own reason, but for the
// runtime's own threads and those an earlier park parked, which wait with
// every signal blocked: left alone, unnamed). One park at a time
// (the crash's own thread, or the thread that ends a stopped or failed
// run, which a crash then overtakes).
struct Park {
  IdSet sent, blocking, deaf, everyBlock;
  IdSet only;  // these(): the threads asked for
  bool limited = false;
  pid_t self = 0;
  int count = 0;
  bool more = false;
};
Park g_park;
// Every thread any park sent the signal to: one parked then blocks every
// signal, and a later park (a crash during a stop's) leaves it alone.
IdSet g_everSent;

void consider(pid_t tid, void* arg) {
  Park& p = *static_cast<Park*>(arg);
  if (tid == p.self || p.sent.has(tid) || p.blocking.has(tid) || p.deaf.has(tid) || p.everyBlock.has(tid)) return;
  if (p.limited && !p.only.has(tid)) return;
  uint64_t blocked = 0, pending = 0;
  if (masks_of(tid, &blocked, &pending) && (blocked & bit(sigtable::park_signal()))) {
    if (!blocks_all(blocked)) p.blocking.add(tid);
    else if (g_before.has(tid) || g_everSent.has(tid)) p.deaf.add(tid);
    else p.everyBlock.add(tid);
    return;
  }
  if (sigtable::queue_marked(tid, sigtable::park_signal(), kMark) && p.sent.add(tid)) {
    g_everSent.add(tid);
    p.count++;
    p.more = true;
  }
}

// The line naming each thread not parked: "Threads not stopped, which may
// still write: 4242 NAME (it blocks the signal that stops them), ...".
struct Unparked {
  char buf[4096];
  FixedText t{buf, sizeof buf};
  int named = 0, more = 0;
  void add(pid_t tid, const char* why) {
    if (t.n + 200 > sizeof buf) {
      more++;
      return;
    }
    t << (named++ ? ", " : "Threads not stopped, which may still write: ");
    t.number(static_cast<unsigned>(tid));
    // The script's name of the thread, recorded as it started; the
    // kernel's is the program's for every thread Python starts.
    const Running* r = running_entry(tid);
    if (r && r->name[0]) {
      t << " " << r->name;
    } else {
      char comm[64];
      if (const size_t n = read_task(tid, "comm", comm, sizeof comm); n > 0) {
        if (comm[n - 1] == '\n') comm[n - 1] = '\0';
        t << " " << comm;
      }
    }
    t << " (" << why << ")";
  }
};
Unparked g_unparked;

void say_unparked(Park& p) {
  Unparked& u = g_unparked;
  u.t = FixedText(u.buf, sizeof u.buf);
  u.named = u.more = 0;
  p.blocking.each([&](pid_t tid) { u.add(tid, "it blocks the signal that stops them"); });
  p.everyBlock.each([&](pid_t tid) { u.add(tid, "it blocks every signal"); });
  p.sent.each([&](pid_t tid) {
    uint64_t blocked = 0, pending = 0;
    if (masks_of(tid, &blocked, &pending) && (pending & bit(sigtable::park_signal())))
      u.add(tid, "in a call the kernel does not interrupt, for 2 seconds");
  });
  if (u.named == 0) return;
  if (u.more > 0) {
    u.t << ", and ";
    u.t.number(static_cast<unsigned>(u.more));
    u.t << " more";
  }
  u.t << "\n";
  write_stderr(u.t);
}

void run_park(Park& p, bool limited, const pid_t* tids, size_t n) {
  g_parking = true;
  p.sent.clear();
  p.blocking.clear();
  p.deaf.clear();
  p.everyBlock.clear();
  p.only.clear();
  p.limited = limited;
  p.self = pid_t(syscall(SYS_gettid));
  p.count = 0;
  for (size_t i = 0; i < n; i++) p.only.add(tids[i]);
  const int before = g_parked.load();
  const int64_t start = monotonic_ms();
  const auto ms_since = [](int64_t from) { return monotonic_ms() - from; };
  // Each look sends the signal to the threads it finds; a thread started
  // meanwhile by one not yet parked is found by the next.
  for (;;) {
    p.more = false;
    if (p.limited) {
      for (size_t i = 0; i < n; i++) consider(tids[i], &p);
    } else if (!cleanup::each_numbered("/proc/self/task", consider, &p)) {
      break;
    }
    if (!p.more || p.limited || ms_since(start) > 2000) break;
  }
  while (g_parked.load() - before < p.count && ms_since(start) <= 2000) {
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
    // Threads a parked thread started before it parked.
    if (!p.limited) {
      p.more = false;
      cleanup::each_numbered("/proc/self/task", consider, &p);
    }
  }
  say_unparked(p);
}

}  // namespace

void install(void (*hand_on)(int, const siginfo_t*, bool) noexcept) noexcept {
  g_handOn = hand_on;
  cleanup::each_numbered("/proc/self/task", [](pid_t tid, void*) { g_before.add(tid); }, nullptr);
  g_before.add(pid_t(syscall(SYS_gettid)));
  sigset_t all;
  sigfillset(&all);
  sigtable::set_action(sigtable::park_signal(), park_handler, SA_ONSTACK, &all);
}

void all_but_me() noexcept { run_park(g_park, false, nullptr, 0); }

void these(const pid_t* tids, size_t n) noexcept { run_park(g_park, true, tids, n); }

bool parking() noexcept { return g_parking.load(); }

RunningScript::RunningScript(const char* name) noexcept {
  if (t_runningDepth++ > 0) return;
  try {
    const std::lock_guard<std::mutex> hold(*g_runningLock);
    size_t i = 0;
    if (!g_runningFree->empty()) {
      i = g_runningFree->back();
      g_runningFree->pop_back();
    } else {
      i = g_runningUsed.load(std::memory_order_relaxed);
    }
    Running* r = g_running->make(i);
    if (!r) return;  // past the table: a thread no park names by its script's name
    FixedText t(r->name, sizeof r->name);
    if (name) t << name;
    r->tid.store(pid_t(syscall(SYS_gettid)), std::memory_order_release);
    if (i >= g_runningUsed.load(std::memory_order_relaxed)) g_runningUsed.store(i + 1, std::memory_order_release);
    t_running = r;
    t_runningAt = i;
  } catch (...) {
    // No memory for the table: parked all the same at an ending, which
    // parks every thread; only its name and a set-up failure's park miss it.
  }
}

RunningScript::~RunningScript() {
  if (--t_runningDepth > 0 || !t_running) return;
  const std::lock_guard<std::mutex> hold(*g_runningLock);
  t_running->tid.store(0, std::memory_order_release);
  t_running = nullptr;
  try {
    g_runningFree->push_back(t_runningAt);
  } catch (...) {
    // The entry stays unused: the table only grows by it.
  }
}

void scripts() noexcept {
  pid_t tids[256];
  size_t n = 0;
  const pid_t self = pid_t(syscall(SYS_gettid));
  const size_t used = g_runningUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; i++) {
    const Running* r = g_running->at(i);
    const pid_t tid = r ? r->tid.load(std::memory_order_acquire) : 0;
    if (tid == 0 || tid == self) continue;
    tids[n++] = tid;
    if (n == sizeof tids / sizeof tids[0]) {
      these(tids, n);
      n = 0;
    }
  }
  if (n > 0) these(tids, n);
}

}  // namespace park
