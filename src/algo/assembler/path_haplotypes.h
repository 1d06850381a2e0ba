// Turning the paths of an assembly graph into haplotypes of the region:
// duplicates dropped before any alignment, the reference path given its
// trivial CIGAR, every other path aligned to the reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/haplotype.h"

class Logger;

// Adds to out every path that is new and aligns from end to end (the
// reference path with one M over the reference).
void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& out, const GenomeLoc& loc,
                       const char* refBases, int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                       void*& alignBuffer, int32_t kmerSize, const Logger& logger, bool verbose);

// Haplotype bases -> CIGAR text for every sequence that aligns end to end;
// isRef[i] flags sequence i as the reference.
std::map<std::string, std::string> cigarsForHaplotypes(const std::vector<std::string>& haplotypes,
                                                       const std::vector<bool>& isRef, const std::string& reference,
                                                       int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                                                       void*& alignBuffer);
