#include "output/crash.h"
#include "output/cleanup_registry.h"
#include "output/kept_files.h"
#include "output/commit_locks.h"
#include "output/output_file.h"
#include "output/run_end.h"
#include "base/fixed_text.h"
#include "base/signal_stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QV_HAVE_CPUID 1
#endif

namespace {

// `n` bytes of `text` on standard error, through no buffer (a signal
// handler writes its lines with it).
void write_fd2(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}
void write_fd2(const char* text) { write_fd2(text, std::strlen(text)); }

// Ends the process by `sig`'s default action, from anywhere: a handler's
// thread included (the signal unblocked, which a handler's own is not).
[[noreturn]] void die_by(int sig) noexcept {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // A signal whose default is to go on cannot be one of these; the status
  // still says which.
  _exit(128 + sig);
}

std::string demangle(const char* mangled) {
  if (!mangled) return "";
  if (*mangled == '*') ++mangled;
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !d) return mangled;
  std::string s(d);
  std::free(d);
  return s;
}

// Appends to a bounded buffer; never writes past its end.
struct TextBuffer {
  char* data;
  size_t size;
  size_t used = 0;
  size_t room() const { return size - used; }
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (room() <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(data + used, room(), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    used += size_t(n) < room() ? size_t(n) : room() - 1;
  }
};

char g_description[1024];

void build_description() {
  TextBuffer b{g_description, sizeof g_description};
  struct utsname u;
  if (uname(&u) == 0) b.printf("os version: %s %s\n", u.sysname, u.release);
#ifdef QV_HAVE_CPUID
  unsigned a, bx, c, d;
  __cpuid(0, a, bx, c, d);
  const unsigned maxBasic = a;
  char vendor[13];
  std::memcpy(vendor, &bx, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  vendor[12] = '\0';
  b.printf("cpu vendor: %s\n", vendor);
  if (maxBasic < 1) return;
  __cpuid(1, a, bx, c, d);
  b.printf(" signature: %08x\n", a);
  b.printf("  features: %08x %08x\n", d, c);
  if (maxBasic < 7) return;
  __cpuid_count(7, 0, a, bx, c, d);
  b.printf("  extended: %08x %08x\n", bx, c);
  __cpuid(0x80000000u, a, bx, c, d);
  const unsigned maxExt = a;
  if (maxExt <= 0x80000000u) return;
  __cpuid(0x80000001u, a, bx, c, d);
  b.printf("  amd bits: %08x %08x\n", d, c);
  if (maxExt <= 0x80000003u) return;
  const size_t mark = b.used;
  b.printf("     brand: ");
  if (b.room() < 50) {
    b.used = mark;
    b.data[mark] = '\0';
    return;
  }
  unsigned regs[12];
  for (unsigned i = 0; i < 3; ++i) {
    __cpuid(0x80000002u + i, regs[4 * i], regs[4 * i + 1], regs[4 * i + 2], regs[4 * i + 3]);
  }
  char brand[49];
  std::memcpy(brand, regs, 48);
  brand[48] = '\0';
  b.printf("%s\n", brand);
#endif
}

// The stop signals this process handles: those not ignored when it started
// (a run under nohup keeps ignoring SIGHUP). Set before any other thread
// exists, read only afterwards.
sigset_t g_stop_signals;
pthread_t g_stop_thread;
bool g_stop_thread_started = false;
// The stop thread's own id, for a signal handler to reach it (tgkill).
std::atomic<pid_t> g_stop_tid{0};

// The driver's process, recorded at start-up: a process forked from it
// (through C, past the script's hooks) is not the run and puts nothing back.
std::atomic<pid_t> g_pid{0};

// A crash signal another process sent: its number, for the stop thread,
// which the handler wakes with g_crash_wake (a real-time signal in the stop
// thread's wait, blocked everywhere else: SIGTERM may be ignored since
// start-up). 0: none.
std::atomic<int> g_sent_crash{0};
int g_crash_wake = 0;
// Set by run_finished(): the run has nothing left to end but the process.
std::atomic<bool> g_finished{false};
// Set once the stop thread has taken a signal, and where it lets a second
// stop signal end the run at once: a crash signal sent from then on waits,
// or ends the run at once, as a second stop signal would.
std::atomic<bool> g_stop_taken{false};
std::atomic<bool> g_second_ends{false};

using run_end::Phase;

// Only a thread that does not block the stop signals (one a library made
// with its own mask) runs this: the signal goes on to the stop thread.
void forward_stop_signal(int sig) { pthread_kill(g_stop_thread, sig); }

// A signal that ends the run at once while it is ending: every process
// under it killed first (SIGKILL, a few milliseconds), as a crash does. The
// ending may be in the children's grace, and one that ignores SIGTERM would
// otherwise outlive the run, still writing.
[[noreturn]] void end_at_once(int sig) noexcept {
  cleanup::kill_children_after_crash();
  die_by(sig);
}
void second_stop_signal(int sig) { end_at_once(sig); }

// Under the state's lock, for a signal that came during a commit: the stop
// line the first time (with the output being copied into, if any), else
// nothing. Written by the caller once it has let go of the lock.
std::string stop_line(run_end::State& s) noexcept {
  if (s.inCommit) return {};
  s.inCommit = true;
  try {
    std::string line = "Stopping once the outputs are in place";
    if (!s.copying.empty()) line += " (copying " + s.copying + ")";
    return line + "\n";
  } catch (...) {
    return "Stopping once the outputs are in place\n";
  }
}

// Under the state's lock: true when a stop signal has come, taken by the
// stop thread or still pending (for the process, or for this thread alone:
// the stop thread may not have run yet on a busy machine). A pending one is
// left where it is: the stop thread takes it when it runs, and a thread
// that goes on to wait for the end hands on one only it could take
// (await_run_end). One that came during a commit gets its stop line now, in
// *line: the stop thread may run only once the commit is over, and would
// then not know it came during it.
bool signal_came(run_end::State& s, std::string* line) {
  if (run_end::signalled(s.phase)) return true;
  if (!g_stop_thread_started) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  // A crash signal sent by another process ends the run as a stop signal.
  bool any = g_sent_crash.load() != 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    any = any || (sigismember(&g_stop_signals, sig) == 1 && sigismember(&pending, sig) == 1);
  if (!any) return false;
  if (s.phase == Phase::kRunning) s.phase = Phase::kPending;
  if (s.commits > 0) *line = stop_line(s);
  return true;
}

// signal_came() under the lock, its line written after.
bool signal_came() {
  std::string line;
  bool came = false;
  {
    run_end::Locked s;
    came = signal_came(*s, &line);
  }
  if (!line.empty()) write_fd2(line.c_str());
  return came;
}

// Takes whatever stop signal is pending, for this thread or the process.
void discard_pending_stops() {
  const struct timespec now = {0, 0};
  while (sigtimedwait(&g_stop_signals, nullptr, &now) > 0) {
  }
}

// Every other thread blocks the stop signals, so they all come here, where
// the cleanup may lock, allocate and wait like any code.
void* stop_signal_thread(void*) {
  const SignalStack stack;
  g_stop_tid = pid_t(syscall(SYS_gettid));
  sigset_t waited = g_stop_signals;
  sigaddset(&waited, g_crash_wake);
  int sig = 0;
  while (sigwait(&waited, &sig) != 0) {
  }
  g_stop_taken = true;
  // A crash signal sent by another process: the run ends by it, once it is
  // stopped as any stop signal stops it.
  const int crash = sig == g_crash_wake ? g_sent_crash.load() : 0;
  bool failure = false, committing = false;
  std::string line;
  {
    run_end::Locked s;
    failure = run_end::failed(s->phase);
    if (!failure) {
      s->phase = Phase::kSignalled;
      committing = s->commits > 0 || s->inCommit;
      if (s->commits > 0) line = stop_line(*s);
    }
  }
  // A failure is ending the run already, with its own status and report;
  // this signal (and any other, held) waits for that end.
  if (failure) await_run_end();
  if (committing) {
    // A commit interrupted part-way would leave a file half copied or data
    // without its index: it goes on, and the signals stay blocked meanwhile,
    // so a user pressing Ctrl-C again cannot end it (only SIGKILL can).
    if (!line.empty()) write_fd2(line.c_str());
    // Returns once the commit has let go of its creation hold.
    cleanup::stop_creating();
    // Those that came meanwhile were for the commit, which is over.
    discard_pending_stops();
  }
  // A second signal ends the process at once, by its default action, once
  // the processes under it are killed.
  struct sigaction second;
  std::memset(&second, 0, sizeof second);
  second.sa_handler = second_stop_signal;
  second.sa_mask = g_stop_signals;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&g_stop_signals, s)) sigaction(s, &second, nullptr);
  }
  // Earlier files a script's arguments replaced go back first, as a
  // commit goes on: signals meanwhile wait for it. A run that kept nothing
  // (its arguments only watched) holds none.
  const bool puttingBack = keeps::any();
  if (crash != 0) keeps::say_what_is_put_back();
  if (!puttingBack) {
    g_second_ends = true;
    pthread_sigmask(SIG_UNBLOCK, &g_stop_signals, nullptr);
  }
  cleanup::stop();
  if (puttingBack) {
    g_second_ends = true;
    pthread_sigmask(SIG_UNBLOCK, &g_stop_signals, nullptr);
  }
  // No commit runs now, nor ever will: the lock files go with the run.
  outputs::release_locks();
  // A commit that had begun has finished: say which outputs are new.
  const std::string committed = outputs::in_place_names();
  if (!committed.empty()) {
    const std::string line = "Outputs already in place: " + committed + "\n";
    write_fd2(line.c_str());
  }
  // Ends the process the way the signal would have (status 128 + signal,
  // a core dump for SIGQUIT where the system makes one).
  // By the default action itself: the handler a second signal has by now
  // would look for processes the clean-up has ended already.
  die_by(crash != 0 ? crash : sig);
}

