// Stretches that trail the traversal windows by a fixed lag, cut as an
// unsharded run cuts them.
//
// Several engines work, at each window, on the stretch that ends `lag` bases
// before the window's end, so that the reads reaching up to `lag` past the
// stretch are already loaded; the item's first stretch starts at the item's
// begin and its last ends at the item's end. What such an engine writes for a
// stretch can depend on all of the stretch (clip clusters, a read's place in
// the list fetched for it), so the stretches must be those of the whole
// traversal item, whatever the shard borders: a piece of the item works on
// every stretch that BEGINS inside it, going on past its end when the last
// one reaches there, and on no other. The stretches of the pieces of an item
// then tile it exactly as one piece covering the item would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

struct WalkerContext;

class TrailingStretches {
 public:
  struct Stretch {
    uint32_t windowBegin = 0;  // the window of the unsharded run it trails
    uint32_t windowEnd = 0;
    uint32_t begin = 0;  // [begin, end): may be empty
    uint32_t end = 0;
    bool lastWindow = false;  // the window ends at the item's end
    bool empty() const { return begin >= end; }
    // The end of the reads worked on with it: its window's end, and `ahead`
    // past the item's end for the item's last window.
    uint32_t readEnd(uint32_t ahead) const {
      return lastWindow ? uint32_t(std::min<uint64_t>(uint64_t(windowEnd) + ahead, UINT32_MAX)) : windowEnd;
    }
  };

  // Item [itemBegin, itemEnd); windows end on multiples of `step` (0: one
  // window per item).
  TrailingStretches(uint32_t itemBegin, uint32_t itemEnd, uint32_t step, uint32_t lag);
  // The item of the context's current piece (the piece itself when it
  // carries no item) and the walkers' window step.
  static TrailingStretches ofPiece(const WalkerContext& context, uint32_t lag);

  // The stretch trailing the window that holds position p of the item.
  Stretch windowAt(uint32_t p) const;
  // The non-empty stretches that piece [pieceBegin, pieceEnd) of the item
  // works on at the walker's window [windowBegin, windowEnd): the stretch of
  // that window's unsharded window when it begins in the piece, and at the
  // piece's last window every later one that begins in the piece.
  std::vector<Stretch> atWindow(uint32_t pieceBegin, uint32_t pieceEnd, uint32_t windowBegin,
                                uint32_t windowEnd) const;
  // The last stretch the piece works on (its window end bounds the reads the
  // piece needs); none when the piece begins no stretch.
  std::optional<Stretch> lastOf(uint32_t pieceBegin, uint32_t pieceEnd) const;

 private:
  Stretch after(const Stretch& s) const;

  uint32_t itemBegin_;
  uint32_t itemEnd_;
  uint64_t step_;
  uint32_t lag_;
};
