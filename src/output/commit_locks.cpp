#include "output/commit_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "output/output_file.h"
#include "output/output_registry.h"
#include "base/monotonic_ms.h"
#include "base/never_destroyed.h"
#include "base/strfmt.h"

namespace outputs {

// Named, not anonymous: the unity build puts this file beside output_file.cpp.
namespace lockfiles {

// Not $TMPDIR: a job scheduler gives each job a TMPDIR of its own, and two
// jobs committing one path must still meet.
constexpr const char* kLockFolder = "/tmp";

// The locks held, with their files. Never destroyed: the stop-signal thread
// may release them while the main thread runs the exit-time destructors.
NeverDestroyed<std::mutex> g_mutexStore;
NeverDestroyed<std::vector<std::pair<std::string, int>>> g_heldStore;
std::mutex& g_mutex = *g_mutexStore;
std::vector<std::pair<std::string, int>>& g_held = *g_heldStore;

using detail::base_of;
using detail::dir_of;


// What take() gives for something other than a lock file at the name.
constexpr int kNotRegular = -2;

// Opens the lock file `file`, making it when missing, and waits for its
// lock. The descriptor, kNotRegular, or -1 with errno.
int take(const std::string& file, const std::string& user) {
  const int64_t start = monotonic_ms();
  bool told = false;
  for (;;) {
    // Looked at before it is opened: a device's open may act on the device.
    struct stat at;
    if (lstat(file.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) return kNotRegular;
    // Opened without O_CREAT first: in a sticky /tmp the kernel refuses
    // O_CREAT on another user's file (protected_regular). O_NOFOLLOW: a
    // link planted at the name is no lock file; O_NONBLOCK: nor is a FIFO,
    // whose open would wait for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
      if (fd < 0 && errno == EEXIST) continue;
      // Readable by every user, whatever the umask: another user's run opens it too.
      if (fd >= 0) (void)fchmod(fd, 0444);
      made = fd >= 0;
    }
    // ELOOP: a link put there since it was looked at.
    if (fd < 0) return errno == ELOOP ? kNotRegular : -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kNotRegular;
    }
    // Polled rather than blocking, so that the waiting run can say what it
    // waits for.
    long pause_ns = 1000000;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int e = errno;
        // No lock can be had on this file system: the file made for it goes.
        if (made) ::unlink(file.c_str());
        ::close(fd);
        errno = e;
        return -1;
      }
      if (!told && monotonic_ms() - start >= 1000) {
        std::fprintf(stderr, "Another run is committing %s: waiting for it to finish\n", user.c_str());
        std::fflush(stderr);
        told = true;
      }
      struct timespec ts = {0, pause_ns};
      nanosleep(&ts, nullptr);
      pause_ns = std::min(pause_ns * 2, 50000000L);
    }
    // The run that held it may have removed the file as it let go: the
    // lock is the one on the file now at the name.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

// Lets go of lock `fd`, removing its file first: while the lock is held the
// file at the name is this one, and a run waiting on it then sees it gone
// and makes a new one.
void let_go(int fd) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if (it->second != fd) continue;
    ::unlink(it->first.c_str());
    ::close(fd);
    g_held.erase(it);
    return;
  }
}

// The lock file of final path `target`; empty when its folder cannot be
// looked at (the commit then fails on its own).
std::string lock_file_of(const std::string& target) {
  struct stat st;
  if (stat(dir_of(target).c_str(), &st) != 0) return std::string();
  const std::string lead = qv::format("%slock-%llx-%llx-", kTempPrefix, static_cast<unsigned long long>(st.st_dev),
                                      static_cast<unsigned long long>(st.st_ino));
  std::string base = base_of(target);
  if (lead.size() + base.size() > NAME_MAX) {
    // Too long a name for a file of its own: a hash of it (FNV-1a) stands in.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : base) h = (h ^ c) * 1099511628211ull;
    base = qv::format("%016llx", static_cast<unsigned long long>(h));
  }
  return std::string(kLockFolder) + "/" + lead + base;
}

}  // namespace lockfiles

using lockfiles::g_held;

CommitLocks::CommitLocks(std::vector<std::pair<std::string, std::string>> paths) {
  std::vector<std::pair<std::string, std::string>> files;  // lock file, user's name
  for (const auto& [target, user] : paths) {
    std::string file = lockfiles::lock_file_of(target);
    if (!file.empty()) files.emplace_back(std::move(file), user);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              files.end());
  for (const auto& [file, user] : files) {
    const int fd = lockfiles::take(file, user);
    if (fd < 0) {
      const char* why = fd == lockfiles::kNotRegular ? "is not a regular file" : std::strerror(errno);
      std::fprintf(stderr, "Warning: cannot lock %s against other runs committing it (%s: %s); committing without the lock\n",
                   user.c_str(), file.c_str(), why);
      std::fflush(stderr);
      continue;
    }
    std::lock_guard<std::mutex> lock(lockfiles::g_mutex);
    g_held.emplace_back(file, fd);
    fds_.push_back(fd);
  }
}

CommitLocks::~CommitLocks() {
  for (int fd : fds_) lockfiles::let_go(fd);
}

void release_locks() noexcept {
  std::lock_guard<std::mutex> lock(lockfiles::g_mutex);
  for (const auto& [file, fd] : g_held) {
    ::unlink(file.c_str());
    ::close(fd);
  }
  g_held.clear();
}

}  // namespace outputs