void install_stop_handlers() {
  sigemptyset(&g_stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&g_stop_signals, sig);
  }
  // Blocked before any other thread exists, so every thread inherits it;
  // the crash wake-up with them, the stop thread's alone to take.
  sigset_t blocked = g_stop_signals;
  sigaddset(&blocked, g_crash_wake);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  if (pthread_create(&g_stop_thread, nullptr, stop_signal_thread, nullptr) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    return;
  }
  pthread_detach(g_stop_thread);
  g_stop_thread_started = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (!sigismember(&g_stop_signals, sig)) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

namespace run_end {
namespace {
std::mutex g_state_mutex;
State g_state;
}  // namespace
Locked::Locked() : lock_(g_state_mutex), state_(&g_state) {}
}  // namespace run_end

void await_run_end() noexcept {
  // A stop signal that came and that the stop thread has not taken may be
  // pending for this thread alone (sent to it, not to the process): it
  // would never reach the stop thread, which ends the run by it. Once the
  // stop thread has one, those that come later are its own to hold and
  // drop (during a commit) or to die by.
  bool handOn = false;
  if (g_stop_thread_started && !pthread_equal(pthread_self(), g_stop_thread)) {
    run_end::Locked s;
    handOn = s->phase == Phase::kPending;
  }
  if (handOn) {
    const struct timespec now = {0, 0};
    for (int sig; (sig = sigtimedwait(&g_stop_signals, nullptr, &now)) > 0;) pthread_kill(g_stop_thread, sig);
  }
  for (;;) pause();
}

