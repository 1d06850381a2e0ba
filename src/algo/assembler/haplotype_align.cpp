/*
 * Aligns assembled haplotypes to the reference window and passes on those that span it from end to
 * end. Both sequences get the same padding, are aligned, rejected if a clip or a late start
 * appears, and then cut back to unpadded coordinates by finishHaplotypeCigar. Small sets go
 * through computeHaplotypeCigar one by one. Larger ones are sorted and share one scratch area,
 * which prepareAlignmentBuffers must lay out before the first computeHaplotypeCigarBuffered call;
 * from then on a call may reuse rows left by the one before.
 */
#include "algo/assembler/haplotype_align.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "base/logger.h"

using namespace SMITHWATERMAN;

namespace {

constexpr int32_t kPad = 10;  // letters of kPaddingString

std::string padded(const char* bases, int32_t len) {
  std::string s;
  s.reserve(size_t(len) + 2 * kPad);
  s.append(kPaddingString, kPad).append(bases, size_t(len)).append(kPaddingString, kPad);
  return s;
}

}  // namespace

// The equal padding gives a full alignment something to match at both ends, so an offset above 0
// or an S means that an end did not align.
bool isAlignmentFailure(const SWResult& result) {
  if (result.offset > 0) return true;
  const Cigar& c = *result.cigar;
  for (int i = 0; i < c.numCigarElements(); ++i)
    if (c.op(i) == kCigarS) return true;
  return false;
}

bool hasReferenceSkip(const Cigar& cigar) {
  for (int i = 0; i < cigar.numCigarElements(); ++i)
    if (cigar.op(i) == kCigarN) return true;
  return false;
}

bool finishHaplotypeCigar(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen, Cigar& out) {
  // In the padded haplotype the real bases sit at 10 to 10 + hapLen - 1, so 100 bases occupy 10 to
  // 109.
  trimCigar(out, kPad, kPad + hapLen - 1);
  const int64_t refSpan = out.getReferenceLength();
  // Uncovered reference is charged to a deletion at the end: 97 bases covered of 100 adds 3D,
  // merged into a final D if there is one. Past the check below, the CIGAR spans refLen exactly.
  if (refSpan < refLen) out.add(int32_t(refLen - refSpan), kCigarD);
  // A CIGAR that does not cover the haplotype exactly, or that runs past the
  // reference, holds padded coordinates: no caller can use it.
  if (out.getReadLength() != hapLen || out.getReferenceLength() > refLen) return false;
  leftAlignCigarSequentially(out, refBases, refLen, hapBases, hapLen, 0, 0, out);
  return true;
}

bool computeHaplotypeCigar(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen, Cigar& out) {
  if (hapLen == 0) {
    out.add(refLen, kCigarD);
    return true;
  }
  const std::string ref = padded(refBases, refLen), hap = padded(hapBases, hapLen);
  SWPairwiseAlignmentPrefix aligner;
  aligner.mode = SOFTCLIP;
  aligner.alterPathA = aligner.alterPathB = aligner.alterPathC = true;
  aligner.redoIfFlagged = false;
  aligner.limitPrefix = true;
  SWResult result;
  result.cigar = &out;
  aligner.align(result, ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), &kDefaultScoring, nullptr,
                0);
  if (isAlignmentFailure(result)) return false;
  // Four or more operations in the padded CIGAR, such as 30M2D20M1I19M, cause the result to be
  // dropped and the pair to be aligned again with the plain aligner.
  if (out.numCigarElements() >= 4) {
    out.clear();
    SWPairwiseAlignment plain(false, SOFTCLIP);
    SWResult again;
    again.cigar = &out;
    plain.align(again, ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), &kDefaultScoring, nullptr,
                0);
    if (isAlignmentFailure(again)) return false;
  }
  return finishHaplotypeCigar(refBases, refLen, hapBases, hapLen, out);
}

