// The span a read contributes to genotyping an indel: the read cut to the
// window, to the part that does not run past an inward-facing mate, and to
// its informative (quality above the minimum) bases; away from the site the
// soft-clipped ends are dropped as well.
#include <algorithm>
#include <cstdlib>

#include "readdata/reads/cigar_walk.h"
#include "readdata/reads/read_clip.h"

using namespace cigarwalk;

namespace {

// Length of the I operation next to the aligned bases at the front (or the
// back): the first operation that is neither a soft nor a hard clip.
int64_t edgeInsertion(const Read& r, bool back) {
  for (int n = 0; n < r.cigarCount; ++n) {
    const int i = back ? r.cigarCount - 1 - n : n;
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w);
    if (op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP) continue;
    return op == BAM_CINS ? cigarLen(w) : 0;
  }
  return 0;
}

}  // namespace

bool Read::getTrimmedSpan(Locus begin, Locus endPos, Locus site, int indelLen, int minQ, ReadClip& out) {
  const int64_t L = len, P = pos, R = end, B = begin, En = endPos, S = site, d = indelLen;
  if (L <= 0 || !quals) return false;

  int64_t qBeg = 0, uBeg = P;
  for (int i = 0; i < cigarCount; ++i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w), l = cigarLen(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    if (uBeg < l) {
      qBeg = std::max<int64_t>(qBeg, l - uBeg);
      uBeg = 0;
    } else {
      uBeg -= l;
    }
  }
  int64_t lead, trail;
  softClips(*this, lead, trail);
  int64_t uEnd = R + trail;

  int64_t wEnd = R, aBeg = P, qEnd = L;
  const bool reverse = flag & 0x10;
  if (isize != 0 && (flag & 0xD) == 1 && (((flag >> 5) ^ (flag >> 4)) & 1)) {
    if (!reverse && P <= int64_t(isize) + int64_t(mpos)) {
      wEnd = std::min<int64_t>(R, P + std::llabs(int64_t(isize)));
    } else if (reverse && int64_t(mpos) + 1 < R) {
      const int64_t s = std::max<int64_t>(mpos, P);
      if (P < s) {
        qBeg = qBeg - uBeg + s;
        uBeg = s;
      }
      aBeg = s;
    }
  }
  if (wEnd < R) {
    qEnd = L - uEnd + wEnd;
    uEnd = wEnd;
  }

  int64_t qStop = qEnd;
  if (uBeg + 1 < En && En < qEnd - qBeg + uBeg) {
    qStop = En + qBeg - uBeg;
    if (qBeg + aBeg < qStop + B) {
      if (qEnd + wEnd < uEnd + qStop) {
        uEnd += qStop - qEnd;
      } else {
        Walk wk(*this, P);
        wk.restart(P);
        wEnd = uEnd = refOfEnd(wk, qStop);
      }
    } else {
      wEnd = uEnd = qStop - qBeg + uBeg;
    }
  }

  if (uBeg + 1 < B && B < uEnd) {
    if (B < aBeg) {
      qBeg = qBeg - uBeg + B;
      uBeg = B;
    } else {
      if (wEnd <= B) return false;
      aBeg = uBeg = B;
      Walk wk(*this, P);
      wk.restart(P);
      bool inDel;
      qBeg = endOffsetOf(wk, B - P, inDel);
    }
  }

  // Quality trim. The offsets stay inside the stored bases even when the
  // CIGAR claims more of them than the read has.
  qStop = std::min(qStop, L);
  if (qBeg < 0 || qBeg >= qStop) return false;
  int64_t j = qBeg;
  while (quals[j] <= minQ)
    if (++j == qStop) return false;
  int64_t k = qStop;
  while (quals[k - 1] <= minQ)
    if (--k == j) return false;

  Walk wk(*this, P);
  int64_t rBeg, a2;
  if (j + uBeg < qBeg + aBeg) {
    rBeg = uBeg + j - qBeg;
    a2 = aBeg;
  } else if (j + uEnd < qStop + wEnd) {
    wk.restart(P);
    rBeg = a2 = refOfBegin(wk, j);
  } else {
    rBeg = a2 = j - qStop + uEnd;
  }

  int64_t rEnd;
  if (a2 + j < rBeg + k) {
    if (qStop + wEnd < k + uEnd) {
      rEnd = uEnd + k - qStop;
    } else {
      if (!wk.started) wk.restart(P);
      rEnd = wEnd = refOfEnd(wk, k);
    }
  } else {
    rEnd = wEnd = k - j + rBeg;
  }
  if (wEnd <= a2) wEnd = a2 = rEnd;

  int64_t outBeg = rBeg, outEnd = rEnd;
  if ((a2 < S - d || S + 1 < a2) && (S + 1 + d < wEnd || wEnd <= S)) {
    // The site is near neither end: the soft-clipped ends carry nothing.
    j += a2 - rBeg;
    k += wEnd - rEnd;
    outBeg = a2;
    outEnd = wEnd;
  }
  if (!(j < k) || j < 0 || k > L) return false;

  const int64_t ad = std::llabs(d);
  int64_t refBegin = outBeg < ad ? 0 : outBeg - ad;
  if (rBeg == P) {
    const int64_t li = edgeInsertion(*this, false);
    refBegin = refBegin < li ? 0 : refBegin - li;
  }
  int64_t refEnd = outEnd + ad;
  if (rEnd == R) refEnd += edgeInsertion(*this, true);
  if (refBegin < 0 || refEnd > int64_t(UINT32_MAX)) return false;
  out.read = this;
  out.qBegin = int32_t(j);
  out.qEnd = int32_t(k);
  out.refBegin = uint32_t(refBegin);
  out.refEnd = uint32_t(std::max(refEnd, refBegin));
  out.mate = nullptr;
  return true;
}
