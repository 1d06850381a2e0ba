/*
 * Checks how region texts, shard strings and the three kinds of interval file (BED, Picard, plain
 * strings) become 0-based half-open intervals, and what is printed when they are refused. The
 * parser tests feed one text at a time, or a comma-separated shard string, and compare contig,
 * begin and end. The list tests load or parse an IntervalList, then run steps such as sort, pad,
 * merge and split on it and read the result back. Those steps change the list in place, so each
 * test's call order is part of what it checks. Error texts are compared through captured stderr,
 * where a capture has to start before the call and ends when its text is fetched.
 */
#include "readdata/ref/interval.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include "test_tmp.h"

namespace {

// Writes `text` to the file `name` of `dir`; returns its path.
std::string write(const qv_test::ScopedTempDir& dir, const std::string& name, const std::string& text) {
  std::string p = dir.file(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is used. Binary mode keeps the bytes as given, which the
  // "\r\n" cases need.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// The end an interval gets when its text gives none, as in "chr1" or "chr1:100-".
constexpr uint32_t kEnd = Interval::kWholeEnd;

// Texts count from 1 and include their end, so only the start shifts: "100-200" is [99,200), and
// "100+50" ends at 99 + 50 = 149. "10-9" is accepted as the empty [9,9), while "10-8" is refused.
// A length that would run past 32 bits, as in 4294967295+10, gives kEnd instead of wrapping round.
// Without contig names the last ':' is the cut, so "HLA-A*01:01" reads as position 1 of
// "HLA-A*01". NO_COOR drops whatever range follows it.
TEST(Interval, Grammar) {
  struct Case {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t b, e;
  } cases[] = {
      {"chr1", true, "chr1", 0, kEnd},
      {"chr1:100", true, "chr1", 99, 100},
      {"chr1:100-200", true, "chr1", 99, 200},
      {"chr1:100+50", true, "chr1", 99, 149},
      {"chr1:100-", true, "chr1", 99, kEnd},
      {"chr1:100+", true, "chr1", 99, kEnd},
      {"chr1:", true, "chr1", 0, kEnd},
      {"chr1:10-9", true, "chr1", 9, 9},
      {"HLA-A*01:01:1-100", true, "HLA-A*01:01", 0, 100},
      {"HLA-A*01:01", true, "HLA-A*01", 0, 1},
      {"NO_COOR:5-10", true, "NO_COOR", 0, kEnd},
      {"chr1:4294967295+10", true, "chr1", 4294967294u, kEnd},
      {"chr1:0-10", false, "", 0, 0},
      {"chr1:abc", false, "", 0, 0},
      {"chr1:5x10", false, "", 0, 0},
      {"chr1:10-8", false, "", 0, 0},
      {"chr1:99999999999", false, "", 0, 0},
      {"chr1:1-10junk", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    // The literal is copied into a writable buffer, which stays alive while iv.contig is compared
    // below.
    std::string text = c.text;
    Interval iv;
    ASSERT_EQ(parseInterval(iv, text.data()), c.ok) << c.text;
    // A refused text has no interval to compare; the contig and numbers in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_STREQ(iv.contig, c.contig) << c.text;
    EXPECT_EQ(iv.begin, c.b) << c.text;
    EXPECT_EQ(iv.end, c.e) << c.text;
  }
  // toString turns the interval back into the typed form: begin 99 is printed as 100, and the end
  // stays 200.
  Interval iv{"chr2", 99, 200};
  EXPECT_EQ(iv.toString(), "chr2:100-200");
}

// Contig names of the field hold ':' (the HLA contigs of GRCh38). Read
// against the reference's names, a text names a contig whole when it can;
// "{name}" says where a name ends; a text both readings fit is refused.
TEST(Interval, ReadAgainstContigNames) {
  // "HLA-A*01:01:01:01" alone, and a pair where "HLA-B*07:02:01" is a contig
  // too, so "HLA-B*07:02:01:01" reads both ways.
  const ContigMap names = {
      {"chr1", 0}, {"HLA-A*01:01:01:01", 1}, {"HLA-B*07:02:01", 2}, {"HLA-B*07:02:01:01", 3}};
  // The rows pair up the two readings. "HLA-A*01:01:01:01" is whole because the part before its
  // last ':' is no contig here, while "HLA-B*07:02:01:01" is refused because both parts fit.
  // Adding ":7" leaves one fitting contig, so it parses as [6,7). Braces settle the name but do
  // not relax the range: "{chr1}:0-5" still fails on its start of 0.
  struct Case {
    const char* text;
    bool ok;
    const char* contig;
    uint32_t b, e;
  } cases[] = {
      {"HLA-A*01:01:01:01", true, "HLA-A*01:01:01:01", 0, kEnd},
      {"HLA-A*01:01:01:01:100-200", true, "HLA-A*01:01:01:01", 99, 200},
      {"{HLA-A*01:01:01:01}", true, "HLA-A*01:01:01:01", 0, kEnd},
      {"{HLA-A*01:01:01:01}:5-9", true, "HLA-A*01:01:01:01", 4, 9},
      {"{HLA-A*01:01:01:01}:", true, "HLA-A*01:01:01:01", 0, kEnd},
      {"{HLA-B*07:02:01}:1", true, "HLA-B*07:02:01", 0, 1},
      {"{HLA-B*07:02:01:01}", true, "HLA-B*07:02:01:01", 0, kEnd},
      {"HLA-B*07:02:01:01", false, "", 0, 0},
      {"HLA-B*07:02:01:01:7", true, "HLA-B*07:02:01:01", 6, 7},
      {"chr1:100-200", true, "chr1", 99, 200},
      {"chr1", true, "chr1", 0, kEnd},
      {"{chr1}:0-5", false, "", 0, 0},
      // A name the reference lacks is cut at its last ':' as before; the
      // contig check then names it.
      {"chrX:5-6", true, "chrX", 4, 6},
      {"NO_COOR:1", true, "NO_COOR", 0, kEnd},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    Interval iv;
    std::string why;
    // Passing the names turns on the reading against the reference. The reason for a refusal goes
    // to `why` here, whereas the readers tested further down print it to stderr.
    ASSERT_EQ(parseInterval(iv, text.data(), &names, &why), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_STREQ(iv.contig, c.contig) << c.text;
    EXPECT_EQ(iv.begin, c.b) << c.text;
    EXPECT_EQ(iv.end, c.e) << c.text;
  }
  // Without names (no reference) the text is cut at its last ':'.
  std::string text = "HLA-A*01:01:01:01";
  Interval iv;
  ASSERT_TRUE(parseInterval(iv, text.data()));
  EXPECT_STREQ(iv.contig, "HLA-A*01:01:01");

  // The refusal names both readings and the braced forms, in every reader.
  const std::string why =
      "HLA-B*07:02:01:01 is ambiguous: it names the contig HLA-B*07:02:01:01, and the range 01 of the contig "
      "HLA-B*07:02:01; write {HLA-B*07:02:01:01} for the whole contig, or {HLA-B*07:02:01}:01 for the range\n";
  IntervalMap map;
  // The first item is valid, so the message has to name the second item by itself and not the
  // whole shard string.
  std::string shard = "chr1,HLA-B*07:02:01:01";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseIntervals(shard.data(), map, &names));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string HLA-B*07:02:01:01\n" + why);
  IntervalList list;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.parse("HLA-B*07:02:01:01", &names));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string HLA-B*07:02:01:01\n" + why);
  qv_test::ScopedTempDir td;
  const std::string file = write(td, "hla.list", "HLA-A*01:01:01:01\r\n{HLA-B*07:02:01}:3-4\nHLA-B*07:02:01:01\n");
  IntervalList fromFile;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fromFile.load(file, &names));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse string HLA-B*07:02:01:01 at line 3\n" + why +
                                                        "Failed to load intervals from file " + file + "\n");
  // The same file without its ambiguous line loads, which shows that this line alone caused the
  // refusal above.
  const std::string good = write(td, "good.list", "HLA-A*01:01:01:01\r\n{HLA-B*07:02:01}:3-4\n");
  IntervalList ok;
  ASSERT_TRUE(ok.load(good, &names));
  IntervalMap m;
  ok.getIntervals(m);
  // The size is checked before the lookups, because operator[] would add a missing contig and hide
  // its absence.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["HLA-A*01:01:01:01"][0].end, kEnd);
  // The braced text "3-4" starts at 0-based 2.
  EXPECT_EQ(m["HLA-B*07:02:01"][0].begin, 2u);
}

// Several lists given together act as one.
TEST(IntervalList, AppendJoinsLists) {
  qv_test::ScopedTempDir td;
  IntervalList a, b, c;
  ASSERT_TRUE(a.parse("chr1:1-100"));
  // BED columns are 0-based already, so this chr1 row is [50,150), while the typed "chr1:1-100" of
  // the first list is [0,100).
  ASSERT_TRUE(b.load(write(td, "b.bed", "chr2\t10\t20\tt2\nchr1\t50\t150\tt1\n")));
  ASSERT_TRUE(c.parse("chr3"));
  a.append(b);
  a.append(c);
  // Joining a BED list to one made from a string turns the result into a BED list, so the
  // getTargets call below does not throw as it does for a pure string list.
  EXPECT_EQ(a.kind(), IntervalList::kBed);
  // [0,100) and [50,150) overlap and become [0,150). The typed interval has no name to add, so the
  // merged one is called just "t1".
  a.merge();
  const auto& t = a.getTargets();
  ASSERT_EQ(t.size(), 3u);
  ASSERT_EQ(t.at("chr1").size(), 1u);
  EXPECT_EQ(t.at("chr1")[0].end, 150u);
  EXPECT_EQ(t.at("chr1")[0].name, "t1");
  EXPECT_EQ(t.at("chr2")[0].begin, 10u);
  EXPECT_EQ(t.at("chr3")[0].end, kEnd);
}

TEST(Interval, ShardStringsMerge) {
  char text[] = "chr1:1-100,chr1:50-300,chr2";
  IntervalMap map;
  ASSERT_TRUE(parseIntervals(text, map));
  // The result counts the intervals left after merging, over all contigs: chr1's [0,100) and
  // [49,300) become one, and chr2 adds the second.
  EXPECT_EQ(mergeIntervals(map), 2u);
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map["chr1"].size(), 1u);
  EXPECT_EQ(map["chr1"][0].begin, 0u);
  EXPECT_EQ(map["chr1"][0].end, 300u);
  // Both sides are char pointers, so this compares addresses and not text: the merged interval has
  // to point at the map's own key. Such a pointer lives as long as that map entry does, whatever
  // happens to the parsed text.
  EXPECT_EQ(map["chr1"][0].contig, map.find("chr1")->first.c_str());
  ASSERT_EQ(map["chr2"].size(), 1u);
  EXPECT_EQ(map["chr2"][0].end, kEnd);

