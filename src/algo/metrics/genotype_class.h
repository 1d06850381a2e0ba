// The genotype class of one sample column of a VCF line, as the call-set
// metrics read it: only the first two allele numbers of GT count, so
// polyploid and partial calls fold into these four classes.
#pragma once

enum GenotypeClass : int {
  kNoCall = 0,
  kHomRef = 1,
  kHomVar = 2,  // homozygous non-reference
  kHet = 3,
};

// `column` is a sample column (GT first). A column starting "./." or ".|."
// is a no-call; otherwise "%d%c%d" with "/" or "|" between gives het for two
// different numbers, hom-var for two equal non-zero numbers and hom-ref for
// 0 and 0; anything else is a no-call.
GenotypeClass genotypeClass(const char* column);
