/*
 * Feeds windows of per-position probabilities into ActivityProfile and checks the smoothed
 * activity and the regions cut from it. The usual path is reset, one or more adds, then
 * nextRegion, with truncate declaring that no more input follows so that held-back stretches
 * become final. Expected numbers come from the kernel weights and an activity threshold of 0.002.
 * Long stretches are dumped to a text file instead, and a Python script judges the cuts.
 */
#include "algo/vcall/activity_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "test_tmp.h"
#include "test_paths.h"

namespace {

// Drives one window [b, e) of probabilities (spreads 0 unless given).
void addWindow(ActivityProfile& p, uint32_t b, const std::vector<double>& probs, std::vector<int32_t> spreads = {}) {
  spreads.resize(probs.size(), 0);
  p.add(b, b + uint32_t(probs.size()), probs.data(), spreads.data());
}

// A false return also means that the next stretch is not final yet, so truncate first to get the
// remaining regions too.
std::vector<std::pair<uint32_t, uint32_t>> drain(ActivityProfile& p, uint32_t minSize, uint32_t maxSize) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t b, e;
  while (p.nextRegion(b, e, minSize, maxSize)) out.push_back({b, e});
  return out;
}

TEST(ActivityProfile, KernelAndExtension) {
  ActivityProfile p(50, 17, 0.00001);
  const std::vector<double>& k = p.kernel();
  ASSERT_EQ(k.size(), 51u);
  const std::pair<int, double> expect[] = {
      {0, 0.023537054660312785}, {37, 0.002203537145472619}, {38, 0.0019353846208172295}, {50, 0.00031139796886362}};
  for (auto [i, v] : expect) EXPECT_NEAR(k[size_t(i)], v, v * 1e-12) << i;
  // The 50 positions the flat profile also has, plus the kernel's half width of 50.
  EXPECT_EQ(p.maxExtension(), 100u);
  ActivityProfile flat(0, 17, 0.00001);
  EXPECT_TRUE(flat.kernel().empty());
  EXPECT_EQ(flat.maxExtension(), 50u);
  // A minimum weight above the tail shortens the kernel and renormalises it.
  ActivityProfile shortK(50, 17, 0.002);
  // Offsets 0 to 37 remain: the weight at 37 is about 0.0022, the one at 38 about 0.0019, below
  // the minimum of 0.002.
  ASSERT_EQ(shortK.kernel().size(), 38u);
  double sum = shortK.kernel()[0];
  // The kernel holds the centre and one side, so weights off the centre count twice.
  for (size_t i = 1; i < shortK.kernel().size(); ++i) sum += 2 * shortK.kernel()[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(ActivityProfile, SinglePositionRegion) {
  ActivityProfile p(50, 17, 0.00001);
  p.reset(0);
  std::vector<double> probs(200, 0.0);
  probs[100] = 1;  // position 1100
  addWindow(p, 1000, probs);
  uint32_t b, e;
  // The window ends at 1200 and the extension is 100, so positions from 1100 on may still change,
  // and the region reaches 1138.
  EXPECT_FALSE(p.nextRegion(b, e, 50, 300));  // not final yet
  p.truncate(5000);
  ASSERT_TRUE(p.nextRegion(b, e, 50, 300));
  // A lone probability of 1 reproduces the kernel, which exceeds 0.002 up to offset 37. The end is
  // exclusive, hence 38.
  EXPECT_EQ(b, 1100u - 37);
  EXPECT_EQ(e, 1100u + 38);
  EXPECT_FALSE(p.nextRegion(b, e, 50, 300));
  EXPECT_EQ(p.held(), 0u);
}

TEST(ActivityProfile, ReadyLimitsRegions) {
  ActivityProfile p(50, 17, 0.00001);
  p.reset(0);
  std::vector<double> probs(1000, 0.0);
  probs[200] = 1;  // 1200: final
  probs[650] = 1;  // 1650: its region could still grow past 1900
  addWindow(p, 1000, probs);
  EXPECT_EQ(p.ready(), 1900u);
  uint32_t b, e;
  ASSERT_TRUE(p.nextRegion(b, e, 50, 300));
  EXPECT_EQ(b, 1163u);
  EXPECT_EQ(e, 1238u);
  EXPECT_FALSE(p.nextRegion(b, e, 50, 300));
  // A false return still sets b to the start of the waiting stretch. Here 1613 + 300 = 1913 lies
  // past ready at 1900, so the cut could still change.
  EXPECT_EQ(b, 1613u);
  EXPECT_LE(b, 1600u + 300u);
  // The quiet positions in front of it are gone, the stretch itself stays.
  EXPECT_GT(p.activity(1650), 0.002);
  EXPECT_EQ(p.activity(1500), 0.0);
  p.truncate(2000);
  ASSERT_TRUE(p.nextRegion(b, e, 50, 300));
  EXPECT_EQ(b, 1613u);
  EXPECT_EQ(e, 1688u);
}

TEST(ActivityProfile, GapsTruncateAndReset) {
  ActivityProfile p(0, 17, 0.00001);
  p.reset(0);
  std::vector<double> probs(200, 0.0);
  for (int i = 10; i < 30; ++i) probs[size_t(i)] = i == 20 ? 0.0 : 1.0;  // gap at 20
  for (int i = 40; i < 45; ++i) probs[size_t(i)] = 0.5;
  // Position 71 gets exactly 0.002 and stays inactive: the threshold itself does not count.
  for (int i = 70; i < 90; ++i) probs[size_t(i)] = 0.001 * (i - 69);  // active from 72
  addWindow(p, 0, probs);
  uint32_t b, e;
  // Before the truncate only what lies a maximum size below ready is cut.
  ASSERT_TRUE(p.nextRegion(b, e, 5, 10));
  EXPECT_EQ(b, 10u);
  EXPECT_EQ(e, 20u);
  p.reset(0);
  addWindow(p, 0, probs);
  p.truncate(85);
  const auto regions = drain(p, 5, 300);
  // The inactive position 20 splits the first stretch, and the truncate at 85 ends the last one,
  // which would otherwise run to 90.
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {{10, 20}, {21, 30}, {40, 45}, {72, 85}};
  EXPECT_EQ(regions, expect);

  // A truncate right after a reset empties the profile.
  addWindow(p, 0, probs);
  p.reset(0);
  p.truncate(1000);
  EXPECT_TRUE(drain(p, 5, 300).empty());
  addWindow(p, 0, probs);
  p.reset(0);
  // An empty window may come with null arrays.
  p.add(0, 0, nullptr, nullptr);
  p.truncate(0);
  EXPECT_EQ(p.held(), 0u);
}

TEST(ActivityProfile, SpreadModes) {
  const double x = 0.25;
  struct Case {
    const char* name;
    int halfWidth;
    bool spread;
  } cases[] = {{"flat set", 0, true}, {"flat clear", 0, false}, {"kernel set", 50, true}, {"kernel clear", 50, false}};
  for (const Case& c : cases) {
    ActivityProfile p(c.halfWidth, 17, 0.00001), want(c.halfWidth, 17, 0.00001);
    // With spread set, the repeated updates pile up on the source position; without it, they go to
    // the neighbours, one each.
    p.spread = c.spread;
    p.reset(0);
    want.reset(0);
    std::vector<double> probs(100, 0.0);
    std::vector<int32_t> spreads(100, 0);
    probs[5] = x;
    spreads[5] = 10;
    // Ignored: no probability, or a negative spread (no spreading).
    probs[60] = -1;
    spreads[60] = 5;
    probs[70] = 0;
    spreads[70] = 5;
    probs[80] = x;
    spreads[80] = -3;
    p.add(0, 100, probs.data(), spreads.data());
    std::vector<double> w(100, 0.0);
    if (c.spread) {
      w[5] = 16 * x;  // (min(5, 10) + 10 + 1) updates at 5 itself
      w[80] = x;
      want.add(0, 100, w.data(), nullptr);
    } else {
      // The range 5 - 10 is clipped at 0 and 5 + 10 is included, giving positions 0 to 15.
      // Repeated adds over the same window accumulate.
      for (uint32_t d = 0; d <= 15; ++d) {
        std::vector<double> one(100, 0.0);
        one[d] = x;
        want.add(0, 100, one.data(), nullptr);
      }
      std::vector<double> one(100, 0.0);
      one[80] = x;
      want.add(0, 100, one.data(), nullptr);
    }
    for (uint32_t q = 0; q < 200; ++q) EXPECT_NEAR(p.activity(q), want.activity(q), 1e-15) << c.name << " " << q;
    if (c.halfWidth == 0) {
      EXPECT_EQ(p.activity(5), c.spread ? 16 * x : x) << c.name;
      EXPECT_EQ(p.activity(15), c.spread ? 0.0 : x) << c.name;
      EXPECT_EQ(p.activity(60), 0.0);
      EXPECT_EQ(p.activity(70), 0.0);
    }
  }
}

TEST(ActivityProfile, PositionsBelowStartUntouched) {
  ActivityProfile p(50, 17, 0.00001);
  p.reset(1000);
  std::vector<double> probs(10, 1.0);
  addWindow(p, 1000, probs);
  // The kernel tail of position 1000 would reach 999, but nothing is kept below the reset
  // position.
  EXPECT_EQ(p.activity(999), 0.0);
  EXPECT_GT(p.activity(1000), 0.002);
  // Far below the start nothing happens at all.
  p.reset(1000);
  // The last position, 909, reaches 959 at most, still short of 1000.
  addWindow(p, 900, std::vector<double>(10, 1.0));
  EXPECT_EQ(p.held(), 0u);
}

// Long stretches through the cutting rules, checked by an independent
// reading of the rules over the dumped activity.
TEST(ActivityProfile, LongStretchCuts) {
  qv_test::ScopedTempDir dir("qv_activity_");
  const std::string dump = dir.file("activity_cuts.txt");
  std::FILE* f = std::fopen(dump.c_str(), "w");
  ASSERT_NE(f, nullptr);
  struct Case {
    int halfWidth;
    int kind;
  } cases[] = {{0, 0}, {0, 1}, {50, 2}, {0, 3}, {0, 4}};
  for (const Case& c : cases) {
    ActivityProfile p(c.halfWidth, 17, 0.00001);
    p.reset(0);
    const uint32_t b0 = 5000, n = 1000;
    std::vector<double> probs(n);
    // A fixed seed per case keeps the input identical between runs.
    uint64_t lcg = 12345;
    for (uint32_t i = 0; i < n; ++i) {
      lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
      // The shift leaves 53 bits, which a double holds exactly, so u lies in [0, 1).
      const double u = double(lcg >> 11) / 9007199254740992.0;
      switch (c.kind) {
        case 0: probs[i] = 0.5 + 0.3 * std::sin(i / 17.0) + 0.1 * std::sin(i / 5.3); break;
        case 1: probs[i] = 0.1 + i * 0.001; break;  // rising: no minimum
        case 2: probs[i] = u < 0.3 ? 1.0 : 0.0; break;
        // Seven of every 63 positions drop below the threshold, leaving active runs of up to 56,
        // just over the minimum size of 50.
        case 3: probs[i] = (i / 7) % 9 == 0 ? 0.001 : 0.2 + 0.1 * std::sin(i / 11.0); break;  // dips below
        default: {
          // Equal minima every 40 positions: the last one in reach wins.
          const int k = int(i % 40);
          probs[i] = 0.5 + 0.01 * (k < 20 ? 20 - k : k - 20);
          break;
        }
      }
    }
    addWindow(p, b0, probs);
    p.truncate(b0 + n + 200);
    std::fprintf(f, "case %d\n", c.kind);
    // Dump before draining, because cutting regions discards positions from the profile. The
    // margin of 60 covers the kernel's reach of 50, and 17 digits preserve the doubles exactly.
    for (uint32_t q = b0 - 60; q < b0 + n + 60; ++q) std::fprintf(f, "a %u %.17g\n", q, p.activity(q));
    for (auto [b, e] : drain(p, 50, 300)) std::fprintf(f, "r %u %u\n", b, e);
  }
  // Closing flushes the dump, so the script reads a complete file.
  ASSERT_EQ(std::fclose(f), 0);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + QV_SRC_DIR + "/tests/algo/vcall/region_cut_check.py " + dump;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
