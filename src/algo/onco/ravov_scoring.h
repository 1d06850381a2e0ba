// Candidate scoring of the pileup somatic caller: from the tumor and normal
// observations of one screened locus to the evaluated alternates, their
// failure reasons and the one alternate to report.
#pragma once

#include <cstdio>
#include <vector>

#include "algo/onco/ravov.h"

struct RAvovScoring {
  const RAvov::Param* param = nullptr;
  bool hasNormal = false;
  const ravov::VarAlleleDiploidModelWithCache* diploid = nullptr;
  const ravov::VarAlleleDiploidModelWithCache* contamination = nullptr;
  const TumorPowerCalculator* tumorPower = nullptr;
  const StrandPowerCalculator* strandPower = nullptr;
  const NormalPowerCalculator* normalPower = nullptr;
  const NormalPowerCalculator* dbsnpNormalPower = nullptr;
  const char* contig = "";  // for the debug lines

  static RAvovScoring of(const RAvov& algo);
};

// What to write for a locus.
constexpr int kRAvovNothing = -1;
constexpr int kRAvovAllAlleles = -2;  // every block with state 0, rows only

// Evaluates the locus at `pos` whose screening record `site` is given:
// resolves mate overlaps (both lists), fills `call` and returns the index of
// the alternate to report, kRAvovNothing, or with "out_all_allele"
// kRAvovAllAlleles. The tumor list is reordered.
int scoreLocus(const RAvovScoring& s, uint32_t pos, const RAvovLocus& site, std::vector<RAvovObservation>& tumor,
               std::vector<RAvovObservation>& normal, RAvovCall& call);

// Among the alternates with state 0 (reference index r skipped), the one
// with the highest tumor LOD, the later on a tie; with more than one
// reaching the minimum tumor LOD every block is marked triallelic.
int chooseCandidate(RAvovCall& call, int r, const RAvov::Param& p);

// Each observation of `subset` as "name base quality strand", the lines
// sorted, then "Total cnt = N".
void printPileup(FILE* out, const std::vector<RAvovObservation>& obs, int32_t subset);

// The powers and covered flag of a reported call.
void setCallPowers(const RAvovScoring& s, RAvovCall& call, bool coverFromCounts);

// The most likely of the ten genotypes; near-ties within 1e-8 go to the
// later genotype.
int bestGenotype(const double* likelihoods);
