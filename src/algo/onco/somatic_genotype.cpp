// The first steps of calling one locus: the haplotypes' events become the
// locus's alleles and the read-versus-haplotype likelihoods read-versus-allele
// ones; a share of each sample's informative reads is set aside as
// contamination; and of two overlapping mates only one read counts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/annotator/annotation_context.h"
#include "algo/onco/somatic_caller.h"
#include "algo/onco/somatic_stats.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

namespace {

// Whether a clip, widened by the read bases clipped off on each side, comes
// within two bases of [p, p + L); the sums wrap as unsigned values.
bool reachesLocus(const ReadClip& c, uint32_t p, uint32_t L) {
  // With refBegin 100, qBegin 5 and L 1 the smallest p that passes is 93. The clipped bases are
  // added to p's side, so nothing is subtracted from a small refBegin.
  const uint32_t n = uint32_t(c.read->len);
  return c.refBegin < p + uint32_t(c.qBegin) + L + 2 && p < c.refEnd + n - uint32_t(c.qEnd) + 2;
}

}  // namespace

// Counts the bytes alleleLikelihoods writes into alleleBuffer over the callable positions. The
// padding test and the length sum must stay the same in both, or that method runs out of room and
// throws.
int32_t DAzideduvedu::Engine::alleleBufferSize(const Interval& callable, const LocusEventMap& events) const {
  int64_t total = 0;
  for (const auto& [p, list] : events) {
    if (uint32_t(p) < callable.begin || uint32_t(p) >= callable.end) continue;
    // Events with an empty alternate still count towards L, though they need no room themselves.
    // At L 3, an alternate of 2 bases on a REF of 1 takes 2 + 3 - 1 = 4 bytes.
    int32_t L = 0;
    for (const LocusEvent& e : list) L = std::max(L, e.ref.length);
    for (const LocusEvent& e : list)
      if (e.alt.length > 0 && (e.ref.length < L || e.alt.extra != 0)) total += e.alt.length + L - e.ref.length;
  }
  return int32_t(total);
}

