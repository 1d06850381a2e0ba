#include "readdata/reads/cigar_blocks.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "readdata/bam/bam_record.h"

std::string cigarToString(int count, const uint32_t* cigar, bool signedLengths) {
  std::string s;
  if (count <= 0 || !cigar) return s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(cigar);
  char buf[16];
  for (int i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * size_t(i), 4);
    // Codes 10-15 never occur in valid records; print them as '?'.
    const uint32_t op = cigarOp(w);
    const char letter = op <= BAM_CBACK ? kCigarLetters[op] : '?';
    if (signedLengths) std::snprintf(buf, sizeof buf, "%d%c", int32_t(w) >> 4, letter);
    else std::snprintf(buf, sizeof buf, "%u%c", cigarLen(w), letter);
    s += buf;
  }
  return s;
}

std::string Read::cigarString() const { return cigarToString(cigarCount, cigar); }

namespace {

// Kind of an operation code as the iteration reports it; H is 0.
inline uint32_t opKind(uint32_t op) {
  switch (op) {
    case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: return CIGAR_KIND_MATCH;
    case BAM_CINS: return CIGAR_KIND_INS;
    case BAM_CDEL: return CIGAR_KIND_DEL;
    case BAM_CSOFT_CLIP: return CIGAR_KIND_SOFT;
    case BAM_CHARD_CLIP: return 0;
    default: return CIGAR_KIND_OTHER;
  }
}

inline int32_t opLetter(uint32_t op) { return op <= BAM_CBACK ? kCigarLetters[op] : '?'; }

}  // namespace

void Read::initBlocks(CigarBlock& b, Locus begin, Locus endPos, int32_t mask) const {
  const uint32_t wb = std::max(pos, begin);
  const uint32_t we = std::min(endPos, end);
  b.windowBegin = int32_t(std::min<uint32_t>(wb, INT32_MAX));
  b.windowEnd = int32_t(std::min<uint32_t>(we, INT32_MAX));
  b.refBegin = 0;
  b.refEnd = int32_t(std::min<uint32_t>(pos, INT32_MAX));
  b.readBegin = 0;
  b.readEnd = 0;
  b.op = 0;
  b.nextOp = 0;
  b.mask = mask;
  b.kind = 0;
  b.prevKind = 0;
  b.nextKind = 0;
}

bool Read::nextBlock(CigarBlock& b) const {
  const uint32_t mask = uint32_t(b.mask);
  for (;;) {
    if (b.nextOp >= cigarCount || b.windowEnd < b.refEnd) return false;
    b.nextKind = 0;
    b.refBegin = b.refEnd;
    b.prevKind = b.kind;
    b.readBegin = b.readEnd;
    const uint32_t w = readCigarWord(*this, b.nextOp++);
    const uint32_t op = cigarOp(w), l = cigarLen(w);
    b.op = opLetter(op);
    const uint32_t kind = opKind(op);
    b.kind = int32_t(kind);
    if (kind == 0) continue;  // H: nothing advances
    const bool query = cigarConsumesQuery(op);
    // Positions are kept in 64 bits while advancing: a damaged CIGAR may sum
    // past int32, which then ends the iteration instead of wrapping.
    int64_t readEnd = b.readEnd, refEnd = b.refEnd;
    if (query) readEnd += l;
    if (cigarConsumesRef(op)) refEnd += l;
    if (readEnd > INT32_MAX || refEnd > INT32_MAX) {
      b.nextOp = cigarCount;
      return false;
    }
    b.readEnd = int32_t(readEnd);
    b.refEnd = int32_t(refEnd);
    if (!(kind & mask)) continue;

    const int32_t bb = b.refBegin, e = b.refEnd;
    if (e < b.windowBegin) continue;
    if (e == b.windowBegin) {
      if (bb != e) continue;  // a block ending exactly at the window begin
    } else if (bb < b.windowBegin) {
      if (query) b.readBegin += b.windowBegin - bb;
      b.refBegin = b.windowBegin;
      b.prevKind = int32_t(kind);
    }
    if (b.windowEnd < e) {
      if (query) b.readEnd = b.windowEnd + b.readEnd - e;
      b.refEnd = b.windowEnd;
      b.nextKind = int32_t(kind);
      b.nextOp = cigarCount;
    } else if (b.nextOp < cigarCount) {
      const uint32_t nop = cigarOp(readCigarWord(*this, b.nextOp));
      const uint32_t nk = opKind(nop);
      b.nextKind = int32_t(nk == 0 || nop == BAM_CREF_SKIP ? CIGAR_KIND_OTHER : nk);
    }
    // Never hand out read offsets past the stored bases.
    if (b.readEnd > len) {
      b.nextOp = cigarCount;
      return false;
    }
    if (b.refBegin < b.refEnd || b.readBegin < b.readEnd) return true;
    // An empty block (a zero-length operation, P): nothing to return, but
    // the blocks after it still are; a block cut to nothing at the window end
    // has already ended the iteration through nextOp.
  }
}

bool Read::getAlignment(Locus begin, Locus endPos, int& qb, int& qe) const {
  if (pos >= endPos || begin >= end) return false;
  const int64_t from = std::max(begin, pos);
  const int64_t to = std::min(end, endPos);
  if (from >= to) return false;
  int64_t r = from - pos, x = pos, q = 0;
  int i = 0;
  bool inGap = false;
  for (; i < cigarCount; ++i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w), l = cigarLen(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      if (r < l) break;
      r -= l; x += l; q += l;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      q += l;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (r < l) { inGap = true; break; }
      r -= l; x += l;
    }
  }
  const int64_t b0 = inGap ? q : q + r;
  int64_t s = to - x, e0 = -1;
  for (; i < cigarCount; ++i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w), l = cigarLen(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      if (s < l) { e0 = q + s; break; }
      s -= l; q += l;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      q += l;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (s < l) { e0 = q; break; }
      s -= l;
    }
  }
  if (e0 < 0) e0 = q + s;
  // A CIGAR with more query bases than the read stores would point past the
  // bases; such a read has no usable alignment.
  if (b0 < 0 || e0 < b0 || e0 > len) return false;
  qb = int(b0);
  qe = int(e0);
  return true;
}

void Read::countClippedBases(int& left, int& right, int minQual) const {
  left = right = 0;
  if (len <= 0 || !quals) return;
  int64_t lead = 0, trail = 0;
  for (int i = 0; i < cigarCount; ++i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += cigarLen(w);
  }
  for (int i = cigarCount - 1; i >= 0; --i) {
    const uint32_t w = readCigarWord(*this, i), op = cigarOp(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += cigarLen(w);
  }
  lead = std::min<int64_t>(lead, len);
  trail = std::min<int64_t>(trail, len);
  for (int64_t i = 0; i < lead; ++i) left += quals[i] >= minQual;
  for (int64_t i = len - trail; i < len; ++i) right += quals[i] >= minQual;
}
