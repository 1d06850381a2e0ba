#include "output/child_reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output/cleanup_registry.h"
#include "output/crash_handler.h"
#include "output/signal_setup.h"
#include "output/signals_at_default.h"

extern char** environ;

namespace {

// `sh -c command`, started without copying this process.
pid_t shell(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 ? pid : -1;
}

// True once child `pid` has exited (ten seconds at most), left unreaped.
bool exited(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == pid) return true;
    usleep(10000);
  }
  return false;
}

// True while `pid` is an unreaped child of this process.
bool unreaped(pid_t pid) {
  siginfo_t info;
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Starts `n` children none entered that exit at once; returns them once
// each has exited, left unreaped (empty when one could not be started).
std::vector<pid_t> exited_children(int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = shell("exit 0");
    if (pid <= 0) return {};
    pids.push_back(pid);
  }
  for (const pid_t pid : pids)
    if (!exited(pid)) return {};
  return pids;
}

// Reaps those of `pids` the reaper left, and forgets what it kept of the
// others.
void reap_all(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (waitpid(pid, nullptr, 0) == pid) continue;
    reaper::Reaped r;
    reaper::take(pid, false, &r);
  }
}

// How many zombies the reaper leaves standing (reaper::step).
constexpr int kStanding = 32;

// Calls reaper::step as the stop thread does, for `ms` milliseconds: with
// the child signal first, then at each bound it gives.
void steps_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool child = true;
  while (std::chrono::steady_clock::now() < end) {
    const long wait = reaper::step(child);
    child = false;
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1L, wait < 0 ? left : std::min(wait, left))));
  }
  reaper::step(false);
}

