// What a C extension does to a run's threads and signals, called through
// ctypes by tests/data/python/busy_scripts.py (built by the rows into their
// work folder): loops that let go of the interpreter lock (ctypes.CDLL),
// threads of its own started by pthread_create, threads that block every
// signal, and handlers, waits and timers of signals of its own.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void pause_us(long us) {
  struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The kernel's id of the calling thread, written to `path` (the rows name
// the thread by it).
static void note_tid(const char* path) {
  char text[32];
  const int n = snprintf(text, sizeof text, "%ld\n", (long)syscall(SYS_gettid));
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text, (size_t)n);
  close(fd);
  rename(tmp, path);
}

// How many calls of the three below have begun: a script waits for its
// thread to be inside C before it makes its own call that keeps the lock.
static volatile int g_entered = 0;
int entered(void) { return g_entered; }
static void enter(void) { __atomic_add_fetch(&g_entered, 1, __ATOMIC_SEQ_CST); }

// Appends one byte to `fd` every `us` microseconds (0: one write after
// another) for `seconds`.
void append_every(int fd, int us, int seconds) {
  enter();
  const double end = now() + seconds;
  while (now() < end) {
    (void)!write(fd, "c", 1);
    if (us > 0) pause_us(us);
  }
}

// Processor time, for `seconds` of the wall clock.
void burn(int seconds) {
  enter();
  const double end = now() + seconds;
  volatile unsigned long n = 0;
  while (now() < end) n++;
}

// A fault in C after `ms` milliseconds.
void fault_after(int ms) {
  enter();
  pause_us(ms * 1000);
  *(volatile char*)0 = 0;
}

// A writer thread of the library's own, as a compressor's worker is: it
// appends to `fd` until the process ends.
struct writer {
  int fd;
  int us;
};
static void* writer_main(void* arg) {
  struct writer* w = arg;
  for (;;) {
    (void)!write(w->fd, "p", 1);
    if (w->us > 0) pause_us(w->us);
  }
  return NULL;
}
int start_writer(int fd, int us) {
  static struct writer w;
  w.fd = fd;
  w.us = us;
  pthread_t t;
  if (pthread_create(&t, NULL, writer_main, &w) != 0) return -1;
  pthread_setname_np(t, "qvwriter");
  pthread_detach(t);
  return 0;
}

// A thread that blocks every signal, as a thread pool of a C library does,
// then waits for good: the calling thread (block_here) or one the library
// starts under the kernel name "qvblock" (start_blocker). Each writes its
// id to `path` once it blocks them. pthread_sigmask leaves the two signals
// the C library keeps for itself unblocked; with `raw` the system call
// blocks those too, as a sanitizer's own threads do.
static void block_all(const char* path, int raw) {
  if (raw) {
    unsigned long long all = ~0ULL;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, NULL, sizeof all);
  } else {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
  }
  note_tid(path);
  for (;;) pause_us(100000);
}
void block_here(const char* path) { block_all(path, 0); }
static char g_blocker_path[4096];
static void* blocker_main(void* arg) {
  block_all(g_blocker_path, arg != NULL);
  return NULL;
}
int start_blocker(const char* path, int raw) {
  snprintf(g_blocker_path, sizeof g_blocker_path, "%s", path);
  pthread_t t;
  if (pthread_create(&t, NULL, blocker_main, raw ? g_blocker_path : NULL) != 0) return -1;
  pthread_setname_np(t, "qvblock");
  pthread_detach(t);
  return 0;
}

// SIGRTMIN as the C library numbers it (glibc keeps the lowest real-time
// signals for itself).
int rt_min(void) { return SIGRTMIN; }

// A handler of the library's own, set with sigaction: it counts the
// signals it gets.
static volatile sig_atomic_t g_handled = 0;
static void on_signal(int sig) {
  (void)sig;
  g_handled = g_handled + 1;
}
int handler_install(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, NULL);
}
int handled(void) { return g_handled; }

// The library sends `sig` itself: how 0, raise(); 1, kill() of its own
// process; 2, a POSIX timer of the process that fires once, 50 ms on.
int fire(int sig, int how) {
  if (how == 0) return raise(sig);
  if (how == 1) return kill(getpid(), sig);
  static timer_t timer;
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = sig;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return -1;
  struct itimerspec at;
  memset(&at, 0, sizeof at);
  at.it_value.tv_nsec = 50 * 1000000L;
  return timer_settime(timer, 0, &at, NULL);
}

// A thread of the library's that takes `sig` with sigwait(), as an event
// loop's signal thread does: it starts with the signal blocked (the mask
// of the thread that starts it, for the start), and notes what it got.
static pthread_t g_waiter;
static int g_wait_sig;
static volatile int g_waited = 0;
static void* waiter_main(void* arg) {
  (void)arg;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, g_wait_sig);
  int got = 0;
  if (sigwait(&one, &got) == 0) g_waited = got;
  return NULL;
}
int waiter_start(int sig) {
  g_wait_sig = sig;
  sigset_t one, was;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_BLOCK, &one, &was);
  const int r = pthread_create(&g_waiter, NULL, waiter_main, NULL);
  pthread_sigmask(SIG_SETMASK, &was, NULL);
  return r;
}
// The signal sent to that thread alone.
int waiter_send(void) { return pthread_kill(g_waiter, g_wait_sig); }
int waited(void) { return g_waited; }
