// The calling half of one region: haplotype events per locus, the reads cut
// to the padded span, read-versus-haplotype likelihoods (in row chunks on the
// pool when the matrix is large), realignment of each read to its best
// haplotype, and the region's area-information row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "algo/annotator/annotation_context.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/onco/somatic_caller.h"
#include "algo/vcall/base_likelihood_table.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/pairhmm/pairhmm_readclip.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Base codes 0 to 3 are the four plain bases; anything above, such as N, fails. An empty stretch
// passes, which lets a zero-length allele through.
bool isAcgt(const char* s, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (kBaseCodes[uint8_t(s[i])] > 3) return false;
  return true;
}

}  // namespace

size_t DAzideduvedu::chunkRows(size_t clips, size_t haplotypes, int32_t chunkSize) {
  // A result of 0 means "do not split": chunking is off, there are no columns, or the matrix fits
  // into one chunk.
  if (chunkSize <= 0 || haplotypes == 0) return 0;
  if (int64_t(clips * haplotypes) <= int64_t(chunkSize)) return 0;
  // The least number of whole rows whose cells reach the chunk size.
  return (haplotypes - 1 + size_t(chunkSize)) / haplotypes;
}

// Adds the events of each haplotype to the map under their reference start, and one entry per
// haplotype to `alleles`, even for a haplotype without events. With `alleles` empty on entry,
// haplotype index, allele index and likelihood column are the same number. The stored alleles
// point into the haplotypes' own bases, which must therefore outlive the map. In given mode,
// events at loci not already in the map are dropped.
void DAzideduvedu::Engine::build_variants(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                          LocusEventMap& events, std::vector<Allele>& alleles, bool given) const {
  std::vector<Event> list;
  for (const Haplotype* h : haplotypes) {
    const int32_t index = int32_t(alleles.size());
    list.clear();
    h->getEvents(ref, list);
    int32_t lastStart = -1;
    for (size_t i = 0; i < list.size(); ++i) {
      const Event& ev = list[i];
      if (ev.type == Event::kClip) continue;
      const int32_t start = ev.loc.start;
      int32_t refLen = ev.loc.stop - start;
      int32_t altLen = ev.length;
      const char* refBases = ref.bases + (start - ref.loc.start);
      const char* altBases = h->bases + ev.offset;
      if (given) {
        auto site = events.find(start);
        if (site == events.end()) continue;
        // A given MNP is two or more substitutions on its haplotype: those
        // inside the given reference allele's span spell one allele with it.
        int32_t span = 0;
        for (const LocusEvent& g : site->second)
          if (g.haplotype < 0 && g.ref.length == g.alt.length) span = std::max(span, g.ref.length);
        // A merge is tried only if the given span is wider than this event and fits inside both
        // sequences, since the allele pointers below are read over the full span.
        if (ev.type == Event::kSNP && span > refLen && start + span <= ref.loc.stop &&
            ev.offset + span <= int32_t(h->len)) {
          size_t k = i + 1;
          while (k < list.size() && list[k].type == Event::kSNP && list[k].loc.start < start + span) ++k;
          // The scan stopped either past the span or at an event inside it that is not a
          // substitution; in the second case the haplotype does not spell a plain MNP and nothing
          // is merged.
          const bool substitutionsOnly = k == list.size() || list[k].loc.start >= start + span;
          if (substitutionsOnly && k > i + 1) {
            // For a given span of 2 at 100 and substitutions at 100 and 101, both lengths become
            // 2. Moving `i` to the last merged event keeps 101 from being added again as its own
            // locus.
            refLen = altLen = span;
            i = k - 1;
          }
        }
      }
      if (!isAcgt(refBases, refLen) || !isAcgt(altBases, altLen)) continue;
      std::vector<LocusEvent>& at = events[start];
      // The haplotype test keeps events of different haplotypes apart at a shared start. A
      // substitution with lengths 1/1 followed by an insertion with lengths 1/4 becomes one event
      // with lengths 1/4; the base pointers stay those of the first event.
      if (lastStart == start && !at.empty() && at.back().haplotype == index) {
        // An insertion beside a substitution: one record spanning both.
        at.back().ref.length = std::max(at.back().ref.length, refLen);
        at.back().alt.length = std::max(at.back().alt.length, altLen);
      } else {
        LocusEvent le;
        le.haplotype = index;
        le.ref = {refBases, refLen, 0};
        le.alt = {altBases, altLen, ev.type == Event::kSNP ? 0 : kIndelEvent};
        at.push_back(le);
      }
      lastStart = start;
    }
    alleles.push_back({h->bases, int32_t(h->len), h->isRef ? 1 : 0});
  }
}

