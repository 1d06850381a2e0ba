#include "base/thread_coop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/profile.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Runs fn on the calling thread at nesting level `level`. The level belongs to
// the thread, not to a pool, so a private pool whose only task is the next
// step lifts us one level per step without touching the pool under test.
void at_level(int level, const std::function<void()>& fn) {
  if (thread_coop::nesting_level() >= level) {
    fn();
    return;
  }
  thread_coop lift;
  auto f = lift.submit([&] { at_level(level, fn); });
  lift.run_tasks(0);
  f.get();
}

// Records the order in which tasks ran.
struct Trace {
  std::mutex m;
  std::vector<std::string> order;
  void add(std::string s) {
    std::lock_guard<std::mutex> lk(m);
    order.push_back(std::move(s));
  }
};

TEST(ThreadCoop, RunTasksWithoutWorkReturnsAtOnce) {
  thread_coop pool;
  auto t0 = Clock::now();
  pool.run_tasks(0);
  EXPECT_LT(elapsed_ms(t0), 1000);
}

TEST(ThreadCoop, TimeoutBoundsTheIdleWaitAndIsChargedToIdle) {
  ProfileCounter idle;
  thread_coop pool(&idle);
  auto t0 = Clock::now();
  pool.run_tasks(50);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 50);
  EXPECT_LT(ms, 5000);
  // The sleep is charged to the idle counter; how much of the 50 ms falls
  // inside the timed span depends on scheduling, so only its bounds are fixed.
  EXPECT_GE(idle.calls.load(), 1u);
  EXPECT_GE(idle.real.load(), 1000u);
  EXPECT_LE(idle.real.load(), uint64_t(ms + 1) * 1000u);
}

TEST(ThreadCoop, PositiveTimeoutKeepsServingATrickleOfTasks) {
  thread_coop pool;
  std::atomic<int> ran{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      pool.submit([&] { ++ran; });
    }
  });
  // Each search may sleep up to 1 s, far more than the gaps between tasks, so
  // every task is run here before the final timeout ends the call.
  auto t0 = Clock::now();
  pool.run_tasks(1000);
  producer.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_GE(elapsed_ms(t0), 1000);
}

TEST(ThreadCoop, WaitingThreadTakesOnlyItsLevelOrDeeperDeepestFirst) {
  thread_coop pool;
  Trace trace;
  std::vector<int> run_level(8, -1);
  for (int level : {0, 1, 3, 5}) {
    at_level(level, [&, level] {
      EXPECT_EQ(thread_coop::nesting_level(), level);
      pool.enqueue(thread_coop::task_type([&, level] {
        trace.add("L" + std::to_string(level));
        run_level[level] = thread_coop::nesting_level();
      }));
    });
  }
  at_level(2, [&] { pool.run_tasks(0); });
  EXPECT_EQ(trace.order, (std::vector<std::string>{"L5", "L3"}));
  // A task runs one level below whoever took it.
  EXPECT_EQ(run_level[5], 3);
  EXPECT_EQ(run_level[3], 3);
  // Levels 0 and 1 were left for a shallower thread.
  pool.run_tasks(0);
  EXPECT_EQ(trace.order, (std::vector<std::string>{"L5", "L3", "L1", "L0"}));
  EXPECT_EQ(run_level[1], 1);
}

TEST(ThreadCoop, SubtasksOfATaskGoOneLevelDeeper) {
  thread_coop pool;
  int inner_level = -1;
  auto outer = pool.submit([&] {
    EXPECT_EQ(thread_coop::nesting_level(), 1);
    std::vector<std::future<void>> sub;
    sub.push_back(pool.submit([&] { inner_level = thread_coop::nesting_level(); }));
    pool.wait(sub.begin(), sub.end());
  });
  pool.run_tasks(0);
  outer.get();
  EXPECT_EQ(inner_level, 2);
  EXPECT_EQ(thread_coop::nesting_level(), 0);
}

TEST(ThreadCoop, TasksOfOneLevelRunInQueueOrder) {
  thread_coop pool;
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) pool.submit([&order, i] { order.push_back(i); });
  pool.run_tasks(0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadCoop, WaitRethrowsTheFirstFailureAndLeavesLaterFuturesAlone) {
  thread_coop pool;  // no threads: wait() runs the tasks itself
  bool third_ran = false;
  std::vector<std::future<void>> futs;
  futs.push_back(pool.submit([] {}));
  futs.push_back(pool.submit([] { throw std::runtime_error("second failed"); }));
  futs.push_back(pool.submit([&] { third_ran = true; }));
  try {
    pool.wait(futs.begin(), futs.end());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second failed");
  }
  EXPECT_FALSE(futs[0].valid());
  EXPECT_FALSE(futs[1].valid());
  EXPECT_TRUE(futs[2].valid());
  // The failure stayed in its future: the thread went on with the next task.
  EXPECT_TRUE(third_ran);
  futs[2].get();
}

