// Building BAI indexes: a builder fed with every record of a BAM file in file
// order (while the file is written, or by scanning it afterwards), and the
// merge of the indexes of separately written parts into the index of the file
// they were appended to.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "readdata/bam/bam_index.h"

class BamIndexBaseHelper {
 public:
  virtual ~BamIndexBaseHelper() = default;
  // Adds the index of a part holding reference t (or, for t < 0, only reads
  // without coordinates) whose data were appended at virtual-offset distance
  // `shift`. raw: the part's linear index still marks empty windows with -1.
  // Returns the part's last position.
  virtual int32_t merge_one(BamIndexBaseHelper* part, int32_t t, int64_t shift, int raw) = 0;
  // Adds a whole builder's index, reference by reference.
  virtual void merge(BamIndexBaseHelper* other, int64_t shift) = 0;
};

// One queued record of a file being written (see BamWriter).
struct BamIndexEntry {
  int32_t tid;
  int32_t beg;
  int32_t end;
  uint32_t flag;
  int64_t offset;
};

class WriterDataImpl;
class BamIndexData;

class BamIndexHelper : public BamIndexBaseHelper {
 public:
  static constexpr uint64_t kEmpty = ~uint64_t(0);  // an empty linear window while building

  // Bound to the tables of `index` (not owned), covering all its references
  // from reference 0 and position 0; every offset mark starts at `start`.
  BamIndexHelper(BamIndex* index, uint64_t start);
  // With tables of its own for nRef references from firstRef, linear windows
  // counted from linearOrigin (rounded down to a window start).
  BamIndexHelper(int32_t firstRef, int32_t nRef, int32_t linearOrigin, uint64_t start = 0);
  ~BamIndexHelper() override;
  BamIndexHelper(const BamIndexHelper&) = delete;
  BamIndexHelper& operator=(const BamIndexHelper&) = delete;

  int32_t merge_one(BamIndexBaseHelper* part, int32_t t, int64_t shift, int raw) override;
  void merge(BamIndexBaseHelper* other, int64_t shift) override;
  // Closes the open chunk at `endOffset` (-1: unknown). With a nonzero part
  // flag the tables are left raw for a later merge_one.
  virtual void finish(int64_t endOffset, int part);
  // Adds one record starting at virtual offset `offset`. 0; -1 for the first
  // record without coordinates after mapped ones; -2 (after printing it) for
  // a record outside the BAI range. Throws on unsorted input.
  virtual int bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                     const char* name);
  // Adds `mapped` + `unmapped` records (at least one) that share one entry at
  // `offset` and the extent [beg, end), as the records of one reference in a
  // CRAM slice do: the pseudo-bin counts each record, and records of tid < 0
  // count as reads without coordinates. Returns as bi_add.
  int addRecords(int32_t tid, int32_t beg, int32_t end, uint64_t offset, uint64_t mapped, uint64_t unmapped);
  // Adds a part's index data (null: nothing) with every offset moved by shift.
  void addPartData(BamIndexData* data, int64_t shift);

  int32_t firstRef = 0;
  int32_t nRef = 0;
  int32_t lastBin = -1;
  int32_t saveBin = -1;
  int32_t firstBin = -1;
  int32_t lastCoor = -1;
  int32_t lastTid = -1;
  int32_t saveTid = -1;
  uint64_t saveOff = 0;
  uint64_t nMapped = 0, nUnmapped = 0;
  uint64_t offBeg = 0, offEnd = 0;
  uint64_t nNoCoor = 0;
  uint64_t firstNoCoorOffset = kEmpty;
  int32_t linearOrigin = 0;
  uint64_t* noCoorTarget = nullptr;
  std::vector<BamIndex::BinMap>* bins = nullptr;
  std::vector<std::vector<uint64_t>>* linear = nullptr;
  int32_t ownsTables = 0;

 private:
  BamIndex::BinMap& binsOf(int32_t tid, const char* name);
  std::vector<uint64_t>& linearOf(int32_t tid, const char* name);
};

// Per-part data a ReadWriter attaches to a closed part.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl() = default;
};

// The index data of one BAM part: entries not yet given to a builder, and the
// part's own one-reference builder holding all others.
class BamIndexData : public WriterDataImpl {
 public:
  BamIndexData() = default;
  ~BamIndexData() override { delete builder; }
  BamIndexData(const BamIndexData&) = delete;
  BamIndexData& operator=(const BamIndexData&) = delete;

  std::deque<BamIndexEntry> entries;
  BamIndexHelper* builder = nullptr;
};

// Whether the metadata pseudo-bins are left out (environment variable
// disable_bam_max_bin, read once).
bool bamIndexNoMetaBin();
