// How many worker threads a run starts when -t is not given: the processors
// the process may run on, not the machine's. A run confined by `taskset`, a
// batch system's CPU set or a container's CPU quota would otherwise start a
// worker per online processor and make them take turns on the few it has.
#pragma once

#include <string>
#include <string_view>

// The processors of the process's affinity mask, lowered to the cgroup's CPU
// quota (cgroup v2 cpu.max under /sys/fs/cgroup, or cgroup v1
// cpu.cfs_quota_us over cpu.cfs_period_us) when one is set; at least 1.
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

// The processors a cgroup v1 cpu.cfs_quota_us text over a cpu.cfs_period_us
// text allows: the quota divided by the period, rounded up. 0 for no quota
// (-1) and for texts of any other form.
int cfs_quota_processors(std::string_view quota, std::string_view period);

// The fewest processors the cgroup v1 cpu quotas allow along the process's
// group and its ancestors up to the top of its hierarchy: the group is the
// path of the line of `procCgroup` (the text of /proc/self/cgroup) whose
// controller list holds "cpu", the hierarchy the cgroup mount of
// `mountInfo` (the text of /proc/self/mountinfo) whose options hold "cpu",
// the group's folder its mount point plus the path below the mount's root.
// 0 when no quota is set or no cpu controller is on cgroup v1.
int cgroup_v1_processors(std::string_view mountInfo, std::string_view procCgroup);
