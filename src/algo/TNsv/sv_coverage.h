// Per-base coverage files of the SV pipeline: "<prefix>_<contig>.bpu", one
// uint32 little-endian count per reference base (position p at byte
// 4 * (p - 1)), written outside the system. One cache per prefix keeps each
// contig's file open for the run; a missing file reads as coverage 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class CoverageFileCache {
 public:
  struct Entry {
    int64_t length = 0;  // bytes
    FILE* file = nullptr;
  };
  CoverageFileCache() = default;
  CoverageFileCache(const CoverageFileCache&) = delete;
  CoverageFileCache& operator=(const CoverageFileCache&) = delete;
  CoverageFileCache(CoverageFileCache&& o) noexcept : entries_(std::move(o.entries_)) { o.entries_.clear(); }
  ~CoverageFileCache();

  // The contig's entry, opening its file on first use. Throws
  // std::runtime_error when an existing file cannot be opened or measured.
  Entry& open(const std::string& prefix, const std::string& contig);
  // Mean coverage of positions [lo, hi), divided by the full requested
  // length (positions past the file's end count 0). A range starting below 1
  // starts at 1. Throws std::runtime_error on a short read.
  float meanCoverage(const std::string& prefix, uint32_t lo, uint32_t hi, const std::string& contig);

 private:
  std::map<std::string, Entry> entries_;
};

using CoverageCaches = std::vector<CoverageFileCache>;

// One mean per prefix over [min(a, b), max(a, b)) of contig1; -1 for every
// prefix when contig2 is neither "=" nor contig1.
std::vector<float> CoverageInRange(CoverageCaches& caches, const std::vector<std::string>& prefixes, uint32_t a,
                                   uint32_t b, const std::string& contig1, const std::string& contig2);
// CoverageInRange over [pos - 50, pos + 50), the low end at 0 below 50.
std::vector<float> CoverageAround(CoverageCaches& caches, const std::vector<std::string>& prefixes, uint32_t pos,
                                  const std::string& contig);

// The run's coverage: one cache per prefix (normal first, then tumor).
struct SvCoverage {
  CoverageCaches caches;
  std::vector<std::string> prefixes;
  explicit SvCoverage(const std::vector<std::string>& p) : prefixes(p) { caches.resize(p.size()); }
  std::vector<float> around(uint32_t pos, const std::string& contig) {
    return CoverageAround(caches, prefixes, pos, contig);
  }
  std::vector<float> range(uint32_t a, uint32_t b, const std::string& contig) {
    return CoverageInRange(caches, prefixes, a, b, contig, contig);
  }
};
