/*
 * Keeps two maps from annotation id to builder, one for INFO and one for FORMAT, and defines the
 * tables and builder objects of the standard annotators. A table describes the fields an annotator
 * can produce, while its infoNames and formatNames say which are wanted. addHeaderLines joins the
 * two to declare the wanted fields, and the value helpers drop an INFO field that is not wanted.
 * Builders are set up during static initialisation, so lookups made earlier than that may miss
 * some.
 */
#include "algo/annotator/annotator.h"

#include <cstdarg>
#include <cstring>

#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

using Registry = std::map<std::string, AnnotatorBuilder*>;

// Function-local statics: built on first use, so a builder registering from
// any static initialiser of any library finds them.
Registry& infoRegistry() {
  // The map holds plain pointers and deletes none of them, so a builder has to outlive every
  // lookup.
  static Registry r;
  return r;
}
// Separate from INFO because VCF lets one id name different fields in the two columns, as DP does.
Registry& formatRegistry() {
  static Registry r;
  return r;
}

// Short names for the first column of the tables below, which decides whether a row is declared as
// INFO or FORMAT.
constexpr int32_t I = ANNOTATION_INFO;
constexpr int32_t F = ANNOTATION_FORMAT;

}  // namespace

// Any kind other than ANNOTATION_INFO lands in the FORMAT map. Registering a name again replaces
// the earlier builder, so order matters only for duplicate names. The name is copied into the key.
void registerAnnotation(const char* name, int kind, AnnotatorBuilder* builder) {
  Registry& r = kind == ANNOTATION_INFO ? infoRegistry() : formatRegistry();
  r[name] = builder;
}

// Uses find, not operator[], which would insert a null builder for an unknown name and show it to
// code that lists the registry. The name must not be null, since a std::string is built from it.
static AnnotatorBuilder* findIn(Registry& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}
AnnotatorBuilder* findInfoAnnotation(const char* name) { return findIn(infoRegistry(), name); }
AnnotatorBuilder* findFormatAnnotation(const char* name) { return findIn(formatRegistry(), name); }
// This is the live map, not a copy: later registrations appear in it, and iteration runs in name
// order, not registration order.
const std::map<std::string, AnnotatorBuilder*>& infoAnnotationRegistry() { return infoRegistry(); }
const std::map<std::string, AnnotatorBuilder*>& formatAnnotationRegistry() { return formatRegistry(); }

// The old line is removed even when the field is not wanted, so a header taken over from an input
// does not go on declaring it. With FS wanted and SOR not, both old lines go and only FS comes
// back, with the description from the table.
void Annotator::addHeaderLines(VCFHeader& header) {
  // The table carries no length; the row with a null id ends the walk, and a null table means
  // nothing to declare.
  for (const AnnotationTableEntry* e = table; e && e->id; ++e) {
    if (e->kind == ANNOTATION_INFO) {
      header.removeInfo(e->id);
      if (infoNames.count(e->id)) header.addInfo(e->id, e->number, e->type, e->description);
    } else {
      header.removeFormat(e->id);
      if (formatNames.count(e->id)) header.addFormat(e->id, e->number, e->type, e->description);
    }
  }
}

// The check comes before va_start, so the early return leaves no argument list open. The caller's
// arguments are evaluated even when the field is not wanted, so test hasInfo first if they are
// costly to compute.
void Annotator::addInfof(VCFRecord& record, const char* name, const char* format, ...) const {
  if (!hasInfo(name)) return;
  va_list ap;
  va_start(ap, format);
  record.vaddInfo(name, format, ap);
  va_end(ap);
}

// Same gate as addInfof, but the number itself is handed to the record instead of a format string.
void CoverageAnnotator::addInfoReal(VCFRecord& record, const char* name, double value) const {
  if (hasInfo(name)) record.addInfo(name, value);
}

// Columns are kind, id, number, type and description. The description includes its own double
// quotes, as the header line needs them. Number A means one value per ALT: with two ALTs, AC has
// two values and AN still one.
const AnnotationTableEntry AlleleCountAnnotator::TABLE[] = {
    {I, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {I, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {I, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {I, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed\""},
    {I, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// INFO and FORMAT rows may share a table, as MIN_DP does here, because the kind is looked at row
// by row.
const AnnotationTableEntry CoverageAnnotator::TABLE[] = {
    {I, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {I, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {I, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {I, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {I, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {I, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {I, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {F, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The counts are Integer, but the statistics need Float: GQs 20 and 41 have a mean of 30.5.
const AnnotationTableEntry GQStatAnnotator::TABLE[] = {
    {I, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {I, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {I, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {I, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Neighbouring literals join into one description. The space before each break belongs to the
// text, and a comma there would split it into an extra column.
const AnnotationTableEntry InbreedingAnnotator::TABLE[] = {
    {I, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {I, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {I, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Even a single row needs the null row after it, or addHeaderLines would read past the array.
const AnnotationTableEntry MQZeroAnnotator::TABLE[] = {
    {I, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The AS_RAW_ rows are one String each, so their declared number stays 1 whatever the ALT count,
// while the AS_ rows with number A grow with it.
const AnnotationTableEntry RankSumAnnotator::TABLE[] = {
    {I, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {I, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {I, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {I, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {I, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {I, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {I, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {I, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {I, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {I, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {I, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {I, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// SB always has four values. SAC has two per allele including the reference, so six with two ALTs;
// neither a fixed number nor A fits, hence the dot.
const AnnotationTableEntry StrandBiasAnnotator::TABLE[] = {
    {I, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {I, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {I, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {I, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {I, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {F, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {F, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Definition order is registration order within this unit.
TemplateAnnotatorBuilder<AlleleCountAnnotator> ALLELE_COUNT_BUILDER(AlleleCountAnnotator::TABLE);
// The tables hold only constants and have static storage, so they are ready before any builder's
// constructor runs and stay valid as long as the builders do.
TemplateAnnotatorBuilder<CoverageAnnotator> COVERAGE_BUILDER(CoverageAnnotator::TABLE);
TemplateAnnotatorBuilder<GQStatAnnotator> GQSTAT_BUILDER(GQStatAnnotator::TABLE);
TemplateAnnotatorBuilder<InbreedingAnnotator> INBREEDING_BUILDER(InbreedingAnnotator::TABLE);
TemplateAnnotatorBuilder<MQZeroAnnotator> MQZERO_BUILDER(MQZeroAnnotator::TABLE);
TemplateAnnotatorBuilder<RankSumAnnotator> RANKSUM_BUILDER(RankSumAnnotator::TABLE);
// No id occurs twice in these tables, so none of these builders can displace another. A new
// annotator needs its own ids, a table ending in the null row, and a builder object like these.
TemplateAnnotatorBuilder<StrandBiasAnnotator> STRANDBIAS_BUILDER(StrandBiasAnnotator::TABLE);
