// The shared vocabulary of the model-based filter: variant types, feature
// lists as comma-joined text, and the conversion of an input line into the
// record the applying side scores and writes back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct VCFLine;
struct VCFRecord;

// {"SNP", "INDEL"}: the position is the type index everywhere (0 SNP, 1 INDEL).
extern const std::vector<std::string> variantTypeNames;

// 1 (SNP) when REF and the whole ALT column ("C,T" counts as three bytes) are
// one byte each, else 2. Training types its rows this way.
int variantTypeOfLine(const VCFLine& line);
// 1 when REF and the first ALT allele are one base each, else 2 (also with no
// ALT allele). Scoring types its records this way.
int variantTypeOfRecord(const VCFRecord& record);

// Pieces between separators from the start; empty pieces count but none
// follows a final separator; "" gives none.
std::vector<std::string> splitAtComma(const std::string& text, char separator = ',');

// What strtod reads from the first 63 bytes of `text` (no NUL needed): the
// number at its start, or 0. The common plain decimal numbers are read
// without strtod, which costs several times as much; both round correctly,
// so the values are the same.
double readNumber(std::string_view text);

// Fills `record` from `line` (cleared first): QUAL read with strtod ("." is
// 0), FILTER PASS or "." as none, INFO items as they stand (a value keeps its
// commas; an item without "=" before its last byte is a flag), the k-th
// sample column under the k-th name of `samples` (further columns are
// ignored; values beyond the FORMAT keys are dropped). ALT alleles point into
// the line's text, which must outlive the record.
void recordFromLine(const std::vector<std::string>& samples, const VCFLine& line, VCFRecord& record);
