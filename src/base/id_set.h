// A set of process or thread ids that a signal handler may build: its
// memory comes from mmap, not the allocator (which a crash may have
// interrupted), and it grows, so no count of processes or threads is too
// many for it. One thread at a time uses a set; it is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

class IdSet {
 public:
  IdSet() = default;
  ~IdSet();
  IdSet(const IdSet&) = delete;
  IdSet& operator=(const IdSet&) = delete;

  // True when `id` (> 0) was not in the set and is now; false when it was,
  // or the memory for more was refused (then it is not in it: a caller
  // that must not lose one looks again later).
  bool add(pid_t id) noexcept;
  bool has(pid_t id) const noexcept;
  size_t size() const noexcept { return count_; }
  // Empties the set, keeping its memory.
  void clear() noexcept;

  // Calls fn(id) for each id, in no order.
  template <class Fn>
  void each(Fn fn) const {
    for (size_t i = 0; i < slots_; i++)
      if (table_[i] > 0) fn(table_[i]);
  }

 private:
  bool grow() noexcept;

  pid_t* table_ = nullptr;  // 0: a free slot
  size_t slots_ = 0;        // a power of two
  size_t count_ = 0;
};
