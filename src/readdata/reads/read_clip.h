// ReadClip: one read cut to a region, the row type of the PairHMM and the
// input of the assemblers, with the builders of sorted clip lists and the
// linking of overlapping mates inside them.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

// Option bits of Read::getReadClip and buildReadClips.
enum : int {
  READCLIP_ALIGNED = 1,  // cut the aligned span (soft clips excluded)
  READCLIP_MATE = 2,     // cut away what runs past an inward-facing mate
};

struct ReadClip {
  Read* read = nullptr;
  int32_t qBegin = 0;          // read offsets of the clip, end exclusive
  int32_t qEnd = 0;
  uint32_t refBegin = 0;       // reference range of the clip
  uint32_t refEnd = 0;
  ReadClip* mate = nullptr;    // overlapping mate's clip (same vector), or null
  int32_t mateOffset = 0;      // where the overlap starts inside this clip
  int32_t overlap = 0;         // overlapping bases; with `mate` only
  uint32_t alignedBegin = 0;   // the reference span the clip was cut from
  uint32_t alignedEnd = 0;

  int32_t length() const { return qEnd - qBegin; }

  // The clip's qualities. Without a mate, a pointer into the read (no copy).
  // With one, a copy in `buffer` (at least length() bytes) where every
  // overlapping base that disagrees with the mate gets 0 and every agreeing
  // one is capped at 20: two reads of one fragment are not independent
  // evidence.
  const uint8_t* getQuals(uint8_t* buffer) const;
  // Links this clip and `other` when their reference ranges overlap.
  bool linkMate(ReadClip& other);
  // Reference begin, then forward strand first, name, flag, mapq, mate
  // contig, mate position, insert size.
  bool operator<(const ReadClip& o) const;
};

// One clip per read that yields one (Read::getReadClip), sorted.
void buildReadClips(Locus begin, Locus end, int minQual, const std::vector<Read*>& reads,
                    std::vector<ReadClip>& out, int options);
// Aligned clips (Read::getAlignedClip), sorted; mates[i] is the index of
// clip i's other end (the fragment rule of read_pairing.h) or -1.
void buildReadClipsWithMates(Locus begin, Locus end, const std::vector<Read*>& reads,
                             std::vector<ReadClip>& out, std::vector<int32_t>& mates);
// Links the two ends of a fragment (read_pairing.h) whose mate starts before
// the clip ends. The links point into `clips`: do not resize it afterwards.
void linkOverlappingMates(std::vector<ReadClip>& clips);
