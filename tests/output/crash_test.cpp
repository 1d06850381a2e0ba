#include "base/process_info.h"
#include "output/crash_handler.h"
#include "output/signal_setup.h"
#include "output/signals_at_default.h"
#include "output/run_end.h"
#include "output/stop_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "output/cleanup_registry.h"

namespace {

// A system error whose description is empty.
struct EmptyTextError : std::system_error {
  EmptyTextError() : std::system_error(std::error_code(ENOENT, std::generic_category())) {}
  const char* what() const noexcept override { return ""; }
};

TEST(SystemDescription, StartsWithOsAndCpuLines) {
  const std::string d = system_description();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(d.rfind(std::string("os version: ") + u.sysname + " " + u.release + "\n", 0), 0u) << d;
  EXPECT_NE(d.find("\ncpu vendor: "), std::string::npos);
  EXPECT_NE(d.find("\n signature: "), std::string::npos);
  EXPECT_NE(d.find("\n  features: "), std::string::npos);
  EXPECT_EQ(d.back(), '\n');
  EXPECT_EQ(system_description(), system_description());  // built once
}

TEST(Usage, RssAndClock) {
  EXPECT_GT(peak_rss(), 0);
  EXPECT_GT(current_rss(), 0);
  EXPECT_GT(wall_seconds(), 1.5e9);
}

TEST(CrashDeathTest, UncaughtRuntimeError) {
  EXPECT_DEATH(
      {
        set_up_signals();
        // Thrown on a thread of its own so the test framework cannot catch it.
        std::thread([] { throw std::runtime_error("it broke"); }).join();
      },
      "Uncaught exception \"std::runtime_error\": it broke\n(.|\n)*Backtrace:");
}

TEST(CrashDeathTest, SystemErrorWithEmptyTextUsesCodeMessage) {
  EXPECT_DEATH(
      {
        set_up_signals();
        std::thread([] { throw EmptyTextError(); }).join();
      },
      "Uncaught exception \".*EmptyTextError\": No such file or directory");
}

TEST(CrashDeathTest, SegfaultPrintsBacktrace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers report a null store before any signal";
#endif
  EXPECT_DEATH(
      {
        set_up_signals();
        volatile int* p = nullptr;
        *p = 1;
      },
      "Backtrace:\n");
}

// A stop signal during a commit waits for it, saying so with the output
// being copied; a second, different one meanwhile is held and dropped, and
// the process ends by the first.
TEST(CrashDeathTest, SecondStopSignalDuringCommitIsHeld) {
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        {
          const CommitHold commit;
          cleanup::Creating hold;
          const CopyNote note("out/o.bam");
          kill(getpid(), SIGINT);
          // Set by the stop thread once it has said why it waits; bounded,
          // so a stop thread that never takes the signal fails the test.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!cleanup::stopping()) {
            if (std::chrono::steady_clock::now() > until) _exit(3);
            sched_yield();
          }
          kill(getpid(), SIGTERM);
        }
        for (;;) pause();
      },
      testing::KilledBySignal(SIGINT), "Stopping once the outputs are in place \\(copying out/o.bam\\)\n");
}

// A commit still waiting for the creation hold (another thread holds it
// until the stop begins) has not started: a stop signal then says nothing of
// a commit, and the process ends by the signal.
TEST(CrashDeathTest, CommitWaitingForTheCreationHoldIsNotAnnounced) {
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        std::atomic<bool> held{false};
        std::thread([&held] {
          cleanup::Creating hold;
          held = true;
          while (!cleanup::stopping()) sched_yield();
        }).detach();
        while (!held) sched_yield();
        std::atomic<pid_t> tid{0};
        std::thread([&tid] {
          tid = gettid();
          const CommitHold commit;
          cleanup::Creating hold;
        }).detach();
        // Until the commit's thread sleeps (waiting for the hold).
        for (char state = 0; state != 'S';) {
          sched_yield();
          if (tid == 0) continue;
          std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
          std::string line;
          std::getline(stat, line);
          const size_t close = line.rfind(')');
          state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
        }
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGINT), testing::Not(testing::HasSubstr("Stopping")));
}

// A commit that would begin after the stop thread took its signal never
// starts: the run ends by the signal as during the work.
TEST(CrashDeathTest, CommitAfterStopSignalNeverStarts) {
  const std::string made = testing::TempDir() + "qv_commit_after_stop";
  ::unlink(made.c_str());
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        kill(getpid(), SIGINT);
        while (!cleanup::stopping()) sched_yield();
        {
          const CommitHold commit;
          ::close(::open(made.c_str(), O_CREAT | O_WRONLY, 0644));
        }
        for (;;) pause();
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_NE(::access(made.c_str(), F_OK), 0);
  ::unlink(made.c_str());
}

// A signal that came before the commit but that the stop thread has not
// taken yet (a busy machine; here one sent to this thread, which only this
// thread can take) ends the run as during the work: the commit never starts.
TEST(CrashDeathTest, CommitWithASignalPendingNeverStarts) {
  const std::string made = testing::TempDir() + "qv_commit_pending_stop";
  ::unlink(made.c_str());
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        pthread_kill(pthread_self(), SIGINT);
        {
          const CommitHold commit;
          ::close(::open(made.c_str(), O_CREAT | O_WRONLY, 0644));
        }
        for (;;) pause();
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_NE(::access(made.c_str(), F_OK), 0) << "the commit ran after the signal came";
  ::unlink(made.c_str());
}

}  // namespace
