#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/processors.h"
#include "test_tmp.h"

namespace {

TEST(Processors, CpuMaxTexts) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"max 100000\n", 0},         // no quota
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},      // a part of a processor counts as one
      {"50000 100000\n", 1},
      {"100000 100000", 1},        // no final newline
      {"800000 100000\n", 8},
      {"", 0},                     // malformed, or not a quota: no limit
      {"\n", 0},
      {"200000\n", 0},
      {"200000 0\n", 0},
      {"0 100000\n", 0},
      {"-100000 100000\n", 0},
      {"2e5 100000\n", 0},
      {"200000 100000 5\n", 0},
      {"200000  100000\n", 0},
      {"max\n", 0},
      {"18446744073709551615 1\n", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, cpu_max_processors(c.text)) << '"' << c.text << '"';
}

// A cgroup v2 tree in a folder: the process's group and its ancestors, each
// with or without a quota.
TEST(Processors, CgroupQuotaAlongTheAncestors) {
  qv_test::ScopedTempDir root;
  auto put = [&](const std::string& group, const std::string& cpuMax) {
    std::filesystem::create_directories(root.path() + group);
    std::ofstream(root.path() + group + "/cpu.max") << cpuMax;
  };
  put("/batch.slice", "400000 100000\n");
  put("/batch.slice/job7", "max 100000\n");
  put("/batch.slice/job7/step", "max 100000\n");
  put("/wide", "max 100000\n");
  put("/wide/narrow", "150000 100000\n");
  const std::string v1 = "4:memory:/x\n1:cpu:/\n";
  EXPECT_EQ(4, cgroup_processors(root.path(), v1 + "0::/batch.slice/job7/step\n"));
  EXPECT_EQ(2, cgroup_processors(root.path(), "0::/wide/narrow\n"));
  EXPECT_EQ(0, cgroup_processors(root.path(), "0::/wide\n"));
  EXPECT_EQ(0, cgroup_processors(root.path(), "0::/gone/away\n"));  // no such files
  EXPECT_EQ(0, cgroup_processors(root.path(), v1));                 // cgroup v1 only
  EXPECT_EQ(0, cgroup_processors(root.path(), ""));
  // In a container's namespace the top of the tree is the container's group.
  put("", "300000 100000\n");
  EXPECT_EQ(3, cgroup_processors(root.path(), "0::/\n"));
  EXPECT_EQ(2, cgroup_processors(root.path(), "0::/wide/narrow\n"));
}

TEST(Processors, CfsQuotaTexts) {
  const struct {
    const char* quota;
    const char* period;
    int want;
  } cases[] = {
      {"-1\n", "100000\n", 0},  // no quota
      {"200000\n", "100000\n", 2},
      {"150000\n", "100000\n", 2},  // a part of a processor counts as one
      {"50000\n", "100000\n", 1},
      {"100000", "100000", 1},  // no final newline
      {"", "100000\n", 0},      // unreadable, malformed or zero: no limit
      {"200000\n", "", 0},
      {"200000\n", "0\n", 0},
      {"0\n", "100000\n", 0},
      {"-2\n", "100000\n", 0},
      {"2e5\n", "100000\n", 0},
      {"200000 5\n", "100000\n", 0},
      {"18446744073709551615\n", "1\n", 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, cfs_quota_processors(c.quota, c.period)) << '"' << c.quota << "\" over \"" << c.period << '"';
}

// A cgroup v1 cpu hierarchy in a folder, named by a mountinfo text as the
// kernel writes it: the process's group and its ancestors, each with or
// without a quota.
TEST(Processors, CgroupV1QuotaAlongTheAncestors) {
  qv_test::ScopedTempDir dir;
  const std::string mount = dir.path() + "/cpu here";  // a blank, written \040 in mountinfo
  auto put = [&](const std::string& group, const char* quota, const char* period = "100000\n") {
    std::filesystem::create_directories(mount + group);
    std::ofstream(mount + group + "/cpu.cfs_quota_us") << quota;
    std::ofstream(mount + group + "/cpu.cfs_period_us") << period;
  };
  put("", "-1\n");
  put("/batch", "400000\n");
  put("/batch/job7", "-1\n");
  put("/batch/job7/step", "-1\n");
  put("/wide", "-1\n");
  put("/wide/narrow", "150000\n");
  put("/wide/narrow/tight", "300000\n", "200000\n");
  const std::string escaped = dir.path() + "/cpu\\040here";
  auto info = [&](const std::string& root, const std::string& type, const std::string& options) {
    return "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
           "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
           "32 31 0:29 " + root + " " + escaped + " rw,relatime shared:9 - " + type + " cgroup " + options + "\n";
  };
  const std::string cpu = info("/", "cgroup", "rw,cpu,cpuacct");
  auto group = [](const std::string& controllers, const std::string& path) {
    return "4:memory:/elsewhere\n3:cpuset:/\n2:" + controllers + ":" + path + "\n0::/\n";
  };
  const struct {
    std::string mountInfo, procCgroup;
    int want;
  } cases[] = {
      {cpu, group("cpu", "/batch/job7/step"), 4},  // an ancestor's quota binds
      {cpu, group("cpu,cpuacct", "/wide/narrow"), 2},
      {cpu, group("cpuacct,cpu", "/wide/narrow/tight"), 2},  // the lowest bound wins
      {cpu, group("cpu", "/wide"), 0},
      {cpu, group("cpu", "/"), 0},
      {cpu, group("cpu", "/gone/away"), 0},  // no such files
      {cpu, group("cpuacct", "/batch"), 0},  // no cpu controller on v1
      {cpu, group("cpuset", "/batch"), 0},
      {cpu, "0::/batch\n", 0},  // cgroup v2 only
      {cpu, "", 0},
      {info("/", "cgroup", "rw,cpuset"), group("cpu", "/batch"), 0},  // no cpu hierarchy mounted
      {info("/", "cgroup2", "rw,cpu"), group("cpu", "/batch"), 0},
      {"", group("cpu", "/batch"), 0},
      // The mount shows the hierarchy from its root down (a container's own
      // group): the path is taken below it.
      {info("/wide", "cgroup", "rw,cpu"), group("cpu", "/wide/batch/job7"), 4},
      {info("/batch", "cgroup", "rw,cpu"), group("cpu", "/batch/job7/step"), 0},
      {info("/batch", "cgroup", "rw,cpu"), group("cpu", "/batchy"), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, cgroup_v1_processors(c.mountInfo, c.procCgroup)) << c.mountInfo << c.procCgroup;
}

}  // namespace