// Decides which clips get likelihoods. A rejected clip gets NaN in the first cell of its row, and
// later steps test that cell to skip the whole row. With no haplotypes there is no cell to mark,
// hence the test on `n`.
void DAzideduvedu::Engine::markLikelihoodReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                               std::vector<int32_t>& clipStatus, std::vector<double>& likelihoods) {
  const size_t n = alleles.size();
  for (size_t r = 0; r < clips.size(); ++r) {
    const ReadClip& c = clips[r];
    const Read* read = c.read;
    bool pass = c.length() >= 30;
    // Normal reads need only the 30-base length; tumor reads must also reach the minimum mapping
    // quality and not be flagged for a bad mate.
    if (pass && !(algo_->normalIndex >= 0 && readSampleIndex(read) == algo_->normalIndex))
      pass = int32_t(read->mapq) >= call_min_map_qual && !(read->extraFlags & READ_XBADMATE);
    if (pass)
      clipStatus[r] |= CLIP_PASS_BASE_FILTER;
    else if (n > 0)
      likelihoods[r * n] = std::numeric_limits<double>::quiet_NaN();
  }
}

// Fills a matrix with one row per clip and one column per haplotype, on this thread or in row
// chunks on the pool. Both outputs are reset first, so nothing carries over from an earlier
// region.
void DAzideduvedu::Engine::pairhmm(const Interval& callable, const Interval&, const std::vector<Allele>& alleles,
                                   const std::vector<ReadClip>& clips, int32_t level, std::vector<int32_t>& clipStatus,
                                   std::vector<double>& likelihoods) {
  const size_t nH = alleles.size(), nR = clips.size();
  clipStatus.assign(nR, 0);
  likelihoods.assign(nR * nH, 0.0);
  markLikelihoodReads(alleles, clips, clipStatus, likelihoods);
  if (level & 0x10) {
    std::fprintf(stderr, "reads after filtering:\n");
    for (size_t r = 0; r < nR; ++r) {
      if (nH > 0 && std::isnan(likelihoods[r * nH])) {
        // The filter bit and the NaN mark must exclude each other; both at once means the marking
        // step broke its own rule.
        if (clipStatus[r] & CLIP_PASS_BASE_FILTER)
          throw std::logic_error("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
        continue;
      }
      const ReadClip& c = clips[r];
      std::fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t%d\n", int(r), readSampleIndex(c.read) == algo_->normalIndex ? 'N' : 'T',
                   c.read->name, c.refBegin + 1, c.qBegin, c.qEnd);
    }
  }
  int debug = 0;
  if (level & 8) {
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callable.contig, callable.begin, callable.end, (unsigned long)nR,
                 (unsigned long)nH);
    debug = -1;
  }
  const PairHMM& hmm = *algo_->pairHmm;
  static ProfileCounter* counter = get_profile_counter("pairhmm");
  thread_coop* pool = context->pool;
  const size_t rows = chunkRows(nR, nH, phmm_chunk_size);
  // Small matrices, or an engine without a pool, are computed whole on the calling thread.
  if (rows == 0 || !pool) {
    ProfileTimer timer(counter);
    pairhmmReadChunk(hmm, clips, alleles, likelihoods.data(), 0, unsigned(nR), debug);
    return;
  }
  // Reads decode their bases on first use: do it here, before the chunks
  // share them between threads.
  for (const ReadClip& c : clips) {
    c.read->getBases();
    c.read->biQuals();
    c.read->bdQuals();
  }
  // Announced before the chunks start: their own trace lines are written
  // piecewise from the pool threads, and a line printed while they run can
  // land inside one of them.
  if (level & 8)
    std::fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callable.contig, callable.begin,
                 callable.end, (unsigned long)nR, (unsigned long)nH, (unsigned long)((nR + rows - 1) / rows));
  std::vector<std::future<void>> chunks;
  double* matrix = likelihoods.data();
  const bool fail = failChunkForTest;
  for (size_t first = 0; first < nR; first += rows) {
    // The last chunk is cut to the rows left: 300 clips in chunks of 143 give 0-143, 143-286 and
    // 286-300.
    const unsigned a = unsigned(first), b = unsigned(std::min(first + rows, nR));
    // The test failure hits the last chunk and needs at least two, so other chunks are in flight
    // when it is thrown.
    const bool throws = fail && first + rows >= nR && first > 0;
    // The chunks take row ranges that do not overlap, so they write to the shared matrix without a
    // lock. The captured references point into this call, which is why it must wait for them.
    chunks.push_back(pool->submit([&hmm, &clips, &alleles, matrix, a, b, debug, throws] {
      ProfileTimer timer(counter);
      if (throws) throw std::runtime_error("injected chunk failure");
      pairhmmReadChunk(hmm, clips, alleles, matrix, a, b, debug);
    }));
  }
  // Every chunk writes into this frame's matrix: all of them finish before a
  // failure is passed on.
  pool->wait_all(chunks.begin(), chunks.end());
}

