// Pairing of mates within a list of reads: each function moves pairs out of
// `reads` (which keeps the order of what stays) and appends them to `out`,
// the earlier read of each pair first. Two reads are a pair only under the
// fragment rule of read_pairing.h.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

// Pairs of reads whose mate starts before the read ends.
void extractOverlappingMates(std::vector<Read*>& reads, std::vector<Read*>& out);
// Paired reads (0x1) whose later end starts before the earlier one ends.
void extractOverlappingPairs(std::vector<Read*>& reads, std::vector<Read*>& out);
// Paired reads (0x1) whose flag word has no bit of `mask`.
void extractMatePairs(std::vector<Read*>& reads, std::vector<Read*>& out, uint32_t mask);
