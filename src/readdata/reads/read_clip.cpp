/*
 * Cuts reads to a reference region and links the cuts of two overlapping mates. A cut pairs a
 * half-open range of read offsets with a half-open reference range, and both ends are found by
 * walking the CIGAR, after which quality trimming can move them inward. The builders collect the
 * cuts and sort them, and pairing or linking must follow the sort because it works with indexes
 * and pointers into the vector. Once two clips are linked, getQuals lowers the qualities of their
 * shared bases.
 */
#include "readdata/reads/read_clip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/cigar_walk.h"
#include "readdata/reads/read_pairing.h"

using namespace cigarwalk;

namespace {

// Positions are computed in int64_t so that a negative or too large result is still visible here
// before it is narrowed to 32 bits.
inline bool fitsU32(int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); }

}  // namespace

// Narrows the read in stages: low-quality ends, the allowed reference span, the requested region,
// then the quality limits again in reference terms. `out` is written only on success. A read
// without bases, qualities or any base reaching minQ yields no clip.
bool Read::getReadClip(Locus begin, Locus endPos, int minQ, ReadClip& out, int options) {
  const int64_t L = len, P = pos, R = end;
  if (L <= 0 || !quals) return false;
  int64_t qLo = 0, qHi = L;
  while (qLo < L && quals[qLo] < minQ) ++qLo;
  while (qHi > 0 && quals[qHi - 1] < minQ) --qHi;
  if (qLo >= qHi) return false;

  // uBeg becomes the position the first stored base would have if the leading soft clip were
  // aligned. It cannot go below 0, so a clip reaching past the contig start raises qLo instead.
  int64_t uBeg = P;
  for (int i = 0; i < cigarCount; ++i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w), l = cigarLen(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    if (uBeg < l) {
      qLo = std::max<int64_t>(qLo, l - uBeg);
      uBeg = 0;
    } else {
      uBeg -= l;
    }
  }
  int64_t lead, trail;
  softClips(*this, lead, trail);
  int64_t uEnd = R + trail, aBeg = P, aEnd = R;
  if (uBeg + qHi < P) {  // every good base lies in the leading clip
    // Moves all four bounds right until the good bases end at P. With P = 100, 10 clipped bases
    // and qHi = 6, uBeg goes from 90 to 94 and aBeg from 100 to 104.
    const int64_t shift = P - uBeg - qHi;
    uBeg += shift; uEnd += shift; aBeg += shift; aEnd += shift;
  }

  const bool reverse = flag & 0x10;
  bool near = false;
  // Requires a paired read with both ends mapped (0xD covers paired, unmapped and mate unmapped)
  // and the two ends on opposite strands.
  if (isize != 0 && (flag & 0xD) == 1 && (((flag >> 5) ^ (flag >> 4)) & 1))
    near = reverse ? int64_t(mpos) + 1 < R : P <= int64_t(isize) + int64_t(mpos);
  const bool clipMate = near && (options & READCLIP_MATE);

  int64_t sBeg = uBeg, sEnd = uEnd;
  // Soft clips are also left out when mate clipping was asked for but the pair does not face
  // inward, since there is then no mate boundary to cut at.
  if ((options & READCLIP_ALIGNED) || ((options & READCLIP_MATE) && !near)) {
    sBeg = aBeg;
    sEnd = aEnd;
  }
  if (clipMate) {
    if (!reverse) sEnd = std::min<int64_t>(sEnd, sBeg + std::llabs(int64_t(isize)));
    else sBeg = std::max<int64_t>(sBeg, int64_t(mpos));
  }
  int64_t C = std::max<int64_t>(sBeg, begin), D = std::min<int64_t>(sEnd, endPos);
  if (C >= D) return false;

  Walk wk(*this, aBeg);
  int64_t E;
  // Outside the aligned span one base stands for one position, so the offset is plain arithmetic,
  // counted from uBeg in front and back from L behind. Only a start inside the span needs the
  // CIGAR.
  if (C <= aBeg) {
    E = C - uBeg;
  } else if (C >= aEnd) {
    E = L - uEnd + C;
  } else {
    wk.restart(aBeg);
    bool inDel, stopped;
    E = offsetOf(wk, C - aBeg, inDel, stopped);
    if (inDel) C = wk.x + wk.len();  // a clip never starts inside a deletion
  }

  // The region starts before the first good base, so the offset is now known and the position must
  // be found. For 10M5I10M at 100 with qLo = 12, the match leaves r = 2 and x = 110; base 12 lies
  // in the insertion, so C = 110.
  if (E < qLo) {
    E = qLo;
    C = uBeg + qLo;
    if (aBeg < C) {
      if (uEnd + qLo < aEnd + L) {
        if (!wk.started) wk.restart(aBeg);
        int64_t r = qLo - wk.q;
        bool st = false;
        for (; !wk.done(); ++wk.i) {
          const uint32_t op = wk.op(), l = wk.len();
          if (isMatch(op)) {
            if (r < l) { C = wk.x + r; st = true; break; }
            r -= l; wk.x += l; wk.q += l;
          } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (r < l) { C = wk.x; st = true; break; }
            r -= l; wk.q += l;
          } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            wk.x += l;
          }
        }
        // The CIGAR ran out before qLo; the remaining bases count one position each.
        if (!st) C = wk.x + r;
      } else {
        C = uEnd + qLo - L;
      }
    }
  }
  if (C >= D) return false;

  int64_t F;
  if (D <= aBeg) {
    F = D - uBeg;
  } else if (D >= aEnd) {
    F = L - uEnd + D;
  } else {
    if (!wk.started) wk.restart(aBeg);
    bool inDel;
    // Continues from where the search for the start left the walk, hence the distance from wk.x
    // and not from aBeg.
    F = endOffsetOf(wk, D - wk.x, inDel);
    if (wk.x < D && inDel) {
      D = wk.x;  // the clip ends before that deletion
    } else if (wk.x == D && wk.i > 0 && wk.opAt(wk.i - 1) == BAM_CDEL) {
      // An end exactly behind a deletion retreats to its front: for 10M5D10M at 100, D = 115
      // becomes 110.
      D = wk.x - wk.lenAt(wk.i - 1);
    }
  }

  if (qHi < F) {
    F = qHi;
    D = uBeg + qHi;
    if (aBeg < D) {
      if (uEnd + qHi < aEnd + L) {
        // The search for D may already have passed qHi, in which case the walk has to begin again.
        if (!wk.started || qHi < wk.q) wk.restart(aBeg);
        D = refOfEnd(wk, qHi);
      } else {
        D = uEnd + qHi - L;
      }
    }
  }
  // E >= qLo >= 0 and F <= qHi <= len keep the clip inside the stored bases
  // even when the CIGAR claims more of them.
  if (!(E < F) || E < 0 || F > L || !fitsU32(C) || !fitsU32(D) || !fitsU32(aBeg) || !fitsU32(aEnd))
    return false;
  out = ReadClip{this, int32_t(E), int32_t(F), uint32_t(C), uint32_t(D), nullptr, 0, 0,
                 uint32_t(aBeg), uint32_t(aEnd)};
  return true;
}