  // The first item is good and the second starts at 0, so the call fails part-way through the
  // string.
  char bad[] = "chr1:1-10,chr1:0-10";
  IntervalMap m2;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseIntervals(bad, m2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to parse interval string chr1:0-10\nits start 0 is not a position from 1\n");
  // Items read before the bad one stay in the map, so a caller that gets false must not take the
  // map for empty.
  EXPECT_EQ(m2["chr1"].size(), 1u);
  // A null text succeeds: it stands for no intervals at all.
  EXPECT_TRUE(parseIntervals(nullptr, m2));
}

// A position 0 is refused as a negative one is; thousands separators are
// refused with the range as meant, the pieces they cut off told from the
// names of contigs.
TEST(Interval, RefusalReasons) {
  // A contig named "2" is there on purpose, so that a bare number after a comma can be a real
  // item.
  const ContigMap names = {{"chr1", 0}, {"2", 1}};
  const std::string sep = "write positions without separators: ";
  // `shown` is the stretch of input that the message quotes. It can span several commas: in
  // "chr2:5,chr1:1,000,000,chr1:7" the pieces "000" and "000" are joined back to "chr1:1", while
  // the neighbouring items are left out of the message. `why` then repeats that stretch with the
  // commas taken out of its numbers.
  struct Case {
    const char* text;
    const char* shown;
    std::string why;
  } cases[] = {
      {"chr1:0", "chr1:0", "its start 0 is not a position from 1"},
      {"chr1:5-0", "chr1:5-0", "its end 0 is not a position from 1"},
      {"chr1:1-00", "chr1:1-00", "its end 00 is not a position from 1"},
      {"chr1:1,000-2,000", "chr1:1,000-2,000", sep + "chr1:1000-2000"},
      {"chr2:5,chr1:1,000,000,chr1:7", "chr1:1,000,000", sep + "chr1:1000000"},
      {"chr1:100-1,000", "chr1:100-1,000", sep + "chr1:100-1000"},
      {"{chr1}:2,500", "{chr1}:2,500", sep + "{chr1}:2500"},
      {"chr1:12,345,678+1,000", "chr1:12,345,678+1,000", sep + "chr1:12345678+1000"},
      {"chr1:1,000-2000,chr1:7", "chr1:1,000-2000", sep + "chr1:1000-2000"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    IntervalMap map;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseIntervals(text.data(), map, &names)) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to parse interval string " + std::string(c.shown) + "\n" + c.why + "\n");
  }
  // A piece that names a contig is an item of its own; without names a
  // piece cannot be told from a contig.
  std::string text = "chr1:100,2";
  IntervalMap map;
  // "2" is in `names`, so the comma ends the item and the map gets two contigs, chr1 and 2.
  ASSERT_TRUE(parseIntervals(text.data(), map, &names));
  EXPECT_EQ(map.size(), 2u);
  // The same kind of text that is refused with names passes without them, as the items "chr1:1"
  // and "000".
  text = "chr1:1,000";
  ASSERT_TRUE(parseIntervals(text.data(), map));
  // Only a number written in groups of three has separators: any other
  // comma ends an item, judged alone (here a contig the checks later refuse).
  const struct {
    const char* text;
    const char* alone;
  } items[] = {{"chr1:1000-2000,3000", "3000"}, {"chr1:1-1000,2,chr1:5000", "2"}, {"chr1:1,0000", "0000"},
               {"chr1:1000,000", "000"}, {"chr1:1000-2000,300", "300"}, {"chr1:5,12", "12"}};
  // Each row breaks the grouping in its own way. "3000" and "0000" have four digits and "12" has
  // two; in "1000,000" and "2000,300" the number before the comma already has four digits, too
  // many for a leading group. In "1-1000,2" the piece is a known contig.
  for (const auto& c : items) {
    text = c.text;
    IntervalMap m;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(parseIntervals(text.data(), m, &names)) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
    // The piece after the comma became a contig key of its own.
    EXPECT_EQ(m.count(c.alone), 1u) << c.text;
  }
  // A file's line is read whole.
  qv_test::ScopedTempDir td;
  // A list file holds one interval per line, so commas do not split it. The refusal still gives
  // the corrected text, under the file reader's own heading with the line number.
  const std::string file = write(td, "sep.list", "chr1:1,000-2,000\n");
  IntervalList list;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load(file, &names));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse string chr1:1,000-2,000 at line 1\n" + sep +
                                                        "chr1:1000-2000\nFailed to load intervals from file " + file +
                                                        "\n");
}

