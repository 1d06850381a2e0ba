#include "algo/trailing_stretches.h"

#include <algorithm>

#include "algo/algo.h"

TrailingStretches::TrailingStretches(uint32_t itemBegin, uint32_t itemEnd, uint32_t step, uint32_t lag)
    : itemBegin_(itemBegin),
      itemEnd_(std::max(itemBegin, itemEnd)),
      step_(step ? step : uint64_t(UINT32_MAX) + 1),
      lag_(lag) {}

TrailingStretches TrailingStretches::ofPiece(const WalkerContext& context, uint32_t lag) {
  const Shard& s = context.shard;
  const bool inItem = s.source && s.item >= 0;
  return TrailingStretches(inItem ? s.source->begin : s.start, inItem ? s.source->end : s.end, context.windowStep,
                           lag);
}

TrailingStretches::Stretch TrailingStretches::windowAt(uint32_t p) const {
  Stretch s;
  const uint64_t cell = std::max<uint64_t>(p, itemBegin_) / step_;
  s.windowBegin = uint32_t(std::max<uint64_t>(itemBegin_, cell * step_));
  s.windowEnd = uint32_t(std::min<uint64_t>(itemEnd_, (cell + 1) * step_));
  s.lastWindow = s.windowEnd >= itemEnd_;
  // The first window's stretch starts at the item's begin, and none reaches
  // before it: a window shorter than the lag leaves its stretch empty rather
  // than handing the next one bases before the item.
  s.begin = uint32_t(std::max<int64_t>(int64_t(s.windowBegin) - lag_, itemBegin_));
  s.end = s.lastWindow ? itemEnd_ : uint32_t(std::max<int64_t>(int64_t(s.windowEnd) - lag_, itemBegin_));
  return s;
}

TrailingStretches::Stretch TrailingStretches::after(const Stretch& s) const { return windowAt(s.windowEnd); }

std::vector<TrailingStretches::Stretch> TrailingStretches::atWindow(uint32_t pieceBegin, uint32_t pieceEnd,
                                                                    uint32_t windowBegin, uint32_t windowEnd) const {
  std::vector<Stretch> out;
  for (Stretch s = windowAt(windowBegin); s.begin < pieceEnd; s = after(s)) {
    if (!s.empty() && s.begin >= pieceBegin) out.push_back(s);
    if (windowEnd < pieceEnd || s.lastWindow) break;
  }
  return out;
}

std::optional<TrailingStretches::Stretch> TrailingStretches::lastOf(uint32_t pieceBegin, uint32_t pieceEnd) const {
  if (pieceBegin >= pieceEnd) return std::nullopt;
  // Stretch begins never decrease along the item, and only its first
  // stretches can be empty: the last one the piece begins follows the
  // window of its last base.
  std::optional<Stretch> last;
  for (Stretch s = windowAt(pieceEnd - 1); s.begin < pieceEnd; s = after(s)) {
    if (!s.empty() && s.begin >= pieceBegin) last = s;
    if (s.lastWindow) break;
  }
  return last;
}
