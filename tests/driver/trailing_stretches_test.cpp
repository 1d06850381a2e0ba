#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/trailing_stretches.h"

namespace {

using Stretch = TrailingStretches::Stretch;

std::string show(const Stretch& s) {
  return "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + ") of window [" +
         std::to_string(s.windowBegin) + "," + std::to_string(s.windowEnd) + ")" + (s.lastWindow ? " last" : "");
}

bool same(const Stretch& a, const Stretch& b) {
  return a.begin == b.begin && a.end == b.end && a.windowBegin == b.windowBegin && a.windowEnd == b.windowEnd &&
         a.lastWindow == b.lastWindow;
}

// What the engine of one piece works on, window by window as the walker
// hands them (windows end on the grid of the step, and at the piece's end).
std::vector<Stretch> walkPiece(const TrailingStretches& t, uint32_t begin, uint32_t end, uint32_t step) {
  std::vector<Stretch> out;
  const uint64_t w = step ? step : uint64_t(UINT32_MAX) + 1;
  for (uint64_t pos = begin, next; pos < end; pos = next) {
    next = (pos / w + 1) * w;
    const uint32_t wend = uint32_t(std::min<uint64_t>(end, next));
    for (const Stretch& s : t.atWindow(begin, end, uint32_t(pos), wend)) out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(TrailingStretches, UnshardedStretchesTileTheItem) {
  // item begin, item end, step, lag, then the stretches as [begin, end)
  struct Case {
    uint32_t ib, ie, step, lag;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      // A whole contig: the first stretch starts at 0, the last ends at the end.
      {0, 3500, 1000, 150, {{0, 850}, {850, 1850}, {1850, 2850}, {2850, 3500}}},
      // An item starting 50 bases before a grid point: its first window is
      // shorter than the lag, so its stretch is empty and the next one starts
      // at the item's begin, never before it.
      {950, 2300, 1000, 150, {{950, 1850}, {1850, 2300}}},
      // A lag longer than a window: the first stretches are empty.
      {0, 1000, 250, 600, {{0, 150}, {150, 1000}}},
      // One window (no step): the stretch is the item.
      {100, 5000, 0, 600, {{100, 5000}}},
      // The last window shorter than the lag.
      {0, 2100, 1000, 600, {{0, 400}, {400, 1400}, {1400, 2100}}},
  };
  for (const Case& c : cases) {
    const TrailingStretches t(c.ib, c.ie, c.step, c.lag);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Stretch& s : walkPiece(t, c.ib, c.ie, c.step)) got.emplace_back(s.begin, s.end);
    EXPECT_EQ(got, c.want) << "item " << c.ib << "-" << c.ie << " step " << c.step << " lag " << c.lag;
  }
}

TEST(TrailingStretches, PiecesWorkOnTheUnshardedStretchesOnce) {
  // Any cut of an item into pieces: the pieces together work on exactly the
  // stretches of the whole item, each once, in order; each piece's last is
  // what lastOf says (the reads it needs end there).
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const uint32_t step = std::uniform_int_distribution<uint32_t>(0, 9)(rng) == 0
                              ? 0
                              : std::uniform_int_distribution<uint32_t>(1, 1200)(rng);
    const uint32_t lag = std::uniform_int_distribution<uint32_t>(0, 1500)(rng);
    const uint32_t ib = std::uniform_int_distribution<uint32_t>(0, 3000)(rng);
    const uint32_t ie = ib + std::uniform_int_distribution<uint32_t>(1, 9000)(rng);
    const TrailingStretches t(ib, ie, step, lag);
    const std::vector<Stretch> whole = walkPiece(t, ib, ie, step);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front().begin, ib);
    EXPECT_EQ(whole.back().end, ie);
    for (size_t i = 1; i < whole.size(); ++i) EXPECT_EQ(whole[i].begin, whole[i - 1].end);

    std::vector<uint32_t> cuts{ib};
    while (cuts.back() < ie) {
      // Pieces from 1 base to a few windows long.
      const uint32_t len = std::uniform_int_distribution<uint32_t>(1, 2 * (step ? step : 3000) + 5)(rng);
      cuts.push_back(std::min(ie, cuts.back() + len));
    }
    std::vector<Stretch> pieces;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      const std::vector<Stretch> got = walkPiece(t, cuts[k], cuts[k + 1], step);
      const auto last = t.lastOf(cuts[k], cuts[k + 1]);
      ASSERT_EQ(last.has_value(), !got.empty());
      if (last) {
        EXPECT_TRUE(same(*last, got.back())) << show(*last) << " vs " << show(got.back());
      }
      for (const Stretch& s : got) {
        EXPECT_GE(s.begin, cuts[k]);
        EXPECT_LT(s.begin, cuts[k + 1]);
        pieces.push_back(s);
      }
    }
    ASSERT_EQ(pieces.size(), whole.size()) << "item " << ib << "-" << ie << " step " << step << " lag " << lag;
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(same(pieces[i], whole[i])) << show(pieces[i]);
  }
}

TEST(TrailingStretches, PieceTakesItsItemFromTheShard) {
  WalkerContext context;
  context.windowStep = 1000;
  TraversalItem item{"chr1", 950, 2300};
  context.shard.source = &item;
  context.shard.item = 0;
  context.shard.start = 1200;
  context.shard.end = 2300;
  // The item's stretches are [950, 1850) and [1850, 2300): the piece
  // 1200-2300 begins only the second.
  const auto last = TrailingStretches::ofPiece(context, 150).lastOf(1200, 2300);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->begin, 1850u);
  EXPECT_EQ(last->end, 2300u);
  // Without an item, the piece is the item.
  context.shard.source = nullptr;
  const auto alone = TrailingStretches::ofPiece(context, 150).windowAt(1200);
  EXPECT_EQ(alone.begin, 1200u);
  EXPECT_EQ(alone.end, 1850u);
}
