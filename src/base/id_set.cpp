/*
 * Keeps ids in an open-addressed hash table with linear probing, where 0 marks a free slot, so ids
 * of 0 or less are refused. Ids are never removed singly, so the first free slot on a probe proves
 * an id absent.
 */
#include "base/id_set.h"

#include <sys/mman.h>

namespace {

// Kept at most half full, so a look-up ends at a free slot soon.
size_t slot_of(pid_t id, size_t slots) { return (size_t(id) * 2654435761u) & (slots - 1); }

pid_t* map_table(size_t slots) {
  void* m = mmap(nullptr, slots * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<pid_t*>(m);
}

}  // namespace

IdSet::~IdSet() {
  if (table_) munmap(table_, slots_ * sizeof(pid_t));
}

bool IdSet::grow() noexcept {
  // A page's worth first: most runs have a few children and threads.
  const size_t slots = slots_ ? slots_ * 2 : 1024;
  pid_t* table = map_table(slots);  // zero-filled
  if (!table) return false;
  for (size_t i = 0; i < slots_; i++) {
    const pid_t id = table_[i];
    if (id <= 0) continue;
    size_t at = slot_of(id, slots);
    while (table[at] != 0) at = (at + 1) & (slots - 1);
    table[at] = id;
  }
  // The old table goes only after its ids are rehashed; a refused mapping has already returned
  // with the set unchanged.
  if (table_) munmap(table_, slots_ * sizeof(pid_t));
  table_ = table;
  slots_ = slots;
  return true;
}

bool IdSet::add(pid_t id) noexcept {
  if (id <= 0) return false;
  if (has(id)) return false;
  // The first id finds 0 slots and maps 1024; the 513th needs 1026 and doubles them to 2048. The
  // free half ends the probe loops.
  if ((count_ + 1) * 2 > slots_ && !grow()) return false;
  size_t at = slot_of(id, slots_);
  while (table_[at] != 0) at = (at + 1) & (slots_ - 1);
  table_[at] = id;
  count_++;
  return true;
}

bool IdSet::has(pid_t id) const noexcept {
  if (!table_ || id <= 0) return false;
  for (size_t at = slot_of(id, slots_);; at = (at + 1) & (slots_ - 1)) {
    if (table_[at] == id) return true;
    if (table_[at] == 0) return false;
  }
}

void IdSet::clear() noexcept {
  for (size_t i = 0; i < slots_; i++) table_[i] = 0;
  count_ = 0;
}
