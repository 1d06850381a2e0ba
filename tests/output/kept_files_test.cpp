/*
 * Runs the keep functions against real files in temporary folders and checks bytes, mode,
 * modification time, a user attribute and inode numbers. The path through a test is the same
 * throughout: write an earlier file, announce a change with keep under a claim, make the change as
 * a script would, then end the run with put_back (failed) or remove_kept (good), or take back one
 * claim with undo. KeptFiles drives a table of changes through both ends, KeptFilesOne holds
 * single scenarios on one open folder, and KeptFilesFolders covers removing the folder itself. The
 * records outlive a single call and a single test, so reset has to run before and after each one.
 * The keep must come before the change, because afterwards the earlier bytes are gone.
 */
#include "output/kept_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_tmp.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so the tests use
// access where the absence of a name is what matters.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flags decide what happens to an existing file: the default truncates it on the same inode,
// O_APPEND adds to it, and plain O_WRONLY overwrites from the start and leaves any longer tail.
// The ASSERTs return from this helper alone; the calling test goes on with its failure recorded.
void write_file(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = open(path.c_str(), flags, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

// The kept files in `dir`, by name.
std::vector<std::string> kept(const std::string& dir) {
  std::vector<std::string> out;
  // A cut kept name's ".names" list carries the same prefix, so it counts as a kept file here.
  for (const std::string& n : qv_test::listing(dir))
    if (n.rfind(keeps::kKeepPrefix, 0) == 0) out.push_back(n);
  return out;
}
bool anyKept(const std::string& dir) { return !kept(dir).empty(); }
// Finds the temporaries by their own prefix; they are distinct from kept files and must be gone by
// the time keep or put_back returns.
bool anyTemp(const std::string& dir) {
  for (const std::string& n : qv_test::listing(dir))
    if (n.rfind(".qvtmp-", 0) == 0) return true;
  return false;
}

// The attribute value has no terminating zero, so the returned length bounds the string. A missing
// attribute or a missing file gives an empty string, which differs from both "was" and "now".
std::string note(const std::string& path) {
  char v[64];
  const ssize_t n = lgetxattr(path.c_str(), "user.note", v, sizeof v);
  return n < 0 ? std::string() : std::string(v, size_t(n));
}

// The result starts zeroed, so a missing name yields inode 0 and mode 0 instead of leftover stack
// bytes. A symbolic link would be described itself, not its target.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The earlier file a.txt: its bytes, mode 0640, a note and an old time.
void earlier(const std::string& a) {
  // The time is set last because writing the bytes moves the modification time to now. Mode 0640
  // differs from the 0644 that write_file asks for, so a file merely recreated by a test does not
  // pass for the restored one.
  write_file(a, "EARLIER\n");
  chmod(a.c_str(), 0640);
  lsetxattr(a.c_str(), "user.note", "was", 3, 0);
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  utimensat(AT_FDCWD, a.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// One row of the table: `how` is what keep is told beforehand and `act` is what is then really
// done to the file. `linked` matters only when `existed` is true, since the second name is made
// from the earlier file.
struct Case {
  const char* name;
  keeps::Change how;
  bool linked;    // the earlier file has a second name
  bool existed;   // an earlier file stands at the name
  // What the script does after the keep.
  enum { kWrite, kAppend, kRemove, kReplaceByRename, kChmod } act;
  char letter;  // the kind of kept file it leaves ('-': none)
};

// A case shows as its name in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both ends of a run share prepare, so a row added to the table is checked for the failed and the
// good run alike.
class KeptFiles : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { keeps::reset(); }
  void TearDown() override { keeps::reset(); }

  // The earlier file (and its second name), kept, then changed as the
  // script would: the folder's descriptor, open.
  int prepare(const std::string& dir, const Case& c) {
    // Sets up the earlier state, keeps it, checks the kept file before anything is changed, and
    // then acts as the script. The caller owns the returned descriptor and closes it.
    const std::string a = dir + "/a.txt";
    if (c.existed) {
      earlier(a);
      if (c.linked) link(a.c_str(), (dir + "/b.txt").c_str());
      write_file(a + ".bai", "INDEX\n");
    }
    // Taken before the keep, which may put another inode at the name; the failed run is later
    // required to bring back exactly this inode.
    was_ = lstatOf(a);
    // O_PATH gives a descriptor that only identifies the folder, which is enough for the keeps to
    // work by names relative to it.
    const int folder = open(dir.c_str(), O_PATH | O_DIRECTORY);
    EXPECT_GE(folder, 0);
    // The data and its index go under one claim, so that an undo of that claim would take both
    // back together.
    const uint64_t claim = keeps::new_claim();
    bool indexes = false;
    EXPECT_EQ(keeps::keep(folder, "a.txt", c.how, a, claim, nullptr, &indexes), 0);
    // The out value tells the caller whether the indexes need keeping as well. Changing only
    // metadata leaves the data an index describes as it was, so it answers false there.
    EXPECT_EQ(indexes, c.how != keeps::Change::kMetadata);
    if (indexes) keeps::keep_index(folder, "a.txt.bai", a + ".bai", claim, c.how);
    const std::vector<std::string> k = kept(dir);
    if (c.letter == '-') {
      // With no letter expected, an existing file must have left no kept file at all, which is the
      // metadata row.
      EXPECT_TRUE(k.empty() || !c.existed);
    } else if (c.existed) {
      // The data's kept file says its kind, and is whole at once.
      bool found = false;
      for (const std::string& n : k) {
        // Picks the data's kept file by its last six characters, "-a.txt", and reads the kind just
        // before them: in a name ending "l-a.txt" the character at size minus 7 is 'l'. The
        // index's kept file ends in "-a.txt.bai" and is passed over.
        if (n.size() < 4 || n.compare(n.size() - 6, 6, "-a.txt") != 0) continue;
        found = true;
        EXPECT_EQ(n[n.size() - 7], c.letter) << n;
        EXPECT_EQ(slurp(dir + "/" + n), "EARLIER\n");
        const struct stat st = lstatOf(dir + "/" + n);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, 1577836800);
        EXPECT_EQ(note(dir + "/" + n), "was");
      }
      EXPECT_TRUE(found) << "no kept file of a.txt";
    }
    EXPECT_FALSE(anyTemp(dir)) << "no temporary outlives its keep";
    // An update is the exception among the data changes: its index stays at its name during the
    // run and is only judged at the end. A metadata change does not touch the index.
    if (c.existed && c.how != keeps::Change::kMetadata && c.how != keeps::Change::kUpdate) {
      EXPECT_NE(access((a + ".bai").c_str(), F_OK), 0) << "the earlier index moved aside";
    }
    switch (c.act) {
      case Case::kWrite:
        write_file(a, "NEW\n");
        break;
      case Case::kAppend:
        write_file(a, "MORE\n", O_WRONLY | O_APPEND | O_CREAT);
        break;
      case Case::kRemove:
        unlink(a.c_str());
        break;
      // The rename swaps the directory entry for another inode, so the earlier inode is dropped
      // from the name without being written.
      case Case::kReplaceByRename:
        write_file(dir + "/part", "PART\n");
        rename((dir + "/part").c_str(), a.c_str());
        break;
      // Mode 0604 and the note "now" both differ from the earlier values, so a put-back that
      // restored only one of them is noticed.
      case Case::kChmod:
        chmod(a.c_str(), 0604);
        lsetxattr(a.c_str(), "user.note", "now", 3, 0);
        break;
    }
    // Written after the data, as a program indexing its output would. The metadata row skips it,
    // because there the test expects the earlier index untouched.
    if (c.how != keeps::Change::kMetadata) write_file(a + ".bai", "NEW INDEX\n");
    return folder;
  }
  struct stat was_ {};
};

// Whatever the row did, the expected end is the same: the earlier file with its bytes, mode, time,
// note and inode, or no file where none stood.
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
    const struct stat st = lstatOf(a);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1577836800);
    EXPECT_EQ(note(a), "was");
    EXPECT_EQ(st.st_ino, was_.st_ino) << "the earlier file itself, under its name";
    if (c.linked) {
      // The second name leads to the same earlier file, so a change that reached its inode must be
      // reversed there too.
      EXPECT_EQ(slurp(dir.path() + "/b.txt"), "EARLIER\n");
    }
  }
  EXPECT_FALSE(anyKept(dir.path()));
  EXPECT_FALSE(anyTemp(dir.path()));
  close(folder);
}

