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

}  // namespace
