// A table that grows by chunks and is read without a lock, a signal
// handler's reads too: each chunk is made on demand by the table's writer
// (under the writer's own lock) and never freed or moved, so a pointer to
// an entry, once seen, stays valid; a chunk is published with release
// order once made, so a reader that finds it finds its entries as
// constructed. What an entry holds, and how many are in use, are the
// user's to publish.
#pragma once

#include <atomic>
#include <cstddef>

template <class T, size_t Chunk, size_t Chunks>
class ChunkTable {
 public:
  static constexpr size_t kChunk = Chunk;
  static constexpr size_t kCapacity = Chunk * Chunks;

  // Entry `i`, or null where its chunk was never made (or past the
  // capacity). Async-signal-safe.
  T* at(size_t i) const noexcept {
    if (i >= kCapacity) return nullptr;
    T* chunk = chunks_[i / Chunk].load(std::memory_order_acquire);
    return chunk ? chunk + i % Chunk : nullptr;
  }

  // The writer, under its lock: entry `i`, its chunk made now where it was
  // not yet (std::bad_alloc when refused); null past the capacity.
  T* make(size_t i) {
    if (i >= kCapacity) return nullptr;
    T* chunk = chunks_[i / Chunk].load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new T[Chunk];
      chunks_[i / Chunk].store(chunk, std::memory_order_release);
    }
    return chunk + i % Chunk;
  }

 private:
  std::atomic<T*> chunks_[Chunks] = {};
};
