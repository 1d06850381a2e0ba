// CIGAR helpers for reads cut into pieces (spliced reads split at their
// skipped regions, overhangs clipped back to a junction).
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

// Folds the D and N operations that directly follow a leading H (when the
// CIGAR has at least two operations) into that H, and those directly before
// a trailing H into it: a piece never starts or ends with a deletion next to
// its clip. Returns the reference length taken off the front.
int32_t trimClipIndels(std::vector<uint32_t>& cigar);

// The read's CIGAR words, in order.
std::vector<uint32_t> readCigar(const Read& read);
