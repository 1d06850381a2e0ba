// Parking threads for good while the run ends: a crash parks every other
// thread of the process before it puts a script's arguments back, and a
// stop or a failure parks the script's threads (those inside C code that
// let the interpreter lock go: a sqlite call, a compression), so that none
// writes a file after it is put back. A parked thread waits in the park
// signal's handler, every signal blocked, until the process ends.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace park {

// Sets the handler of the park signal (sigtable::park_signal()). Once per
// process, before any other thread exists. That signal sent by another
// process, or by anything but a park under way, ends the run as a stop
// does.
void install() noexcept;

// Parks every thread of the process but the caller's, each found in
// /proc/self/task (looked at again for threads started meanwhile, however
// many), and waits two seconds at most for them to park: a thread inside
// a call the kernel does not interrupt parks once it returns. One that
// blocks the park signal (but not every signal, as a sanitizer's or a
// watchdog's own thread does) is not waited for. Those not parked are
// named in one line on standard error. Async-signal-safe.
void all_but_me() noexcept;

// The same for threads `tids` alone (the caller's own left out).
void these(const pid_t* tids, size_t n) noexcept;

// True while a park is under way (the park signal is then the run's own).
bool parking() noexcept;

}  // namespace park
