// Physical phasing of the variants of one active region for one sample: the
// caller appends each emitted record to its own list, tells the phaser which
// candidate haplotypes carry which allele, and after the region asks it to
// write FORMAT "PID" (the phase set) and "PGT" (the phased genotype) into
// the records it could phase. A phaser lives for one region and one thread;
// it never owns the haplotypes or records it points to.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_record.h"

class Phaser {
 public:
  virtual ~Phaser() = default;
  // One emitted variant, in position order, right after its record was
  // appended to the record list (its record number is the list's size).
  // alts: the variant's alternates as the caller built them (dropped ones
  // have length 0, a trailing <NON_REF> may follow); allelehaps[k]: the
  // haplotypes carrying allele k (0 the reference).
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
  // Writes PID and PGT of `sample` into the phased records.
  virtual void phase(const char* sample) = 0;

  // Sum over the written phase sets of (last position - first position);
  // keeps growing over phase calls.
  int32_t spanTotal = 0;
};

// Links biallelic variants whose carrier haplotypes are the same (in phase,
// "0|1" with "0|1") or complementary ("0|1" with "1|0").
class BuggyPhaser : public Phaser {
 public:
  // haplotypes: the candidate haplotypes, the first with a non-zero `extra`
  // being the reference one.
  BuggyPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records);
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
  void phase(const char* sample) override;

 private:
  const std::vector<Allele>* haplotypes_;
  std::vector<VCFRecord>* records_;
  int32_t refHap_ = -1;
  std::vector<bool> scratch_;
  std::vector<std::vector<bool>> patterns_;
  // + or - the record number: negative when the pattern holds the carriers,
  // positive when it holds the non-carriers.
  std::vector<int32_t> signedRecords_;
};

// Decomposes the sample's allele counts into a non-negative integer
// combination of the distinct haplotype patterns; when that is exact, each
// variant gets the alleles of the chosen haplotypes as its phased genotype.
class GraphPhaser : public Phaser {
 public:
  GraphPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records);
  // Fatal (std::logic_error) when allelehaps has more lists than alleles, a
  // haplotype index is out of range or a haplotype carries two alleles of
  // one variant: the caller's invariants.
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
  // Fatal when a record does not hold exactly one GT of the sample. A no-call
  // allele in any GT leaves the region unphased.
  void phase(const char* sample) override;

  // Multiplicities x >= 0 with sum_h x_h U[h] = b, through the rounded
  // least-squares solution of the normal equations: 1 when exact, 0 when the
  // normal matrix is singular, 2 otherwise (inexact, negative, or a
  // substitution that does not give finite values).
  static int solve(const std::vector<std::vector<int>>& patterns, const std::vector<int>& counts,
                   std::vector<int>& multiplicities);

 private:
  const std::vector<Allele>* haplotypes_;
  std::vector<VCFRecord>* records_;
  std::vector<int32_t> vars_;
  std::vector<int32_t> alleleCounts_;
  std::vector<std::vector<int32_t>> hapVarAllele_;
};