// Fills locusAlleles, names, haplotypeLists and alleleMatrix for one locus and returns whether
// some read reaches it, even one that fails the other filters. The contamination and overlap steps
// read these members, so this has to run before them.
bool DAzideduvedu::Engine::alleleLikelihoods(int32_t p, const std::vector<ReadClip>& clips,
                                             const std::vector<Allele>& haplotypes,
                                             std::vector<LocusEvent>& locusEvents, int32_t,
                                             const std::vector<double>& likelihoods, std::vector<int32_t>& status,
                                             std::vector<uint8_t>& haplotypeBits, const Allele*& locusRef,
                                             AlleleNames& names, int32_t& L,
                                             std::vector<std::vector<int>>& haplotypeLists) {
  L = 0;
  locusRef = nullptr;
  // The first of the longest REFs becomes the locus's reference allele; locusRef stays null only
  // if L stays 0.
  for (const LocusEvent& e : locusEvents)
    if (e.ref.length > L) {
      L = e.ref.length;
      locusRef = &e.ref;
    }
  locusAlleles.clear();
  eventRefs.clear();
  // List 0 belongs to the reference and list j + 1 to locusAlleles[j]. That numbering needs the
  // caller to pass in no lists beyond the first.
  if (haplotypeLists.empty()) haplotypeLists.emplace_back();
  for (LocusEvent& e : locusEvents) {
    if (e.alt.length == 0) continue;
    const bool isGiven = e.haplotype < 0;
    // Marks the haplotype as carrying an alternate here. Events with an empty alternate are
    // skipped above, so a haplotype with no other event still counts as reference.
    if (!isGiven && size_t(e.haplotype) < haplotypeBits.size()) haplotypeBits[size_t(e.haplotype)] = 1;
    if (e.ref.length < L || e.alt.extra != 0) {
      // Every alternate of the locus spans the same reference bases: pad
      // the shorter ones with the reference that follows their own REF.
      const int32_t d = L - e.ref.length;
      const size_t need = size_t(e.alt.length + d);
      // Sized for the region up front: earlier alleles point into it.
      if (alleleCursor + need > alleleBuffer.size()) throw std::logic_error("allele buffer too small");
      char* out = alleleBuffer.data() + alleleCursor;
      out[0] = e.alt.extra != 0 ? e.ref.bases[0] : e.alt.bases[0];
      if (e.alt.length > 1) std::memcpy(out + 1, e.alt.bases + 1, size_t(e.alt.length - 1));
      // Reads on past the event's own REF, so ref.bases must point into a sequence holding at
      // least L bases. REF A with alternate AT, at a locus whose REF is ACG, becomes ATCG.
      if (d > 0) std::memcpy(out + e.alt.length, e.ref.bases + e.ref.length, size_t(d));
      e.alt = {out, e.alt.length + d, d};
      alleleCursor += need;
    }
    // Bases can be compared directly because the alternates now span the same reference stretch.
    size_t j = 0;
    while (j < locusAlleles.size() && !sameAlleleBases(locusAlleles[j], e.alt)) ++j;
    // When given is set, only given alleles may open a new entry. Another event joins one if it
    // matches an allele already listed; otherwise its haplotype lands in no list, not even the
    // reference's.
    if (j < locusAlleles.size()) {
      if (!isGiven) haplotypeLists[j + 1].push_back(e.haplotype);
    } else if (!given || isGiven) {
      locusAlleles.push_back(e.alt);
      // Points into locusEvents, which must not be resized while eventRefs is in use.
      eventRefs.push_back(&e.ref);
      haplotypeLists.emplace_back();
      if (!isGiven) haplotypeLists.back().push_back(e.haplotype);
    }
  }
  for (size_t h = 0; h < haplotypes.size(); ++h)
    if (h >= haplotypeBits.size() || !haplotypeBits[h]) haplotypeLists[0].push_back(int(h));
  // The bits are scratch space shared between calls, so they are cleared only after the reference
  // list is built from them.
  std::fill(haplotypeBits.begin(), haplotypeBits.end(), 0);

  names.clear();
  names.emplace_back(std::string(locusRef ? locusRef->bases : "", size_t(L)), 0);
  for (size_t j = 0; j < locusAlleles.size(); ++j)
    names.emplace_back(std::string(locusAlleles[j].bases, size_t(locusAlleles[j].length)), int32_t(j + 1));
  // The reference stays first and the alternates are ordered by their bases. The number in each
  // pair still gives the allele's matrix column, so sorting does not disturb the lookup.
  std::sort(names.begin() + 1, names.end());

  const size_t nA = locusAlleles.size() + 1, nH = haplotypes.size();
  // NaN marks a read that was not scored at this locus; one row per read, one column per allele.
  alleleMatrix.assign(clips.size() * nA, std::numeric_limits<double>::quiet_NaN());
  bool any = false;
  for (size_t r = 0; r < clips.size(); ++r) {
    // Drops what the previous locus left in the status and keeps the two flags that do not depend
    // on the position.
    status[r] &= CLIP_PASS_BASE_FILTER | CLIP_FITS_HAPLOTYPES;
    const bool reaches = reachesLocus(clips[r], uint32_t(p), uint32_t(L));
    if (reaches) {
      status[r] |= CLIP_OVERLAPS_LOCUS;
      any = true;
    }
    if ((status[r] & 0x7) != 0x7 || nH == 0) continue;
    const double* row = likelihoods.data() + r * nH;
    if (std::isnan(row[0])) continue;
    double* out = alleleMatrix.data() + r * nA;
    for (size_t a = 0; a < nA; ++a) {
      // A read's likelihood of an allele is that of its best haplotype
      // carrying the allele.
      double best = -std::numeric_limits<double>::infinity();
      // An allele without a usable haplotype keeps minus infinity, which differs from the NaN of
      // an unscored read.
      for (int h : haplotypeLists[a])
        if (!std::isnan(row[size_t(h)])) best = std::max(best, row[size_t(h)]);
      out[a] = best;
    }
  }
  return any;
}

