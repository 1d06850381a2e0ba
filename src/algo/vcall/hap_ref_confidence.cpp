// The reference model over reads: evidence per position from read clips,
// the indel-informativeness test, and the finalisation with the indel cap.
#include "algo/vcall/hap_ref_confidence.h"

#include <algorithm>
#include <limits>

#include "algo/vcall/hap_caller.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Bases of quality up to 6 carry no evidence.
constexpr int32_t kMinQual = 7;
// A deleted base counts as a mismatch of this quality.
constexpr int32_t kDeletionQual = 30;
// Indel-informative reads are counted up to this many.
constexpr int32_t kIndelCap = 40;
constexpr int32_t kMaxShift = 10;

bool isIndel(int32_t kind) { return kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL; }

}  // namespace

void mismatchQualSuffixSums(const char* R, const uint8_t* Q, int64_t ra, int64_t re, const char* F, int64_t fa,
                            int64_t fl, int64_t n, int32_t* out) {
  const int64_t A = std::min(re - ra, fl - fa);
  const int64_t m = std::max<int64_t>(0, std::min(n, A));
  // Mismatches of a shifted alignment are frequent and unpredictable: the
  // qualities are selected without branches first, then summed backwards.
  thread_local std::vector<int32_t> v;
  if (A > 0) {
    v.resize(size_t(A));
    const char* r = R + ra;
    const char* f = F + fa;
    const uint8_t* q = Q + ra;
    int32_t* w = v.data();
    for (int64_t k = 0; k < A; ++k) w[k] = int32_t(q[k]) & -int32_t(r[k] != f[k]);
  }
  int32_t sum = 0;
  for (int64_t k = m; k < A; ++k) sum += v[size_t(k)];
  for (int64_t j = m - 1; j >= 0; --j) {
    sum += v[size_t(j)];
    out[j] = sum;
  }
  for (int64_t j = m; j < n; ++j) out[j] = 0;
}

void indelInformativePositions(const char* R, const uint8_t* Q, int64_t r0, int64_t re, const char* F, int64_t f0,
                               int64_t fl, int64_t n, int32_t* out) {
  const int64_t E = std::min(re - r0, fl - f0);
  if (E < kMaxShift + 1) {
    std::fill(out, out + n, -1);
    return;
  }
  const int64_t m = std::min(n, E - kMaxShift);
  std::fill(out + m, out + n, -1);
  // The unshifted alignment and the 20 shifted ones (read shifted by t as
  // for an insertion, reference shifted by t as for a deletion) summed in
  // one backward pass: each alignment's mismatches stop at its own end, and
  // a position is informative when the unshifted sum is below every other.
  constexpr int kAlignments = 2 * kMaxShift + 1;
  int64_t stop[kAlignments];
  stop[0] = E;
  for (int t = 1; t <= kMaxShift; ++t) {
    stop[t] = std::min(re - r0 - t, fl - f0);
    stop[kMaxShift + t] = std::min(re - r0, fl - f0 - t);
  }
  int32_t sum[kAlignments] = {};
  const char* r = R + r0;
  const char* f = F + f0;
  const uint8_t* q = Q + r0;
  for (int64_t k = E - 1; k >= 0; --k) {
    const char rk = r[k], fk = f[k];
    const int32_t qk = q[k];
    sum[0] += qk & -int32_t(rk != fk);
    for (int t = 1; t <= kMaxShift; ++t) {
      if (k < stop[t]) sum[t] += int32_t(q[k + t]) & -int32_t(r[k + t] != fk);
      if (k < stop[kMaxShift + t]) sum[kMaxShift + t] += qk & -int32_t(rk != f[k + t]);
    }
    if (k < m) {
      int32_t low = sum[1];
      for (int s = 2; s < kAlignments; ++s) low = std::min(low, sum[s]);
      out[k] = sum[0] < low ? sum[0] : -1;
    }
  }
}

void RefModel::addReads(uint32_t begin, uint32_t end, const std::vector<ReadClip>& clips) const {
  addEvidence(begin, end, clips);
  finalise(begin, end);
}

