// The reaping of the driver's orphans. The driver is its descendants'
// subreaper (cleanup::adopt_descendants): a process a script's shell left
// in the background, a double fork's grandchild or a `setsid -f` program
// becomes its child once its parent exits. The stop thread reaps those
// that exit, as init reaps the orphans of a plain process, so zombies never
// pile up however many a run leaves; a child a caller entered
// (cleanup::add_child: run_shell, the script's hooks) is its owner's to
// wait for and never reaped here. Nor can an orphan be told from a child a
// C library started in the driver (system(), popen(), a fork through
// ctypes), which that library waits for when it will: the youngest
// zombies are left standing, a fixed number of them, and only those
// beyond are reaped. What it reaps is kept by pid, for a script that waits
// for that pid (a child it forked through C), which then gets what it
// would have got reaping it itself.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace reaper {

// For the stop thread, which waits for SIGCHLD with its own signals:
// `child_signal` when a SIGCHLD woke it, false for a timeout or any other
// signal. Looks for the children that have exited (at most every 20 ms:
// a burst of exits is one look) and leaves up to 32 zombies none entered
// standing; beyond that it reaps the oldest (first seen by its looks), one
// pid at a time, by their count alone, however long they have stood. A C
// library's wait for its child (system(), pclose(), waitpid() after fork()
// or posix_spawn()) comes when its thread runs, which a loaded machine may
// put off for any time: it finds the child unless 32 younger zombies stand
// behind it. Returns how long the stop thread may wait for its next signal
// before it calls again, in milliseconds; -1 for as long as none comes.
// Never waits for the creation hold (a commit holds it while it copies):
// it tries again later. Once the run is ending it reaps nothing, the
// ending takes every process under the driver. Stop thread only.
long step(bool child_signal) noexcept;
// False while a look for exited children is due anyway within what step()
// returned, and no wait of a script's for any child waits for each
// SIGCHLD: the stop thread need not wake for another meanwhile (a script
// that starts thousands of short programs would wake it for each one's
// end). Stop thread only.
bool signal_wanted() noexcept;

// A child the reaper reaped, as waitid() reported it.
struct Reaped {
  int code = 0;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED
  int status = 0;  // the exit status, or the signal
  uid_t uid = 0;
  struct rusage usage {};
  // The status as waitpid() gives it.
  int wait_status() const noexcept;
};

// For a script's wait for child `pid` that the kernel answered with ECHILD:
// true, with *out, when the reaper reaped the child that had that pid and
// no process is known to have had it since (add_child of a new child, or a
// look that finds one running there, forgets it); forgotten then, unless
// `keep` (waitid's WNOWAIT). A reaping under way is waited for, so a wait
// that met the reaper's gets the status. The last 1,024 children reaped
// are kept, older ones forgotten.
bool take(pid_t pid, bool keep, Reaped* out) noexcept;
// Forgets what was reaped as `pid`: that pid is a new process's.
void forget(pid_t pid) noexcept;

// How many times the children's states have changed (each SIGCHLD the stop
// thread takes), for a wait for any of several children, which the kernel
// cannot be asked for without taking an orphan too: read it, look at each
// child, then, when none was ready, await_change() with what was read.
uint64_t changes() noexcept;
// Returns once changes() differs from `seen`; with no stop thread to take
// SIGCHLD, after 10 ms at most.
void await_change(uint64_t seen) noexcept;

// The parent of process `pid` in its /proc stat file, 0 once the process
// is gone; *state (when not null) gets its state letter ('Z' a zombie).
// Async-signal-safe: a crash's ending walks /proc with it from the
// handler.
pid_t parent_of(pid_t pid, char* state) noexcept;

// This process's children, zombies included, into *out (in no order):
// from /proc/self/task/*/children where the kernel has them, else (or with
// `walk`) by the parent in every process's /proc stat file. False when
// neither could be read.
bool children(std::vector<pid_t>* out, bool walk = false);

}  // namespace reaper
