/*
 * Checks the path from contigs and intervals to merged results. Contigs become traversal items,
 * items cut by optional shard pieces become records, and a Sharder cuts the records into numbered
 * shards that walkers take by group. The first tests run on one thread and compare the shards as
 * text, which pins down the cutting, the numbering and the stealing between groups. The later ones
 * run walkers against one merger thread: finished shards must come out in record order whatever
 * the limits, and a failure must end every wait. Items and records hold pointers into the lists
 * they were built from, so those lists must outlive them.
 */
#include "driver/sharder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_options.h"

namespace {

// Coordinates are printed as the shard holds them, 0-based with the end excluded, so the interval
// text "a:6-27" shows up as a:5-27.
std::string str(const Shard& s) {
  return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
         std::to_string(s.number);
}

// Takes shards until none are left and hands none back; no merger runs, so the result shows only
// the cutting and the order of hand-out.
std::vector<std::string> drain(Sharder& sh, int group = 0) {
  std::vector<std::string> out;
  Shard s;
  while (sh.next(s, group, nullptr)) out.push_back(str(s));
  return out;
}

TEST(Traversal, ItemsFromContigsAndIntervals) {
  std::vector<Contig> contigs = {{"c1", 0, 1000}, {"c2", 0, 500}, {"NO_COOR", 0, 0}};
  auto all = build_traversal_items(contigs, nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].end, 500u);

  IntervalMap iv;
  // Items follow the contig list and not the text: c1 is named last but comes out first. Ends past
  // a contig are clipped, so c1:901-2000 becomes 900-1000 and c2:401-900 becomes 400-500.
  char text[] = "c2:101-200,c2:401-900,zz:1-5,c1:901-2000";
  ASSERT_TRUE(parseIntervals(text, iv));
  testing::internal::CaptureStderr();
  auto items = build_traversal_items(contigs, &iv);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig zz, ignored\n");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_STREQ(items[0].contig, "c1");
  EXPECT_EQ(items[0].begin, 900u);
  EXPECT_EQ(items[0].end, 1000u);
  EXPECT_EQ(items[2].begin, 400u);
  EXPECT_EQ(items[2].end, 500u);
  EXPECT_EQ(items[0].contig, contigs[0].name);  // points into the contig list
}

TEST(Traversal, ShardPiecesCutRecords) {
  std::vector<TraversalItem> items = {
      {"a", 0, 100}, {"a", 150, 300}, {"b", 0, 50}, {"c", 0, 80}, {"NO_COOR", 0, 0}};
  IntervalMap shards;
  // a:51-200 spans the gap between the two items of a, so it gives 50-100 from item 0 and 150-200
  // from item 1. The two overlapping pieces of c join into 0-20, b has no piece and drops out, and
  // d matches no item. In the expected text "@item/record", the item index therefore skips 2 while
  // the record index runs on without gaps.
  char text[] = "a:51-200,a:281-290,c:1-10,c:5-20,NO_COOR,d:1-5";
  ASSERT_TRUE(parseIntervals(text, shards));
  auto recs = build_traversal_records(items, &shards);
  std::vector<std::string> got;
  for (const Shard& r : recs) got.push_back(str(r) + "@" + std::to_string(r.item) + "/" + std::to_string(r.record));
  std::vector<std::string> expect = {"a:50-100#0@0/0", "a:150-200#0@1/1", "a:280-290#0@1/2", "c:0-20#0@3/3",
                                     "NO_COOR:0-0#0@4/4"};
  EXPECT_EQ(got, expect);
  EXPECT_EQ(recs[1].source, &items[1]);
  EXPECT_EQ(total_record_bases(recs), 50 + 50 + 10 + 20);

  auto plain = build_traversal_records(items, nullptr);
  EXPECT_EQ(plain.size(), items.size());

  // A map that matches nothing leaves no records, unlike a null pointer, which keeps every item.
  IntervalMap none;
  char other[] = "zz:1-10";
  ASSERT_TRUE(parseIntervals(other, none));
  EXPECT_TRUE(build_traversal_records(items, &none).empty());
}