// Here the expected content depends on the act, since a good run must leave the script's result
// alone and drop only what the keeps made.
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
      // An append keeps the earlier bytes in front, which shows that the keep left the data in
      // place instead of starting an empty file.
      EXPECT_EQ(slurp(a), c.existed ? "EARLIER\nMORE\n" : "MORE\n");
      break;
    case Case::kRemove:
      EXPECT_NE(access(a.c_str(), F_OK), 0);
      break;
    case Case::kReplaceByRename:
      EXPECT_EQ(slurp(a), "PART\n");
      break;
    case Case::kChmod:
      EXPECT_EQ(lstatOf(a).st_mode & 07777, 0604u);
      EXPECT_EQ(slurp(a + ".bai"), "INDEX\n") << "a change of metadata leaves the index alone";
      break;
  }
  // For the update row the earlier index stayed at its name and was rewritten after the data, so
  // it must not be taken for a stale one and removed.
  if (c.how != keeps::Change::kMetadata) {
    EXPECT_EQ(slurp(a + ".bai"), "NEW INDEX\n") << "an index made during the run stays";
  }
  if (c.how == keeps::Change::kUpdate) {
    EXPECT_EQ(kept(dir.path()).size(), 0u);
  }
  EXPECT_FALSE(anyKept(dir.path()));
  // The records are spent once the kept files are removed; a later put_back must neither restore
  // the earlier bytes nor make new files.
  keeps::put_back();
  EXPECT_FALSE(anyKept(dir.path())) << "nothing is left to put back";
  close(folder);
}

