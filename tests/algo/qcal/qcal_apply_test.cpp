// Loading a text recalibration table, preparing its lookup arrays and
// rewriting the qualities of hand-built reads: expected qualities follow from
// the counts written in each small table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/read_qual_cal.h"
#include "base/thread_coop.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/clip_test_util.h"
#include "test_tmp.h"

namespace {

using cliptest::makeRead;

// A table in the text form with the given Arguments lines and RecalTable rows
// (tab-separated fields; the other tables empty).
std::string tableText(const std::vector<std::string>& args, const std::vector<std::string>& t0,
                      const std::vector<std::string>& t1, const std::vector<std::string>& t2) {
  std::string s = "#:QUORVANE_QCAL_TABLE.V1:5\n";
  auto table = [&](int cols, const char* name, const char* head, const std::vector<std::string>& rows) {
    s += "#:QUORVANE_QCAL_TABLE:" + std::to_string(cols) + ":" + std::to_string(rows.size()) + "\n";
    s += std::string("#:QUORVANE_QCAL_TABLE:") + name + ":\n" + head + "\n";
    for (const std::string& r : rows) s += r + "\n";
    s += "\n";
  };
  table(2, "Arguments", "Argument\tValue", args);
  table(3, "Quantized", "QualityScore\tCount\tQuantizedScore", {});
  table(6, "RecalTable0", "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", t0);
  table(6, "RecalTable1", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", t1);
  table(8, "RecalTable2",
        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors", t2);
  return s;
}

class TableFile {
 public:
  explicit TableFile(const std::string& text) {
    std::string buf = qv_test::tempRoot() + "/qv_qcal_apply_XXXXXX";
    const int fd = mkstemp(buf.data());
    close(fd);
    path = buf;
    std::ofstream(path) << text;
  }
  ~TableFile() { std::remove(path.c_str()); }
  std::string path;
};

// Totals at Q30 (M), Q40 (I) and Q35 (D), each with a million observations
// agreeing with its reported quality.
const std::vector<std::string> kTotals = {
    "rg1\tM\t30.0\t30.0\t1000000\t1000.00",
    "rg1\tI\t40.0\t40.0\t1000000\t100.00",
    "rg1\tD\t35.0\t35.0\t1000000\t316.23",
};

struct Applied {
  std::vector<int> quals;
  std::string bi, bd;
  int result;
};

// Recalibrates a read of the given bases and qualities (one table read
// group, ILLUMINA) and returns what it became.
Applied apply(ReadQualCal& t, const std::string& bases, const std::vector<int>& quals, uint16_t flag = 0,
              bool indel = true) {
  ReadGroup rg;
  rg.id = "rg1";
  auto o = makeRead("r", 100, (std::to_string(bases.size()) + "M").c_str(), bases);
  for (size_t i = 0; i < quals.size(); i++) o->qualStore[i] = uint8_t(quals[i]);
  o->r.flag = flag;
  o->r.readGroup = &rg;
  std::string bi(bases.size(), 'N'), bd(bases.size(), 'N');
  const int32_t n = t.getReadGroupIndex("rg1", "ILLUMINA");
  Applied a;
  a.result = t.recalibrate(o->r, o->r.quals, indel ? reinterpret_cast<uint8_t*>(bi.data()) : nullptr,
                           indel ? reinterpret_cast<uint8_t*>(bd.data()) : nullptr, n);
  a.quals.assign(o->r.quals, o->r.quals + bases.size());
  a.bi = bi;
  a.bd = bd;
  return a;
}

TEST(ReadQualCalApply, ReadGroupLevelOnly) {
  TableFile f(tableText({}, kTotals, {}, {}));
  ReadQualCal t(f.path, false);
  t.init(false);
  const Applied a = apply(t, "ACGTACGTAC", {30, 2, 6, 5, 40, 60, 93, 20, 10, 30});
  EXPECT_EQ(1, a.result);
  // 0-5 stay (min_qual 6); the rest take the read-group value.
  EXPECT_EQ((std::vector<int>{30, 2, 30, 5, 30, 30, 30, 30, 30, 30}), a.quals);
  EXPECT_EQ(std::string(10, char(40 + 33)), a.bi);
  EXPECT_EQ(std::string(10, char(35 + 33)), a.bd);
  // Without indel correction the BI/BD arrays are not touched.
  const Applied b = apply(t, "ACGTACGTAC", std::vector<int>(10, 30), 0, false);
  EXPECT_EQ(std::vector<int>(10, 30), b.quals);
}

TEST(ReadQualCalApply, PriorChangesSubstitutionsOnly) {
  const std::vector<std::string> totals = {"rg1\tM\t30.0\t30.0\t10000\t10.00", "rg1\tI\t40.0\t40.0\t1000000\t100.00"};
  TableFile f(tableText({}, totals, {}, {}));
  for (double prior : {-1.0, 0.0, 25.0}) {
    ReadQualCal t(f.path, false);
    t.args.prior = prior;
    t.init(false);
    const Applied a = apply(t, "ACGT", {30, 30, 30, 30});
    // Ten thousand bases at Q30 are pulled towards a prior of 25.
    EXPECT_EQ(std::vector<int>(4, prior == 25.0 ? 26 : 30), a.quals) << prior;
    EXPECT_EQ(std::string(4, char(40 + 33)), a.bi) << prior;
    // No deletion line: the deletion qualities are kept.
    EXPECT_EQ("NNNN", a.bd) << prior;
  }
}

// Quality, context and cycle levels: each finer level overwrites the coarser
// one where it has lines.
TEST(ReadQualCalApply, Hierarchy) {
  const std::vector<std::string> t1 = {"rg1\t20\tM\t15.00\t1000000\t31622.78", "rg1\t30\tM\t30.00\t1000000\t1000.00"};
  const std::vector<std::string> t2 = {
      "rg1\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28",  // 5 below its prior
      "rg1\t30\t5\tCycle\tM\t20.00\t1000000\t10000.00",    // 10 below
      "rg1\t30\t6\tCycle\tM\t37.00\t1000000\t100.00",      // 7 above (the prior holds it at 37)
  };
  TableFile f(tableText({}, kTotals, t1, t2));
  ReadQualCal t(f.path, false);
  t.init(false);
  const std::vector<int> in = {30, 30, 20, 30, 30, 30, 30, 30, 35, 3};
  const Applied a = apply(t, "ACACACACAC", in);
  // pos 0: no context, no cycle line -> quality level; odd positions: AC;
  // pos 2: quality 20; pos 4: cycle 5; pos 5: AC and cycle 6; pos 8: above
  // the table's qualities -> read-group value; pos 9: below min_qual.
  EXPECT_EQ((std::vector<int>{30, 25, 15, 25, 20, 32, 30, 25, 30, 3}), a.quals);

  ReadQualCal all(f.path, false);
  all.args.min_qual = 0;
  all.init(false);
  EXPECT_EQ(30, apply(all, "ACACACACAC", in).quals[9]);
}

TEST(ReadQualCalApply, ReverseSecondOfPair) {
  const std::vector<std::string> t1 = {"rg1\t30\tM\t30.00\t1000000\t1000.00"};
  const std::vector<std::string> t2 = {
      "rg1\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28",
      "rg1\t30\t-100\tCycle\tM\t20.00\t1000000\t10000.00",
      "rg1\t30\t-1\tCycle\tM\t37.00\t1000000\t100.00",
      "rg1\t30\t100\tCycle\tM\t20.00\t1000000\t10000.00",
  };
  TableFile f(tableText({}, kTotals, t1, t2));
  ReadQualCal t(f.path, false);
  t.init(false);
  const std::string bases = "GT" + std::string(98, 'A');
  // Read backwards and complemented, G T at the left end is context AC, and
  // the leftmost base is the last cycle of a second read.
  const Applied a = apply(t, bases, std::vector<int>(100, 30), 0x1 | 0x80 | 0x10);
  EXPECT_EQ(15, a.quals[0]);
  EXPECT_EQ(30, a.quals[50]);
  EXPECT_EQ(37, a.quals[99]);
  // The same read forward, first of pair: cycle 100 at the right end, no
  // context line for its forward contexts.
  const Applied b = apply(t, bases, std::vector<int>(100, 30), 0x1 | 0x40);
  EXPECT_EQ(30, b.quals[0]);
  EXPECT_EQ(20, b.quals[99]);
}

TEST(ReadQualCalApply, NoCycleLinesUseOneSlot) {
  const std::vector<std::string> t2 = {"rg1\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28"};
  TableFile f(tableText({}, kTotals, {"rg1\t30\tM\t30.00\t1000000\t1000.00"}, t2));
  ReadQualCal t(f.path, false);
  t.init(false);
  // Every cycle, forward or reverse, reads the one slot.
  EXPECT_EQ((std::vector<int>{30, 25, 30, 25}), apply(t, "ACAC", {30, 30, 30, 30}).quals);
  EXPECT_EQ((std::vector<int>{30, 30, 30, 30}), apply(t, "ACAC", {30, 30, 30, 30}, 0x10).quals);
  EXPECT_EQ(size_t(2 * 17 + 1), t.array(0, 0).size());  // qualities 30..30, 17 contexts, one slot
}

TEST(ReadQualCalApply, CycleLimitAndUnpreparedTable) {
  TableFile f(tableText({"maximum_cycle_value\t500"}, kTotals, {}, {}));
  ReadQualCal t(f.path, false);
  t.init(true);
  EXPECT_THROW(apply(t, "ACGT", {30, 30, 30, 30}), std::logic_error);
  t.delayed_init(nullptr);
  ASSERT_TRUE(t.prepared());
  const uint8_t* before = t.array(0, 0).data();
  t.delayed_init(nullptr);  // prepares once
  EXPECT_EQ(before, t.array(0, 0).data());
  EXPECT_NO_THROW(apply(t, std::string(500, 'A'), std::vector<int>(500, 30)));
  try {
    apply(t, std::string(501, 'A'), std::vector<int>(501, 30));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(
        "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to increase "
        "the maximum allowed value, which will increase the memory consumption",
        std::string(e.what()));
  }
}

TEST(ReadQualCalApply, ReadsLeftAlone) {
  TableFile f(tableText({}, kTotals, {}, {}));
  ReadQualCal t(f.path, false);
  t.init(true);
  EXPECT_EQ(-1, t.getReadGroupIndex("rg1", "NANOPORE"));
  EXPECT_EQ(-1, t.getReadGroupIndex("rg9", "ILLUMINA"));
  EXPECT_EQ(0, t.getReadGroupIndex("rg1", nullptr));
  t.delayed_init(nullptr);
  ReadGroup rg;
  rg.id = "rg1";
  auto o = makeRead("r", 100, "4M", "ACGT");
  o->r.readGroup = &rg;
  // Matched with an unknown platform: kept.
  EXPECT_EQ(0, t.recalibrate(o->r, o->r.quals, nullptr, nullptr, 0));
  // No stored qualities (0xFF): kept, not invented.
  EXPECT_EQ(0, t.getReadGroupIndex("rg1", "illumina"));
  for (uint8_t& q : o->qualStore) q = 0xFF;
  EXPECT_EQ(0, t.recalibrate(o->r, o->r.quals, nullptr, nullptr, 0));
  EXPECT_EQ(std::vector<uint8_t>(4, 0xFF), std::vector<uint8_t>(o->r.quals, o->r.quals + 4));
  o->r.readGroup = nullptr;
  EXPECT_EQ(0, t.recalibrate(o->r, o->r.quals, nullptr, nullptr, 0));
}

TEST(ReadQualCalApply, StaticQuantization) {
  TableFile f(tableText({}, kTotals, {}, {}));
  struct Case {
    std::vector<int32_t> levels;
    bool down;
    std::vector<std::pair<int, int>> expect;  // quality -> quantized
  } cases[] = {
      {{10, 20, 30}, false, {{5, 5}, {6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {93, 30}}},
      {{30, 10, 20}, true, {{5, 5}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {60, 30}}},
      {{20}, false, {{5, 5}, {6, 20}, {93, 20}}},
      {{10, 400}, false, {{9, 10}, {60, 93}, {93, 93}}},  // a level above the top acts as the top
  };
  for (const Case& c : cases) {
    ReadQualCal t(f.path, false);
    t.setStaticQuantLevels(c.levels);
    t.rounding_down = c.down;
    t.init(false);
    for (auto [q, want] : c.expect) EXPECT_EQ(want, t.quantized(q)) << c.levels[0] << " q " << q;
  }
  testing::internal::CaptureStderr();
  ReadQualCal t(f.path, false);
  t.setStaticQuantLevels({});
  t.init(false);
  EXPECT_EQ("Warning: the static quantization level is 0!\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(17, t.quantized(17));
}

TEST(ReadQualCalApply, OddLinesStayInside) {
  const std::vector<std::string> totals = {
      "rg1\tM\t30.0\t30.0\t1000000\t1000.00",
      "rg1\tI\t0\tnan\t1000000\t100.00",  // no estimate: insertions kept
  };
  const std::vector<std::string> t2 = {
      "rg1\t30\tAN\tContext\tM\t25.00\t1000000\t3162.28",  // reads as the invalid context
      "rg1\t30\tfoo\tOther\tM\t20.00\t1000000\t10000.00",  // another covariate: invalid cycle slot
      "rgX\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28",  // no RecalTable0 line: never used
  };
  TableFile f(tableText({}, totals, {"rgX\t30\tM\t30.00\t10\t0.00"}, t2));
  ReadQualCal t(f.path, false);
  t.init(false);
  EXPECT_EQ(1, t.readGroupCount());
  EXPECT_TRUE(t.array(0, 1).empty());
  const Applied a = apply(t, "ACAC", {30, 30, 30, 30});
  // The "foo" line lands in the one slot (no cycle lines); on top of it the
  // invalid context, where the "AN" line counted, keeps its difference.
  EXPECT_EQ((std::vector<int>{15, 20, 20, 20}), a.quals);
  EXPECT_EQ("NNNN", a.bi);
}

TEST(ReadQualCalLoad, ScoresCyclesAndShortFiles) {
  const std::vector<std::string> t1 = {"rg1\t61\tI\t30.00\t10\t0.00", "rg1\t93\tM\t30.00\t10\t0.00"};
  const std::vector<std::string> t2 = {"rg1\t30\t600\tCycle\tM\t20.00\t10\t0.00"};
  TableFile f(tableText({}, kTotals, t1, t2));
  testing::internal::CaptureStderr();
  ReadQualCal t(f.path, true);
  t.init(false);
  EXPECT_EQ(
      "Warning: skip this large score 61 in this line: rg1\t61\tI\t30.00\t10\t0.00\n"
      "Warning: skip this large cycle 600 in this line: rg1\t30\t600\tCycle\tM\t20.00\t10\t0.00\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ(1u, t.groups["rg1"].quality[0].count(93));
  EXPECT_TRUE(t.groups["rg1"].quality[1].empty());

  // Only two tables announced: Arguments and Quantized, then nothing.
  std::string two = tableText({}, kTotals, {}, {});
  two.replace(two.find(":5\n"), 3, ":2\n");
  TableFile g(two);
  ReadQualCal u(g.path, false);
  u.init(false);
  EXPECT_EQ(0, u.readGroupCount());
}

// Values that size arrays are refused before anything is allocated.
TEST(ReadQualCalLoad, HostileSizes) {
  const std::string base = tableText({}, kTotals, {}, {});
  struct Case {
    std::string from, to;
  } cases[] = {
      {"#:QUORVANE_QCAL_TABLE:3:0\n", "#:QUORVANE_QCAL_TABLE:3:1000000000\n"},
      {"Argument\tValue\n", "Argument\tValue\nmaximum_cycle_value\t1000000000\n"},
      {"Argument\tValue\n", "Argument\tValue\nmismatches_context_size\t6\n"},
      {"Argument\tValue\n", "Argument\tValue\nindels_context_size\t0\n"},
  };
  for (const Case& c : cases) {
    std::string text = base;
    text.replace(text.find(c.from), c.from.size(), c.to);
    if (c.to.find("Value\n") != std::string::npos) text.replace(text.find(":2:0\n"), 5, ":2:1\n");
    TableFile f(text);
    ReadQualCal t(f.path, false);
    testing::internal::CaptureStderr();
    EXPECT_THROW(t.init(false), std::invalid_argument) << c.to;
    EXPECT_EQ("Error: wrong format for quality table\n", testing::internal::GetCapturedStderr()) << c.to;
  }
}

// Fifty read groups prepared by the pool give the arrays prepared without.
TEST(ReadQualCalApply, PoolGivesTheSameArrays) {
  std::vector<std::string> t0, t1, t2;
  for (int g = 0; g < 50; g++) {
    const std::string id = "g" + std::to_string(g);
    t0.push_back(id + "\tM\t30.0\t30.0\t100000\t" + std::to_string(50 + g) + ".00");
    for (int q = 10; q <= 40; q += 5) {
      t1.push_back(id + "\t" + std::to_string(q) + "\tM\t0\t10000\t" + std::to_string(g + q) + ".00");
      t2.push_back(id + "\t" + std::to_string(q) + "\tCG\tContext\tM\t0\t1000\t" + std::to_string(g % 7) + ".00");
      for (int y = -100; y <= 100; y += 25)
        t2.push_back(id + "\t" + std::to_string(q) + "\t" + std::to_string(y) + "\tCycle\tM\t0\t500\t" +
                     std::to_string((g + y + 100) % 9) + ".00");
    }
  }
  TableFile f(tableText({}, t0, t1, t2));
  ReadQualCal plain(f.path, false), pooled(f.path, false);
  plain.init(false);
  pooled.init(true);
  {
    thread_coop pool;
    for (int i = 0; i < 8; ++i) pool.add_thread([] {});
    pooled.delayed_init(&pool);
    pool.join();
  }
  ASSERT_EQ(50, pooled.readGroupCount());
  for (int32_t n = 0; n < 50; n++)
    for (int e = 0; e < 3; e++) EXPECT_EQ(plain.array(n, e), pooled.array(n, e)) << n << " " << e;
}

}  // namespace
