#include "output/thread_park.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/fixed_text.h"
#include "base/id_set.h"
#include "base/signal_table.h"
#include "output/cleanup_registry.h"
#include "output/stop_thread.h"

namespace park {
namespace {

// How many threads have parked, and whether a park is under way: only a
// park signal queued by the run itself while one is (its value the mark
// below) parks a thread. Anything else at that number (another process's
// kill, a script's pthread_kill) ends the run as a stop does.
std::atomic<int> g_parked{0};
std::atomic<bool> g_parking{false};
constexpr int kMark = 0x71767061;

void park_handler(int sig, siginfo_t* info, void*) {
  if (!g_parking.load() || !sigtable::marked(info, kMark)) {
    stops::hand_on(sig, info, false);
    return;
  }
  g_parked.fetch_add(1);
  for (;;) pause();
}

uint64_t bit(int sig) { return uint64_t(1) << (sig - 1); }

// True when mask `blocked` holds every signal a thread can block (all but
// SIGKILL and SIGSTOP): a sanitizer's or a watchdog's own thread, which
// runs none of the script's code.
bool blocks_all(uint64_t blocked) { return (blocked | bit(SIGKILL) | bit(SIGSTOP)) == ~uint64_t(0); }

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
// those that block every signal (left alone, unnamed). One park at a time
// (the crash's own thread, or the thread that ends a stopped or failed
// run, which a crash then overtakes).
struct Park {
  IdSet sent, blocking, deaf;
  IdSet only;  // these(): the threads asked for
  bool limited = false;
  pid_t self = 0;
  int count = 0;
  bool more = false;
};
Park g_park;

void consider(pid_t tid, void* arg) {
  Park& p = *static_cast<Park*>(arg);
  if (tid == p.self || p.sent.has(tid) || p.blocking.has(tid) || p.deaf.has(tid)) return;
  if (p.limited && !p.only.has(tid)) return;
  uint64_t blocked = 0, pending = 0;
  if (masks_of(tid, &blocked, &pending) && (blocked & bit(sigtable::park_signal()))) {
    (blocks_all(blocked) ? p.deaf : p.blocking).add(tid);
    return;
  }
  if (sigtable::queue_marked(tid, sigtable::park_signal(), kMark) && p.sent.add(tid)) {
    p.count++;
    p.more = true;
  }
}

long ms_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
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
    char comm[64];
    if (const size_t n = read_task(tid, "comm", comm, sizeof comm); n > 0) {
      if (comm[n - 1] == '\n') comm[n - 1] = '\0';
      t << " " << comm;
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
  p.only.clear();
  p.limited = limited;
  p.self = pid_t(syscall(SYS_gettid));
  p.count = 0;
  for (size_t i = 0; i < n; i++) p.only.add(tids[i]);
  const int before = g_parked.load();
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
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

void install() noexcept {
  sigset_t all;
  sigfillset(&all);
  sigtable::set_action(sigtable::park_signal(), park_handler, SA_ONSTACK, &all);
}

void all_but_me() noexcept { run_park(g_park, false, nullptr, 0); }

void these(const pid_t* tids, size_t n) noexcept { run_park(g_park, true, tids, n); }

bool parking() noexcept { return g_parking.load(); }

}  // namespace park
