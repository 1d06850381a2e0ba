/*
 * Tests GQ blocks from the parsing of the band list down to the lists that hold a block's data.
 * The line format is tested on in-memory streams: a block is written, its text is compared with a
 * fixed line, and that line is read back into another block. exampleBlock and kExampleLine are two
 * forms of the same data and must be changed together. Several tests read into a block that is
 * already filled, so that leftovers from earlier use would show. The randomized tests compare
 * against plain models or sizes and use fixed seeds, so a failure can be repeated.
 */
#include "readdata/vcf/gq_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_mem_handle.h"

namespace {

TEST(GQBands, Parse) {
  std::vector<int32_t> bands;
  // A stop is exclusive and a step defaults to 1: 1-60 gives 1 to 59, 60-99/10 gives 60, 70, 80
  // and 90, then comes 99, and the parser adds the top value 2147483647. That makes 59 + 4 + 1 + 1
  // = 65.
  ASSERT_TRUE(parseGQBands(bands, "1-60,60-99/10,99"));
  ASSERT_EQ(bands.size(), 65u);
  for (int i = 0; i < 59; ++i) EXPECT_EQ(bands[i], i + 1);
  EXPECT_EQ(std::vector<int32_t>(bands.begin() + 59, bands.end()),
            (std::vector<int32_t>{60, 70, 80, 90, 99, 2147483647}));

  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> bands;
  } cases[] = {
      {"10-30/10", true, {10, 20, 2147483647}},
      {"5", true, {5, 2147483647}},
      {"1,3,7-9", true, {1, 3, 7, 8, 2147483647}},
      {"0-10", false, {}},                // first start must be at least 1
      {"1-10,5-20", false, {}},           // 5 is not above 9
      {"", false, {}},
      {"1-10,", false, {}},               // empty item
      {"10-5", false, {}},                // start >= stop
      {"1-10/0", false, {}},              // step <= 0
      {"1-10/-2", false, {}},
      {"abc", false, {}},
      {"5x", false, {}},                  // trailing text
      {"1-2147483647", false, {}},        // billions of bands
      {"2147483646", true, {2147483646, 2147483647}},
      {"2147483647", false, {}},          // the top value itself
      {"2147483646-2147483648", false, {}},
  };
  for (const Case& c : cases) {
    // The same vector serves all cases, so a successful parse must replace what the case before
    // left. After a refusal its content is not checked.
    bool ok = parseGQBands(bands, c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bands, c.bands) << c.text;
    }
  }
  // A null text is accepted and gives just the top value, unlike the empty string, which is
  // refused above.
  ASSERT_TRUE(parseGQBands(bands, nullptr));
  EXPECT_EQ(bands, std::vector<int32_t>{2147483647});
}

// The fields are length, low and high GQ, contig, first position counted from 1, bases, DP runs,
// GQ runs and PL. The number after a base counts its extra copies, so A1CG1 is AACGG, while 10x2
// in the DP and GQ lists means two entries of 10 in total.
const char kExampleLine[] = "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x3\t25x3+26x2\t0,30,450\n";

GQBlock exampleBlock() {
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  // Counted from 0 with an exclusive end: 99 to 104 is written as length 5 at position 100, and
  // the three lists hold five entries each.
  b.begin = 99;
  b.end = 104;
  b.bases = {'A', 'A', 'C', 'G', 'G'};
  b.dp = {10, 10, 12, 12, 12};
  b.gq = {25, 25, 25, 26, 26};
  b.minPL = {0, 30, 450};
  return b;
}

TEST(FGQBLine, WriteReadRoundTrip) {
  MemIOHandle out;
  ASSERT_TRUE(exampleBlock().write(&out, "chr1"));
  EXPECT_EQ(out.data(), kExampleLine);

  // The text after the block line shows that reading stops right behind the newline, which the
  // position check below confirms, so the next reader starts at "next".
  MemIOHandle in(std::string(kExampleLine) + "next\n");
  GQBlock b;
  char contig[1024];
  ASSERT_TRUE(b.read(&in, contig, sizeof contig));
  EXPECT_STREQ(contig, "chr1");
  GQBlock e = exampleBlock();
  EXPECT_EQ(b.gqLow, e.gqLow);
  EXPECT_EQ(b.gqHigh, e.gqHigh);
  EXPECT_EQ(b.begin, e.begin);
  EXPECT_EQ(b.end, e.end);
  EXPECT_EQ(b.bases, e.bases);
  EXPECT_EQ(b.dp, e.dp);
  EXPECT_EQ(b.gq, e.gq);
  EXPECT_EQ(b.minPL, e.minPL);
  EXPECT_EQ(in.position(), static_cast<int64_t>(strlen(kExampleLine)));

  MemIOHandle again;
  ASSERT_TRUE(b.write(&again, contig));
  EXPECT_EQ(again.data(), kExampleLine);
}

