// Runs committing one final path take turns: each holds an advisory lock on
// a lock file of that path while it puts the path's group in place, so a
// second run's rename never lands between the first run's data and its
// index.
//
// The lock file lies under /tmp, named after the device and inode of the
// path's folder and the path's base name: every run that sees this /tmp
// committing that path meets it whatever its TMPDIR, a user's own lock on
// the folder (`flock DIR driver ... DIR/out.bam`) never meets it, runs
// writing other names into one folder never wait for each other, and nothing
// is made in the user's folder. Runs with a /tmp of their own (another
// container, a scheduler's per-job /tmp, another host sharing the folder)
// are not excluded. The file is removed by the run that holds it as it lets go; a
// run that finds its file removed under it locks the new one.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace outputs {

class CommitLocks {
 public:
  // One lock per (final path, the output's name as the user gave it), taken
  // in one order so two runs never wait on each other's second path. Waits
  // for each lock holding nothing else: a stop signal meanwhile ends the run
  // as during the work. After about a second of waiting, one line on the
  // error stream names the output another run is committing. A lock that
  // cannot be taken (no lock support, /tmp not writable, something other
  // than a regular file at its name) gets one warning and the commit goes on
  // without it.
  explicit CommitLocks(std::vector<std::pair<std::string, std::string>> paths);
  ~CommitLocks();
  CommitLocks(const CommitLocks&) = delete;
  CommitLocks& operator=(const CommitLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Lets go of every commit lock this process holds, removing their files:
// the stop-signal path's, once no commit is running.
void release_locks() noexcept;

}  // namespace outputs
