// The temporaries of the output type: the names the run derives for itself
// (a staged output's temporary, part files, chunks), how they are made and
// what may be opened at them (see output_file.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "output/cleanup_registry.h"
#include "base/never_destroyed.h"
#include "output/held_folders.h"
#include "output/name_walk.h"
#include "output/output_file.h"
#include "output/output_registry.h"

namespace outputs {

namespace {

mode_t g_create_mode = 0644;

// The system's temporary folder as walked for the run (the part files of
// direct outputs go there): its resolved name, or why it cannot be used.
// Walked again only when $TMPDIR changes (a library test sets it).
struct PartFolder {
  std::string given;
  std::string resolved;
  std::string refusal;
  int err = 0;
};
NeverDestroyed<std::mutex> g_part_folder_lock_store;
std::mutex& g_part_folder_lock = *g_part_folder_lock_store;
NeverDestroyed<PartFolder> g_part_folder_store;
PartFolder& g_part_folder = *g_part_folder_store;

PartFolder part_folder() {
  const char* t = std::getenv("TMPDIR");
  const std::string given = t && *t ? t : "/tmp";
  std::lock_guard<std::mutex> hold(g_part_folder_lock);
  if (g_part_folder.given != given) {
    g_part_folder = PartFolder{given};
    g_part_folder.resolved = walking::folder(given, &g_part_folder.refusal);
    if (g_part_folder.resolved.empty() && g_part_folder.refusal.empty()) g_part_folder.err = errno;
  }
  return g_part_folder;
}

}  // namespace

namespace detail {

void set_create_mode(mode_t mode) { g_create_mode = mode; }

std::string make_temp_of(const std::string& target, bool existed, mode_t mode, gid_t group) {
  int slen = 0;
  std::string temp = temp_template(dir_of(target), "", "-" + base_of(target), &slen);
  const int fd = cleanup::make_temp(temp, slen);
  if (fd < 0) return std::string();
  // The file it replaces keeps its mode and group (owner access added so
  // the run can read back what it wrote); a new file gets the mode a new
  // file gets under the user's umask.
  const mode_t want = existed ? ((mode & 07777) | S_IRUSR | S_IWUSR) : g_create_mode;
  int bad = fchmod(fd, want);
  if (!bad && existed && group != getegid()) (void)!fchown(fd, uid_t(-1), group);
  if (!bad) bad = ::close(fd);
  else ::close(fd);
  if (bad) {
    const int e = errno;
    cleanup::remove(temp);
    errno = e;
    return std::string();
  }
  return temp;
}

int probe_folder(const std::string& dir) {
  std::string probe = temp_template(dir, "", "");
  const int fd = cleanup::make_temp(probe);
  if (fd < 0) return errno;
  ::close(fd);
  cleanup::remove(probe);
  return 0;
}

std::string part_folder_refusal(std::string* folder) {
  const PartFolder f = part_folder();
  *folder = f.given;
  if (!f.refusal.empty()) return f.refusal;
  if (f.err) return std::strerror(f.err);
  if (const int e = probe_folder(f.resolved)) return std::strerror(e);
  return std::string();
}

bool derived_name(const std::string& path) {
  if (!enabled() || own_descriptor(path) >= 0) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(registry().mutex);
    if (registry().find(path) || data_of_index(path)) return false;
  }
  if (base_of(path).compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) return true;
  const std::string at = held::anchored(path);
  if (cleanup::made(at)) return true;
  struct stat st;
  return lstat(at.c_str(), &st) != 0;
}

int derived_flags(const std::string& path, int flags, bool* exclusive) {
  *exclusive = false;
  flags |= O_NOFOLLOW;
  if (cleanup::made(path)) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return flags & ~(O_CREAT | O_EXCL);
  }
  struct stat st;
  if (!(flags & O_CREAT) && lstat(path.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (flags & O_CREAT) {
    flags |= O_EXCL;
    *exclusive = true;
  }
  return flags;
}

}  // namespace detail

std::string system_temp_dir() {
  // Walked like every folder the run writes in.
  const PartFolder f = part_folder();
  return f.resolved.empty() ? f.given : f.resolved;
}

std::string temp_stem(const std::string& tmpdir, const std::string& path) {
  if (path.empty()) return path;
  if (!tmpdir.empty() || !is_direct(path))
    return detail::join_name(held::resolved(detail::dir_of(path)), detail::base_of(path), path);
  std::string base = detail::base_of(path);
  if (base.empty() || base == "-") base = "stdout";
  return system_temp_dir() + "/" + base;
}

std::string temp_template(const std::string& dir, const std::string& lead, const std::string& trail,
                          int* suffix_len) {
  std::string l = lead, t = trail;
  const size_t fixed = std::strlen(kTempPrefix) + 6;
  const size_t limit = NAME_MAX;
  if (fixed + l.size() + t.size() > limit) {
    // The fixed parts and the ending stay; the rest is cut from the front.
    const size_t over = fixed + l.size() + t.size() - limit;
    const size_t fromLead = std::min(over, l.size());
    l.erase(0, fromLead);
    if (over > fromLead) t.erase(0, std::min(over - fromLead, t.size()));
  }
  if (suffix_len) *suffix_len = int(t.size());
  // A folder as a user's name spells it is the one the run resolved for that
  // spelling (never the working folder of the moment).
  const std::string folder = held::resolved(dir);
  return (folder.empty() ? std::string() : folder + "/") + kTempPrefix + l + "XXXXXX" + t;
}

}  // namespace outputs
