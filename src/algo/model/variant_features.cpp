#include "algo/model/variant_features.h"

#include <cstdlib>
#include <cstring>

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

std::vector<std::string> splitAtComma(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t c = text.find(separator, start);
    if (c == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, c - start));
    start = c + 1;
  }
  // A lone separator still stands for one empty piece before it.
  if (out.empty() && !text.empty()) out.emplace_back();
  return out;
}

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
  record.qual = std::strtod(line.column(VCFLine::kQual), nullptr);
  record.id = line.column(VCFLine::kID);
  const std::string filter = line.column(VCFLine::kFilter);
  if (filter != "PASS" && filter != ".")
    for (const std::string& f : splitAtComma(filter, ';')) record.addFilter(f.c_str());
  const std::string info = line.column(VCFLine::kInfo);
  if (info != ".") {
    for (const std::string& item : splitAtComma(info, ';')) {
      const size_t eq = item.find('=');
      if (eq != std::string::npos && eq + 1 < item.size())
        record.info[item.substr(0, eq)].push_back(item.substr(eq + 1));
      else
        record.setInfoFlag(item.c_str(), true);
    }
  }
  const char* format = line.column(VCFLine::kFormat);
  if (!*format) return;
  const std::vector<std::string> keys = splitAtComma(format, ':');
  const std::vector<std::string> columns = splitAtComma(line.column(VCFLine::kSamples), '\t');
  for (size_t s = 0; s < columns.size() && s < samples.size(); ++s) {
    const std::vector<std::string> values = splitAtComma(columns[s], ':');
    auto& map = record.format[samples[s]];
    for (size_t k = 0; k < values.size() && k < keys.size(); ++k) map[keys[k]].push_back(values[k]);
  }
}