TEST(FGQBLine, InvertedAndEmptyLists) {
  GQBlock b;
  // An end below the begin is a legal state: the length is written as 150 - 200 = -50 and the
  // position as 201, and reading restores both ends from them.
  b.begin = 200;
  b.end = 150;
  MemIOHandle out;
  ASSERT_TRUE(b.write(&out, "chrX"));
  EXPECT_EQ(out.data(), "#FGQB\t-50\t-1\t-1\tchrX\t201\t\t\t\t\n");
  MemIOHandle in(out.data());
  // Starts filled, so the empty fields of the line must clear all four lists.
  GQBlock r = exampleBlock();
  char contig[64];
  ASSERT_TRUE(r.read(&in, contig, sizeof contig));
  EXPECT_EQ(r.begin, 200u);
  EXPECT_EQ(r.end, 150u);
  EXPECT_TRUE(r.bases.empty() && r.dp.empty() && r.gq.empty() && r.minPL.empty());
}

// A block kept in memory packed comes back whole in every state a block can
// be in, several blocks packed back to back included.
TEST(PackedBlock, UnpacksToTheSameBlock) {
  std::vector<GQBlock> blocks;
  blocks.push_back(exampleBlock());
  blocks.push_back(GQBlock());  // no band, empty
  GQBlock unset;
  // The largest 32-bit value at both ends: the block is empty, but its position must survive
  // packing.
  unset.begin = unset.end = 4294967295u;
  blocks.push_back(unset);
  GQBlock inverted;
  inverted.begin = 200;
  inverted.end = 150;
  // Above the signed 32-bit range, so a signed detour in packing would show.
  inverted.bound = 4000000000u;
  blocks.push_back(inverted);
  GQBlock wide = exampleBlock();
  wide.bases = {'A', '*', 'c', 'n', 'X'};
  // The smallest int is spelled as a subtraction because 2147483648 alone does not fit an int.
  wide.dp = {0, -1, 2147483647, -2147483647 - 1, 0};
  wide.gq = {99, 0, 99, 0, 99};
  wide.minPL = {0, 2147483647, -2147483647 - 1};
  wide.gqHigh = 2147483647;
  blocks.push_back(wide);
  GQBlock longRuns;
  longRuns.begin = 1000;
  longRuns.end = 301000;
  longRuns.bases.assign(300000, 'G');
  longRuns.dp.assign(300000, 31);
  // The last entry differs, so the GQ list has a long run followed by a run of one.
  longRuns.gq.assign(299999, 60);
  longRuns.gq.push_back(61);
  blocks.push_back(longRuns);

  std::string packed;
  // pack appends to the string, which puts the blocks back to back without anything between them.
  for (const GQBlock& b : blocks) b.pack(packed);
  EXPECT_LT(packed.size(), 301000u + 200u);  // runs cost bytes per run, bases one each
  const char* p = packed.data();
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The target holds other data and a bound of 7, so a field that unpack leaves alone would fail
    // the comparison.
    GQBlock r = exampleBlock();
    r.bound = 7;
    // unpack moves p past the block it has read, so blocks must be taken in the order they were
    // packed; at the end p must stand exactly behind the last byte.
    r.unpack(p);
    const GQBlock& e = blocks[i];
    EXPECT_EQ(r.gqLow, e.gqLow) << i;
    EXPECT_EQ(r.gqHigh, e.gqHigh) << i;
    EXPECT_EQ(r.begin, e.begin) << i;
    EXPECT_EQ(r.end, e.end) << i;
    EXPECT_EQ(r.bound, e.bound) << i;
    EXPECT_EQ(r.minPL, e.minPL) << i;
    EXPECT_EQ(r.gq, e.gq) << i;
    EXPECT_EQ(r.dp, e.dp) << i;
    EXPECT_EQ(r.bases, e.bases) << i;
  }
  EXPECT_EQ(p, packed.data() + packed.size());
}

// A line with another tag is not an error: read returns true, leaves the contig empty and puts the
// stream back, so the caller can read the line as something else. Tags shorter or longer than
// #FGQB count as other lines, and so does an empty stream.
TEST(FGQBLine, NotABlockLineLeavesStream) {
  for (const char* text : {"chr1\t100\t.\tA\n", "#FGQ\n", "#FGQBX\t1\n", "#CHROM\tPOS\n", ""}) {
    MemIOHandle in(text);
    in.seek(0, SEEK_SET);
    GQBlock b = exampleBlock();
    char contig[16] = "junk";
    ASSERT_TRUE(b.read(&in, contig, sizeof contig)) << text;
    EXPECT_EQ(in.position(), 0) << text;
    EXPECT_STREQ(contig, "");
    EXPECT_EQ(b.gqLow, -1);
    EXPECT_EQ(b.gqHigh, -1);
    EXPECT_EQ(b.begin, b.end);
    EXPECT_TRUE(b.bases.empty() && b.dp.empty() && b.gq.empty() && b.minPL.empty());
  }
}

