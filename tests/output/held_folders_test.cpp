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

}  // namespace
