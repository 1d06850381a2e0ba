// The second pass of duplicate marking sees a read whose mate lies outside its
// window. The first pass (LocusCollector) left, at the mate's position, one
// score-info line per such read; this table indexes the lines of one window so
// that a read finds the line written for its mate. A line is the mate's under
// the fragment rule of read_pairing.h, as far as the line tells it: the same
// name and read group (the ID column; "*" from a writer that did not record
// it matches any group), the other end of the fragment, both primary. When
// more than one line qualifies, none is taken.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "readdata/vcf/vcf_line.h"

class Read;

// What a read needs to know about its distant mate. Field order is fixed.
struct MateRecord {
  int32_t end;          // 0-based exclusive end of the mate's alignment
  int32_t fivePrime;    // the mate's unclipped 5' position (may be negative)
  int32_t flagWord;     // extra flag byte << 16 | 16-bit flag
  int32_t score;        // sum of base qualities >= 15
  int32_t ordinal;      // 1-based place of the mate in its window's read list
};

// Ordering key of the table. `name` points into the table's name store.
struct MateKey {
  uint32_t pos;   // 0-based start of the read that looks the line up
  int32_t tag;    // 2 * name hash (mod 2^32) | pair bit
  const char* name;

  bool operator<(const MateKey& o) const {
    if (pos != o.pos) return pos < o.pos;
    if (tag != o.tag) return tag < o.tag;
    return std::strcmp(name, o.name) < 0;
  }
};

// h = h * 131 + c over signed bytes, modulo 2^32.
uint32_t mateNameHash(const char* name);
// tag of a key: twice the name hash or-ed with the pair bit (0 or 1).
int32_t mateKeyTag(const char* name, int pairBit);

class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  // The record stored for the read's mate, or null. Valid until the next load.
  virtual const MateRecord* lookup(const Read& read) const = 0;
};

class MateInfoByVcf : public MateInfoBase {
 public:
  static constexpr size_t kNameBlockSize = 1048576;

  MateInfoByVcf() = default;
  MateInfoByVcf(const MateInfoByVcf&) = delete;
  MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;
  ~MateInfoByVcf() override = default;

  // Replaces the whole table with the given score-info lines (parsed
  // VCFLines, in order; the caller concatenates the lines of all its readers
  // for the window). The first line loaded for a key wins. Throws
  // std::runtime_error on a malformed INFO column.
  void load(const std::vector<const VCFLine*>& lines);
  void load(const std::vector<VCFLine>& lines);
  void load(const std::vector<VCFLine*>& lines);  // as VCFCache::getRecords gives them
  // Loads one line on top of the current table (load() = clear() + add()...).
  void add(const VCFLine& line);
  void clear();

  // Null as well for a read that is no end of a fragment, and when more than
  // one line qualifies (the fragment is noted as ambiguous).
  const MateRecord* lookup(const Read& read) const override;

  // Distinct lines loaded.
  size_t size() const { return lines_; }

 private:
  const char* storeName(const char* name, size_t len);

  // The lines of one key: the writer's read group (null: not recorded) and
  // what it wrote.
  struct Written {
    const char* group;
    MateRecord record;
  };
  std::map<MateKey, std::vector<Written>> table_;
  size_t lines_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockUsed_ = kNameBlockSize;  // forces a first block
};

// Values of a read that both passes of duplicate marking need.
// The unclipped 5' position: for a reverse-strand read its end - 1 plus its
// trailing soft clip, else its start minus its leading soft clip (hard clips
// skipped). Without clips: end - 1 or start.
int32_t readUnclippedFivePrime(const Read& read, bool withClips = true);
// Sum of the read's base qualities that are 15 or more, over all its bases.
int32_t readQualityScore(const Read& read);