struct Opts {
  DriverOptions o;
  Opts(int threads = 1) { o.threadCount = threads; }
};

TEST(Sharder, CutsRecordsIntoShards) {
  std::vector<TraversalItem> items = {{"chr1", 0, 2500000}, {"chr2", 0, 300000}, {"chr3", 0, 16500}};
  auto recs = build_traversal_records(items, nullptr);
  Opts opts;
  Sharder sh(recs, opts.o);
  EXPECT_EQ(drain(sh), (std::vector<std::string>{"chr1:0-1000000#0", "chr1:1000000-2000000#1",
                                                 "chr1:2000000-2500000#2", "chr2:0-300000#3",
                                                 "chr3:0-16500#4"}));
  EXPECT_EQ(sh.totalBases(), 2816500);
}

// NO_COOR is the last record but is handed out first and takes number 0, so the numbers of the
// other shards move up by one.
TEST(Sharder, NoCoorGoesFirstAndSpecialRecords) {
  std::vector<TraversalItem> items = {{"a", 0, 25}, {"b", 30, 10}, {"NO_COOR", 0, 0}};
  auto recs = build_traversal_records(items, nullptr);
  Opts opts;
  opts.o.shardSize = 10;
  Sharder sh(recs, opts.o);
  // The begin-after-end record (an interval past its contig) gives one shard.
  EXPECT_EQ(drain(sh), (std::vector<std::string>{"NO_COOR:0-0#0", "a:0-10#1", "a:10-20#2", "a:20-25#3",
                                                 "b:30-10#4"}));

  std::vector<TraversalItem> only = {{"NO_COOR", 0, 0}};
  auto r2 = build_traversal_records(only, nullptr);
  Sharder s2(r2, opts.o);
  EXPECT_EQ(drain(s2), std::vector<std::string>{"NO_COOR:0-0#0"});

  // With no records both calls must return false at once; a takeBatch() that waited for a first
  // shard would hang here.
  Sharder empty(std::vector<Shard>{}, opts.o);
  Shard s;
  EXPECT_FALSE(empty.next(s, 0, nullptr));
  std::vector<FinishedShard> batch;
  EXPECT_FALSE(empty.takeBatch(batch));
}

// A record that starts between grid points (a --shard border, an interval)
// is cut on the contig's grid, so its shards end where an unsharded run's do.
TEST(Sharder, ShardsEndOnTheContigGrid) {
  // The first piece is 5-27 and is cut at 10 and 20, not at 15 and 25. The second, 33-35, lies in
  // another grid cell, so it gets its own shard.
  std::vector<TraversalItem> items = {{"a", 0, 40}};
  IntervalMap pieces;
  char text[] = "a:6-27,a:34-35";
  ASSERT_TRUE(parseIntervals(text, pieces));
  auto recs = build_traversal_records(items, &pieces);
  Opts opts;
  opts.o.shardSize = 10;
  Sharder sh(recs, opts.o);
  EXPECT_EQ(drain(sh), (std::vector<std::string>{"a:5-10#0", "a:10-20#1", "a:20-27#2", "a:33-35#3"}));
}

