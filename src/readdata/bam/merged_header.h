// The header of all inputs read as one stream: one contig numbering, the read
// groups and samples of every input, and the header lines output headers copy.
// Built once on the driver thread (mergeInputHeaders), put into reference
// order once (checkReference), read-only afterwards and shared by every
// read-cache clone and every read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/ref/fasta.h"

class BAMHandle;
struct BamRecord;
class MergedHeader;

// Key -> value of one header line's fields, ordered by key.
using HeaderAttrs = std::map<std::string, std::string>;

struct ReadGroup {
  const char* id = nullptr;  // the key of its input's readGroupIndex entry
  HeaderAttrs attrs;         // every field of its @RG line, ID included
  const char* sample = nullptr;
  const char* platform = nullptr;
  const char* center = nullptr;
  const char* library = nullptr;
  const char* platformUnit = nullptr;
  int32_t index = -1;        // position in MergedHeader::readGroups
  int32_t sampleIndex = -1;  // position in MergedHeader::samples; -1 without SM
  MergedHeader* header = nullptr;
};

class MergedHeader {
 public:
  struct SqLine {
    std::string text;   // the first @SQ line seen for the name
    HeaderAttrs attrs;  // union of the attributes of its @SQ lines (first wins)
  };

  MergedHeader() = default;
  MergedHeader(const MergedHeader&) = delete;
  MergedHeader& operator=(const MergedHeader&) = delete;

  // 0 when the inputs fit `reference` (contigs in reference order); then the
  // contigs, contigIndex and inputTidByMerged follow the reference order.
  // -1 after reporting every problem; the header is unchanged when contigs
  // are missing from the reference or differ in length.
  int32_t checkReference(const std::vector<Contig>& reference);
  // The read group of an input record; throws std::runtime_error when it has
  // no RG field or one its input does not declare.
  ReadGroup* findReadGroup(const BamRecord* record, uint32_t input);
  // Merged index of a contig name; -1 for null or unknown.
  int32_t getContigIndex(const char* name) const;

  std::vector<BAMHandle*> inputs;                       // not owned
  std::vector<std::vector<int32_t>> inputTidByMerged;   // [input][merged] -> input tid or -1
  std::vector<std::vector<const char*>> nameByInputTid; // [input][input tid] -> name
  std::map<std::string, int32_t> contigIndex;
  std::vector<Contig> contigs;
  std::map<std::string, std::string> sqChecksums;       // SN -> first M5 seen
  std::map<std::string, SqLine> sqLines;                // SN -> line
  std::vector<std::map<std::string, int32_t, std::less<>>> readGroupIndex;  // [input] ID -> readGroups index
  std::deque<ReadGroup> readGroups;                     // stable addresses
  std::vector<std::string> rgLines;
  std::vector<std::string> pgLines;
  std::vector<std::string> coLines;
  std::vector<std::string> otherLines;
  std::map<std::string, int32_t> sampleIndex;
  std::vector<const char*> samples;
};

// Fills `header` from the inputs (their headers are read when not loaded
// yet). Reports every problem on the error stream, then throws
// std::runtime_error("Error: Invalid input BAM files") when there was one.
void mergeInputHeaders(MergedHeader& header, const std::vector<BAMHandle*>& inputs);
