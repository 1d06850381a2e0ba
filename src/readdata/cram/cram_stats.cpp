/*
 * Counts how often each value of a data series occurs and picks a codec from the counts. Values
 * 0-1023 go straight into an array, the rest into a hash table created on demand. Callers count
 * and take back values first; the codec choice then reads both stores.
 */
#include "readdata/cram/cram_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "readdata/cram/cram_file.h"

CramValueCounts::~CramValueCounts() { free(slots_); }

// Ends because add leaves at least a quarter of the slots free. Without a table cap_ is 0, so the
// returned 0 still means absent.
uint32_t CramValueCounts::find(int32_t v) const {
  if (!cap_) return 0;
  const uint32_t mask = cap_ - 1;
  for (uint32_t i = home(v);; i = (i + 1) & mask) {
    if (!slots_[i].n) return cap_;
    if (slots_[i].v == v) return i;
  }
}

bool CramValueCounts::grow() {
  const uint32_t cap = cap_ ? cap_ * 2 : 64;
  auto* slots = static_cast<Slot*>(calloc(cap, sizeof(Slot)));
  if (!slots) return false;
  Slot* old = slots_;
  const uint32_t old_cap = cap_;
  slots_ = slots;
  cap_ = cap;
  // home keeps the top bits of the hash: 64 slots give a shift of 26 and indexes 0-63.
  shift_ = uint32_t(32 - __builtin_ctz(cap));
  for (uint32_t i = 0; i < old_cap; ++i) {
    if (!old[i].n) continue;
    // Homes change with shift_, so entries are placed anew; they are distinct, so the first free
    // slot will do.
    uint32_t j = home(old[i].v);
    while (slots_[j].n) j = (j + 1) & (cap_ - 1);
    slots_[j] = old[i];
  }
  free(old);
  return true;
}

// With 64 slots, any add made at 48 entries doubles the table, even for a value already present,
// as the check precedes the lookup.
bool CramValueCounts::add(int32_t v) {
  // At most three quarters full, so probes stay short.
  if (4 * (used_ + 1) > 3 * size_t(cap_) && !grow()) return false;
  const uint32_t mask = cap_ - 1;
  uint32_t i = home(v);
  while (slots_[i].n && slots_[i].v != v) i = (i + 1) & mask;
  if (!slots_[i].n) {
    slots_[i].v = v;
    ++used_;
  }
  ++slots_[i].n;
  return true;
}

bool CramValueCounts::remove(int32_t v) {
  uint32_t i = find(v);
  if (i == cap_) return false;
  if (--slots_[i].n > 0) return true;
  --used_;
  // Backward shift: later entries of the probe run whose home does not lie
  // after the freed slot move into it, so lookups never meet a gap.
  const uint32_t mask = cap_ - 1;
  for (uint32_t j = (i + 1) & mask; slots_[j].n; j = (j + 1) & mask) {
    const uint32_t h = home(slots_[j].v);
    // With i = 62 and j = 1, wrapped in 64 slots, homes 63, 0 and 1 stay, while 62 or 60 moves
    // into slot 62.
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j].n = 0;
    i = j;
  }
  return true;
}

int32_t CramValueCounts::count(int32_t v) const {
  const uint32_t i = find(v);
  return i == cap_ ? 0 : slots_[i].n;
}

std::vector<std::pair<int32_t, int32_t>> CramValueCounts::sorted() const {
  std::vector<std::pair<int32_t, int32_t>> out;
  out.reserve(used_);
  each([&](int32_t v, int32_t n) { out.emplace_back(v, n); });
  std::sort(out.begin(), out.end());
  return out;
}

cram_stats* cram_stats_new() { return new (std::nothrow) cram_stats(); }

void cram_stats_count(cram_stats* st, int32_t val) {
  st->nsamp++;
  // The cast makes negative values large, so one comparison sends both -1 and 1024 to the table.
  if (uint32_t(val) < 1024) {
    st->freqs[val]++;
    return;
  }
  if (!st->large) st->large = new (std::nothrow) CramValueCounts();
  // Out of memory: the value stays uncounted in the table.
  if (st->large) st->large->add(val);
}

void cram_stats_del(cram_stats* st, int32_t val) {
  st->nsamp--;
  if (uint32_t(val) < 1024) {
    if (st->freqs[val] > 0) st->freqs[val]--;
    return;
  }
  if (!st->large || !st->large->remove(val)) {
    fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
    // Undoes the decrement above, as nothing was removed.
    st->nsamp++;
  }
}

cram_encoding cram_stats_encoding(const cram_fd* fd, cram_stats* st) {
  int32_t nvals = 0, lo = 0, hi = 0;
  int64_t ntot = 0;
  auto see = [&](int32_t v, int32_t n) {
    if (nvals == 0 || v < lo) lo = nvals == 0 ? v : lo < v ? lo : v;
    if (nvals == 0 || v > hi) hi = nvals == 0 ? v : hi > v ? hi : v;
    nvals++;
    ntot += n;
  };
  for (int32_t v = 0; v < 1024; ++v)
    if (st->freqs[v]) see(v, st->freqs[v]);
  if (st->large) st->large->each(see);
  st->nvals = nvals;
  if (nvals < 2) return E_HUFFMAN;
  if (fd && fd->verbose > 1)
    fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%ld\n", lo, hi, nvals, long(ntot));
  // The total decides before the distinct values: 300 samples of 250 values give EXTERNAL, 250
  // samples of 200 values give BETA.
  if (st->nsamp > 256) return E_EXTERNAL;
  return nvals > 199 ? E_BETA : E_HUFFMAN;
}

void cram_stats_print(const cram_stats* st) {
  fputs("cram_stats:\n", stderr);
  for (int32_t v = 0; v < 1024; ++v)
    if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
  if (st->large)
    for (const auto& [v, n] : st->large->sorted()) fprintf(stderr, "\t%d\t%d\n", v, n);
}

void cram_stats_release(cram_stats* st) {
  if (!st) return;
  delete st->large;
  delete st;
}
