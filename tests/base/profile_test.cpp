#include "base/profile.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string printed() {
  std::ostringstream out;
  print_profile_counters(out, false);
  return out.str();
}

// The printed line of one counter, without its newline ("" when absent).
std::string line_of(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return line;
  return "";
}

uint64_t thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

TEST(Profile, TwoThreadsOnOneCounterAddTheirTimes) {
  remove_profile_counter("test.busy_two_threads");  // fresh under --gtest_repeat
  ProfileCounter* pc = get_profile_counter("test.busy_two_threads");
  ASSERT_EQ(pc, get_profile_counter("test.busy_two_threads"));
  const uint64_t busy_us = 200000;
  auto busy = [&] {
    ProfileTimer t(pc);
    const uint64_t start = thread_cpu_us();
    // Mostly arithmetic between clock reads, so the time is user time.
    volatile uint64_t x = 0;
    while (thread_cpu_us() - start < busy_us)
      for (int i = 0; i < 100000; ++i) x = x + i;
  };
  std::thread a(busy), b(busy);
  a.join();
  b.join();
  EXPECT_EQ(pc->calls.load(), 2u);
  // Each thread burnt 200 ms of its own processor time; rusage rounds a little.
  EXPECT_GE(pc->user.load() + pc->sys.load(), 2 * busy_us - 20000);
  EXPECT_GE(pc->user.load(), busy_us);
  // Wall time is the sum of both scopes, each at least its processor time.
  EXPECT_GE(pc->real.load(), 2 * busy_us - 20000);
}

TEST(Profile, TimerChargesOnceAndNotWithoutCounter) {
  remove_profile_counter("test.once");
  ProfileCounter* pc = get_profile_counter("test.once");
  {
    ProfileTimer t(pc);
    t.stop();
    t.stop();
  }
  EXPECT_EQ(pc->calls.load(), 1u);
  { ProfileTimer none(nullptr); }  // must simply do nothing
}

// Many short runs of a stage are one call per charge, with their summed wall
// time; a charge after no run adds nothing.
TEST(Profile, StageChargesItsRunsAsOneCall) {
  remove_profile_counter("test.stage");
  ProfileCounter* pc = get_profile_counter("test.stage");
  ProfileStage stage(pc);
  for (int i = 0; i < 3; i++) {
    ProfileStageScope t(stage);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stage.charge();
  EXPECT_EQ(pc->calls.load(), 1u);
  EXPECT_GE(pc->real.load(), 30000u);
  EXPECT_EQ(pc->user.load(), 0u);
  const uint64_t real = pc->real.load();
  stage.charge();
  EXPECT_EQ(pc->calls.load(), 1u);
  EXPECT_EQ(pc->real.load(), real);
  ProfileStage none(nullptr);
  { ProfileStageScope t(none); }
  none.charge();  // a stage without a counter charges nothing
}

TEST(Profile, LinesInNameOrderWithSecondsAndMilliseconds) {
  remove_profile_counter("test.order_a");
  remove_profile_counter("test.order_b");
  ProfileCounter* b = get_profile_counter("test.order_b");
  ProfileCounter* a = get_profile_counter("test.order_a");
  a->user += 1234567;
  a->sys += 999;
  a->real += 61000001;
  a->calls += 3;
  b->calls += 1;
  const std::string text = printed();
  EXPECT_EQ(line_of(text, "test.order_a"), "test.order_a: 3 calls 1.234 user 0.000 sys 61.000 real");
  EXPECT_EQ(line_of(text, "test.order_b"), "test.order_b: 1 calls 0.000 user 0.000 sys 0.000 real");
  EXPECT_LT(text.find("test.order_a: "), text.find("test.order_b: "));
  // The overall line comes last.
  std::regex overall(R"(\noverall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n$)");
  EXPECT_TRUE(std::regex_search(text, overall)) << text;
}

TEST(Profile, OverallLineAlone) {
  std::ostringstream out;
  print_overall_usage(out);
  std::regex overall(R"(^overall: [1-9]\d* mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n$)");
  EXPECT_TRUE(std::regex_match(out.str(), overall)) << out.str();
}

TEST(Profile, OverlongNameIsCutButTheLineStillEnds) {
  const std::string name = "test.long_" + std::string(2000, 'x');
  get_profile_counter(name.c_str())->calls += 1;
  const std::string text = printed();
  size_t at = text.find("test.long_");
  ASSERT_NE(at, std::string::npos);
  size_t nl = text.find('\n', at);
  EXPECT_EQ(nl - at + 1, 1023u);
  remove_profile_counter(name.c_str());
  EXPECT_EQ(printed().find("test.long_"), std::string::npos);
}

TEST(Profile, ResetEmptiesTheRegistry) {
  get_profile_counter("test.reset")->calls += 5;
  std::ostringstream out;
  print_profile_counters(out, true);
  EXPECT_NE(out.str().find("test.reset: 5 calls"), std::string::npos);
  EXPECT_EQ(line_of(printed(), "test.reset"), "");
  EXPECT_EQ(get_profile_counter("test.reset")->calls.load(), 0u);
}

}  // namespace
