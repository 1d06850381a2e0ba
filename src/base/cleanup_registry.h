// The run's files to remove on failure. Every writer enters what it creates
// (outputs, their indexes, part files, temporary files, the job directory)
// and drops an entry once it has removed the file itself. A failing run calls
// remove_all on its way out, also from the immediate-exit path of a failing
// task, so nothing it made is left looking like a result; a run that
// succeeds calls keep_all.
#pragma once

#include <cstdint>
#include <string>

namespace cleanup {

enum Kind {
  kFile = 0,      // unlinked
  kEmptyDir = 1,  // removed only when empty (a directory the run reused)
  kTree = 2,      // removed with everything in it (a directory the run made)
};

// Enters `path`; the id for drop(). Paths are taken as given: relative paths
// are only meaningful while the working directory stays put (it does).
int64_t add(const std::string& path, Kind kind = kFile);
// Forgets an entry (the owner removed the file or keeps it on purpose); 0 and
// unknown ids are ignored. Never throws.
void drop(int64_t id) noexcept;
// Forgets every entry for `path` (a file handed on to an owner who removes it).
void drop_path(const std::string& path) noexcept;
// Unlinks `path` now and forgets its entries: a temporary file done with.
void remove(const std::string& path) noexcept;

// Removes every entry: files first, then directory trees, then empty
// directories. Safe against concurrent add/drop and callable more than once.
// With signal_safe only unlink and rmdir are used (no allocation, no lock), so
// a fatal-signal handler may call it; trees then lose only their registered
// files.
void remove_all(bool signal_safe = false) noexcept;
// Forgets every entry: the run succeeded and its files are results.
void keep_all() noexcept;
// Entries currently held (for tests).
int count() noexcept;

}  // namespace cleanup
