#include "output/name_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "test_tmp.h"

namespace {

using outputs::walking::Walked;
using outputs::walking::walk;

class NameWalk : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  // The folder's real name: the walk gives names with every link resolved.
  std::string real(const std::string& name) const {
    char* r = realpath(dir_.path().c_str(), nullptr);
    const std::string out = std::string(r) + (name.empty() ? "" : "/" + name);
    free(r);
    return out;
  }
  // True when `held` (a name the walk gave) and `name` reach one folder
  // entry: the same folder, and the same last name.
  static bool same_entry(const std::string& held, const std::string& name) {
    struct stat a, b;
    const size_t hs = held.rfind('/'), ns = name.rfind('/');
    return stat(held.substr(0, hs).c_str(), &a) == 0 && stat(name.substr(0, ns).c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino && held.substr(hs) == name.substr(ns);
  }
  qv_test::ScopedTempDir dir_{"qv_walk_"};
};

// Links of folders and of the last name are followed by hand: the end is
// the file a write makes, every link met is listed, and ".." after a link is
// the parent of the folder reached, as the kernel takes it.
TEST_F(NameWalk, FollowsEachLinkAndKnowsWhereItEnds) {
  ASSERT_EQ(mkdir(at("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("c").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a/b", at("lb").c_str()), 0);
  ASSERT_EQ(symlink("../../c/x.txt", at("a/b/to").c_str()), 0);
  std::ofstream(at("c/x.txt")) << "x";
  struct Row {
    std::string name, end, given;
    size_t links;
    bool found;
  } rows[] = {
      {"lb/to", "c/x.txt", "a/b/to", 2, true},
      {"lb/../c/new.txt", "a/c/new.txt", "", 1, false},  // "..": the parent of a/b; a/c is missing
      {"a/./b//to", "c/x.txt", "a/b/to", 1, true},
      {"c/../c/x.txt", "c/x.txt", "c/x.txt", 0, true},
      {"a/missing/y.txt", "a/missing/y.txt", "", 0, false},
  };
  for (const Row& r : rows) {
    const Walked w = walk(at(r.name));
    EXPECT_EQ(w.end.real, real(r.end)) << r.name;
    EXPECT_EQ(w.given.real, r.given.empty() ? std::string() : real(r.given)) << r.name;
    // The name the run uses reaches the same entry through its folder's
    // descriptor.
    if (r.found) {
      EXPECT_TRUE(same_entry(w.end.held, real(r.end))) << r.name << ": " << w.end.held;
    }
    EXPECT_EQ(w.links.size(), r.links) << r.name;
    EXPECT_EQ(w.found, r.found) << r.name;
    EXPECT_TRUE(w.refusal.empty()) << r.name << ": " << w.refusal;
  }
  // Without following the last link the walk stops at the link itself.
  const Walked w = walk(at("lb/to"), false);
  EXPECT_EQ(w.end.real, real("a/b/to"));
  EXPECT_TRUE(same_entry(w.end.held, real("a/b/to")));
  EXPECT_TRUE(w.found && S_ISLNK(w.st.st_mode));
}

// A name is held by its folder's descriptor: the folder renamed after the
// walk keeps the names the run has for its entries, and a later name
// spelled in it starts from the folder the first walk found, wherever it is
// now; nothing is made at the old name.
TEST_F(NameWalk, HoldsEachFolderByItsDescriptor) {
  ASSERT_EQ(mkdir(at("f").c_str(), 0755), 0);
  const Walked first = walk(at("f/o.txt"));
  ASSERT_FALSE(first.found);
  ASSERT_EQ(first.end.held.rfind("/proc/self/fd/", 0), 0u) << first.end.held;
  ASSERT_EQ(rename(at("f").c_str(), at("g").c_str()), 0);
  std::ofstream(first.end.held) << "written";
  EXPECT_TRUE(same_entry(first.end.held, at("g/o.txt")));
  const Walked later = walk(at("f/p.txt"));
  EXPECT_EQ(later.end.spelled, at("f/p.txt"));
  EXPECT_TRUE(same_entry(later.end.held, at("g/p.txt"))) << later.end.held;
  // One descriptor for one folder, however it is reached.
  EXPECT_EQ(later.end.held.substr(0, later.end.held.rfind('/')), first.end.held.substr(0, first.end.held.rfind('/')));
  std::ifstream in(at("g/o.txt"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "written");
  struct stat st;
  EXPECT_NE(stat(at("f").c_str(), &st), 0) << "something was made at the old name";
  // Messages give it as the user spelled it while that spelling reaches
  // it, by its present name once it was moved.
  outputs::walking::note_folder(later.end);
  EXPECT_EQ(outputs::held::shown(later.end.held), at("g/p.txt"));
  ASSERT_EQ(rename(at("g").c_str(), at("f").c_str()), 0);
  EXPECT_EQ(outputs::held::shown(later.end.held), at("f/p.txt"));
  EXPECT_EQ(outputs::held::shown_text("cannot open " + later.end.held + ": x"), "cannot open " + at("f/p.txt") + ": x");
  outputs::walking::forget_walks();
}

TEST_F(NameWalk, StopsAtTheKernelsLimitOfLinks) {
  ASSERT_EQ(symlink("loop2", at("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", at("loop2").c_str()), 0);
  EXPECT_EQ(walk(at("loop1")).err, ELOOP);
  EXPECT_EQ(walk(at("loop1/x")).err, ELOOP);
}

// Another user's link in a shared sticky folder is judged before it is
// followed, a folder's as much as the last name's; the runner's own and the
// folder owner's are followed.
TEST_F(NameWalk, RefusesAnotherUsersLinkOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  ASSERT_EQ(mkdir(at("sh").c_str(), 01777), 0);
  ASSERT_EQ(chmod(at("sh").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(at("mine").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("mine").c_str(), at("sh/work").c_str()), 0);
  ASSERT_EQ(lchown(at("sh/work").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(at("mine").c_str(), at("sh/owners").c_str()), 0);
  for (const char* name : {"sh/work/o.bam", "sh/work"}) {
    const Walked w = walk(at(name));
    EXPECT_NE(w.refusal.find("sh/work is a link another user made in a shared folder"), std::string::npos)
        << name << ": " << w.refusal;
  }
  const Walked w = walk(at("sh/owners/o.bam"));
  EXPECT_TRUE(w.refusal.empty()) << w.refusal;
  EXPECT_EQ(w.end.real, real("mine/o.bam"));
}

// Names under /proc are none of the run's, but for the process's own
// descriptor names, which a chain of links may end at too.
TEST_F(NameWalk, KnowsTheKernelsNamesAndTheProcesssOwnDescriptors) {
  EXPECT_EQ(walk("/dev/stdout").descriptor, 1);
  EXPECT_EQ(walk("/proc/self/fd/2").descriptor, 2);
  ASSERT_EQ(symlink("/dev/stdout", at("out").c_str()), 0);
  EXPECT_EQ(walk(at("out")).descriptor, 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const Walked other = walk("/proc/" + std::to_string(child) + "/fd/1");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(other.descriptor, -1);
  EXPECT_TRUE(other.kernel);
  EXPECT_EQ(other.refusal, "names under /proc are not written (give the file's own name)");
  EXPECT_TRUE(walk("/proc/self/cwd/x").kernel);
  EXPECT_TRUE(walk("/sys/kernel/x").kernel);
}

}  // namespace