// Handles the normal sample, then the tumor, each with its own fraction. Where the fraction is not
// positive, the sample's eligible reads pass without sampling.
void DAzideduvedu::Engine::filterContamination(const std::vector<ReadClip>& clips, const AlleleNames& names,
                                               int32_t level, std::vector<int32_t>& status) {
  const bool debug = (level & 0x100) != 0;
  for (const bool tumor : {false, true}) {
    const double f = tumor ? tumor_contamination_frac : normal_contamination_frac;
    if (f > 0) {
      contaminationDownsample(clips, status, 0x7, tumor, f, debug, names);
      continue;
    }
    for (size_t r = 0; r < clips.size(); ++r)
      if ((readSampleIndex(clips[r].read) == algo_->tumorIndex) == tumor && (status[r] & 0x7) == 0x7)
        status[r] |= CLIP_PASS_CONTAMINATION;
  }
}

// Decides how many informative reads each allele loses, then which ones. Reads that stay get
// CLIP_PASS_CONTAMINATION; removed ones are just left without it.
void DAzideduvedu::Engine::contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int32_t>& status,
                                                   int32_t required, bool tumor, double fraction, bool debug,
                                                   const AlleleNames& names) {
  const int32_t nAllele = int32_t(locusAlleles.size()) + 1;
  const size_t nRead = status.size();
  if (alleleMatrix.size() != nRead * size_t(nAllele))
    throw std::logic_error("(int)readLikelihoods.size() == nRead * nAllele");
  auto chosen = [&](size_t i) {
    return (readSampleIndex(clips[i].read) == algo_->tumorIndex) == tumor && (status[i] & required) == required;
  };
  std::vector<int32_t> readAllele(nRead, -1), counts(size_t(nAllele), 0);
  int32_t total = 0;
  for (size_t i = 0; i < nRead; ++i) {
    if (!chosen(i)) continue;
    const int32_t a = informativeAllele(alleleMatrix.data() + i * size_t(nAllele), nAllele);
    if (a < 0) continue;
    readAllele[i] = a;
    ++counts[size_t(a)];
    ++total;
  }
  // Rounds down: 50 informative reads at 0.03 give 1.5, so one is removed, and 30 at 0.02 lose
  // none.
  const int32_t toRemove = int32_t(double(total) * fraction);
  if (debug)
    std::fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                 (tumor ? algo_->tumorSample : algo_->normalSample).c_str(), fraction, nAllele);
  std::vector<int32_t> target(counts);
  if (toRemove > 0 && nAllele > 1) {
    int32_t best = contaminationScore(counts, total);
    // Tries taking the reads from one allele or half from each of two, and keeps the split with
    // the lowest score. Only a strictly lower score wins, so ties go to the unchanged counts or to
    // the earlier pair in names order.
    for (const auto& [ta, ia] : names)
      for (const auto& [tb, ib] : names) {
        std::vector<int32_t> w(counts);
        int32_t T;
        if (ia == ib) {
          w[size_t(ia)] = std::max(0, w[size_t(ia)] - toRemove);
          T = total + w[size_t(ia)] - counts[size_t(ia)];
        } else {
          // Integer halves: for 5 reads each allele gives 2. An allele with fewer reads gives what
          // it has, and T is recomputed from the real losses.
          w[size_t(ia)] = std::max(0, w[size_t(ia)] - toRemove / 2);
          w[size_t(ib)] = std::max(0, w[size_t(ib)] - toRemove / 2);
          T = total + w[size_t(ia)] - counts[size_t(ia)] + w[size_t(ib)] - counts[size_t(ib)];
        }
        const int32_t score = contaminationScore(w, T);
        if (score < best) {
          best = score;
          target = w;
        }
      }
  }
  std::vector<int32_t> remove(static_cast<size_t>(nAllele));
  for (size_t a = 0; a < size_t(nAllele); ++a) remove[a] = counts[a] - target[a];
  if (contamination_downsample_mode == 0) {
    std::vector<int32_t> seen(static_cast<size_t>(nAllele), 0);
    for (size_t i = 0; i < nRead; ++i) {
      if (!chosen(i)) continue;
      const int32_t a = readAllele[i];
      // Drops the first remove[a] reads of each allele in read order. Uninformative reads pass,
      // and the test on a comes first because -1 is no index.
      if (a < 0 || seen[size_t(a)]++ >= remove[size_t(a)]) status[i] |= CLIP_PASS_CONTAMINATION;
    }
    return;
  }
  // Selection sampling seeded by the counts alone, so a rerun removes the
  // same reads.
  std::vector<uint32_t> seed(static_cast<size_t>(nAllele));
  std::vector<int32_t> left(counts);
  for (size_t a = 0; a < size_t(nAllele); ++a) seed[a] = uint32_t(counts[a]) * 32719u + uint32_t(remove[a]);
  for (size_t i = 0; i < nRead; ++i) {
    if (!chosen(i)) continue;
    const int32_t a = readAllele[i];
    if (a < 0) {
      status[i] |= CLIP_PASS_CONTAMINATION;
      continue;
    }
    const size_t k = size_t(a);
    if (remove[k] < 1) {
      status[i] |= CLIP_PASS_CONTAMINATION;
      --left[k];
      continue;
    }
    // Each allele has its own chain of draws, fed by the number of its reads not yet visited; left
    // therefore falls for kept and removed reads alike.
    seed[k] = downsampleHash(seed[k], uint32_t(left[k]));
    if (seed[k] >= uint32_t(remove[k])) {
      status[i] |= CLIP_PASS_CONTAMINATION;
    } else {
      --remove[k];
    }
    --left[k];
  }
}

