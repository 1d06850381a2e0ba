#include "base/thread_reserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A parked thread serves the loops handed to it one after another; the
// threads set aside are the ones that run them, and no new one is asked for.
TEST(ThreadReserve, ParkedThreadsRunTheLoopsHandedOut) {
  thread_reserve::claim(2);
  EXPECT_EQ(thread_reserve::claimed(), 2);
  std::mutex m;
  std::set<std::thread::id> parkedIds, runIds;
  for (int i = 0; i < 2; ++i)
    thread_reserve::park([&] {
      std::lock_guard<std::mutex> lk(m);
      parkedIds.insert(std::this_thread::get_id());
    });
  EXPECT_EQ(thread_reserve::parked(), 2);
  for (int round = 0; round < 3; ++round) {
    // Both loops hold their thread until both have started: two threads.
    std::atomic<int> ran{0};
    auto loop = [&] {
      {
        std::lock_guard<std::mutex> lk(m);
        runIds.insert(std::this_thread::get_id());
      }
      ++ran;
      while (ran.load() < 2) std::this_thread::yield();
    };
    reserved_thread a(loop);
    reserved_thread b(loop);
    a.join();
    b.join();
    EXPECT_FALSE(a.joinable());
    EXPECT_EQ(ran.load(), 2);
  }
  EXPECT_EQ(runIds, parkedIds);
  EXPECT_EQ(thread_reserve::parked(), 2);
  thread_reserve::release_all();
  EXPECT_EQ(thread_reserve::parked(), 0);
  EXPECT_EQ(thread_reserve::claimed(), 0);
}

// Nothing set aside (a program that claimed none): a new thread is asked for.
TEST(ThreadReserve, WithoutParkedThreadsANewOneRuns) {
  std::atomic<int> ran{0};
  reserved_thread t([&] { ++ran; });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  thread_reserve::release_all();
}

}  // namespace
