// The GVCF handover point between neighbouring shards: the rules as a table,
// and the two properties the shards rely on (both sides find the same point;
// the points of later borders never come earlier).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "algo/vcall/gvcf_handover.h"

namespace {

constexpr uint32_t kMaxRegion = 300;
constexpr uint32_t kHorizon = 2200;

// One event of a cutting stream: a region [a, b), or a stop at a with b as
// flags (1 pending, 2 the end of an unsharded window).
struct Event {
  bool region;
  uint32_t a, b;
};
Event R(uint32_t b, uint32_t e) { return {true, b, e}; }
Event Stop(uint32_t r, bool pending = false, bool windowEnd = true) {
  return {false, r, uint32_t(pending) | (uint32_t(windowEnd) << 1)};
}

uint32_t pointOf(uint32_t border, const std::vector<Event>& events, uint32_t limit = 1000000) {
  GvcfHandover h;
  h.reset(border, kHorizon, limit, kMaxRegion);
  for (const Event& e : events) {
    if (e.region) h.region(e.a, e.b);
    else h.stop(e.a, e.b & 1, e.b & 2);
    if (h.known()) break;
  }
  return h.point();
}

TEST(GvcfHandover, Rules) {
  const uint32_t U = GvcfHandover::kUnknown;
  struct Case {
    const char* what;
    std::vector<Event> events;
    uint32_t limit;
    uint32_t point;
  } cases[] = {
      {"the first region past a quiet border", {Stop(800), R(1400, 1450)}, 1000000, 1400},
      {"regions before the border do not count", {R(600, 900), Stop(800), R(1400, 1450)}, 1000000, 1400},
      {"a chain across the border, then a window end far enough",
       {R(900, 1100), R(1100, 1300), Stop(1500), Stop(2500)}, 1000000, 2500},
      {"a window end too close to the chain's end", {R(900, 1300), Stop(1500)}, 1000000, U},
      {"a window end far enough past a quiet border", {Stop(1300)}, 1000000, 1300},
      {"a stop inside a window ends nothing", {Stop(1800, false, false)}, 1000000, U},
      {"an open stretch after the quiet position", {R(900, 1100), Stop(1700, true)}, 1000000, 1700},
      {"an open stretch continuing the chain", {R(900, 1100), Stop(1100, true)}, 1000000, U},
      {"a region right after the chain's end", {R(900, 1100), R(1100, 1200), R(1250, 1300)}, 1000000, 1250},
      {"a chain past the horizon", {R(900, 1200), R(1200, 1500), R(1500, 3300)}, 1000000, 3200},
      {"a stop past the horizon", {R(900, 1100), R(1100, 1400), Stop(1400, true), Stop(3500, true, false)}, 1000000,
       3200},
      {"the interval ends first", {R(900, 1250)}, 1200, 1200},
      {"the interval ends before any rule", {Stop(1100, false, false), Stop(4294967295u, false, false)}, 1300, 1300},
  };
  for (const Case& c : cases) EXPECT_EQ(pointOf(1000, c.events, c.limit), c.point) << c.what;
  GvcfHandover h;
  h.reset(1000, kHorizon, 1000, kMaxRegion);
  EXPECT_EQ(h.point(), 1000u) << "a border at the interval end";
}

// The earlier shard sees the whole run's regions; the later one starts its
// profile at the border, so the chain across it is cut elsewhere and a
// region before the border may look shorter, and it stops at other places
// inside its windows. Both find the same point.
TEST(GvcfHandover, BothSidesAgree) {
  const std::vector<Event> whole = {R(700, 1000), R(1000, 1120), Stop(1300), R(1350, 1400), Stop(2300)};
  const std::vector<Event> later = {R(950, 1060), Stop(1060, true, false), R(1060, 1120), Stop(1300),
                                    Stop(1330, false, false), R(1350, 1400), Stop(2300)};
  EXPECT_EQ(pointOf(1000, whole), 1350u);
  EXPECT_EQ(pointOf(1000, later), 1350u);
}

// Over a random genome of regions and window ends, the point of each border
// lies past it, and a later border never has an earlier point: every
// position goes to exactly one shard.
TEST(GvcfHandover, PointsNeverCross) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Event> events;
    uint32_t pos = 100, window = 1000;
    while (pos < 60000) {
      const uint32_t len = 20 + rng() % 280;
      const bool chained = rng() % 4 == 0;
      const uint32_t begin = chained ? pos : pos + 1 + rng() % 1500;
      // The window ends the cutting passes before the region can be cut.
      while (window - 200 + 0u < begin) {
        events.push_back(Stop(window - 200));
        window += 1000;
      }
      events.push_back(R(begin, begin + len));
      pos = begin + len;
    }
    events.push_back(Stop(4294967295u));
    uint32_t last = 0;
    for (uint32_t border = 500; border < 58000; border += 97 + rng() % 900) {
      const uint32_t p = pointOf(border, events, 61000);
      ASSERT_NE(p, GvcfHandover::kUnknown) << border;
      EXPECT_GT(p, border);
      EXPECT_LE(p, border + kHorizon);
      EXPECT_GE(p, last) << "border " << border;
      last = p;
    }
  }
}

}  // namespace
