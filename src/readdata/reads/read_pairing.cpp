/*
 * Remembers ambiguous fragments as digests in one process-wide set, so a fragment noted many times
 * counts once and gives a single warning. All access to the set and its overflow mark is under one
 * lock.
 */
#include "readdata/reads/read_pairing.h"

#include <mutex>
#include <unordered_set>

#include "base/logger.h"

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_set<uint64_t> digests;
  bool full = false;
};

Registry& registry() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed.
  static auto* r = new Registry();
  return *r;
}

// The read group's address only separates groups of one run; nothing is
// printed from it.
uint64_t digest(const FragmentKey& key) {
  // FNV-1a over the name, with group and input mixed in afterwards. Adding 1 lets input 0 change
  // the digest as well.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key.name) h = (h ^ c) * 1099511628211ull;
  h ^= uint64_t(reinterpret_cast<uintptr_t>(key.readGroup)) * 0x9e3779b97f4a7c15ull;
  h ^= (uint64_t(key.input) + 1) * 0xc2b2ae3d27d4eb4full;
  return h;
}

}  // namespace

void noteAmbiguousFragment(const FragmentKey& key) {
  Registry& r = registry();
  const uint64_t d = digest(key);
  std::lock_guard<std::mutex> lock(r.lock);
  // At the cap, only a digest not yet held makes the count a lower bound.
  if (r.digests.size() < kMaxAmbiguousNoted)
    r.digests.insert(d);
  else if (!r.digests.count(d))
    r.full = true;
}

size_t ambiguousFragmentCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  return r.digests.size();
}

void reportAmbiguousFragments() {
  Registry& r = registry();
  size_t n;
  bool full;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    n = r.digests.size();
    full = r.full;
  }
  if (n == 0) return;
  static Logger logger("Reads");
  logger.warn("read names with more than one primary record for one end of a fragment in one read group: %s%zu; "
              "their records were not paired as mates",
              full ? "at least " : "", n);
}

void resetAmbiguousFragments() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.digests.clear();
  r.full = false;
}
