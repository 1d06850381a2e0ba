#include "output/cleanup_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/crash_handler.h"
#include "output/signal_setup.h"
#include "output/signals_at_default.h"
#include "output/run_end.h"
#include "output/stop_thread.h"
#include "test_tmp.h"

extern char** environ;

namespace {

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

void touch(const std::string& p) {
  FILE* f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  fputs("x", f);
  fclose(f);
}

class CleanupRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    cleanup::keep_all();
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }
  void TearDown() override { cleanup::keep_all(); }
  qv_test::ScopedTempDir scratch_;
  std::string dir_;
};

// A failed run removes what was entered and not dropped: files first, so a
// made directory goes with its contents and a reused one only when emptied.
TEST_F(CleanupRegistry, FailureRemovesEntriesButNotDroppedOnes) {
  const std::string made = dir_ + "/job", reused = dir_ + "/reused", kept = dir_ + "/kept.bam";
  ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(reused.c_str(), 0755), 0);
  touch(made + "/unregistered_part");
  touch(reused + "/part");
  touch(reused + "/theirs");
  touch(kept);
  cleanup::add(made, cleanup::kTree);
  cleanup::add(reused, cleanup::kEmptyDir);
  cleanup::add(reused + "/part");
  cleanup::drop(cleanup::add(kept));
  EXPECT_EQ(cleanup::count(), 3);
  cleanup::remove_all();
  EXPECT_FALSE(exists(made));
  EXPECT_FALSE(exists(reused + "/part"));
  EXPECT_TRUE(exists(reused + "/theirs")) << "a reused directory keeps what the run did not make";
  EXPECT_TRUE(exists(kept));
  EXPECT_EQ(cleanup::count(), 0);
}

TEST_F(CleanupRegistry, SuccessKeepsEverythingAndStaleIdsDoNothing) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  touch(a);
  touch(b);
  int64_t ida = cleanup::add(a);
  cleanup::drop(ida);
  cleanup::add(b);  // may reuse a's slot: a's stale id must not drop b
  cleanup::drop(ida);
  EXPECT_EQ(cleanup::count(), 1);
  cleanup::keep_all();
  cleanup::remove_all();
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));
}

TEST_F(CleanupRegistry, RemoveAndDropPathForgetEveryEntryOfAPath) {
  const std::string part = dir_ + "/part", handed = dir_ + "/handed";
  touch(part);
  touch(handed);
  cleanup::add(part);
  cleanup::add(part);
  cleanup::add(handed);
  cleanup::remove(part);
  cleanup::drop_path(handed);
  EXPECT_FALSE(exists(part));
  EXPECT_EQ(cleanup::count(), 0);
  cleanup::remove_all();
  EXPECT_TRUE(exists(handed));
}

// A run over a long target list registers a part file per shard: with
// 200,000 entries held, adding, dropping by id and dropping by path stay
// cheap (a search of every slot per drop_path would take minutes here), and
// a path dropped leaves its namesakes' slots alone.
TEST_F(CleanupRegistry, ManyEntriesAddAndDropByPathOrId) {
  constexpr int kN = 200000;
  std::vector<int64_t> ids(kN);
  for (int k = 0; k < kN; ++k) ids[size_t(k)] = cleanup::add(dir_ + "/part_" + std::to_string(k));
  ASSERT_EQ(cleanup::count(), kN);
  for (int k = kN - 1; k >= 0; k -= 2) cleanup::drop_path(dir_ + "/part_" + std::to_string(k));
  ASSERT_EQ(cleanup::count(), kN / 2);
  for (int k = 0; k < kN; k += 2) cleanup::drop(ids[size_t(k)]);
  ASSERT_EQ(cleanup::count(), 0);
  // Freed slots are reused and a stale id never drops the new owner.
  for (int k = 0; k < kN; ++k) {
    const std::string again = dir_ + "/again_" + std::to_string(k);
    ASSERT_GT(cleanup::add(again), 0);
    cleanup::drop_path(again);
  }
  EXPECT_EQ(cleanup::count(), 0);
  const std::string kept = dir_ + "/kept";
  touch(kept);
  cleanup::add(kept);
  for (int k = 0; k < 1000; ++k) cleanup::drop(ids[size_t(k)]);
  cleanup::drop_path(dir_ + "/part_1");
  EXPECT_EQ(cleanup::count(), 1);
  cleanup::remove_all();
  EXPECT_FALSE(exists(kept));
}

