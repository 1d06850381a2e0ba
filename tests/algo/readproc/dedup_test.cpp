/*
 * Checks duplicate counting and its metrics files with small hand-made inputs: the histogram, the
 * library size estimate, optical clusters found from read names, and the counter files. Complete
 * metrics are only searched as text, while partial metrics are written, read back and summed. The
 * metrics tests share a temporary path helper and delete what they create on their normal path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "algo/readproc/dedup.h"
#include "algo/readproc/dedup_metrics.h"
#include "readdata/reads/read.h"

namespace {

// The process id keeps simultaneous runs apart. Within one process the same tag gives the same
// path, so each file in use needs its own tag.
std::string tmpPath(const char* tag) {
  return std::string(testing::TempDir()) + "/dedup_test_" + tag + "_" + std::to_string(getpid());
}

// A file that cannot be opened yields an empty string, so it shows up as a failed text comparison
// in the caller.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(DedupHistogram, AddAndMerge) {
  Histogram h(1, 1, 2147483647);
  h.add(1);
  h.add(3);
  h.add(3);
  ASSERT_EQ(h.counts.size(), 3u);  // n optical duplicates land in bin n - 1
  EXPECT_EQ(h.counts[0], 1);
  EXPECT_EQ(h.counts[2], 2);
  EXPECT_EQ(h.maxseen, 3);
  Histogram g(1, 1, 2147483647);
  g.add(5);
  // Merging must lengthen the shorter histogram: h has 3 bins, g has its one entry in bin 4, so h
  // ends with 5.
  h += g;
  ASSERT_EQ(h.counts.size(), 5u);
  EXPECT_EQ(h.counts[4], 1);
  EXPECT_EQ(h.maxseen, 5);
  h.add(-4);  // below the minimum: bin 0
  EXPECT_EQ(h.counts[0], 2);
}

TEST(DedupLibrarySize, Estimate) {
  // 4661 solves 900 / X = 1 - exp(-1000 / X), rounded down to a whole number: 1000 observed, 900
  // of them distinct.
  EXPECT_EQ(estimateLibrarySize(1000, 900), 4661);
  EXPECT_EQ(estimateLibrarySize(0, 0), 0);
  EXPECT_EQ(estimateLibrarySize(100, 100), 0);  // no duplicates: no estimate
  EXPECT_EQ(estimateLibrarySize(100, 120), 0);
}

TEST(DedupOptical, NameParsing) {
  struct Case {
    const char* name;
    bool ok;
    int tile, x, y;
  } cases[] = {
      {"M1:RUN:FC:1:1101:100:200", true, 1101, 100, 200},
      {"A:B:C:12:34:56", true, 12, 34, 56},
      {"RUN:1101:100:200", false, 0, 0, 0},  // only three ':'
      {":1:2:3", false, 0, 0, 0},            // the first character is not counted
      {"A:B:C:tile:34:56", false, 0, 0, 0},
      {"A:B:C:1:34:5x", false, 0, 0, 0},
      {"read42", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int t = 0, x = 0, y = 0;
    EXPECT_EQ(parseOpticalName(c.name, &t, &x, &y), c.ok) << c.name;
    // Outputs are compared only after a successful parse; what a rejected name leaves in them is
    // not part of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(t, c.tile) << c.name;
      EXPECT_EQ(x, c.x) << c.name;
      EXPECT_EQ(y, c.y) << c.name;
    }
  }
}

TEST(DedupOptical, ClustersOfOneSet) {
  // Distance is judged per axis. From (50,90) to (300,300) the steps are 250 and 210, both within
  // 300, though the straight line is about 326. The two reads on tile -3 lie 1 apart and would add
  // a duplicate if negative tiles counted.
  std::string names[] = {"I:R:F:1:7:10:10", "I:R:F:1:7:50:90", "I:R:F:1:7:300:300", "I:R:F:1:8:12:12",
                         "I:R:F:1:-3:10:10", "I:R:F:1:-3:11:11"};
  Read reads[6];
  PairEnds recs[6] = {};
  for (int i = 0; i < 6; i++) {
    // The read borrows this buffer, so names must outlive reads, and reads must outlive recs.
    reads[i].name = names[i].data();
    reads[i].pos = 1000 + uint32_t(i);
    reads[i].end = 1100;
    recs[i].read1 = &reads[i];
  }
  // Three on tile 7 at (10,10), (50,90), (300,300) with d = 100: one.
  EXPECT_EQ(countOpticalDups(recs, 3, 0, 0, 5000, 100), 1);
  // Another tile does not cluster with them; a negative tile is ignored.
  EXPECT_EQ(countOpticalDups(recs, 6, 0, 0, 5000, 100), 1);
  // A chain: (10,10)-(50,90) and, with d = 300, all three in one cluster.
  EXPECT_EQ(countOpticalDups(recs, 3, 0, 0, 5000, 300), 2);
  // Counted only by the pass owning the lowest record's lower end.
  EXPECT_EQ(countOpticalDups(recs, 3, 2000, 2000, 5000, 100), 0);
  // Reads 0 and 1 are close enough to count as one duplicate, but the first record has no read1,
  // so the result is 0.
  PairEnds noRead1[2] = {};
  noRead1[0].read2 = &reads[0];
  noRead1[1].read1 = &reads[1];
  EXPECT_EQ(countOpticalDups(noRead1, 2, 0, 0, 5000, 100), 0);
}

TEST(DedupMetrics, CompleteAndPartialRoundTrip) {
  DedupCounters c(2);
  // In the complete file 8 paired reads print as 4 pairs and 4 paired duplicates as 2. The
  // fraction is 4 / 10 = 0.4.
  c[0]["reads"] = 10;
  c[0]["paired"] = 8;
  c[0]["unpaired"] = 2;
  c[0]["duped"] = 4;
  c[0]["duped_paired"] = 4;
  c[1]["reads"] = 3;
  c[1]["secondary_supplementary"] = 3;
  // An empty name prints as "Unknown Library" in the complete file but stays empty in the partial
  // one, so the names survive the round trip.
  std::vector<std::string> libs = {"", "libB"};
  const std::string full = tmpPath("full"), part = tmpPath("part");
  writeDedupMetrics(c, libs, full, 0);
  std::string text = slurp(full);
  EXPECT_NE(text.find("\nUnknown Library\t2\t4\t0\t0\t0\t2\t0\t0.400000\t"), std::string::npos) << text;
  // All counted reads secondary: fraction 0, not a division by zero.
  EXPECT_NE(text.find("\nlibB\t0\t0\t3\t0\t0\t0\t0\t0.000000\t0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);  // two libraries

  writeDedupMetrics(c, libs, part, 1);
  EXPECT_EQ(slurp(part).substr(0, 24), "#LIBRARY \n#LIBRARY libB\n");
  DedupCounters back;
  std::vector<std::string> names;
  readPartialMetrics(part, back, names);
  // The second read must add to the counters (8 becomes 16) without listing the libraries again.
  readPartialMetrics(part, back, names);
  ASSERT_EQ(names, libs);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]["paired"], 16u);
  EXPECT_EQ(back[1]["secondary_supplementary"], 6u);
  unlink(full.c_str());
  unlink(part.c_str());
}

TEST(DedupMetrics, CorruptPartialFiles) {
  const char* bodies[] = {
      "#LIBRARY a\n0 reads\n",         // no count
      "#LIBRARY a\n1 reads 5\n",       // library index beyond the named ones
      "#LIBRARY a\n-1 reads 5\n",      // negative index
      "#LIBRARY a\n0 reads 5 extra\n", // trailing text
      "garbage\n",
  };
  const std::string p = tmpPath("corrupt");
  for (const char* b : bodies) {
    FILE* f = fopen(p.c_str(), "w");
    fputs(b, f);
    fclose(f);
    // Fresh containers for each body, so libraries named by one cannot affect how the next is
    // judged.
    DedupCounters c;
    std::vector<std::string> names;
    try {
      readPartialMetrics(p, c, names);
      ADD_FAILURE() << "accepted: " << b;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Dedup: cannot read file " + p);
    }
  }
  // Deleting the file first is what makes the last check a missing-file case.
  unlink(p.c_str());
  DedupCounters c;
  std::vector<std::string> names;
  EXPECT_THROW(readPartialMetrics(p, c, names), std::runtime_error);  // missing file
}

TEST(DedupMetrics, UnwritablePath) {
  DedupCounters c(1);
  try {
    writeDedupMetrics(c, {"x"}, "/nonexistent_dir_qv/m.txt", 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // Searching backwards from index 0 can match only at the start, so this tests the prefix and
    // leaves the reason after the comma open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open file /nonexistent_dir_qv/m.txt for write, ", 0), 0u);
  }
}