bool stop_signal_came() { return signal_came(); }

void run_finished() noexcept {
  // Stored before the look at g_sent_crash, which the handler stores before
  // its look at g_finished: one of the two sees the other's, so a signal
  // coming now is never left to a stop thread racing the process's exit
  // with status 0.
  g_finished.store(true);
  if (g_sent_crash.load() != 0) await_run_end();
}

bool claim_failed_end() {
  if (!g_stop_thread_started) return true;
  std::string line;
  bool mine = false;
  {
    run_end::Locked s;
    // Asked again, or by another thread failing meanwhile: the run is the
    // failure's, and a signal taken since then waits for its end.
    if (run_end::failed(s->phase)) return true;
    mine = !signal_came(*s, &line);
    if (mine) s->phase = Phase::kFailed;
  }
  if (!line.empty()) write_fd2(line.c_str());
  return mine;
}

void end_failed_run(int status) {
  if (!claim_failed_end()) await_run_end();
  cleanup::end_creating();
  // A command of the run (the SV stage's aligner, a script's child) still
  // writing would make its files again after the removal, and outlive the
  // run.
  cleanup::end_children();
  cleanup::remove_all();
  _exit(status);
}

CommitHold::CommitHold() {
  if (!g_stop_thread_started) return;
  // A commit waiting for the creation hold has not started: a signal taken
  // meanwhile ends the run as during the work, with nothing said of a commit.
  creating_.emplace();
  std::string line;
  {
    run_end::Locked s;
    // A signal that came before this commit (taken, or still pending: a
    // busy machine) ends the run as during the work, with none of the
    // outputs put in place.
    counted_ = !signal_came(*s, &line);
    if (counted_) ++s->commits;
  }
  if (!line.empty()) write_fd2(line.c_str());
  if (!counted_) {
    // Nothing of this commit starts, and the signal path must not wait for
    // its hold.
    creating_.reset();
    await_run_end();
  }
}

