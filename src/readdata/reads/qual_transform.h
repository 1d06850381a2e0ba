// The quality transform: the first filter of every read cache. It rewrites
// the base (and BI/BD) qualities of reads whose read group a recalibration
// table covers. Without tables it covers no group and keeps every read as it
// is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/read_filter.h"

class MergedHeader;

// What the transform needs of a recalibration table. The tables themselves
// belong to base quality recalibration, a layer above the reads.
class ReadQualTable {
 public:
  virtual ~ReadQualTable() = default;
  // The table's number of read group `id`, or -1. With a platform name the
  // group is also matched to that platform: -1 when it is unknown.
  virtual int32_t getReadGroupIndex(const char* id, const char* platform) = 0;
  // Rewrites the given quality arrays (read-length bytes each; a null array
  // is skipped) of a read of the table's read group `number`. Returns 1, or 0
  // when nothing was changed. May run on many threads at once.
  virtual int recalibrate(Read& read, uint8_t* quals, uint8_t* insertionQuals, uint8_t* deletionQuals,
                          int32_t number) const = 0;
};

class QualTransform : public ReadFilter {
 public:
  struct GroupTable {
    int32_t table = -1;           // index in `tables`, -1 when no table covers the group
    int32_t tableReadGroup = -1;  // the group's index inside that table
  };

  explicit QualTransform(MergedHeader* header);

  Read* apply(Read* read) override;
  bool needsBIBD(const ReadGroup* group) override;

  // Installs the tables (not owned) with their flags and maps every read
  // group of the header with a platform to the table covering it. Throws
  // std::invalid_argument when two tables cover one group.
  void setTables(const std::vector<ReadQualTable*>& tables, const std::vector<int32_t>& flags);

  std::vector<ReadQualTable*> tables;  // not owned
  std::vector<int32_t> tableFlags;   // bit 0: no indel recalibration
  std::vector<GroupTable> groupTables;  // by ReadGroup::index
  MergedHeader* header;
};

// Carries the options of one recalibration table given through
// "read_filter"; the driver replaces it by a QualTransform over that table
// before any read is seen, so apply() never changes a read.
class QualCalFilter : public ReadFilter {
 public:
  QualCalFilter() : ReadFilter("QualCalFilter") {}

  Read* apply(Read* read) override { return read; }
  bool parseOptions(const char* options) override;
  void printUsage() override;

  // Whether the option text named `key` (a table takes only the settings
  // named, keeping its own defaults for the others).
  bool named(const char* key) const { return options.count(key) != 0; }

  std::string tablePath;
  double prior = -1.0;
  int32_t minQual = 6;
  std::vector<int32_t> levels;
  bool noIndel = false;
  bool roundingDown = false;
  std::map<std::string, std::string> options;  // as given, less "table"
};
