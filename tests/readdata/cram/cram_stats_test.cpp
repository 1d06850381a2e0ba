// Data-series statistics of the writer and the codec they choose.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "readdata/cram/cram_stats.h"

namespace {

struct Stats {
  cram_stats* st = cram_stats_new();
  ~Stats() { cram_stats_release(st); }
};

TEST(CramStats, CodecChoiceTable) {
  struct Case {
    const char* what;
    int n;             // values counted
    int (*value)(int);  // the i-th value
    cram_encoding want;
    int nvals;
  } cases[] = {
      {"256 values of 2 kinds", 256, [](int i) { return i % 2; }, E_HUFFMAN, 2},
      {"257 values of 2 kinds", 257, [](int i) { return i % 2; }, E_EXTERNAL, 2},
      {"200 distinct", 200, [](int i) { return i; }, E_BETA, 200},
      {"199 distinct", 199, [](int i) { return i; }, E_HUFFMAN, 199},
      {"1000 copies of one value", 1000, [](int) { return 7; }, E_HUFFMAN, 1},
      {"200 distinct large and negative", 200, [](int i) { return i % 2 ? -i : 5000 + i; }, E_BETA, 200},
      {"no values", 0, [](int i) { return i; }, E_HUFFMAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stats s;
    for (int i = 0; i < c.n; ++i) cram_stats_count(s.st, c.value(i));
    EXPECT_EQ(cram_stats_encoding(nullptr, s.st), c.want);
    EXPECT_EQ(s.st->nvals, c.nvals);
    EXPECT_EQ(s.st->nsamp, c.n);
  }
}

TEST(CramStats, TableAndMapBoundsAndDelete) {
  Stats s;
  cram_stats_count(s.st, 1023);
  EXPECT_EQ(s.st->freqs[1023], 1);
  EXPECT_EQ(s.st->large, nullptr);
  cram_stats_count(s.st, 1024);
  cram_stats_count(s.st, -1);
  ASSERT_NE(s.st->large, nullptr);
  EXPECT_EQ(s.st->large->size(), 2u);
  EXPECT_EQ(s.st->large->count(-1), 1);
  // Counting then deleting a large value leaves everything as before.
  cram_stats_count(s.st, 5000);
  cram_stats_del(s.st, 5000);
  EXPECT_EQ(s.st->nsamp, 3);
  EXPECT_EQ(s.st->large->count(5000), 0);
  // A large value never counted is reported and changes nothing.
  testing::internal::CaptureStderr();
  cram_stats_del(s.st, 7777);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 7777 from cram_stats\n");
  EXPECT_EQ(s.st->nsamp, 3);
  cram_stats_del(s.st, 1023);
  EXPECT_EQ(s.st->freqs[1023], 0);
  EXPECT_EQ(s.st->nsamp, 2);
}

// The table of large values against an ordered map under a long run of
// counts and deletions of values of both signs: removals that empty entries
// inside probe runs must leave every other value findable.
TEST(CramStats, LargeValuesMatchAnOrderedMap) {
  Stats s;
  std::map<int32_t, int32_t> want;
  std::mt19937 rng(7);
  std::vector<int32_t> pool;
  for (int i = 0; i < 3000; ++i) pool.push_back(i % 3 ? -1 - i * 4096 : 1024 + int32_t(rng() % 5000000));
  for (int step = 0; step < 200000; ++step) {
    const int32_t v = pool[rng() % pool.size()];
    if (rng() % 3 && want.count(v)) {
      cram_stats_del(s.st, v);
      if (--want[v] == 0) want.erase(v);
    } else {
      cram_stats_count(s.st, v);
      want[v]++;
    }
  }
  ASSERT_NE(s.st->large, nullptr);
  EXPECT_EQ(s.st->large->size(), want.size());
  const std::vector<std::pair<int32_t, int32_t>> sorted(want.begin(), want.end());
  EXPECT_EQ(s.st->large->sorted(), sorted);
  for (const int32_t v : pool) EXPECT_EQ(s.st->large->count(v), want.count(v) ? want[v] : 0);
}

}  // namespace
