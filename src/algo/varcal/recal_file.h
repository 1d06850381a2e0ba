// Pieces of the recal VCF that VarCal writes and ApplyVarCal reads back:
// its INFO definitions, the assembly name of its contig lines and the INFO
// text of one scored variant.
#pragma once

#include <string>
#include <vector>

class VCFHeader;
class VariantDatum;

// END, NEGATIVE_TRAIN_SITE, POSITIVE_TRAIN_SITE, VQSLOD and culprit.
void addRecalHeaderInfo(VCFHeader& header);
// The first of hg18, hg19, b36, b37, v37 (b37), hg38 found in the path;
// "hg19" otherwise.
const char* assemblyName(const std::string& referencePath);
// "END=..;[NEGATIVE_TRAIN_SITE;][POSITIVE_TRAIN_SITE;]VQSLOD=%.4f;culprit=.."
std::string recalInfoText(const VariantDatum& d, const std::vector<std::string>& annotationNames);
