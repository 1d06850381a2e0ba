#include "output/stop_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fixed_text.h"
#include "base/signal_stack.h"
#include "base/signal_table.h"
#include "output/child_reaper.h"
#include "output/cleanup_registry.h"
#include "output/commit_locks.h"
#include "output/crash_handler.h"
#include "output/kept_files.h"
#include "output/output_file.h"
#include "output/run_phase.h"
#include "output/stop_handoff.h"
#include "output/thread_park.h"

namespace {

using run_phase::Phase;


// The stop signals this process takes: those at their default action when
// it started (a run under nohup keeps ignoring SIGHUP, a profiler preloaded
// keeps its SIGPROF). Set before any other thread exists, read only
// afterwards. `g_blocked`: those the run keeps (sigtable::run_keeps), the
// stop thread's wake-up and SIGCHLD, blocked in every thread and waited for
// by the stop thread; `g_handed`'s signals have a handler that hands them
// on instead (handed_stop), which a library may replace with its own.
sigset_t g_stop_signals;
sigset_t g_blocked;
sigset_t g_handed_signals;
pthread_t g_stop_thread;
bool g_stop_thread_started = false;
// The stop thread's own id, for a signal handler to reach it (tgkill).
std::atomic<pid_t> g_stop_tid{0};

// A signal another process sent that a handler handed on (stops::hand_on):
// its number, with kHandedCrash when it is a crash signal, for the stop
// thread, which the handler wakes with the wake signal (in the stop
// thread's wait, blocked everywhere else: any stop signal may be ignored
// since start-up). 0: none.
constexpr int kHandedCrash = 0x10000;
std::atomic<int> g_handed{0};
// Set by run_finished(): the run has nothing left to end but the process.
std::atomic<bool> g_finished{false};
// Set once the stop thread has taken a signal, and where it lets a second
// stop signal end the run at once: a signal handed on from then on waits,
// or ends the run at once, as a second stop signal would.
std::atomic<bool> g_stop_taken{false};
std::atomic<bool> g_second_ends{false};
// A second stop signal that a handler took while the put-back held them
// (the ones the run keeps wait blocked meanwhile): it ends the run at once
// when the put-back is over. 0: none.
std::atomic<int> g_held_second{0};

// The script's handlers of stop signals (take_stop_signal), by number, and
// those of them a handler took and the stop thread is yet to run (bit
// sig - 1).
std::atomic<void (*)(int)> g_taken[NSIG];
std::atomic<uint64_t> g_taken_due{0};

bool is_stop(int sig) { return sig > 0 && sig < NSIG && sigismember(&g_stop_signals, sig) == 1; }

// Only a thread that does not block the stop signals (one a library made
// with its own mask) runs this: the signal goes on to the stop thread. In
// a process forked from the driver's (a script's os.fork, before a child's
// exec) there is no stop thread: the signal ends it alone, as by default.
void forward_stop_signal(int sig) {
  if (getpid() != driver_process()) sigtable::die_by(sig);
  pthread_kill(g_stop_thread, sig);
}

// A signal that ends the run at once while it is ending: every process
// under it killed first (SIGKILL, a few milliseconds), as a crash does. The
// ending may be in the children's grace, and one that ignores SIGTERM would
// otherwise outlive the run, still writing.
// A signal a handler handed on lands on any thread: the stop thread is
// parked first, so its ending, now overtaken, cannot end the process by
// its own signal meanwhile.
[[noreturn]] void end_at_once(int sig) noexcept {
  const pid_t stopper = g_stop_tid.load();
  if (stopper != 0 && stopper != pid_t(syscall(SYS_gettid))) park::these(&stopper, 1);
  cleanup::kill_children_after_crash();
  sigtable::die_by(sig);
}
// The handler of every stop signal once the stop thread has taken one.
// While a put-back holds them, one that lands on a thread that does not
// block it waits for its end.
void second_stop_signal(int sig) {
  if (!g_second_ends.load()) {
    int none = 0;
    g_held_second.compare_exchange_strong(none, sig);
    return;
  }
  end_at_once(sig);
}

// Under the state's lock, for a signal that came during a commit: the stop
// line the first time (with the output being copied into, if any), else
// nothing. Written by the caller once it has let go of the lock.
std::string stop_line(run_phase::State& s) noexcept {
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
// then not know it came during it. A signal a script's handler takes is
// none.
bool signal_came(run_phase::State& s, std::string* line) {
  if (run_phase::signalled(s.phase)) return true;
  if (!g_stop_thread_started) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  // A signal another process sent ends the run as a stop signal.
  bool any = g_handed.load() != 0;
  for (int sig = 1; sig < NSIG && !any; sig++)
    any = is_stop(sig) && sigismember(&pending, sig) == 1 && g_taken[sig].load() == nullptr;
  if (!any) return false;
  if (s.phase == Phase::kRunning) s.phase = Phase::kPending;
  if (s.commits > 0) *line = stop_line(s);
  return true;
}

// Takes whatever stop signal is pending, for this thread or the process.
void discard_pending_stops() {
  const struct timespec now = {0, 0};
  while (sigtimedwait(&g_stop_signals, nullptr, &now) > 0) {
  }
}

// The wake-up a handler sends (stops::hand_on) carries this mark; the one
// for a signal a script's handler takes (g_taken_due), the second.
constexpr int kWakeMark = 0x7176776b;
constexpr int kTakenMark = 0x71767474;

uint64_t bit(int sig) { return uint64_t(1) << (sig - 1); }

// The thread sanitizer runs a handler only once the thread it lands on
// leaves the call it is in, and a script waiting in an open() of a FIFO
// never does: in such a build every stop signal is blocked and taken by
// the stop thread, and a library's own handler of one never runs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kHandlersDeferred = true;
#else
constexpr bool kHandlersDeferred = false;
#endif

// The handler of the stop signals the run does not keep: on the thread it
// lands on, it hands the signal on to the stop thread (or, registered by a
// script's faulthandler, has the stop thread run that). A library's own
// sigaction, set later, replaces it: its handler then runs on its own
// thread, as in a plain process.
void handed_stop(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const pid_t stopper = g_stop_tid.load();
  if (g_taken[sig].load() != nullptr && !g_stop_taken.load() && stopper != 0) {
    g_taken_due.fetch_or(bit(sig));
    sigtable::queue_marked(stopper, sigtable::wake_signal(), kTakenMark);
  } else {
    stops::hand_on(sig, info, false);
  }
  errno = saved;
}

// The signal that ends the run, as the stop thread waits for it: a stop
// signal, or a signal a handler handed on (*crash when a crash signal). A
// signal a script's handler takes is given to it, and the wait goes on.
// Meanwhile the children that exit are reaped (reaper::step), and the wait
// is bounded while a look at them or a reaping is due.
int wait_for_ending(bool* crash) {
  bool child = false;
  for (;;) {
    const long ms = reaper::step(child);
    child = false;
    sigset_t waited = g_blocked;
    if (!reaper::signal_wanted()) sigdelset(&waited, SIGCHLD);
    siginfo_t info;
    int sig;
    if (ms < 0) {
      sig = sigwaitinfo(&waited, &info);
    } else {
      const struct timespec bound = {ms / 1000, (ms % 1000) * 1000000};
      sig = sigtimedwait(&waited, &info, &bound);
    }
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      child = true;
      continue;
    }
    if (sig == sigtable::wake_signal() && sigtable::marked(&info, kTakenMark)) {
      const uint64_t due = g_taken_due.exchange(0);
      for (int s = 1; s < NSIG && s <= 64; s++) {
        if (!(due & bit(s))) continue;
        void (*fn)(int) = g_taken[s].load();
        if (!fn) {
          // Given back to the run's end meanwhile: it ends the run. Those
          // still due wait for the next wake-up, which never comes now.
          g_taken_due.fetch_or(due & ~((bit(s) << 1) - 1));
          *crash = false;
          return s;
        }
        fn(s);
      }
      continue;
    }
    if (sig == sigtable::wake_signal() && sigtable::marked(&info, kWakeMark)) {
      const int handed = g_handed.load();
      if (handed == 0) continue;
      *crash = (handed & kHandedCrash) != 0;
      return handed & ~kHandedCrash;
    }
    // The wake-up ignored at start, sent by another process.
    if (!is_stop(sig)) continue;
    if (void (*fn)(int) = g_taken[sig].load()) {
      fn(sig);
      continue;
    }
    *crash = false;
    return sig;
  }
}

// Every other thread blocks the stop signals, so they all come here, where
// the cleanup may lock, allocate and wait like any code.
void* stop_signal_thread(void*) {
  const SignalStack stack;
  g_stop_tid = pid_t(syscall(SYS_gettid));
  bool crash = false;
  const int sig = wait_for_ending(&crash);
  g_stop_taken = true;
  bool failure = false, committing = false;
  std::string line;
  {
    run_phase::Locked s;
    failure = run_phase::failed(s->phase);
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
    if (!line.empty()) write_stderr(line.c_str());
    // Returns once the commit has let go of its creation hold.
    cleanup::stop_creating();
    // Those that came meanwhile were for the commit, which is over.
    discard_pending_stops();
  }
  // A second signal ends the process at once, by its default action, once
  // the processes under it are killed. Not a repeated SIGXCPU: the kernel
  // sends it again every second of processor time past the soft limit,
  // whoever asked for nothing. Every stop signal is blocked here until the
  // put-back is over, those the run does not keep too, which other threads
  // take meanwhile (second_stop_signal holds them).
  const sigset_t& stops = g_stop_signals;
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  sigtable::each(sigtable::Ending::kStop, [&](int s) {
    if (sigismember(&stops, s) != 1) return;
    if (s == SIGXCPU) sigtable::set_handler(s, SIG_IGN, 0, nullptr);
    else sigtable::set_handler(s, second_stop_signal, 0, &stops);
  });
  if (committing) g_held_second = 0;  // for the commit, which is over
  // Earlier files a script's arguments replaced go back first, as a
  // commit goes on: signals meanwhile wait for it. A run that kept nothing
  // (its arguments only watched) holds none.
  const bool puttingBack = keeps::any();
  if (crash) keeps::say_what_is_put_back();
  if (!puttingBack) {
    g_second_ends = true;
    pthread_sigmask(SIG_UNBLOCK, &g_stop_signals, nullptr);
  }
  // The ending, step by step. No creation starts from now on, and those
  // under way are over (a commit's among them).
  cleanup::stop_creating();
  // No command of the run, child of a script or process they left behind
  // writes a file from now on, nor outlives the run.
  cleanup::end_children();
  cleanup::remove_entries();
  // No commit runs now, nor ever will: the lock files go with the run. A
  // commit that had begun has finished: which outputs are new. Both before
  // the threads are parked, which may hold what these take.
  outputs::release_locks();
  std::string committed = outputs::in_place_names();
  if (!committed.empty()) committed = "Outputs already in place: " + committed + "\n";
  // No thread writes an argument after it is put back: every other thread
  // is parked, whatever it runs (Python code, C code that holds or let go
  // of the interpreter lock, a thread a C extension started). From here on
  // nothing takes a lock or allocates.
  if (keeps::any()) park::all_but_me();
  keeps::put_back_parked();
  if (puttingBack) {
    g_second_ends = true;
    pthread_sigmask(SIG_UNBLOCK, &g_stop_signals, nullptr);
    if (const int held = g_held_second.exchange(0)) end_at_once(held);
  }
  if (!committed.empty()) write_stderr(committed.c_str());
  // Ends the process the way the signal would have (status 128 + signal,
  // a core dump for SIGQUIT where the system makes one).
  // By the default action itself: the handler a second signal has by now
  // would look for processes the clean-up has ended already.
  sigtable::die_by(sig);
}

}  // namespace

