// The descriptor names of the output type: "-", /dev/stdout, /dev/stderr,
// /dev/fd/N and /proc/self/fd/N in any spelling, which name a file the
// process already has (see output_file.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "output/output_file.h"
#include "base/never_destroyed.h"
#include "output/output_registry.h"
#include "base/strfmt.h"

namespace outputs {

namespace {

// The descriptors open when the process started, before it opened any file
// of its own (sorted; set once, before any thread starts). Not recorded (a
// library test): every descriptor counts as inherited.
NeverDestroyed<std::vector<int>> g_start_fds_store;
std::vector<int>& g_start_fds = *g_start_fds_store;
bool g_start_fds_noted = false;

}  // namespace

namespace detail {

int descriptor_in(const std::string& folder, const std::string& base) {
  if (folder == "/dev") return base == "stdout" ? 1 : base == "stderr" ? 2 : -1;
  const std::string own = "/proc/" + std::to_string(getpid());
  if (folder.compare(0, own.size(), own) != 0) return -1;
  const std::string rest = folder.substr(own.size());
  const bool fdFolder = rest == "/fd" || (rest.compare(0, 6, "/task/") == 0 && rest.size() > 9 &&
                                          rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
                                          rest.substr(6, rest.size() - 9).find_first_not_of("0123456789") ==
                                              std::string::npos);
  if (!fdFolder || base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::atoi(base.c_str());
}

int own_descriptor(const std::string& name) {
  if (name == "-") return 1;
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the descriptor folders' names can mean a descriptor.
  const bool digits = !base.empty() && base.find_first_not_of("0123456789") == std::string::npos;
  if (!digits && base != "stdout" && base != "stderr") return -1;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The usual spellings need no look at the file system (nor a mounted
  // /proc); any other is judged by the folder's real name.
  std::string lexical;
  for (size_t at = 0; at < folder.size();) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(at, end - at);
    if (!part.empty() && part != ".") lexical += "/" + part;
    at = end + 1;
  }
  if (folder[0] == '/') {
    if (lexical == "/dev") return descriptor_in("/dev", base);
    if (lexical == "/dev/fd" || lexical == "/proc/self/fd" || lexical == "/proc/thread-self/fd")
      return descriptor_in("/proc/" + std::to_string(getpid()) + "/fd", base);
  }
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return -1;
  const std::string resolved = real;
  free(real);
  return descriptor_in(resolved, base);
}

void check_descriptor_of(const std::string& path, int fd, const std::string& message) {
  // A descriptor name writes into a file the shell opened for the run; one
  // not open when the run started names whatever file of the driver's own
  // has that number by the time it is written (its temporaries, its inputs).
  if (!inherited_descriptor(fd))
    refuse(message, path, qv::format("descriptor %d was not open when the run started", fd), EBADF, false);
}

}  // namespace detail

void note_inherited_descriptors() {
  std::vector<int>& fds = g_start_fds;
  fds.clear();
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const struct dirent* ent = readdir(d)) {
      if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
      const int fd = std::atoi(ent->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(d);
  } else {
    // No /proc: asked one by one, up to the limit of descriptors.
    const long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 0; fd < limit; ++fd)
      if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  g_start_fds_noted = true;
}

void fill_closed_standard() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, those below it being open now.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0 || null == fd) continue;
    dup2(null, fd);
    ::close(null);
  }
}

bool inherited_descriptor(int fd) {
  return !g_start_fds_noted || std::binary_search(g_start_fds.begin(), g_start_fds.end(), fd);
}

int descriptor_named(const std::string& path) { return detail::own_descriptor(path); }

void check_descriptor(const std::string& path, const std::string& message) {
  const int fd = detail::own_descriptor(path);
  if (fd >= 0) detail::check_descriptor_of(path, fd, message);
}

bool names_stdout(const std::string& path) { return detail::own_descriptor(path) == STDOUT_FILENO; }

}  // namespace outputs
