// The alleles that a region's reads carry and its assembled haplotypes leave
// out. At low depth a region often gets haplotypes (other variants, error
// paths) while an allele four or more reads show is lost to pruning; the
// second assembly (second_assembly.h) is run for such regions too.
//
// A read carries an allele when its bases around it are nearer the
// reference with the allele put in than the reference and every haplotype
// the region already has (a read that holds a haplotype's allele is no
// carrier of a lookalike). Bases are compared by edit distance, free to
// slide a few bases, so an aligner's other placement of an indel (shifted
// along a repeat, or split into an indel and a mismatch next to a read
// error) still counts, and a read that ends near the allele gives its bases
// from the side its alignment anchors: its mismatched or soft-clipped bases
// past its last match spell the allele or do not. Candidates come from the
// reads' alignments (mismatches of good quality and indels, moved as far
// left as the reference allows); each fragment counts once, and the share
// is taken in each sample on its own (a tumor's allele is not diluted by
// its normal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/reads/read_clip.h"

// An allele against a region's reference: `pos` the genome position of its
// first reference base (for an indel the base before it, as VCF writes it),
// `ref` and `alt` its bases; an indel sits as far left as the bases allow.
struct RegionAllele {
  int64_t pos = 0;
  std::string ref;
  std::string alt;

  bool operator<(const RegionAllele& o) const;
  bool operator==(const RegionAllele& o) const { return pos == o.pos && ref == o.ref && alt == o.alt; }
  // "pos REF>ALT" with the 1-based position.
  std::string toString() const;
};

struct CarriedAllele {
  RegionAllele allele;
  int32_t carriers = 0;     // fragments of one sample nearer the allele than to what the region has
  int32_t informative = 0;  // fragments of that sample nearer one or the other
};

// Fewer carrying reads than this never make an allele missing.
constexpr int32_t kMinCarryingReads = 4;

// True when `carriers` of `informative` reads is a share a heterozygous
// genotype explains: so few carriers or fewer have a chance of 1% or more
// when each read carries the allele with probability 1/2.
bool heterozygousShare(int32_t carriers, int32_t informative);

// The alleles of haplotype `h` against `ref`, indels left-aligned; clipped
// ends carry none. A haplotype whose CIGAR does not fit gives none.
void haplotypeAlleles(const Haplotype& h, const Haplotype& ref, std::vector<RegionAllele>& out);

// The alleles reaching into [activeBegin, activeEnd) (genome positions)
// that at least kMinCarryingReads fragments of one sample of `clips` carry,
// at a heterozygous share of its fragments that tell them from the
// reference, and that no haplotype of `haplotypes` carries; ordered by
// position, with the counts of the sample with the most carriers.
// Mismatches count as candidates only at base quality >= minBaseQual.
std::vector<CarriedAllele> missingCarriedAlleles(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<Haplotype*>& haplotypes, int64_t activeBegin,
                                                 int64_t activeEnd, int32_t minBaseQual);
