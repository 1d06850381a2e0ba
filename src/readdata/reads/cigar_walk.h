// Internal to the clip code: walks over a read's CIGAR that map between
// reference positions and read offsets. All arithmetic is 64-bit so that a
// damaged CIGAR cannot wrap.
#pragma once

#include <cstdint>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"

namespace cigarwalk {


inline bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// A position in a walk over a read's CIGAR: operation index, reference
// position and read offset at the start of that operation.
struct Walk {
  const Read& r;
  int i = 0;
  int64_t x = 0;
  int64_t q = 0;
  bool started = false;
  Walk(const Read& read, int64_t x0) : r(read), x(x0) {}
  void restart(int64_t x0) { i = 0; x = x0; q = 0; started = true; }
  bool done() const { return i >= r.cigarCount; }
  uint32_t op() const { return cigarOp(readCigarWord(r, i)); }
  uint32_t len() const { return cigarLen(readCigarWord(r, i)); }
  uint32_t opAt(int k) const { return cigarOp(readCigarWord(r, k)); }
  uint32_t lenAt(int k) const { return cigarLen(readCigarWord(r, k)); }
};

// The read offset of reference offset r past the walk's position: an
// insertion right before the target belongs to the range, a target inside a
// deletion gives the deletion's offset (inDel set).
inline int64_t offsetOf(Walk& w, int64_t r, bool& inDel, bool& stopped) {
  inDel = stopped = false;
  for (; !w.done(); ++w.i) {
    const uint32_t op = w.op(), l = w.len();
    if (isMatch(op)) {
      if (r < l) { stopped = true; return w.q + r; }
      r -= l; w.x += l; w.q += l;
    } else if (op == BAM_CINS) {
      if (r == 0) { stopped = true; return w.q; }
      w.q += l;
    } else if (op == BAM_CSOFT_CLIP) {
      w.q += l;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (r < l) { stopped = true; inDel = op == BAM_CDEL; return w.q; }
      r -= l; w.x += l;
    }
  }
  return w.q + r;
}

// The read offset of reference offset s past the walk's position, for the end
// of a range: insertions and soft clips before it are inside the range.
inline int64_t endOffsetOf(Walk& w, int64_t s, bool& inDel) {
  inDel = false;
  for (; !w.done(); ++w.i) {
    const uint32_t op = w.op(), l = w.len();
    if (isMatch(op)) {
      if (s < l) return w.q + s;
      s -= l; w.x += l; w.q += l;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      w.q += l;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (s < l) { inDel = op == BAM_CDEL; return w.q; }
      s -= l; w.x += l;
    }
  }
  return w.q + s;
}

// The reference position of read offset qTarget past the walk's position; a
// target inside an insertion or soft clip maps to the position after it, one
// at the very start of a deletion to the deletion's start.
inline int64_t refOfEnd(Walk& w, int64_t qTarget) {
  int64_t r = qTarget - w.q;
  for (; !w.done(); ++w.i) {
    const uint32_t op = w.op(), l = w.len();
    if (isMatch(op)) {
      if (r < l) return w.x + r;
      r -= l; w.x += l; w.q += l;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      if (r < l) return w.x;
      r -= l; w.q += l;
    } else if (op == BAM_CDEL) {
      if (r == 0) return w.x;
      w.x += l;
    } else if (op == BAM_CREF_SKIP) {
      w.x += l;
    }
  }
  return w.x + r;
}

// The reference position of read offset qTarget past the walk's position, for
// the start of a range: a target inside an insertion or soft clip maps to the
// position after it, and deletions before the target are passed.
inline int64_t refOfBegin(Walk& w, int64_t qTarget) {
  int64_t r = qTarget - w.q;
  for (; !w.done(); ++w.i) {
    const uint32_t op = w.op(), l = w.len();
    if (isMatch(op)) {
      if (r < l) return w.x + r;
      r -= l; w.x += l; w.q += l;
    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
      if (r < l) return w.x;
      r -= l; w.q += l;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      w.x += l;
    }
  }
  return w.x + r;
}

inline void softClips(const Read& r, int64_t& lead, int64_t& trail) {
  lead = trail = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += cigarLen(w);
  }
  for (int i = r.cigarCount - 1; i >= 0; --i) {
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += cigarLen(w);
  }
}

}  // namespace cigarwalk
