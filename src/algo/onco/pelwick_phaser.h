// Physical phase for the combined caller's SNV and indel records: each call
// of a region becomes a pattern over the haplotypes the region kept (which of
// them carry its alternate, relative to a pivot haplotype); calls with one
// pattern share a phase set, and a germline-risk call takes its nearest
// somatic pattern with it. Writes FORMAT PID and PGT.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_record.h"

class TNPhaser {
 public:
  virtual ~TNPhaser() = default;
  // The record just appended to the region's record list: the locus's
  // alternates (failed ones have length 0), the haplotypes carrying each
  // allele (index 0 the reference, k + 1 alternate k), and whether the call
  // is a germline risk.
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypeLists,
                   bool germline) = 0;
  // Writes PID and PGT of `sample` into the phased records.
  virtual void phase(const char* sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
 public:
  // The three references must outlive the phaser. `selected` holds one flag
  // per haplotype, non-zero for the haplotypes the region kept.
  BuggyTNPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records,
                const std::vector<int32_t>& selected);
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haplotypeLists,
           bool germline) override;
  void phase(const char* sample) override;
  // The summed extent of the groups phased so far (each phase call counts).
  int32_t span() const { return span_; }

  // A bit per haplotype; compared bit 0 first, a cleared bit first.
  using Pattern = std::vector<bool>;

 private:
  const std::vector<Allele>& haplotypes_;
  std::vector<VCFRecord>& records_;
  const std::vector<int32_t>& selected_;
  int32_t span_ = 0;
  int32_t excluded_ = 0;  // never the pivot: haplotype 0 is the reference
  std::vector<Pattern> patterns_;
  std::vector<int32_t> numbers_;  // record index + 1, negative when the pivot does not carry the call
  std::vector<bool> germline_;
};
