// The working copy of one read while a target is cleaned: its soft clips and
// mismatch scores, the new alignment it may receive (start, CIGAR, mapping
// quality), whether that alignment is accepted, and the output record that
// carries it with the OC/OP/NM tags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/bam/bam_record.h"

class Read;

class AlignedRead {
 public:
  AlignedRead(Read* read, int32_t leadingClips, int32_t trailingClips);
  virtual ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // The read's CIGAR without its leading S/H/P run and without everything
  // from the next S/H/P operation on.
  void stripClips();
  // A new alignment's operations; the read's clips are put back around them.
  void setCigar(const std::vector<uint32_t>& ops);
  // False for no new CIGAR or one equal to the read's own; otherwise true
  // when the new start lies within maxShift of the input position.
  bool acceptRealignment(int32_t maxShift);
  // Edit distance of the new alignment against `ref` (starting at
  // reference position leftMostIndex).
  void computeNm(const char* ref, int32_t refLen, int32_t leftMostIndex);
  // The output record (built once). With take the caller owns it.
  BamRecord* getRecord(bool take);
  void dump(FILE* out) const;

  // Reference end of the new alignment (or of the read's when there is none).
  int32_t alignedStart() const;

  Read* read;
  int32_t leadingClips;
  int32_t trailingClips;
  BamRecord* record = nullptr;
  int32_t nm = 0;
  int32_t start = -1;
  std::vector<uint32_t> cigar;
  int32_t mapq;
  int32_t mismatchScore = 0;
  int32_t alignedScore = 0;
};
