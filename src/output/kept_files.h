// The earlier files of the names a script writes in place (its arguments),
// kept aside beside them while the run lasts. A script writes its
// arguments where they are, as plain Python does, so the programs it starts
// and every other name of a file see what it wrote; what the run adds is
// that nothing the user had is lost: the first change of a folder entry
// (its "claim") keeps what stood there, a run that succeeds removes what it
// kept, and one that fails, is stopped or crashes puts each entry back.
//
// At every instant each claimed name holds either its earlier file or the
// run's file, and each kept name (kKeepPrefix) holds a whole earlier file
// with its metadata: a copy is made under the run's temporary prefix and
// renamed to its kept name once whole, and a new file is made under that
// prefix and renamed over the name once the earlier one is linked aside.
// The kept name says how a user puts it back after SIGKILL (RANDOM: four
// hex digits of the run's own, the same in all its kept names, then four
// of the name's):
//   .qvkeep-PID-RANDOM-l-NAME  a hard link of the earlier file: mv it onto
//                              NAME (the same file already: remove it);
//   .qvkeep-PID-RANDOM-m-NAME  the earlier file itself, renamed aside (a
//                              file system without links; earlier indexes):
//                              mv it onto NAME;
//   .qvkeep-PID-RANDOM-c-NAME  a copy of the earlier bytes and metadata: cp
//                              --preserve=mode,ownership,timestamps,xattr it
//                              into NAME (the same inode; --preserve=xattr
//                              for a file the runner does not own), then
//                              remove it.
// Before any of one run's kept files go back, each side file (side_files.h)
// beside a name it kept that has no kept file of that run was made by the
// run: it goes. That holds as each side file that stood there is kept
// before its file's own kept name exists, and a put-back removes what the
// run made at the side names before the file's kept name goes, and puts
// the side files back after.
//
// How the earlier file is kept decides what the claim costs:
// - a write that starts the file anew: a hard link, then a new file with
//   the earlier file's owner (when the runner may give it), group, mode,
//   user attributes and ACL renamed over the name: metadata calls only;
// - a removal or a rename onto the name: a hard link (the entry renamed
//   aside where the file system refuses links);
// - a write that keeps the earlier bytes (an append, an update, a
//   truncation), an earlier file with other hard links, or one whose owner
//   or group a new file could not take: a copy (a clone where the file
//   system shares blocks), written back into the same inode by a put-back;
//   the inode is held open from the claim, and one copy serves every name
//   of it;
// - a change of metadata alone: its mode, owner, group, times, ACL and
//   user attributes, recorded with a descriptor held on the file; nothing
//   is copied.
// Earlier indexes beside a name are moved aside by the claims that may
// change the data's bytes; an update ("r+") leaves them in place and a good
// run removes them where the data's size or time changed.
// The side files a library keeps beside an entry (side_files.h) are kept at
// the first claim that may change its bytes, remove or replace it, before
// the entry itself: each that stands by a hard link, with a copy of it put
// at its name for the library to write in place (as a copy written back
// into it where links are refused, or where a new file could not take its
// owner or group); each that does not is recorded, with no file on disk.
// A good run leaves them as the library did, a put-back makes each as it
// was. They spend none of kMaxRecords.
//
// Each step of a keep is recorded before it is made (keep_records.h), in
// the order it is made, so a crash puts back what a stop puts back, with
// async-signal-safe calls alone (keep_put_back.cpp). At most kMaxRecords
// records: a claim past them fails with kFull. The set-up watches of
// arguments that a program may change are no keeps and spend none of them
// (keep_watches.h).
//
// A kept name that had to cut NAME to fit the file-name limit is listed
// first in `.qvkeep-PID-RANDOM.names` beside it, holding the whole NAME,
// and goes with it.
//
// Every call here holds the module's lock (kept_files.cpp) but any(),
// say_what_is_put_back(), put_back_parked() and put_back_after_crash(),
// which take no lock (each reads or sets one atomic, or runs once every
// other thread is parked or in a signal handler), and watch(), which takes the watches' own instead
// (keep_watches.h). keep() and keep_index() are made inside a creation
// hold (cleanup::Creating), so the put-back of a failed or stopped run,
// which runs once creations are over for good, never meets a keep under
// way. Lock order: the creation lock, then the module's lock, then
// the watches' own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace keeps {

inline constexpr const char* kKeepPrefix = ".qvkeep-";
inline constexpr size_t kMaxRecords = 65536;
// keep()'s answer past kMaxRecords records: never an errno, which the
// system's own ENFILE (its file table full) is.
inline constexpr int kFull = -1;

// What the claim of an entry is about to do to it.
enum class Change {
  kAnew,      // write it from nothing ("w", O_TRUNC)
  kInPlace,   // change its bytes keeping them ("a", O_APPEND, a truncation)
  kUpdate,    // open it to read and write without truncating ("r+")
  kReplace,   // remove it, or rename another file onto it
  kMetadata,  // change its mode, owner, times or extended attributes
};