// Applies no quality limits. A start in a deletion moves behind it and an end in or just behind
// one moves before it, so the range may vanish and is checked again.
bool Read::getAlignedClip(Locus begin, Locus endPos, ReadClip& out) {
  int64_t C = std::max(pos, begin);
  const int64_t D = std::min(endPos, end);
  if (C >= D) return false;
  Walk wk(*this, pos);
  wk.restart(pos);
  int64_t E = 0;
  if (C != int64_t(pos)) {
    bool inDel, stopped;
    E = offsetOf(wk, C - pos, inDel, stopped);
  }
  if (!wk.done() && wk.op() == BAM_CDEL) {
    C = wk.x + wk.len();
    if (C >= D) return false;
  }
  bool inDel;
  const int64_t F = endOffsetOf(wk, D - wk.x, inDel);
  int64_t e = D;
  if (inDel) e = wk.x;
  else if (wk.x == D && wk.i > 0 && wk.opAt(wk.i - 1) == BAM_CDEL) e = wk.x - wk.lenAt(wk.i - 1);
  // A CIGAR with more query bases than the read stores cannot be cut.
  if (E < 0 || F < E || F > len || e < C) return false;
  out = ReadClip{this, int32_t(E), int32_t(F), uint32_t(C), uint32_t(e), nullptr, 0, 0,
                 uint32_t(C), uint32_t(e)};
  return true;
}

const uint8_t* ReadClip::getQuals(uint8_t* buffer) const {
  if (!mate) return read->quals + qBegin;
  const int32_t n = qEnd - qBegin;
  if (n > 0) std::memcpy(buffer, read->quals + qBegin, size_t(n));
  // Stay inside both clips whatever the link says.
  int64_t ov = overlap;
  // Limits the overlap to what remains of each clip after its own offset; if nothing remains, the
  // copy is returned unchanged.
  ov = std::min<int64_t>(ov, int64_t(n) - mateOffset);
  ov = std::min<int64_t>(ov, int64_t(mate->qEnd - mate->qBegin) - mate->mateOffset);
  if (mateOffset < 0 || mate->mateOffset < 0 || ov <= 0) return buffer;
  const char* a = read->getBases() + qBegin + mateOffset;
  const char* b = mate->read->getBases() + mate->qBegin + mate->mateOffset;
  uint8_t* qo = buffer + mateOffset;
  for (int64_t i = 0; i < ov; ++i) {
    // Only this clip's qualities change; the mate's are lowered by its own call. On agreement 35
    // becomes 20 while 12 stays 12.
    if (a[i] == b[i]) qo[i] = std::min<uint8_t>(qo[i], 20);
    else qo[i] = 0;
  }
  return buffer;
}

