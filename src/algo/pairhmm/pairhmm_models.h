// PairHMM parameter models: turn a read's qualities into per-position engine
// parameters and post-process the finished likelihood row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace pairhmm {

// Gap penalties for the genotyper: from BI/BD when the read has both tags,
// else from homopolymer run lengths.
class IndelModel : public PairHMM::Model {
 public:
  IndelModel(int gop, int gcp);
  bool setParams(const std::map<std::string, double>& params) override;
  void prepareRead(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                   bool debug) const override;

  const std::vector<uint8_t>& gapOpenTable() const { return gopTable_; }
  int indelGOP() const { return indelGOP_; }
  int indelGCP() const { return indelGCP_; }

 private:
  void buildTable();
  std::vector<uint8_t> gopTable_;
  uint8_t indelGOP_;
  uint8_t indelGCP_;
};

// Parameters of the haplotype callers' model.
struct HaploParams {
  int32_t pcrModel = 0;
  double pcrErrorRate = 0;
  std::vector<uint8_t> pcrTable;  // 21 entries by repeat count, or empty
  uint8_t constantGCP = 10;
  uint8_t mapQualCap = 0;  // 0: the read's own mapping quality
  uint8_t baseQualThresh = 18;
  double log10MismapRate = -4.5;
  double maxErrorRatePerBase = 0.02;
  double maxErrorsForRead = 2;
  double log10QualPerBase = -4;
  int32_t filterPoorlyModeledRead = 1;

  explicit HaploParams(int pcrModelIndex = 0);
  bool set(const std::map<std::string, double>& params);
  void prepare(const PairHMM::ReadInput& read, PairHMM::Engine& engine, bool debug) const;
  void finish(const PairHMM::ReadInput& read, double* row, std::span<const PairHMM::Haplotype> haps,
              int refIndex) const;
};

class HaploModel : public PairHMM::Model {
 public:
  explicit HaploModel(int pcrModel) : p_(pcrModel) {}
  bool setParams(const std::map<std::string, double>& params) override { return p_.set(params); }
  void prepareRead(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                   bool debug) const override {
    p_.prepare(read, engine, debug);
  }
  void finishRead(const PairHMM::ReadInput& read, double* row,
                  std::span<const PairHMM::Haplotype> haps, int refIndex) const override {
    p_.finish(read, row, haps, refIndex);
  }
  const HaploParams& params() const { return p_; }

 private:
  HaploParams p_;
};

// Two HaploModel parameter sets, the normal one for reads of the normal sample.
class TumorNormalModel : public PairHMM::Model {
 public:
  TumorNormalModel(int pcrModel, int normalSample);
  bool setParams(const std::map<std::string, double>& params) override;
  void prepareRead(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                   bool debug) const override;
  void finishRead(const PairHMM::ReadInput& read, double* row,
                  std::span<const PairHMM::Haplotype> haps, int refIndex) const override;
  const HaploParams& tumor() const { return tumor_; }
  const HaploParams& normal() const { return normal_; }

 private:
  const HaploParams& setFor(const PairHMM::ReadInput& read) const {
    return read.sampleIndex == normalSample_ ? normal_ : tumor_;
  }
  int32_t normalSample_;
  HaploParams tumor_;
  HaploParams normal_;
};

// PCR gap penalty table for rate factor f > 0 (21 entries).
std::vector<uint8_t> pcrGapTable(double factor);
// Repeat count at position i < L - 1 of bases[0..L-1].
int repeatCount(const char* bases, int L, int i);

}  // namespace pairhmm
