// The end of a run by a signal: the thread that takes every signal that
// ends a run as a stop does (sigtable::Ending::kStop, those not ignored or
// handled by a preloaded library at start), and the ways out of a run that
// it must not overtake (a commit, a failed run's end, a run that
// succeeded). One thread takes them all: every other thread blocks them,
// so the stop's cleanup may lock, allocate and wait like any code.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "output/cleanup_registry.h"

// Blocks the stop signals the run keeps in the calling thread (so in every
// thread it starts from now on), gives the others a handler that hands them
// on, and starts the stop thread: it runs the stop's
// cleanup and ends the process by the signal's default action; a second
// signal meanwhile ends it at once (a repeated SIGXCPU, which the kernel
// sends every second of processor time past the soft limit, is no second
// signal). A signal taken while a commit runs (a CommitHold exists) first
// prints "Stopping once the outputs are in place" and waits for the commit
// to end, every further stop signal held until then and discarded. Once
// per process, before any other thread exists (install_crash_handlers).
void start_stop_thread();

// The signals the driver's threads block from start-up (the stop signals
// the run keeps, which the stop thread takes, the one that wakes it, and
// SIGCHLD, by which it reaps the orphans): a child starts with its parent
// thread's mask, so whatever starts a program unblocks these in it. Empty
// before start_stop_thread().
const sigset_t& blocked_signals() noexcept;
// Every stop signal that ends the run through the stop thread: those it
// takes and those a handler hands on to it (a library may take one of the
// latter for its own). Empty before start_stop_thread().
const sigset_t& stop_signals() noexcept;

// A handler of the script's own for stop signal `sig` (a script's
// faulthandler.register): while set, the stop thread calls fn(sig) when
// `sig` comes and the run goes on; null gives `sig` back to the run's
// end. False (nothing set) for a signal the stop thread does not take.
bool take_stop_signal(int sig, void (*fn)(int)) noexcept;

// Held by a commit from the moment it has its commit locks until its end;
// it takes the creation hold (cleanup::Creating) first, so the commit is under
// way from then on: the stop thread then lets it finish, with every stop
// signal held. A commit that would begin after a signal came (taken by the
// stop thread, or still pending) never starts: the constructor lets go of
// the creation hold and waits for the process to end (await_run_end). A
// signal still pending when the commit ends came during it: the stop line
// is written then.
class CommitHold {
 public:
  CommitHold();
  ~CommitHold();
  CommitHold(const CommitHold&) = delete;
  CommitHold& operator=(const CommitHold&) = delete;

 private:
  std::optional<cleanup::Creating> creating_;
  bool counted_ = false;
};

// While a commit copies a finished file into an existing output `name` (the
// name as the user gave it), the stop line says "(copying NAME)", also for
// a signal still pending when the copy ends.
class CopyNote {
 public:
  explicit CopyNote(const std::string& name) noexcept;
  ~CopyNote();
  CopyNote(const CopyNote&) = delete;
  CopyNote& operator=(const CopyNote&) = delete;
};

// For the thread that has just put the outputs in place: true when a stop
// signal arrived while the commit held it off (taken by the stop thread, or
// still pending). The caller must then leave the end of the process to the
// stop thread (await_run_end), which says which outputs are new and ends by
// the signal; ending with 0 instead would hide that the run was stopped.
bool stop_signal_came();

// For the thread ending a run that succeeded, once nothing of it is left to
// remove or put back: a signal another process sent meanwhile and that a
// handler handed on (a crash signal, the run's own real-time ones) has
// woken the stop thread, whose end the caller then waits for (the run ends
// by that signal, as the signal's line said); one sent from now on ends
// the process at once, by that signal, where it lands.
void run_finished() noexcept;

// Waits for the process to end, for a thread whose part is over while
// another thread ends the run: the stop thread, or a failing thread that
// claimed the end. A stop signal pending for this thread alone is handed on
// to the stop thread first, so it ends the run like any other.
[[noreturn]] void await_run_end() noexcept;

// A run fails after set-up: one of the stop thread and the failing code ends
// it, never both. True when the caller is to end it (with its own status and
// report; a stop signal taken from now on waits for that end), false when a
// stop signal came first (taken, or still pending): the run is then the
// signal's, and the caller, having said what failed, leaves the end to the
// stop thread (await_run_end; status 128 + signal). Any thread may ask, any
// number of times.
bool claim_failed_end();
// Ends a failed run: when claim_failed_end() gives it to the caller, ends
// the run's children (cleanup::end_children), removes what the run made,
// parks every other thread where arguments are put back, puts them back
// and exits with `status` at once (no exit handlers: other threads may
// still run, or be parked); otherwise waits for the stop thread to end it.
[[noreturn]] void end_failed_run(int status);

namespace stops {

// For a signal handler: signal `sig`, which another process sent (a crash
// signal when `crash`, whose line then says so; else one of the run's own
// real-time signals), ends the run as a stop does. Hands it to the stop
// thread (the run then ends by it); ends the process at once where a second
// stop signal would; waits for the end under way otherwise. Returns when
// the handler is to return. Async-signal-safe.
void hand_on(int sig, const siginfo_t* info, bool crash) noexcept;

// The stop thread's own id, 0 before it runs.
pid_t thread_id() noexcept;

}  // namespace stops
