// The evidence records of the structural-variant core: soft-clip breakpoints
// (`PointMu`), groups of points telling one story (`PMUGroup`), junctions
// between two points (`BNDIndex`), sequences sent to the split-read aligner
// (`SVCandidate`), and the support arithmetic over them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct PointMu;
struct PMUGroup;

// A sequence with the number of bases before its breakpoint.
struct SplitSeq {
  std::string seq;
  int32_t split = 0;
};

// A point's place in the point map: its contig name and its index there.
struct GroupEntry {
  std::string contig;
  int32_t index = 0;
};

using GroupList = std::vector<PMUGroup>;
// Contig name -> that contig's points in position order.
using PointMap = std::map<std::string, std::vector<PointMu>>;

// One soft-clip breakpoint read back from the evidence files.
struct PointMu {
  uint32_t pos = 0;    // 1-based
  uint32_t end = 0;
  char type = 'R';     // 'L': clip before the aligned bases; 'R': clip after them
  std::string ref;     // aligned bases next to the breakpoint
  std::string alt;     // clipped bases
  uint32_t rct = 0;    // supporting reads
  uint32_t tmapq = 0;  // summed mapping quality of those reads
  uint32_t rd = 0;     // read depth at the breakpoint
  uint8_t active = 1;
  uint8_t used = 0;    // set: never offered as a junction partner
  int32_t group = -1;
  int32_t seedPos = -1;
  std::string fwdSeq;
  std::string revSeq;
  std::string seed;

  // The sequence across the breakpoint and its reverse complement.
  void splitSeq(SplitSeq& fwd, SplitSeq& rev) const;
  // Clip-first: the clipped bases lead (fwdSeq of a left clip, revSeq of a
  // right clip); clip-last: the aligned bases lead.
  const std::string& clipFirst() const { return type == 'L' ? fwdSeq : revSeq; }
  const std::string& clipLast() const { return type == 'L' ? revSeq : fwdSeq; }
  // Merges this point and `other` into one group when their sequences
  // overlap exactly (either strand of `other`), rewriting both over the
  // merged sequence. `mine`/`theirs` are the two points' entries. False
  // when both are grouped already or nothing overlaps.
  bool mergeWith(PointMu& other, GroupList& groups, const GroupEntry& mine, const GroupEntry& theirs);
};

struct PMUGroup {
  uint8_t active = 1;
  std::vector<GroupEntry> members;
};

// Contig name -> ordered known breakpoint positions of one clip side.
using KnownPositions = std::map<std::string, std::set<uint32_t>>;

// A junction between two points. The four words after insLen are also the
// read-pair counters of the junction (first to fourth): the read-pair stage
// raises them, and a non-zero `handled` means that stage wrote the junction.
struct BNDIndex {
  std::string ins1;  // inserted bases as seen from breakend 1
  std::string ins2;  // ... from breakend 2
  PointMu* pmu1 = nullptr;
  PointMu* pmu2 = nullptr;
  int32_t contig1 = 0;  // indexes into the caller's contig list
  int32_t contig2 = 0;
  int32_t pos1 = 0;     // 1-based
  int32_t pos2 = 0;
  int32_t insLen = 0;   // <= 0 when the clips overlap
  int32_t matchBack = 0;
  int32_t matchFwd = 0;
  int32_t handled = 0;
  int32_t spare = 0;

  // Distance of breakend `which` (1 or 2) to the nearest known position on
  // its kept side (`left` for left clips, `right` for right clips);
  // 2147483647 when there is none.
  uint32_t distanceToKnown(const KnownPositions& left, const KnownPositions& right,
                           const std::vector<std::string>& contigs, int which) const;
  // Breakend 1's backward distance in `first` and forward distance in `second`.
  void knownDistances(const KnownPositions& first, const KnownPositions& second, uint32_t& back,
                      uint32_t& fwd, const std::vector<std::string>& contigs) const;

  int32_t& counter(int i) {
    switch (i) {
      case 0: return matchBack;
      case 1: return matchFwd;
      case 2: return handled;
      default: return spare;
    }
  }
};

// Contig name -> point index -> junctions found for that point (owned).
using JunctionPtrMap = std::map<std::string, std::map<int32_t, std::vector<BNDIndex*>>>;
// Contig name -> position -> junctions (owned).
using JunctionPosMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex*>>>;

// A sequence sent to the aligner.
struct SVCandidate {
  std::string seq;
  std::string contig;
  std::string seq2;  // second sequence of a double-sequence candidate
  int32_t support = 0;
  int32_t pos1 = 0;
  int32_t pos2 = 0;
  int32_t shift = 0;
  int32_t spare = 0;
  int32_t orientation = 0;  // 1, -1, or the end flag 0/1 after pairing
  double meanMapq1 = 0;
  double meanMapq2 = 0;
  float bestScore = 0;
  float pairBound = 0;
  std::vector<float> hits1;
  std::vector<float> hits2;
  char firstBase = 'N';
};

// Evidence key names shared by the evidence writer and reader.
extern const char* const kSvEvidenceKeys[11];

bool IsActive(const PointMu& p, const GroupList& groups);
void Consume(PointMu& p, GroupList& groups);
// rct of an ungrouped point, else the summed rct of its group's members.
uint32_t GroupSupport(const GroupList& groups, const PointMap& points, const PointMu& p);
// Summed support of the distinct groups among `ps` (each group once) plus the
// rct of the ungrouped ones.
uint32_t GroupSupportOfMany(const GroupList& groups, const PointMap& points,
                            std::initializer_list<const PointMu*> ps);
size_t CountPoints(const PointMap& points);
// The point at `i` and the next are both active, of different sides and at
// most `distance` apart.
bool NextIsOppositeWithin(const std::vector<PointMu>& list, size_t i, const GroupList& groups,
                          uint32_t distance);
inline bool NextIsOpposite(const std::vector<PointMu>& list, size_t i, const GroupList& groups) {
  return NextIsOppositeWithin(list, i, groups, 10);
}
// Appends the insertion junction of a right and a left clip with long
// clipped parts and enough support on both.
bool PushInsertionPair(PointMu& a, PointMu& b, int32_t contig, int32_t minSupport,
                       std::vector<BNDIndex>& out);

template <class T>
std::vector<std::vector<T>> MakeThreeLists() {
  return std::vector<std::vector<T>>(3);
}
void DeleteAll(std::vector<BNDIndex*>& list);
void ClearJunctionMap(JunctionPtrMap& map);
void ClearJunctionMap(JunctionPosMap& map);
