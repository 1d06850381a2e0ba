// The VCF output record: callers clear it, fill its fields and values, and
// print it as one VCF data line. Input lines are a different type (VCFLine).
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_fields.h"

class IOHandle;
struct GQBlock;

// printf's "%.Nf" text of v (N = digits), except that a negative value that
// rounds to zero prints without its sign ("0.000", not "-0.000"). Every
// "%.Nf" value of a record goes through it.
std::string formatFixed(double v, int digits);

struct VCFRecord {
  using ValueList = std::vector<std::string>;

  Allele ref = {nullptr, 0, 0};  // must stay valid until printed; not touched by clear()
  std::vector<Allele> alts;      // print order
  std::string chrom;             // "." when empty
  uint32_t pos = 0;              // 0-based; printed plus 1
  uint32_t end = 0;              // 0-based exclusive extent for the output index; not printed
  std::string id;                // "." when empty
  std::vector<std::string> filters;  // insertion order; duplicates kept
  double qual = std::nan("");        // NaN prints "."
  InfoFields info;                   // a key without values is a flag; byte-wise order
  FormatFields format;               // sample -> key -> values

  VCFRecord() = default;
  // The reference-block record of `block` for one sample: REF is a view into
  // the block's first base (the block must outlive the printing), ALT is
  // <NON_REF>, INFO END, FORMAT GT, DP (upper median), GQ, MIN_DP and PL.
  // Sorts the block's DP and GQ lists in place. The block must hold at least
  // one position.
  VCFRecord(GQBlock& block, const char* contig, const char* sample);

  // Empties everything but `ref`; pos and end 0, QUAL NaN.
  void clear();

  void addFilter(const char* name) { filters.emplace_back(name); }
  bool hasFilter(const char* name) const;

  // Appends one formatted value to the key (created when absent). Values of
  // any length are kept whole.
  void vaddInfo(const char* key, const char* fmt, va_list ap);
  void addInfo(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void addInfo(const char* key, int value);     // "%d"
  void addInfo(const char* key, double value);  // "%.2f"
  // on: the key becomes a flag (values dropped); off: the key is removed.
  void setInfoFlag(const char* key, bool on);
  const ValueList& getInfo(const char* key) const;  // EMPTY_VALUE_LIST when absent
  void removeInfo(const char* key);

  void vaddFormat(const char* sample, const char* key, const char* fmt, va_list ap);
  void addFormat(const char* sample, const char* key, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void addFormat(const char* sample, const char* key, int value);  // "%d"
  const ValueList& getFormat(const char* sample, const char* key) const;
  // Removes the key from the sample; the sample's entry stays.
  void removeFormat(const char* sample, const char* key);

  // Writes the record as one line ending in '\n': eight columns when
  // `samples` is empty, else FORMAT (every key of every sample in the map, "GT"
  // first, the rest byte-wise) and one column per listed sample ("./." for a
  // sample without values). Write failures stay in the stream's error state.
  void print(IOHandle* out, const std::vector<std::string>& samples) const;

  // The 0-based [begin, end) over which an output index files this record:
  // vcf_record_extent of POS, REF and INFO/END (the larger of END and `end`).
  void indexExtent(uint32_t* begin, uint32_t* end) const;
};
