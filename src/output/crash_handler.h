// Crashes: the handler of every crash signal (sigtable::Ending::kCrash:
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) and readable
// reports of them and of exceptions that escape everything. A crash signal
// another process sent reaches the stop thread through stop_handoff.h
// alone.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Installs crash_signal_handler for the crash signals and terminate_handler
// for unhandled exceptions, with the main thread's alternate stack; records
// the driver's process. Part of set_up_signals() (signal_setup.h), which
// the driver runs first, before any thread exists.
void install_crash_handlers();

// The handler of the crash signals, run on the thread's alternate stack
// where it has one (SignalStack). In a process forked from the driver's it
// ends that process alone, by the signal. A fault (si_code > 0), or a
// signal the driver's process sent itself (raise, a library's abort(), a
// script's os.kill of its own pid), ends the run here: one "Crash: ..."
// line and the backtrace on descriptor 2 (from the first thread to crash
// alone), the other threads parked, every process under the driver ended,
// the run's files removed and a script's arguments put back
// (async-signal-safe calls alone), then the signal's default action; it
// never returns. One sent by another process is handed to the stop thread
// (handoff::hand_on), which ends the run as a stop signal does and then by
// this signal.
void crash_signal_handler(int signal, siginfo_t* info, void* context);

// Sets crash_signal_handler again for every crash signal: for a library
// that set its own over it (a script's faulthandler.enable), once the
// caller has kept what that library does at a crash (on_crash_report).
void take_back_crash_signals() noexcept;

// `fn` runs at every crash, once its line (and backtrace) is out and
// before anything is ended or put back, with the crash signal: what a
// script asked to be shown then (faulthandler's tracebacks). From a
// handler: it must be async-signal-safe. Null: nothing.
void on_crash_report(void (*fn)(int sig) noexcept) noexcept;
// Runs what on_crash_report() set, at most once per process.
void report_crash(int sig) noexcept;

// The "Crash: SIGSEGV, a fault at 0x10" line, "Crash: SIGABRT, sent by
// process 4242" or "..., sent by the driver itself", on descriptor 2.
// Async-signal-safe.
void say_crash(int sig, const siginfo_t* info, bool fault, bool self) noexcept;

// True once a crash handler has taken the run's end.
bool crashing() noexcept;

// Ends the run from a handler as a crash does (the other threads parked,
// every process under the driver ended, the run's files removed, the
// arguments put back), then by `sig`. Async-signal-safe; never returns.
[[noreturn]] void end_in_handler(int sig) noexcept;

// The driver's own process, recorded by install_crash_handlers().
pid_t driver_process() noexcept;

// "SIGSEGV" for each crash signal, null for any other; async-signal-safe.
const char* crash_signal_name(int sig) noexcept;

// Writes "Uncaught exception \"<demangled type>\": <message>" and aborts
// (which reports the backtrace through the SIGABRT handler). Never returns.
[[noreturn]] void terminate_handler();
