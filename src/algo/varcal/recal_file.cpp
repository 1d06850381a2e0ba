/*
 * Builds the text parts of the recal VCF: header definitions, an assembly name guessed from the
 * reference path, and each variant's INFO string, whose keys must match those definitions.
 */
#include "algo/varcal/recal_file.h"

#include <cstring>

#include "algo/varcal/variant_data.h"
#include "base/strfmt.h"
#include "readdata/vcf/vcf_header.h"

void addRecalHeaderInfo(VCFHeader& header) {
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                 "model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                 "why the variant was filtered out\"");
}

const char* assemblyName(const std::string& path) {
  // Rule order decides, not place in the path: "/b37/hg19.fa" gives hg19. Directory names count
  // too, and case matters.
  static const char* const kRules[][2] = {{"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"},
                                          {"b37", "b37"},   {"v37", "b37"},   {"hg38", "hg38"}};
  for (const auto& r : kRules)
    if (path.find(r[0]) != std::string::npos) return r[1];
  return "hg19";
}

std::string recalInfoText(const VariantDatum& d, const std::vector<std::string>& names) {
  std::string s = qv::format("END=%d", d.position + d.refLength);
  // The two flags are tested independently, so a datum can carry both or neither.
  if (d.bad) s += ";NEGATIVE_TRAIN_SITE";
  if (d.training) s += ";POSITIVE_TRAIN_SITE";
  // Rounded to four decimals, as writeTranchesFile does with minVQSLod: 1.23456 becomes 1.2346.
  s += qv::format(";VQSLOD=%.4f", d.lod);
  s += ";culprit=";
  // The index follows the order of names; -1 (no annotation scored) or one past the end gives
  // NULL.
  s += d.culprit >= 0 && size_t(d.culprit) < names.size() ? names[size_t(d.culprit)] : "NULL";
  return s;
}