// True when no haplotype explains the clip within the allowed number of errors. One good enough
// haplotype is enough to keep the clip.
bool DAzideduvedu::Engine::exceedsErrorLimit(const ReadClip& clip, const double* row,
                                             std::span<const Allele> haps) const {
  // Two errors per hundred bases, rounded up and capped: 120 bases give 2.4, so 3 errors and a
  // limit of -12, unless max_error_per_read is lower.
  const double errors = std::min(std::ceil(0.02 * double(clip.qEnd - clip.qBegin)), max_error_per_read);
  const double limit = -4.0 * errors;
  // Errors only: each cell gets its haplotype's start term log10(1/H) back,
  // as in the model's own poorly-modelled-read filter.
  for (size_t h = 0; h < haps.size(); ++h)
    if (haps[h].length > 0 && row[h] + std::log10(double(haps[h].length)) >= limit) return false;
  return true;
}

// Replaces the read of each clip by a copy aligned to the clip's best haplotype and carried over
// to reference coordinates. Clips without likelihoods or without a usable alignment keep their
// original read, so the list can hold both kinds. The new reads are owned through the list and
// must be released with freeRealignedReads.
void DAzideduvedu::Engine::realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                   const std::vector<Allele>& alleles, const std::vector<double>& likelihoods,
                                   int32_t level, std::vector<const Haplotype*>& best,
                                   std::vector<ReadClip>& clips) const {
  best.assign(haplotypes.begin(), haplotypes.end());
  const size_t nH = alleles.size();
  if (nH == 0) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  for (size_t r = 0; r < clips.size(); ++r) {
    const double* row = likelihoods.data() + r * nH;
    if (std::isnan(row[0])) continue;
    double top = -std::numeric_limits<double>::infinity();
    int32_t pick = -1;
    // A later haplotype must win by more than 0.0001, so near-ties stay with the earlier one:
    // after -10.0, a value of -9.99995 changes nothing.
    for (size_t h = 0; h < nH; ++h)
      if (top < row[h] - 0.0001) {
        top = row[h];
        pick = int32_t(h);
      }
    if (pick < 0) continue;
    ReadClip& clip = clips[r];
    const Haplotype& hap = *haplotypes[size_t(pick)];
    const int32_t len = clip.length();
    if (len <= 0 || hap.len == 0) continue;
    const char* bases = clip.read->getBases() + clip.qBegin;
    Cigar sw;
    SMITHWATERMAN::SWResult result;
    result.cigar = &sw;
    aligner.align(result, hap.bases, int32_t(hap.len), bases, len, &SMITHWATERMAN::kDefaultScoring, nullptr, 0);
    bool aligned = result.offset >= 0;
    // A result with no M operation places no base of the clip, so it does not count as an
    // alignment.
    if (aligned) {
      aligned = false;
      for (int i = 0; i < sw.numCigarElements(); ++i) aligned |= sw.op(i) == kCigarM;
    }
    if (!aligned) continue;
    Cigar cigar1, cigar2;
    // The alignment is relative to the haplotype, so it is passed through the haplotype's own
    // CIGAR to become relative to the reference. A projected offset of 20 on a haplotype starting
    // at 1000 gives 1020.
    const int32_t start = projectCigarToReference(sw, hap.cigar, cigar1, result.offset) + hap.loc.start;
    // Left alignment works on reference bases and wants an index into them: start 1020 with a
    // reference beginning at 900 is passed as 120.
    leftAlignCigarSequentially(cigar1, ref.bases, int64_t(ref.len), bases, len, start - ref.loc.start, 0, cigar2);
    if (level & 0x10) {
      // Each of the three CIGARs must consume exactly the clip's bases; a mismatch means a base
      // was lost or added on the way.
      if (sw.getReadLength() != len) throw std::logic_error("swCigar.getReadLength() == len");
      if (cigar1.getReadLength() != len) throw std::logic_error("cigar1.getReadLength() == len");
      if (cigar2.getReadLength() != len) throw std::logic_error("cigar2.getReadLength() == len");
    }
    // The shared realigned read (also the germline caller's) covers the
    // clip whole and rewrites its bounds.
    auto* read = new RealignedRead(clip, uint32_t(start), cigar2);
    clip.read = read;
    // The mate link and overlap describe the old alignment, so they are cleared along with the
    // read swap.
    clip.mate = nullptr;
    clip.overlap = clip.mateOffset = 0;
  }
}

