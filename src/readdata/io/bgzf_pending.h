// Index positions in a BGZF output whose blocks are compressed on a pool.
// A block's file address is known only once every block before it has been
// written, so a position taken while writing is provisional
// (BGZFHandle::tell_pending: block number and offset in the block) until the
// handle reports where that block landed (its BlockCallback). Writers hold
// each index item here with its provisional offset and get it back, in the
// order held, with its true virtual offset.
//
// Blocks reach the file in the order they were filled and positions are
// taken in writing order, so one queue serves: the items of a block leave
// together when its callback arrives. The offsets are those an inline
// writer would have taken: the pool changes no cut point.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "readdata/io/bgzf_handle.h"

// Item: any copyable type with a member `int64_t offset`.
template <class Item>
class BgzfPendingOffsets {
 public:
  // Holds `item` at the position of out's next byte.
  void hold(const BGZFHandle& out, Item item) {
    item.offset = out.tell_pending();
    items_.push_back(std::move(item));
  }

  // From the handle's BlockCallback: block `block` landed at `address`; its
  // items go to ready(item) with their true offsets.
  template <class Ready>
  void blockWritten(uint64_t block, uint64_t address, Ready&& ready) {
    while (!items_.empty() && blockOf(items_.front().offset) == block) release(address, ready);
  }

  // Once the handle has nothing pending (BGZFHandle::drain, or the pool
  // detached): the items left lie in the block still being filled, which
  // lands at `address` (the handle's seek(0, SEEK_CUR) >> 16).
  template <class Ready>
  void settle(uint64_t address, Ready&& ready) {
    while (!items_.empty()) release(address, ready);
  }

  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  static uint64_t blockOf(int64_t provisional) { return uint64_t(-provisional) >> 16; }

  template <class Ready>
  void release(uint64_t address, Ready& ready) {
    Item item = std::move(items_.front());
    items_.pop_front();
    item.offset = int64_t(address << 16) | ((-item.offset) & 0xffff);
    ready(item);
  }

  std::deque<Item> items_;
};
