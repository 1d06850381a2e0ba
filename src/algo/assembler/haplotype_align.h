// The CIGAR of an assembled haplotype against the reference window, one at a
// time or for a sorted batch whose neighbours share prefixes and suffixes,
// and the candidate loop of the k-mer assemblers.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/smith_waterman.h"

class Logger;

// Pads both sequences with ten N, aligns them through their differing middle
// and left-aligns the trimmed CIGAR. False when the padded alignment needs a
// clip or starts inside the reference (the output then holds the padded
// CIGAR), or when the trimmed CIGAR does not cover the haplotype exactly or
// spans more than the reference (the output holds the trimmed CIGAR).
bool computeHaplotypeCigar(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen, Cigar& out);

// The same with the scratch matrices of prepareAlignmentBuffers, reusing the
// rows the previous haplotype left there (b: forward rows kept; c, d, e: the
// rows of a suffix join).
bool computeHaplotypeCigarBuffered(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen,
                                   int32_t b, int32_t c, int32_t d, int32_t e, Cigar& out,
                                   const SMITHWATERMAN::SharedRowBuffers& buffers);

// Steps after the padded alignment: cut the padding, fill a reference
// shortfall with D, check the lengths, left-align.
bool finishHaplotypeCigar(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen, Cigar& out);

// Lays out one scratch area for a reference of m and haplotypes of up to n
// bases: 45 bytes a cell of (m + 21) x (n + 21) plus lists. Grows it by half
// again when too small (8-byte aligned) and sets the initial rows. Throws
// std::bad_alloc when the need does not fit 32 bits or cannot be had.
void prepareAlignmentBuffers(uint32_t& capacity, void*& area, int32_t m, int32_t n,
                             SMITHWATERMAN::SharedRowBuffers& out);
// Releases an area of prepareAlignmentBuffers.
void releaseAlignmentBuffers(uint32_t& capacity, void*& area);

bool isAlignmentFailure(const SMITHWATERMAN::SWResult& result);
bool hasReferenceSkip(const Cigar& cigar);

// Aligns the candidates (one by one up to batchAlignThreshold, as a sorted
// batch beyond) and adds copies of those that align from end to end over
// refLen >= 30 reference bases, with their CIGARs, to `out`.
void alignCandidateHaplotypes(std::vector<Haplotype*>& candidates, AssemblyResultSet& out, const char* refBases,
                              int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                              void*& alignBuffer, int32_t longest, int32_t kmerSize, const Logger& logger,
                              bool verbose);
