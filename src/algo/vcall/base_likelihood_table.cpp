/*
 * Precomputes, for one ploidy, the log10 likelihood rows that a pileup adds up base by base.
 * init_lookup sizes and allocates one 16-byte aligned block, lists the allele copies of each
 * genotype, then fills a row per quality and base from a fragment term T and a read term E. The
 * first 1024 rows serve single bases; for ploidy 2 the joint rows of two mates follow in the same
 * block. genotypeCount and storage_ must be set before the joint rows are filled, because pair()
 * derives each address from them.
 */
#include "algo/vcall/base_likelihood_table.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <new>

#include "algo/allele_count.h"
#include "base/profile.h"

const char kAcgtLetters[5] = {'A', 'C', 'G', 'T', 0};

void BaseLikelihoodTable::Free::operator()(double* p) const { std::free(p); }

// C(p + 3, 3): ploidy 2 gives 5 * 4 * 3 / 6 = 10. The product is formed in 64 bits and only the
// quotient is narrowed.
int32_t fourAlleleGenotypes(int32_t p) {
  if (p < 1) return 0;
  return int32_t(int64_t(p + 3) * (p + 2) * (p + 1) / 6);
}

void init_lookup(BaseLikelihoodTable& t, const GenotyperParam& param) {
  static ProfileCounter* counter = get_profile_counter("init_lookup");
  ProfileTimer timer(counter);
  const int p = param.ploidy;
  t.ploidy = p;
  t.minBaseQual = param.minBaseQual;
  const int g = fourAlleleGenotypes(p);
  // Rounded up to even because addLikelihoods steps by two values: the 35 genotypes of ploidy 4
  // take rows of 36.
  const int n = (g + 1) & ~1;
  t.genotypeCount = n;
  const size_t rows = 1024 + (p == 2 ? size_t(256) * 256 * 16 : 0);
  const size_t bytes = (rows * size_t(n) * sizeof(double) + 15) & ~size_t(15);
  double* mem = static_cast<double*>(std::aligned_alloc(16, bytes));
  if (!mem) throw std::bad_alloc();
  t.storage_.reset(mem);

  // Copies of each allele in every genotype, in VCF order over A, C, G, T.
  std::vector<std::array<int32_t, 4>> counts;
  for (GenotypeIndex gi(3, p); gi.index >= 0; gi.next())
    counts.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});

  // Fragment-to-read term T(l | k): diploid fragments carry a small chance
  // of a base that differs from the sample's allele.
  double T[4][4];
  for (int l = 0; l < 4; ++l)
    for (int k = 0; k < 4; ++k) T[l][k] = p == 2 ? (l == k ? 1 - 1e-4 : 1e-4 / 3) : (l == k ? 1.0 : 0.0);
  // Read term E(j | l) per quality.
  std::vector<std::array<std::array<double, 4>, 4>> E(256);
  for (int q = 0; q < 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 4; ++l) E[size_t(q)][size_t(j)][size_t(l)] = j == l ? 1 - e : e / 3;
  }
  const double logP = std::log10(double(p));

  auto fillRow = [&](double* row, const double P[4], double shift) {
    for (int i = 0; i < g; ++i) {
      const auto& c = counts[size_t(i)];
      row[i] = std::log10(c[0] * P[0] + c[1] * P[1] + c[2] * P[2] + c[3] * P[3]) - shift;
    }
    // Engine::hasData scans the padding too, so it must add nothing to a sum.
    for (int i = g; i < n; ++i) row[i] = 0;
  };

  t.singles_.assign(1024, nullptr);
  for (int q = 0; q < 256; ++q) {
    for (int j = 0; j < 4; ++j) {
      double P[4];
      for (int k = 0; k < 4; ++k) {
        double s = 0;
        for (int l = 0; l < 4; ++l) s += T[l][k] * E[size_t(q)][size_t(j)][size_t(l)];
        P[k] = s;
      }
      double* row = mem + (size_t(q) * 4 + size_t(j)) * size_t(n);
      fillRow(row, P, logP);
      t.singles_[size_t(q) * 4 + size_t(j)] = row;
    }
  }
  if (p != 2) return;
  const double log2 = std::log10(2.0);
  for (int qa = 0; qa < 256; ++qa) {
    for (int qb = 0; qb < 256; ++qb) {
      for (int ba = 0; ba < 4; ++ba) {
        for (int bb = 0; bb < 4; ++bb) {
          double P[4];
          for (int k = 0; k < 4; ++k) {
            double s = 0;
            for (int l = 0; l < 4; ++l) {
              // A factor of 1 for every l takes this mate out of the sum; with both qualities at
              // 0, P is 1 up to rounding and the row is close to 0.
              const double ea = qa == 0 ? 1.0 : E[size_t(qa)][size_t(ba)][size_t(l)];
              const double eb = qb == 0 ? 1.0 : E[size_t(qb)][size_t(bb)][size_t(l)];
              s += T[l][k] * ea * eb;
            }
            P[k] = s;
          }
          fillRow(const_cast<double*>(t.pair(qa, qb, ba, bb)), P, log2);
        }
      }
    }
  }
}