TEST(ThreadCoop, JoinRunsEverythingQueuedThenTakesNewThreads) {
  thread_coop pool;
  std::atomic<int> run_flag{1};
  std::atomic<int> done{0};
  // Pool threads in the driver's manner: a worker loop in rounds while the
  // run is active, then the plain thread body.
  for (int i = 0; i < 3; ++i)
    pool.add_thread([&] {
      while (run_flag.load() > 0) pool.run_tasks(20);
    });
  for (int i = 0; i < 2000; ++i)
    pool.submit([&] {
      volatile int x = 0;
      for (int k = 0; k < 200; ++k) x = x + k;
      ++done;
    });
  run_flag = 0;
  pool.join();
  EXPECT_EQ(done.load(), 2000);

  // The pool is back in its built state: a new thread serves new tasks.
  std::thread::id ran_on;
  pool.add_thread([] {});
  auto f = pool.submit([&] { ran_on = std::this_thread::get_id(); });
  f.get();  // block without helping: only the new pool thread can run it
  pool.join();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ThreadCoop, DestroyedPoolBreaksThePromisesOfQueuedTasks) {
  std::vector<std::future<void>> futs;
  bool ran = false;
  {
    thread_coop pool;
    for (int i = 0; i < 3; ++i) futs.push_back(pool.submit([&] { ran = true; }));
  }
  EXPECT_FALSE(ran);
  for (auto& f : futs) {
    try {
      f.get();
      FAIL() << "no exception";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

TEST(ThreadCoop, EmptyTaskIsRefusedAtEnqueue) {
  thread_coop pool;
  thread_coop::task_type empty;
  try {
    pool.enqueue(std::move(empty));
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::no_state);
  }
}

// Each task submits the next one and waits for it, so the chain descends one
// level per link.
void descend(thread_coop& pool, int links) {
  if (links == 0) return;
  std::vector<std::future<void>> f;
  f.push_back(pool.submit([&pool, links] { descend(pool, links - 1); }));
  pool.wait(f.begin(), f.end());
}

TEST(ThreadCoop, EightLevelsOfNestingAreAllowed) {
  thread_coop pool;
  descend(pool, thread_coop::kLevels);
  EXPECT_EQ(thread_coop::nesting_level(), 0);
}

TEST(ThreadCoopDeathTest, NestingBeyondTheDeepestLevelAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        thread_coop pool;
        descend(pool, thread_coop::kLevels + 1);
      },
      "Assertion `nested < \\(int\\)taskq.size\\(\\)' failed");
}

TEST(ThreadCoop, SleepingThreadsWakeForNewWork) {
  // The submitting thread never helps here, so each task completes only if a
  // sleeping pool thread is woken for it. A lost wake-up hangs the test.
  thread_coop pool;
  for (int i = 0; i < 4; ++i) pool.add_thread([] {});
  std::atomic<int> n{0};
  for (int round = 0; round < 500; ++round) {
    auto f = pool.submit([&] { ++n; });
    f.get();
  }
  pool.join();
  EXPECT_EQ(n.load(), 500);
}

TEST(ThreadCoop, NestedSplittingOnSharedThreads) {
  // Walker-like tasks that split their work into subtasks and wait for them,
  // with more splitters than threads: must neither deadlock nor lose work.
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.add_thread([] {});
  std::atomic<long> sum{0};
  std::vector<std::future<void>> outer;
  for (int w = 0; w < 16; ++w)
    outer.push_back(pool.submit([&, w] {
      std::vector<std::future<void>> mid;
      for (int r = 0; r < 8; ++r)
        mid.push_back(pool.submit([&, w, r] {
          std::vector<std::future<void>> leaf;
          for (int c = 0; c < 8; ++c) leaf.push_back(pool.submit([&, w, r, c] { sum += w * 64 + r * 8 + c; }));
          pool.wait(leaf.begin(), leaf.end());
        }));
      pool.wait(mid.begin(), mid.end());
    }));
  pool.wait(outer.begin(), outer.end());
  pool.join();
  const long n = 16 * 64;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(ThreadCoop, FailingTaskDoesNotStopAPoolThread) {
  thread_coop pool;
  pool.add_thread([] {});
  auto bad = pool.submit([] { throw std::logic_error("boom"); });
  auto good = pool.submit([] {});
  EXPECT_THROW(bad.get(), std::logic_error);
  good.get();
  pool.join();
}

TEST(ThreadCoop, WakeAllEndsRoundsSoShutdownIsPrompt) {
  // Pool threads run rounds of run_tasks(1000) while a run flag is set, as
  // the driver's workers do; clearing the flag and waking them must not cost
  // a whole round.
  thread_coop pool;
  std::atomic<int> run{1};
  for (int i = 0; i < 4; ++i)
    pool.add_thread([&] {
      while (run.load()) pool.run_tasks(1000);
    });
  pool.submit([] {}).get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them sleep
  auto t0 = std::chrono::steady_clock::now();
  run.store(0);
  pool.wake_all();
  pool.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 900);
  EXPECT_EQ(pool.thread_count(), 0);
}

}  // namespace