// The letters follow what happens to the inode. Where it is written while it still holds a name
// (append, update, or a file with a second name) a copy is expected, 'c'; where the name gets
// another inode or goes, the earlier inode is held by a link, 'l'. Rows with '-' have nothing to
// hold: only metadata changes, or no file existed.
INSTANTIATE_TEST_SUITE_P(
    Changes, KeptFiles,
    ::testing::Values(Case{"anew", keeps::Change::kAnew, false, true, Case::kWrite, 'l'},
                      Case{"anew_linked", keeps::Change::kAnew, true, true, Case::kWrite, 'c'},
                      Case{"append", keeps::Change::kInPlace, false, true, Case::kAppend, 'c'},
                      Case{"append_linked", keeps::Change::kInPlace, true, true, Case::kAppend, 'c'},
                      Case{"update", keeps::Change::kUpdate, false, true, Case::kWrite, 'c'},
                      Case{"remove", keeps::Change::kReplace, false, true, Case::kRemove, 'l'},
                      Case{"replace", keeps::Change::kReplace, false, true, Case::kReplaceByRename, 'l'},
                      Case{"metadata", keeps::Change::kMetadata, false, true, Case::kChmod, '-'},
                      Case{"none_written", keeps::Change::kAnew, false, false, Case::kWrite, '-'},
                      Case{"none_replaced", keeps::Change::kReplace, false, false, Case::kReplaceByRename, '-'}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Holds one temporary folder and its descriptor for scenarios that need their own order of keeps
// and writes. TearDown runs before the members are destroyed, so reset still finds the folder in
// place.
class KeptFilesOne : public ::testing::Test {
 protected:
  void SetUp() override {
    keeps::reset();
    a_ = dir_.path() + "/a.txt";
    folder_ = open(dir_.path().c_str(), O_PATH | O_DIRECTORY);
  }
  void TearDown() override {
    close(folder_);
    keeps::reset();
  }
  // A claim of 0 stands for a new claim of its own; tests that join several keeps pass the number
  // themselves. It does not ask about indexes, so a test that cares for them calls keep_index or
  // the full keeps::keep.
  int keep(const std::string& base, keeps::Change how, uint64_t claim = 0, bool* fresh = nullptr) {
    return keeps::keep(folder_, base, how, dir_.path() + "/" + base, claim ? claim : keeps::new_claim(), fresh);
  }
  qv_test::ScopedTempDir dir_{"qv_kept_"};
  std::string a_;
  int folder_ = -1;
};

// With kAnew the keep itself changes the name: the earlier inode goes aside and an empty file with
// its mode and note takes its place, before the script opens anything.
TEST_F(KeptFilesOne, ANewFileTakesTheEarlierMetadataAndAFailedCallUndoesItsWholeClaim) {
  earlier(a_);
  write_file(a_ + ".bai", "INDEX\n");
  const struct stat was = lstatOf(a_);
  const uint64_t claim = keeps::new_claim();
  bool fresh = false;
  ASSERT_EQ(keep("a.txt", keeps::Change::kAnew, claim, &fresh), 0);
  keeps::keep_index(folder_, "a.txt.bai", a_ + ".bai", claim, keeps::Change::kAnew);
  EXPECT_TRUE(fresh);
  struct stat now = lstatOf(a_);
  EXPECT_EQ(now.st_size, 0) << "a new empty file at the name";
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(note(a_), "was");
  // Two different questions: covered asks whether this kind of change needs no further keep,
  // holds_earlier whether the name still leads to the earlier file. After this keep the answers
  // are yes and no, and the undo turns both round.
  EXPECT_TRUE(keeps::covered(folder_, "a.txt", keeps::Change::kAnew));
  EXPECT_FALSE(keeps::holds_earlier(folder_, "a.txt"));
  // The call fails: the data and its index come back, though the index's
  // keep came last.
  keeps::undo(claim);
  // Read anew, because after the undo the name leads to another inode than the one described
  // before.
  now = lstatOf(a_);
  EXPECT_EQ(now.st_ino, was.st_ino) << "the earlier file itself is back";
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  EXPECT_EQ(slurp(a_ + ".bai"), "INDEX\n");
  EXPECT_FALSE(keeps::covered(folder_, "a.txt", keeps::Change::kAnew));
  EXPECT_TRUE(keeps::holds_earlier(folder_, "a.txt"));
  EXPECT_FALSE(anyKept(dir_.path()));
}

TEST_F(KeptFilesOne, AnUpdateLeavesTheIndexesWhereTheyAreAndAGoodRunRemovesThemOnlyIfTheDataChanged) {
  for (const bool writes : {false, true}) {
    // Clears the records of the first pass, so that the second starts with a fresh earlier file
    // and index.
    keeps::reset();
    earlier(a_);
    write_file(a_ + ".bai", "INDEX\n");
    const uint64_t claim = keeps::new_claim();
    bool indexes = false;
    ASSERT_EQ(keeps::keep(folder_, "a.txt", keeps::Change::kUpdate, a_, claim, nullptr, &indexes), 0);
    ASSERT_TRUE(indexes);
    keeps::keep_index(folder_, "a.txt.bai", a_ + ".bai", claim, keeps::Change::kUpdate);
    EXPECT_EQ(slurp(a_ + ".bai"), "INDEX\n") << "in place during the run";
    // "CHANGED\n" and "EARLIER\n" are both 8 bytes and nothing is truncated, so the size stays
    // equal; a check by size alone would miss this change and leave a stale index.
    if (writes) write_file(a_, "CHANGED\n", O_WRONLY);
    keeps::remove_kept();
    EXPECT_EQ(access((a_ + ".bai").c_str(), F_OK) == 0, !writes) << (writes ? "stale, removed" : "still right, kept");
    EXPECT_FALSE(anyKept(dir_.path()));
  }
}

// The second keep comes after the shared inode was already appended to. A copy made then would
// hold "EARLIER\nFIRST\n", so b.txt has to rely on the copy made for a.txt.
TEST_F(KeptFilesOne, TwoNamesOfOneInodeShareOneCopyAndBothComeBack) {
  earlier(a_);
  const std::string b = dir_.path() + "/b.txt";
  link(a_.c_str(), b.c_str());
  const ino_t ino = lstatOf(a_).st_ino;
  ASSERT_EQ(keep("a.txt", keeps::Change::kInPlace), 0);
  write_file(a_, "FIRST\n", O_WRONLY | O_APPEND);
  ASSERT_EQ(keep("b.txt", keeps::Change::kInPlace), 0);
  write_file(b, "SECOND\n", O_WRONLY | O_APPEND);
  EXPECT_EQ(kept(dir_.path()).size(), 1u) << "one copy of the earlier bytes";
  // b goes: its own record keeps its name.
  ASSERT_EQ(keep("b.txt", keeps::Change::kReplace), 0);
  // Removes only the entry b.txt; the inode lives on under a.txt, and the put-back has to give it
  // its second name again, not a new file with the same bytes.
  unlink(b.c_str());
  keeps::put_back();
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  EXPECT_EQ(slurp(b), "EARLIER\n");
  EXPECT_EQ(lstatOf(a_).st_ino, ino);
  EXPECT_EQ(lstatOf(b).st_ino, ino);
  EXPECT_FALSE(anyKept(dir_.path()));
}

// Two keeps of one name add up: the in-place one guards the bytes, the replacing one guards the
// inode.
TEST_F(KeptFilesOne, AFileWrittenInPlaceThenReplacedComesBackInItsOwnInode) {
  earlier(a_);
  const std::string other = dir_.path() + "/real.txt";
  link(a_.c_str(), other.c_str());
  const ino_t ino = lstatOf(a_).st_ino;
  ASSERT_EQ(keep("a.txt", keeps::Change::kInPlace), 0);
  write_file(a_, "MORE\n", O_WRONLY | O_APPEND);
  // A copy of the bytes is not enough for a replacement, since the rename would take the name off
  // the inode and the put-back could no longer return that very file.
  ASSERT_FALSE(keeps::covered(folder_, "a.txt", keeps::Change::kReplace)) << "its inode is linked aside first";
  ASSERT_EQ(keep("a.txt", keeps::Change::kReplace), 0);
  write_file(dir_.path() + "/part", "PART\n");
  rename((dir_.path() + "/part").c_str(), a_.c_str());
  keeps::put_back();
  EXPECT_EQ(lstatOf(a_).st_ino, ino);
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  EXPECT_EQ(slurp(other), "EARLIER\n") << "its other name sees the earlier bytes";
  EXPECT_FALSE(anyKept(dir_.path()));
}

TEST_F(KeptFilesOne, AMetadataChangeCopiesNothingAndAGoodRunLeavesTheIndex) {
  earlier(a_);
  write_file(a_ + ".bai", "INDEX\n");
  // Starts out true, so that the false checked below must have been set by the call.
  bool indexes = true;
  ASSERT_EQ(keeps::keep(folder_, "a.txt", keeps::Change::kMetadata, a_, keeps::new_claim(), nullptr, &indexes), 0);
  EXPECT_FALSE(indexes);
  EXPECT_TRUE(kept(dir_.path()).empty()) << "nothing copied";
  EXPECT_TRUE(keeps::holds_earlier(folder_, "a.txt"));
  // A later write of its data keeps the data then, with the metadata of the
  // first record.
  chmod(a_.c_str(), 0600);
  // The record of a metadata change does not cover a write of the data, so a further keep is
  // needed before writing.
  EXPECT_FALSE(keeps::covered(folder_, "a.txt", keeps::Change::kAnew));
  ASSERT_EQ(keep("a.txt", keeps::Change::kAnew), 0);
  write_file(a_, "NEW\n");
  keeps::put_back();
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  // The mode was already 0600 when the second keep ran; 0640 comes from the first record, which
  // must win over the later state.
  EXPECT_EQ(lstatOf(a_).st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(a_ + ".bai"), "INDEX\n");
}

// Both folders hold a b.txt, so a keep that went by the descriptor number alone would act on the
// wrong one without any error.
TEST_F(KeptFilesOne, AHeldFolderWhoseNumberAScriptClosedAndReusedIsFoundAgain) {
  earlier(a_);
  write_file(dir_.path() + "/b.txt", "B\n");
  qv_test::ScopedTempDir other("qv_kept_other_");
  write_file(other.path() + "/b.txt", "NOT AN ARGUMENT\n");
  ASSERT_EQ(keep("a.txt", keeps::Change::kAnew), 0);
  // The script closes the keeps' descriptors (others of the process, which
  // the other tests here use, stay); other folders take the numbers.
  const std::vector<int> held = keeps::descriptors();
  ASSERT_FALSE(held.empty());
  std::vector<int> taken;
  const int elsewhere = open(other.path().c_str(), O_PATH | O_DIRECTORY);
  // dup2 puts the other folder at exactly the number just closed, so each number is valid again
  // but leads elsewhere.
  for (const int fd : held) {
    close(fd);
    taken.push_back(dup2(elsewhere, fd));
  }
  close(elsewhere);
  ASSERT_EQ(keep("b.txt", keeps::Change::kAnew), 0);
  EXPECT_EQ(slurp(other.path() + "/b.txt"), "NOT AN ARGUMENT\n");
  EXPECT_TRUE(kept(other.path()).empty()) << "nothing kept in another folder";
  write_file(dir_.path() + "/b.txt", "NEW B\n");
  // The put-back comes after the numbers were taken over as well, so it too must work in the right
  // folder, for the keep made before the swap and the one made after.
  keeps::put_back();
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  EXPECT_EQ(slurp(dir_.path() + "/b.txt"), "B\n");
  for (int fd : taken) close(fd);
}

// The kept name is the same but the file behind it is not the one the keeps put there, so
// remove_kept may not delete by name alone.
TEST_F(KeptFilesOne, AGoodRunLeavesAFileAnotherProcessPutAtAKeptName) {
  earlier(a_);
  ASSERT_EQ(keep("a.txt", keeps::Change::kAnew), 0);
  const std::vector<std::string> k = kept(dir_.path());
  ASSERT_EQ(k.size(), 1u);
  const std::string at = dir_.path() + "/" + k[0];
  unlink(at.c_str());
  write_file(at, "SOMEONE ELSE'S\n");
  keeps::remove_kept();
  EXPECT_EQ(slurp(at), "SOMEONE ELSE'S\n");
}

// After the keeps, the program replaces the index by a rename, which brings a new inode with mode
// 0644 and no note. The only keep call that follows is remove_kept, so that is where the earlier
// metadata is carried over.
TEST_F(KeptFilesOne, AProgramsNewIndexTakesTheEarlierIndexsMetadata) {
  earlier(a_);
  earlier(a_ + ".bai");
  const uint64_t claim = keeps::new_claim();
  ASSERT_EQ(keeps::keep(folder_, "a.txt", keeps::Change::kAnew, a_, claim), 0);
  keeps::keep_index(folder_, "a.txt.bai", a_ + ".bai", claim, keeps::Change::kAnew);
  write_file(a_, "NEW\n");
  // A program makes the index anew, with its own mode.
  const std::string part = a_ + ".bai.part";
  write_file(part, "NEW INDEX\n");
  chmod(part.c_str(), 0644);
  rename(part.c_str(), (a_ + ".bai").c_str());
  keeps::remove_kept();
  EXPECT_EQ(slurp(a_ + ".bai"), "NEW INDEX\n");
  EXPECT_EQ(lstatOf(a_ + ".bai").st_mode & 07777, 0640u);
  EXPECT_EQ(note(a_ + ".bai"), "was");
  EXPECT_FALSE(anyKept(dir_.path()));
}

TEST_F(KeptFilesOne, WatchesAreNoKeepsAndSpendNoneOfTheirRecords) {
  // More watches than the keeps' records: a cohort script's inputs.
  for (size_t i = 0; i < keeps::kMaxRecords + 10; i++)
    ASSERT_GE(keeps::watch(folder_, "in" + std::to_string(i) + ".bam", "in.bam"), 0) << i;
  // Watches alone do not count as something to put back, even when there are more of them than the
  // record limit; the keep further down turns the answer to true.
  EXPECT_FALSE(keeps::any()) << "a run with watches alone holds no signal at its end";
  earlier(a_);
  ASSERT_EQ(keep("a.txt", keeps::Change::kAnew), 0) << "the records are the keeps' own";
  EXPECT_TRUE(keeps::any());
  keeps::put_back();
  EXPECT_EQ(slurp(a_), "EARLIER\n");
}

TEST_F(KeptFilesOne, TheRecordsEndAtTheirCapAndSayHowManyAreKept) {
  // Names with no earlier file, too long for any side file's name: each
  // keep records one name and makes nothing.
  const auto name = [](size_t i) {
    const std::string n = "new" + std::to_string(i) + ".txt";
    // Pads every name to 252 characters: "new7.txt" has 8, so 244 are put in front. The number
    // keeps the names distinct, and the shortest side ending, "-wal", would already make 256, past
    // the limit of 255.
    return std::string(252 - n.size(), 'x') + n;
  };
  // Stops one short of the cap, leaving a single record for last.txt.
  for (size_t i = 0; i + 1 < keeps::kMaxRecords; i++) ASSERT_EQ(keep(name(i), keeps::Change::kAnew), 0) << i;
  // The side files of the last name spend none of the names, and no file
  // says that they had none.
  ASSERT_EQ(keep("last.txt", keeps::Change::kAnew), 0);
  EXPECT_TRUE(qv_test::listing(dir_.path()).empty());
  EXPECT_EQ(keeps::kept_names(), keeps::kMaxRecords);
  // The refusal has its own return value, and the count after it must be unchanged, so a full
  // table is not left half updated by the call that failed.
  EXPECT_EQ(keep("one-more.txt", keeps::Change::kAnew), keeps::kFull);
  EXPECT_EQ(keeps::kept_names(), keeps::kMaxRecords) << "a claim past the cap records nothing";
  // A library's journal beside the last name goes with it: its record.
  write_file(dir_.path() + "/last.txt-journal", "HOT JOURNAL\n");
  // The journal was made after the keep of last.txt and never claimed by itself; it goes because
  // that keep knows the side name had no file before.
  keeps::put_back();
  EXPECT_TRUE(qv_test::listing(dir_.path()).empty());
}

// A kept name adds a prefix and an identifier to the file's own name, so for 252 characters it no
// longer fits and only the end of the name survives. The separate list is what preserves the whole
// name.
TEST_F(KeptFilesOne, AKeptNameThatCutItsNameIsListedBesideItUntilItGoes) {
  // Too long for a side file's name: the data's kept name and its list
  // alone.
  const std::string base = std::string(248, 'n') + ".bam";
  const std::string path = dir_.path() + "/" + base;
  const auto names = [&] {
    std::vector<std::string> out;
    for (const std::string& n : qv_test::listing(dir_.path()))
      if (n.size() > 6 && n.compare(n.size() - 6, 6, ".names") == 0) out.push_back(n);
    return out;
  };
  // Two kinds of keep and two ends of the run, because the list must disappear along with its kept
  // name on each path.
  for (const keeps::Change how : {keeps::Change::kAnew, keeps::Change::kInPlace}) {
    for (const bool fails : {true, false}) {
      keeps::reset();
      write_file(path, "EARLIER\n");
      ASSERT_EQ(keep(base, how), 0);
      const std::vector<std::string> k = kept(dir_.path());
      ASSERT_EQ(k.size(), 2u) << "the kept name and its list";
      const std::vector<std::string> listed = names();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(slurp(dir_.path() + "/" + listed[0]), base + "\n") << "the whole name";
      // The list is the kept name's own: .qvkeep-PID-RANDOM.names beside
      // .qvkeep-PID-RANDOM-K-<the name's end>.
      const std::string id = listed[0].substr(0, listed[0].size() - 6);
      // The order of the listing is not relied on: whichever of the two is not the list is the
      // data's kept name.
      const std::string data = k[0] == listed[0] ? k[1] : k[0];
      EXPECT_EQ(data.rfind(id + "-", 0), 0u) << data << " / " << listed[0];
      EXPECT_EQ(data.size(), size_t(NAME_MAX));
      write_file(path, "NEW\n", O_WRONLY | O_APPEND);
      if (fails) keeps::put_back();
      else keeps::remove_kept();
      EXPECT_FALSE(anyKept(dir_.path())) << "the list goes with its kept name";
      // On a good run the append shows which file was written: kAnew had left an empty file,
      // giving "NEW\n", while kInPlace had left the earlier bytes, giving "EARLIER\nNEW\n".
      EXPECT_EQ(slurp(path), fails ? "EARLIER\n" : how == keeps::Change::kAnew ? "NEW\n" : "EARLIER\nNEW\n");
    }
  }
}

// The files a library keeps beside a database argument (d.db-journal,
// d.db-wal, d.db-shm), as sqlite leaves them: each that stands kept by a
// link at the claim of the database, a copy at its name for the library to
// write, each that does not recorded with no file; put back with it by a
// failed run on its own inode, left as the run left them by a good one.
TEST_F(KeptFilesOne, ADatabasesSideFilesComeBackWithItAndAGoodRunLeavesThem) {
  const std::string db = dir_.path() + "/d.db";
  struct Row {
    const char* name;
    bool before;  // the side file stood there before the run
    enum { kNothing, kMade, kWritten, kRemoved, kRemade } act;
  };
  const Row rows[] = {
      {"untouched, none before", false, Row::kNothing},
      {"made by the run", false, Row::kMade},
      {"untouched", true, Row::kNothing},
      {"written in place", true, Row::kWritten},
      {"removed", true, Row::kRemoved},
      {"removed and made anew", true, Row::kRemade},
  };
  for (const Row& r : rows) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (fails ? ", failed" : ", good"));
      keeps::reset();
      // A good run leaves the database and its side file behind, so the folder is emptied by hand
      // before each pass; otherwise the counts below would be off.
      for (const std::string& n : qv_test::listing(dir_.path())) unlink((dir_.path() + "/" + n).c_str());
      earlier(db);
      const std::string side = db + "-journal";
      if (r.before) earlier(side);
      const struct stat was = lstatOf(side);
      ASSERT_EQ(keep("d.db", keeps::Change::kInPlace), 0);
      // The database's copy, and a link of each side file that stood there;
      // nothing for the side names that had none.
      const std::vector<std::string> k = kept(dir_.path());
      // With a side file there are four names: the database, its copy, the side file the library
      // writes, and the link to the earlier one. Without it only the database and its copy remain.
      EXPECT_EQ(qv_test::listing(dir_.path()).size(), r.before ? 4u : 2u);
      ASSERT_EQ(k.size(), r.before ? 2u : 1u);
      if (r.before) {
        // The earlier inode aside, the library given a copy of it, with its
        // bytes and metadata; both kept names of the one run.
        const std::string& link = k[0].size() > k[1].size() ? k[0] : k[1];
        // The longer kept name is the side file's, since it ends in "d.db-journal" and not "d.db".
        EXPECT_EQ(lstatOf(dir_.path() + "/" + link).st_ino, was.st_ino) << link;
        const struct stat copy = lstatOf(side);
        EXPECT_NE(copy.st_ino, was.st_ino);
        EXPECT_EQ(slurp(side), "EARLIER\n");
        EXPECT_EQ(copy.st_mode & 07777, 0640u);
        EXPECT_EQ(copy.st_mtime, was.st_mtime);
        EXPECT_EQ(note(side), "was");
        // Length of the part both kept names must share: the prefix, the digits of the process
        // number, then five characters beginning with the dash. With a four-digit process number
        // that is the prefix plus nine.
        const size_t run = std::strlen(keeps::kKeepPrefix) + std::to_string(getpid()).size() + 5;
        EXPECT_EQ(k[0].substr(0, run), k[1].substr(0, run)) << k[0] << " / " << k[1];
      }
      // A copy made for an in-place change also covers writing the file anew, so no second keep is
      // needed for that.
      EXPECT_TRUE(keeps::covered(folder_, "d.db", keeps::Change::kAnew));
      write_file(db, "CHANGED\n", O_WRONLY | O_APPEND);
      switch (r.act) {
        case Row::kNothing:
          break;
        case Row::kMade:
        case Row::kRemade:
          // Unlinking first makes the new journal a different inode, unlike the row that writes
          // into the copy.
          if (r.act == Row::kRemade) unlink(side.c_str());
          write_file(side, "HOT JOURNAL\n");
          break;
        case Row::kWritten:
          // No truncation here: "HOT" replaces the first three bytes, so the copy then reads
          // "HOTLIER\n" while the linked earlier inode must stay unchanged.
          write_file(side, "HOT", O_WRONLY);
          break;
        case Row::kRemoved:
          unlink(side.c_str());
          break;
      }
      // Recorded just before the run ends, so the good run can be compared with what really stood
      // there, whichever row is active.
      const bool standsNow = access(side.c_str(), F_OK) == 0;
      const std::string runs = standsNow ? slurp(side) : std::string();
      if (fails) keeps::put_back();
      else keeps::remove_kept();
      EXPECT_FALSE(anyKept(dir_.path())) << "no kept file left";
      EXPECT_EQ(slurp(db), fails ? "EARLIER\n" : "EARLIER\nCHANGED\n");
      for (const char* other : {"-wal", "-shm"}) EXPECT_NE(access((db + other).c_str(), F_OK), 0) << other;
      if (!fails) {
        // Never removed by a good run: a log's pages may not be in the file yet.
        EXPECT_EQ(access(side.c_str(), F_OK) == 0, standsNow);
        if (standsNow) {
          EXPECT_EQ(slurp(side), runs);
        }
      } else if (!r.before) {
        EXPECT_NE(access(side.c_str(), F_OK), 0) << "what the run made goes";
      } else {
        const struct stat now = lstatOf(side);
        EXPECT_EQ(slurp(side), "EARLIER\n");
        EXPECT_EQ(now.st_mode & 07777, 0640u);
        EXPECT_EQ(now.st_mtime, was.st_mtime);
        EXPECT_EQ(note(side), "was");
        // The inode check tells a true return of the earlier file from a leftover of the copy,
        // which had the same bytes and metadata at first.
        EXPECT_EQ(now.st_ino, was.st_ino) << "on its own inode, as the database";
      }
    }
  }
}

