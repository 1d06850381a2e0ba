// Pairing of mates within a list of reads: each function moves pairs out of
// `reads` (which keeps the order of what stays) and appends them to `out`,
// the earlier read of each pair first. One pass with a map keyed by name.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

// Pairs of reads whose mate starts before the read ends.
void extractOverlappingMates(std::vector<Read*>& reads, std::vector<Read*>& out);
// Paired reads (0x1) that overlap the earlier read of their name; a later
// read starting at or after the entered one's end replaces it.
void extractOverlappingPairs(std::vector<Read*>& reads, std::vector<Read*>& out);
// Paired reads (0x1) whose flag word has no bit of `mask`, two of a name.
void extractMatePairs(std::vector<Read*>& reads, std::vector<Read*>& out, uint32_t mask);