// Consecutive small records of one contig share a shard when they fall in
// the same grid cell; one that runs past the cell continues in the next
// shard, and a shard never spans contigs, overlaps or an empty record.
TEST(Sharder, SmallRecordsShareAGridCell) {
  // With cells of 300 bases, item 2 (250-420) is split at 300, and its rest shares the next shard
  // with 430-440. Item 6 starts at 994, before item 5 ends at 995, so it opens a new shard
  // although both lie in cell 900-1200.
  std::vector<TraversalItem> items = {{"a", 0, 100},  {"a", 150, 180}, {"a", 250, 420}, {"a", 430, 440},
                                      {"a", 950, 960}, {"a", 990, 995}, {"a", 994, 999}, {"b", 0, 5},
                                      {"b", 9, 7},     {"b", 20, 30},   {"NO_COOR", 0, 0}};
  auto recs = build_traversal_records(items, nullptr);
  Opts opts;
  opts.o.shardSize = 300;
  Sharder sh(recs, opts.o);
  std::vector<std::string> got;
  Shard s;
  while (sh.next(s, 0, nullptr)) {
    std::string text = str(s) + " [";
    for (int32_t k = 0; k < s.records; ++k) {
      // piece() gives the part of the k-th record that lies inside this shard: item 2 shows as
      // 250-300 in shard 1 and as 300-420 in shard 2.
      const Shard p = sh.piece(s, k);
      text += " " + std::to_string(p.item) + ":" + std::to_string(p.start) + "-" + std::to_string(p.end);
    }
    got.push_back(text + " ]");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"NO_COOR:0-0#0 [ 10:0-0 ]", "a:0-300#1 [ 0:0-100 1:150-180 2:250-300 ]",
                                           "a:300-440#2 [ 2:300-420 3:430-440 ]", "a:950-995#3 [ 4:950-960 5:990-995 ]",
                                           "a:994-999#4 [ 6:994-999 ]", "b:0-5#5 [ 7:0-5 ]", "b:9-7#6 [ 8:9-7 ]",
                                           "b:20-30#7 [ 9:20-30 ]"}));
}

// Once a walker has an engine that takes each item alone, a shard joins at
// most kItemsAlone records (those engines hold a temporary per item).
TEST(Sharder, ItemsAloneCapTheRecordsOfAShard) {
  std::vector<TraversalItem> items;
  // All ten items lie within the first 95 bases, far inside one cell of the default size, so only
  // the cap can split them: 4, 4 and 2.
  for (uint32_t b = 0; b < 100; b += 10) items.push_back({"a", b, b + 5});
  auto recs = build_traversal_records(items, nullptr);
  Opts opts;
  Sharder sh(recs, opts.o);
  sh.capItems();
  std::vector<int32_t> got;
  Shard s;
  while (sh.next(s, 0, nullptr)) got.push_back(s.records);
  ASSERT_EQ(Sharder::kItemsAlone, 4);
  EXPECT_EQ(got, (std::vector<int32_t>{4, 4, 2}));
}

// Five 10-base contigs, one shard each; a refill takes at most three contigs.
struct StealSetup {
  std::vector<TraversalItem> items = {{"a", 0, 10}, {"b", 0, 10}, {"c", 0, 10}, {"d", 0, 10}, {"e", 0, 10}};
  // Built from items, so it must stay declared after it: members are initialized in declaration
  // order.
  std::vector<Shard> recs = build_traversal_records(items, nullptr);
  // Returns the contig that group 2 steals. By then group 0 still holds b and c, and group 1 holds
  // only e. Each call uses a new Sharder, so the policies do not affect each other.
  std::string steal(int inter, int intra) {
    Opts opts(3);
    opts.o.shardSize = 10;
    opts.o.groupChrNum = 3;
    opts.o.interStealPolicy = inter;
    opts.o.intraStealPolicy = intra;
    Sharder sh(recs, opts.o);
    Shard s;
    EXPECT_TRUE(sh.next(s, 0, nullptr));  // group 0 queue: a b c
    EXPECT_STREQ(s.contig, "a");
    EXPECT_TRUE(sh.next(s, 1, nullptr));  // group 1 queue: d e
    EXPECT_STREQ(s.contig, "d");
    EXPECT_TRUE(sh.next(s, 2, nullptr));  // nothing to produce: steal
    return s.contig;
  }
};

