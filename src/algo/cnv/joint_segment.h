// A piece of the genome cut at the break points of both segmentations of a
// tumor: the copy-ratio segments over capture targets and the allele-fraction
// segments over heterozygous sites. Each record points into both segment
// lists (not owned; they must outlive the record) by index ranges.
#pragma once

#include <cstdint>
#include <string>

class Segment;
class Segments;

struct JointSegment {
  // Takes the targets of `copyRatio` that overlap [a, b) and the sites of
  // `sites` whose begin lies in [a, b); either segment may be null.
  JointSegment(const std::string& contig, uint32_t a, uint32_t b, const Segment* copyRatio, const Segment* sites);

  // The scans of the constructor again for one side; null clears the side.
  void recountCopyRatio(const Segment* copyRatio);
  void recountSites(const Segment* sites);
  // left's contig and start, right's end, the joined index ranges. Throws
  // std::runtime_error for segments of two contigs.
  static JointSegment merge(const JointSegment& left, const JointSegment& right);
  // Shrinks the bounds to the targets held and widens them to the sites held.
  void updateBounds();

  std::string contig;
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t length = 0;
  const Segments* copyRatioList = nullptr;
  const Segments* siteList = nullptr;
  int32_t copyRatioCount = 0;
  int32_t siteCount = 0;
  int32_t copyRatioFirst = -1;
  int32_t copyRatioEnd = -1;
  int32_t siteFirst = -1;
  int32_t siteEnd = -1;
};
