// Truth-sensitivity tranches: the VQSLOD cut-off at which a given share of
// the variants at truth sites pass, computed from scored data, written as
// the tranches file and read back by the filtering step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VariantDatum;

struct Tranche {
  std::string name = "anonymous";
  double targetTruthSensitivity = 0.0;  // percent
  double minVQSLod = 0.0;               // data with VQSLOD >= it pass
  double knownTiTv = 0.0;
  double novelTiTv = 0.0;
  int32_t numKnown = 0;
  int32_t numNovel = 0;
  int32_t model = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  int32_t accessibleTruthSites = 0;
  int32_t callsAtTruthSites = 0;
};

// One tranche per target that the truth data can reach, ascending target.
std::vector<Tranche> computeTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int model);
// Writes the file (ascending target). `who` begins the close-failure message.
// Throws std::invalid_argument when the file cannot be opened and
// std::runtime_error when it cannot be written completely.
void writeTranchesFile(const std::vector<Tranche>& tranches, const std::string& path, const char* who);
// Reads a tranches file; the result is in descending target order (equal
// targets keep their order in the file, reversed). Throws
// std::invalid_argument naming the file for anything it cannot use.
std::vector<Tranche> readTranchesFile(const std::string& path);
