// The reference model of the haplotype callers' GVCF output: per position,
// from the reads, the log10 likelihoods of the genotypes with 0..P
// non-reference copies, the depth, and how many reads tell an indel apart
// from the reference there. The variant-calling base turns them into GQ
// values and reference blocks.
#pragma once

#include <cstdint>
#include <vector>

struct ReadClip;
struct RefLikelihoodTable;

// Sums of the qualities of the read bases R[ra + m] that differ from the
// reference F[fa + m], from offset j to the end of the comparable stretch
// (A = min(re - ra, fl - fa) bases): out[j] for j < min(n, A), and 0 for
// A <= j < n.
void mismatchQualSuffixSums(const char* R, const uint8_t* Q, int64_t ra, int64_t re, const char* F, int64_t fa,
                            int64_t fl, int64_t n, int32_t* out);

// For n consecutive positions from read offset r0 and reference offset f0:
// out[j] >= 0 when the read, aligned as it is from that position on, has a
// strictly lower sum of mismatching qualities than when shifted by an
// insertion or a deletion of 1 to 10 bases; -1 otherwise. A stretch shorter
// than 11 bases, and its last 10 positions, are never informative. Equal to
// comparing mismatchQualSuffixSums of the unshifted and the 20 shifted
// alignments, in one pass.
void indelInformativePositions(const char* R, const uint8_t* Q, int64_t r0, int64_t re, const char* F, int64_t f0,
                               int64_t fl, int64_t n, int32_t* out);

// One prepared stretch of the model: arrays addressed by position - origin,
// per sample a block of `length` positions of ploidy + 1 likelihoods (first
// sample first), then a depth and an indel-informative count per position.
struct RefModel {
  const RefLikelihoodTable* table = nullptr;
  int32_t ploidy = 2;
  int32_t minMapQual = 20;
  uint32_t excludeMask = 0x10000;  // over the read's flag word
  int32_t nSamples = 1;
  uint32_t origin = 0;
  uint32_t length = 0;
  const char* reference = nullptr;  // bases from the origin
  uint32_t limit = 0;               // end position of the usable reference
  double* likelihoods = nullptr;
  uint32_t* depths = nullptr;
  int32_t* indelCounts = nullptr;

  // Adds the evidence of the clips at [begin, end), then finalises those
  // positions: the non-reference likelihoods are capped by the reference
  // one, and a position whose reference margin is larger than its
  // indel-informative reads (at most 40) can support falls back to the
  // indel model over those reads.
  void addReads(uint32_t begin, uint32_t end, const std::vector<ReadClip>& clips) const;
  // The two steps of addReads.
  void addEvidence(uint32_t begin, uint32_t end, const std::vector<ReadClip>& clips) const;
  void finalise(uint32_t begin, uint32_t end) const;
};