// refLen and hapLen must not exceed the m and n given to prepareAlignmentBuffers, which sized
// paddedRef and paddedHap for them plus 20 letters of padding each.
bool computeHaplotypeCigarBuffered(const char* refBases, int32_t refLen, const char* hapBases, int32_t hapLen,
                                   int32_t b, int32_t c, int32_t d, int32_t e, Cigar& out,
                                   const SharedRowBuffers& buffers) {
  out.clear();
  if (hapLen == 0) {
    out.add(refLen, kCigarD);
    return true;
  }
  char* ref = buffers.paddedRef;
  char* hap = buffers.paddedHap;
  std::memcpy(ref, kPaddingString, kPad);
  std::memcpy(ref + kPad, refBases, size_t(refLen));
  std::memcpy(ref + kPad + refLen, kPaddingString, kPad);
  std::memcpy(hap, kPaddingString, kPad);
  std::memcpy(hap + kPad, hapBases, size_t(hapLen));
  std::memcpy(hap + kPad + hapLen, kPaddingString, kPad);
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  SWResult result;
  result.cigar = &out;
  aligner.alignWithSharedRows(result, ref, refLen + 2 * kPad, hap, hapLen + 2 * kPad, &kDefaultScoring, buffers, b,
                              c, d, e);
  if (isAlignmentFailure(result)) return false;
  return finishHaplotypeCigar(refBases, refLen, hapBases, hapLen, out);
}

void releaseAlignmentBuffers(uint32_t& capacity, void*& area) {
  std::free(area);
  area = nullptr;
  capacity = 0;
}

// Growth releases the old area before allocating, so its contents are lost and pointers from an
// earlier layout dangle. If malloc fails, area is null and capacity 0, from which a later call can
// start again.
void prepareAlignmentBuffers(uint32_t& capacity, void*& area, int32_t m, int32_t n, SharedRowBuffers& out) {
  const int64_t w = int64_t(m) + 2 * kPad + 1, q = int64_t(n) + 2 * kPad + 1;
  const int64_t cells = w * q, D = std::max(w, q);
  // Eleven int32 matrices and one byte matrix make 45 bytes a cell, three int32 lists make 12 * D,
  // and the rest holds the two padded sequences. For m = n = 100 that is 121 * 121 = 14641 cells
  // and 660537 bytes, grown to 990805.
  const int64_t need = 45 * cells + 12 * D + m + n + 4 * kPad;
  if (need > int64_t(UINT32_MAX)) throw std::bad_alloc();
  if (capacity < uint64_t(need)) {
    const uint64_t grown = std::min<uint64_t>(uint64_t(double(need) * 1.5), UINT32_MAX);
    releaseAlignmentBuffers(capacity, area);
    // malloc's alignment covers the 8 bytes the int32 regions need.
    area = std::malloc(size_t(grown));
    if (!area) throw std::bad_alloc();
    capacity = uint32_t(grown);
  }
  auto* p = static_cast<int32_t*>(area);
  auto take = [&](int64_t n32) {
    int32_t* r = p;
    p += n32;
    return r;
  };
  out.H = take(cells);
  out.VP = take(cells);
  out.joinScores = take(cells);
  out.candidates[2] = take(D);
  out.M = take(cells);
  out.VL = take(cells);
  out.backH = take(cells);
  out.backM = take(cells);
  out.backVP = take(cells);
  out.backVL = take(cells);
  out.backT = take(cells);
  out.joinMoves = take(cells);
  out.candidates[0] = take(D);
  out.candidates[1] = take(D);
  // The byte regions come last, so the int32 regions before them stay aligned.
  auto* bytes = reinterpret_cast<uint8_t*>(p);
  out.joinMarks = bytes;
  out.paddedRef = reinterpret_cast<char*>(bytes + cells);
  out.paddedHap = out.paddedRef + m + 2 * kPad;
  // The area is reused without being wiped, so these starting values are written on each call;
  // cells not set here may hold values of an earlier batch.
  std::memset(out.joinMarks, 0, size_t(cells));
  for (int64_t k = 0; k < w; ++k) {
    out.H[k] = out.backH[k] = out.backM[k] = out.backT[k] = 0;
    out.VL[k] = out.backVL[k] = 0;
    out.VP[k] = -1073741824;
    out.backVP[k] = -1000000000;
    out.backVP[w + k] = 0;
  }
  for (int64_t i = 0; i < q; ++i) out.H[i * w] = out.backH[i * w] = 0;
}

