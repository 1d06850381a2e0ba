// The read-clip form of pairhmmReadChunk: the rows are ReadClips and the
// columns Allele views of the haplotypes.
#pragma once

#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "readdata/vcf/allele.h"
#include "readdata/reads/read_clip.h"

// Fills rows first..last-1 of the clips x haplotypes matrix exactly as the
// span form does for the inputs made from the clips: bases and qualities from
// each clip's first position, the mate-overlap qualities of
// ReadClip::getQuals, and BI/BD text only for reads that carry their own. The
// bases of every read in the range, and of its mate, must be decoded already
// when chunks of one vector run on several threads (Read::getBases writes on
// its first call).
void pairhmmReadChunk(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& haps, double* matrix, unsigned first,
                      unsigned last, int debug);
