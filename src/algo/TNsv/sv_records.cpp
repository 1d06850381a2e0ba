/*
 * Decides whether breakpoint evidence still counts, sums the reads behind it and frees junction
 * lists. A grouped point defers to its group: activity is read and cleared there, so consuming one
 * member retires them all. Group members are found again by contig and index, so the point lists
 * must keep their order once groups exist.
 */
#include "algo/TNsv/sv_records.h"

#include <algorithm>
#include <set>

const char* const kSvEvidenceKeys[11] = {"rct", "type", "ref", "alt", "end", "tmapq",
                                         "rd", "aprrname", "aprpos", "aprend", "aprmapq"};

bool IsActive(const PointMu& p, const GroupList& groups) {
  return p.group >= 0 ? groups[size_t(p.group)].active != 0 : p.active != 0;
}

void Consume(PointMu& p, GroupList& groups) {
  if (p.group >= 0) groups[size_t(p.group)].active = 0;
  else p.active = 0;
}

static uint32_t MemberSupport(const PMUGroup& g, const PointMap& points) {
  uint32_t sum = 0;
  for (const GroupEntry& e : g.members) sum += points.at(e.contig)[size_t(e.index)].rct;
  return sum;
}

uint32_t GroupSupport(const GroupList& groups, const PointMap& points, const PointMu& p) {
  if (p.group < 0) return p.rct;
  return MemberSupport(groups[size_t(p.group)], points);
}

// Group ids are collected first, so two points of one group with 3 and 4 reads plus an ungrouped
// point with 5 give 12, not 19.
uint32_t GroupSupportOfMany(const GroupList& groups, const PointMap& points,
                            std::initializer_list<const PointMu*> ps) {
  std::set<int32_t> seen;
  uint32_t sum = 0;
  for (const PointMu* p : ps) {
    if (p->group >= 0) seen.insert(p->group);
    else sum += p->rct;
  }
  for (int32_t g : seen) sum += MemberSupport(groups[size_t(g)], points);
  return sum;
}

size_t CountPoints(const PointMap& points) {
  size_t n = 0;
  for (const auto& [name, list] : points) n += list.size();
  return n;
}

// The position difference is unsigned, so the list must be in position order; a smaller second
// position would wrap round and fail the distance test.
bool NextIsOppositeWithin(const std::vector<PointMu>& list, size_t i, const GroupList& groups,
                          uint32_t distance) {
  if (i + 1 >= list.size()) return false;
  const PointMu& a = list[i];
  const PointMu& b = list[i + 1];
  return IsActive(a, groups) && IsActive(b, groups) && b.pos - a.pos <= distance &&
         a.type != b.type;
}

bool PushInsertionPair(PointMu& a, PointMu& b, int32_t contig, int32_t minSupport,
                       std::vector<BNDIndex>& out) {
  PointMu& r = a.type == 'R' ? a : b;
  PointMu& l = a.type == 'R' ? b : a;
  // Support must exceed the minimum, so a count equal to it is refused.
  if (!(int32_t(r.rct) > minSupport && int32_t(l.rct) > minSupport)) return false;
  if (r.alt.size() < 20 || l.alt.size() < 20) return false;
  BNDIndex j;
  j.pmu1 = &l;
  j.pmu2 = &r;
  j.contig1 = contig;
  // With the left clip at 101 and the right clip at 100, both terms give 100.
  j.pos1 = int32_t(std::min(l.pos - 1, r.pos));
  out.push_back(std::move(j));
  return true;
}

void DeleteAll(std::vector<BNDIndex*>& list) {
  for (BNDIndex* j : list) delete j;
  list.clear();
}

// The map owns its junctions, so they are deleted before the lists go; pointers to them kept
// elsewhere dangle afterwards.
void ClearJunctionMap(JunctionPtrMap& map) {
  for (auto& [name, byIndex] : map)
    for (auto& [i, list] : byIndex) DeleteAll(list);
  map.clear();
}

void ClearJunctionMap(JunctionPosMap& map) {
  for (auto& [name, byPos] : map)
    for (auto& [p, list] : byPos) DeleteAll(list);
  map.clear();
}
