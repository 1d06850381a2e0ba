#include "output/held_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output/name_walk.h"
#include "test_tmp.h"

namespace {

using outputs::walking::Walk;
using outputs::walking::walk;

// Descriptors the process has open.
int open_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class HeldFolders : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string real(const std::string& name) const {
    char* r = realpath(dir_.path().c_str(), nullptr);
    const std::string out = std::string(r) + "/" + name;
    free(r);
    return out;
  }
  void TearDown() override { outputs::walking::forget_walks(); }
  qv_test::ScopedTempDir dir_{"qv_held_"};
};

// A walk holds the folder the name lies in, never the folders it passes
// through on the way; a look holds nothing.
TEST_F(HeldFolders, HoldsOnlyTheFolderWrittenIn) {
  std::string deep = "a";
  for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
  ASSERT_EQ(system(("mkdir -p " + at(deep)).c_str()), 0);
  outputs::held::note_start_folder();
  const int before = open_count();
  {
    const auto w = walk(at(deep + "/x.txt"), true, Walk::kLook);
    EXPECT_TRUE(w.end.held.empty());
  }
  EXPECT_EQ(open_count(), before) << "a look held something";
  const auto w = walk(at(deep + "/x.txt"), true, Walk::kFresh);
  ASSERT_EQ(w.err, 0);
  EXPECT_EQ(open_count(), before + 1) << "more than the output's folder held";
  struct stat held, folder;
  ASSERT_EQ(stat(w.end.held.substr(0, w.end.held.rfind('/')).c_str(), &held), 0);
  ASSERT_EQ(stat(at(deep).c_str(), &folder), 0);
  EXPECT_TRUE(held.st_dev == folder.st_dev && held.st_ino == folder.st_ino);
}

// No descriptor left to hold a folder (the soft and hard limits both too
// low): the walk fails with the kernel's reason and names nothing, so no
// entry can be built on an empty folder name.
TEST_F(HeldFolders, AWalkThatCannotHoldItsFolderFails) {
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  outputs::held::note_start_folder();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Below 10, where held descriptors start: no hold can succeed, and the
    // hard limit leaves nothing to raise.
    const struct rlimit low = {8, 8};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    const auto w = walk(at("sub/a.txt"), true, Walk::kSetUp);
    const bool refused = w.err == EMFILE && w.end.held.empty() && w.given.held.empty();
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk went on without its folder";
}

// A folder two walks hold is one descriptor, counted: the holds of one
// given back leave it held under the other; the last ones close it and
// forget it, its spelling with it.
TEST_F(HeldFolders, AFolderIsLetGoWithItsLastHold) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  outputs::held::note_start_folder();
  const int before = open_count();
  auto one = walk(at("f/a.txt"), true, Walk::kFresh);
  auto two = walk(at("f/b.txt"), true, Walk::kFresh);
  ASSERT_EQ(one.err, 0);
  ASSERT_EQ(two.err, 0);
  const std::string folder = one.end.held.substr(0, one.end.held.rfind('/'));
  ASSERT_EQ(folder, two.end.held.substr(0, two.end.held.rfind('/')));
  EXPECT_EQ(open_count(), before + 1);
  outputs::walking::note_folder(two.end);
  ASSERT_EQ(outputs::held::resolved(at("f")), folder);
  one.let_go();
  struct stat st;
  EXPECT_TRUE(outputs::held::is_held(folder) && stat(folder.c_str(), &st) == 0) << "closed under the other walk";
  EXPECT_EQ(outputs::held::resolved(at("f")), folder);
  two.let_go();
  EXPECT_FALSE(outputs::held::is_held(folder)) << "still held with no hold kept";
  EXPECT_EQ(open_count(), before);
  EXPECT_NE(outputs::held::resolved(at("f")), folder) << "its spelling still leads to its old number";
}

// What is handed out is an ordinary name: the folder's present absolute
// name, read when asked (the folder renamed since is named anew); a removed
// folder has none; any other name is given as it is.
TEST_F(HeldFolders, HandsOutThePresentName) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  const auto w = walk(at("f/o.txt"), true, Walk::kFresh);
  ASSERT_EQ(w.err, 0);
  EXPECT_EQ(outputs::held::present(w.end.held), real("f/o.txt"));
  ASSERT_EQ(rename(at("f").c_str(), at("g").c_str()), 0);
  EXPECT_EQ(outputs::held::present(w.end.held), real("g/o.txt"));
  ASSERT_EQ(rmdir(at("g").c_str()), 0);
  errno = 0;
  EXPECT_EQ(outputs::held::present(w.end.held), "");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(outputs::held::present("plain/name.txt"), "plain/name.txt");
}

