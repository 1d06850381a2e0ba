#include "driver/processors.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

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

// Named, not anonymous: the unity build compiles this file with others.
namespace cgroup_text {

// The lines of a text, without their newlines.
template <class Each>
void each_line(std::string_view text, Each each) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (each(text.substr(at, end - at))) return;
    at = end + 1;
  }
}

// Whether comma list `list` holds `item` whole ("cpu,cpuacct" holds "cpu",
// "cpuset" does not).
bool listed(std::string_view list, std::string_view item) {
  for (size_t at = 0;;) {
    const size_t comma = list.find(',', at);
    if (list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at) == item) return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
}

// The fields of a line split at single blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t blank = line.find(' ', at);
    out.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) return out;
    at = blank + 1;
  }
}

// A path field of mountinfo: the kernel writes a blank, a tab, a newline and
// a backslash in it as a backslash and three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t k, char top) { return s[k] >= '0' && s[k] <= top; };
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace cgroup_text

int cfs_quota_processors(std::string_view quota, std::string_view period) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  };
  uint64_t q = 0, p = 0;
  if (!positive(trim(quota), q) || !positive(trim(period), p)) return 0;
  const uint64_t n = q / p + (q % p != 0);
  return n > uint64_t(INT32_MAX) ? INT32_MAX : int(n);
}

int cgroup_v1_processors(std::string_view mountInfo, std::string_view procCgroup) {
  using namespace cgroup_text;
  std::string group;
  each_line(procCgroup, [&](std::string_view line) {
    // "hierarchy-id:controller,list:path"; the path may hold ':'.
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos || !listed(line.substr(a + 1, b - a - 1), "cpu")) return false;
    group = std::string(line.substr(b + 1));
    return true;
  });
  if (group.empty() || group[0] != '/') return 0;
  // "id parent major:minor root mount-point options [optional...] - type source super-options"
  std::string root, mount;
  each_line(mountInfo, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 3 >= f.size() || f[dash + 1] != "cgroup" || !listed(f[dash + 3], "cpu")) return false;
    root = unescape(f[3]);
    mount = unescape(f[4]);
    return true;
  });
  if (mount.empty()) return 0;
  // The group as seen from the mount: the mount shows the hierarchy from its
  // root (a container's own group, say) down. A group outside it cannot be
  // read.
  if (root != "/") {
    if (group.compare(0, root.size(), root) != 0 || (group.size() > root.size() && group[root.size()] != '/'))
      return 0;
    group.erase(0, root.size());
    if (group.empty()) group = "/";
  }
  int fewest = 0;
  for (;;) {
    const std::string dir = mount + (group == "/" ? "" : group);
    const int n = cfs_quota_processors(readFile(dir + "/cpu.cfs_quota_us"), readFile(dir + "/cpu.cfs_period_us"));
    if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
    if (group == "/") break;
    group.erase(group.rfind('/'));
    if (group.empty()) group = "/";
  }
  return fewest;
}

int default_thread_count() {
  int n = affinityProcessors();
  if (n <= 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? int(online) : 1;
  }
  const std::string procCgroup = readFile("/proc/self/cgroup");
  // A host may hold both: cgroup v2 for some controllers, v1 for the cpu one.
  const int v1 = cgroup_v1_processors(readFile("/proc/self/mountinfo"), procCgroup);
  for (const int quota : {cgroup_processors("/sys/fs/cgroup", procCgroup), v1})
    if (quota > 0 && quota < n) n = quota;
  return n;
}
