/*
 * Checks how VCFLine splits one text line into columns and how VCFFieldIterator walks its INFO
 * entries or one sample's FORMAT values. The line works inside the caller's buffer and its columns
 * point there, so the tests keep a writable string alive while using it. Columns and walks are
 * read after a successful parse; sample -1 selects INFO, and an index of -1 marks the end of a
 * walk. The last test feeds in random lines to check the bounds.
 */
#include "readdata/vcf/vcf_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields walk(const VCFLine& line, int sample) {
  Fields f;
  for (VCFFieldIterator it(line, sample); it.index != -1; it.next())
    f.emplace_back(std::string(it.key, it.keyLength), std::string(it.value, it.valueLength));
  return f;
}

TEST(VCFLine, PositionEndAndColumns) {
  struct Case {
    const char* text;
    int result;
    // pos is zero-based and end is pos plus the REF length, as in 99 + 3 = 102 for ACG, unless
    // INFO has a usable END. Without REF, end stays at pos. 4294967296 fails because it is one
    // more than 32 bits can hold.
    uint32_t pos, end;
  } cases[] = {
      {"chr1\t100\t.\tA\tC\t.\t.\tCIEND=5;END=900", 0, 99, 900},
      {"chr1\t100\t.\tACG\tC\t.\t.\t.", 0, 99, 102},
      {"chr1\t100\t.\tA\tC\t.\t.\tCIEND=5", 0, 99, 100},   // CIEND is not END
      {"chr1\t100\t.\tA\tC\t.\t.\tEND=.", 0, 99, 100},     // missing value
      {"chr1\t100\t.\tA\tC\t.\t.\tEND=12x", -1, 99, 0},
      {"chr1\t100", -1, 0, 0},
      {"chr1", -1, 0, 0},
      {"chr1\t100\trs7", 0, 99, 99},
      {"chr1\tabc\t.\tA", -1, 0, 0},
      {"chr1\t4294967296\t.\tA", -1, 0, 0},
      {"chr1\t0\t.\tN\t.", 0, 0, 1},                        // telomere: kept at 0
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    VCFLine line;
    EXPECT_EQ(line.parse(text.data()), c.result) << c.text;
    if (c.result != 0) continue;
    EXPECT_EQ(line.pos, c.pos) << c.text;
    EXPECT_EQ(line.end, c.end) << c.text;
  }

  std::string text = "chr1\t100\trs7";
  VCFLine line;
  ASSERT_EQ(line.parse(text.data()), 0);
  EXPECT_STREQ(line.text, "chr1");
  EXPECT_STREQ(line.column(VCFLine::kID), "rs7");
  for (int c = VCFLine::kRef; c <= VCFLine::kSamples; ++c) {
    EXPECT_STREQ(line.column(static_cast<VCFLine::Column>(c)), "");
    // Absent columns share the offset of the final terminator, 12 here, so they read as empty
    // strings.
    EXPECT_EQ(line.offsets[c], text.size() - 0);
  }

  std::string full = "c\t5\tid\tA\tT\t9\tPASS\tDP=3\tGT:DP\t0/1:3\t1/1:4";
  ASSERT_EQ(line.parse(full.data()), 0);
  const char* expect[] = {"id", "A", "T", "9", "PASS", "DP=3", "GT:DP", "0/1:3\t1/1:4"};
  // The last column keeps its tabs, since it holds all samples together.
  for (int c = 0; c < 8; ++c) EXPECT_STREQ(line.column(static_cast<VCFLine::Column>(c)), expect[c]);
}

TEST(VCFLine, InfoWalk) {
  struct Case {
    const char* info;
    Fields fields;
  } cases[] = {
      {"DB;AF=0.5;DP=10", {{"DB", ""}, {"AF", "0.5"}, {"DP", "10"}}},
      {".", {{".", ""}}},
      {"A=1=2", {{"A", "1=2"}}},
  };
  for (const Case& c : cases) {
    // The columns behind INFO check that the walk stops at its end.
    std::string text = std::string("chr1\t1\t.\tA\tC\t.\t.\t") + c.info + "\tGT\t0/1";
    VCFLine line;
    ASSERT_EQ(line.parse(text.data()), 0);
    EXPECT_EQ(walk(line, -1), c.fields) << c.info;
  }
  std::string noInfo = "chr1\t1\t.\tA";
  VCFLine line;
  ASSERT_EQ(line.parse(noInfo.data()), 0);
  EXPECT_TRUE(walk(line, -1).empty());
  VCFFieldIterator it(line, -1);
  EXPECT_EQ(it.index, -1);
  // Advancing a finished walk leaves it finished.
  it.next();
  EXPECT_EQ(it.index, -1);
}

TEST(VCFLine, FormatWalk) {
  std::string text = "chr1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4\t1/1::9";
  VCFLine line;
  ASSERT_EQ(line.parse(text.data()), 0);
  // Keys come from FORMAT, so a value left out at the end or between colons still yields its key,
  // with empty text.
  EXPECT_EQ(walk(line, 0), (Fields{{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}));
  EXPECT_EQ(walk(line, 1), (Fields{{"GT", "1/1"}, {"AD", ""}, {"DP", "9"}}));
  EXPECT_EQ(VCFFieldIterator(line, 2).index, -1);

  std::string one = "chr1\t1\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4";
  ASSERT_EQ(line.parse(one.data()), 0);
  EXPECT_EQ(walk(line, 0), (Fields{{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}));
  EXPECT_EQ(VCFFieldIterator(line, 1).index, -1);

  // More values than keys: the walk ends with the FORMAT column.
  std::string extra = "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1:7:8";
  ASSERT_EQ(line.parse(extra.data()), 0);
  EXPECT_EQ(walk(line, 0), (Fields{{"GT", "0/1"}}));

  std::string sites = "chr1\t1\t.\tA\tC\t.\t.\t.";
  ASSERT_EQ(line.parse(sites.data()), 0);
  EXPECT_EQ(VCFFieldIterator(line, 0).index, -1);
}

}  // namespace

namespace {

// Random bytes and cut lines parse or fail cleanly, and walks stay inside the text.
TEST(VCFLine, RandomLinesStayInBounds) {
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const char alphabet[] = "\t;:=,.0123456789ACGTENDchr/";
  for (int round = 0; round < 20000; ++round) {
    std::string text(next() % 60, ' ');
    // sizeof counts the literal's terminator; leaving it out keeps zero bytes from cutting the
    // text short.
    for (char& c : text) c = alphabet[next() % (sizeof alphabet - 1)];
    VCFLine line;
    if (line.parse(text.data()) != 0) continue;
    const char* endOfText = text.data() + text.size();
    // Equality is allowed because an absent column points at the terminator.
    for (int c = 0; c < 8; ++c) ASSERT_LE(line.column(static_cast<VCFLine::Column>(c)), endOfText);
    for (int s = -1; s < 3; ++s)
      for (VCFFieldIterator it(line, s); it.index != -1; it.next()) {
        ASSERT_GE(it.keyLength, 0);
        ASSERT_GE(it.valueLength, 0);
        ASSERT_LE(it.key + it.keyLength, endOfText);
        ASSERT_LE(it.value + it.valueLength, endOfText);
      }
  }
}

}  // namespace
