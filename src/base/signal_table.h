// The signals whose default action ends a process, in one table: how each
// ends a run, its name, and the one way a handler is set for any signal.
// Every list of signals the driver keeps (those its threads block, those
// its stop thread takes, those a child gets back at their defaults, those
// a script may not take) is made from this table, so a signal added or
// moved changes them all together.
//
// Everything here is async-signal-safe (each() as far as its fn is).
#pragma once

#include <signal.h>

namespace sigtable {

enum class Ending {
  // Not the run's: the default action (SIGCHLD, SIGWINCH, SIGCONT, the
  // terminal's SIGTSTP), or one no handler can take (SIGKILL, SIGSTOP).
  // SIGCHLD ends nothing, but the stop thread takes it to reap the
  // orphans, so the driver's threads block it with the stop signals.
  kNone,
  // Ends the run as a stop does: the run's children ended, its temporaries
  // removed, every argument of a script put back, then the process ended
  // by the signal (status 128 + N). Every real-time signal is one, the
  // run's own two (park_signal, wake_signal) when another process sends
  // them.
  kStop,
  // A crash signal: a fault, or one the process sent itself, is handled on
  // the thread it lands on; one another process sends ends the run as a
  // stop does. Either way the run ends by it.
  kCrash,
  // Ignored by the whole process: a write past the file-size limit or to a
  // pipe whose reader has gone then fails (EFBIG, EPIPE), and its writer
  // reports it with the file's name.
  kIgnored,
};

// How signal `sig` ends a run.
Ending ending(int sig) noexcept;

// "SIGTERM", "SIGRTMIN+3"; null for a number that is no signal.
const char* name(int sig) noexcept;

// Adds every signal that ends a run `how` to `set`.
void add(sigset_t* set, Ending how) noexcept;

// Calls fn(sig) for every signal that ends a run `how`, in number order.
template <class Fn>
void each(Ending how, Fn fn) {
  for (int sig = 1; sig < NSIG; sig++)
    if (ending(sig) == how) fn(sig);
}

// True for the stop signals the run keeps whatever code in it does
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM): every thread blocks them and the stop
// thread takes them. Every other stop signal has a handler that hands it
// on to the stop thread, which a library's own sigaction replaces, as in a
// plain process: its handler, SIG_IGN or SIG_DFL is then the signal's.
bool run_keeps(int sig) noexcept;

// The two real-time signals the run keeps for itself (SIGRTMIN + 4 and
// + 5): one parks a thread for good while the run ends (a crash, or a stop
// that stops the script's threads), one wakes the stop thread for a crash
// signal another process sent. Either, sent by another process, ends the
// run as any real-time signal does.
int park_signal() noexcept;
int wake_signal() noexcept;

// Queues `sig` for thread `tid` of this process with the value `mark`
// (rt_tgsigqueueinfo), so its handler or waiter tells it from the same
// signal another process, or a script's own kill(), sends: those carry no
// mark. The C library's sigwaitinfo reports a tgkill's SI_TKILL as
// SI_USER, which another process's kill() gives too. False with errno set.
bool queue_marked(pid_t tid, int sig, int mark) noexcept;
// True when `info` is a signal queue_marked() sent with `mark`.
bool marked(const siginfo_t* info, int mark) noexcept;

// The one set-up of a handler: `action` (taking a siginfo_t) for `sig`,
// run with `mask` blocked (null: none but the signal itself) and `flags`
// (SA_SIGINFO is added). The earlier action into *old when given. False
// with errno set.
bool set_action(int sig, void (*action)(int, siginfo_t*, void*), int flags, const sigset_t* mask,
                struct sigaction* old = nullptr) noexcept;
// The same for a handler that takes the number alone, SIG_DFL or SIG_IGN.
bool set_handler(int sig, void (*handler)(int), int flags, const sigset_t* mask) noexcept;

// True when `sig` has the default action now: neither ignored (a run
// started under nohup keeps ignoring SIGHUP) nor handled (a profiler
// preloaded into the driver keeps its SIGPROF).
bool at_default(int sig) noexcept;

// Ends the process by `sig`'s default action, from anywhere: a handler of
// `sig` included (the signal unblocked, which a handler's own is not). A
// signal whose default is to go on exits with status 128 + sig instead.
[[noreturn]] void die_by(int sig) noexcept;

}  // namespace sigtable