TEST(Sharder, StealPolicies) {
  StealSetup st;
  // The least loaded victim is group 1, whose only shard is e. The most loaded is group 0, where
  // the first waiting shard is b and the last is c.
  EXPECT_EQ(st.steal(kStealLeast, kStealFirst), "e");
  EXPECT_EQ(st.steal(kStealMost, kStealFirst), "b");
  EXPECT_EQ(st.steal(kStealMost, kStealLast), "c");
  std::string r = st.steal(kStealRandomInter, kStealRandomIntra);
  EXPECT_TRUE(r == "b" || r == "c" || r == "e") << r;
}

TEST(Sharder, RefillGroupsShortContigs) {
  std::vector<TraversalItem> items;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("k" + std::to_string(i));
  // The items keep the c_str() pointers, so all names are in place before the first is taken; a
  // later push_back could move the strings and leave the pointers dangling.
  for (int i = 0; i < 30; ++i) items.push_back({names[size_t(i)].c_str(), 0, 300000});
  auto recs = build_traversal_records(items, nullptr);
  Opts opts(2);
  Sharder sh(recs, opts.o);
  Shard s;
  // Group 0 takes k0..k3 (1,200,000 bases reach the limit at the 4th).
  ASSERT_TRUE(sh.next(s, 0, nullptr));
  ASSERT_TRUE(sh.next(s, 1, nullptr));
  EXPECT_STREQ(s.contig, "k4");
  // The refill for group 1 started at k4, so k1 to k3 must still be waiting in the queue of group
  // 0, in order.
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(sh.next(s, 0, nullptr));
    EXPECT_STREQ(s.contig, names[size_t(i)].c_str());
  }
}

// A result with no content but a stated size, which is what the memory limit is tested with.
struct NumResult : Algo::Result {
  explicit NumResult(int64_t b) : bytes(b) {}
  int64_t bytes;
  int64_t memoryUsage() const override { return bytes; }
};

// Walker threads take shards, finish them after random delays and hand them
// back; one merger thread must see every shard exactly once, in order, with
// any limits.
void merge_in_order(int threads, uint32_t capacity, int64_t memCapacity, bool noCoor) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("c" + std::to_string(i));
  std::vector<TraversalItem> items;
  for (int i = 0; i < 12; ++i) items.push_back({names[size_t(i)].c_str(), 0, uint32_t(1000 + 700 * i)});
  // Small items that share shards (and one that runs into the next cell).
  std::string small = "s";
  // Starts are 70 apart and every fourth item is 120 long instead of 30. The item 210-330 thus
  // crosses the grid line at 300 and also overlaps the next one, 280-310.
  for (uint32_t b = 0; b < 2000; b += 70) items.push_back({small.c_str(), b, b + (b % 280 == 210 ? 120 : 30)});
  if (noCoor) items.push_back({"NO_COOR", 0, 0});
  IntervalMap pieces;
  char text[] = "c3:1-500,c3:701-2000,c5,c7:100-200,c9,c10:1-1,s:100-1500,NO_COOR";
  ASSERT_TRUE(parseIntervals(text, pieces));
  for (int sharded = 0; sharded < 2; ++sharded) {
    IntervalMap p = pieces;
    auto recs = build_traversal_records(items, sharded ? &p : nullptr);
    Opts opts(threads);
    opts.o.shardSize = 300;
    opts.o.groupRefLen = 900;
    opts.o.schedulerCapacity = capacity;
    opts.o.schedulerMemoryCapacity = memCapacity;
    opts.o.interStealPolicy = kStealRandomInter;
    opts.o.intraStealPolicy = kStealRandomIntra;
    // Expected order: records in order, shards of a record by number.
    std::vector<std::string> expect;
    {
      // The reference is one walker with the same shard size and default limits. Sorting by
      // record, then number, moves NO_COOR from first handed out to last merged. The text includes
      // the shard number, so numbering must not depend on threads or stealing.
      Opts o1;
      o1.o.shardSize = 300;
      Sharder ref(recs, o1.o);
      std::vector<std::pair<std::pair<int, int>, std::string>> v;
      Shard s;
      while (ref.next(s, 0, nullptr)) v.push_back({{s.record, s.number}, str(s)});
      std::sort(v.begin(), v.end());
      for (auto& e : v) expect.push_back(e.second);
    }
    Sharder sh(recs, opts.o);
    std::vector<std::string> merged;
    // Walkers allocate the results and the merger deletes them, reading the size first. It alone
    // writes merged, which is read only after the join, so no lock is needed.
    std::thread merger([&] {
      std::vector<FinishedShard> batch;
      while (sh.takeBatch(batch)) {
        for (auto& f : batch) {
          merged.push_back(str(f.shard));
          int64_t bytes = 0;
          for (auto& r : f.results) {
            bytes += r.result->memoryUsage();
            delete r.result;
          }
          // Reports the bytes just freed, so that walkers held back by the memory limit can go on.
          sh.batchMerged(bytes);
        }
        batch.clear();
      }
    });
    std::vector<std::thread> walkers;
    for (int w = 0; w < threads; ++w) {
      walkers.emplace_back([&, w] {
        std::mt19937 rng(unsigned(w) * 7 + 1);
        Shard s;
        while (sh.next(s, w, nullptr)) {
          // Delays of 0 to 1999 microseconds make shards finish out of order, so the merger has to
          // wait for the next one in sequence.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          sh.handBack(s, {PieceResult{0, 0, new NumResult(700)}}, ShardUsage{}, 0);
        }
      });
    }
    for (auto& t : walkers) t.join();
    merger.join();
    EXPECT_EQ(merged, expect) << "threads " << threads << " sharded " << sharded;
  }
}

