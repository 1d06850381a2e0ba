// Parking threads for good while the run ends: a crash, a stop and a
// failure that put a script's arguments back park every other thread of
// the process first (the script's own, in Python code or in C code that
// keeps or let go of the interpreter lock, and those a C extension
// started), so that none writes a file after it is put back. A parked
// thread waits in the park signal's handler, every signal blocked, until
// the process ends: from then on the ending may take no lock and allocate
// nothing, since a parked thread may hold any lock, the allocator's and
// the interpreter's too.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace park {

// Sets the handler of the park signal (sigtable::park_signal()) and
// records the threads that exist already (a sanitizer's own, started
// before main). Once per process, before any other thread of the driver
// exists. That signal sent by another process, or by anything but a park
// under way, ends the run as a stop does (`hand_on`, registered by the
// stop thread's set-up).
void install(void (*hand_on)(int sig, const siginfo_t* info, bool crash) noexcept) noexcept;

// Parks every thread of the process but the caller's, each found in
// /proc/self/task (looked at again for threads started meanwhile, however
// many), and waits two seconds at most for them to park: a thread inside
// a call the kernel does not interrupt parks once it returns. One that
// blocks the park signal (but not every signal, as a sanitizer's or a
// watchdog's own thread does) is not waited for. Those not parked are
// named in one line on standard error, by id and by name (see
// RunningScript). A thread that blocks every signal is named too (it
// blocks every signal), unless it is one of the threads that existed
// before the driver's own (a sanitizer's, which runs none of the run's
// code). Async-signal-safe.
void all_but_me() noexcept;

// The same for threads `tids` alone (the caller's own left out).
void these(const pid_t* tids, size_t n) noexcept;

// True once a park has begun (the park signal is then the run's own): a
// parked thread may hold the interpreter lock, so nothing waits for it.
bool parking() noexcept;

// The calling thread counts as running a script's code while this lives
// (nested ones too): a driver's thread while it calls into a script, a
// thread the script's Python code started for its whole life. `name`
// (when given, the first of the thread's) is what a park calls it (a
// script's threading name) where a thread is not parked; else the kernel's
// name of the thread.
class RunningScript {
 public:
  explicit RunningScript(const char* name = nullptr) noexcept;
  ~RunningScript();
  RunningScript(const RunningScript&) = delete;
  RunningScript& operator=(const RunningScript&) = delete;
};

// Parks every thread counted as running a script's code but the caller's
// (these()): the put-back of a run that fails in its set-up, whose other
// threads, the exit's destructors among them, go on. Async-signal-safe.
void scripts() noexcept;

}  // namespace park