void start_stop_thread() {
  // The run's own real-time signals are none of these: the park signal has
  // its handler (thread_park.cpp), and the wake-up, which every thread
  // blocks with the signals the run keeps, is the stop thread's alone to
  // take (sent by another process, it ends the run as the others do).
  const int wake = sigtable::wake_signal();
  sigemptyset(&g_stop_signals);
  sigemptyset(&g_handed_signals);
  sigemptyset(&g_blocked);
  sigtable::each(sigtable::Ending::kStop, [](int sig) {
    if (sig == sigtable::park_signal() || !sigtable::at_default(sig)) return;
    sigaddset(&g_stop_signals, sig);
    sigaddset(sigtable::run_keeps(sig) || kHandlersDeferred ? &g_blocked : &g_handed_signals, sig);
  });
  // Blocked before any other thread exists, so every thread inherits it.
  // SIGCHLD too: the stop thread reaps the orphans, which a handler could
  // not (the reaper takes locks).
  sigaddset(&g_blocked, wake);
  sigaddset(&g_blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &g_blocked, nullptr);
  if (pthread_create(&g_stop_thread, nullptr, stop_signal_thread, nullptr) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &g_blocked, nullptr);
    sigemptyset(&g_blocked);
    sigemptyset(&g_stop_signals);
    sigemptyset(&g_handed_signals);
    return;
  }
  pthread_detach(g_stop_thread);
  g_stop_thread_started = true;
  handoff::set({stops::hand_on, stops::thread_id});
  sigset_t all;
  sigfillset(&all);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&g_blocked, sig) == 1) sigtable::set_handler(sig, forward_stop_signal, SA_RESTART, &all);
    // With the stop signals held while it runs, as the stop thread holds
    // those it waits for; on the thread's alternate stack, as a crash's.
    else if (sigismember(&g_handed_signals, sig) == 1)
      sigtable::set_action(sig, handed_stop, SA_RESTART | SA_ONSTACK, &g_stop_signals);
  }
}