// A new claim's id: the keeps made for one call, undone together.
uint64_t new_claim();

// How many names the run has recorded keeps of (those with no earlier file
// included), for the failure of a claim past kMaxRecords.
size_t kept_names();

// True when entry `base` of the folder open as `folder` (any descriptor of
// it, O_PATH too) needs nothing more kept before `how` changes it.
bool covered(int folder, const std::string& base, Change how);

// Keeps what stands at entry `base` of `folder` before `how` changes it,
// and records it under claim `claim` (nothing there: recorded as having no
// earlier file, so a failed run removes what the script puts there).
// `shown` is the entry as the user names it, for the lines of a failed run.
// 0, or the errno of what kept nothing (no room, a folder the runner may
// not write, a file it cannot read; *why, when given, then says what the
// errno alone does not), or kFull: nothing is recorded then.
// *fresh (when given) tells whether the entry now holds a new empty file
// the keep made (a write that starts anew need not truncate it again);
// *indexes whether the earlier indexes beside the name are to be kept now
// (keep_index, with `how`).
int keep(int folder, const std::string& base, Change how, const std::string& shown, uint64_t claim,
         bool* fresh = nullptr, bool* indexes = nullptr, std::string* why = nullptr);

// The earlier index at entry `base` of `folder` (a regular file) for the
// claim `claim` of its data, whose change is `how`: moved aside, or, for
// an update, noted where it stands (a good run removes it where the data
// changed). Nothing there is recorded as none.
void keep_index(int folder, const std::string& base, const std::string& shown, uint64_t claim, Change how);

// The call claim `claim` was made for failed: every keep it made is undone,
// last first, and the entries are as they were before it.
void undo(uint64_t claim);

// True when entry `base` of `folder` still holds its earlier file (never
// claimed, or only its metadata changed): it may not be moved away.
bool holds_earlier(int folder, const std::string& base);

// The script set the times of claimed entry `base` of `folder` itself: an
// update's indexes are judged by its data's time from now on.
void note_times(int folder, const std::string& base);

// At set-up: an argument of a script at entry `base` of `folder` (`shown`
// as the user names it) whose file a program or a C library may change
// without a claim; `data`: the watch of the data file when this is one of
// its index names, else -1. Its device, inode, size and time are recorded
// (no keep: any() stays false); a failed, stopped or crashed run names it
// when it changed without a claim. The watch's number, or -1.
int watch(int folder, const std::string& base, const std::string& shown, int data = -1);

// os.rmdir of the folder open as `folder` (any descriptor of it), whose
// parent is open as `parent`: the kept files there (with the lists of their
// cut names) are moved into the parent first, so the folder holds only what
// the script sees. Then
// done(removed): removed, they go with it (as the earlier files would in
// Python); not, they go back.
class FolderRemoval {
 public:
  FolderRemoval(int folder, int parent);
  ~FolderRemoval();
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  void done(bool removed);

 private:
  int folder_, parent_;
  int into_ = -1;
  std::vector<std::pair<size_t, std::string>> aside_;  // (slot, name in the parent)
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool finished_ = false;
};

// How many descriptors the keeps hold open (folders, files, spares).
size_t descriptors_held() noexcept;

// Every descriptor the keeps hold (folders, files, spares).
std::vector<int> descriptors();

// True while any keep is recorded (a watch is none).
bool any() noexcept;

// The end of a run that succeeded: every kept file that is still the file
// kept goes (by device and inode), an index a program made where an
// earlier one was kept aside takes that one's mode, group (owner in a root
// run), ACL and user attributes; nothing else is touched.
void remove_kept() noexcept;

// The end of a run that fails in its set-up, once its children are
// reaped: each claimed entry as it was before the run, the threads that run
// a script's code parked first (park::scripts), the others going on. What
// stands at a name is replaced when the run made it or it is the runner's;
// a folder, or another user's file, stays, and that earlier file with it
// under its kept name, named in one line on standard error, as is every
// step that fails and every watched argument that changed without a claim.
// Runs once; later calls do nothing.
void put_back() noexcept;

// The same, as a stop's or a failed run's ending does it once it has
// parked every other thread (park::all_but_me) where anything is kept: no
// lock, no allocation, since a parked thread may hold any.
void put_back_parked() noexcept;

// put_back() from a fatal signal's handler, once the process's other
// threads are parked and its children ended: async-signal-safe (no lock,
// no allocation); it takes over a put-back under way (another thread's, or
// this thread's own that crashed), and ends with a line of what it put
// back: each earlier file back at its name, once. Once per process.
void put_back_after_crash() noexcept;

// The run ends by a crash signal another process sent, through the stop
// path: its put-back ends with a line of what it put back, as a crash's.
void say_what_is_put_back() noexcept;

// Forgets every entry, lets its folders go and allows a put-back again
// (tests).
void reset() noexcept;

}  // namespace keeps
