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
class ReadQualCal;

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
  // group of the header to the table covering it. Throws
  // std::invalid_argument when two tables cover one group.
  void setTables(const std::vector<ReadQualCal*>& tables, const std::vector<int32_t>& flags);

  std::vector<ReadQualCal*> tables;  // not owned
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

  std::string tablePath;
  double prior = 0;
  int32_t minQual = 0;
  std::vector<int32_t> levels;
  bool noIndel = false;
  bool roundingDown = true;
  std::map<std::string, std::string> options;  // as given, less "table"
};
