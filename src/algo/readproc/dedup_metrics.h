// Duplication metrics of Dedup: the optical-duplicate histogram, the library
// size estimate, and the complete and partial metrics files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Fixed-bin histogram; values above `max` count as `max`.
struct Histogram {
  std::vector<int32_t> counts;
  double binsize = 1;
  double min = 1;
  double max = 2147483647;
  double maxseen = 1;

  Histogram() = default;
  Histogram(double binsize, double min, double max) : binsize(binsize), min(min), max(max), maxseen(min) {}
  void add(double x);
  Histogram& operator+=(const Histogram& a);
  void reset() {
    counts.clear();
    maxseen = min;
  }
};

// Number of distinct fragments from pairs examined (less optical duplicates)
// and unique pairs; 0 when it cannot be estimated, -1 when no root is found.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// Partial file in sharded traversal (runMode 1), the complete table otherwise.
void writeDedupMetrics(const std::vector<std::map<std::string, uint64_t>>& counters,
                       const std::vector<std::string>& libraries, const std::string& path, int runMode);

// Adds one partial metrics file to `counters`; fills `libraries` when empty.
void readPartialMetrics(const std::string& path, std::vector<std::map<std::string, uint64_t>>& counters,
                        std::vector<std::string>& libraries);
