// The tumor-normal annotation names. The somatic caller computes their values
// in its own calling step; these annotators only make the names known to the
// registries, so that the caller can request them, the header gets one
// definition per requested name and a joint step can combine their raw
// values (by the median).
#pragma once

class AnnotatorBuilder;

// The builder of the per-allele depth annotator, which carries no name (the
// genotype's AD already says it); exposed so tests can check that no
// registry entry reaches it.
AnnotatorBuilder* somaticDepthPerAlleleBuilder();
