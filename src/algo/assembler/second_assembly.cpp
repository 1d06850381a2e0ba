/*
 * Decides whether a region is assembled a second time, runs the multi-k-mer assembler on its
 * thinned clips and chooses what replaces the first haplotypes. Two cases run through it, told
 * apart by whether the list of missing alleles is empty: a first result of at most one haplotype
 * is replaced outright, while one that lacks carried alleles is merged with the second set,
 * provided that set has one of them. The read list built for the assembly is used again to rank
 * haplotypes when the union is too large.
 */
#include "algo/assembler/second_assembly.h"

#include <algorithm>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/read_resample.h"

std::unique_ptr<MultiKmerAssembler> makeMultiKmerAssembler(const MultiKmerSetup& setup,
                                                           const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                           const std::vector<Haplotype*>& alleles, FILE* debug,
                                                           const std::vector<double>& activity,
                                                           std::unique_ptr<GRAPH::ReadSequenceList>& list) {
  auto mk = std::make_unique<MultiKmerAssembler>(setup.minKmerSize, setup.params);
  mk->maxHaplotypeCount = 16;
  mk->maxNonPathVertexNum = setup.maxNonPathVertexNum;
  mk->minBaseQual = setup.minBaseQual;
  mk->cleanNocallBase = setup.cleanNocallBase;
  mk->nocallActivityThreshold = setup.cleanNocallBase ? 90.0 : 0.0;
  mk->setMinDepth(setup.minDepth);
  mk->realignDanglingHaps = true;
  // The thinned copies live only until return; the list views the reads behind them, so the
  // caller's reads and ref must outlive list.
  std::vector<ReadClip> kept;
  resampleReadClips(clips, kept, int32_t(ref.len), setup.resampleDepth);
  list.reset(mk->addRead(kept, ref, alleles, debug, setup.minKmerSize, activity));
  return mk;
}

// The count is tested before the callback, so with 0 or 1 haplotypes the reads are not scanned and
// the caller's list of missing alleles stays empty. An empty callback counts as nothing missing.
bool needsSecondAssembly(bool multiKmerFirst, bool hasGiven, int32_t mode, int32_t haplotypeCount,
                         const std::function<bool()>& missingAllele) {
  if (multiKmerFirst || hasGiven || (mode != 0 && mode != 1)) return false;
  if (haplotypeCount <= 1) return true;
  return missingAllele && missingAllele();
}

namespace {

// One multi-k-mer assembly of the region's reads into `set`, with the read
// list it built in `list`; the assembler (its haplotype limit) is returned.
std::unique_ptr<MultiKmerAssembler> runMultiKmer(const MultiKmerSetup& setup, const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref, const std::vector<double>& activity,
                                                 int32_t pruneFactor, int32_t debugLevel, FILE* debug,
                                                 AssemblyResultSet& set,
                                                 std::unique_ptr<GRAPH::ReadSequenceList>& list) {
  std::unique_ptr<MultiKmerAssembler> mk = makeMultiKmerAssembler(setup, clips, ref, {}, debug, activity, list);
  // Both settings have to be in place before runLocalAssembly; the read list was already built
  // without them.
  mk->pruneFactor = pruneFactor;
  mk->debugLevel = debugLevel;
  mk->runLocalAssembly(*list, ref, set);
  return mk;
}

}  // namespace

std::unique_ptr<AssemblyResultSet> assembleAgain(const MultiKmerSetup& setup, const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref, const std::vector<double>& activity,
                                                 int32_t pruneFactor, int32_t debugLevel, FILE* debug,
                                                 int32_t& found) {
  auto set = std::make_unique<AssemblyResultSet>();
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  runMultiKmer(setup, clips, ref, activity, pruneFactor, debugLevel, debug, *set, list);
  // Stored before the set may be dropped, so the caller learns the count even when null is
  // returned.
  found = set->getHaplotypeCount();
  if (found <= 1) set.reset();
  return set;
}

namespace {

// The alleles of each haplotype of `set`, sorted.
std::vector<std::vector<RegionAllele>> allelesOf(const std::vector<Haplotype*>& haplotypes, const Haplotype& ref) {
  // One entry per haplotype, at the same index. The reference keeps an empty entry, so it never
  // matches an allele, and the sorting is what lets holds use a binary search.
  std::vector<std::vector<RegionAllele>> out(haplotypes.size());
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    if (haplotypes[i]->isRef) continue;
    haplotypeAlleles(*haplotypes[i], ref, out[i]);
    std::sort(out[i].begin(), out[i].end());
  }
  return out;
}

bool holds(const std::vector<RegionAllele>& alleles, const RegionAllele& a) {
  return std::binary_search(alleles.begin(), alleles.end(), a);
}

}  // namespace

