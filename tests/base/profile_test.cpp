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

// Spins until the calling thread has used `us` more of processor time.
void burn_us(uint64_t us) {
  const uint64_t start = thread_cpu_us();
  volatile uint64_t x = 0;
  while (thread_cpu_us() - start < us)
    for (int i = 0; i < 1000; ++i) x = x + i;
}

ProfileCounter* fresh(const char* name) {
  remove_profile_counter(name);  // fresh under --gtest_repeat
  return get_profile_counter(name);
}

uint64_t cpu(const ProfileCounter* c) { return c->user.load() + c->sys.load(); }

// Scopes read only the clock: each one entered is a call, and the processor
// time of the innermost enclosing timer is shared among the counters timed
// inside it by their wall time there, a wait (asleep) taking none and not
// thinning the others' shares. The enclosing counters keep their whole
// measurements; what no scope covered stays with them alone.
TEST(Profile, ScopesShareTheEnclosingTimersProcessorTime) {
  ProfileCounter* outer = fresh("test.nest_outer");
  ProfileCounter* inner = fresh("test.nest_inner");
  ProfileCounter* a = fresh("test.nest_a");
  ProfileCounter* b = fresh("test.nest_b");
  ProfileCounter* wait = fresh("test.nest_wait");
  {
    ProfileTimer t(outer);
    for (int i = 0; i < 3; ++i) {
      ProfileScope s(a);
      burn_us(20000);
    }
    {
      ProfileScope sb(b);
      burn_us(30000);
      ProfileScope sa(a);  // nested: both counters run for these 10 ms
      burn_us(10000);
    }
    {
      ProfileScope w(wait, ProfileScope::kWait);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    burn_us(20000);  // in no scope
    ProfileTimer t2(inner);
    ProfileScope s(a);  // inside the inner timer: its share comes from there
    burn_us(20000);
  }
  EXPECT_EQ(outer->calls.load(), 1u);
  EXPECT_EQ(inner->calls.load(), 1u);
  EXPECT_EQ(a->calls.load(), 5u);
  EXPECT_EQ(b->calls.load(), 1u);
  EXPECT_EQ(wait->calls.load(), 1u);
  // 150 ms burnt in all; a ran 90 ms of it, b 40 ms. Shares follow wall
  // time, which a loaded machine stretches unevenly, so each share is
  // checked against the wall times the counters measured: the timer's
  // processor time times the scope's part of its waking time (the wait left
  // out). a's last scope lies inside the inner timer and takes that one's
  // time instead.
  EXPECT_GE(cpu(outer), 130000u);  // the thread's usage is coarser than its clock
  const double awake = double(outer->real.load()) - double(wait->real.load());
  const double bShare = double(cpu(outer)) * double(b->real.load()) / awake;
  EXPECT_NEAR(double(cpu(b)), bShare, 500 + 0.01 * bShare);
  const double aShare =
      double(cpu(outer)) * (double(a->real.load()) - double(inner->real.load())) / awake + double(cpu(inner));
  EXPECT_NEAR(double(cpu(a)), aShare, 1000 + 0.02 * aShare);
  EXPECT_GT(cpu(b), 0u);
  EXPECT_GT(cpu(a), cpu(b));
  // The outer timer's wall time holds the wait and every scope, on the same
  // clock. (Against the processor times burnt there is no fixed bound: on a
  // crowded virtual machine the thread's processor clock was seen running
  // 5% ahead of the wall clock.)
  EXPECT_GE(outer->real.load() + 100, wait->real.load() + b->real.load());  // + rounding
  EXPECT_GE(outer->real.load() + 100, wait->real.load() + a->real.load());
  // No share is more than the whole (a and b both run for the nested 10 ms,
  // so their sum may be).
  EXPECT_LE(cpu(a), cpu(outer) + 1000);
  EXPECT_LE(cpu(b), cpu(outer) + 1000);
  EXPECT_GE(cpu(inner), 19000u);
  EXPECT_EQ(cpu(wait), 0u);
  EXPECT_GE(wait->real.load(), 60000u);
  EXPECT_GE(a->real.load(), 81000u);  // 90 ms burnt, less the clocks' skew
  EXPECT_GE(b->real.load(), 36000u);
}

// With no enclosing timer a scope charges its call and wall time only, and
// scopes shorter than the counter's microsecond still add up.
TEST(Profile, ScopesWithoutATimerChargeWallTimeAndCalls) {
  ProfileCounter* c = fresh("test.bare_scope");
  const uint64_t begin = profile_detail::monotonic_ns();
  for (int i = 0; i < 20000; ++i) {
    ProfileScope s(c);
    const uint64_t t0 = profile_detail::monotonic_ns();
    while (profile_detail::monotonic_ns() - t0 < 300) {
    }
  }
  const uint64_t elapsedUs = (profile_detail::monotonic_ns() - begin) / 1000;
  EXPECT_EQ(c->calls.load(), 20000u);
  EXPECT_EQ(cpu(c), 0u);
  EXPECT_GE(c->real.load(), 20000u * 300 / 1000 - 1);
  EXPECT_LE(c->real.load(), elapsedUs);
  { ProfileScope none(nullptr); }  // a scope without a counter charges nothing
}

// The walker's shard: a region without a counter still measures, reports
// its samples and gives the scopes inside their shares.
TEST(Profile, RegionWithoutCounterMeasuresAndShares) {
  ProfileCounter* c = fresh("test.region_scope");
  ProfileRegion r;
  {
    ProfileScope s(c);
    burn_us(20000);
  }
  EXPECT_EQ(c->calls.load(), 0u);  // charged when the region ends
  r.stop();
  EXPECT_EQ(c->calls.load(), 1u);
  EXPECT_GE(r.end().user + r.end().sys, r.begin().user + r.begin().sys + 19000);
  EXPECT_GE(r.end().real, r.begin().real + 20000);
  EXPECT_NEAR(double(cpu(c)), 20000.0, 5000.0);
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
