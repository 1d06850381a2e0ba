/*
 * Runs a script's file changes by hand between a keep and its outcome, and checks what is left on
 * disk. A test keeps the earlier file through a folder descriptor, changes the name as a script
 * would, then calls put_back for a failed run or remove_kept for a successful one. The list of
 * kept files is shared by the whole process, so tests reset it around their work. The
 * parameterised cases go through one preparation, while the later tests cover the undo of a single
 * keep and the removal of a folder that holds a kept file.
 */
#include "base/kept_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_tmp.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = open(path.c_str(), flags, 0644);
  // A failed assertion here leaves only this helper; the calling test goes on with the failure
  // recorded.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

bool anyKept(const std::string& dir) {
  for (const std::string& n : qv_test::listing(dir))
    if (n.rfind(keeps::kKeepPrefix, 0) == 0) return true;
  return false;
}

// Gives an empty string when the attribute can't be read, so a lost attribute shows up as a
// mismatch with "was". The value has no terminator, hence the length taken from the call.
std::string note(const std::string& path) {
  char v[64];
  const ssize_t n = lgetxattr(path.c_str(), "user.note", v, sizeof v);
  return n < 0 ? std::string() : std::string(v, size_t(n));
}

struct Case {
  const char* name;
  keeps::Change how;
  bool linked;    // the earlier file has a second name
  bool existed;   // an earlier file stands at the name
  // What the script does after the keep.
  enum { kWrite, kAppend, kRemove, kReplaceByRename } act;
};

class KeptFiles : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { keeps::reset(); }
  void TearDown() override { keeps::reset(); }

  // The earlier file (and its second name), kept, then changed as the
  // script would: the folder's descriptor, open.
  int prepare(const std::string& dir, const Case& c) {
    if (c.existed) {
      put(dir + "/a.txt", "EARLIER\n");
      chmod((dir + "/a.txt").c_str(), 0640);
      lsetxattr((dir + "/a.txt").c_str(), "user.note", "was", 3, 0);
      if (c.linked) link((dir + "/a.txt").c_str(), (dir + "/b.txt").c_str());
      put(dir + "/a.txt.bai", "INDEX\n");
    }
    // Zeroed first, so that when no earlier file exists and lstat fails, ino_ is simply 0.
    struct stat st {};
    lstat((dir + "/a.txt").c_str(), &st);
    ino_ = st.st_ino;
    // An O_PATH descriptor can't read the folder; it serves to name it for calls that take a path
    // relative to a descriptor.
    const int folder = open(dir.c_str(), O_PATH | O_DIRECTORY);
    EXPECT_GE(folder, 0);
    // The keep has to come before the change below: afterwards the earlier content could already
    // be truncated or unlinked.
    EXPECT_EQ(keeps::keep(folder, "a.txt", c.how, dir + "/a.txt"), 0);
    keeps::keep_index(folder, "a.txt.bai", dir + "/a.txt.bai");
    EXPECT_FALSE(c.existed && access((dir + "/a.txt.bai").c_str(), F_OK) == 0) << "the earlier index moved aside";
    switch (c.act) {
      case Case::kWrite:
        put(dir + "/a.txt", "NEW\n");
        break;
      case Case::kAppend:
        put(dir + "/a.txt", "MORE\n", O_WRONLY | O_APPEND | O_CREAT);
        break;
      case Case::kRemove:
        unlink((dir + "/a.txt").c_str());
        break;
      case Case::kReplaceByRename:
        // Writing a second file and renaming it over the name gives a.txt a different inode, which
        // an in-place write would not.
        put(dir + "/part", "PART\n");
        rename((dir + "/part").c_str(), (dir + "/a.txt").c_str());
        break;
    }
    // A new index is written in every case, so put_back must clear this one away even where no
    // earlier index stood.
    put(dir + "/a.txt.bai", "NEW INDEX\n");
    return folder;
  }
  ino_t ino_ = 0;
};

TEST_P(KeptFiles, AFailedRunPutsTheEarlierFileBackWithItsMetadata) {
  const Case c = GetParam();
  qv_test::ScopedTempDir dir("qv_kept_");
  const int folder = prepare(dir.path(), c);
  keeps::put_back();
  const std::string a = dir.path() + "/a.txt";
  if (!c.existed) {
    EXPECT_NE(access(a.c_str(), F_OK), 0) << "nothing stood there before the run";
    EXPECT_NE(access((a + ".bai").c_str(), F_OK), 0) << "nor at the index name";
  } else {
    EXPECT_EQ(slurp(a), "EARLIER\n");
    EXPECT_EQ(slurp(a + ".bai"), "INDEX\n");
    struct stat st {};
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    // 0640 was set by chmod, unlike the 0644 asked for at creation, so a file merely recreated
    // with default permissions would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(note(a), "was");
    if (c.linked) {
      // Equal content is not enough with a second name: if a.txt came back as a copy, b.txt would
      // no longer share later changes with it.
      EXPECT_EQ(st.st_ino, ino_) << "the same file under both names";
      EXPECT_EQ(slurp(dir.path() + "/b.txt"), "EARLIER\n");
    }
  }
  EXPECT_FALSE(anyKept(dir.path()));
  close(folder);
}

