// Index outputs of CRAM writers: ".crai" lines, BAI virtual offsets of
// slices, index names, and a ".bai" made from a ".crai".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "readdata/bam/bam_index.h"
#include "readdata/cram/cram_index_helper.h"
#include "cram_test_util.h"

namespace fs = std::filesystem;

namespace {

// Writes index files into a scratch directory and checks them from the reader's side: the .crai as
// text, the .bai by loading it into BamIndex and querying it. Slices go in through add, and the
// indexes are read only after the helper is closed and destroyed. The directory name depends on
// the process id alone, so tests of one process use the same path in turn, and each removes it
// when it ends.
struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("cram_index_helper_test." + std::to_string(getpid()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

TEST(CramIndexHelper, CraiLinesAndSliceOffsets) {
  TempDir t;
  const std::string cram = t.path("o.cram");
  {
    CramIndexHelper h(cram.c_str(), 2, nullptr);
    // The second field is a zero-based start, which the .crai line shows one higher: 99 becomes
    // 100. The other fields are written unchanged.
    h.add({0, 99, 200, 1000, 50, 400});    // two slices of one container
    h.add({0, 20000, 100, 1000, 450, 300});
    h.add({1, 0, 80, 2000, 60, 100});      // a new container
    h.close();
  }
  EXPECT_EQ(cram_test::read_gzip(cram + ".crai"),
            "0\t100\t200\t1000\t50\t400\n0\t20001\t100\t1000\t450\t300\n1\t1\t80\t2000\t60\t100\n");
  BamIndex bai(cram, 0, "0");
  ASSERT_EQ(bai.load(cram), 0);
  std::vector<BamIndex::Chunk> chunks;
  bai.query(0, 0, 1000, chunks);
  ASSERT_FALSE(chunks.empty());
  // A slice's virtual offset is its container's offset shifted left by 16 plus its number within
  // the container. The number starts again at 0 when the container offset changes, as for the
  // slice at 2000.
  EXPECT_EQ(chunks.front().begin, (uint64_t(1000) << 16) + 0);
  chunks.clear();
  // 20000 lies beyond the first 16384-base window of a BAI, so the first slice's chunk stays out
  // of this result.
  bai.query(0, 20000, 20050, chunks);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().begin, (uint64_t(1000) << 16) + 1);  // the container's second slice
  chunks.clear();
  bai.query(1, 0, 10, chunks);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().begin, uint64_t(2000) << 16);
}

TEST(CramIndexHelper, PositionsBeyondTheBaiRangeStillWriteTheCrai) {
  TempDir t;
  const std::string cram = t.path("far.cram");
  testing::internal::CaptureStderr();
  {
    CramIndexHelper h(cram.c_str(), 1, nullptr);
    // A BAI covers positions below 2^29 = 536870912. This start exceeds that, so only the .bai is
    // dropped, with a message.
    h.add({0, 600000000, 100, 1000, 50, 400});
    h.close();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Read alignments are out of range for bam index. Skip generating " + cram + ".bai"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(cram + ".bai"));
  EXPECT_EQ(cram_test::read_gzip(cram + ".crai"), "0\t600000001\t100\t1000\t50\t400\n");
}

TEST(CramIndexHelper, IndexNames) {
  TempDir t;
  const std::string cram = t.path("n.cram");
  {
    // The third argument selects the outputs by suffix: a .crai or .bai name yields just that
    // index, an empty string neither, and null both beside the CRAM.
    CramIndexHelper only_crai(cram.c_str(), 1, t.path("x.crai").c_str());
    EXPECT_EQ(only_crai.craiPath, t.path("x.crai"));
    EXPECT_TRUE(only_crai.baiPath.empty());
    CramIndexHelper only_bai(cram.c_str(), 1, t.path("x.bai").c_str());
    EXPECT_TRUE(only_bai.craiPath.empty());
    CramIndexHelper none(cram.c_str(), 1, "");
    EXPECT_TRUE(none.craiPath.empty() && none.baiPath.empty());
  }
  // No slice was added and close was not called, yet both files exist once the helpers are
  // destroyed.
  EXPECT_TRUE(fs::exists(t.path("x.crai")));
  EXPECT_TRUE(fs::exists(t.path("x.bai")));
  EXPECT_FALSE(fs::exists(cram + ".crai"));
  EXPECT_THROW(CramIndexHelper(cram.c_str(), 1, "x.idx"), std::invalid_argument);
}

TEST(CramIndexHelper, BaiFromCrai) {
  TempDir t;
  const std::string crai = t.path("c.cram.crai");
  {
    FILE* f = fopen(crai.c_str(), "w");
    // The malformed third line must be skipped without ending the conversion. The query on
    // reference 1 proves it, because that slice comes after the bad line.
    fputs("0\t100\t200\t1000\t50\t400\n0\t251\t100\t1000\t450\t300\nbad line\n1\t1\t80\t2000\t60\t100\n", f);
    fclose(f);
  }
  convertCraiToBai(crai.c_str(), t.path("c.cram.bai").c_str(), 2);
  BamIndex bai(t.path("c.cram"), 0, "0");
  ASSERT_EQ(bai.load(t.path("c.cram")), 0);
  std::vector<BamIndex::Chunk> chunks;
  // The .crai start of 1 is position 0 here, so a query from 0 reaches the slice.
  bai.query(1, 0, 10, chunks);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().begin, uint64_t(2000) << 16);
  EXPECT_THROW(convertCraiToBai(t.path("missing.crai").c_str(), t.path("m.bai").c_str(), 1), std::runtime_error);
}

}  // namespace