// Intervals that start past the end of their contig (after the padding)
// are left out with one warning, as typed; those that start within stay.
TEST(IntervalList, DropPastStarts) {
  // Both contigs have one interval that lands exactly on the limit. "chr1:1011-1050" is
  // [1010,1050), and padding by 10 moves its start to 1000, the length of chr1; positions run from
  // 0 to 999, so nothing of it is inside. "chr2:111-" goes from 110 to 100 in the same way.
  const std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 100}};
  IntervalList l;
  ASSERT_TRUE(l.parse("chr1:900-950,chr1:1011-1050,chr2:50-60,chr2:111-"));
  l.pad(10);
  l.merge();
  testing::internal::CaptureStderr();
  // The padding passed here has to be the one given to pad above: the warning shows the interval
  // as typed, 1011-1050, although the list now holds [1000,1060). One interval is named in full
  // and the other is only counted.
  EXPECT_EQ(l.dropPastStarts(contigs, 10), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: --interval chr1:900-950,chr1:1011-1050,chr2:50-60,chr2:111-: chr1:1011-1050 starts past the end "
            "of chr1 (length 1000): left out, with 1 more interval that starts past the end of its contig\n");
  IntervalMap m;
  l.getIntervals(m);
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m["chr1"].size(), 1u);
  // The kept intervals stay padded: 900 is typed, 899 is its 0-based start, and 889 remains after
  // padding.
  EXPECT_EQ(m["chr1"][0].begin, 889u);
  ASSERT_EQ(m["chr2"].size(), 1u);
  EXPECT_EQ(m["chr2"][0].begin, 39u);
  testing::internal::CaptureStderr();
  // A second call finds nothing to drop and prints nothing, because the first one removed the
  // intervals from the list.
  EXPECT_EQ(l.dropPastStarts(contigs, 10), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The input for "a" is unsorted: [10,20) and [20,30) only touch, yet they join to [10,30), and the
// empty [5,5) vanishes. A contig that came in with no intervals loses its key, while one whose
// intervals were all empty keeps its key with an empty vector. Code that walks a merged map must
// therefore expect empty vectors.
TEST(Interval, MergeIntervalsDropsEmpty) {
  IntervalMap map;
  map["a"] = {{nullptr, 20, 30}, {nullptr, 10, 20}, {nullptr, 5, 5}};
  map["b"] = {};
  map["c"] = {{nullptr, 7, 7}};
  EXPECT_EQ(mergeIntervals(map), 1u);
  // count comes before any operator[] on these keys, which would insert them.
  EXPECT_EQ(map.count("b"), 0u);
  EXPECT_EQ(map.count("c"), 1u);
  EXPECT_TRUE(map["c"].empty());
  ASSERT_EQ(map["a"].size(), 1u);
  EXPECT_EQ(map["a"][0].begin, 10u);
  EXPECT_EQ(map["a"][0].end, 30u);
}

// Padding "chr1:100-200", or [99,200), by 100 stops at 0 on the left instead of wrapping below it,
// and gives 300 on the right.
TEST(IntervalList, ParsePadMerge) {
  IntervalList l;
  ASSERT_TRUE(l.parse("chr1:100-200"));
  l.pad(100);
  l.merge();
  IntervalMap map;
  l.getIntervals(map);
  ASSERT_EQ(map["chr1"].size(), 1u);
  EXPECT_EQ(map["chr1"][0].begin, 0u);
  EXPECT_EQ(map["chr1"][0].end, 300u);
  // A list parsed from a string reports a total of 0, although it holds an interval; the file
  // tests below get the number of rows they loaded.
  EXPECT_EQ(l.total(), 0);
  EXPECT_THROW(l.getTargets(), std::runtime_error);
  // EXPECT_THROW checks just the type, so the call is made again to read the message.
  try {
    l.getTargets();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: Interval list has no target information");
  }

  IntervalList p;
  ASSERT_TRUE(p.parse("a,a:50-60,a:1-1"));
  p.pad(100);
  // Whole contig keeps its end; [49,60) widens to [0,160).
  EXPECT_EQ(p.targets()[0][0].end, kEnd);
  EXPECT_EQ(p.targets()[0][1].begin, 0u);
  EXPECT_EQ(p.targets()[0][1].end, 160u);
  IntervalList n;
  ASSERT_TRUE(n.parse("a:51-60"));
  // Negative padding shrinks from both sides: [50,60) becomes begin 60 and end 50. The pair is
  // left crossed, so code that reads a list after pad has to treat begin >= end as empty.
  n.pad(-10);
  EXPECT_EQ(n.targets()[0][0].begin, 60u);
  EXPECT_EQ(n.targets()[0][0].end, 50u);
}

// The comment and track lines are skipped and not counted, which leaves a total of 5. Columns may
// be parted by tabs or by runs of spaces, and the name may be missing or empty.
TEST(IntervalList, BedLoadAndNamedMerge) {
  qv_test::ScopedTempDir td;
  std::string bed = write(td, "t.bed",
                             "# comment\n"
                             "track name=x\n"
                             "chr1\t10\t20\tA\n"
                             "chr1  20   30 B\n"
                             "chr2\t5\t8\n"
                             "chr1\t100\t200\t\n"
                             "chr1\t25\t27\t+\n");
  IntervalList l;
  ASSERT_TRUE(l.load(bed));
  EXPECT_EQ(l.kind(), IntervalList::kBed);
  EXPECT_EQ(l.total(), 5);
  // In order of begin, A [10,20) touches B [20,30), and the row [25,27) lies inside B. They become
  // [10,30), with the names joined by '|' in that order. The lone "+" sits in the fourth column,
  // so it counts as a name and not as a strand.
  l.merge();
  const auto& t = l.getTargets();
  ASSERT_EQ(t.at("chr1").size(), 2u);
  EXPECT_EQ(t.at("chr1")[0].begin, 10u);
  EXPECT_EQ(t.at("chr1")[0].end, 30u);
  EXPECT_EQ(t.at("chr1")[0].name, "A|B|+");
  EXPECT_EQ(t.at("chr1")[1].name, "");
  ASSERT_EQ(t.at("chr2").size(), 1u);
}

// A bad line does not stop the reading: each one is reported with its line number, and the load
// fails at the end. One run thus shows all the mistakes of a file. The rows cover too few columns,
// a value that is no number, a start past its end, and a number too large for 32 bits.
TEST(IntervalList, BedErrorsReportedAfterAllLines) {
  qv_test::ScopedTempDir td;
  std::string bed = write(td, "bad.bed",
                             "chr1\t10\t20\n"
                             "chr1\t10\n"
                             "chr1\tx\t20\n"
                             "chr1\t30\t20\n"
                             "chr1\t1\t99999999999999999999999\n"
                             "chr2\t1\t2\n");
  IntervalList l;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.load(bed));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: BED: Invalid line \"chr1\t10\" at line 2\n"
            "Error: BED: Invalid locus value x at line 3\n"
            "Error: BED: chromStart >= chromEnd for line \"chr1\t30\t20\" at line 4\n"
            "Error: BED: locus val 99999999999999999999999 is out of range [0, UINT_MAX] at line 5\n"
            "Failed to load BED file " + bed + "\n");
  // The last line was still read.
  EXPECT_EQ(l.contigIndex().count("chr2"), 1u);
}