CommitHold::~CommitHold() {
  if (!counted_) return;
  std::string line;
  {
    run_end::Locked s;
    // A signal still pending came during the commit, though the stop thread
    // has not run yet: its line is written now.
    signal_came(*s, &line);
    --s->commits;
  }
  if (!line.empty()) write_fd2(line.c_str());
}

CopyNote::CopyNote(const std::string& name) noexcept {
  run_end::Locked s;
  try {
    s->copying = name;
  } catch (...) {
    s->copying.clear();  // the stop line then goes without the name
  }
}

CopyNote::~CopyNote() {
  std::string line;
  {
    run_end::Locked s;
    // A signal still pending came during this copy: its line names it.
    signal_came(*s, &line);
    s->copying.clear();
  }
  if (!line.empty()) write_fd2(line.c_str());
}

namespace {

// The signal that parks a thread for good (its handler waits with every
// signal blocked), and how many have parked: a crash stops the process's
// other threads before it puts a script's arguments back, so none writes
// them meanwhile.
int g_park_signal = 0;
std::atomic<int> g_parked{0};

void park_handler(int) {
  g_parked.fetch_add(1);
  for (;;) pause();
}

// One line on standard error, built without allocating.
void say(const FixedText& t) { write_fd2(t.buf, t.n); }

// The threads sent the park signal so far.
struct Sent {
  pid_t tid[4096];
  size_t count = 0;
  pid_t self = 0;
  bool more = false;
  bool full = false;  // a thread found past the cap: not parked
};

void park_thread(pid_t tid, void* arg) {
  Sent& s = *static_cast<Sent*>(arg);
  if (tid == s.self) return;
  for (size_t i = 0; i < s.count; i++)
    if (s.tid[i] == tid) return;
  if (s.count == sizeof s.tid / sizeof s.tid[0]) {
    s.full = true;
    return;
  }
  if (syscall(SYS_tgkill, getpid(), tid, g_park_signal) == 0) {
    s.tid[s.count++] = tid;
    s.more = true;
  }
}

// Parks every thread of the process but this one, each found in
// /proc/self/task (looked at again for threads started meanwhile), and
// waits two seconds at most for them to park: a thread inside a call the
// kernel does not interrupt parks once it returns. Async-signal-safe.
void park_other_threads() {
  if (g_park_signal == 0) return;
  static Sent sent;
  sent.count = 0;
  sent.full = false;
  sent.self = pid_t(syscall(SYS_gettid));
  for (int pass = 0; pass < 4; pass++) {
    sent.more = false;
    if (!cleanup::each_numbered("/proc/self/task", park_thread, &sent) || !sent.more) break;
  }
  if (sent.full) {
    char buf[128];
    FixedText t(buf, sizeof buf);
    t << "Crash: more than ";
    t.number(sizeof sent.tid / sizeof sent.tid[0]);
    t << " threads; the others were not stopped\n";
    say(t);
  }
  const size_t count = sent.count;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (size_t(g_parked.load()) < count) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > 2000) break;
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

const char* signal_name(int sig) {
  const char* name = crash_signal_name(sig);
  return name ? name : "a crash signal";
}

// "Crash: SIGSEGV, a fault at 0x10", "Crash: SIGABRT, sent by process
// 4242" or "..., sent by the driver itself".
void say_crash(int sig, const siginfo_t* info, bool fault, bool self) {
  char buf[160];
  FixedText t(buf, sizeof buf);
  t << "Crash: " << signal_name(sig) << ", ";
  if (fault) {
    t << "a fault";
    // The kernel's own (SI_KERNEL) names no address.
    if (info->si_code != SI_KERNEL) {
      t << " at 0x";
      t.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
  } else if (self) {
    t << "sent by the driver itself";
  } else if (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL) {
    t << "sent by process ";
    t.number(static_cast<unsigned>(info->si_pid));
  } else {
    t << "sent";
  }
  t << "\n";
  say(t);
}

// The thread that took the run's end in a crash handler (0: none).
std::atomic<pid_t> g_crashing{0};

// A fault, or a crash signal the driver sent itself (raise, a library's
// abort(), a script's os.kill of its own process): nothing can go on after
// it, so the handler ends the run itself, with async-signal-safe calls
// alone, and never returns.
[[noreturn]] void end_in_handler(int sig) noexcept {
  // One thread ends the run. Another that crashes meanwhile waits to be
  // parked: two parking each other would wait for good. (The end itself
  // crashing on the same thread goes on: the signal is blocked there, so
  // the kernel ends the process by it.)
  const pid_t me = pid_t(syscall(SYS_gettid));
  pid_t none = 0;
  if (!g_crashing.compare_exchange_strong(none, me) && none != me) {
    if (g_park_signal != 0) {
      sigset_t park;
      sigemptyset(&park);
      sigaddset(&park, g_park_signal);
      pthread_sigmask(SIG_UNBLOCK, &park, nullptr);
    }
    for (;;) pause();
  }
  // As at a stop: stop signals held, the other threads parked where they
  // are, every process under the driver ended first.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  park_other_threads();
  cleanup::kill_children_after_crash();
  // A crashed run leaves none of its files behind either.
  cleanup::remove_all(true);
  keeps::put_back_after_crash();
  die_by(sig);
}

}  // namespace

void crash_signal_handler(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // A process forked from the driver's (through C, past the script's
  // hooks; a helper between vfork and exec) is no run: it ends alone,
  // touching nothing of the run's.
  if (getpid() != g_pid.load()) die_by(sig);
  const bool fault = info && info->si_code > 0;
  const bool self = info && !fault && info->si_pid == getpid();
  if (fault || self || !info) {
    say_crash(sig, info, fault, self);
    void* frames[256];
    const int n = backtrace(frames, 256);
    if (n > 0) {
      write_fd2("Backtrace:\n");
      backtrace_symbols_fd(frames, n, 2);
    }
    end_in_handler(sig);
  }
  // Sent by another process (a user asking a stuck job for a core, a
  // watchdog, `timeout -s ABRT`): handed to the stop thread, which ends the
  // run as a stop signal does and then by this signal. Never parked here:
  // the stop waits for creation holds this thread may hold.
  const pid_t stopper = g_stop_tid.load();
  if (g_crashing.load() != 0) {
    errno = saved;
    return;  // a crash is ending the run already
  }
  // One that comes while the run is ending already (a stop signal's end, or
  // another crash signal's) ends it at once where a second stop signal
  // would; else it waits, as they do.
  int expected = 0;
  if (g_stop_taken.load() || !g_sent_crash.compare_exchange_strong(expected, sig)) {
    if (g_second_ends.load()) end_at_once(sig);
    errno = saved;
    return;
  }
  if (g_finished.load()) {
    // The run is over, all but the exit: nothing to stop or put back.
    say_crash(sig, info, false, false);
    die_by(sig);
  }
  if (stopper == 0) {
    // No stop thread (it could not start): ended here.
    say_crash(sig, info, false, false);
    end_in_handler(sig);
  }
  say_crash(sig, info, false, false);
  syscall(SYS_tgkill, getpid(), stopper, g_crash_wake);
  errno = saved;
}

void terminate_handler() {
  std::exception_ptr current = std::current_exception();
  if (!current) std::abort();
  std::string type, message;
  try {
    std::rethrow_exception(current);
  } catch (const std::system_error& e) {
    type = demangle(typeid(e).name());
    message = e.what();
    if (message.empty()) message = e.code().message();
  } catch (const std::exception& e) {
    type = demangle(typeid(e).name());
    message = e.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    type = demangle(t ? t->name() : "");
  }
  std::fflush(stdout);
  std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", type.c_str(), message.c_str());
  std::fflush(stderr);
  std::abort();
}

void install_crash_handlers() {
  g_pid = getpid();
  // The main thread's alternate stack, for the life of the process (the
  // other threads of the driver take theirs as they start). Made in static
  // storage and never destroyed: a heap block would be one whose only
  // pointer the compiler may drop, which the leak checker of a sanitized
  // build reports at every exit, and a static object's destructor would
  // take the stack away while exit still runs.
  alignas(SignalStack) static unsigned char mainStack[sizeof(SignalStack)];
  static const bool mainStackMade = (new (mainStack) SignalStack, true);
  (void)mainStackMade;
  // backtrace() loads its unwinder on first use, which allocates; do that
  // now rather than inside a signal handler.
  void* frame[1];
  backtrace(frame, 1);
  // Real-time signals nothing else of the process uses: one parks a thread
  // for a crash (park_other_threads), one wakes the stop thread for a crash
  // signal another process sent.
  if (g_park_signal == 0) {
    g_park_signal = SIGRTMIN + 4;
    g_crash_wake = SIGRTMIN + 5;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = park_handler;
    sa.sa_flags = SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    sigaction(g_park_signal, &sa, nullptr);
  }
  for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_signal_handler;
    // On the thread's alternate stack (SignalStack), so a stack overflow
    // is handled too; the stop signals wait while it runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&sa.sa_mask, s);
    sigaction(sig, &sa, nullptr);
  }
  // A write past the file-size limit then fails with EFBIG, and a write to a
  // stream whose reader has gone (`| head`, a pager quit early) with EPIPE:
  // the writer reports either with the output's name and the run ends as any
  // failed run does, instead of being killed silently with its part files
  // and temporaries left behind. A network connection's EPIPE is its own
  // error the same way.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(terminate_handler);
  static const bool stopHandlers = (install_stop_handlers(), true);
  (void)stopHandlers;
}

const char* crash_signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

pid_t driver_process() noexcept { return g_pid.load(); }

int park_signal() noexcept { return g_park_signal; }

const char* system_description() {
  static const bool built = (build_description(), true);
  (void)built;
  return g_description;
}

long peak_rss() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss * 1024L;
}

long current_rss() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0;
  int got = std::fscanf(f, "%*s%ld", &pages);
  std::fclose(f);
  if (got != 1) return 0;
  return pages * sysconf(_SC_PAGESIZE);
}

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) * 1e-06;
}

void prime_zlib() {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  z.reserved = 0x13863D;
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK) deflateEnd(&z);
}
