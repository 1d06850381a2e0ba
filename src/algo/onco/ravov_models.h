// Likelihood arithmetic of the pileup somatic caller: the per-base error
// model, the screening LOD update, and diploid genotype likelihoods over the
// ten unordered pairs of A, C, G and T. All values are base-10 logarithms.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ravov {

// Index of a base letter: A 0, C 1, G 2, T 3, anything else (lower case
// included) 4. A table: it is looked up for every base of every read.
struct BaseIndexTable {
  uint8_t index[256];
  constexpr BaseIndexTable() : index() {
    for (int i = 0; i < 256; ++i) index[i] = 4;
    index[uint8_t('A')] = 0;
    index[uint8_t('C')] = 1;
    index[uint8_t('G')] = 2;
    index[uint8_t('T')] = 3;
  }
};
inline constexpr BaseIndexTable kBaseIndex{};
inline int baseIndex(char c) { return kBaseIndex.index[uint8_t(c)]; }
extern const char kIndexBase[5];
// The ten genotypes in their fixed order (AA, AC, CC, AG, CG, GG, AT, CT,
// GT, TT), as allele pairs, and the genotype of an unordered allele pair.
extern const char kGenotypeAlleles[10][2];
extern const int kGenotypeOfPair[4][4];

constexpr int kQuals = 257;

// Tables that depend on the quality alone; built once per process, then
// only read.
struct QualityTables {
  double errorProb[kQuals];
  // An observed base that is neither the reference nor the alternate under
  // consideration.
  double otherBaseLogLik[kQuals];
  // log10 P(obs | alternate fraction 0), by reference, alternate, observed
  // base and quality.
  double refOnlyLogLik[4][4][4][kQuals];
};
const QualityTables& qualityTables();

// log10 P(base | fraction f of the alternate allele).
double baseLogLikelihood(int refIndex, int altIndex, int baseIndex, int quality, double f);
// log10(10^a + 10^b).
double log10SumPair(double a, double b);

class DiploidLikelihoodModel {
 public:
  virtual void addBaseLikelihoods(int refIndex, int baseIndex, int quality, double* likelihoods) const = 0;
  virtual ~DiploidLikelihoodModel() = default;
};

// Heterozygous genotypes that hold the reference see the alternate at
// fraction x; every other genotype draws its two alleles half and half.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
 public:
  explicit VarAlleleDiploidModel(double x, double substitutionRate = 0.0);
  void addBaseLikelihoods(int refIndex, int baseIndex, int quality, double* likelihoods) const override;

 private:
  double firstAlleleWeight_[4][10];
  double secondAlleleWeight_[4][10];
  double substitutionRate_;
};

// The same increments, looked up instead of computed.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
 public:
  explicit VarAlleleDiploidModelWithCache(double x);
  void addBaseLikelihoods(int refIndex, int baseIndex, int quality, double* likelihoods) const override;

 private:
  std::vector<double> cache_;  // [ref][base][quality][genotype]
};

}  // namespace ravov

struct RAvovLocus;
namespace ravov {
// Adds one tumor base's contribution to the screening LOD of every
// alternate of `site` that is still a candidate.
void updateSiteLods(RAvovLocus& site, int refIndex, int baseIndex, int quality);
}  // namespace ravov