// Where the present name is past PATH_MAX, a file is handed out by a name
// of its folder only while that name reaches the very file: a folder of
// that name that is another one by now, a missing file and a name that
// does not fit give none.
TEST_F(HeldFolders, HandsOutANameFromAFolderOnlyForTheFileItReaches) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  const auto w = walk(at("f/o.txt"), true, Walk::kFresh);
  ASSERT_EQ(w.err, 0);
  outputs::walking::note_folder(w.end);
  const std::string temp = w.end.held.substr(0, w.end.held.rfind('/')) + "/t.txt";
  ASSERT_EQ(close(open(at("f/t.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0);
  EXPECT_EQ(outputs::held::reached_from(temp, at("f")), at("f/t.txt"));
  EXPECT_EQ(outputs::held::reached_as_spelled(temp), at("f/t.txt"));
  // The folder moved and another made at its name, with a file of the
  // same last name.
  ASSERT_EQ(rename(at("f").c_str(), at("g").c_str()), 0);
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  ASSERT_EQ(close(open(at("f/t.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), 0);
  errno = 0;
  EXPECT_EQ(outputs::held::reached_from(temp, at("f")), "");
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(outputs::held::reached_as_spelled(temp), "");
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(outputs::held::reached_from(temp, at("g")), at("g/t.txt"));
  EXPECT_EQ(outputs::held::reached_from(temp, at("g") + std::string(PATH_MAX, '/')), "");
  ASSERT_EQ(unlink(at("g/t.txt").c_str()), 0);
  EXPECT_EQ(outputs::held::reached_from(temp, at("g")), "");
}

// A held folder's descriptor closed behind the run's back (a script's C
// library) is found again at its number, so the names made through it
// before reach it still: the start folder by ".", another by its name; a
// number another file has taken meanwhile is left to that file.
TEST_F(HeldFolders, AClosedDescriptorIsFoundAgainAtItsNumber) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  auto w = walk(at("f/o.txt"), true, Walk::kFresh);
  ASSERT_EQ(w.err, 0);
  std::string rest;
  const int fd = outputs::held::split(w.end.held, &rest);
  ASSERT_GE(fd, 10);
  ASSERT_EQ(close(fd), 0);
  const int file = outputs::held::open(w.end.held, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  ASSERT_GE(file, 0) << std::strerror(errno);
  close(file);
  struct stat st;
  EXPECT_EQ(stat(at("f/o.txt").c_str(), &st), 0) << "made elsewhere";
  // Its number taken by another file: that file stays that number's.
  ASSERT_EQ(close(fd), 0);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(dup2(null, fd), fd);
  close(null);
  std::string why;
  errno = 0;
  EXPECT_FALSE(outputs::held::usable(fd, &why));
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(why, "the run's descriptor of folder " + real("f") +
                     " was closed during the run, and its number is another file's now: it is not found again");
  EXPECT_EQ(outputs::held::open(w.end.held, O_RDONLY | O_CLOEXEC), -1);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the other file's number taken back";
  // Free again: found again.
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(outputs::held::usable(fd));
  // The start folder, whose held name every relative name of the run goes
  // through.
  const int start = outputs::held::start_folder();
  ASSERT_GE(start, 0);
  ASSERT_EQ(close(start), 0);
  struct stat here;
  ASSERT_EQ(stat(".", &here), 0);
  EXPECT_EQ(outputs::held::start_folder(), start);
  ASSERT_EQ(fstat(start, &st), 0);
  EXPECT_TRUE(st.st_dev == here.st_dev && st.st_ino == here.st_ino);
  w.let_go();
}

// A folder moved while its descriptor was closed is not found again: every
// use of its names fails with ESTALE (never reaching what the number or the
// old name leads to now), and a walk from it is refused saying why.
TEST_F(HeldFolders, AFolderMovedWhileItsDescriptorWasClosedIsNotFound) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  auto w = walk(at("f/o.txt"), true, Walk::kFresh);
  ASSERT_EQ(w.err, 0);
  std::string rest;
  const int fd = outputs::held::split(w.end.held, &rest);
  ASSERT_GE(fd, 0);
  const std::string was = real("f");
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(rename(at("f").c_str(), at("g").c_str()), 0);
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  const std::string why = "the run's descriptor of folder " + was +
                          " was closed during the run, and the folder has moved or gone since: it is not found again";
  std::string said;
  EXPECT_FALSE(outputs::held::usable(fd, &said));
  EXPECT_EQ(said, why);
  errno = 0;
  EXPECT_EQ(outputs::held::open(w.end.held, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ESTALE);
  struct stat st;
  EXPECT_NE(stat(at("g/o.txt").c_str(), &st), 0);
  EXPECT_NE(stat(at("f/o.txt").c_str(), &st), 0);
  const auto again = walk(w.end.held, true, Walk::kLook);
  EXPECT_EQ(again.err, ESTALE);
  EXPECT_NE(again.refusal.find(why), std::string::npos) << again.refusal;
  w.let_go();
}

}  // namespace
