/*
 * Checks BamIndex on small indexes filled by hand: bins, linear and noCoor are set directly, then
 * read back through query, getNoCoorOffset, readCount and compare. The round trip test saves such
 * an index to a temporary folder and loads it again, which also exercises the choice of index file
 * name and the failure paths. The last test covers the contig length limit that the index format
 * sets on a header.
 */
#include "readdata/bam/bam_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "readdata/bam/bam_record.h"
#include "test_tmp.h"

namespace {

using Chunk = BamIndex::Chunk;

TEST(BamIndex, QueryRangesAndJoins) {
  BamIndex idx("x.bam", 0, "0", 1);
  // Bin 4681 covers [0, 16384); bin 4682 the next window.
  idx.bins[0][4681] = {{10, 20}, {12, 18}, {20, 30}};
  idx.bins[0][4682] = {{100, 200}};
  // The first pair is an offset range, the second holds read counts. If query treated this bin as
  // data, (10, 200) would swallow every other chunk and the final check would see 1 chunk instead
  // of 2.
  idx.bins[0][BamIndex::kMetaBin] = {{10, 200}, {5, 1}};
  idx.linear[0] = {10, 100};
  std::vector<Chunk> out;
  // A reversed range and a negative start return 1, while the empty range 7 to 7 is valid and
  // returns 0 without chunks.
  EXPECT_EQ(1, idx.query(0, 10, 5, out));
  EXPECT_EQ(1, idx.query(-1, 0, 5, out));
  EXPECT_EQ(0, idx.query(0, 7, 7, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, idx.query(0, 0, 100, out));
  // (12, 18) lies inside (10, 20); (10, 20) and (20, 30) touch and are joined.
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ((Chunk{10, 30}), out[0]);
  out.clear();
  // The second window's linear entry (100) drops the first window's chunks.
  EXPECT_EQ(0, idx.query(0, 16384, 16400, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ((Chunk{100, 200}), out[0]);
  out.clear();
  // A reference the index does not have gives nothing.
  EXPECT_EQ(0, idx.query(3, 0, 100, out));
  EXPECT_TRUE(out.empty());
  // Through the interface.
  BamIndex::IndexQueryResult res;
  EXPECT_EQ(0, static_cast<BamIndexBase&>(idx).query(0, 0, 100000, &res));
  EXPECT_EQ(2u, res.chunks.size());
}

TEST(BamIndex, LinearZeroUsesNearestNonZeroBelow) {
  BamIndex idx("x.bam", 0, "0", 1);
  idx.bins[0][4681] = {{50, 60}};
  idx.bins[0][4684] = {{300, 400}};
  idx.linear[0] = {50, 0, 0, 300};
  std::vector<Chunk> out;
  // Window 2 holds 0: the entry of window 0 (50) is the bound, so (20, 40)
  // goes and (50, 60) stays.
  idx.bins[0][0] = {{20, 40}, {50, 60}};
  // The region 32768 to 32778 belongs to bin 4683, which is absent, so only bin 0, spanning the
  // whole coordinate range, offers chunks.
  idx.query(0, 2 * 16384, 2 * 16384 + 10, out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ((Chunk{50, 60}), out[0]);
}

TEST(BamIndex, SaveLoadRoundTripAndNames) {
  qv_test::ScopedTempDir tmp("bam_index_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  BamIndex idx(dir + "/a.bai", 0, "0", 2);
  idx.bins[0][4681] = {{1 << 16, 5 << 16}};
  // 7 and 2 are read counts, so readCount gives 7 + 2 + noCoor 3 = 12 after loading.
  idx.bins[0][BamIndex::kMetaBin] = {{1 << 16, 5 << 16}, {7, 2}};
  idx.linear[0] = {1 << 16};
  idx.noCoor = 3;
  idx.save(dir + "/a.bai");
  // "a.bam" has no "a.bam.bai": the ".bam" ending is replaced.
  BamIndex loaded(dir + "/a.bam", 0, "0");
  loaded.load(dir + "/a.bam");
  EXPECT_EQ(2, loaded.nRef);
  EXPECT_EQ(12u, loaded.readCount());
  EXPECT_TRUE(idx.compare(loaded, stderr));
  // With a meta bin the end of its range, 5 << 16, is the exact answer; passing true gives the
  // range's start, marked inexact.
  auto [off, exact] = loaded.getNoCoorOffset(false);
  EXPECT_EQ(5 << 16, off);
  EXPECT_TRUE(exact);
  auto [off2, exact2] = loaded.getNoCoorOffset(true);
  EXPECT_EQ(1 << 16, off2);
  EXPECT_FALSE(exact2);

  // A file ending right after the last linear index: noCoor 0.
  {
    std::ifstream in(dir + "/a.bai", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The last 8 bytes hold noCoor, so without them the count falls from 12 to 7 + 2 = 9.
    std::ofstream(dir + "/b.bam.bai", std::ios::binary) << bytes.substr(0, bytes.size() - 8);
  }
  BamIndex shortIdx(dir + "/b.bam", 0, "0");
  shortIdx.load(dir + "/b.bam");
  EXPECT_EQ(0u, shortIdx.noCoor);
  EXPECT_EQ(9u, shortIdx.readCount());

  // Shifted offsets compare equal; a changed count does not.
  BamIndex shifted(dir + "/c.bai", 0, "0", 2);
  shifted.bins = idx.bins;
  shifted.linear = idx.linear;
  shifted.noCoor = 3;
  // The meta bin is left alone because adding an offset to its second pair would change read
  // counts.
  for (auto& [bin, chunks] : shifted.bins[0])
    if (bin != BamIndex::kMetaBin)
      for (auto& c : chunks) c.begin += 1 << 16, c.end += 1 << 16;
  shifted.linear[0][0] += 1 << 16;
  EXPECT_TRUE(idx.compare(shifted, stderr));
  shifted.noCoor = 4;
  EXPECT_FALSE(idx.compare(shifted, stderr));

  // No index at all.
  BamIndex missing(dir + "/none.bam", 0, "0");
  try {
    missing.load(dir + "/none.bam");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "Failed to write load index file"));
    EXPECT_NE(nullptr, strstr(e.what(), "none.bai"));
  }
  // A hostile reference count in a short file fails without allocating it.
  {
    std::ofstream f(dir + "/h.bam.bai", std::ios::binary);
    f.write("BAI\1", 4);
    // The file ends right after this count. The test demands a std::runtime_error, which
    // std::bad_alloc is not, so a failed huge allocation would not pass.
    int32_t n = 0x7fffffff;
    f.write(reinterpret_cast<char*>(&n), 4);
  }
  BamIndex hostile(dir + "/h.bam", 0, "0");
  EXPECT_THROW(hostile.load(dir + "/h.bam"), std::runtime_error);
}

TEST(BamIndex, NoCoorOffsetWithoutMetaBins) {
  BamIndex idx("x.bam", 0, "0", 3);
  EXPECT_EQ((std::pair<int64_t, bool>(-1, true)), idx.getNoCoorOffset(false));
  idx.bins[1][4681] = {{10, 20}, {30, 40}};
  idx.bins[1][4682] = {{50, 70}};
  // Without a meta bin the largest chunk end, 70, serves as an estimate and is flagged inexact;
  // passing true gives the largest chunk start, 50.
  auto [off, exact] = idx.getNoCoorOffset(false);
  EXPECT_EQ(70, off);
  EXPECT_FALSE(exact);
  EXPECT_EQ(50, idx.getNoCoorOffset(true).first);
  EXPECT_EQ(0u, idx.readCount());
}

TEST(BamIndex, CheckContigLengths) {
  EXPECT_TRUE(checkContigLengths(nullptr));
  char* names[] = {const_cast<char*>("chr1"), const_cast<char*>("big")};
  // 536870912 is 2^29, one more than the longest contig accepted.
  uint32_t lens[] = {1000, 536870912};
  BamHeader h{};
  h.targetCount = 2;
  h.targetNames = names;
  h.targetLengths = lens;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(checkContigLengths(&h));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Contig big length 536870912 is out of range for bam index"));
  lens[1] = 536870911;
  EXPECT_TRUE(checkContigLengths(&h));
}

}  // namespace
