/*
 * Converts a range of read clips and the haplotype alleles into PairHMM inputs and hands them to
 * the span form of the same function. The inputs mostly point into the reads, and local vectors
 * hold the rest until that call returns.
 */
#include "algo/pairhmm/pairhmm_readclip.h"

#include <algorithm>

#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

void pairhmmReadChunk(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& haps, double* matrix, unsigned first,
                      unsigned last, int debug) {
  last = std::min<unsigned>(last, unsigned(clips.size()));
  // A range past the end becomes empty rather than invalid.
  first = std::min(first, last);
  std::vector<PairHMM::Haplotype> hv;
  hv.reserve(haps.size());
  for (const Allele& a : haps) hv.push_back({a.bases, a.length, a.extra});

  // Rows outside [first, last) are never read by the span form.
  std::vector<PairHMM::ReadInput> in(clips.size());
  // The mate buffer is sized in full beforehand, so it never moves while clips hold slices of it.
  size_t mateBytes = 0;
  for (unsigned i = first; i < last; ++i)
    if (clips[i].mate) mateBytes += size_t(std::max(0, clips[i].qEnd - clips[i].qBegin));
  std::vector<uint8_t> mateQuals(mateBytes);
  size_t used = 0;
  for (unsigned i = first; i < last; ++i) {
    const ReadClip& c = clips[i];
    Read* r = c.read;
    PairHMM::ReadInput& x = in[i];
    const int n = std::max(0, c.qEnd - c.qBegin);
    x.name = r->name;
    x.bases = r->getBases() + c.qBegin;
    x.quals = r->quals + c.qBegin;
    if (c.mate) {
      x.clipQuals = c.getQuals(mateQuals.data() + used);
      used += size_t(n);
    }
    const size_t len = size_t(std::max(0, r->len));
    // Reads without their own BI/BD hand out the shared default text; the
    // models then use their own gap penalties.
    const char* bi = r->biQuals();
    const char* bd = r->bdQuals();
    const char* dflt = defaultQualityBuffer(len);
    // The shared default is recognised by its address, not its content.
    x.insQuals = bi == dflt ? nullptr : bi + c.qBegin;
    x.delQuals = bd == dflt ? nullptr : bd + c.qBegin;
    x.length = n;
    x.mapQual = r->mapq;
    // A missing read group or a negative sample index counts as sample 0.
    x.sampleIndex = r->readGroup && r->readGroup->sampleIndex >= 0 ? r->readGroup->sampleIndex : 0;
    x.refStart = c.refBegin;
    x.refEnd = c.refEnd;
  }
  // The input vector spans all clips, so row i of the matrix stays clip i in every chunk.
  pairhmmReadChunk(hmm, std::span<const PairHMM::ReadInput>(in), std::span<const PairHMM::Haplotype>(hv),
                   matrix, first, last, debug);
}
