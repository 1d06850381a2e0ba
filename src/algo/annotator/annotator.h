// Annotators: each computes a group of INFO and FORMAT values of one called
// record, writing a value only when its name is enabled. Builders are found
// by annotation name in two process-wide registries (INFO and FORMAT); raw
// values of several records are combined through Annotator::RawData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class VCFHeader;
struct VCFRecord;
struct AnnotationContext;

enum : int32_t { ANNOTATION_INFO = 1, ANNOTATION_FORMAT = 2 };

// One line of an annotator's table; a table ends with an entry whose id is
// null. The description carries its double quotes, as a header line holds it.
struct AnnotationTableEntry {
  int32_t kind;
  const char* id;
  const char* number;
  const char* type;
  const char* description;
};

class Annotator {
 public:
  // Combines the raw values of several records into one. Owned by one caller.
  class RawData {
   public:
    virtual void reset() = 0;
    // amap[i]: the index, in the text's record, of allele i of the combined
    // record, or negative when that record lacks it. False when the text
    // (text[0, len), not necessarily NUL-terminated) does not parse.
    virtual bool accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) = 0;
    // False (both strings untouched) when nothing was accumulated.
    virtual bool output(std::string& key, std::string& value) = 0;
    virtual ~RawData() = default;
  };

  virtual void annotate(VCFRecord& record, const AnnotationContext& ctx) const = 0;
  // Every table name loses the definition it may have inherited; the enabled
  // ones get the table's.
  virtual void addHeaderLines(VCFHeader& header);
  virtual ~Annotator() = default;

  // Asked for every value an annotator writes: the name is measured once,
  // not again at every comparison of the set's search.
  bool hasInfo(std::string_view name) const { return infoNames.count(name) != 0; }
  void addInfof(VCFRecord& record, const char* name, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));

  const AnnotationTableEntry* table = nullptr;
  bool gvcf = false;
  std::set<std::string, std::less<>> infoNames;
  std::set<std::string, std::less<>> formatNames;
};

class AnnotatorBuilder {
 public:
  virtual Annotator* createAnnotator(bool gvcf) = 0;
  virtual Annotator::RawData* createRawData(const char* name) = 0;

 protected:
  ~AnnotatorBuilder() = default;  // builders are static and never deleted through the base
};

// A new median accumulator for `name` (nothing accumulated).
Annotator::RawData* newMedianRawData(const char* name);

// kind 1: the INFO registry; any other kind: the FORMAT registry. A name
// registered again gets the new builder.
void registerAnnotation(const char* name, int kind, AnnotatorBuilder* builder);
// The builder of a name, or null. Set-up only: never per record.
AnnotatorBuilder* findInfoAnnotation(const char* name);
AnnotatorBuilder* findFormatAnnotation(const char* name);
// The registries themselves (built on first use, so registrations from any
// static initialiser find them).
const std::map<std::string, AnnotatorBuilder*>& infoAnnotationRegistry();
const std::map<std::string, AnnotatorBuilder*>& formatAnnotationRegistry();

// The builder of annotator class X, whose table is X::TABLE. It registers
// every table name when constructed; X may define
//   static Annotator::RawData* makeRawData(const char* name);
// to choose its accumulators (the default is the median).
template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
 public:
  explicit TemplateAnnotatorBuilder(const AnnotationTableEntry* table) : table_(table) {
    for (const AnnotationTableEntry* e = table; e->id; ++e) registerAnnotation(e->id, e->kind, this);
  }
  Annotator* createAnnotator(bool gvcf) override {
    X* a = new X();
    a->table = table_;
    a->gvcf = gvcf;
    return a;
  }
  Annotator::RawData* createRawData(const char* name) override { return X::makeRawData(name); }

 private:
  const AnnotationTableEntry* table_;
};

// The seven standard annotators (standard_annotators.cpp, strand_bias.cpp,
// rank_sum.cpp).
class AlleleCountAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name) { return newMedianRawData(name); }
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class CoverageAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name);
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
  // Swaps the names that differ between GVCF (raw forms) and final output,
  // then declares as the base does.
  void addHeaderLines(VCFHeader& header) override;
  // Appends value ("%.2f") when the name is enabled.
  void addInfoReal(VCFRecord& record, const char* name, double value) const;
};

class GQStatAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name) { return newMedianRawData(name); }
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class InbreedingAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name) { return newMedianRawData(name); }
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

// Mid-p value of the exact test for an excess of heterozygotes among
// homRef + het + homVar diploid genotypes, under Hardy-Weinberg equilibrium.
double excessHetPValue(int64_t homRef, int64_t het, int64_t homVar);

class MQZeroAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name) { return newMedianRawData(name); }
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

class RankSumAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name);
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
  // Swaps the names that differ between GVCF (raw forms) and final output,
  // then declares as the base does.
  void addHeaderLines(VCFHeader& header) override;
};

class StrandBiasAnnotator : public Annotator {
 public:
  static const AnnotationTableEntry TABLE[];
  static RawData* makeRawData(const char* name);
  void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
  // Swaps the names that differ between GVCF (raw forms) and final output,
  // then declares as the base does.
  void addHeaderLines(VCFHeader& header) override;
  int32_t fisherCap = 200;
};

// The builders of the seven, registered at start-up in this order.
extern TemplateAnnotatorBuilder<AlleleCountAnnotator> ALLELE_COUNT_BUILDER;
extern TemplateAnnotatorBuilder<CoverageAnnotator> COVERAGE_BUILDER;
extern TemplateAnnotatorBuilder<GQStatAnnotator> GQSTAT_BUILDER;
extern TemplateAnnotatorBuilder<InbreedingAnnotator> INBREEDING_BUILDER;
extern TemplateAnnotatorBuilder<MQZeroAnnotator> MQZERO_BUILDER;
extern TemplateAnnotatorBuilder<RankSumAnnotator> RANKSUM_BUILDER;
extern TemplateAnnotatorBuilder<StrandBiasAnnotator> STRANDBIAS_BUILDER;