// In the first two runs the limits are far above what results of 700 bytes can reach; the next two
// make them bite.
TEST(Sharder, MergesInOrderOneWalker) { merge_in_order(1, 1000000, 6442450944LL, true); }
TEST(Sharder, MergesInOrderManyWalkers) { merge_in_order(8, 1000000, 6442450944LL, true); }
TEST(Sharder, MergesInOrderCapacityOne) { merge_in_order(8, 1, 6442450944LL, false); }
// Two results of 700 bytes already pass 1024, and the NO_COOR result, handed out first and merged
// last, is held for most of the run. The shard the merger waits for must still get through, or the
// run would hang.
TEST(Sharder, MergesInOrderMemoryLimit) { merge_in_order(6, 1000000, 1024, true); }

TEST(Sharder, FailureWakesEveryone) {
  std::vector<TraversalItem> items = {{"a", 0, 100000}};
  auto recs = build_traversal_records(items, nullptr);
  Opts opts(4);
  opts.o.shardSize = 10;
  opts.o.schedulerCapacity = 1;
  Sharder sh(recs, opts.o);
  std::atomic<int> handed{0};
  std::vector<std::thread> walkers;
  for (int w = 0; w < 3; ++w) {
    walkers.emplace_back([&, w] {
      Shard s;
      // Shard 0 is never handed back: the others pile up and wait.
      while (sh.next(s, w, nullptr)) {
        // The merger cannot pass shard 0, so with a capacity of 1 the walkers soon stop in next(),
        // although 10000 shards exist.
        if (s.number == 0) continue;
        sh.handBack(s, {PieceResult{0, 0, new NumResult(1)}}, ShardUsage{}, 0);
        ++handed;
      }
    });
  }
  std::thread merger([&] {
    std::vector<FinishedShard> batch;
    while (sh.takeBatch(batch)) batch.clear();
  });
  // Gives the threads time to reach their waits. After fail(), both next() and takeBatch() must
  // return false, or the joins below would never return.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sh.fail(std::make_exception_ptr(std::runtime_error("boom")));
  for (auto& t : walkers) t.join();
  merger.join();
  ASSERT_TRUE(sh.failure());
}

}  // namespace
