// Realignment of a region's read clips to their most likely haplotypes, and
// the region's records in the haplotype BAM.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/hap_caller.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/bam/bam_record.h"

namespace {

// Clips handed to one pool task. With a pool, 450 clips make the chunks 0-200, 200-400 and
// 400-450; up to 200 clips stay on the calling thread.
constexpr size_t kRealignChunk = 200;

// The record comes from calloc, so its data pointer starts out null and the callers' cleanup may
// free it even when toBam has stored nothing there yet. It has to be released with std::free, not
// delete.
BamRecord* newRecord() {
  auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  if (!r) throw std::bad_alloc();
  return r;
}

// The length passed counts the closing zero byte, which a BAM 'Z' value carries. A refused append
// becomes bad_alloc, so the callers need one cleanup path only.
void addTextTag(BamRecord* r, const char tag[2], const std::string& text) {
  if (!r->appendTag(tag, 'Z', int(text.size() + 1), text.c_str())) throw std::bad_alloc();
}

}  // namespace

// Handles the clips from first up to, but not including, last, and writes only the entries of
// `out` with those indices, which lets chunks run side by side without a lock. A skipped clip
// keeps its original read and the best value of -1 that realignRegion set.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const double* matrix, const Haplotype& refHap,
                      RealignedClips& out, size_t first, size_t last, int32_t debugLevel) {
  static ProfileCounter* counter = get_profile_counter("realign");
  ProfileTimer timer(counter);
  const size_t nH = haplotypes.size();
  if (nH == 0) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  Cigar swCigar, projected, aligned;
  for (size_t b = first; b < last; ++b) {
    // The matrix holds one row per clip and one column per haplotype: with 5 haplotypes, clip 3
    // starts at element 15.
    const double* row = matrix + b * nH;
    // A NaN in the first column stands for the whole row: the clip has no likelihoods to choose
    // by.
    if (std::isnan(row[0])) continue;
    // The first haplotype with the largest likelihood.
    int32_t best = -1;
    // With this start and a strict comparison, ties go to the earlier haplotype: -3, -1, -1 picks
    // index 1. A row of minus infinities leaves best at -1 and the clip is skipped.
    double top = -std::numeric_limits<double>::infinity();
    for (size_t h = 0; h < nH; ++h)
      if (row[h] > top) {
        top = row[h];
        best = int32_t(h);
      }
    if (best < 0) continue;
    ReadClip& clip = out.clips[b];
    const int32_t len = clip.length();
    if (len <= 0) continue;
    const Haplotype& hap = *haplotypes[size_t(best)];
    const char* bases = clip.read->getBases() + clip.qBegin;
    swCigar.clear();
    SMITHWATERMAN::SWResult result;
    result.cigar = &swCigar;
    aligner.align(result, hap.bases, int32_t(hap.len), bases, len, &SMITHWATERMAN::kDefaultScoring, nullptr, 0);
    if (result.offset < 0) continue;
    // A read that scores nowhere comes back as insertions only: not placed.
    bool placed = false;
    for (int i = 0; i < swCigar.numCigarElements(); ++i) placed |= swCigar.op(i) == kCigarM;
    if (!placed) continue;
    projected.clear();
    // The aligner's cigar places the read on the haplotype, and the haplotype's own cigar places
    // that on the reference. Joining the two gives the read against the reference, with `a`
    // counted from the haplotype's start.
    const int a = projectCigarToReference(swCigar, hap.cigar, projected, result.offset);
    // Left alignment indexes into refHap.bases, so the start is made relative to refHap. With a =
    // 30, a haplotype at 1000 and refHap at 990, this is 40, while the read itself is placed at
    // 1030 below.
    const int64_t at = int64_t(a) + hap.loc.start - refHap.loc.start;
    leftAlignCigarSequentially(projected, refHap.bases, int64_t(refHap.len), bases, len, at, 0, aligned);
    if (debugLevel & 16) {
      if (swCigar.getReadLength() != len) throw std::logic_error("swCigar.getReadLength() == len");
      if (projected.getReadLength() != len) throw std::logic_error("cigar1.getReadLength() == len");
      if (aligned.getReadLength() != len) throw std::logic_error("cigar2.getReadLength() == len");
    }
    out.best[b] = best;
    out.reads[b] = std::make_unique<RealignedRead>(clip, uint32_t(a + hap.loc.start), aligned);
    // The new read is built from the clip before the clip is pointed at it. From here on the clip
    // borrows from out.reads, so the two must live together.
    clip.read = out.reads[b].get();
  }
}

