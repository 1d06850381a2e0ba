// The quality transform: the first filter of every read cache. It rewrites
// the base (and BI/BD) qualities of reads whose read group a recalibration
// table covers. Without tables it covers no group and keeps every read as it
// is.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read_filter.h"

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

  std::vector<ReadQualCal*> tables;  // not owned
  std::vector<int32_t> tableFlags;   // bit 0: no indel recalibration
  std::vector<GroupTable> groupTables;  // by ReadGroup::index
  MergedHeader* header;
};
