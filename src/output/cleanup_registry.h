// The run's files to remove on failure. Every writer enters what it creates
// (outputs, their indexes, part files, temporary files, the job directory)
// and drops an entry once it has removed the file itself. A failing run calls
// remove_all on its way out, also from the immediate-exit path of a failing
// task, so nothing it made is left looking like a result; a run that
// succeeds removes its scratch files and its own folder (remove_scratch,
// remove_tree), which are never results, and calls keep_all.
//
// This registry knows files, not outputs: a name that may be one of the
// run's outputs is opened, entered and removed through the output type
// (output_file.h: outputs::open_stream, outputs::enter, outputs::remove),
// which uses this registry and decides what the name means. Nothing here
// calls the output type, so its lock is always taken before this one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cleanup {

enum Kind {
  kFile = 0,      // unlinked
  kEmptyDir = 1,  // removed only when empty (a directory the run reused)
  kTree = 2,      // removed with everything in it (a directory the run made)
};

// Enters `path`; the id for drop(). Paths are taken as given: relative paths
// are only meaningful while the working directory stays put (it does).
int64_t add(const std::string& path, Kind kind = kFile);
// Enters `path`, a file this run has just created exclusively (O_EXCL, or
// mkstemps): made() answers true for it while the entry is held.
int64_t add_made(const std::string& path);
// True while an entry made by add_made() or make_temp() holds `path`: the
// file there is one this run created, and it may open it again. Any other
// name the run derives is created exclusively, never opened as it is found.
bool made(const std::string& path) noexcept;
// Marks the file this run made at `path` (make_temp), whose device and inode
// are `st`'s, as scratch: a file that lasts as long as the run and is none of
// its results (a script's Context.tempfile), so remove_scratch() removes it
// at the end of a run that succeeds too. Call it inside the Creating that
// made the file, so that no end of the run falls between the two.
void mark_scratch(const std::string& path, const struct stat& st);
// The last names of the files the run made in the folder of identity
// (`dev`, `ino`) by make_temp, and those given to note_making, in name
// order, kept until
// the run ends, removed and renamed ones too; a file being made there when
// asked is waited for. So a listing that compares its names with this
// after it has read the folder never shows one of them, whichever thread
// made it meanwhile. A scratch file (mark_scratch) is its writer's to see
// and is left out once marked. Costs what the run made in that folder,
// nothing for a folder where it made nothing.
std::vector<std::string> made_in(dev_t dev, ino_t ino);
// True when `base` is among made_in(`dev`, `ino`), waited for alike: what a
// listing asks of each entry of the run's form it reads. Costs one look-up.
bool made_there(dev_t dev, ino_t ino, const std::string& base);
// Records `base` as a name the run is about to make in the folder open as
// `folder` (any descriptor of it, O_PATH too), as make_temp does: called
// before the name is made, so a listing that reads it finds it recorded.
void note_making(int folder, const std::string& base);
// Forgets an entry (the owner removed the file or keeps it on purpose); 0 and
// unknown ids are ignored. Never throws.
void drop(int64_t id) noexcept;
// Forgets every entry for `path` (a file handed on to an owner who removes it).
void drop_path(const std::string& path) noexcept;
// Unlinks `path` now (a regular file only) and forgets its entries: a
// temporary file done with.
void remove(const std::string& path) noexcept;

// Removes every entry: files first, then directory trees, then empty
// directories. Safe against concurrent add/drop and callable more than once.
// With signal_safe only unlink and rmdir are used (no allocation, no lock), so
// a fatal-signal handler may call it; trees then lose only their registered
// files.
void remove_all(bool signal_safe = false) noexcept;
// `fn` runs at the end of remove_all (not from a signal handler), once the
// entries are removed: what a run that fails in its set-up puts back
// (keeps::put_back). Set once, before anything it acts on exists.
void after_removal(void (*fn)() noexcept) noexcept;
// Forgets every entry: the run succeeded and its files are results.
void keep_all() noexcept;
// The end of a run that succeeded, its outputs in place, before keep_all:
// unlinks every scratch file (mark_scratch) that still stands at its name
// and forgets its entry. Only the very file the run made goes (the same
// device and inode, never through a link): a file moved away is its
// mover's, and so is whatever was put at the name after it.
void remove_scratch() noexcept;
// Removes folder `path`, one this run made, with everything in it, while it
// is still the folder `st` describes (from when it was made), and forgets
// its entries: the run's own temporary folder at the end of a run that
// succeeded. Every folder in it is entered through its descriptor and never
// through a link, so nothing outside it goes whatever a child of the run
// does to it meanwhile.
void remove_tree(const std::string& path, const struct stat& st) noexcept;
// Entries currently held (for tests).
int count() noexcept;

// Holds off the signal path while a file is made and entered: the creating
// call and the add() of what it made (or the add() before it) go inside one
// Creating, so when a stop signal's or a failed run's cleanup runs every
// file that exists is entered, and no file is made after it. A child is
// started and entered (add_child) the same way. Nests; keep it to the
// creation itself, since every other creating thread and the signal path
// wait on it. Once the run is ending, a new one waits for the process to
// end (await_run_end). Taken before the Python interpreter lock, never
// waited for while holding it: a script's hook releases that lock first
// (pyscript::CreationHold), so a holder waiting for it always gets it.
class Creating {
 public:
  Creating();
  ~Creating();
  Creating(const Creating&) = delete;
  Creating& operator=(const Creating&) = delete;
};

