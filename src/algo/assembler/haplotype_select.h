// The last step of the multi-k-mer assembler: haplotypes read off its path
// graph are turned into haplotypes of the region. Complete ones (both
// reference ends reached) are aligned as they are; dangling ones are placed
// on the reference first and completed with reference bases or repaired by
// a second alignment.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/haplotype.h"

class Logger;

// Adds to out every new haplotype that aligns end to end. May shorten the
// bases of dangling records in haps (their clipped ends). A dangling record
// that cannot be placed is skipped.
void computeCigar(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc, const char* refBases,
                  int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize, void*& alignBuffer,
                  int32_t kmerSize, const Logger& logger, bool realignDanglingHaps, int32_t debugLevel);
