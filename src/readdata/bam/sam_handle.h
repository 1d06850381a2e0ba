// Reader of SAM text (a file or standard input) into BamRecords against a
// header built from the @SQ lines. Several SAM files written one after the
// other read as one stream: a header met again in the middle is read again and
// checked against the first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/strhash.h"
#include "readdata/bam/bam_record.h"

class SAMHandle {
 public:
  explicit SAMHandle(const std::string& path);
  ~SAMHandle();
  SAMHandle(const SAMHandle&) = delete;
  SAMHandle& operator=(const SAMHandle&) = delete;

  // Mode must be "r". "-" reads standard input. Throws std::invalid_argument.
  void open(const char* mode);
  // Reads the header when none is current; 0.
  int readHeader();
  // The next record line (newline included, NUL-terminated) and its length;
  // null at the end of input or when a header with another text begins.
  char* readLine(int* len);
  // 1 for a record, -2 for a line that could not be parsed (reported on the
  // error stream), -1 at the end of input. *rec is calloc'd when null.
  int readRecord(BamRecord** rec);
  void close();

  // The current header (null before readHeader).
  BamHeader* getHeader() const { return header ? header->bam : nullptr; }

 private:
  struct NameHash {
    size_t operator()(const std::string& s) const { return size_t(qv::string_hash131(s)); }
  };
  struct HeaderRecord {
    BamHeader* bam = nullptr;
    std::unordered_map<std::string, std::pair<uint32_t, int>, NameHash> names;  // length, index
  };

  // Reads the next line into `line`; its length, or -1 at the end.
  int64_t nextLine();
  HeaderRecord* loadHeader();
  HeaderRecord* parseHeader(const std::string& text);
  void releaseHeader(HeaderRecord* h);
  int parseRecord(char* line, int64_t len, BamRecord* rec);

  FILE* file = nullptr;
  char* line = nullptr;
  size_t lineCap = 0;
  int64_t pending = 0;  // length of a line read and not consumed; <0 after the end
  std::string path;
  std::mutex mutex;
  HeaderRecord* header = nullptr;
  std::map<BamHeader*, std::pair<HeaderRecord*, int>> headerCache;
};
