#include "readdata/reads/read_pairing.h"

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "base/logger.h"

namespace {

std::mutex& registryLock() {
  static std::mutex m;
  return m;
}

// Name, read group address and input of each ambiguous fragment. The address
// only separates groups of one run; nothing is printed from it.
std::set<std::tuple<std::string, const void*, uint32_t>>& registry() {
  static auto* s = new std::set<std::tuple<std::string, const void*, uint32_t>>();
  return *s;
}

}  // namespace

void noteAmbiguousFragment(const FragmentKey& key) {
  std::lock_guard<std::mutex> lock(registryLock());
  registry().emplace(std::string(key.name), key.readGroup, key.input);
}

size_t ambiguousFragmentCount() {
  std::lock_guard<std::mutex> lock(registryLock());
  return registry().size();
}

void reportAmbiguousFragments() {
  const size_t n = ambiguousFragmentCount();
  if (n == 0) return;
  static Logger logger("Reads");
  logger.warn("read names with more than one primary record for one end of a fragment in one read group: %zu; "
              "their records were not paired as mates",
              n);
}

void resetAmbiguousFragments() {
  std::lock_guard<std::mutex> lock(registryLock());
  registry().clear();
}