// The signal-safe pass (a crash handler's) removes files and frees nothing.
TEST_F(CleanupRegistry, SignalSafePassRemovesFiles) {
  const std::string f = dir_ + "/f", d = dir_ + "/d";
  touch(f);
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  touch(d + "/inside");
  cleanup::add(f);
  cleanup::add(d, cleanup::kTree);
  cleanup::remove_all(true);
  EXPECT_FALSE(exists(f));
  EXPECT_TRUE(exists(d + "/inside")) << "no tree walk in a signal handler";
}

// Entries added and dropped from many threads while a failure removes all:
// no crash, and every file entered before the failure and not dropped is gone.
TEST_F(CleanupRegistry, ConcurrentUseDuringRemoval) {
  std::vector<std::string> files;
  for (int i = 0; i < 64; i++) {
    files.push_back(dir_ + "/f" + std::to_string(i));
    touch(files.back());
    cleanup::add(files.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) cleanup::drop(cleanup::add(dir_ + "/x" + std::to_string(t)));
    });
  cleanup::remove_all();
  for (auto& th : threads) th.join();
  for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;
}

// Outputs the user named but the run did not make as files (a device, a FIFO,
// a symlink to something of theirs) survive a failed run.
TEST_F(CleanupRegistry, FailureLeavesDevicesFifosAndSymlinks) {
  std::string fifo = dir_ + "/fifo", target = dir_ + "/kept", link = dir_ + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  touch(target);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string file = dir_ + "/made";
  touch(file);
  for (const std::string& p : {fifo, link, file}) cleanup::add(p);
  cleanup::add("/dev/null");
  cleanup::remove_all();
  EXPECT_TRUE(exists(fifo));
  EXPECT_TRUE(exists(link));
  EXPECT_TRUE(exists(target));
  EXPECT_TRUE(exists("/dev/null"));
  EXPECT_FALSE(exists(file));
  cleanup::remove(link);
  EXPECT_TRUE(exists(link));
}

