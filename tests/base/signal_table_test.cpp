#include "base/signal_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/id_set.h"

namespace {

// How the kernel ends a process that takes `sig` at its default action,
// the signal unblocked: true when it ends it by that signal.
bool default_ends(int sig) {
  const pid_t child = fork();
  if (child == 0) {
    signal(sig, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    raise(sig);
    // A stop signal stops the child: it goes on once continued.
    _exit(0);
  }
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WUNTRACED) != child) return false;
    if (!WIFSTOPPED(status)) break;
    kill(child, SIGCONT);
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

}  // namespace

// The table is the kernel's: every signal whose default action ends a
// process ends a run one way or another, and no other signal does.
TEST(SignalTable, EverySignalWhoseDefaultEndsAProcessIsAnEnding) {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) {
      EXPECT_EQ(sigtable::ending(sig), sigtable::Ending::kNone) << sig;
      continue;
    }
    // The C library keeps the real-time signals below SIGRTMIN for its
    // threads.
    if (sig > SIGSYS && sig < SIGRTMIN) continue;
    const bool ends = default_ends(sig);
    EXPECT_EQ(ends, sigtable::ending(sig) != sigtable::Ending::kNone) << sigtable::name(sig);
  }
}

TEST(SignalTable, NamesTheRealTimeSignalsByTheirOffset) {
  EXPECT_STREQ(sigtable::name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(sigtable::name(SIGSYS), "SIGSYS");
  EXPECT_STREQ(sigtable::name(SIGRTMIN), "SIGRTMIN+0");
  EXPECT_EQ(std::string(sigtable::name(sigtable::park_signal())), "SIGRTMIN+4");
  EXPECT_EQ(std::string(sigtable::name(SIGRTMAX)), "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN));
  EXPECT_EQ(sigtable::name(0), nullptr);
  EXPECT_EQ(sigtable::ending(SIGTRAP), sigtable::Ending::kCrash);
  EXPECT_EQ(sigtable::ending(SIGXFSZ), sigtable::Ending::kIgnored);
}

// A marked signal is told from the same signal sent without the mark.
TEST(SignalTable, AMarkedSignalIsToldFromAPlainOne) {
  const int sig = SIGRTMIN + 9;
  sigset_t only, old;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &only, &old), 0);
  ASSERT_TRUE(sigtable::queue_marked(gettid(), sig, 1234));
  siginfo_t info;
  ASSERT_EQ(sigwaitinfo(&only, &info), sig);
  EXPECT_TRUE(sigtable::marked(&info, 1234));
  EXPECT_FALSE(sigtable::marked(&info, 4321));
  ASSERT_EQ(kill(getpid(), sig), 0);
  ASSERT_EQ(sigwaitinfo(&only, &info), sig);
  EXPECT_FALSE(sigtable::marked(&info, 1234));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The set grows past any size a table would have had and keeps each id once.
TEST(IdSet, GrowsAndKeepsEachIdOnce) {
  IdSet s;
  for (pid_t id = 1; id <= 20000; id++) ASSERT_TRUE(s.add(id * 7));
  EXPECT_EQ(s.size(), 20000u);
  EXPECT_FALSE(s.add(7));
  EXPECT_FALSE(s.add(0));
  EXPECT_TRUE(s.has(140000));
  EXPECT_FALSE(s.has(140001));
  size_t seen = 0;
  s.each([&](pid_t id) { seen += id % 7 == 0; });
  EXPECT_EQ(seen, 20000u);
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.has(7));
  EXPECT_TRUE(s.add(7));
}