TEST_F(KeptFilesOne, ASideFileIsOneRecordAndNoneFitsPastTheNameLimit) {
  // A side name that is an argument itself, claimed first: its own record
  // puts it back, the database's claim adds none.
  earlier(a_);
  earlier(a_ + "-wal");
  // The side file is claimed before the database here, so the later claim of a.txt has to notice
  // the existing record and not keep the new log as if it were the earlier one.
  ASSERT_EQ(keep("a.txt-wal", keeps::Change::kAnew), 0);
  write_file(a_ + "-wal", "NEW LOG\n");
  const size_t before = kept(dir_.path()).size();
  ASSERT_EQ(keep("a.txt", keeps::Change::kInPlace), 0);
  EXPECT_EQ(kept(dir_.path()).size(), before + 1) << "a copy of a.txt alone";
  keeps::put_back();
  EXPECT_EQ(slurp(a_ + "-wal"), "EARLIER\n");
  EXPECT_FALSE(anyKept(dir_.path()));

  // A side name that had no file, claimed itself once a library made a file
  // there: it had no earlier file, so nothing of it is kept, and a put-back
  // removes it.
  keeps::reset();
  // The first part left this file restored; without removing it, the next keep would add a link
  // for it and the count of one below would fail.
  unlink((a_ + "-wal").c_str());
  earlier(a_);
  ASSERT_EQ(keep("a.txt", keeps::Change::kInPlace), 0);
  write_file(a_ + "-journal", "HOT JOURNAL\n");
  // The file exists by now, but the database's claim had recorded the name as empty. That first
  // record decides, so the journal is not mistaken for an earlier file.
  ASSERT_EQ(keep("a.txt-journal", keeps::Change::kInPlace), 0);
  EXPECT_EQ(kept(dir_.path()).size(), 1u) << "a copy of a.txt alone";
  EXPECT_FALSE(keeps::holds_earlier(folder_, "a.txt-journal"));
  keeps::put_back();
  EXPECT_NE(access((a_ + "-journal").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(a_), "EARLIER\n");
  EXPECT_FALSE(anyKept(dir_.path()));

  // 248 bytes: "-journal" would pass the limit, "-wal" and "-shm" fit, and
  // the kept names of the two that stand are cut, each with its list of the
  // whole name.
  keeps::reset();
  // "-journal" has 8 characters and would make 256, one past the limit; "-wal" and "-shm" have 4
  // and make 252.
  const std::string base = std::string(248, 'n');
  const std::string path = dir_.path() + "/" + base;
  write_file(path, "EARLIER\n");
  earlier(path + "-wal");
  earlier(path + "-shm");
  const ino_t wal = lstatOf(path + "-wal").st_ino;
  const uint64_t claim = keeps::new_claim();
  ASSERT_EQ(keeps::keep(folder_, base, keeps::Change::kAnew, base, claim), 0);
  std::vector<std::string> lists;
  for (const std::string& n : kept(dir_.path()))
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".names") == 0) lists.push_back(slurp(dir_.path() + "/" + n));
  // Sorting removes any dependence on folder order. The newline sorts before '-', so the
  // database's own list comes first, then "-shm" and "-wal".
  std::sort(lists.begin(), lists.end());
  EXPECT_EQ(lists, (std::vector<std::string>{base + "\n", base + "-shm\n", base + "-wal\n"}));
  EXPECT_NE(lstatOf(path + "-wal").st_ino, wal) << "the library writes a copy";
  // The call failed: the whole claim is undone, the side files' keeps too.
  keeps::undo(claim);
  EXPECT_FALSE(anyKept(dir_.path()));
  EXPECT_EQ(slurp(path), "EARLIER\n");
  EXPECT_EQ(lstatOf(path + "-wal").st_ino, wal);
  EXPECT_FALSE(anyTemp(dir_.path()));
}