// The children files and the walk of /proc give the same children, zombies
// among them.
TEST(ChildReaper, ChildrenAreListedAlikeEitherWay) {
  std::vector<pid_t> mine;
  for (const char* command : {"exec sleep 30", "exec sleep 30", "exit 0", "exit 1"}) {
    mine.push_back(shell(command));
    ASSERT_GT(mine.back(), 0);
  }
  ASSERT_TRUE(exited(mine[2]) && exited(mine[3]));
  std::vector<pid_t> files, walked;
  ASSERT_TRUE(reaper::children(&files));
  ASSERT_TRUE(reaper::children(&walked, true));
  std::sort(files.begin(), files.end());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(files, walked);
  for (const pid_t pid : mine) EXPECT_TRUE(std::binary_search(files.begin(), files.end(), pid)) << pid;
  for (const pid_t pid : mine) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A child none entered that exits stands, however long, until 32 younger
// zombies none entered stand behind it; then it is the oldest beyond them
// and is reaped, what it reported kept for one wait by its pid, while the
// younger stand on. An entered child is its owner's and stays.
TEST(ChildReaper, ExitedChildIsReapedOnlyBehind32YoungerAndKeptForOneWait) {
  struct Case {
    const char* command;
    int code, status, wait_status;
  };
  const Case cases[] = {
      {"exit 7", CLD_EXITED, 7, 7 << 8},
      {"kill -KILL $$", CLD_KILLED, SIGKILL, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const pid_t orphan = shell(c.command), owned = shell("exit 3");
    ASSERT_GT(orphan, 0);
    ASSERT_GT(owned, 0);
    cleanup::add_child(owned);
    ASSERT_TRUE(exited(orphan) && exited(owned));
    steps_for(300);
    EXPECT_TRUE(unreaped(orphan)) << "reaped with no zombie behind it";
    std::vector<pid_t> younger = exited_children(kStanding - 1);
    ASSERT_EQ(younger.size(), size_t(kStanding - 1));
    steps_for(100);
    EXPECT_TRUE(unreaped(orphan)) << "reaped behind 31 younger";
    const std::vector<pid_t> last = exited_children(1);
    ASSERT_EQ(last.size(), 1u);
    younger.push_back(last[0]);
    steps_for(100);
    EXPECT_FALSE(unreaped(orphan)) << "not reaped behind 32 younger";
    for (const pid_t pid : younger) EXPECT_TRUE(unreaped(pid)) << "a younger zombie was reaped: " << pid;
    EXPECT_TRUE(unreaped(owned)) << "an entered child was reaped";
    reaper::Reaped r;
    ASSERT_TRUE(reaper::take(orphan, true, &r));
    ASSERT_TRUE(reaper::take(orphan, false, &r));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.wait_status(), c.wait_status);
    EXPECT_EQ(r.uid, getuid());
    EXPECT_FALSE(reaper::take(orphan, false, &r)) << "given to a second wait";
    int status = 0;
    ASSERT_EQ(waitpid(owned, &status, 0), owned);
    cleanup::child_reaped(owned);
    EXPECT_EQ(status, 3 << 8);
    reap_all(younger);
  }
}

// Zombies that their own waits took leave the count: a child behind 32
// zombies of which one was reaped by its owner meanwhile (a C library's
// wait) stands on.
TEST(ChildReaper, ZombiesTheirOwnersReapLeaveTheCount) {
  const pid_t oldest = shell("exit 0");
  ASSERT_GT(oldest, 0);
  ASSERT_TRUE(exited(oldest));
  steps_for(100);
  const std::vector<pid_t> first = exited_children(1);
  ASSERT_EQ(first.size(), 1u);
  steps_for(100);
  ASSERT_EQ(waitpid(first[0], nullptr, 0), first[0]);
  const std::vector<pid_t> younger = exited_children(kStanding - 1);
  ASSERT_EQ(younger.size(), size_t(kStanding - 1));
  steps_for(100);
  EXPECT_TRUE(unreaped(oldest)) << "reaped behind 31 zombies and one its owner took";
  reap_all(younger);
  reap_all({oldest});
}

// A pid entered for a new child is never answered with what the reaper
// took from the process that had it before.
TEST(ChildReaper, EnteringAPidForgetsWhatWasReapedThere) {
  const pid_t pid = shell("exit 4");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(exited(pid));
  steps_for(100);
  const std::vector<pid_t> younger = exited_children(kStanding);
  ASSERT_EQ(younger.size(), size_t(kStanding));
  steps_for(100);
  reap_all(younger);
  ASSERT_FALSE(unreaped(pid));
  cleanup::add_child(pid);  // gone: nothing entered, but the pid is forgotten
  reaper::Reaped r;
  EXPECT_FALSE(reaper::take(pid, false, &r));
}

// While another thread holds the creation hold (a commit copying, a child
// being started), nothing is reaped and step() returns at once, bounding
// the wait to try again; once it is let go the oldest zombie goes.
TEST(ChildReaper, BusyCreationHoldPutsTheReapingOff) {
  const pid_t pid = shell("exit 0");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(exited(pid));
  steps_for(100);
  const std::vector<pid_t> younger = exited_children(kStanding);
  ASSERT_EQ(younger.size(), size_t(kStanding));
  std::atomic<int> phase{0};
  std::thread holder([&] {
    const cleanup::Creating hold;
    phase = 1;
    while (phase != 2) usleep(1000);
  });
  while (phase != 1) usleep(1000);
  const auto before = std::chrono::steady_clock::now();
  steps_for(300);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  EXPECT_TRUE(unreaped(pid)) << "reaped under another thread's creation hold";
  phase = 2;
  holder.join();
  steps_for(100);
  EXPECT_FALSE(unreaped(pid));
  reaper::Reaped r;
  reaper::take(pid, false, &r);
  reap_all(younger);
}

// Once the run is ending the reaper leaves every zombie to the ending.
TEST(ChildReaperDeathTest, NothingIsReapedOnceTheRunIsEnding) {
  EXPECT_EXIT(
      {
        const pid_t pid = shell("exit 0");
        if (pid <= 0 || !exited(pid)) _exit(2);
        steps_for(100);
        if (exited_children(kStanding).empty()) _exit(2);
        cleanup::end_creating();
        steps_for(300);
        _exit(unreaped(pid) ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// With the stop thread running, as in the driver: shells' background jobs
// adopted by this process (its subreaper) and a child started past the
// run's hooks are reaped as they exit, with no call of the caller's, all
// but the 32 youngest; one run_shell waits for gets its own status.
TEST(ChildReaperDeathTest, StopThreadReapsOrphansAndLeavesOwnersTheirChildren) {
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        cleanup::adopt_descendants();
        const pid_t direct = shell("exit 5");
        if (direct <= 0) _exit(2);
        for (int i = 0; i < 50; ++i)
          if (cleanup::run_shell("sleep 0.01 & exit 6") != 6 << 8) _exit(3);
        usleep(500000);
        std::vector<pid_t> left;
        if (!reaper::children(&left)) _exit(4);
        if (left.size() > size_t(kStanding) || std::find(left.begin(), left.end(), direct) != left.end()) _exit(5);
        reaper::Reaped r;
        _exit(reaper::take(direct, false, &r) && r.wait_status() == 5 << 8 ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

// With the stop thread running: a child started past the run's hooks, as a
// C library starts one (system(), popen(), posix_spawn()), gets its own
// status from its starter's wait a second after it exited, 20 orphans
// having exited meanwhile.
TEST(ChildReaperDeathTest, ChildIsLeftToItsStartersLateWait) {
  EXPECT_EXIT(
      {
        install_crash_handlers();
        cleanup::adopt_descendants();
        const pid_t child = shell("exit 9");
        if (child <= 0 || !exited(child)) _exit(2);
        if (cleanup::run_shell("i=0; while [ $i -lt 20 ]; do sleep 0.01 & i=$((i + 1)); done; exit 0") != 0) _exit(3);
        sleep(1);
        int status = 0;
        _exit(waitpid(child, &status, 0) == child && status == 9 << 8 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