// These lines do carry the block tag, so read must return false instead of treating them as other
// lines. In the wrapping case position 2 becomes begin 1, and 1 - 5 would put the end at -4.
TEST(FGQBLine, MalformedLines) {
  const char* bad[] = {
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x2\t25x3+26x2\t0,30,450\n",    // DP short
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x4\t25x3+26x2\t0,30,450\n",    // DP long
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x3\t25x3+26x2\t0,30,450\tX\n", // after PL
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x3\t25x3+26x2\t0,30,450",      // no newline
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG\t10x2+12x3\t25x3+26x2\t0\n",           // bases short
      "#FGQB\t5\t20\t30\tchr1\t100\tA9\t10x2+12x3\t25x3+26x2\t0\n",             // bases long
      "#FGQB\t5\t20\t30\tchr1\t100\tA1CG1\t10x2+12x3\t25x3+26x2",               // stream ends
      "#FGQB\tfive\t20\t30\tchr1\t100\tA4\t10x5\t25x5\t0\n",
      "#FGQB\t5\t20\t30\tchr1",
      "#FGQB\t5\t20\t30\tchr1\t0\tA4\t10x5\t25x5\t0\n",                         // begin 0
      "#FGQB\t5\t20\t30\tchr1\t100\tA4\t10x0\t25x5\t0\n",                       // empty run
      "#FGQB\t2000000000\t20\t30\tchr1\t100\tA\t1\t1\t0\n",                     // hostile length
      "#FGQB\t-5\t20\t30\tchr1\t2\t\t\t\t\n",                                   // wraps below 0
      "#FGQB\t1\t20\t30\tchr1\t4294967296\tA\t1\t1\t0\n",                       // begin > 32 bits
  };
  for (const char* text : bad) {
    MemIOHandle in(text);
    GQBlock b;
    char contig[1024];
    EXPECT_FALSE(b.read(&in, contig, sizeof contig)) << text;
  }
  // A contig name that does not fit the caller's buffer.
  MemIOHandle in(kExampleLine);
  GQBlock b;
  // "chr1" needs five bytes with its terminator.
  char small[4];
  EXPECT_FALSE(b.read(&in, small, sizeof small));
}

// readInt has to read one character too many to find the end of a number and hands it back in
// look, or -1 at the end of the stream. Setting look to 0 before a call makes it start from the
// stream. Without digits the result is 0, so a caller has to inspect look to tell that from a real
// zero.
TEST(FGQBLine, ReadIntLookAhead) {
  MemIOHandle in("-12x+7,42");
  int32_t look = 0;
  EXPECT_EQ(readInt(&in, look), -12);
  EXPECT_EQ(look, 'x');
  look = 0;
  EXPECT_EQ(readInt(&in, look), 7);
  EXPECT_EQ(look, ',');
  look = 0;
  EXPECT_EQ(readInt(&in, look), 42);
  EXPECT_EQ(look, -1);
  MemIOHandle none("abc");
  look = 0;
  EXPECT_EQ(readInt(&none, look), 0);
  EXPECT_EQ(look, 'a');
}

}  // namespace

