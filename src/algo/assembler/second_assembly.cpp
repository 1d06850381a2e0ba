#include "algo/assembler/second_assembly.h"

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
  std::vector<ReadClip> kept;
  resampleReadClips(clips, kept, int32_t(ref.len), setup.resampleDepth);
  list.reset(mk->addRead(kept, ref, alleles, debug, setup.minKmerSize, activity));
  return mk;
}

bool needsSecondAssembly(bool multiKmerFirst, bool hasGiven, int32_t mode, int32_t haplotypeCount) {
  return !multiKmerFirst && !hasGiven && (mode == 0 || mode == 1) && haplotypeCount <= 1;
}

std::unique_ptr<AssemblyResultSet> assembleAgain(const MultiKmerSetup& setup, const std::vector<ReadClip>& clips,
                                                 const Haplotype& ref, const std::vector<double>& activity,
                                                 int32_t pruneFactor, int32_t debugLevel, FILE* debug,
                                                 int32_t& found) {
  auto set = std::make_unique<AssemblyResultSet>();
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  std::unique_ptr<MultiKmerAssembler> mk = makeMultiKmerAssembler(setup, clips, ref, {}, debug, activity, list);
  mk->pruneFactor = pruneFactor;
  mk->debugLevel = debugLevel;
  mk->runLocalAssembly(*list, ref, *set);
  found = set->getHaplotypeCount();
  if (found <= 1) set.reset();
  return set;
}