const sigset_t& blocked_signals() noexcept { return g_blocked; }

const sigset_t& stop_signals() noexcept { return g_stop_signals; }

bool take_stop_signal(int sig, void (*fn)(int)) noexcept {
  if (!is_stop(sig) || sig == sigtable::wake_signal()) return false;
  g_taken[sig].store(fn);
  return true;
}

namespace stops {

pid_t thread_id() noexcept { return g_stop_tid.load(); }

bool came(run_phase::State& s, std::string* line) { return signal_came(s, line); }

bool started() noexcept { return g_stop_thread_started; }

void hand_on(int sig, const siginfo_t* info, bool crash) noexcept {
  // A process forked from the driver's is no run: it ends alone.
  if (getpid() != driver_process()) sigtable::die_by(sig);
  const int saved = errno;
  const pid_t stopper = g_stop_tid.load();
  // The kernel sends SIGXCPU again every second of processor time past the
  // soft limit: never a second signal.
  if (!crash && sig == SIGXCPU && (g_stop_taken.load() || g_handed.load() != 0)) {
    errno = saved;
    return;
  }
  // One that comes while the run is ending already (a stop signal's end, or
  // another handed signal's) ends it at once where a second stop signal
  // would; else it waits, as they do.
  int expected = 0;
  if (g_stop_taken.load() || !g_handed.compare_exchange_strong(expected, sig | (crash ? kHandedCrash : 0))) {
    if (g_second_ends.load()) {
      if (crash) say_crash(sig, info, false, false);
      end_at_once(sig);
    }
    if (!crash) {
      int none = 0;
      g_held_second.compare_exchange_strong(none, sig);
    }
    errno = saved;
    return;
  }
  if (crash) {
    say_crash(sig, info, false, false);
    report_crash(sig);
  }
  // The run is over, all but the exit: nothing to stop or put back.
  if (g_finished.load()) sigtable::die_by(sig);
  // No stop thread (it could not start): ended here.
  if (stopper == 0) {
    if (crash) end_in_handler(sig);
    sigtable::die_by(sig);
  }
  sigtable::queue_marked(stopper, sigtable::wake_signal(), kWakeMark);
  errno = saved;
}

}  // namespace stops

void await_run_end() noexcept {
  // A stop signal that came and that the stop thread has not taken may be
  // pending for this thread alone (sent to it, not to the process): it
  // would never reach the stop thread, which ends the run by it. Once the
  // stop thread has one, those that come later are its own to hold and
  // drop (during a commit) or to die by.
  bool handOn = false;
  if (g_stop_thread_started && !pthread_equal(pthread_self(), g_stop_thread)) {
    run_phase::Locked s;
    handOn = s->phase == Phase::kPending;
  }
  if (handOn) {
    const struct timespec now = {0, 0};
    for (int sig; (sig = sigtimedwait(&g_stop_signals, nullptr, &now)) > 0;) pthread_kill(g_stop_thread, sig);
  }
  for (;;) pause();
}

void run_finished() noexcept {
  // Stored before the look at g_handed, which the handler stores before
  // its look at g_finished: one of the two sees the other's, so a signal
  // coming now is never left to a stop thread racing the process's exit
  // with status 0.
  g_finished.store(true);
  if (g_handed.load() != 0) await_run_end();
}

