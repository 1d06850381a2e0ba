// The end of a run by a signal: the thread that takes or is handed every
// signal that ends a run as a stop does (sigtable::Ending::kStop, those not
// ignored or handled by a preloaded library at start), and ends the run in
// steps (the creation holds taken, the children ended, the run's files
// removed, every other thread parked, the arguments put back). The ways out
// of a run that it must not overtake (a commit, a failed run's end) are in
// run_end.h.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "output/run_phase.h"

// Blocks the stop signals the run keeps in the calling thread (so in every
// thread it starts from now on), gives the others a handler that hands them
// on, and starts the stop thread: it runs the stop's
// cleanup and ends the process by the signal's default action; a second
// signal meanwhile ends it at once (a repeated SIGXCPU, which the kernel
// sends every second of processor time past the soft limit, is no second
// signal). A signal taken while a commit runs (a CommitHold exists) first
// prints "Stopping once the outputs are in place" and waits for the commit
// to end, every further stop signal held until then and discarded. Once
// per process, before any other thread exists (set_up_signals).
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

// True once the stop thread runs.
bool started() noexcept;

// Under the run's phase lock: true when a stop signal has come, taken by
// the stop thread or still pending (for the process, or for the calling
// thread alone: the stop thread may not have run yet on a busy machine),
// or handed on by a handler; a signal a script's handler takes is none.
// One that came during a commit gets its stop line in *line, for the
// caller to write once it has let go of the lock. For the ways out of a
// run that the stop must not overtake (run_end.h).
bool came(run_phase::State& s, std::string* line);

}  // namespace stops
