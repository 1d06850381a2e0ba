// Indel candidates from the reads' CIGARs and their genotyping against one
// haplotype per candidate with the indel PairHMM.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "algo/annotator/annotation_context.h"
#include "algo/pairhmm/pairhmm_readclip.h"
#include "algo/vcall/genotyper.h"
#include "base/log10_math.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

// An empty string passes, which is needed because a discovered insertion has an empty ref and a
// deletion an empty alt.
bool allUpperBases(const std::string& s) {
  for (char c : s)
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  return true;
}

}  // namespace

// Each sample takes two passes over the reads: the first fills coverage and event counts per
// anchor, the second needs them complete to decide which events to record. Those two arrays
// restart for each sample, while the insertion and deletion counts and the recorded alleles add up
// over all samples.
void Genotyper::Engine::findIndelCandidates(const std::vector<Read*>& reads, uint32_t a, uint32_t b) {
  indelCandidates.clear();
  anchorAlleles_.clear();
  const uint32_t width = b - a;
  coverage_.assign(width, 0);
  events_.assign(width, 0);
  insCounts_.assign(width, 0);
  delCounts_.assign(width, 0);
  constexpr int32_t kGaps = CIGAR_KIND_INS | CIGAR_KIND_DEL;

  // The blocks a read contributes: insertions and deletions starting in
  // (a, b], except at the start of the read's usable span (an event there
  // has no anchor inside the read).
  auto forEachEvent = [&](Read* r, uint32_t spanBegin, auto&& onEvent) {
    CigarBlock blk;
    r->initBlocks(blk, 0, 4294967295u, kGaps);
    while (r->nextBlock(blk)) {
      const uint32_t x = uint32_t(blk.refBegin);
      // The anchor x - 1 must fall in [a, b) to index the arrays. With a = 100 and b = 200, x =
      // 200 is accepted with anchor 199 and index 99, while x = 100 would need index -1.
      if (x <= a) continue;
      if (x > b) break;
      if (x == spanBegin) continue;
      onEvent(blk, x);
    }
  };

  for (int32_t s = 0; s < nSamples_; ++s) {
    for (Read* r : reads) {
      if (readSampleIndex(r) != s || r->mapq < minBaseQual) continue;
      uint32_t lo = std::max(a, r->pos), hi = r->end;
      clipToFragment(*r, lo, hi);
      for (uint32_t i = lo; i < std::min(hi, b); ++i) ++coverage_[i - a];
      forEachEvent(r, lo, [&](const CigarBlock&, uint32_t x) { ++events_[x - 1 - a]; });
    }
    for (Read* r : reads) {
      if (readSampleIndex(r) != s || r->mapq < minBaseQual) continue;
      uint32_t lo = std::max(a, r->pos), hi = r->end;
      clipToFragment(*r, lo, hi);
      const char* bases = r->getBases();
      forEachEvent(r, lo, [&](const CigarBlock& blk, uint32_t x) {
        const uint32_t anchor = x - 1, k = anchor - a;
        const bool ins = blk.kind == CIGAR_KIND_INS;
        // Counted before the coverage test, so events that fail it still add to the totals checked
        // at the end.
        ++(ins ? insCounts_ : delCounts_)[k];
        // A quarter of the sample's coverage at the anchor must show an event.
        if (0.25 * coverage_[k] > double(events_[k])) return;
        auto& recorded = anchorAlleles_[anchor];
        if (!ins) {
          // The deleted bases come from the reference, as the read does not hold them. The sum is
          // taken in 64 bits so that it cannot wrap.
          const uint32_t len = uint32_t(blk.refEnd - blk.refBegin);
          if (x < refStart || uint64_t(x) + len > refEnd) return;
          ++recorded[{std::string(&referenceBuffer[x - refStart], len), std::string()}];
          return;
        }
        // An insertion right after a deletion is one complex event, not a
        // candidate of its own.
        if (blk.prevKind == CIGAR_KIND_DEL) return;
        const std::string seq(bases + blk.readBegin, size_t(blk.readEnd - blk.readBegin));
        // The read's span goes on after the insertion, so the inserted sequence is complete and is
        // recorded as it stands.
        if (x != hi) {
          ++recorded[{std::string(), seq}];
          return;
        }
        // The read ends inside the insertion: what it shows may be the start
        // of a longer one already seen, or a longer read may complete it.
        bool absorbed = false;
        for (auto it = recorded.begin(); it != recorded.end(); ++it) {
          if (!it->first.first.empty()) continue;
          const std::string& m = it->first.second;
          // A partial insertion supports every longer one it begins: AC adds one to both ACG and
          // ACT.
          if (seq.size() < m.size() && m.compare(0, seq.size(), seq) == 0) {
            ++it->second;
            absorbed = true;
          } else if (seq.size() == m.size() && m == seq) {
            ++it->second;
            absorbed = true;
          } else if (seq.size() > m.size() && seq.compare(0, m.size(), m) == 0) {
            // The longer sequence takes over the shorter one's count. If AC was seen three times,
            // a read with ACG replaces it by ACG with count 4. The count is read before the erase,
            // and the return follows because the iterator is no longer valid.
            const int32_t count = (absorbed ? 0 : 1) + it->second;
            recorded.erase(it);
            recorded[{std::string(), seq}] += count;
            return;
          }
        }
        if (!absorbed) ++recorded[{std::string(), seq}];
      });
    }
    std::fill(coverage_.begin(), coverage_.end(), 0);
    std::fill(events_.begin(), events_.end(), 0);
  }

  for (const auto& [q, recorded] : anchorAlleles_) {
    const uint32_t k = q - a;
    // An anchor needs at least five insertions or five deletions in total, and below each allele
    // needs five supporting reads of its own. Five different insertions seen once each pass here
    // but yield no candidate.
    if (insCounts_[k] <= 4 && delCounts_[k] <= 4) continue;
    // Candidates near the contig ends lack the flanks the haplotypes need.
    if (q < 80 || uint64_t(q) + 80 >= refEnd) continue;
    for (const auto& [key, count] : recorded) {
      if (count < 5 || !allUpperBases(key.first) || !allUpperBases(key.second)) continue;
      indelCandidates[q].push_back({key.first, key.second, true});
    }
  }
  anchorAlleles_.clear();
}

