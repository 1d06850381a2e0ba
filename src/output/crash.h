// Process-level services: readable reports of fatal signals and of
// exceptions that escape everything, the machine description that heads
// every run's log, and memory and wall-time readings.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "output/cleanup_registry.h"

// Installs crash_signal_handler for SIGABRT, SIGBUS, SIGILL, SIGFPE and
// SIGSEGV and terminate_handler for unhandled exceptions, and ignores SIGPIPE
// and SIGXFSZ for the whole process (a closed stream or the file-size limit
// is then a write failure the writer reports). The driver's first step,
// before any thread exists. Also, once per process, blocks SIGINT,
// SIGTERM, SIGHUP and SIGQUIT (those not ignored at start) in every thread
// and starts the thread that takes them: it runs cleanup::stop() and ends
// the process by the signal's default action; a second signal meanwhile
// ends it at once. A signal taken while a commit runs (a CommitHold exists)
// first prints "Stopping once the outputs are in place" and waits for the
// commit to end, every further stop signal held until then and discarded.
void install_crash_handlers();

// The real-time signal a crash parks the process's other threads with
// (SIGRTMIN + 4) once install_crash_handlers() has run, else 0: no script
// may take it.
int park_signal() noexcept;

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
// remove or put back: a crash signal another process sent meanwhile has
// woken the stop thread, whose end the caller then waits for (the run ends
// by that signal, as the signal's line said); one sent from now on ends the
// process at once, by that signal, where it lands.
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
// the run's children (cleanup::end_children), removes what the run made and
// exits with `status` at once (no exit handlers: other threads may still
// run); otherwise waits for the stop thread to end it.
[[noreturn]] void end_failed_run(int status);

// The handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, run on the
// thread's alternate stack where it has one (SignalStack). In a process
// forked from the driver's it ends that process alone, by the signal. A
// fault (si_code > 0), or a signal the driver's process sent itself
// (raise, a library's abort(), a script's os.kill of its own pid), ends
// the run here: "Crash: ..." and the backtrace on descriptor 2, the other
// threads parked, every process under the driver ended, the run's files
// removed and a script's arguments put back (async-signal-safe calls
// alone), then the signal's default action; it never returns. One sent by
// another process is handed to the stop thread, which ends the run as a
// stop signal does and then by this signal.
void crash_signal_handler(int signal, siginfo_t* info, void* context);

// The driver's own process, recorded by install_crash_handlers().
pid_t driver_process() noexcept;

// "SIGSEGV" for each signal crash_signal_handler takes, null for any other;
// async-signal-safe.
const char* crash_signal_name(int sig) noexcept;

// Writes "Uncaught exception \"<demangled type>\": <message>" and aborts
// (which reports the backtrace through the SIGABRT handler). Never returns.
[[noreturn]] void terminate_handler();

// "os version: ...", "cpu vendor: ..." and the processor signature, feature,
// extended, amd-bits and brand lines; built on the first call (which must
// come before other threads may call it) and kept.
const char* system_description();

// Peak resident set size of the process in bytes.
long peak_rss();
// Current resident set size in bytes; 0 when it cannot be read.
long current_rss();
// Wall clock, seconds since the epoch with microsecond resolution.
double wall_seconds();

// Opens and at once closes one deflate stream so zlib's lazy set-up happens
// on the driver thread before any pool thread exists.
void prime_zlib();
