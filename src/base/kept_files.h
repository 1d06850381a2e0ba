// The earlier files of the names a script writes in place (its arguments),
// kept aside beside them while the run lasts. A script writes its
// arguments where they are, as plain Python does, so the programs it starts
// and every other name of a file see what it wrote; what the run adds is
// that nothing the user had is lost: the first change of a folder entry
// (its "claim") keeps the file that stood there under a name of the run's
// (kKeepPrefix) in the same folder, a run that succeeds removes those kept
// files, and one that fails or is stopped puts each back. A run killed by
// SIGKILL leaves them beside the names they came from, where `mv` puts
// them back.
//
// One keep per folder entry and per earlier file (by device and inode): a
// second change of an entry, or of another name of a file already kept,
// keeps nothing, and each entry goes back from its first keep.
//
// How the earlier file is kept decides what the claim costs:
// - a write that starts the file anew: a new file, with the earlier file's
//   mode, group, owner (when the runner may give it), user attributes and
//   ACL, is exchanged with the entry: two metadata calls whatever its size;
// - a removal or a rename onto the name: a hard link to the entry (the
//   entry renamed aside where the file system refuses links);
// - a write that keeps the earlier bytes (an append, an update, a
//   truncation to a length, a change of metadata), an earlier file with
//   other hard links, or one whose owner or group a new file could not
//   take: a copy (a clone where the file system shares blocks); the file
//   is then written in place, and a put-back writes the copy back into the
//   same file with its length, mode, attributes and times.
// Earlier indexes beside a claimed name are moved aside: the new data made
// them stale, and whatever a program of the script makes at their names
// is its own.
//
// Every call holds the module's lock; keep() and keep_index() are made
// inside a creation hold (cleanup::Creating), so the put-back of a failed
// or stopped run, which runs once creations are over for good, never meets
// a keep under way. Lock order: the creation lock, then this one.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace keeps {

inline constexpr const char* kKeepPrefix = ".qvkeep-";

// What the claim of an entry is about to do to it.
enum class Change {
  kAnew,     // write it from nothing ("w", O_TRUNC)
  kInPlace,  // change it keeping its bytes ("a", "r+", a truncation, metadata)
  kReplace,  // remove it, or rename another file onto it
};

// True when entry `base` of the folder open as `folder` (any descriptor of
// it, O_PATH too) has been claimed this run, or holds a file already kept
// under another name: a change of it keeps nothing more.
bool claimed(int folder, const std::string& base);

// Keeps what stands at entry `base` of `folder` before `how` changes it,
// and records it (nothing there: recorded as having no earlier file, so a
// failed run removes what the script puts there). `shown` is the entry as
// the user names it, for the lines of a failed run. 0, or the errno of what
// kept nothing (no room, a folder the runner may not write): nothing is
// recorded then.
// *fresh (when given) tells whether the entry now holds a new empty file
// the keep made (a write that starts anew need not truncate it again).
int keep(int folder, const std::string& base, Change how, const std::string& shown, bool* fresh = nullptr);

// The earlier index at entry `base` of `folder` (a regular file), moved
// aside; nothing there is recorded as none.
void keep_index(int folder, const std::string& base, const std::string& shown);

// The call the keep of entry `base` of `folder` was made for failed: the
// entry is as it was before the keep, and nothing is recorded.
void undo(int folder, const std::string& base);

// os.rmdir of the folder of identity (`dev`, `ino`), open as `folder`,
// whose parent is open as `parent`: the kept files there are moved into
// the parent first, so the folder holds only what the script sees. Then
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
  dev_t upDev_ = 0;
  ino_t upIno_ = 0;
  std::vector<std::pair<size_t, std::string>> aside_;  // (keep, name in the parent)
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool finished_ = false;
};

// `fn` runs at the start of put_back(), before anything is put back: it
// stops what may still write the claimed files from this process (the
// threads of the scripts). Set once, before any keep.
void before_put_back(void (*fn)() noexcept) noexcept;

// How many folders the keeps hold open (one descriptor each).
size_t folders_held() noexcept;

// True while any entry is recorded.
bool any() noexcept;

// The end of a run that succeeded: every kept file that is still the file
// kept goes (by device and inode); nothing else is touched.
void remove_kept() noexcept;

// The end of a run that failed or was stopped, once its children are
// reaped: each claimed entry as it was before the run. What stands at a
// name is removed when it is a file or link of the runner's; a folder, or
// another user's file, stays, and that earlier file with it under its kept
// name, named in one line on standard error. Runs once; later calls do
// nothing.
void put_back() noexcept;

// Forgets every entry, lets its folders go and allows a put-back again
// (tests).
void reset() noexcept;

}  // namespace keeps
