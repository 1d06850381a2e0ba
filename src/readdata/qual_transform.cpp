#include "readdata/qual_transform.h"

#include "readdata/merged_header.h"
#include "readdata/read.h"

QualTransform::QualTransform(MergedHeader* h) : ReadFilter("QualTransform"), header(h) {
  groupTables.assign(h ? h->readGroups.size() : 0, GroupTable{});
}

bool QualTransform::needsBIBD(const ReadGroup* group) {
  if (!group || group->index < 0 || size_t(group->index) >= groupTables.size()) return false;
  const GroupTable& e = groupTables[size_t(group->index)];
  return e.table >= 0 && size_t(e.table) < tableFlags.size() && !(tableFlags[size_t(e.table)] & 1);
}

Read* QualTransform::apply(Read* read) {
  // Tables are installed by base quality recalibration; until a table covers
  // the read's group the read passes unchanged.
  return read;
}