// Each read over p gets one row of likelihoods, the reference first and then one value per
// haplotype. The rows are combined into genotype likelihoods per sample, from which the quality
// and the emitted record follow.
void Genotyper::Engine::callIndel(uint32_t p, uint32_t start, uint32_t, const std::vector<Read*>& reads) {
  static ProfileCounter* pcPairhmm = get_profile_counter("pairhmm");
  const std::vector<AllelePair>& cands = indelCandidates[p];
  if (cands.empty()) return;
  int32_t d = 0;
  for (const AllelePair& c : cands) {
    const int32_t diff = int32_t(c.alt.size()) - int32_t(c.ref.size());
    // Keeps the signed length change of largest size: for changes of +2 and -5, d is -5.
    if (std::abs(diff) > std::abs(d)) d = diff;
    const uint64_t eventStart = uint64_t(p) + (c.afterKey ? 1 : 0);
    if (eventStart < refStart || eventStart + c.ref.size() > refEnd) return;
  }

  // One haplotype per candidate over the whole reference window.
  struct Hap {
    std::string bases;
    int32_t diff;
  };
  std::vector<Hap> haps;
  haps.reserve(cands.size());
  for (const AllelePair& c : cands) {
    const uint32_t es = p + (c.afterKey ? 1 : 0);
    Hap h;
    // Up to the event each haplotype matches the reference buffer base for base, so one offset
    // from refStart serves for all of them.
    h.bases.assign(referenceBuffer.data(), es - refStart);
    h.bases += c.alt;
    h.bases.append(referenceBuffer.data() + (es - refStart + c.ref.size()), refEnd - es - c.ref.size());
    h.diff = int32_t(c.alt.size()) - int32_t(c.ref.size());
    haps.push_back(std::move(h));
  }
  // Discovered candidates are ordered by haplotype sequence, given ones keep the order of the VCF.
  // Sorting has to come before any view is taken, since it moves the strings.
  if (!given) std::stable_sort(haps.begin(), haps.end(), [](const Hap& x, const Hap& y) { return x.bases < y.bases; });
  const size_t nH = haps.size() + 1;

  clips_.clear();
  readLikelihoods_.clear();
  const uint32_t lo = std::max<uint32_t>(refStart, p >= 200 ? p - 200 : 0);
  const uint32_t hi = std::min<uint32_t>(refEnd, p + 201);
  std::vector<ReadClip> one(1);
  std::vector<Allele> views(nH);
  for (Read* r : reads) {
    if (!(r->pos <= p && p < r->end) || r->mapq < minBaseQual) continue;
    uint32_t s = std::max(start, r->pos), e = r->end;
    clipToFragment(*r, s, e);
    if (!(s <= p && p < e)) continue;
    ReadClip clip;
    clip.read = r;
    clip.qBegin = 0;
    clip.qEnd = r->len;
    clip.refBegin = s;
    clip.refEnd = e;
    clip.alignedBegin = r->pos;
    clip.alignedEnd = r->end;
    clips_.push_back(clip);
    // The row is added before the trimming can fail, so row r always belongs to clips_[r]. A read
    // that cannot be trimmed keeps zeros, the same value for every allele.
    readLikelihoods_.resize(readLikelihoods_.size() + nH, 0.0);
    ReadClip t = clip;
    if (!r->getTrimmedSpan(lo + 4, hi - 3, p, d, 20, t)) continue;
    // The haplotype window: the read's trimmed span with a few bases of
    // slack, short of the window end by the largest length change.
    const int64_t tl = t.length();
    // For p = 1100, lo = 900, hi = 1301, d = -5 and a trimmed span 1000 to 1150 of length 150, M
    // is 997 and O is 1153, below the cap of 1295, so L is 155.
    const int64_t M = std::max<int64_t>(lo, t.refBegin >= 3 ? int64_t(t.refBegin) - 3 : 0);
    int64_t O = std::min<int64_t>(int64_t(t.refEnd) + 3, hi);
    if (O < M + tl + 2) O = M + tl;
    // A haplotype may be shorter than the reference by up to |d| bases, so this cap keeps its view
    // inside the string.
    O = std::min<int64_t>(O, int64_t(hi) - 1 - std::abs(d));
    const int64_t L = O - M - 1;
    // Gives up the whole position, not just this read.
    if (L <= 0) return;
    const size_t offset = size_t(M - refStart);
    views[0] = Allele{referenceBuffer.data() + offset, int32_t(L), 1};
    for (size_t h = 0; h < haps.size(); ++h) views[h + 1] = Allele{haps[h].bases.data() + offset, int32_t(L), 0};
    one[0] = t;
    ProfileTimer timer(pcPairhmm);
    pairhmmReadChunk(*pairHmm_, one, views, readLikelihoods_.data() + readLikelihoods_.size() - nH, 0, 1, 0);
  }

  // Genotype likelihoods per sample from its reads' rows.
  bool anyReads = false;
  for (int32_t s = 0; s < nSamples_; ++s) {
    GenotypeLikelihoods& g = sampleLikelihoods_[size_t(s)];
    // Cleared for samples without reads too, so nothing from an earlier position remains.
    g.likelihoods.clear();
    bool has = false;
    for (size_t r = 0; r < clips_.size(); ++r) {
      const double* row = readLikelihoods_.data() + r * nH;
      if (readSampleIndex(clips_[r].read) != s || std::isnan(row[0])) continue;
      if (!has) {
        g.likelihoods.assign(genotypeCount(int32_t(nH), ploidy), 0.0);
        has = true;
      }
      addReadGenotypeLikelihoods(row, int32_t(nH), ploidy, g.likelihoods);
    }
    if (!has) continue;
    anyReads = true;
    roundLikelihoods(g, *std::max_element(g.likelihoods.begin(), g.likelihoods.end()));
  }

  alleles_.clear();
  for (const Hap& h : haps) alleles_.push_back(Allele{h.bases.data(), int32_t(h.bases.size()), 0});
  // VCF form: every allele from p, as long as its length change needs.
  auto convert = [&](bool keptOnly) -> Allele {
    int32_t c = 0;
    for (size_t h = 0; h < haps.size(); ++h)
      if (!keptOnly || alleles_[h].length > 0) c = std::min(c, haps[h].diff);
    for (size_t h = 0; h < haps.size(); ++h)
      if (alleles_[h].length > 0) alleles_[h] = Allele{haps[h].bases.data() + (p - refStart), haps[h].diff - c + 1, 0};
    return Allele{referenceBuffer.data() + (p - refStart), 1 - c, 0};
  };
  // Without reads a record is written only for given alleles in emit-all mode, and only if no
  // given SNP shares the position. Its quality is NaN.
  if (!anyReads) {
    if (emitMode == kEmitAll && given && !givenSnps.count(p)) {
      const Allele ref = convert(false);
      outputVariant(p, ref, alleles_, sampleLikelihoods_, &reads, std::numeric_limits<double>::quiet_NaN(), &clips_,
                    readLikelihoods_.data());
    }
    return;
  }
  double qual = 0;
  const int n = calcQual(alleles_, sampleLikelihoods_, qual, emitMode, false, callConf, emitConf);
  if (n == 0) return;
  // The conversion waits until after calcQual, which gets the full haplotypes. A positive n sizes
  // the record by the alleles that still have a length, a negative one by all candidates.
  const Allele ref = convert(n > 0);
  outputVariant(p, ref, alleles_, sampleLikelihoods_, &reads, qual, &clips_, readLikelihoods_.data());
}
