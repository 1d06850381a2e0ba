#include "output/output_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "output/cleanup_registry.h"
#include "test_tmp.h"

namespace {

std::string contents(const std::string& p) {
  std::ifstream in(p);
  if (!in) return "<absent>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// Writes `text` to output `path` the way writers do.
void write_output(const std::string& path, const std::string& text) {
  FILE* f = outputs::open_stream(path, "w");
  ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, outputs::kTempPrefix, std::strlen(outputs::kTempPrefix)) == 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    outputs::enable();
    outputs::reset();
  }
  void TearDown() override {
    cleanup::keep_all();
    outputs::reset();
  }
  qv_test::ScopedTempDir dir_{"qv_staging_"};
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
};

// Until the run succeeds the final names keep what they had; the new data
// and its index then replace both.
TEST_F(OutputFiles, FinalNamesChangeOnlyAtCommit) {
  put(at("o.bam"), "old data");
  put(at("o.bam.bai"), "old index");
  outputs::claim(at("o.bam"));
  outputs::claim(at("o.bam.bai"));
  write_output(at("o.bam"), "new data");
  write_output(at("o.bam.bai"), "new index");
  EXPECT_EQ(contents(at("o.bam")), "old data");
  EXPECT_EQ(contents(at("o.bam.bai")), "old index");
  EXPECT_EQ(temporaries(dir_.path()).size(), 2u);
  outputs::commit_all();
  EXPECT_EQ(contents(at("o.bam")), "new data");
  EXPECT_EQ(contents(at("o.bam.bai")), "new index");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// An index this run did not write must not stay beside data it replaced.
// A writer that claims only its data still gets its index put in place with
// it: written at the final name, the new index would sit beside the old data
// until the commit, which then removed it as a stale index.
TEST_F(OutputFiles, UnclaimedIndexJoinsItsData) {
  put(at("o.vcf.gz"), "old data");
  put(at("o.vcf.gz.tbi"), "old index");
  outputs::claim(at("o.vcf.gz"));
  write_output(at("o.vcf.gz"), "new data");
  write_output(at("o.vcf.gz.tbi"), "new index");
  EXPECT_EQ(contents(at("o.vcf.gz.tbi")), "old index");
  outputs::commit_all();
  EXPECT_EQ(contents(at("o.vcf.gz")), "new data");
  EXPECT_EQ(contents(at("o.vcf.gz.tbi")), "new index");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(OutputFiles, OldIndexGoesWithReplacedData) {
  put(at("o.vcf.gz"), "old data");
  put(at("o.vcf.gz.tbi"), "old index");
  outputs::claim(at("o.vcf.gz"));
  outputs::claim(at("o.vcf.gz.tbi"));
  write_output(at("o.vcf.gz"), "new data");
  outputs::commit_all();
  EXPECT_EQ(contents(at("o.vcf.gz")), "new data");
  EXPECT_EQ(contents(at("o.vcf.gz.tbi")), "<absent>");
}

// A failing run removes what it wrote and nothing else; a writer's own
// removal of its output (by the output's name) removes only the temporary.
TEST_F(OutputFiles, FailureLeavesEarlierResults) {
  put(at("a.txt"), "earlier a");
  outputs::claim(at("a.txt"));
  outputs::claim(at("b.txt"));
  write_output(at("a.txt"), "half");
  write_output(at("b.txt"), "half");
  outputs::remove(at("b.txt"));
  EXPECT_EQ(contents(at("b.txt")), "<absent>");
  cleanup::remove_all();
  EXPECT_EQ(contents(at("a.txt")), "earlier a");
  EXPECT_EQ(contents(at("b.txt")), "<absent>");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// An index name beside an output that the run did not claim is someone
// else's (an earlier index the commit moves aside; beside a stream, none of
// the run's): a writer entering or removing it by name touches nothing, and
// a failed run leaves it.
TEST_F(OutputFiles, EarlierIndexNamesAreNeverTheRuns) {
  ASSERT_EQ(mkfifo(at("p.vcf").c_str(), 0644), 0);
  const std::string names[] = {at("o.vcf.gz.idx"), at("o.vcf.gz.csi"), at("p.vcf.tbi")};
  for (const std::string& n : names) put(n, "earlier index");
  outputs::claim(at("o.vcf.gz"));
  outputs::claim(at("p.vcf"));
  for (const std::string& n : names) {
    EXPECT_EQ(outputs::enter(n), 0) << n;
    outputs::remove(n);
  }
  EXPECT_NE(outputs::enter(at("other.txt.idx")), 0) << "a file beside no output is the run's";
  cleanup::remove_all();
  for (const std::string& n : names) EXPECT_EQ(contents(n), "earlier index") << n;
}

// A whole file written and closed by a writer waits for the commit like any output.
TEST_F(OutputFiles, WholeFileWaitsForCommit) {
  put(at("t.txt"), "earlier");
  outputs::claim(at("t.txt"));
  const int fd = outputs::open(at("t.txt"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "table", 5), 5);
  close(fd);
  EXPECT_EQ(contents(at("t.txt")), "earlier");
  outputs::commit_all();
  EXPECT_EQ(contents(at("t.txt")), "table");
  struct stat st;
  ASSERT_EQ(stat(at("t.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u) << "a replaced output keeps the usual permissions";
}

// Outputs that are not regular files are direct: written as they are, with no index.
TEST_F(OutputFiles, DevicesAreDirect) {
  outputs::claim("/dev/null");
  outputs::claim("/dev/null.bai");
  EXPECT_TRUE(outputs::is_final_name("/dev/null")) << "a failed run would remove /dev/null";
  EXPECT_EQ(outputs::for_writing("/dev/null"), "/dev/null");
  EXPECT_EQ(outputs::for_writing("/dev/null.bai"), "/dev/null.bai");
  EXPECT_TRUE(outputs::is_direct("-"));
  EXPECT_TRUE(outputs::is_direct("/dev/stdout"));
  EXPECT_FALSE(outputs::is_direct(at("new.txt")));
  // A run's own temporary under /dev/shm ($TMPDIR there) stays the run's to remove.
  if (access("/dev/shm", W_OK) == 0) {
    const std::string part = "/dev/shm/.qvtmp-part-" + std::to_string(getpid());
    put(part, "x");
    EXPECT_FALSE(outputs::is_final_name(part));
    outputs::remove(part);
    EXPECT_EQ(contents(part), "<absent>");
  }
}

// A descriptor name is known by what the system reads it as, not by its
// letters: a new open of another spelling would truncate a `>>` log.
TEST_F(OutputFiles, DescriptorNamesInAnySpelling) {
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(symlink("/dev", at("devlink").c_str()), 0);
  const struct {
    std::string name;
    int fd;
  } rows[] = {
      {"-", 1},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev//stdout", 1},
      {"/dev/./stdout", 1},
      {"//dev/stdout", 1},
      {"/dev/stdout/", 1},
      {"/dev/fd/1", 1},
      {"/dev/fd/7", 7},
      {"/proc/self/fd/2", 2},
      {"/proc/thread-self/fd/1", 1},
      {"/proc/" + pid + "/fd/3", 3},
      {at("devlink") + "/stdout", 1},
      {"/dev/stdin", -1},
      {"/dev/null", -1},
      {"/dev/fd/x1", -1},
      {"/proc/1/fd/1", getpid() == 1 ? 1 : -1},
      {"/dev/fd/../stdout", -1},  // /proc/PID/stdout: no such file
      {at("stdout"), -1},
      {"stdout", -1},
  };
  for (const auto& row : rows) EXPECT_EQ(outputs::descriptor_named(row.name), row.fd) << row.name;
  EXPECT_TRUE(outputs::is_direct("/dev//stdout"));
  EXPECT_TRUE(outputs::names_stdout("/proc/thread-self/fd/1"));
  EXPECT_TRUE(outputs::is_final_name("/dev/./stderr")) << "a failed run would remove it";
}

// A prefix names files to be made beside it: never in /dev itself, /proc or
// /sys, whatever the spelling; /dev/shm is a folder like any other.
TEST_F(OutputFiles, PrefixesOutsideTheSystemFolders) {
  for (const char* bad : {"-", "/dev/stdout", "/dev//stdout", "/dev/null", "/dev/./full", "/proc/self/fd/1",
                          "/proc/thread-self/fd/1", "/proc/x", "/sys/kernel/x", "/dev/fd/../x"})
    EXPECT_THROW(outputs::check_prefix(bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(outputs::check_prefix(at("sample")));
  EXPECT_NO_THROW(outputs::check_prefix("/dev/shm/sample"));
  EXPECT_NO_THROW(outputs::check_prefix("/process/x"));
}

// A name the run derives (none of its outputs: a chunk's sorted copy, a
// group file's index) is created by the run itself. A link or a hard link
// someone else put there first is refused (EEXIST) and its target left as it
// was; a file this run made there is opened again, never through a link; a
// device stays written as it is.
TEST_F(OutputFiles, DerivedNamesAreCreatedExclusively) {
  put(at("victim"), "theirs");
  ASSERT_EQ(symlink(at("victim").c_str(), at(".qvtmp-c.tmp").c_str()), 0);
  ASSERT_EQ(symlink(at("absent").c_str(), at(".qvtmp-g.gz.tbi").c_str()), 0);
  ASSERT_EQ(link(at("victim").c_str(), at(".qvtmp-g.idx").c_str()), 0);
  for (const char* name : {".qvtmp-c.tmp", ".qvtmp-g.gz.tbi", ".qvtmp-g.idx"}) {
    errno = 0;
    EXPECT_EQ(outputs::open_stream(at(name), "w"), nullptr) << name;
    EXPECT_EQ(errno, EEXIST) << name;
    errno = 0;
    EXPECT_EQ(outputs::open(at(name)), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(contents(at("victim")), "theirs");
  EXPECT_EQ(contents(at("absent")), "<absent>") << "a dangling link was followed";
  // Anything else found there is taken too, and never opened: a FIFO (a
  // reader waits on it, so that an open there would not hang the test but
  // succeed), a folder, a socket.
  ASSERT_EQ(mkfifo(at(".qvtmp-p.gz.tbi").c_str(), 0666), 0);
  const int reader = ::open(at(".qvtmp-p.gz.tbi").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(mkdir(at(".qvtmp-d.gz.tbi").c_str(), 0755), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockName = at(".qvtmp-s.gz.csi");
  ASSERT_LT(sockName.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockName.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  for (const char* name : {".qvtmp-p.gz.tbi", ".qvtmp-d.gz.tbi", ".qvtmp-s.gz.csi"}) {
    errno = 0;
    FILE* f = outputs::open_stream(at(name), "w");
    EXPECT_EQ(f, nullptr) << name;
    if (f) std::fclose(f);
    EXPECT_EQ(errno, EEXIST) << name;
    errno = 0;
    const int fd = outputs::open_file(at(name), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(fd, -1) << name;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(errno, EEXIST) << name;
    errno = 0;
    EXPECT_EQ(outputs::open_file(at(name), O_WRONLY), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  ::close(reader);
  ::close(sock);
  // Made by the run (mkstemps, or its own first open): written again.
  std::string chunk = outputs::temp_template(dir_.path(), "chunk_", "");
  const int fd = cleanup::make_temp(chunk);
  ASSERT_GE(fd, 0);
  ::close(fd);
  write_output(chunk, "one");
  write_output(chunk, "two");
  EXPECT_EQ(contents(chunk), "two");
  // Gone while its entry still holds it (a stop's removal unlinks it before
  // anything lets the entry go): a reopen never makes it anew, nor follows a
  // link put there, nor creates it exclusively again.
  ASSERT_EQ(::unlink(chunk.c_str()), 0);
  errno = 0;
  EXPECT_EQ(outputs::open_file(chunk, O_WRONLY | O_CREAT | O_TRUNC), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(access(chunk.c_str(), F_OK), 0);
  ASSERT_EQ(symlink(at("victim").c_str(), chunk.c_str()), 0);
  errno = 0;
  EXPECT_EQ(outputs::open_file(chunk, O_WRONLY | O_CREAT | O_TRUNC), -1);
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_EQ(outputs::open_file(chunk, O_WRONLY | O_CREAT | O_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contents(at("victim")), "theirs");
  cleanup::remove(chunk);
  write_output(at(".qvtmp-f.idx"), "one");
  write_output(at(".qvtmp-f.idx"), "two");
  EXPECT_EQ(contents(at(".qvtmp-f.idx")), "two");
  // Removed, the name is no longer the run's: made anew, or refused when
  // someone else took it meanwhile.
  outputs::remove(at(".qvtmp-f.idx"));
  ASSERT_EQ(symlink(at("victim").c_str(), at(".qvtmp-f.idx").c_str()), 0);
  EXPECT_EQ(outputs::open(at(".qvtmp-f.idx")), -1);
  EXPECT_EQ(contents(at("victim")), "theirs");
  // A user's file at a name no output claims and no temporary bears, or a
  // link there, is never opened: a writer writing a name it did not claim
  // is caught at that open, which names it.
  put(at("plain.vcf"), "earlier");
  ASSERT_EQ(symlink(at("victim").c_str(), at("link.vcf").c_str()), 0);
  for (const char* name : {"plain.vcf", "link.vcf"}) {
    try {
      FILE* f = outputs::open_stream(at(name), "w");
      if (f) std::fclose(f);
      ADD_FAILURE() << name << " opened without a claim";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(at(name) + ": written without being claimed"), std::string::npos)
          << e.what();
    }
    EXPECT_THROW(outputs::open_file(at(name), O_WRONLY | O_CREAT | O_TRUNC), std::logic_error) << name;
  }
  EXPECT_EQ(contents(at("plain.vcf")), "earlier");
  EXPECT_EQ(contents(at("victim")), "theirs");
  const int null = outputs::open("/dev/null");
  EXPECT_GE(null, 0) << std::strerror(errno);
  if (null >= 0) ::close(null);
}

// The intermediates of a direct output go to the system's
// temporary folder: $TMPDIR when set and not empty, else /tmp.
TEST_F(OutputFiles, SystemTempDirFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  // The folder as the run holds it: the same folder, by its descriptor.
  auto same = [](const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  };
  setenv("TMPDIR", dir_.path().c_str(), 1);
  EXPECT_TRUE(same(outputs::system_temp_dir(), dir_.path())) << outputs::system_temp_dir();
  setenv("TMPDIR", "", 1);
  EXPECT_TRUE(same(outputs::system_temp_dir(), "/tmp")) << outputs::system_temp_dir();
  unsetenv("TMPDIR");
  EXPECT_TRUE(same(outputs::system_temp_dir(), "/tmp")) << outputs::system_temp_dir();
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// Set-up refusals: the known message first, then the path and the reason.
TEST_F(OutputFiles, RefusesWhatCannotBeWritten) {
  put(at("afile"), "x");
  mkdir(at("adir").c_str(), 0755);
  // Names that can never exist: past the file-name limit, a link loop.
  ASSERT_EQ(symlink("loop2", at("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", at("loop2").c_str()), 0);
  const struct {
    std::string path, reason;
  } cases[] = {
      {at("adir"), std::strerror(EISDIR)},
      {at("afile/o.txt"), std::strerror(ENOTDIR)},
      {at("missing/o.txt"), std::strerror(ENOENT)},
      {at(std::string(256, 'n')), std::strerror(ENAMETOOLONG)},
      {at("loop1"), std::strerror(ELOOP)},
  };
  for (const auto& c : cases) {
    try {
      outputs::claim(c.path, "Algo: Failed to open output file " + c.path);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Algo: Failed to open output file " + c.path + "\n", 0), 0u) << text;
      EXPECT_NE(text.find("cannot write output " + c.path), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_EQ(outputs::for_writing(c.path), c.path);
  }
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// A data file whose rename fails (a non-empty folder now stands at its
// name) stops the commit there: the groups before it are in place with their
// indexes, its new index is not put beside anything, and the finished files
// not in place are kept, named in the report, and outlive the run's cleanup.
TEST_F(OutputFiles, FailedDataRenameStopsTheCommitAndKeepsWhatIsFinished) {
  put(at("a.txt"), "old a");
  put(at("c.txt"), "old c");
  // The earlier index of the data that stays stays with it.
  put(at("o.vcf.gz.tbi"), "old index");
  put(at("o.vcf.gz.csi"), "old csi");
  for (const char* name : {"a.txt", "o.vcf.gz", "o.vcf.gz.tbi", "c.txt"}) outputs::claim(at(name));
  write_output(at("a.txt"), "new a");
  write_output(at("o.vcf.gz"), "new data");
  write_output(at("o.vcf.gz.tbi"), "new index");
  write_output(at("c.txt"), "new c");
  ASSERT_EQ(mkdir(at("o.vcf.gz").c_str(), 0755), 0);
  put(at("o.vcf.gz/keep"), "x");
  std::string report;
  try {
    outputs::commit_all();
    ADD_FAILURE() << "the commit went through";
  } catch (const outputs::CommitError& e) {
    report = e.what();
  }
  cleanup::remove_all();
  EXPECT_EQ(report.rfind("Error: ", 0), 0u) << report;
  EXPECT_NE(report.find(at("o.vcf.gz") + ": " + std::strerror(EISDIR)), std::string::npos) << report;
  EXPECT_NE(report.find("\nReplaced: " + at("a.txt") + "\n"), std::string::npos) << report;
  EXPECT_EQ(contents(at("a.txt")), "new a");
  EXPECT_EQ(contents(at("o.vcf.gz.tbi")), "old index") << "a new index beside data it does not describe, or the old one lost";
  EXPECT_EQ(contents(at("o.vcf.gz.csi")), "old csi");
  EXPECT_EQ(contents(at("c.txt")), "old c");
  const struct {
    const char* name;
    const char* text;
  } notReplaced[] = {{"o.vcf.gz", "new data"}, {"o.vcf.gz.tbi", "new index"}, {"c.txt", "new c"}};
  for (const auto& [name, text] : notReplaced) {
    const std::string lead = "Not replaced: " + at(name) + " (finished file kept as ";
    const size_t p = report.find(lead);
    ASSERT_NE(p, std::string::npos) << report;
    const size_t from = p + lead.size(), to = report.find(")\n", from);
    ASSERT_NE(to, std::string::npos) << report;
    const std::string kept = report.substr(from, to - from);
    EXPECT_EQ(contents(kept), text) << kept;
  }
}

// Index names a reader may find beside replaced data go with it, beside
// the name given and beside a link's target, unless this run writes them;
// the run's own index goes beside the name given.
TEST_F(OutputFiles, StaleIndexNamesGoWithReplacedData) {
  const struct {
    std::string data, written;
    std::vector<std::string> stale, kept;
  } cases[] = {
      {"r.bam", "r.bam.bai", {"r.bai", "r.bam.csi", "r.bam.crai"}, {"r.txt.bai"}},
      {"v.vcf.gz", "v.vcf.gz.tbi", {"v.vcf.gz.csi", "v.vcf.gz.idx"}, {"v.vcf.gz.bai"}},
      {"w.vcf", "w.vcf.idx", {"w.vcf.tbi", "w.vcf.csi"}, {}},
  };
  for (const auto& c : cases) {
    put(at(c.data), "old");
    for (const auto& n : c.stale) put(at(n), "old index");
    for (const auto& n : c.kept) put(at(n), "someone else's");
    outputs::claim(at(c.data));
    outputs::claim(at(c.written));
    write_output(at(c.data), "new");
    write_output(at(c.written), "new index");
  }
  // A link given as the output: its target is written, its target's old
  // index goes, the new index goes beside the link.
  ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
  put(at("t/real.bam"), "old");
  put(at("t/real.bam.bai"), "old index");
  ASSERT_EQ(symlink("t/real.bam", at("link.bam").c_str()), 0);
  outputs::claim(at("link.bam"));
  outputs::claim(at("link.bam.bai"));
  write_output(at("link.bam"), "new");
  write_output(at("link.bam.bai"), "new index");
  outputs::commit_all();
  for (const auto& c : cases) {
    EXPECT_EQ(contents(at(c.data)), "new");
    EXPECT_EQ(contents(at(c.written)), "new index");
    for (const auto& n : c.stale) EXPECT_EQ(contents(at(n)), "<absent>") << n;
    for (const auto& n : c.kept) EXPECT_EQ(contents(at(n)), "someone else's") << n;
  }
  struct stat st;
  ASSERT_EQ(lstat(at("link.bam").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(at("t/real.bam")), "new");
  EXPECT_EQ(contents(at("t/real.bam.bai")), "<absent>");
  EXPECT_EQ(contents(at("link.bam.bai")), "new index");
}

// A link at an index name is handled as one at a data name: it stays, the
// file it names (through a chain too, made when the link dangles) gets the
// new index, so a reader opening the data by its name finds it.
TEST_F(OutputFiles, IndexGivenAsALinkStaysALink) {
  ASSERT_EQ(mkdir(at("el").c_str(), 0755), 0);
  put(at("o.bam"), "old");
  put(at("el/real.bai"), "old index");
  ASSERT_EQ(symlink("el/real.bai", at("o.bam.bai").c_str()), 0);
  put(at("c.bam"), "old");
  put(at("el/end.bai"), "old index");
  ASSERT_EQ(symlink("el/mid.bai", at("c.bam.bai").c_str()), 0);
  ASSERT_EQ(symlink("end.bai", at("el/mid.bai").c_str()), 0);
  ASSERT_EQ(symlink("el/new.tbi", at("v.vcf.gz.tbi").c_str()), 0);
  const struct {
    std::string data, index, link, target;
  } cases[] = {
      {"o.bam", "o.bam.bai", "el/real.bai", "el/real.bai"},
      {"c.bam", "c.bam.bai", "el/mid.bai", "el/end.bai"},
      {"v.vcf.gz", "v.vcf.gz.tbi", "el/new.tbi", "el/new.tbi"},
  };
  for (const auto& c : cases) {
    outputs::claim(at(c.data));
    outputs::claim(at(c.index));
  }
  outputs::check_removals();
  for (const auto& c : cases) {
    write_output(at(c.data), "new");
    write_output(at(c.index), "new index of " + c.data);
  }
  outputs::commit_all();
  for (const auto& c : cases) {
    char buf[256] = {};
    ASSERT_GT(readlink(at(c.index).c_str(), buf, sizeof buf - 1), 0) << c.index << " is no longer a link";
    EXPECT_EQ(at(c.index).substr(0, dir_.path().size() + 1) + buf, at(c.link));
    EXPECT_EQ(contents(at(c.target)), "new index of " + c.data);
    EXPECT_EQ(contents(at(c.index)), "new index of " + c.data);
    EXPECT_EQ(contents(at(c.data)), "new");
  }
  EXPECT_TRUE(temporaries(dir_.path()).empty());
  EXPECT_TRUE(temporaries(at("el")).empty());
}

// Something put during the run at an index name of the data where nothing
// stood at set-up is no earlier index: it is left as it is, and the data
// does not go in beside it (readers would take it for the new index).
TEST_F(OutputFiles, SomethingPutAtAStaleIndexNameKeepsTheGroupOut) {
  const struct {
    std::string data, index, stale;
  } cases[] = {
      {"o.bam", "o.bam.bai", "o.bam.csi"},
      {"o.bam", "o.bam.bai", "o.bai"},
      {"g.vcf.gz", "g.vcf.gz.tbi", "g.vcf.gz.csi"},
  };
  for (const auto& c : cases) {
    outputs::reset();
    put(at(c.data), "old");
    put(at(c.index), "old index");
    outputs::claim(at(c.data));
    outputs::claim(at(c.index));
    outputs::check_removals();
    write_output(at(c.data), "new");
    write_output(at(c.index), "new index");
    put(at(c.stale), "put there meanwhile");
    std::string report;
    try {
      outputs::commit_all();
    } catch (const outputs::CommitError& e) {
      report = e.what();
    }
    EXPECT_NE(report.find("Not replaced: " + at(c.data) + " (something else was put at " + at(c.stale) +
                          " during the run; finished file kept as "),
              std::string::npos)
        << report;
    EXPECT_EQ(contents(at(c.data)), "old");
    EXPECT_EQ(contents(at(c.index)), "old index");
    EXPECT_EQ(contents(at(c.stale)), "put there meanwhile");
    cleanup::keep_all();
    for (const std::string& t : temporaries(dir_.path())) ::unlink(at(t).c_str());
    ::unlink(at(c.stale).c_str());
  }
}

// A link that names no file yet stays a link; the file it names is made.
TEST_F(OutputFiles, DanglingLinkGetsItsTargetMade) {
  ASSERT_EQ(symlink("made.txt", at("l.txt").c_str()), 0);
  outputs::claim(at("l.txt"));
  write_output(at("l.txt"), "new");
  outputs::commit_all();
  struct stat st;
  ASSERT_EQ(lstat(at("l.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(at("made.txt")), "new");
}

// Messages about a file the run made for an output name that output: a
// sorter's chunk of an intermediate named from a staged output is the
// output's; a part in the run's temporary folder is that folder's; the
// index of an intermediate is named by its data's output; anything else is
// itself.
TEST_F(OutputFiles, MessagesNameTheOutputAFileIsFor) {
  outputs::claim(at("o.vcf.gz"));
  const std::string temp = outputs::for_writing(at("o.vcf.gz"));
  ASSERT_NE(temp, at("o.vcf.gz"));
  EXPECT_EQ(outputs::user_name(temp), at("o.vcf.gz"));
  outputs::note_part(at(".qvtmp-o.vcf.gz_pre_1.vcf.gz"), temp);
  outputs::note_part(at(".qvtmp-chunk_2"), at(".qvtmp-o.vcf.gz_pre_1.vcf.gz"));
  outputs::note_part(at(".qvtmp-sorted_3"), at(".qvtmp-chunk_2"));
  EXPECT_EQ(outputs::user_name(at(".qvtmp-sorted_3")), at("o.vcf.gz"));
  outputs::note_part(at("t/.qvtmp-part_4"), "temporary folder " + at("t"));
  EXPECT_EQ(outputs::user_name(at("t/.qvtmp-part_4")), "temporary folder " + at("t"));
  EXPECT_EQ(outputs::index_user_name(at(".qvtmp-chunk_2.tbi"), at(".qvtmp-chunk_2")), at("o.vcf.gz"));
  EXPECT_EQ(outputs::index_user_name(at("x.vcf.gz.tbi"), at("x.vcf.gz")), at("x.vcf.gz.tbi"));
  EXPECT_EQ(outputs::user_name(at("x.vcf.gz")), at("x.vcf.gz"));
}

// A replaced file keeps its mode: a private result stays private.
TEST_F(OutputFiles, ReplacedFileKeepsItsMode) {
  for (mode_t mode : {0600, 0640, 0664}) {
    const std::string p = at("m" + std::to_string(mode) + ".txt");
    put(p, "old");
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    outputs::claim(p);
    write_output(p, "new");
    struct stat st;
    ASSERT_EQ(stat(outputs::for_reading(p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, mode & 0077) << "the temporary shows more than the file it replaces";
  }
  outputs::commit_all();
  for (mode_t mode : {0600, 0640, 0664}) {
    const std::string p = at("m" + std::to_string(mode) + ".txt");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
    EXPECT_EQ(contents(p), "new");
  }
}

// A mode its writer set through a descriptor of its temporary lasts; a
// file the writer renamed onto the temporary brings no mode of its own: the
// file replaced keeps its own.
TEST_F(OutputFiles, ModeTheWriterSetLasts) {
  for (const char* n : {"fd.txt", "part.txt"}) {
    put(at(n), "old");
    ASSERT_EQ(chmod(at(n).c_str(), 0640), 0);
    outputs::claim(at(n));
  }
  const int fd = outputs::open(at("fd.txt"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ::close(fd);
  const std::string temp = outputs::for_writing(at("part.txt")), part = at("part.txt.part");
  put(part, "part");
  ASSERT_EQ(chmod(part.c_str(), 0604), 0);
  ASSERT_EQ(rename(part.c_str(), temp.c_str()), 0);
  outputs::commit_all();
  const std::map<std::string, mode_t> want{{"fd.txt", 0600}, {"part.txt", 0640}};
  for (const auto& [n, mode] : want) {
    struct stat st;
    ASSERT_EQ(stat(at(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << n;
  }
  EXPECT_EQ(contents(at("part.txt")), "part");
}

// A name claimed late (a script's argument, at its first write) is the
// folder entry its name reaches at the claim: a folder renamed aside and
// made anew since it was noted is the new one. When it is the entry noted,
// it is held to what stood there: what the runner's own processes made
// there since is the runner's; what another user made there (a file, a
// link) is refused for the run's own rule (no system reason to catch).
TEST_F(OutputFiles, LateClaimIsTheEntryItsNameReachesThen) {
  put(at("kept.txt"), "earlier");
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  put(at("sub/r.txt"), "previous result");
  for (const char* n : {"mine.txt", "kept.txt", "file.txt", "link.txt", "sub/r.txt"}) outputs::note_name(at(n));
  put(at("mine.txt"), "made by the runner's subprocess");
  EXPECT_NO_THROW(outputs::claim(at("mine.txt")));
  EXPECT_NO_THROW(outputs::claim(at("kept.txt")));
  ASSERT_EQ(rename(at("sub").c_str(), at("sub.bak").c_str()), 0);
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  outputs::claim(at("sub/r.txt"));
  write_output(at("sub/r.txt"), "new result");
  const std::string temp = outputs::for_reading(at("sub/r.txt"));
  struct stat written, folder;
  ASSERT_EQ(stat(temp.substr(0, temp.rfind('/')).c_str(), &written), 0);
  ASSERT_EQ(stat(at("sub").c_str(), &folder), 0);
  EXPECT_TRUE(written.st_dev == folder.st_dev && written.st_ino == folder.st_ino) << "written in the old folder";
  EXPECT_EQ(contents(at("sub.bak/r.txt")), "previous result");
  if (geteuid() != 0) GTEST_SKIP() << "another user's files need root here";
  put(at("file.txt"), "");
  ASSERT_EQ(chown(at("file.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink("mine.txt", at("link.txt").c_str()), 0);
  ASSERT_EQ(lchown(at("link.txt").c_str(), 65534, 65534), 0);
  const std::pair<const char*, const char*> refused[] = {
      {"file.txt", " is a file another user made there during the run: not written "},
      {"link.txt", " is a link another user made there during the run: not followed "}};
  for (const auto& [n, why] : refused) {
    try {
      outputs::claim(at(n));
      ADD_FAILURE() << n << " was claimed";
    } catch (const outputs::Refused& e) {
      EXPECT_EQ(e.what(), at(n) + why + "(write to a folder only you can write)");
      EXPECT_EQ(e.err, 0) << n;
    }
  }
  EXPECT_EQ(contents(at("file.txt")), "");
}

// An existing output the caller may not write is refused at the claim, as
// opening it would be (run as another user when the test runs as root).
TEST_F(OutputFiles, RefusesAnExistingFileTheCallerMayNotWrite) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  put(at("ro.txt"), "mine");
  ASSERT_EQ(chmod(at("ro.txt").c_str(), 0444), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    try {
      outputs::claim(at("ro.txt"), "Algo: Failed to open output file %s");
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      _exit(text.rfind(std::string("Algo: Failed to open output file ") + std::strerror(EACCES) + "\n", 0) == 0 &&
                    text.find(at("ro.txt")) != std::string::npos
                ? 0
                : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: wrong message, 3: cannot change user";
  EXPECT_EQ(contents(at("ro.txt")), "mine");
}

// The open of a FIFO waits for its reader outside the creation hold of the
// thread opening it: another thread's creation (and the signal path, which
// takes the same hold) goes on meanwhile.
TEST_F(OutputFiles, FifoOpenWaitsOutsideTheCreationHold) {
  const std::string fifo = at("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  outputs::claim(fifo);
  std::atomic<pid_t> tid{0};
  std::atomic<int> fd{-2};
  std::thread writer([&] {
    tid = gettid();
    cleanup::Creating hold;
    fd = outputs::open(fifo);
  });
  // Until the writer waits in the open for a reader.
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting && fd == -2; ++i) {
    if (tid != 0) {
      std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
      std::string where;
      wchan >> where;
      waiting = where == "wait_for_partner";
    }
    if (!waiting) usleep(5000);
  }
  std::future<void> other;
  if (waiting)
    other = std::async(std::launch::async, [] { cleanup::Creating hold; });
  const bool went_on = waiting && other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (other.valid()) other.wait();
  if (reader >= 0) ::close(reader);
  if (fd >= 0) ::close(fd);
  if (!waiting) GTEST_SKIP() << "the wait in the open cannot be seen here (/proc/TID/wchan)";
  EXPECT_TRUE(went_on) << "another thread's creation waited for the open of a FIFO";
  EXPECT_GE(fd.load(), 0);
}

// Direct: a FIFO, a device, "-", a descriptor name; a writer that
// cannot stream refuses them at the claim, saying so. A regular file is
// staged wherever it lies, /dev/shm included.
TEST_F(OutputFiles, StreamsAreDirectOrRefused) {
  ASSERT_EQ(mkfifo(at("p.h5").c_str(), 0644), 0);
  if (access("/dev/shm", W_OK) == 0) {
    EXPECT_FALSE(outputs::is_direct("/dev/shm/x.vcf.gz"));
  }
  for (const std::string& p : {at("p.h5"), std::string("-"), std::string("/dev/null"), std::string("/dev/stdout")}) {
    EXPECT_TRUE(outputs::is_direct(p)) << p;
    try {
      outputs::claim(p, "", false);
      ADD_FAILURE() << p << " accepted by a writer that cannot stream";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be written to a stream"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
    }
  }
  outputs::claim(at("p.h5"));
  EXPECT_EQ(outputs::for_writing(at("p.h5")), at("p.h5"));
  outputs::claim(at("p.h5") + ".tbi");
  EXPECT_EQ(outputs::for_writing(at("p.h5") + ".tbi"), at("p.h5") + ".tbi") << "an index of a stream is staged";
  struct stat st;
  ASSERT_EQ(lstat(at("p.h5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// /dev/fd/N (like /dev/stdout) is written through the descriptor the
// process has: a file redirected there keeps what it held and its offset.
TEST_F(OutputFiles, DescriptorNamesKeepTheOpenFile) {
  const int fd = ::open(at("log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "driver line\n", 12), 12);
  const std::string name = "/dev/fd/" + std::to_string(fd);
  outputs::claim(name);
  const int out = outputs::open(name, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, "metrics\n", 8), 8);
  close(out);
  close(fd);
  EXPECT_EQ(contents(at("log.txt")), "driver line\nmetrics\n");
}

// A name at the file-name limit is written: its temporary is cut to the
// limit, keeping the ending that decides the format.
TEST_F(OutputFiles, LongestNamesGetTemporaries) {
  const std::string name = std::string(255 - 4, 'n') + ".bam";
  outputs::claim(at(name));
  write_output(at(name), "new");
  const std::string temp = outputs::for_reading(at(name));
  const std::string base = temp.substr(temp.rfind('/') + 1);
  EXPECT_LE(base.size(), 255u);
  EXPECT_EQ(base.rfind(outputs::kTempPrefix, 0), 0u) << base;
  EXPECT_EQ(base.substr(base.size() - 4), ".bam");
  outputs::commit_all();
  EXPECT_EQ(contents(at(name)), "new");
  int slen = 0;
  const std::string part = outputs::temp_template(dir_.path(), name + "_", ".gz", &slen);
  EXPECT_LE(part.size() - dir_.path().size() - 1, 255u);
  EXPECT_EQ(slen, 3);
}

// A file bind-mounted at the output's name cannot be renamed onto (EBUSY):
// the finished file is copied into it instead, and nothing is left beside.
// Mounted in a mount namespace of a child's own, which ends with it: the
// host's mounts never change. Needs the right to mount (root in CI);
// skipped otherwise.
TEST_F(OutputFiles, BindMountedOutputIsWrittenInPlace) {
  put(at("host.txt"), "host file");
  put(at("o.txt"), "mount point");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    auto report = [&](const std::string& text) {
      (void)!write(pipefd[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(at("host.txt").c_str(), at("o.txt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      report(std::string("skip: ") + std::strerror(errno));
    std::string error;
    try {
      outputs::claim(at("o.txt"));
      FILE* f = outputs::open_stream(at("o.txt"), "w");
      if (!f) report("cannot write the output");
      std::fputs("new", f);
      std::fclose(f);
      outputs::commit_all();
    } catch (const std::exception& e) {
      error = e.what();
    }
    report(error.empty() ? "seen: " + contents(at("o.txt")) : "error: " + error);
  }
  close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot bind-mount here: " << said.substr(6);
  EXPECT_EQ(said, "seen: new");
  EXPECT_EQ(contents(at("host.txt")), "new") << "the mounted file itself holds the result";
  EXPECT_EQ(contents(at("o.txt")), "mount point") << "the mount outlived its namespace";
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// Runs `body` in a child with a mount namespace of its own (the host's
// mounts never change) after bind-mounting each `from` onto its `to`; gives
// what `body` said, or "skip: REASON" where mounting is not allowed.
std::string with_mounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                        const std::function<std::string()>& body) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "skip: no pipe";
  const pid_t child = fork();
  if (child < 0) return "skip: no fork";
  if (child == 0) {
    close(pipefd[0]);
    auto report = [&](const std::string& text) {
      (void)!write(pipefd[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      report(std::string("skip: ") + std::strerror(errno));
    for (const auto& [from, to] : mounts)
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        report(std::string("skip: ") + std::strerror(errno));
    std::string said;
    try {
      said = body();
    } catch (const std::exception& e) {
      said = std::string("error: ") + e.what();
    }
    report(said);
  }
  close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return said;
}

// A final name whose file is no longer the one seen at set-up, and that
// cannot be renamed onto (a file bind-mounted there meanwhile), is not
// written: the file there keeps its bytes, the finished file is kept and
// the report says why.
TEST_F(OutputFiles, ChangedFinalNameIsNotWritten) {
  put(at("host.txt"), "someone else's");
  put(at("o.txt"), "earlier");
  const std::string said = with_mounts({}, [&]() -> std::string {
    outputs::claim(at("o.txt"));
    write_output(at("o.txt"), "new");
    if (mount(at("host.txt").c_str(), at("o.txt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: ") + std::strerror(errno);
    outputs::commit_all();
    return "committed: " + contents(at("o.txt"));
  });
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot bind-mount here: " << said.substr(6);
  EXPECT_NE(said.find("Not replaced: " + at("o.txt") +
                      " (something else was put at this name during the run; finished file kept as "),
            std::string::npos)
      << said;
  EXPECT_EQ(contents(at("host.txt")), "someone else's");
  EXPECT_EQ(contents(at("o.txt")), "earlier");
  const std::vector<std::string> kept = temporaries(dir_.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(contents(at(kept[0])), "new");
}

}  // namespace
