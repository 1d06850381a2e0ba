// Physical phasing of a region's calls: while a region is called its records
// are held back, the phaser links the variants that the same haplotypes
// carry, and the records are written, with PID and PGT, when the region ends.
#include <memory>
#include <vector>

#include "algo/vcall/hap_caller.h"
#include "algo/vcall/phaser.h"

namespace {

bool isNonRef(const VCFRecord& r) {
  return !r.alts.empty() && isSymbolicAllele(r.alts[0]) &&
         static_cast<unsigned char>(r.alts[0].bases[0]) == kSymbolicNonRef;
}

}  // namespace

void Zizudavovu::Engine::writeRecord(VCFRecord& record) {
  if (!holdRecords) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  const bool block = isNonRef(record);
  // A reference block ahead of the region's first call cannot be phased:
  // nothing is gained by holding it.
  if (block && heldRecords.empty()) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  if (block && record.pos >= refFirst && record.pos < refLast)
    record.ref = Allele{refBuffer.data() + (record.pos - refFirst), 1, 0};
  heldRecords.push_back(record);
}

void Zizudavovu::Engine::beginPhasing(const std::vector<const Haplotype*>& haps) {
  phaser_.reset();
  if (phasing == 0 || ploidy != 2 || (emitMode != kEmitGVCF && !phase_every_mode)) return;
  phaseHaplotypes_.clear();
  for (const Haplotype* h : haps) phaseHaplotypes_.push_back(Allele{h->bases, int32_t(h->len), h->isRef ? 1 : 0});
  heldRecords.clear();
  holdRecords = true;
  if (phase_every_mode)
    phaser_ = std::make_unique<GraphPhaser>(&phaseHaplotypes_, &heldRecords);
  else
    phaser_ = std::make_unique<BuggyPhaser>(&phaseHaplotypes_, &heldRecords);
}

void Zizudavovu::Engine::phaseSite(const std::vector<Allele>& alts, const std::vector<int32_t>& haplotypeAllele,
                                   const std::vector<int32_t>& column) {
  if (!phaser_) return;
  // Haplotypes per written allele (0 the reference); haplotypes whose
  // allele was not kept, or that carry none of the site's, are on no list.
  std::vector<std::vector<int>> lists(alts.size() + 1);
  for (size_t h = 0; h < haplotypeAllele.size(); ++h) {
    const int32_t a = haplotypeAllele[h];
    if (a < 0 || size_t(a) >= column.size() || column[size_t(a)] < 0) continue;
    lists[size_t(column[size_t(a)])].push_back(int(h));
  }
  phaser_->add(alts, lists);
}

void Zizudavovu::Engine::endPhasing() {
  if (phaser_ && !header->samples.empty()) phaser_->phase(header->samples.front().c_str());
  phaser_.reset();
  if (!holdRecords) return;
  holdRecords = false;
  for (VCFRecord& r : heldRecords) writeRecord(r);
  heldRecords.clear();
}