// The cast separates the reads made by realign from the original reads in the same list, which are
// not deleted here. Clearing the pointer makes a second call harmless.
void DAzideduvedu::Engine::freeRealignedReads(std::vector<ReadClip>& clips) {
  for (ReadClip& c : clips)
    if (auto* r = dynamic_cast<RealignedRead*>(c.read)) {
      delete r;
      c.read = nullptr;
    }
}

// Summarises how the chosen samples' reads spread over the haplotypes. Returns false and leaves
// `out` untouched if no read with likelihoods was found.
bool DAzideduvedu::Engine::calc_area_info(const std::vector<Allele>& alleles, const std::vector<int32_t>& order,
                                          const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                                          const std::vector<int32_t>& clipStatus, AreaInfo& out, bool countTumor,
                                          bool countNormal) const {
  const size_t nH = alleles.size();
  std::vector<int32_t> counts(order.size(), 0);
  int32_t total = 0, assigned = 0;
  for (size_t r = 0; r < clips.size(); ++r) {
    const bool tumor = readSampleIndex(clips[r].read) == algo_->tumorIndex;
    // A read that is not from the tumor sample is treated as normal.
    if (tumor ? !countTumor : !countNormal) continue;
    if (nH == 0) continue;
    const double* row = likelihoods.data() + r * nH;
    if (std::isnan(row[0])) continue;
    ++total;
    // Counted in the total but given to no haplotype, which makes it a poor read below.
    if (!(clipStatus[r] & CLIP_FITS_HAPLOTYPES)) continue;
    double top = -std::numeric_limits<double>::infinity();
    int32_t pick = -1;
    // Haplotypes are visited in the caller's order, best score first, so values within 0.000001 of
    // each other go to the higher scored one.
    for (size_t k = 0; k < order.size(); ++k)
      if (row[order[k]] > top + 0.000001) {
        top = row[order[k]];
        pick = int32_t(k);
      }
    if (pick < 0) continue;
    ++counts[size_t(pick)];
    ++assigned;
  }
  if (total == 0) return false;
  out.totalReads = total;
  out.poorReads = total - assigned;
  out.haplotypeCount = int32_t(nH);
  double entropy = 0;
  for (int32_t c : counts)
    if (c > 0) {
      const double p = double(c) / total;
      entropy -= p * std::log(p);
    }
  // Each poor read counts as a class of its own with probability 1/total. Ten reads split 6 and 2,
  // with 2 poor, give 0.306 + 0.322 + 0.461, about 1.09.
  if (out.poorReads > 0) entropy -= out.poorReads * (1.0 / total) * std::log(1.0 / total);
  out.entropy = entropy;
  if (counts.size() > 2) {
    std::vector<int32_t> sorted(counts);
    // Reads explained by the two best supported haplotypes: counts 6, 3 and 1 give 9. With two
    // haplotypes or fewer, that is every assigned read.
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<int32_t>());
    out.diploidReads = sorted[0] + sorted[1];
  } else {
    out.diploidReads = total - out.poorReads;
  }
  return true;
}