TEST_P(KeptFiles, ARunThatSucceedsRemovesOnlyTheKeptFiles) {
  const Case c = GetParam();
  qv_test::ScopedTempDir dir("qv_kept_");
  const int folder = prepare(dir.path(), c);
  keeps::remove_kept();
  const std::string a = dir.path() + "/a.txt";
  switch (c.act) {
    case Case::kWrite:
      EXPECT_EQ(slurp(a), "NEW\n");
      break;
    case Case::kAppend:
      // The keep for an in-place change must leave the earlier content readable at the name:
      // "EARLIER\n" followed by the appended "MORE\n" shows that it did.
      EXPECT_EQ(slurp(a), c.existed ? "EARLIER\nMORE\n" : "MORE\n");
      break;
    case Case::kRemove:
      EXPECT_NE(access(a.c_str(), F_OK), 0);
      break;
    case Case::kReplaceByRename:
      EXPECT_EQ(slurp(a), "PART\n");
      break;
  }
  EXPECT_EQ(slurp(a + ".bai"), "NEW INDEX\n") << "an index made during the run stays";
  EXPECT_FALSE(anyKept(dir.path()));
  // Once the kept files are removed, a late put_back must not bring any kept name back into the
  // folder.
  keeps::put_back();
  EXPECT_FALSE(anyKept(dir.path())) << "nothing is left to put back";
  close(folder);
}

// Linked and unlinked files are paired for writing anew and appending, and the last two cases
// start with no earlier file. The case name becomes part of the test name, so it must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, KeptFiles,
    ::testing::Values(Case{"anew", keeps::Change::kAnew, false, true, Case::kWrite},
                      Case{"anew_linked", keeps::Change::kAnew, true, true, Case::kWrite},
                      Case{"append", keeps::Change::kInPlace, false, true, Case::kAppend},
                      Case{"append_linked", keeps::Change::kInPlace, true, true, Case::kAppend},
                      Case{"remove", keeps::Change::kReplace, false, true, Case::kRemove},
                      Case{"replace", keeps::Change::kReplace, false, true, Case::kReplaceByRename},
                      Case{"none_written", keeps::Change::kAnew, false, false, Case::kWrite},
                      Case{"none_replaced", keeps::Change::kReplace, false, false, Case::kReplaceByRename}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(KeptFilesExchange, TheNewFileTakesTheEarlierMetadataAndAFailedCallUndoesIt) {
  keeps::reset();
  qv_test::ScopedTempDir dir("qv_kept_");
  const std::string a = dir.path() + "/a.txt";
  put(a, "EARLIER\n");
  chmod(a.c_str(), 0604);
  lsetxattr(a.c_str(), "user.note", "was", 3, 0);
  struct stat was {};
  lstat(a.c_str(), &was);
  const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  bool fresh = false;
  // For kAnew the name is not left vacant: fresh reports that a new empty file now stands there,
  // already carrying the mode and attribute of the earlier one.
  ASSERT_EQ(keeps::keep(folder, "a.txt", keeps::Change::kAnew, a, &fresh), 0);
  EXPECT_TRUE(fresh);
  struct stat now {};
  ASSERT_EQ(lstat(a.c_str(), &now), 0);
  EXPECT_EQ(now.st_size, 0) << "a new empty file at the name";
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0604u);
  EXPECT_EQ(note(a), "was");
  EXPECT_TRUE(keeps::claimed(folder, "a.txt"));
  // Undo reverses this one keep, as needed when the call that was to change the file fails; the
  // claim on the name goes with it.
  keeps::undo(folder, "a.txt");
  ASSERT_EQ(lstat(a.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "the earlier file itself is back";
  EXPECT_EQ(slurp(a), "EARLIER\n");
  EXPECT_FALSE(keeps::claimed(folder, "a.txt"));
  EXPECT_FALSE(anyKept(dir.path()));
  close(folder);
  keeps::reset();
}

TEST(KeptFilesFolders, KeptFilesGoWithAFolderTheScriptRemovesAndStayWhenItStays) {
  for (const bool removed : {true, false}) {
    keeps::reset();
    qv_test::ScopedTempDir dir("qv_kept_");
    const std::string sub = dir.path() + "/sub";
    mkdir(sub.c_str(), 0755);
    put(sub + "/a.txt", "EARLIER\n");
    const int folder = open(sub.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_EQ(keeps::keep(folder, "a.txt", keeps::Change::kReplace, "sub/a.txt"), 0);
    // The script's own view of the folder is now empty, although the kept file still belongs to
    // it.
    unlink((sub + "/a.txt").c_str());
    // One ordinary file is enough to make rmdir fail, which gives the second round its folder that
    // stays.
    if (!removed) put(sub + "/other", "x");
    const int parent = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    {
      // The guard is set up before rmdir, which refuses a folder with entries, so the kept file
      // must be out of the way by then. done(removed) passes on the outcome before the guard's
      // scope ends: after a failed rmdir the earlier file must still be restorable.
      keeps::FolderRemoval removal(folder, parent);
      EXPECT_EQ(rmdir(sub.c_str()) == 0, removed) << "only the run's kept file was in it";
      removal.done(removed);
    }
    EXPECT_FALSE(anyKept(dir.path()));
    keeps::put_back();
    if (removed) {
      EXPECT_NE(access(sub.c_str(), F_OK), 0);
      EXPECT_EQ(qv_test::listing(dir.path()).size(), 0u) << "gone with its folder, as in Python";
    } else {
      EXPECT_EQ(slurp(sub + "/a.txt"), "EARLIER\n");
    }
    close(parent);
    close(folder);
  }
  keeps::reset();
}

}  // namespace