// X must be the clip that starts first, so the second round repeats the test with the two swapped.
// An existing link on either clip is overwritten.
bool ReadClip::linkMate(ReadClip& other) {
  ReadClip* X = this;
  ReadClip* Y = &other;
  for (int round = 0; round < 2 && Y->refBegin < X->refEnd; ++round) {
    if (X->refBegin >= Y->refEnd) return false;
    if (Y->refBegin >= X->refBegin) {
      const int64_t n = X->qEnd - X->qBegin;
      const int64_t a = Y->refBegin;
      int64_t o;
      if (a == X->refBegin) {
        o = 0;
      } else if (a <= X->alignedBegin) {
        o = a - X->refBegin;
      } else if (a < X->alignedEnd) {
        Walk wk(*X->read, X->alignedBegin);
        wk.restart(X->alignedBegin);
        // As in the start of Read::getAlignment: an insertion just before a
        // is not part of the overlap.
        int64_t r = a - X->alignedBegin, q = 0;
        for (; !wk.done(); ++wk.i) {
          const uint32_t op = wk.op(), l = wk.len();
          if (isMatch(op)) {
            if (r < l) break;
            r -= l; wk.q += l;
          } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            wk.q += l;
          } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            // A mate starting inside X's deletion overlaps from the first base behind it. For
            // 10M5D10M at 100 and a = 112, r is 2 on reaching the deletion and is dropped, giving
            // read offset 10.
            if (r < l) { r = 0; break; }
            r -= l;
          }
        }
        q = wk.q + r;
        // The walk counts from the start of the read, while mateOffset counts from the start of
        // the clip.
        o = q - X->qBegin;
      } else {
        o = a + n - X->refEnd;
      }
      o = std::clamp<int64_t>(o, 0, n);
      const int64_t ov = std::max<int64_t>(0, std::min<int64_t>(Y->qEnd - Y->qBegin, n - o));
      X->mate = Y;
      X->mateOffset = int32_t(o);
      Y->mate = X;
      Y->mateOffset = 0;
      X->overlap = Y->overlap = int32_t(ov);
      return true;
    }
    std::swap(X, Y);
  }
  return false;
}

bool ReadClip::operator<(const ReadClip& o) const {
  if (refBegin != o.refBegin) return refBegin < o.refBegin;
  const Read& a = *read;
  const Read& b = *o.read;
  const int ra = (a.flag & 0x10) != 0, rb = (b.flag & 0x10) != 0;
  if (ra != rb) return ra < rb;
  if (const int c = std::strcmp(a.name, b.name)) return c < 0;
  if (a.flag != b.flag) return a.flag < b.flag;
  if (a.mapq != b.mapq) return a.mapq < b.mapq;
  if (a.mtid != b.mtid) return a.mtid < b.mtid;
  // Compared as signed, so a mate position of 0xFFFFFFFF counts as -1 and sorts first.
  if (a.mpos != b.mpos) return int32_t(a.mpos) < int32_t(b.mpos);
  return a.isize < b.isize;
}

void buildReadClips(Locus begin, Locus end, int minQual, const std::vector<Read*>& reads,
                    std::vector<ReadClip>& out, int options) {
  out.clear();
  out.reserve(reads.size());
  ReadClip c;
  for (Read* r : reads)
    if (r->getReadClip(begin, end, minQual, c, options)) out.push_back(c);
  std::sort(out.begin(), out.end());
}

void buildReadClipsWithMates(Locus begin, Locus end, const std::vector<Read*>& reads,
                             std::vector<ReadClip>& out, std::vector<int>& mates) {
  out.clear();
  mates.clear();
  out.reserve(reads.size());
  ReadClip c;
  for (Read* r : reads)
    if (r->getAlignedClip(begin, end, c)) out.push_back(c);
  std::sort(out.begin(), out.end());
  // Pairing runs after the sort so that the indexes in `mates` refer to the final order.
  pairFragments(out.size(), [&](size_t i) -> const Read* { return out[i].read; }, mates);
}

void linkOverlappingMates(std::vector<ReadClip>& clips) {
  std::vector<int32_t> mates;
  pairFragments(
      clips.size(),
      [&](size_t i) -> const Read* {
        const Read* r = clips[i].read;
        // Offers a null read for a clip whose mate has no position or starts at or behind the
        // clip's end.
        return r->mpos != 0xFFFFFFFFu && r->mpos < clips[i].refEnd ? r : nullptr;
      },
      mates);
  // Links each pair once, from its later clip: for clips 2 and 5 the work happens at i = 5.
  for (size_t i = 0; i < clips.size(); ++i)
    if (mates[i] >= 0 && size_t(mates[i]) < i) clips[size_t(mates[i])].linkMate(clips[i]);
}
