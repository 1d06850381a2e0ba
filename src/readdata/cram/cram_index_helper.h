// Index outputs of a CRAM file being written: the ".crai" lines and a ".bai"
// whose virtual offsets address containers and slices, fed one entry per
// slice by the writers; and the ".bai" made from an existing ".crai".
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/bam/bam_index_builder.h"

struct CraiEntry {
  int32_t refid;
  int32_t start;  // 0-based
  int32_t span;
  int64_t container;  // file offset of the container
  int32_t slice;      // slice offset within the container (its landmark)
  int32_t size;       // slice bytes
  // Records of the entry's reference in the slice: mapped, and unmapped
  // (placed on the reference, or all of them for reference -1). The ".bai"
  // counts them; the ".crai" has no place for them.
  int64_t mapped = 0;
  int64_t unmapped = 0;
};

// Writes bai from the lines of crai (gzipped or plain) for nRef references.
// `counts` holds the mapped and unmapped records of each line (a ".crai"
// has no place for them); without it each line counts as one mapped record.
// Throws std::runtime_error naming the file when the ".crai" cannot be read.
void convertCraiToBai(const char* crai, const char* bai, int nRef,
                      const std::vector<std::array<int64_t, 2>>* counts = nullptr);

class CramIndexHelper : public BamIndexBaseHelper {
 public:
  // Both cram + ".crai" and cram + ".bai" without a name; a name ending in
  // ".crai" or ".bai" writes only that file, an empty name none; any other
  // name throws std::invalid_argument.
  CramIndexHelper(const char* cram, int nRef, const char* indexName);
  // Completes both outputs (close() first to see a failure raised).
  ~CramIndexHelper() override;
  CramIndexHelper(const CramIndexHelper&) = delete;
  CramIndexHelper& operator=(const CramIndexHelper&) = delete;

  void add(const CraiEntry& e);
  void flush();
  // Flushes and closes the ".crai", finishes and saves the ".bai"; throws
  // on a failed write. Later calls do nothing.
  void close();

  int32_t merge_one(BamIndexBaseHelper*, int32_t, int64_t, int) override;
  void merge(BamIndexBaseHelper*, int64_t) override;

  std::string craiPath;
  std::string baiPath;

 private:
  std::deque<CraiEntry> pending_;
  std::string cramPath_;
  int nRef_;
  void* crai_ = nullptr;  // gzFile
  BamIndex* bai_ = nullptr;
  BamIndexHelper* builder_ = nullptr;
  int64_t lastOffset_ = 0;
  int64_t prevContainer_ = -1;
  int32_t prevSlice_ = -1;
  int32_t sliceNumber_ = 0;
  bool closed_ = false;

  uint64_t virtualOffset(const CraiEntry& e);
};