// Lets go of this thread's creation holds for a call that makes nothing the
// signal path must remove and may wait for good (opening a FIFO without a
// reader), and takes them again after it: the signal path never waits for
// it. Everything made under the holds so far must be entered already. Once the
// run is ending (a stop signal, a failure), the thread waits for the process
// to end rather than going on.
class NotCreating {
 public:
  NotCreating();
  ~NotCreating();
  NotCreating(const NotCreating&) = delete;
  NotCreating& operator=(const NotCreating&) = delete;

 private:
  int held_;
};

// mkstemps(name, suffix_len) with the file entered, in one Creating: the
// descriptor (read-write, close-on-exec), or -1 with errno (name then holds
// the template's fill). Its name is recorded by its folder (made_in).
int make_temp(std::string& name, int suffix_len = 0, int64_t* id = nullptr);

// Runs `command` through /bin/sh -c in a process group of its own, with no
// signal blocked and every signal that ends a run (the stop signals,
// SIGPIPE and SIGXFSZ) at its default action, and waits for it. Returns the wait status, or -1 with
// errno set when it could not start. A stop signal or a failed run ends the
// whole group (end_children).
int run_shell(const std::string& command);

// Enters child `pid` with the run's children, which a stop signal or a
// failed run ends (end_children): for the caller that has just started it,
// inside the Creating that started it, so that every child that exists when
// the run ends is known. `group`: it leads a process group of its own, ended
// with it (a child found leading one when it is ended is ended so too).
// Nothing is entered for a child some wait has reaped already.
void add_child(pid_t pid, bool group = false);
// A wait has reaped child `pid`: its entry goes, once that process is gone
// indeed (a child given the same pid since keeps its own).
void child_reaped(pid_t pid) noexcept;
// The pids of the children entered and not yet reaped, in order.
std::vector<pid_t> entered_children();
// For the reaper of the orphans (child_reaper.h): calls fn(pid, arg) for
// each of `pids` that no caller has entered, with no child being started
// and not yet entered meanwhile (under the creation hold), so a child a
// hook or run_shell has just started is never among them. The hold is
// taken only when it is free at once and the run is not ending; false,
// with nothing called, otherwise: the stop thread calls this, and must
// never wait for a commit's hold or hang on the run's end.
bool each_unentered(const std::vector<pid_t>& pids, void (*fn)(pid_t, void*), void* arg) noexcept;

// What remove_all() removes, without the put-back it runs after: a step of
// a stop's and a failed run's ending, once creations are over and the
// children ended, whose driver then stops the threads and puts back.
void remove_entries() noexcept;
// The first step of a stop's ending: waits for creations in progress (a
// commit holds a Creating) and holds off new ones for good; from then on
// another thread's remove_all() or keep_all() waits until the process
// ends, so no other exit path overtakes the signal.
void stop_creating() noexcept;
// The same first step for a run that failed, before its remove_all(): the
// other threads may still be at work, and a part file one of them makes
// after the removal would be left behind. Waits for the creations in
// progress; any thread's next creation waits for the process to end.
void end_creating() noexcept;
// Makes this process the subreaper of its descendants: a process whose
// parent exits (a shell's background job once the shell has exited, a
// double fork's grandchild, a `setsid -f` program) becomes its child rather
// than init's, so end_children() finds it. The driver's first steps call it,
// before any child exists. An adopted process that exits is reaped by the
// stop thread by its own pid (child_reaper.h), as init reaps the orphans
// of a plain process; one the run ends, by end_children().
void adopt_descendants() noexcept;
// Ends the run's children with their trees: the entered children and every
// other child of this process (/proc: the processes whose parent is this
// one, those adopt_descendants() gave it among them), and every process
// under one of them at that moment (a shell's programs, a pipeline's
// members) is found and stopped before any is signalled, each held by a
// pidfd (so a pid given again is never signalled); then SIGTERM and SIGCONT
// go to each, and SIGTERM to a child's process group when it leads one,
// SIGKILL two seconds on to what is left; the children are reaped by their
// pidfds, the others left to their parents. The second step of a stop's
// ending and of a failed run's (run_end.h), so no command of the run, child of
// a script or process they left behind writes a file after the removal or
// outlives the run.
void end_children() noexcept;
// Calls fn(number, arg) for each entry of folder `path` whose name is a
// number (/proc: the processes; /proc/self/task: this process's threads),
// read into a fixed buffer. Async-signal-safe. False when the folder cannot
// be opened.
bool each_numbered(const char* path, void (*fn)(pid_t, void*), void* arg) noexcept;
// From a fatal signal's handler, once the process's other threads are
// parked (or a second signal's, ending a stop at once): every live process
// under the driver (its children, found by their parent's number, adopted
// ones among them, and everything under them, however many) is killed
// with SIGKILL as it is found (a child leading a process group with its
// group), zombies passed over, and /proc walked again until a walk finds
// none new once those killed are seen to end (two seconds at most), so
// none writes a file after the put-back that follows. Async-signal-safe:
// no lock, no allocation (its set of pids is mapped memory).
void kill_children_after_crash() noexcept;
// True once a stop signal's cleanup has begun: a task failing from then on
// fails because the signal path ended its child or its files, not for a
// reason to report.
bool stopping() noexcept;
// True once a stop's or a failed run's cleanup has begun (stopping(), or
// end_creating()): a task failing from then on fails because the run's end
// ended its child or removed its files, not for a reason of its own.
bool ending() noexcept;

}  // namespace cleanup
