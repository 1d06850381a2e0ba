// Cuts an assembled region down to the span in which its haplotypes differ
// from the reference: the trimmed active region to call, the padded region
// around it, and every haplotype cut to that span (without duplicates).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"

struct Trimmer {
  int32_t indelPadding = 150;
  int32_t snpPadding = 20;
  int32_t maxExtension = 25;
  bool keepIndelBoundaries = false;
  bool widenForDeletions = false;

  // Lists the events of `haplotypes` (plus `knownEvents`) against `ref`,
  // derives the trimmed and padded active regions and appends the cut
  // haplotypes (new objects, the caller's to delete) to `out` in sequence
  // order. Without events the out-locations keep their values and nothing
  // is appended. `bareCallable` trims to the events' own span. Errors of
  // single haplotypes are caught (logged through the "Trimmer" logger when
  // `debug` is given) and skip that haplotype.
  void trimWithEvents(const GenomeLoc& active, int32_t extensionLimit, const Haplotype& ref,
                      const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& knownEvents,
                      GenomeLoc& trimmed, GenomeLoc& padded, std::vector<Haplotype*>& out, bool bareCallable,
                      FILE* debug) const;
  void trim(const GenomeLoc& active, int32_t extensionLimit, const Haplotype& ref,
            const std::vector<Haplotype*>& haplotypes, GenomeLoc& trimmed, GenomeLoc& padded,
            std::vector<Haplotype*>& out, bool bareCallable, FILE* debug) const;
};

// The CIGAR of `h` cut to the reference offsets [rs, re) from the start of
// its location, with the first and last haplotype bases kept. Throws
// std::runtime_error for an empty CIGAR or no aligned base at an end
// ("aln_start < 0 || aln_end < 0"), for N, H, P, B ("Unsupported cigar
// operator in trimCigar") and for a CIGAR that runs past the bases.
Cigar cutHaplotypeCigar(const Haplotype& h, int64_t rs, int64_t re, int64_t& alnStart, int64_t& alnEnd);