void RefModel::addEvidence(uint32_t begin, uint32_t end, const std::vector<ReadClip>& clips) const {
  const size_t W = size_t(ploidy) + 1;
  thread_local std::vector<int32_t> informative;
  thread_local std::vector<uint8_t> mateQuals, clipQuals;
  for (const ReadClip& c : clips) {
    Read* r = c.read;
    if (c.length() < 10 || int32_t(r->mapq) < minMapQual || (r->flagWord() & excludeMask)) continue;
    if (!(c.refBegin < end && begin < c.refEnd)) continue;
    int32_t sample = r->readGroup ? r->readGroup->sampleIndex : 0;
    if (sample < 0 || sample >= nSamples) sample = 0;
    double* lk = likelihoods + size_t(sample) * length * W;
    const char* bases = r->getBases();
    const uint8_t* quals = r->quals;
    if (!bases || !quals || r->len <= 0) continue;
    if (c.mate) {
      // Two reads of one fragment are not independent evidence where they
      // overlap: the clip's own qualities are lowered there.
      mateQuals.assign(quals, quals + r->len);
      clipQuals.resize(size_t(std::max(c.length(), 1)));
      const uint8_t* q = c.getQuals(clipQuals.data());
      std::copy(q, q + c.length(), mateQuals.begin() + c.qBegin);
      quals = mateQuals.data();
    }
    const int64_t len = r->len;

    // Scores positions [x0, x1) read at offsets b0, b0 + 1, ...
    auto score = [&](uint32_t x0, uint32_t x1, int64_t b0, bool afterIndel, bool beforeIndel) {
      if (x1 <= x0) return;
      const int64_t n = int64_t(x1 - x0);
      informative.resize(size_t(n));
      if (b0 >= 0 && b0 < c.qEnd)
        indelInformativePositions(bases, quals, b0, c.qEnd, reference, int64_t(x0) - origin, int64_t(limit) - origin,
                                  n, informative.data());
      else
        std::fill(informative.begin(), informative.end(), -1);
      for (int64_t j = 0; j < n; ++j) {
        const uint32_t x = x0 + uint32_t(j);
        const int64_t o = b0 + j;
        if (o < 0 || o >= len) continue;
        const uint32_t i = x - origin;
        const bool last = x + 1 == x1;
        if (informative[size_t(j)] >= 0 && !(last && beforeIndel)) ++indelCounts[i];
        const int32_t q = quals[o];
        if (q < kMinQual) continue;
        const bool mismatch = bases[o] != reference[i] || (j == 0 && afterIndel) || (last && beforeIndel);
        const std::vector<double>& row = table->row(q);
        double* g = lk + size_t(i) * W;
        if (mismatch)
          for (size_t k = 0; k < W; ++k) g[k] += row[W - 1 - k];
        else
          for (size_t k = 0; k < W; ++k) g[k] += row[k];
        ++depths[i];
      }
    };

    const uint32_t lo = std::max(begin, c.refBegin), hi = std::min(end, c.refEnd);
    if (hi <= r->pos) {
      score(lo, hi, int64_t(lo) - c.refBegin + c.qBegin, false, false);
      continue;
    }
    if (r->end <= lo) {
      score(lo, hi, int64_t(lo) - c.refEnd + c.qEnd, false, false);
      continue;
    }
    CigarBlock blk;
    r->initBlocks(blk, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
    bool aligned = false;
    while (r->nextBlock(blk)) {
      const uint32_t bb = uint32_t(blk.refBegin), be = uint32_t(blk.refEnd);
      if (blk.kind == CIGAR_KIND_DEL) {
        aligned = true;
        const std::vector<double>& row = table->row(kDeletionQual);
        for (uint32_t x = bb; x < be; ++x) {
          double* g = lk + size_t(x - origin) * W;
          for (size_t k = 0; k < W; ++k) g[k] += row[W - 1 - k];
          ++depths[x - origin];
        }
        continue;
      }
      const bool after = isIndel(blk.prevKind), before = isIndel(blk.nextKind);
      if (blk.kind == CIGAR_KIND_SOFT) {
        // Soft-clipped bases stand in for the reference the clip reaches
        // beyond the alignment, on either side of it.
        if (!aligned) {
          if (lo < be) score(lo, be, int64_t(lo) - c.refBegin + c.qBegin, after, before);
        } else if (be < hi) {
          score(bb, hi, int64_t(bb) - c.refEnd + c.qEnd, after, before);
        }
        continue;
      }
      aligned = true;
      const bool atClipBegin = bb == c.refBegin && blk.readBegin == c.qBegin;
      const bool atClipEnd = be == c.refEnd && blk.readEnd == c.qEnd;
      score(bb, be, blk.readBegin, after && !atClipBegin, before && !atClipEnd);
    }
  }
}

void RefModel::finalise(uint32_t begin, uint32_t end) const {
  const size_t W = size_t(ploidy) + 1;
  const std::vector<double>& I = table->row(256);
  const double step = I[0] - I[1];
  for (uint32_t x = begin; x < end; ++x) {
    double* G = likelihoods + size_t(x - origin) * W;
    if (G[0] == 0) continue;
    double o = std::numeric_limits<double>::infinity();
    for (size_t k = 1; k < W; ++k) {
      G[k] = std::min(G[k], G[0]);
      o = std::min(o, G[0] - G[k]);
    }
    const int32_t c = std::min(indelCounts[x - origin], kIndelCap);
    // The reads cannot rule out an indel more firmly than their
    // indel-informative number allows.
    if (o > step * c)
      for (size_t k = 0; k < W; ++k) G[k] = I[k] * c;
  }
}
