/*
 * Builds the list of sequences that the k-mer assemblers work from, and finds binomial quantiles
 * in log10 space. Each list begins in startList with the reference and the given alleles; read
 * clips then go to addSplit along with their qualities. One route takes the qualities from the
 * read and can first zero those at active mismatches, while the other accepts qualities the caller
 * has already adjusted.
 */
#include "algo/assembler/assembler_base.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "algo/assembler/hc_assembler.h"
#include "base/log10_math.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

const Logger& assemblerLogger() {
  static Logger logger("HCAssembler");
  return logger;
}

// Walks k upward from 0, adding one log10 term at a time, so the cost grows with the k returned.
// With n = 2, a success probability of 0.5 and a target of log10(0.7), the sum goes from 0.25 to
// 0.75 and the result is k = 1. At k = n the walk ends even if rounding leaves the sum short of
// the target.
std::pair<int32_t, double> binomialLog10Quantile(int32_t n, double log10p, double log10t) {
  int32_t k = 0;
  double total = log10_binomial_prob(n, 0, log10p);
  while (total < log10t && k < n) {
    ++k;
    total = approx_log10_sum(total, log10_binomial_prob(n, k, log10p));
  }
  return {k, total};
}

namespace {

const char* sampleOf(const Read* r) {
  if (r->readGroup && r->readGroup->sample) return r->readGroup->sample;
  return GRAPH::kNoSample;
}

GRAPH::ReadSequenceList* startList(const Haplotype& ref, const std::vector<Haplotype*>& alleles, int32_t minKmerSize,
                                   int32_t minBaseQual) {
  auto* list = new GRAPH::ReadSequenceList;
  list->minKmerSize = minKmerSize;
  list->minBaseQual = uint8_t(minBaseQual & 0xff);
  list->sequences.push_back({GRAPH::kUnnamedSample, "ref", ref.bases, 0, int32_t(ref.len), 1, true});
  for (const Haplotype* a : alleles)
    list->sequences.push_back({GRAPH::kUnnamedSample, "activeAllele", a->bases, 0, int32_t(a->len), 1000, false});
  return list;
}

}  // namespace

GRAPH::ReadSequenceList* buildReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                               const std::vector<Haplotype*>& alleles, FILE* debugOut,
                                               int32_t minPieceLength, int32_t minBaseQual,
                                               const NocallCleaning* cleaning) {
  static ProfileCounter* pc = get_profile_counter("\"assemble_addRead\"");
  ProfileTimer t(pc);
  // The unique_ptr frees the partly filled list if anything below throws; release() hands it over
  // at the end.
  std::unique_ptr<GRAPH::ReadSequenceList> list(startList(ref, alleles, minPieceLength, minBaseQual));
  if (debugOut) std::fputs("sorted read clips : \n", debugOut);
  const std::vector<double>* activity = cleaning ? cleaning->activity : nullptr;
  if (debugOut && cleaning) {
    std::fputs("active locus in active region:\n", debugOut);
    if (activity)
      for (size_t i = 0; i < activity->size(); ++i)
        if ((*activity)[i] < cleaning->threshold)
          std::fprintf(debugOut, "%d:%f ", int(ref.loc.start + int64_t(i)), (*activity)[i]);
    std::fputc('\n', debugOut);
  }
  // Cleaning needs both the flag and an activity table; with either missing, the qualities pass
  // through unchanged.
  const bool clean = cleaning && cleaning->clean && activity;
  std::vector<uint8_t> work;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    Read* r = c.read;
    const int32_t len = c.length();
    // The working copy is sized to the clip, whatever the read's length.
    work.resize(size_t(std::max(len, 0)));
    const uint8_t* q = c.getQuals(work.data());
    const char* b = r->getBases() + c.qBegin;
    if (clean) {
      // The zeroing below has to land in the working copy, not in memory the read may own, so
      // qualities that getQuals returned from elsewhere are copied in first.
      if (q != work.data() && len > 0) std::copy(q, q + len, work.begin());
      q = work.data();
      CigarBlock blk;
      r->initBlocks(blk, c.refBegin, c.refEnd, CIGAR_KIND_MATCH);
      while (r->nextBlock(blk)) {
        for (int32_t j = 0; j < blk.refEnd - blk.refBegin; ++j) {
          // With the reference starting at 1000, a block at 1005 and j = 2 give ri = 7; if that
          // block starts at read base 12 and the clip at 10, qi is 4.
          const int64_t ri = int64_t(blk.refBegin) + j - ref.loc.start;
          const int32_t qi = blk.readBegin + j - c.qBegin;
          if (ri < 0 || ri >= int64_t(ref.len) || size_t(ri) >= activity->size() || qi < 0 || qi >= len) continue;
          // NaN compares false and so never cleans.
          if (r->getBases()[blk.readBegin + j] != ref.bases[ri] && (*activity)[size_t(ri)] >= cleaning->threshold)
            work[size_t(qi)] = 0;
        }
      }
    }
    if (debugOut) {
      std::fprintf(debugOut, "%s %d:%u:%s\n", sampleOf(r), int(i), c.refBegin + 1, r->name);
      std::fwrite(b, 1, size_t(std::max(len, 0)), debugOut);
      std::fputs(" Q:", debugOut);
      for (int32_t j = 0; j < len; ++j) std::fputc(q[j] + 33, debugOut);
      std::fputc('\n', debugOut);
    }
    // The next clip overwrites work, so q may point to valid qualities only for the duration of
    // this call, unlike b, which points into the read's own bases.
    list->addSplit(sampleOf(r), r->name, b, q, len);
  }
  return list.release();
}

GRAPH::ReadSequenceList* HCLocalAssembler::addRead(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                   const std::vector<Haplotype*>& alleles, FILE* debugOut,
                                                   int32_t minKmerSize) const {
  return buildReadSequenceList(clips, ref, alleles, debugOut, minKmerSize, minBaseQual, nullptr);
}

GRAPH::ReadSequenceList* HCLocalAssembler::addRead(const std::vector<QualifiedReadClip>& clips, const Haplotype& ref,
                                                   const std::vector<Haplotype*>& alleles,
                                                   int32_t minKmerSize) const {
  std::unique_ptr<GRAPH::ReadSequenceList> list(startList(ref, alleles, minKmerSize, minBaseQual));
  // The bases are shifted by qBegin but quals is not, because quals is already relative to the
  // clip.
  for (const QualifiedReadClip& c : clips)
    list->addSplit(sampleOf(c.read), c.read->name, c.read->getBases() + c.qBegin, c.quals, c.qEnd - c.qBegin);
  return list.release();
}