// Runs the steps for one region in a fixed order: events, clips, likelihoods, realignment, fit
// marks, area statistics, then the calls. Row `r` means the same clip in `clips`, `realigned`,
// `clipStatus` and the matrix, so none of them may be reordered or shortened once the likelihoods
// exist.
void DAzideduvedu::Engine::call_region(const Interval& callable, const Interval& padded, const Haplotype& ref,
                                       const std::vector<Haplotype*>& haplotypes, const std::vector<Read*>& reads,
                                       LocusEventMap& events) {
  // The known-site readers slide to the region before its calls look there.
  if (dbsnp) dbsnp->fetch(padded.begin, padded.end);
  for (auto& c : cosmicReaders) c->fetch(padded.begin, padded.end);
  for (auto& c : ponReaders) c->fetch(padded.begin, padded.end);
  std::vector<Allele> alleles;
  {
    static ProfileCounter* counter = get_profile_counter("build_variants");
    ProfileTimer timer(counter);
    build_variants(ref, haplotypes, events, alleles, given != nullptr);
  }
  std::vector<ReadClip> clips;
  std::vector<int32_t> mates;
  {
    static ProfileCounter* counter = get_profile_counter("clip_region");
    ProfileTimer timer(counter);
    if (clip_by_minbq) {
      buildReadClips(padded.begin, padded.end, min_base_qual, reads, clips, READCLIP_MATE);
      // Sorting must come before pairing, because `mates` refers to clips by their index.
      std::sort(clips.begin(), clips.end());
      pairFragments(clips.size(), [&](size_t i) -> const Read* { return clips[i].read; }, mates);
    } else {
      buildReadClipsWithMates(padded.begin, padded.end, reads, clips, mates);
    }
  }
  const int32_t level = algo_->debugLevelAt(callable);
  std::vector<int32_t> clipStatus;
  std::vector<double> likelihoods;
  pairhmm(callable, padded, alleles, clips, level, clipStatus, likelihoods);

  // Realignment works on a copy, since the error limit below still needs the original clip bounds.
  std::vector<ReadClip> realigned(clips);
  std::vector<const Haplotype*> best;
  // Frees the realigned reads on every way out, including an exception from realign or
  // callVariants. It is declared after `realigned`, so it is destroyed while that list still
  // exists.
  struct Release {
    std::vector<ReadClip>& clips;
    ~Release() { freeRealignedReads(clips); }
  } release{realigned};
  {
    static ProfileCounter* counter = get_profile_counter("realign");
    ProfileTimer timer(counter);
    realign(ref, haplotypes, alleles, likelihoods, level, best, realigned);
  }
  const size_t nH = alleles.size();
  for (size_t r = 0; r < clips.size() && nH > 0; ++r) {
    const double* row = likelihoods.data() + r * nH;
    // Sets the mark that calc_area_info reads to tell assigned reads from poor ones, so it must
    // come before those calls.
    if (!std::isnan(row[0]) && !exceedsErrorLimit(clips[r], row, alleles)) clipStatus[r] |= CLIP_FITS_HAPLOTYPES;
  }
  std::vector<int32_t> order(nH);
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps haplotypes of equal score in their original order, which makes the tie
  // rule in calc_area_info repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return haplotypes[size_t(a)]->score > haplotypes[size_t(b)]->score; });
  AreaInfo area, tumorArea, normalArea;
  bool haveArea = false;
  if (area_) haveArea = calc_area_info(alleles, order, likelihoods, realigned, clipStatus, area, true, true);
  // The results are not checked here: a sample without usable reads passes on its AreaInfo as
  // constructed.
  if (ann_entropy) {
    calc_area_info(alleles, order, likelihoods, realigned, clipStatus, tumorArea, true, false);
    calc_area_info(alleles, order, likelihoods, realigned, clipStatus, normalArea, false, true);
  }
  if (level & 0x10) {
    for (const Haplotype* h : best) {
      std::fprintf(stderr, "%s\t%d\t%lu\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->len);
      for (uint32_t w : h->cigar.words()) std::fprintf(stderr, "%d%c", Cigar::lengthOf(w), "MIDNSHP=XB"[Cigar::opOf(w)]);
      std::fputc('\t', stderr);
      std::fwrite(h->bases, 1, h->len, stderr);
      std::fputc('\n', stderr);
    }
    // The first pass prints the tumor reads and the second the rest, while the R numbers remain
    // the row indices.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t r = 0; r < realigned.size(); ++r) {
        if (!(clipStatus[r] & CLIP_FITS_HAPLOTYPES)) continue;
        const bool tumor = readSampleIndex(realigned[r].read) == algo_->tumorIndex;
        if (tumor != (pass == 0)) continue;
        const ReadClip& c = realigned[r];
        std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", int(r), c.read->name, c.refBegin + 1, c.length(),
                     c.read->cigarString().c_str(), readSampleIndex(c.read) == algo_->normalIndex ? 'N' : 'T');
        for (size_t h = 0; h < nH; ++h) std::fprintf(stderr, "\t%f", likelihoods[r * nH + h]);
        std::fputc('\n', stderr);
      }
  }
  int32_t phaseSpan = 0;
  {
    static ProfileCounter* counter = get_profile_counter("call_region");
    ProfileTimer timer(counter);
    phaseSpan = callVariants(callable, ref, reads, realigned, alleles, tumorArea, normalArea, level, mates,
                             likelihoods, events, clipStatus);
  }
  // A row is written only if reads were counted, so the divisions by totalReads have a divisor
  // above zero. The begin gets + 1 and the end none, which turns the half-open interval into
  // 1-based inclusive coordinates: 99 to 200 prints as 100 and 200.
  if (area_ && haveArea) {
    area.phaseSpan = phaseSpan;
    std::fprintf(area_, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", callable.contig, int(callable.begin + 1),
                 int(callable.end), area.totalReads, area.diploidReads, area.poorReads,
                 double(area.diploidReads) / area.totalReads, double(area.poorReads) / area.totalReads, area.entropy,
                 area.haplotypeCount, area.phaseSpan);
  }
}
