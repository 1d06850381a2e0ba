/*
 * Turns base qualities into log10 likelihoods, both to screen alternates at a locus and to weigh
 * the ten diploid genotypes. Screening adds, per base, a mixture at the site's stored fraction
 * minus a table entry for fraction zero. For genotypes, the cached model runs the plain one once
 * per reference, base and quality, then serves sums from that table. Base indices must be 0 to 3
 * and qualities 0 to 256, because nothing here checks them.
 */
#include "algo/onco/ravov_models.h"

#include <cmath>

#include "base/log10_math.h"

namespace ravov {

const char kIndexBase[5] = "ACGT";
const char kGenotypeAlleles[10][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                      {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};
// For allele indices i <= j the entry is j(j+1)/2 + i, mirrored for i > j: C and T give 6 + 1 = 7,
// the CT row above.
const int kGenotypeOfPair[4][4] = {{0, 1, 3, 6}, {1, 2, 4, 7}, {3, 4, 5, 8}, {6, 7, 8, 9}};

namespace {

constexpr double kLog10Three = 0.47712125471966244;
constexpr double kLog10Half = -0.3010299956639812;

int alleleIndex(char c) { return baseIndex(c); }

QualityTables* buildTables() {
  auto* t = new QualityTables;
  for (int q = 0; q < kQuals; ++q) {
    const double e = std::pow(10.0, q / -10.0);
    t->errorProb[q] = e;
    t->otherBaseLogLik[q] = std::log10(2 * e / 3);
  }
  for (int r = 0; r < 4; ++r)
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int q = 0; q < kQuals; ++q) {
          const double e = t->errorProb[q];
          // The reference test comes first, so the row ref = alt follows it.
          t->refOnlyLogLik[r][a][b][q] =
              b == r ? std::log10(1 - e) : b == a ? std::log10(e / 3) : t->otherBaseLogLik[q];
        }
  return t;
}

}  // namespace

const QualityTables& qualityTables() {
  // Built once even when threads race to the first call, and never freed, so references stay valid
  // during static destruction.
  static const QualityTables* tables = buildTables();
  return *tables;
}

double baseLogLikelihood(int r, int a, int b, int q, double f) {
  const QualityTables& t = qualityTables();
  const double e = t.errorProb[q];
  if (b == r) return std::log10(f * e / 3 + (1 - f) * (1 - e));
  // With f = 0.1 and q = 20 this is log10(0.099 + 0.003) = -0.99, against -2.48 at fraction zero,
  // so one alternate base adds about 1.49 to the LOD.
  if (b == a) return std::log10(f * (1 - e) + (1 - f) * e / 3);
  return t.otherBaseLogLik[q];
}

double log10SumPair(double a, double b) {
  const double v[2] = {a, b};
  return log10_sum(v, v + 2);
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double x, double s) : substitutionRate_(s) {
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < 10; ++g) {
      const int a1 = alleleIndex(kGenotypeAlleles[g][0]);
      const int a2 = alleleIndex(kGenotypeAlleles[g][1]);
      double w1 = kLog10Half, w2 = kLog10Half;
      if (a1 != a2 && (a1 == r || a2 == r)) {
        // For reference A and x = 0.02, genotype AC weighs A by 0.98 and C by 0.02, while CC and
        // CG keep one half each.
        w1 = a1 == r ? std::log10(1 - x) : std::log10(x);
        w2 = a2 == r ? std::log10(1 - x) : std::log10(x);
      }
      firstAlleleWeight_[r][g] = w1;
      secondAlleleWeight_[r][g] = w2;
    }
}

void VarAlleleDiploidModel::addBaseLikelihoods(int r, int b, int q, double* L) const {
  const double s = substitutionRate_;
  // At s = 0 the second term is minus infinity and its power of ten is 0, leaving only m == t in
  // the sum.
  const double sameMolecule = std::log10(1 - s), otherMolecule = std::log10(s / 3);
  double P[4];
  for (int t = 0; t < 4; ++t) {
    double sum = 0;
    for (int m = 0; m < 4; ++m) {
      const double S = m == t ? sameMolecule : otherMolecule;
      if (q > 0) {
        const double E = b == m ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - kLog10Three;
        sum += std::pow(10.0, E + S);
      } else {
        // At quality 0 the terms sum to 1 for every allele, so the base favours no genotype.
        sum += std::pow(10.0, S);
      }
    }
    P[t] = std::log10(sum);
  }
  for (int g = 0; g < 10; ++g) {
    const int a1 = alleleIndex(kGenotypeAlleles[g][0]);
    const int a2 = alleleIndex(kGenotypeAlleles[g][1]);
    L[g] += std::log10(std::pow(10.0, P[a1] + firstAlleleWeight_[r][g]) +
                       std::pow(10.0, P[a2] + secondAlleleWeight_[r][g]));
  }
}

VarAlleleDiploidModelWithCache::VarAlleleDiploidModelWithCache(double x) : cache_(size_t(4 * 4 * kQuals * 10), 0.0) {
  const VarAlleleDiploidModel plain(x, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b)
      for (int q = 0; q < kQuals; ++q)
        plain.addBaseLikelihoods(r, b, q, &cache_[((size_t(r) * 4 + size_t(b)) * kQuals + size_t(q)) * 10]);
}

void VarAlleleDiploidModelWithCache::addBaseLikelihoods(int r, int b, int q, double* L) const {
  const double* c = &cache_[((size_t(r) * 4 + size_t(b)) * kQuals + size_t(q)) * 10];
  for (int g = 0; g < 10; ++g) L[g] += c[g];
}

}  // namespace ravov

#include "algo/onco/ravov_call.h"

namespace ravov {

void updateSiteLods(RAvovLocus& site, int r, int b, int q) {
  const QualityTables& t = qualityTables();
  for (int k = 0; k < 4; ++k) {
    // An excluded alternate keeps its LOD unchanged; frac must be set before the first call.
    if (site.state[k] != 0) continue;
    site.lod[k] += baseLogLikelihood(r, k, b, q, site.frac[k]) - t.refOnlyLogLik[r][k][b][q];
  }
}

}  // namespace ravov