// A run that succeeds removes the scratch files still at their names: the
// very file made, never one moved away, nor a file or link put at the name
// afterwards, nor a made file that is no scratch.
TEST_F(CleanupRegistry, SuccessRemovesScratchStillAtItsName) {
  auto scratch = [this](const std::string& stem) {
    std::string name = dir_ + "/" + stem + "XXXXXX";
    const int fd = cleanup::make_temp(name);
    EXPECT_GE(fd, 0) << name;
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    cleanup::mark_scratch(name, st);
    close(fd);
    return name;
  };
  const std::string left = scratch("left"), moved = scratch("moved"), replaced = scratch("replaced"),
                    linked = scratch("linked");
  std::string result = dir_ + "/resultXXXXXX";
  close(cleanup::make_temp(result));
  const std::string mine = dir_ + "/mine", target = dir_ + "/target";
  ASSERT_EQ(rename(moved.c_str(), mine.c_str()), 0);
  ASSERT_EQ(rename(replaced.c_str(), (replaced + ".away").c_str()), 0);
  touch(replaced);
  touch(target);
  ASSERT_EQ(unlink(linked.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  cleanup::remove_scratch();
  EXPECT_FALSE(exists(left));
  for (const std::string& p : {mine, replaced, replaced + ".away", linked, target, result})
    EXPECT_TRUE(exists(p)) << p;
  cleanup::keep_all();
}

// Each name make_temp makes is recorded by its folder, and stays after the
// file goes; a scratch file is its writer's and leaves the record; the end
// of a run clears it.
TEST_F(CleanupRegistry, MadeNamesAreRecordedByFolder) {
  struct stat folder;
  ASSERT_EQ(stat(dir_.c_str(), &folder), 0);
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  std::string temp = dir_ + "/.qvtmp-XXXXXX-o.txt", scratch = dir_ + "/scratchXXXXXX";
  const int fd = cleanup::make_temp(temp, 6);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(temp.substr(temp.size() - 6), "-o.txt");
  const int sfd = cleanup::make_temp(scratch);
  ASSERT_GE(sfd, 0);
  struct stat st;
  ASSERT_EQ(fstat(sfd, &st), 0);
  close(sfd);
  const int parent = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  cleanup::note_making(parent, "kept-removed");
  close(parent);
  cleanup::remove(temp);
  // In name order: ".qvtmp-" < "kept-" < "scratch".
  EXPECT_EQ(cleanup::made_in(folder.st_dev, folder.st_ino),
            (std::vector<std::string>{base(temp), "kept-removed", base(scratch)}));
  EXPECT_TRUE(cleanup::made_there(folder.st_dev, folder.st_ino, "kept-removed"));
  EXPECT_TRUE(cleanup::made_there(folder.st_dev, folder.st_ino, base(temp)));
  EXPECT_FALSE(cleanup::made_there(folder.st_dev, folder.st_ino, "kept"));
  cleanup::mark_scratch(scratch, st);
  EXPECT_EQ(cleanup::made_in(folder.st_dev, folder.st_ino), (std::vector<std::string>{base(temp), "kept-removed"}));
  EXPECT_FALSE(cleanup::made_there(folder.st_dev, folder.st_ino, base(scratch)));
  EXPECT_TRUE(cleanup::made_in(folder.st_dev, folder.st_ino + 1).empty());
  EXPECT_FALSE(cleanup::made_there(folder.st_dev, folder.st_ino + 1, "kept-removed"));
  std::string bad = dir_ + "/noX";
  errno = 0;
  EXPECT_EQ(cleanup::make_temp(bad), -1);
  EXPECT_EQ(errno, EINVAL);
  cleanup::keep_all();
  EXPECT_TRUE(cleanup::made_in(folder.st_dev, folder.st_ino).empty());
}

// A run's own folder goes with everything in it, links removed as links:
// nothing they name goes. A folder that is not the one made (another put at
// its name) is left alone.
TEST_F(CleanupRegistry, RemoveTreeFollowsNoLinkAndChecksTheFolder) {
  const std::string job = dir_ + "/job", outside = dir_ + "/outside";
  ASSERT_EQ(mkdir(job.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  touch(outside + "/f");
  ASSERT_EQ(mkdir((job + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((job + "/sub/deeper").c_str(), 0700), 0);
  touch(job + "/a");
  touch(job + "/sub/deeper/b");
  ASSERT_EQ(symlink(outside.c_str(), (job + "/sub/to_folder").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/f").c_str(), (job + "/to_file").c_str()), 0);
  struct stat made;
  ASSERT_EQ(lstat(job.c_str(), &made), 0);
  cleanup::add(job, cleanup::kTree);
  cleanup::remove_tree(outside, made);
  EXPECT_TRUE(exists(outside + "/f")) << "not the folder made";
  cleanup::remove_tree(job, made);
  EXPECT_FALSE(exists(job));
  EXPECT_TRUE(exists(outside + "/f"));
  EXPECT_EQ(cleanup::count(), 0);
}

// Threads keep making files, each entered only a moment after it exists,
// when a stop signal comes: the process ends by that signal and not one file
// is left, because the signal path waits for a creation in progress.
TEST_F(CleanupRegistry, StopSignalLeavesNoFileMadeInCreating) {
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        for (int k = 0; k < 4; ++k) {
          std::thread([dir, k] {
            for (int i = 0;; ++i) {
              const std::string p = dir + "/f" + std::to_string(k) + "_" + std::to_string(i);
              cleanup::Creating hold;
              const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
              usleep(100);
              cleanup::add(p);
              if (fd >= 0) close(fd);
            }
          }).detach();
        }
        usleep(30000);
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(qv_test::listing(dir_), std::vector<std::string>());
}

// A stop signal while a command runs ends the command's whole process group
// and removes the file it was writing.
TEST_F(CleanupRegistry, StopSignalEndsChildProcesses) {
  const std::string pidFile = dir_ + "/child.pid", made = dir_ + "/child.out";
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        cleanup::add(made);
        std::thread([&] {
          cleanup::run_shell("echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                             " && exec sleep 30 > " + made);
        }).detach();
        for (int i = 0; i < 500 && !exists(pidFile); ++i) usleep(10000);
        usleep(20000);
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(exists(made));
  long pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid_t(pid), 0), 0) << "the command still runs";
}

// A failed run ends its commands before it removes its files: a command
// still writing would make them again, and outlive the run.
TEST_F(CleanupRegistry, FailedRunEndsChildProcessesFirst) {
  const std::string pidFile = dir_ + "/child.pid", made = dir_ + "/child.out";
  EXPECT_EXIT(
      {
        set_up_with_stops_at_default();
        cleanup::add(made);
        // Nothing of the test's own open in the command (the death test's
        // pipes): one that outlived the run would hold them, and the test
        // would wait for it instead of failing.
        for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        std::thread([&] {
          cleanup::run_shell("exec >/dev/null 2>&1 </dev/null; echo $$ > " + pidFile + ".tmp && mv " + pidFile +
                             ".tmp " + pidFile + " && while :; do : > " + made + "; sleep 0.01; done");
        }).detach();
        for (int i = 0; i < 500 && !exists(pidFile); ++i) usleep(10000);
        usleep(20000);
        end_failed_run(255);
      },
      testing::ExitedWithCode(255), "");
  long pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  usleep(100000);  // time enough for a command still running to write again
  const bool running = kill(pid_t(pid), 0) == 0;
  if (running) kill(-pid_t(pid), SIGKILL);
  EXPECT_FALSE(running) << "the command outlived the run";
  EXPECT_FALSE(exists(made));
}

// A wait that names an entered child's pid drops the entry only once that
// process has been reaped: one still running is ended with the run's
// children (killed and reaped), one reaped leaves nothing to end.
TEST_F(CleanupRegistry, EnteredChildIsEndedUnlessReaped) {
  const auto start = [](const char* command) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const pid_t running = start("exec sleep 30"), done = start("exit 0");
  ASSERT_GT(running, 0);
  ASSERT_GT(done, 0);
  cleanup::add_child(running);
  cleanup::add_child(done);
  cleanup::child_reaped(running);  // not reaped: still the run's
  int status = 0;
  ASSERT_EQ(waitpid(done, &status, 0), done);
  cleanup::child_reaped(done);
  cleanup::end_children();
  errno = 0;
  EXPECT_EQ(waitpid(running, &status, WNOHANG), -1) << "the running child was not ended and reaped";
  EXPECT_EQ(errno, ECHILD);
  if (kill(running, 0) == 0) kill(running, SIGKILL);
}

// The test process as the driver is, its descendants' subreaper, for one
// test: orphans of the other tests go to their usual parent.
struct Subreaper {
  Subreaper() { cleanup::adopt_descendants(); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// The pid a command wrote to `file` (thirty seconds at most), 0 for none.
pid_t pidIn(const std::string& file) {
  long pid = 0;
  for (int i = 0; i < 3000 && !exists(file); ++i) usleep(10000);
  std::ifstream(file) >> pid;
  return pid_t(pid);
}

// A child is ended with every process under it at that moment: a program
// its shell runs, and a shell two levels down with its program, both
// ignoring SIGTERM (killed two seconds on). A program whose parent exited
// before then is the process's own child, its subreaper's: ended and
// reaped too.
TEST_F(CleanupRegistry, ChildIsEndedWithItsTree) {
  const Subreaper adopting;
  const std::string a = dir_ + "/a", b = dir_ + "/b", gone = dir_ + "/left";
  const std::string command = "sleep 30 & echo $! > " + a + ".tmp && mv " + a + ".tmp " + a +
                              "; sh -c 'trap \"\" TERM; sleep 30 & echo $! > " + b + ".tmp && mv " + b + ".tmp " +
                              b + "; wait' & (sleep 30 & echo $! > " + gone + ".tmp && mv " + gone + ".tmp " + gone +
                              "); wait";
  const pid_t shell = fork();
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shell, 0);
  // The state letter and the parent of `pid`; 'X' once it is gone.
  const auto stat = [](pid_t pid, pid_t* parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return 'X';
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 'X';
    long ppid = 0;
    rest >> state >> ppid;
    if (parent) *parent = pid_t(ppid);
    return state;
  };
  const pid_t program = pidIn(a), deep = pidIn(b), left = pidIn(gone);
  ASSERT_GT(program, 0);
  ASSERT_GT(deep, 0);
  ASSERT_GT(left, 0);
  // Adopted once the subshell that started it has exited.
  for (int i = 0; i < 3000; ++i) {
    pid_t parent = 0;
    if (stat(left, &parent) == 'X' || parent == getpid()) break;
    usleep(10000);
  }
  cleanup::add_child(shell);
  cleanup::end_children();
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(shell, &status, WNOHANG), -1) << "the child was not ended and reaped";
  for (const pid_t pid : {program, deep}) {
    const char state = stat(pid, nullptr);
    EXPECT_TRUE(state == 'X' || state == 'Z') << "process " << pid << " under the child runs on: " << state;
    if (state != 'X' && state != 'Z') kill(pid, SIGKILL);
  }
  errno = 0;
  EXPECT_EQ(waitpid(left, &status, WNOHANG), -1) << "the adopted process was not ended and reaped";
  EXPECT_EQ(errno, ECHILD);
  if (stat(left, nullptr) != 'X') kill(left, SIGKILL);
}

// With no child entered (the shell that started it reaped, as after
// subprocess.run), a process the shell left in the background is ended and
// reaped all the same; a child that has exited is left to its owner's wait,
// never reaped by the ending.
TEST_F(CleanupRegistry, AdoptedProcessIsEndedWithNoChildEntered) {
  const Subreaper adopting;
  const std::string file = dir_ + "/left";
  const std::string command = "sleep 30 & echo $! > " + file + ".tmp && mv " + file + ".tmp " + file;
  const pid_t shell = fork();
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shell, 0);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  const pid_t left = pidIn(file);
  ASSERT_GT(left, 0);
  const pid_t done = fork();
  if (done == 0) _exit(3);
  ASSERT_GT(done, 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, id_t(done), &info, WEXITED | WNOWAIT), 0);
  cleanup::end_children();
  errno = 0;
  const pid_t reaped = waitpid(left, &status, WNOHANG);
  EXPECT_EQ(reaped, -1) << "the shell's background process was not ended and reaped";
  EXPECT_EQ(errno, ECHILD);
  if (reaped != -1) kill(left, SIGKILL);
  ASSERT_EQ(waitpid(done, &status, 0), done) << "a child that had exited was reaped by the ending";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// A child sleeping for 30 s, started without copying this process.
pid_t sleeper() {
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 ? pid : -1;
}

// A child that exits at once, left unreaped: a zombie.
pid_t exiting() {
  const char* argv[] = {"true", nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 ? pid : -1;
}

// A crash ends every process under the driver however many there are,
// zombies among them passed over (they fill no table): 1,100 live children
// beside 200 that have exited, each killed, and none left running.
TEST_F(CleanupRegistry, CrashEndingKillsEveryChildHoweverMany) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 200; ++i)
          if (exiting() <= 0) _exit(2);
        std::vector<pid_t> children;
        for (int i = 0; i < 1100; ++i) {
          const pid_t child = sleeper();
          if (child <= 0) _exit(2);
          children.push_back(child);
        }
        cleanup::kill_children_after_crash();
        size_t killed = 0;
        size_t other = 0;
        for (const pid_t child : children) {
          siginfo_t info;
          info.si_pid = 0;
          // Seen to end before the call returned: reaped without waiting.
          if (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            ++other;
          } else if (info.si_code == CLD_KILLED) {
            ++killed;
          } else {
            ++other;
          }
        }
        _exit(killed == children.size() && other == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^$");
}

// The driver's threads block the stop signals and SIGCHLD and ignore
// SIGPIPE; a command starts with none of them, or it could not be stopped,
// pipelines would break, and a program that takes SIGCHLD to learn of its
// children's ends would never get it.
TEST_F(CleanupRegistry, CommandsStartWithDefaultSignals) {
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&stop, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  // cat reads its own status: what the command's programs inherit. Bits of
  // SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM: 0x5007.
  const int status = cleanup::run_shell(
      "st=$(cat /proc/self/status); "
      "blk=$(echo \"$st\" | sed -n 's/^SigBlk:[[:space:]]*//p'); "
      "ign=$(echo \"$st\" | sed -n 's/^SigIgn:[[:space:]]*//p'); "
      "[ $((0x$blk)) -eq 0 ] && [ $((0x$ign & 0x5007)) -eq 0 ]");
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(cleanup::run_shell("exit 3"), 3 << 8);
}

}  // namespace
