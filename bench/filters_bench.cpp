// Name-set lookups: StringMdbSet::contains (a read-only LMDB transaction per
// call) against the in-memory StringHashSet, half hits and half misses.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "readdata/reads/string_set.h"

namespace {

constexpr int kNames = 1000000;

std::vector<std::string> names(const char* prefix, int n) {
  std::vector<std::string> v;
  v.reserve(size_t(n));
  // 7919 shares no factor with n (1000000 or 500000), so each number below n comes up exactly
  // once, in scattered order: 0, 7919, 15838. The product passes 32 bits for large i, hence the
  // int64_t.
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(int64_t(i) * 7919 % n));
  return v;
}

const std::vector<std::string>& stored() {
  static std::vector<std::string> v = names("HWI-ST1234:8:1101:", kNames);
  return v;
}
const std::vector<std::string>& probes() {
  static std::vector<std::string> v = [] {
    // The first half repeats numbers 0 to 499999 under the stored prefix, so all hit; the second
    // half has a prefix that is never stored, so all miss.
    std::vector<std::string> p = names("HWI-ST1234:8:1101:", kNames / 2);
    for (auto& s : names("HWI-ST9999:8:1101:", kNames / 2)) p.push_back(s);
    return p;
  }();
  return v;
}

std::string db_path() {
  static std::string path = [] {
    std::string p = "/tmp/bench_filters_" + std::to_string(getpid()) + ".db";
    std::remove(p.c_str());
    // The writer goes out of scope when the lambda returns, before the reader is opened on this
    // path.
    StringMdbSet w(p, "w", 10485760);
    w.open();
    w.insertMany(stored());
    return p;
  }();
  return path;
}

void BM_MdbContains(benchmark::State& state) {
  static StringMdbSet* set = nullptr;
  // Only thread 0 opens the set. The others may use it because the library holds all threads at
  // the start of the timing loop until each has arrived.
  if (state.thread_index() == 0 && !set) {
    set = new StringMdbSet(db_path(), "r", 10485760);
    set->open();
  }
  const auto& p = probes();
  size_t i = size_t(state.thread_index()) * 7777, hits = 0;
  for (auto _ : state) {
    hits += set->contains(p[i % p.size()]);
    ++i;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MdbContains)->Iterations(10000000)->UseRealTime();
BENCHMARK(BM_MdbContains)->Iterations(2500000)->Threads(4)->UseRealTime();

void BM_HashContains(benchmark::State& state) {
  static StringHashSet set;
  // The set is static, so a repeated run finds it filled and skips the inserts.
  if (set.size() == 0)
    for (const auto& s : stored()) set.insert(s);
  const auto& p = probes();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set.contains(p[i % p.size()]);
    ++i;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashContains)->Iterations(10000000);

}  // namespace