// Works on a copy of the clips, so the caller's own keep their original reads. The three vectors
// get their final size before a chunk starts, because the workers write into them by index.
void Zizudavovu::Engine::realignRegion(const std::vector<const Haplotype*>& haps, const Haplotype& refHap,
                                       const std::vector<ReadClip>& clips, const double* matrix, int32_t level,
                                       RealignedClips& out) {
  out.clips = clips;
  out.best.assign(clips.size(), -1);
  out.reads.clear();
  out.reads.resize(clips.size());
  thread_coop* pool = context->pool;
  if (clips.size() <= kRealignChunk || !pool) {
    realignReadChunk(haps, matrix, refHap, out, 0, clips.size(), level);
    return;
  }
  std::vector<std::future<void>> chunks;
  for (size_t o = 0; o < clips.size(); o += kRealignChunk) {
    const size_t last = std::min(o + kRealignChunk, clips.size());
    // The shared arguments are captured by reference and stay valid because this function waits
    // for the chunks; the chunk's bounds are copied, since the loop moves on.
    chunks.push_back(pool->submit(
        [&haps, matrix, &refHap, &out, o, last, level] { realignReadChunk(haps, matrix, refHap, out, o, last, level); }));
  }
  // Every chunk writes into `out`: all are awaited before a failure passes.
  std::exception_ptr failure;
  for (std::future<void>& f : chunks) {
    pool->run_tasks(0);
    try {
      f.get();
    } catch (...) {
      // The first failure in chunk order is kept and later ones are dropped.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Writes the haplotypes first and then the clips. The ZH tag joins them: a clip carries the same
// A<begin>_<end>_H<index> text as its haplotype's record, and H-1 when it was not placed.
void Zizudavovu::Engine::writeHapBam(const Interval& active, const std::vector<const Haplotype*>& haps,
                                     const Haplotype& refHap, RealignedClips& realigned, const double* matrix) {
  if (!partWriter || realigned.clips.empty()) return;
  // The subtraction is unsigned, so a region that begins at 40 flushes before 0 rather than before
  // a wrapped position.
  partWriter->flushBefore(int32_t(active.begin >= 100 ? active.begin - 100 : 0));
  const uint32_t b = uint32_t(refHap.loc.start), e = uint32_t(refHap.loc.stop);
  char tag[96];
  const Read& lender = *realigned.clips.front().read;
  for (size_t u = 0; u < haps.size(); ++u) {
    HapRead read(*haps[u], lender);
    BamRecord* r = newRecord();
    try {
      read.toBam(r);
      std::snprintf(tag, sizeof tag, "A%u_%u_H%d", b, e, int(u));
      addTextTag(r, "ZH", tag);
    } catch (...) {
      // The writer has not received the record yet, so it is released here, its data block first.
      std::free(r->data);
      std::free(r);
      throw;
    }
    partWriter->add(r);
  }
  const size_t nH = haps.size();
  for (size_t t = 0; t < realigned.clips.size(); ++t) {
    const int32_t h = realigned.best[t];
    ReadClip& clip = realigned.clips[t];
    std::unique_ptr<RealignedRead> cut;
    Read* read = clip.read;
    // An unplaced clip still points to its original read, so a read cut from a copy of the clip is
    // written instead. `cut` is declared outside this branch to keep that read alive until toBam
    // is done.
    if (h < 0) {
      ReadClip copy = clip;
      cut = std::make_unique<RealignedRead>(copy);
      read = cut.get();
    }
    BamRecord* r = newRecord();
    try {
      read->toBam(r);
      r->mapq = hapBamMappingQuality(matrix + t * nH, nH, read->mapq);
      std::snprintf(tag, sizeof tag, "A%u_%u_H%d", b, e, int(h));
      addTextTag(r, "ZH", tag);
      std::snprintf(tag, sizeof tag, "A%u_%u_H%d_R%d", b, e, int(h), int(t));
      addTextTag(r, "ZR", tag);
    } catch (...) {
      std::free(r->data);
      std::free(r);
      throw;
    }
    partWriter->add(r);
  }
}

void Zizudavovu::Engine::realignAndRecord(AssemblyTask* t, const std::vector<const Haplotype*>& haps,
                                          const std::vector<ReadClip>& clips, const double* matrix,
                                          RealignedClips& out) {
  const int32_t level = dbglocLevel(t->callable);
  const Haplotype* refHap = nullptr;
  for (const Haplotype* h : haps)
    if (h->isRef) {
      refHap = h;
      break;
    }
  // Without a reference haplotype among the trimmed ones, the region's
  // reference bases stand in for it.
  Haplotype whole;
  if (!refHap) {
    whole.bases = refBuffer.data();
    whole.len = refBuffer.size();
    whole.loc = {0, int32_t(refFirst), int32_t(refLast), t->extended.contig};
    whole.isRef = true;
    whole.cigar.add(int32_t(refBuffer.size()), kCigarM);
    refHap = &whole;
  }
  realignRegion(haps, *refHap, clips, matrix, level, out);
  const size_t nH = haps.size();
  if (output_assemble_metric) {
    size_t considered = 0, poor = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
      // The sign of a NaN matters here: a negative one leaves the clip out of the count, a
      // positive one counts it as poor. With 8 considered and 3 poor, bucket 37 goes up.
      const double v = matrix[r * nH];
      if (std::isnan(v) && std::signbit(v)) continue;
      ++considered;
      if (std::isnan(v)) ++poor;
    }
    if (considered > 0) ++shardHistograms.poorReadRatio[poor * 100 / considered];
    ++shardHistograms.haplotypeCount[std::min<size_t>(nH, 128)];
  }
  // A region across a shard handover is written by the shard it begins in.
  if (partWriter && t->active.begin >= emitFrom && t->active.begin < emitTo)
    writeHapBam(t->active, haps, *refHap, out, matrix);
  if (level & 16) {
    std::lock_guard<std::mutex> lock(debugOutputMutex());
    for (const Haplotype* h : haps) {
      std::fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->len,
                   formatCigar(h->cigar).c_str());
      std::fwrite(h->bases, 1, h->len, stderr);
      std::fputc('\n', stderr);
    }
    for (size_t r = 0; r < out.clips.size(); ++r) {
      const double* row = matrix + r * nH;
      if (std::isnan(row[0])) continue;
      const ReadClip& c = out.clips[r];
      // For a placed clip this is the realigned read, so the cigar printed is the new one.
      std::fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.refBegin + 1, c.length(), c.read->cigarString().c_str());
      for (size_t h = 0; h < nH; ++h) std::fprintf(stderr, "\t%f", row[h]);
      std::fputc('\n', stderr);
    }
  }
}
