#include "driver/processors.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace {

// A positive decimal integer filling the whole text.
bool positive(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processors of the affinity mask; 0 when the system does not say. The
// mask may be larger than cpu_set_t on machines with many processors.
int affinityProcessors() {
  for (size_t n = 1024; n <= (size_t(1) << 20); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

int cpu_max_processors(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view quota = text.substr(0, blank), period = text.substr(blank + 1);
  uint64_t q = 0, p = 0;
  if (quota == "max" || !positive(quota, q) || !positive(period, p)) return 0;
  const uint64_t n = q / p + (q % p != 0);
  return n > uint64_t(INT32_MAX) ? INT32_MAX : int(n);
}

int cgroup_processors(const std::string& root, std::string_view procCgroup) {
  std::string path;
  bool found = false;
  for (size_t at = 0; at < procCgroup.size() && !found;) {
    size_t end = procCgroup.find('\n', at);
    if (end == std::string_view::npos) end = procCgroup.size();
    const std::string_view line = procCgroup.substr(at, end - at);
    if (line.substr(0, 3) == "0::") {
      path = std::string(line.substr(3));
      found = true;
    }
    at = end + 1;
  }
  if (!found || path.empty() || path[0] != '/') return 0;
  // A quota on an ancestor (a slice, the container's own group seen from a
  // nested one) binds as well as the process's own. The top is read too: in
  // a container's cgroup namespace it is the container's group (the
  // system's own top has no cpu.max).
  int fewest = 0;
  for (;;) {
    const int n = cpu_max_processors(readFile(root + (path == "/" ? "" : path) + "/cpu.max"));
    if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
    if (path == "/") break;
    path.erase(path.rfind('/'));
    if (path.empty()) path = "/";
  }
  return fewest;
}

int default_thread_count() {
  int n = affinityProcessors();
  if (n <= 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? int(online) : 1;
  }
  const int quota = cgroup_processors("/sys/fs/cgroup", readFile("/proc/self/cgroup"));
  if (quota > 0 && quota < n) n = quota;
  return n;
}