const char* kDict =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:2500000\tM5:x\n"
    "@SQ\tSN:chr2\tLN:300000\n"
    "@SQ\tSN:chr3\tLN:16500\n";

// Contigs that agree with kDict in name, order and length; tests change copies of this to produce
// one mismatch at a time.
std::vector<Contig> ref_contigs() { return {{"chr1", 0, 2500000}, {"chr2", 0, 300000}, {"chr3", 0, 16500}}; }

TEST(IntervalList, PicardLoadAndChecks) {
  qv_test::ScopedTempDir td;
  std::string p = write(td, "t.interval_list", std::string(kDict) +
                                                   "chr1\t100\t200\t+\tt1\n"
                                                   "# c\n"
                                                   "chr3\t1\t16600\t-\tt2\n");
  IntervalList l;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(l.load(p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: target out of bound at line 7\n");
  EXPECT_EQ(l.kind(), IntervalList::kPicard);
  ASSERT_EQ(l.headerContigs().size(), 3u);
  const auto& t = l.getTargets();
  // A contig of the header that has no rows still gets an entry, an empty one, so at() does not
  // throw for it.
  EXPECT_TRUE(t.at("chr2").empty());
  // Picard rows count from 1 and include their end, unlike BED: 100-200 becomes [99,200).
  EXPECT_EQ(t.at("chr1")[0].begin, 99u);
  EXPECT_EQ(t.at("chr1")[0].end, 200u);
  // A '-' strand is stored as 1.
  EXPECT_EQ(t.at("chr3")[0].strand, 1);
  EXPECT_EQ(t.at("chr3")[0].name, "t2");
  EXPECT_TRUE(l.checkContigs(ref_contigs(), false));
  // With true the other side may lack contigs of the header, here chr2, as long as the shared ones
  // keep their order. With false the two sets must agree in number and length.
  EXPECT_TRUE(l.checkContigs({{"chr1", 0, 2500000}, {"chr3", 0, 16500}}, true));

  auto wrong = ref_contigs();
  wrong[1].length = 300001;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.checkContigs(wrong, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval list header and ref contigs have different length for contig chr2, 300000 vs 300001\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.checkContigs({ref_contigs()[0], ref_contigs()[1]}, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval list header and ref contigs have different number of contigs, 3 vs 2\n");
  testing::internal::CaptureStderr();
  // The subset is allowed, but chr3 comes before chr1, against the header's order, and this is
  // refused even with true.
  EXPECT_FALSE(l.checkContigs({{"chr3", 0, 16500}, {"chr1", 0, 2500000}}, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Contig chr1 in bam files is out of order compared to interval list file header\n");
}

// A Picard list whose header is what `samtools dict` writes for the
// generated reference.
TEST(IntervalList, PicardHeaderFromSamtoolsDict) {
  // QV_TESTDATA must name the folder that holds ref.dict and ref.fa.
  const char* data = std::getenv("QV_TESTDATA");
  std::ifstream dictIn(std::string(data) + "/ref.dict");
  ASSERT_TRUE(dictIn) << "test data file missing: " << data << "/ref.dict";
  std::string dict((std::istreambuf_iterator<char>(dictIn)), std::istreambuf_iterator<char>());
  FAHandle ref(std::string(data) + "/ref.fa");
  std::vector<Contig> contigs;
  ContigMap index;
  ref.getContigs(contigs, index);

  qv_test::ScopedTempDir td;
  IntervalList l;
  // The chr2 row stands before the chr1 row: rows need not follow the order of the header.
  ASSERT_TRUE(l.load(write(td, "ok.interval_list", dict + "chr2\t1001\t2000\t+\tx\nchr1\t5\t10\t-\ty\n")));
  EXPECT_TRUE(l.checkContigs(contigs, false));
  IntervalMap m;
  l.getIntervals(m);
  EXPECT_EQ(m["chr2"][0].begin, 1000u);

  // One @SQ length changed.
  std::string bad = dict;
  size_t at = bad.find("LN:300000");
  ASSERT_NE(at, std::string::npos);
  // The 9 characters of "LN:300000" are swapped for a text of the same length, so one digit is the
  // sole difference from the good header.
  bad.replace(at, 9, "LN:300001");
  IntervalList w;
  // Loading does not compare the header with a reference, so this succeeds; the mismatch shows up
  // in checkContigs, which prints the header's length first.
  ASSERT_TRUE(w.load(write(td, "bad.interval_list", bad + "chr2\t1\t10\t+\tx\n")));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.checkContigs(contigs, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval list header and ref contigs have different length for contig chr2, 300001 vs 300000\n");
}

TEST(IntervalList, PicardErrors) {
  qv_test::ScopedTempDir td;
  struct Case {
    std::string text, printed;
  } cases[] = {
      {"@HD\tVN:1\n@SQ\tSN:a\n@SQ\tLN:5\n@SQ\tSN:a\tLN:3\na\t1\t2\t+\tx\n",
       "Missing LN in @SQ line at line 2\nMissing SN in @SQ line at line 3\n"
       "Duplicated SN in @SQ line at line 4\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:10\na\t1\t2\t+\n", "5 tab separated columns expected, got 4 at line 3\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:10\nb\t1\t2\t+\tx\n", "Cannot find contig b at line 3\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:10\na\t1\t2\t*\tx\n", "Invalid strand flag * at line 3\n"},
      {"@HD\tVN:1\n@SQ\tSN:a\tLN:10\na\t0\t2\t+\tx\n", "Invalid start 0 at line 3\n"},
  };
  for (const Case& c : cases) {
    std::string p = write(td, "x.interval_list", c.text);
    IntervalList l;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(l.load(p)) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.printed + "Failed to load Picard style interval list " + p + "\n")
        << c.text;
  }
  // Without "@HD" the file is sniffed as BED and its "@SQ" lines fail.
  std::string p = write(td, "nohd.interval_list", "@SQ\tSN:a\tLN:10\na\t1\t2\t+\tx\n");
  IntervalList l;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.load(p));
  // Only the closing message is looked for, since it alone tells which reader was chosen.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load BED file"), std::string::npos);
}

// Comment and blank lines are skipped, so five lines give a total of 3. After the merge chr1's
// [0,100) and [49,150) are one interval that ends at 150.
TEST(IntervalList, StringsFile) {
  qv_test::ScopedTempDir td;
  std::string p = write(td, "t.list", "# comment\nchr1:1-100\n\nchr2\nchr1:50-150\n");
  IntervalList l;
  ASSERT_TRUE(l.load(p));
  EXPECT_EQ(l.kind(), IntervalList::kStrings);
  EXPECT_EQ(l.total(), 3);
  l.merge();
  IntervalMap m;
  l.getIntervals(m);
  ASSERT_EQ(m["chr1"].size(), 1u);
  EXPECT_EQ(m["chr1"][0].end, 150u);
  EXPECT_EQ(m["chr2"][0].end, kEnd);

  std::string bad = write(td, "bad.list", "chr1:1-100\nchr1:0-5\n");
  IntervalList b;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.load(bad));
  const std::string want = "Failed to parse string chr1:0-5 at line 2\nits start 0 is not a position from 1\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "Failed to load intervals from file " + bad + "\n");

  // One trailing space makes it BED (and two fields fail there).
  std::string sp = write(td, "sp.list", "chr1:1-100 \nchr2\n");
  IntervalList s;
  testing::internal::CaptureStderr();
  // The result is not checked, because what matters is the kind chosen from the content, and that
  // is set even when the rows then fail.
  s.load(sp);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.kind(), IntervalList::kBed);
}

// A BED list in any order, sorted then padded and split, gives the targets
// of the sorted list: true overlaps (and a tie on begin) cut at their
// midpoint, nothing else cut, each name with its own row's line. Two
// targets with the same coordinates go by name: the first half is Y's
// whichever row comes first.
TEST(IntervalList, SortThenSplitIgnoresListOrder) {
  // The strings of digits below pick rows by their index here, so each one writes the same seven
  // rows in another order.
  const char* rows[] = {"chr1\t100\t200\tA\n",   "chr1\t150\t400\tB\n", "chr1\t1000\t1050\tD\n",
                        "chr1\t1000\t1100\tC\n", "chr2\t10\t20\tE\n",   "chr1\t2000\t2100\tZ\n",
                        "chr1\t2000\t2100\tY\n"};
  struct Want {
    const char* name;
    uint32_t b, e;
  };
  // Worked from the padded bounds: A [90,210) and B [140,410) overlap on [140,210), whose middle
  // is 175. D [990,1060) and C [990,1110) tie on begin, the shorter goes first, and they are cut
  // at 1025. Y and Z are both [1990,2110) and are cut at 2050.
  const std::vector<Want> chr1 = {{"A", 90, 175},    {"B", 175, 410},   {"D", 990, 1025},
                                  {"C", 1025, 1110}, {"Y", 1990, 2050}, {"Z", 2050, 2110}};
  qv_test::ScopedTempDir td;
  for (const char* order : {"0123456", "6543210", "3146025", "2413056"}) {
    std::string text;
    for (const char* c = order; *c; ++c) text += rows[*c - '0'];
    IntervalList l;
    ASSERT_TRUE(l.load(write(td, std::string(order) + ".bed", text))) << order;
    // Sorting first makes the result independent of the rows' order. Padding has to come before
    // the split, because widening can create new overlaps that the split must then cut.
    l.sortTargets();
    l.pad(10);
    l.splitOverlaps();
    const auto& t = l.getTargets();
    ASSERT_EQ(t.at("chr1").size(), chr1.size()) << order;
    for (size_t i = 0; i < chr1.size(); ++i) {
      const TargetInterval& g = t.at("chr1")[i];
      EXPECT_EQ(g.name, chr1[i].name) << order;
      EXPECT_EQ(g.begin, chr1[i].b) << order << " " << g.name;
      EXPECT_EQ(g.end, chr1[i].e) << order << " " << g.name;
    }
    ASSERT_EQ(t.at("chr2").size(), 1u);
    EXPECT_EQ(t.at("chr2")[0].begin, 0u);
    EXPECT_EQ(t.at("chr2")[0].end, 30u);
    // The line is where the name's row stands in this file.
    for (const auto& kv : t)
      for (const TargetInterval& g : kv.second) {
        // "ABDCEZY" lists the names by row index, so a name's place in it is its digit in `order`.
        // For "6543210" Y has digit 6, which stands first, so its line must be 1.
        const char row = char('0' + std::string("ABDCEZY").find(g.name));
        EXPECT_EQ(g.line, int32_t(std::string(order).find(row) + 1)) << order << " " << g.name;
      }
  }
}

// The split returns each target it leaves empty, as it was before the split
// (padded), with a target holding it that keeps a part: the nearest before
// it, or one after it at the same begin when none before holds it.
TEST(IntervalList, SplitOverlapsNamesTheTargetsItEmpties) {
  // The cut between two neighbours lies midway between the later one's begin and the earlier one's
  // end. For A [1000,2000) and B [1100,1200) that is (1100 + 2000) / 2 = 1550, past B's end, so
  // nothing is left of B. With three equal targets both cuts of the middle one fall at 1500, which
  // empties it while the outer two keep a half each.
  struct Case {
    const char* rows;
    int padding;
    std::vector<std::string> leftOut;  // "name begin end <cover> begin end"
  } cases[] = {
      {"c\t1000\t2000\tA\nc\t1000\t2000\tB\n", 0, {}},
      {"c\t1000\t2000\tA\nc\t1000\t2000\tB\nc\t1000\t2000\tC\n", 0, {"B 1000 2000 A 1000 2000"}},
      {"c\t1000\t2000\tD\nc\t1000\t2000\tC\nc\t1000\t2000\tB\nc\t1000\t2000\tA\n",
       10,
       {"B 990 2010 A 990 2010", "C 990 2010 A 990 2010"}},
      // Inside the one before it, ending before their midpoint (1550), or
      // not (1600 > 1550).
      {"c\t1000\t2000\tA\nc\t1100\t1200\tB\nc\t5000\t5100\tE\n", 0, {"B 1100 1200 A 1000 2000"}},
      {"c\t1000\t2000\tA\nc\t1100\t1600\tB\n", 0, {}},
      {"c\t1000\t2000\tA\nc\t1100\t1200\tB\n", 250, {"B 850 1450 A 750 2250"}},
      // The one before does not hold it; the one after, at its begin, does.
      {"c\t1000\t1999\tA\nc\t1000\t2000\tB\nc\t1000\t2000\tC\n", 0, {"B 1000 2000 C 1000 2000"}},
      // Per contig in the list's order, each named with its own line.
      {"d\t10\t90\tX\nd\t10\t90\tY\nd\t10\t90\tZ\nc\t1000\t2000\tA\nc\t1000\t2000\tB\nc\t1000\t2000\tC\n",
       0,
       {"Y 10 90 X 10 90", "B 1000 2000 A 1000 2000"}},
  };
  qv_test::ScopedTempDir td;
  int n = 0;
  for (const Case& c : cases) {
    IntervalList l;
    ASSERT_TRUE(l.load(write(td, std::to_string(++n) + ".bed", c.rows))) << c.rows;
    l.sortTargets();
    l.pad(c.padding);
    const std::vector<IntervalList::LeftOut> got = l.splitOverlaps();
    std::vector<std::string> named;
    for (const IntervalList::LeftOut& o : got) {
      // Target and cover are both written with their padded bounds from before the split, to match
      // the form of leftOut.
      named.push_back(o.target.name + " " + std::to_string(o.target.begin) + " " + std::to_string(o.target.end) +
                      " " + o.cover.name + " " + std::to_string(o.cover.begin) + " " + std::to_string(o.cover.end));
      // Named with its own row's line, and left in the list empty.
      std::string row = c.rows;
      // Lines count from 1, so line - 1 rows are cut off the front, and the next erase leaves just
      // the target's own row. Its last column must be the target's name.
      for (int line = 1; line < o.target.line; ++line) row.erase(0, row.find('\n') + 1);
      row.erase(row.find('\n'));
      EXPECT_EQ(row.substr(row.rfind('\t') + 1), o.target.name) << c.rows;
      for (const TargetInterval& t : l.getTargets().at(o.target.contig))
        if (t.name == o.target.name) {
          // An emptied target is not removed from the list. It stays with begin >= end, so callers
          // must skip such entries themselves.
          EXPECT_GE(t.begin, t.end) << c.rows << o.target.name;
        }
    }
    // Comparing whole vectors also fixes the order of the results: contig d comes before c in the
    // last case because its rows come first in the file.
    EXPECT_EQ(named, c.leftOut) << c.rows;
    // Every other target keeps a part.
    size_t empty = 0;
    for (const auto& kv : l.getTargets())
      for (const TargetInterval& t : kv.second) empty += t.begin >= t.end;
    // Equal counts mean that no target was emptied without being returned.
    EXPECT_EQ(empty, got.size()) << c.rows;
  }
}

TEST(IntervalList, SplitOverlapsAndContigChecks) {
  IntervalList l;
  // [0,100) and [90,200) overlap on [90,100) and are cut at 95. The other two items are for the
  // contig checks: zz is unknown to the first reference, and NO_COOR is no contig of any reference
  // yet is not reported.
  ASSERT_TRUE(l.parse("a:1-100,a:91-200,zz:5,NO_COOR"));
  l.splitOverlaps();
  EXPECT_EQ(l.targets()[0][0].end, 95u);
  EXPECT_EQ(l.targets()[0][1].begin, 95u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(l.checkContigs({{"a", 0, 1000}}, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Interval: Contig zz is not present in reference\n");
  // With true a contig that the reference lacks is accepted, so zz passes.
  EXPECT_TRUE(l.checkContigs({{"a", 0, 1000}}, true));
  EXPECT_TRUE(l.checkContigs({{"a", 0, 1000}, {"zz", 0, 10}}, false));
}

}  // namespace