// A folder that holds only a kept file should look empty to a script that removes it, though the
// kept file is a real entry in it. The two passes let the removal succeed and fail.
TEST(KeptFilesFolders, KeptFilesGoWithAFolderTheScriptRemovesAndStayWhenItStays) {
  for (const bool removed : {true, false}) {
    keeps::reset();
    qv_test::ScopedTempDir dir("qv_kept_");
    const std::string sub = dir.path() + "/sub";
    mkdir(sub.c_str(), 0755);
    write_file(sub + "/a.txt", "EARLIER\n");
    const int folder = open(sub.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_EQ(keeps::keep(folder, "a.txt", keeps::Change::kReplace, "sub/a.txt", keeps::new_claim()), 0);
    unlink((sub + "/a.txt").c_str());
    // A file the keeps know nothing of, which makes rmdir fail as it would without them.
    if (!removed) write_file(sub + "/other", "x");
    const int parent = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    {
      // The object must exist before rmdir is tried, because it first moves the kept files to the
      // parent folder. done then reports the outcome: true drops them, false moves them back
      // beside their entry.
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
      // The folder stayed, so the kept file has to be back in it for put_back to restore the entry
      // the script had unlinked.
      EXPECT_EQ(slurp(sub + "/a.txt"), "EARLIER\n");
    }
    close(parent);
    close(folder);
  }
  keeps::reset();
}

TEST(KeptFilesFolders, AFolderRemovalTakesACutNamesListWithItsKeptFile) {
  keeps::reset();
  qv_test::ScopedTempDir dir("qv_kept_");
  const std::string sub = dir.path() + "/sub";
  // At 252 characters the kept name is cut and has its list, so the removal must move two files
  // and not one.
  const std::string base = std::string(252, 'n');  // too long for a side file's name
  mkdir(sub.c_str(), 0755);
  write_file(sub + "/" + base, "EARLIER\n");
  const int folder = open(sub.c_str(), O_PATH | O_DIRECTORY);
  const int parent = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_EQ(keeps::keep(folder, base, keeps::Change::kReplace, "sub/" + base, keeps::new_claim()), 0);
  unlink((sub + "/" + base).c_str());
  write_file(sub + "/other", "x");
  {
    keeps::FolderRemoval removal(folder, parent);
    EXPECT_EQ(kept(sub).size(), 0u) << "both moved into the folder above";
    EXPECT_EQ(kept(dir.path()).size(), 2u);
    // The other file keeps the folder from being removed, which forces the path where the moved
    // files have to return.
    EXPECT_NE(rmdir(sub.c_str()), 0);
    removal.done(false);
  }
  EXPECT_EQ(kept(sub).size(), 2u) << "both back beside the entry";
  EXPECT_FALSE(anyKept(dir.path()));
  // Works only if the kept file and its list are back under the names the record knows; afterwards
  // neither may remain in the folder.
  keeps::put_back();
  EXPECT_EQ(slurp(sub + "/" + base), "EARLIER\n");
  EXPECT_FALSE(anyKept(sub));
  close(parent);
  close(folder);
  keeps::reset();
}

}  // namespace