std::unique_ptr<AssemblyResultSet> uniteHaplotypeSets(const AssemblyResultSet& first, const AssemblyResultSet& second,
                                                      const Haplotype& ref, const GRAPH::ReadSequenceList& list,
                                                      int32_t limit, const std::vector<CarriedAllele>& keep) {
  std::vector<const Haplotype*> all(first.haplotypes.begin(), first.haplotypes.end());
  all.insert(all.end(), second.haplotypes.begin(), second.haplotypes.end());
  // Stable, so where compareHaplotypes sees a tie the haplotypes of first stay ahead of those of
  // second, and the earlier of two with equal bases is the one add keeps.
  std::stable_sort(all.begin(), all.end(), compareHaplotypes);
  auto united = std::make_unique<AssemblyResultSet>();
  for (const Haplotype* h : all) united->add(h);
  const size_t n = united->haplotypes.size();
  // The result can exceed limit: ranking cost grows with haplotypes times sequences, and from 100
  // million pairs on the union is returned uncut. For example, 40 haplotypes against 2.5 million
  // sequences reach that bound.
  if (int64_t(n) <= limit || double(n) * double(list.sequences.size()) >= 100000000.0) return united;

  // bases, alleles and kept all follow the order of united->haplotypes, so a hapIndex from the
  // ranking is valid in each of them.
  std::vector<const char*> bases;
  for (const Haplotype* h : united->haplotypes) bases.push_back(h->bases);
  std::vector<AssemblerBase::HapCoverInfo> ranking;
  AssemblerBase::evaluateHaps(list, bases, ranking);
  const std::vector<std::vector<RegionAllele>> alleles = allelesOf(united->haplotypes, ref);
  std::vector<char> kept(n, 0);
  size_t count = 0;
  // Counts a haplotype once even if it is chosen repeatedly, as when one haplotype holds several
  // of the kept alleles.
  auto take = [&](size_t i) {
    if (!kept[i]) {
      kept[i] = 1;
      ++count;
    }
  };
  for (size_t i = 0; i < n; ++i)
    if (united->haplotypes[i]->isRef) take(i);
  // For each allele the first haplotype in ranking order that holds it is taken. limit is not
  // checked here, so these and the reference take precedence over it. With limit 16, the reference
  // and three alleles on three different haplotypes leave 12 places for the loop below.
  for (const CarriedAllele& c : keep)
    for (const AssemblerBase::HapCoverInfo& r : ranking)
      if (holds(alleles[size_t(r.hapIndex)], c.allele)) {
        take(size_t(r.hapIndex));
        break;
      }
  for (const AssemblerBase::HapCoverInfo& r : ranking) {
    if (count >= size_t(limit)) break;
    take(size_t(r.hapIndex));
  }
  // Walks the index order, not the ranking, so the cut set keeps the order compareHaplotypes gave
  // the union.
  auto cut = std::make_unique<AssemblyResultSet>();
  for (size_t i = 0; i < n; ++i)
    if (kept[i]) cut->add(united->haplotypes[i]);
  return cut;
}

std::unique_ptr<AssemblyResultSet> secondAssembly(const MultiKmerSetup& setup, const SecondAssemblyRegion& region,
                                                  bool multiKmerFirst, bool hasGiven, int32_t mode,
                                                  const AssemblyResultSet& first, SecondAssemblyOutcome& outcome) {
  outcome = SecondAssemblyOutcome();
  const Haplotype& ref = *region.ref;
  // The callback fills outcome.missing as a side effect, and the code below relies on it: if run
  // is true and the list is empty, the first assembly had at most one haplotype.
  const bool run = needsSecondAssembly(multiKmerFirst, hasGiven, mode, first.getHaplotypeCount(), [&] {
    outcome.missing = missingCarriedAlleles(*region.clips, ref, first.haplotypes, region.activeBegin,
                                            region.activeEnd, setup.minBaseQual);
    return !outcome.missing.empty();
  });
  if (!run) return nullptr;
  outcome.ran = true;
  // Static, so that the reference bound to it for a region without activity stays valid through
  // the calls below.
  static const std::vector<double> kNoActivity;
  const std::vector<double>& activity = region.activity ? *region.activity : kNoActivity;
  if (outcome.missing.empty())
    return assembleAgain(setup, *region.clips, ref, activity, region.pruneFactor, region.debugLevel, region.debug,
                         outcome.found);

  if (region.trace)
    for (const CarriedAllele& c : outcome.missing)
      std::fprintf(region.trace, "missing allele %s:%s carried by %d of %d reads: assembling again\n",
                   ref.loc.contig, c.allele.toString().c_str(), int(c.carriers), int(c.informative));
  auto set = std::make_unique<AssemblyResultSet>();
  // list and the assembler are held past the run because the union needs the list for ranking and
  // the assembler's maxHaplotypeCount as its limit.
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  const std::unique_ptr<MultiKmerAssembler> mk = runMultiKmer(
      setup, *region.clips, ref, activity, region.pruneFactor, region.debugLevel, region.debug, *set, list);
  outcome.found = set->getHaplotypeCount();
  // Only a second set that has one of the alleles mends the region.
  const std::vector<std::vector<RegionAllele>> alleles = allelesOf(set->haplotypes, ref);
  // The subset of missing alleles that the second set really has. Only these are passed on as
  // alleles to keep; outcome.missing still lists all that triggered the run.
  std::vector<CarriedAllele> found;
  for (const CarriedAllele& c : outcome.missing)
    for (const std::vector<RegionAllele>& a : alleles)
      if (holds(a, c.allele)) {
        found.push_back(c);
        break;
      }
  // Null here means that first stays, although outcome.ran is true and outcome.found may be above
  // 1. Callers must go by the returned pointer, not by those fields.
  if (found.empty()) {
    if (region.trace) std::fprintf(region.trace, "second assembly has none of them: first haplotypes kept\n");
    return nullptr;
  }
  std::unique_ptr<AssemblyResultSet> united =
      uniteHaplotypeSets(first, *set, ref, *list, mk->maxHaplotypeCount, found);
  if (region.trace)
    std::fprintf(region.trace, "union of %d and %d haplotypes: %d\n", first.getHaplotypeCount(),
                 set->getHaplotypeCount(), united->getHaplotypeCount());
  return united;
}
