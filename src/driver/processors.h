// How many worker threads a run starts when -t is not given: the processors
// the process may run on, not the machine's. A run confined by `taskset`, a
// batch system's CPU set or a container's CPU quota would otherwise start a
// worker per online processor and make them take turns on the few it has.
#pragma once

#include <string>
#include <string_view>

// The processors of the process's affinity mask, lowered to the cgroup's CPU
// quota (cgroup v2 cpu.max under /sys/fs/cgroup) when one is set; at least 1.
// No environment variable changes it.
int default_thread_count();

// The processors a cgroup v2 cpu.max text ("<quota> <period>", quota "max"
// for none) allows: the quota divided by the period, rounded up. 0 for no
// quota and for a text of any other form.
int cpu_max_processors(std::string_view text);

// The fewest processors the cpu.max files allow along the process's cgroup
// and its ancestors up to `root`, the cgroup v2 mount; the cgroup is the path
// of the "0::" line of `procCgroup`, the text of /proc/self/cgroup. 0 when
// no quota is set or the process is not in a cgroup v2 hierarchy.
int cgroup_processors(const std::string& root, std::string_view procCgroup);
