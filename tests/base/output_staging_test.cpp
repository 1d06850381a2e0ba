#include "base/output_staging.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cleanup_registry.h"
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
  FILE* f = cleanup::open_stream(path, "w");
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

class OutputStaging : public ::testing::Test {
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
TEST_F(OutputStaging, FinalNamesChangeOnlyAtCommit) {
  put(at("o.bam"), "old data");
  put(at("o.bam.bai"), "old index");
  outputs::check_and_stage(at("o.bam"));
  outputs::check_and_stage(at("o.bam.bai"));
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
TEST_F(OutputStaging, OldIndexGoesWithReplacedData) {
  put(at("o.vcf.gz"), "old data");
  put(at("o.vcf.gz.tbi"), "old index");
  outputs::check_and_stage(at("o.vcf.gz"));
  outputs::check_and_stage(at("o.vcf.gz.tbi"));
  write_output(at("o.vcf.gz"), "new data");
  outputs::commit_all();
  EXPECT_EQ(contents(at("o.vcf.gz")), "new data");
  EXPECT_EQ(contents(at("o.vcf.gz.tbi")), "<absent>");
}

// A failing run removes what it wrote and nothing else; a writer's own
// removal of its output (by the output's name) removes only the temporary.
TEST_F(OutputStaging, FailureLeavesEarlierResults) {
  put(at("a.txt"), "earlier a");
  outputs::check_and_stage(at("a.txt"));
  outputs::check_and_stage(at("b.txt"));
  write_output(at("a.txt"), "half");
  write_output(at("b.txt"), "half");
  cleanup::remove(at("b.txt"));
  EXPECT_EQ(contents(at("b.txt")), "<absent>");
  cleanup::remove_all();
  EXPECT_EQ(contents(at("a.txt")), "earlier a");
  EXPECT_EQ(contents(at("b.txt")), "<absent>");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// A file written aside and published becomes the output's temporary.
TEST_F(OutputStaging, PublishedFileWaitsForCommit) {
  put(at("t.txt"), "earlier");
  outputs::check_and_stage(at("t.txt"));
  std::string temp;
  const int fd = outputs::make_temp_beside(at("t.txt"), temp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "table", 5), 5);
  close(fd);
  ASSERT_TRUE(outputs::publish(temp, at("t.txt")));
  EXPECT_EQ(contents(at("t.txt")), "earlier");
  outputs::commit_all();
  EXPECT_EQ(contents(at("t.txt")), "table");
  struct stat st;
  ASSERT_EQ(stat(at("t.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u) << "a published output keeps the usual permissions";
}

// Outputs that are not regular files are written in place, with no index.
TEST_F(OutputStaging, DevicesAreWrittenInPlace) {
  outputs::check_and_stage("/dev/null");
  outputs::check_and_stage("/dev/null.bai");
  EXPECT_FALSE(outputs::is_staged("/dev/null"));
  EXPECT_FALSE(outputs::is_staged("/dev/null.bai"));
  EXPECT_EQ(outputs::for_writing("/dev/null"), "/dev/null");
  EXPECT_TRUE(outputs::in_place("-"));
  EXPECT_TRUE(outputs::in_place("/dev/stdout"));
  EXPECT_FALSE(outputs::in_place(at("new.txt")));
}

// The intermediates of an output written in place go to the system's
// temporary folder: $TMPDIR when set and not empty, else /tmp.
TEST_F(OutputStaging, SystemTempDirFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  setenv("TMPDIR", dir_.path().c_str(), 1);
  EXPECT_EQ(outputs::system_temp_dir(), dir_.path());
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(outputs::system_temp_dir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(outputs::system_temp_dir(), "/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// Set-up refusals: the known message first, then the path and the reason.
TEST_F(OutputStaging, RefusesWhatCannotBeWritten) {
  put(at("afile"), "x");
  mkdir(at("adir").c_str(), 0755);
  const struct {
    std::string path, reason;
  } cases[] = {
      {at("adir"), std::strerror(EISDIR)},
      {at("afile/o.txt"), std::strerror(ENOTDIR)},
      {at("missing/o.txt"), std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    try {
      outputs::check_and_stage(c.path, "Algo: Failed to open output file " + c.path);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Algo: Failed to open output file " + c.path + "\n", 0), 0u) << text;
      EXPECT_NE(text.find("cannot write output " + c.path), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_FALSE(outputs::is_staged(c.path));
  }
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

}  // namespace
