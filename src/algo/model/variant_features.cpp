#include "algo/model/variant_features.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

const std::vector<std::string> variantTypeNames = {"SNP", "INDEL"};

int variantTypeOfLine(const VCFLine& line) {
  return strlen(line.column(VCFLine::kRef)) == 1 && strlen(line.column(VCFLine::kAlt)) == 1 ? 1 : 2;
}

int variantTypeOfRecord(const VCFRecord& record) {
  if (record.alts.empty()) return 2;
  return record.ref.length == 1 && record.alts[0].length == 1 ? 1 : 2;
}

double readNumber(std::string_view text) {
  const char* b = text.data();
  const size_t n = std::min(text.size(), size_t(63));
  // A digit, or a sign or point before one, starts a number that from_chars
  // and strtod read alike; a whole match leaves nothing for strtod to see
  // differently (a prefix, hexadecimal, infinities, range errors go there).
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (n > 0 && (digit(b[0]) || (n > 1 && (b[0] == '-' || b[0] == '.') && (digit(b[1]) || b[1] == '.')))) {
    double v = 0;
    const auto r = std::from_chars(b, b + n, v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == b + n) return v;
  }
  char buf[64];
  std::memcpy(buf, b, n);
  buf[n] = '\0';
  return std::strtod(buf, nullptr);
}

namespace {

// Calls fn(piece) for each piece splitAtComma gives, without copying.
template <class F>
void forEachPiece(std::string_view text, char separator, F&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t c = text.find(separator, start);
    if (c == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, c - start));
    start = c + 1;
  }
}

}  // namespace

std::vector<std::string> splitAtComma(const std::string& text, char separator) {
  std::vector<std::string> out;
  forEachPiece(text, separator, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

// Scoring runs this once per input record: pieces are views into the line
// and land in the record's kept slots, so the common record allocates
// nothing.
void recordFromLine(const std::vector<std::string>& samples, const VCFLine& line, VCFRecord& record) {
  record.clear();
  record.chrom = line.text;
  record.pos = line.pos;
  record.end = line.end;
  const char* ref = line.column(VCFLine::kRef);
  const int refLength = int(strlen(ref));
  if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>')
    record.ref = {lookupSymbolicAllele(ref, refLength), 1, 0};
  else
    record.ref = {ref, refLength, 0};
  const char* alt = line.column(VCFLine::kAlt);
  if (strcmp(alt, ".") != 0) {
    while (true) {
      const char* c = strchr(alt, ',');
      const int n = c ? int(c - alt) : int(strlen(alt));
      record.alts.push_back({alt, n, 0});
      if (!c) break;
      alt = c + 1;
    }
  }
  const char* qual = line.column(VCFLine::kQual);
  const size_t qualLength = strlen(qual);
  record.qual = qualLength < 64 ? readNumber({qual, qualLength}) : std::strtod(qual, nullptr);
  record.id = line.column(VCFLine::kID);
  const std::string_view filter = line.column(VCFLine::kFilter);
  if (filter != "PASS" && filter != ".")
    forEachPiece(filter, ';', [&](std::string_view f) { record.filters.emplace_back(f); });
  const std::string_view info = line.column(VCFLine::kInfo);
  if (info != ".") {
    forEachPiece(info, ';', [&](std::string_view item) {
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos && eq + 1 < item.size())
        record.info[item.substr(0, eq)].emplace_back(item.substr(eq + 1));
      else
        record.info[item].clear();  // a flag
    });
  }
  const char* format = line.column(VCFLine::kFormat);
  if (!*format) return;
  // Kept per thread: the list of key indexes costs nothing per record.
  static thread_local std::vector<int32_t> keys;
  keys.clear();
  forEachPiece(format, ':', [&](std::string_view key) { keys.push_back(record.format.addKey(key)); });
  size_t s = 0;
  forEachPiece(line.column(VCFLine::kSamples), '\t', [&](std::string_view column) {
    if (s >= samples.size()) return;
    const int32_t sample = record.format.addSample(samples[s++]);
    size_t k = 0;
    forEachPiece(column, ':', [&](std::string_view value) {
      if (k < keys.size()) record.format.values(sample, keys[k++]).emplace_back(value);
    });
  });
}
