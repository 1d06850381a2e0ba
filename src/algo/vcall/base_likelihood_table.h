// Per-base genotype likelihood rows of the pileup genotyper: for every
// effective base quality and observed base, the log10 likelihood of each
// genotype over A, C, G, T, precomputed once per run so that the per-base
// work of a pileup is one row addition. Diploid runs also hold joint rows for
// the two overlapping mates of one fragment, which share one fragment base
// and so are not independent observations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The calling settings of the pileup genotyper, copied into every engine.
struct GenotyperParam {
  int32_t varType = 1;  // bit 1 SNPs, bit 2 indels
  int32_t minBaseQual = 17;
  int32_t ploidy = 2;
};

constexpr std::array<uint8_t, 256> makeBaseCodes() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 4;
  t['A'] = 0;
  t['C'] = 1;
  t['G'] = 2;
  t['T'] = 3;
  return t;
}
// 'A' 0, 'C' 1, 'G' 2, 'T' 3, any other byte (lower case included) 4.
inline constexpr std::array<uint8_t, 256> kBaseCodes = makeBaseCodes();
// "ACGT" in code order; single-base alleles point into it.
extern const char kAcgtLetters[5];

struct BaseLikelihoodTable {
  int32_t ploidy = 0;
  // Genotypes over four alleles at `ploidy`, rounded up to even: the length
  // of every row (a padding value is 0).
  int32_t genotypeCount = 0;
  int32_t minBaseQual = 0;

  // Row for effective quality q (0-255) and observed base code b (0-3).
  const double* single(int q, int b) const { return singles_[size_t(q) * 4 + size_t(b)]; }
  // Diploid only: the joint row of two overlapping mates with qualities qA,
  // qB and bases bA, bB; a quality of 0 means that mate tells nothing.
  const double* pair(int qA, int qB, int bA, int bB) const {
    return storage_.get() + (size_t(1024) + ((size_t(qA) * 256 + size_t(qB)) * 4 + size_t(bA)) * 4 + size_t(bB)) *
                                size_t(genotypeCount);
  }
  bool hasPairs() const { return ploidy == 2; }

  struct Free {
    void operator()(double* p) const;
  };
  std::unique_ptr<double[], Free> storage_;
  std::vector<const double*> singles_;
};

// Builds the rows for the param's ploidy and minimum base quality, under the
// profiling counter "init_lookup".
void init_lookup(BaseLikelihoodTable& table, const GenotyperParam& param);

// Number of genotypes of `ploidy` copies over four alleles.
int32_t fourAlleleGenotypes(int32_t ploidy);

// acc[i] += row[i] for the table's row length, two values at a time.
inline void addLikelihoods(double* __restrict acc, const double* __restrict row, int32_t n) {
  if (n == 10) {
    acc[0] += row[0]; acc[1] += row[1]; acc[2] += row[2]; acc[3] += row[3]; acc[4] += row[4];
    acc[5] += row[5]; acc[6] += row[6]; acc[7] += row[7]; acc[8] += row[8]; acc[9] += row[9];
    return;
  }
  for (int32_t i = 0; i < n; i += 2) {
    acc[i] += row[i];
    acc[i + 1] += row[i + 1];
  }
}
