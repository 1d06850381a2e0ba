/*
 * Declares the names, types and descriptions of the tumor-normal annotations and registers them
 * through builder objects that are constructed when the program loads. Each table is tied to its
 * own annotator class by one builder, and a row of nulls ends the table. The classes share a base
 * whose annotate step does nothing, because annotateSamples computes the values and adds them to
 * the record under the same keys. A key changed here must therefore be changed there too, or
 * header and records disagree.
 */
#include "algo/onco/somatic_annotators.h"

#include "algo/annotator/annotator.h"

namespace {

// Values are written by the caller itself; nothing to add per record.
class SomaticNamedAnnotator : public Annotator {
 public:
  // Inherited by the six classes below, so their raw values share the same median form.
  static RawData* makeRawData(const char* name) { return newMedianRawData(name); }
  // Must stay empty: annotateSamples has already added the values when it runs the annotators, and
  // writing here would add a key twice.
  void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

// One class per table keeps each builder distinct, as the registries key
// builders by identity.
class PositionInReadAnnotator : public SomaticNamedAnnotator {};
class OxoGReadCountsAnnotator : public SomaticNamedAnnotator {};
class RankSumPerSampleAnnotator : public SomaticNamedAnnotator {};
class BaseQualSumPerAlleleAnnotator : public SomaticNamedAnnotator {};
class DepthPerAlleleAnnotator : public SomaticNamedAnnotator {};
class TandemRepeatAnnotator : public SomaticNamedAnnotator {};

// INFO keys, one value per call. annotateSamples writes them only when the clustered read position
// filter is on and there are offsets to summarise.
const AnnotationTableEntry kPositionInRead[] = {
    {ANNOTATION_INFO, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {ANNOTATION_INFO, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {ANNOTATION_INFO, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {ANNOTATION_INFO, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// FORMAT keys, written for the tumor and, when present, the normal. FOXOG is a dot where no
// fraction is defined.
const AnnotationTableEntry kOxoGReadCounts[] = {
    {ANNOTATION_FORMAT, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {ANNOTATION_FORMAT, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {ANNOTATION_FORMAT, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {ANNOTATION_FORMAT, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Written only with rank_sum_per_sample set; a key whose score or mean cannot be computed is left
// out of the record.
const AnnotationTableEntry kRankSumPerSample[] = {
    {ANNOTATION_FORMAT, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {ANNOTATION_FORMAT, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {ANNOTATION_FORMAT, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {ANNOTATION_FORMAT, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {ANNOTATION_FORMAT, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {ANNOTATION_FORMAT, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The number is "." because QSS carries two values in one field, reference sum and then alternate
// sum.
const AnnotationTableEntry kBaseQualSumPerAllele[] = {
    {ANNOTATION_FORMAT, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Holds nothing but the end row, so the builder still has a valid table to walk.
const AnnotationTableEntry kDepthPerAllele[] = {
    {0, nullptr, nullptr, nullptr, nullptr},
};

// RPA carries two counts, reference and then alternate. STR is a flag, so it has number 0 and no
// value.
const AnnotationTableEntry kTandemRepeat[] = {
    {ANNOTATION_INFO, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Constructed in this order, which is the order of registration.
TemplateAnnotatorBuilder<PositionInReadAnnotator> positionInReadBuilder(kPositionInRead);
TemplateAnnotatorBuilder<OxoGReadCountsAnnotator> oxoGReadCountsBuilder(kOxoGReadCounts);
TemplateAnnotatorBuilder<RankSumPerSampleAnnotator> rankSumPerSampleBuilder(kRankSumPerSample);
TemplateAnnotatorBuilder<BaseQualSumPerAlleleAnnotator> baseQualSumPerAlleleBuilder(kBaseQualSumPerAllele);
// Needs its own object despite the empty table, since the accessor below hands out its address.
TemplateAnnotatorBuilder<DepthPerAlleleAnnotator> depthPerAlleleBuilder(kDepthPerAllele);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeat);

}  // namespace

// The builder has static storage duration, so the caller must not delete it.
AnnotatorBuilder* somaticDepthPerAlleleBuilder() { return &depthPerAlleleBuilder; }