namespace {

// Plain letter order with a prefix before its extensions, so that neighbours in the batch share
// long prefixes; the length-first order of the result set would scatter them.
bool basesLess(const Haplotype* a, const Haplotype* b) {
  const uint64_t n = std::min(a->len, b->len);
  const int c = std::memcmp(a->bases, b->bases, size_t(n));
  return c != 0 ? c < 0 : a->len < b->len;
}

int32_t commonPrefix(const Haplotype* a, const Haplotype* b) {
  const int64_t n = int64_t(std::min(a->len, b->len));
  int64_t i = 0;
  while (i < n && a->bases[i] == b->bases[i]) ++i;
  return int32_t(i);
}

int32_t commonSuffix(const Haplotype* a, const Haplotype* b, int64_t limit) {
  int64_t i = 0;
  while (i < limit && a->bases[a->len - 1 - uint64_t(i)] == b->bases[b->len - 1 - uint64_t(i)]) ++i;
  return int32_t(i);
}

}  // namespace

void alignCandidateHaplotypes(std::vector<Haplotype*>& candidates, AssemblyResultSet& out, const char* refBases,
                              int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize,
                              void*& alignBuffer, int32_t longest, int32_t kmerSize, const Logger& logger,
                              bool verbose) {
  // Accepts only a CIGAR without N that spans the whole window of at least 30 bases. out.add
  // copies the haplotype, so its CIGAR has to be in place before.
  auto accept = [&](Haplotype* h, bool aligned) {
    const int64_t span = h->cigar.getReferenceLength();
    if (!aligned || h->cigar.empty() || hasReferenceSkip(h->cigar) || span < 30 || span != refLen) return false;
    out.add(h);
    if (verbose && logger.enabled(2))
      logger.log(2, "Adding haplotype %s from graph with kmer %d", formatCigar(h->cigar).c_str(), kmerSize);
    return true;
  };
  const int32_t n = int32_t(candidates.size());
  if (n <= batchAlignThreshold) {
    for (Haplotype* h : candidates)
      accept(h, computeHaplotypeCigar(refBases, refLen, h->bases, int32_t(h->len), h->cigar));
    return;
  }
  SharedRowBuffers buffers;
  // `longest` must be at least the length of each candidate, since it sizes the matrices and the
  // padded copy.
  prepareAlignmentBuffers(alignBufferSize, alignBuffer, refLen, longest, buffers);
  std::vector<Haplotype*> sorted(candidates);
  std::sort(sorted.begin(), sorted.end(), basesLess);
  // These starting values are restored after a rejected or empty haplotype, so the next one is
  // aligned like the first of the batch.
  int32_t carriedP = 0, carriedS = 1;
  for (int32_t i = 0; i < n; ++i) {
    Haplotype* h = sorted[size_t(i)];
    int32_t P = 0, S = 0;
    if (i + 1 < n) {
      const Haplotype* next = sorted[size_t(i) + 1];
      P = kPad + commonPrefix(h, next);
      // Keeps the shared suffix from overlapping the shared prefix in the shorter sequence. With
      // 50 bases there and 20 shared in front, P is 30 and the limit 19; a negative limit is taken
      // as 0.
      const int64_t limit = int64_t(std::min(h->len, next->len)) - 1 - P;
      S = kPad + commonSuffix(h, next, std::max<int64_t>(limit, 0));
      if (S <= 2) S = 0;
    }
    const int32_t len = int32_t(h->len);
    // carriedP and carriedS describe what is shared with the previous haplotype, S what is shared
    // with the next. For 100 bases and S = 25 the row passed between them is 120 - 25 = 95.
    const bool aligned = computeHaplotypeCigarBuffered(refBases, refLen, h->bases, len, carriedP,
                                                       2 * kPad + len - S, carriedS, S, h->cigar, buffers);
    // An empty haplotype fills no rows, so the next one cannot reuse any.
    if (len > 0 && accept(h, aligned)) {
      carriedP = P;
      carriedS = S;
    } else {
      if (len == 0) accept(h, aligned);
      carriedP = 0;
      carriedS = 1;
    }
  }
}