namespace {

// Mutated block lines never read out of bounds, and a line that reads as a
// block always has lists matching its extent.
TEST(FGQBLine, MutatedLinesStayConsistent) {
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps by definition, so the sequence is the same on any platform.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const std::string base = kExampleLine;
  const char alphabet[] = "#FGQB\t\n+-x,0123456789ACGT";
  for (int round = 0; round < 20000; ++round) {
    std::string line = base;
    int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      size_t at = next() % line.size();
      switch (next() % 3) {
        // The size less one leaves out the string's terminating zero.
        case 0: line[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: line.erase(at, 1 + next() % 3); break;
        default: line.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
      }
      // An erase can remove everything, and the next edit takes a remainder by the line's size,
      // which must not be 0.
      if (line.empty()) line = "#";
    }
    MemIOHandle in(line);
    GQBlock b;
    char contig[32];
    // Success alone is not enough: a line whose tag was damaged also returns true, but with an
    // empty contig.
    if (b.read(&in, contig, sizeof contig) && contig[0]) {
      size_t n = b.begin < b.end ? b.end - b.begin : 0;
      ASSERT_EQ(b.bases.size(), n) << line;
      ASSERT_EQ(b.dp.size(), n) << line;
      ASSERT_EQ(b.gq.size(), n) << line;
    }
  }
}

// The compact lists against plain vectors under the edits blocks make:
// appends of runs, cuts at either end, joins with a skip.
TEST(BlockLists, MatchPlainVectors) {
  uint64_t state = 7;
  auto next = [&]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return uint32_t(state >> 33);
  };
  const int32_t values[] = {0, 1, -1, 99, 30, INT32_MAX, INT32_MIN, 127, 128, -65};
  const char bases[] = "ACGTNacgtnRYKMSWX*";  // the last two widen the list
  for (int round = 0; round < 300; ++round) {
    // ints is checked against model and packed against text. The edits keep all four at the same
    // length, so one cut position serves them all; the "other" set only grows and supplies the
    // joins.
    RunLengthInts ints, other;
    std::vector<int32_t> model, otherModel;
    PackedBases packed, otherPacked;
    std::string text, otherText;
    const bool wide = round % 3 == 0;
    for (int op = 0; op < 40; ++op) {
      // n can be 0, so appending an empty run is covered, and `at` can equal the size, which cuts
      // nothing on resize and everything on eraseFront.
      const size_t n = next() % 5, at = model.empty() ? 0 : next() % (model.size() + 1);
      const int32_t v = values[next() % 10];
      // The first 16 letters leave out X and *, so two rounds in three stay within the packed
      // alphabet.
      const char c = bases[next() % (wide ? 18 : 16)];
      switch (next() % 6) {
        case 0: case 1:
          ints.push_back(v, n);
          model.insert(model.end(), n, v);
          packed.push_back(c, n);
          text.append(n, c);
          other.push_back(v);
          otherModel.push_back(v);
          otherPacked.push_back(c);
          otherText += c;
          break;
        case 2:
          ints.resize(at);
          model.resize(at);
          packed.resize(at);
          text.resize(at, 'N');
          break;
        case 3:
          ints.eraseFront(at);
          model.erase(model.begin(), model.begin() + std::min(at, model.size()));
          packed.eraseFront(at);
          text.erase(0, std::min(at, text.size()));
          break;
        case 4: {
          // Can be one past the list's size, where the join must add nothing.
          const size_t skip = next() % (otherModel.size() + 2);
          ints.append(other, skip);
          if (skip < otherModel.size()) model.insert(model.end(), otherModel.begin() + long(skip), otherModel.end());
          packed.append(otherPacked, skip);
          if (skip < otherText.size()) text += otherText.substr(skip);
          break;
        }
        default:
          // Source and target are the same list here, so append must cope with growing what it
          // reads from. The model copies its tail first, because a vector may not insert a range
          // of its own elements.
          ints.append(ints, at);
          if (at < model.size()) {
            const std::vector<int32_t> tail(model.begin() + long(at), model.end());
            model.insert(model.end(), tail.begin(), tail.end());
          }
          packed.append(packed, at);
          if (at < text.size()) text += text.substr(at);
          break;
      }
      ASSERT_EQ(ints.values(), model) << round << " " << op;
      ASSERT_EQ(ints.size(), model.size());
      ASSERT_EQ(packed.str(), text) << round << " " << op;
      if (!model.empty()) {
        ASSERT_EQ(ints.front(), model.front());
      }
      if (!text.empty()) {
        ASSERT_EQ(packed.front(), text.front());
      }
      // Runs stay maximal, so equal contents compare equal however built.
      ASSERT_TRUE(ints == RunLengthInts(model));
      PackedBases rebuilt;
      for (char b : text) rebuilt.push_back(b);
      ASSERT_TRUE(packed == rebuilt);
    }
  }
}

TEST(BlockLists, MemoryFollowsRuns) {
  RunLengthInts depths;
  depths.push_back(30, 16000000);
  depths.push_back(31, 16000000);
  // Two runs stand for 32 million values; the limit fails if memory grows with the values instead.
  EXPECT_LT(depths.memoryBytes(), 64u);
  EXPECT_EQ(depths.size(), 32000000u);
  PackedBases bases;
  for (int i = 0; i < 100000; ++i) bases.push_back("ACGT"[i * 7 % 4]);
  // Two bases share a byte, so 100000 need 50000 bytes, and the factor of 2 leaves room for spare
  // capacity.
  EXPECT_LE(bases.memoryBytes(), 2 * 50000u);
  bases.push_back('X');  // outside the packed alphabet: one byte each
  EXPECT_EQ(bases[100000], 'X');
  // Bases stored before the change must keep their value: 99999 * 7 % 4 is 1, which is C.
  EXPECT_EQ(bases[99999], "ACGT"[99999 * 7 % 4]);
}

}  // namespace