void DAzideduvedu::Engine::call_region_removeOverlap(int32_t p, const std::vector<ReadClip>& clips, int32_t,
                                                     std::vector<int32_t>& mates, std::vector<int32_t>& status) {
  const size_t n = clips.size(), nA = locusAlleles.size() + 1;
  // Keeps only links to an earlier read. The freed slot of the earlier mate then records which
  // read stands for the pair.
  for (size_t i = 0; i < n; ++i)
    if (mates[i] >= int32_t(i)) mates[i] = -1;
  const uint32_t at = uint32_t(p);
  auto covers = [&](size_t k) { return clips[k].refBegin <= at && at < clips[k].refEnd; };
  for (size_t i = 0; i < n; ++i) {
    if (!(status[i] & CLIP_PASS_CONTAMINATION)) continue;
    const double* ri = alleleMatrix.data() + i * nA;
    // A read that passed contamination must have been scored, or the comparisons below would mean
    // nothing.
    if (std::isnan(ri[0])) throw std::logic_error("!std::isnan(*t)");
    status[i] |= CLIP_ALLELE_PASS_OVERLAP;
    const int32_t j = mates[i];
    if (j < 0) {
      // Pointing to itself marks the read as visited and eligible.
      mates[i] = int32_t(i);
      continue;
    }
    // Negative means the earlier mate was not eligible, so this read takes its place and there is
    // nothing to compare.
    const int32_t b = mates[size_t(j)];
    if (b < 0) {
      mates[size_t(j)] = int32_t(i);
      continue;
    }
    if (!(status[size_t(b)] & CLIP_PASS_CONTAMINATION) || !covers(i) || !covers(size_t(b))) continue;
    const double* rb = alleleMatrix.data() + size_t(b) * nA;
    const int32_t bi = bestAndSecondIndexWithin(ri, int32_t(nA), 2e-6).first;
    const int32_t bb = bestAndSecondIndexWithin(rb, int32_t(nA), 2e-6).first;
    if (bi == bb) {
      // On the same allele the likelier read counts; on a tie the later one, i, stays.
      if (rb[bi] > ri[bi]) status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
      else status[size_t(b)] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else if (readSampleIndex(clips[i].read) == algo_->tumorIndex) {
      // Two reads of one fragment that disagree: neither is evidence.
      status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
      status[size_t(b)] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else if (bb != 0) {
      // In the normal, an alternate outlives a reference call: if b shows an alternate, i is
      // dropped, otherwise b is.
      status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
    } else {
      status[size_t(b)] &= ~CLIP_ALLELE_PASS_OVERLAP;
    }
  }
  // Makes the links mutual again for the next locus. With j before i, mates[i] = j sets mates[j]
  // back to i, replacing the self mark.
  for (size_t j = 0; j < n; ++j) {
    const int32_t m = mates[j];
    if (m >= 0) mates[size_t(m)] = int32_t(j);
  }
}
