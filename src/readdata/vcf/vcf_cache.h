// Region reader of an indexed VCF file (plain text with ".idx", BGZF with
// ".tbi"): select a contig, slide a window forward along it, and take the
// input lines overlapping a range. One reader per input; every thread works on
// its own copy, which shares the loaded index.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/ref/fasta.h"
#include "readdata/index/genome_index.h"
#include "readdata/vcf/vcf_line.h"

class IOHandle;
class VCFHeader;
class thread_coop;

class VCFCache {
 public:
  // fills, seeks, records, skipped, dropped, fetched.
  struct Stats {
    int64_t fills = 0;
    int64_t seeks = 0;
    int64_t records = 0;
    int64_t skipped = 0;
    int64_t dropped = 0;
    int64_t fetched = 0;
  };

  // Opens the file, checks its "##fileformat=VCFv4.x" line and loads its
  // index. Throws std::runtime_error ("Error: ..." naming the file) on failure.
  explicit VCFCache(const char* path);
  // A copy for another thread: its own stream, the source's index (shared:
  // the copy must be destroyed before its source), an empty window.
  VCFCache(const VCFCache& other);
  VCFCache& operator=(const VCFCache&) = delete;
  // With VCFCACHE_DUMPSTAT set, a copy adds its counters into its source; a
  // primary reader prints one "stat:" line.
  ~VCFCache();

  // Selects the contig; a change empties the window. A contig without an
  // index yields no lines.
  void setContig(const char* name);
  // Slides the window to [begin, end), reading lines as needed. Moving
  // backward restarts the window. Throws std::runtime_error on read failures,
  // truncated, corrupted or unsorted data.
  void fetch(uint32_t begin, uint32_t end);
  // Appends, in file order, the cached lines overlapping [begin, end). Valid
  // until the next fetch, setContig or destruction.
  void getRecords(uint32_t begin, uint32_t end, std::vector<VCFLine*>& out);

  // Reads the file's header; the stream position is kept.
  void readHeader(VCFHeader& header);
  // Reads the header and the first data line. The line record sits at the
  // start of `buffer` with its text after it; null when the file has no data
  // line. The stream position is kept.
  VCFLine* readFirstLine(VCFHeader& header, std::vector<char>& buffer);
  // The index's contig list; a primary reader completes missing lengths from
  // the header's contig lines first (not while copies use the index).
  const std::vector<Contig>& getContigs();
  // Reads the header and compares its contig lines with the reference.
  int checkContigs(const std::vector<Contig>& ref, const ContigMap& refMap, bool strict);
  // 1 when the contig lines of the best-matching assembly agree with the
  // reference (sizes; presence when strict), else 0 after printing why.
  int matchContigs(const VCFHeader& header, const std::vector<Contig>& ref,
                   const ContigMap& refMap, bool strict);
  // Block size for long lines: the power of two above the highest set bit of
  // size (0, the standard 16384, when that is 16384 or less). Only while
  // nothing is cached.
  void setCacheBlockSize(int size);
  // Drops every cached line and block.
  void clear();
  // For inputs read along their whole length: a compressed file inflates the
  // blocks that follow the one being read ahead of time on `pool` (null:
  // stop). Copies made afterwards do the same on their own streams. Readers of
  // scattered windows (known sites, panels) are better left without it: every
  // jump drops what was read ahead. At most `ahead` blocks are inflated
  // ahead (0: kDefaultAhead): every engine reads its own shards, so the pool
  // only has to stay a few blocks in front of one reader, and whatever lies
  // beyond a shard's end is inflated for nothing.
  static constexpr size_t kDefaultAhead = 4;
  void setThreads(thread_coop* pool, size_t ahead = 0);

  const std::string& path() const { return path_; }
  const Stats& stats() const { return stats_; }
  const GenomeIndex& index() const { return *index_; }

  struct Block;

 private:
  void fill(uint32_t from, uint32_t end, uint32_t previousEnd);
  Block* allocBlock();
  void freeBlock(Block* b);
  void dropFrontBlock();

  std::string path_;
  GenomeIndex* index_ = nullptr;
  IOHandle* stream_ = nullptr;
  thread_coop* pool_ = nullptr;
  size_t ahead_ = 0;
  bool indexShared_ = false;
  const GenomeIndex::ContigIndex* contig_ = nullptr;
  uint32_t windowBegin_ = 0;
  uint32_t windowEnd_ = 0;  // 0: nothing read yet
  std::deque<VCFLine> lines_;
  bool continuing_ = false;
  Stats stats_;
  Stats* parentStats_ = nullptr;
  Block* cacheHead_ = nullptr;  // oldest first
  Block* cacheTail_ = nullptr;
  int32_t blockCount_ = 0;
  int32_t blockSize_ = 0;  // 0: standard
};

// The MAX_VCF_RECORD_SIZE setting: a decimal number with an optional K, M or
// G suffix; 16777216 when null, 0 or malformed; at most 1 GiB.
int64_t parseMaxVcfRecordSize(const char* text);

// 1 without a reference; else the result of the file's contig check against
// the reference. Throws what the reader's constructor throws.
int checkVcfContigs(const FAHandle* ref, const char* path, bool strict);
