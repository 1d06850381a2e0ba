/*
 * Cuts a read into pieces along its CIGAR and builds a separate record for each. cigarPiece()
 * turns a range of operations into a reference start, a range of bases and a new CIGAR, in which
 * hard clips stand for what was cut away. trimClipIndels() then tidies the ends of that CIGAR, and
 * withCigar() copies the matching bases, qualities and tags into the new read.
 */
#include "readdata/reads/read_segments.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "readdata/reads/cigar_blocks.h"

namespace {

// A BAM CIGAR word has the length above the low four bits and the operation in them: 20 matched
// bases, operation 0, give 320.
uint32_t word(uint32_t len, uint32_t op) { return (len << 4) | op; }

bool isClipIndel(uint32_t op) { return op == BAM_CDEL || op == BAM_CREF_SKIP; }

// Per-base text tags that must follow the bases when they are cut.
bool perBaseTag(const uint8_t* t) {
  return (t[0] == 'O' && t[1] == 'Q') || (t[0] == 'B' && (t[1] == 'I' || t[1] == 'D'));
}

// The aux block of `rec` with the per-base tags of a read of n bases cut to
// [offset, offset + length). A tag of another length than n is copied as it
// is: it does not describe the bases one by one.
void cutAux(const BamRecord& rec, int32_t n, int32_t offset, int32_t length, std::vector<uint8_t>& out) {
  out.clear();
  const uint8_t* p = rec.aux();
  const uint8_t* end = rec.data + rec.dataLen;
  while (p + 3 <= end) {
    const int64_t sz = bamAuxValueSize(p + 2, end);
    // Without a size the next tag cannot be located, so the rest of the block is left out.
    if (sz < 0) break;
    if (p[2] == 'Z' && perBaseTag(p)) {
      const char* text = reinterpret_cast<const char*>(p + 3);
      // The search is bounded by the value's size, so a text without a terminator is not read past
      // its end.
      if (int64_t(strnlen(text, size_t(sz))) == n) {
        out.insert(out.end(), p, p + 3);
        out.insert(out.end(), p + 3 + offset, p + 3 + offset + length);
        out.push_back(0);
        p += 3 + sz;
        continue;
      }
    }
    out.insert(out.end(), p, p + 3 + sz);
    p += 3 + sz;
  }
}

}  // namespace

std::vector<uint32_t> readCigar(const Read& read) {
  std::vector<uint32_t> c(size_t(std::max(read.cigarCount, 0)));
  for (int i = 0; i < read.cigarCount; ++i) c[size_t(i)] = readCigarWord(read, i);
  return c;
}

// Merges deletions and reference skips that touch a hard clip at either end into that clip.
// Returns the reference length removed at the front, by which the caller must move the start:
// 5H3D20M becomes 8H20M and returns 3, while 20M3D5H becomes 20M8H and returns 0.
int32_t trimClipIndels(std::vector<uint32_t>& c) {
  int32_t front = 0;
  if (c.size() >= 2 && cigarOp(c[0]) == BAM_CHARD_CLIP) {
    size_t k = 1;
    uint32_t add = 0;
    while (k < c.size() && isClipIndel(cigarOp(c[k]))) add += cigarLen(c[k++]);
    if (k > 1) {
      c[0] = word(cigarLen(c[0]) + add, BAM_CHARD_CLIP);
      c.erase(c.begin() + 1, c.begin() + long(k));
      front = int32_t(add);
    }
  }
  if (!c.empty() && cigarOp(c.back()) == BAM_CHARD_CLIP) {
    size_t k = c.size() - 1;
    uint32_t add = 0;
    while (k > 0 && isClipIndel(cigarOp(c[k - 1]))) add += cigarLen(c[--k]);
    if (k < c.size() - 1) {
      const uint32_t h = word(cigarLen(c.back()) + add, BAM_CHARD_CLIP);
      // The erase spares the last element, the old clip, which is then overwritten with the longer
      // one.
      c.erase(c.begin() + long(k), c.end() - 1);
      c.back() = h;
    }
  }
  return front;
}

BAMRead* BAMRead::withCigar(BAMRead& read, int32_t start, const std::vector<uint32_t>& cigar, int32_t queryOffset,
                            int32_t queryLength) {
  const int32_t n = read.len;
  // A record without stored bases (SEQ "*") gives pieces without bases.
  if (n <= 0) queryOffset = queryLength = 0;
  if (queryOffset < 0 || queryLength < 0 || queryOffset + queryLength > std::max(n, 0))
    throw std::runtime_error(std::string("read ") + read.name + ": piece outside the read's bases");
  const BamRecord& rec = read.record();
  // Scratch kept per thread: pieces are made by the thousand.
  thread_local std::vector<uint8_t> aux;
  cutAux(rec, n, queryOffset, queryLength, aux);
  int64_t refLen = 0;
  for (uint32_t w : cigar)
    if (cigarConsumesRef(cigarOp(w))) refLen += cigarLen(w);
  BamRecord tmp;
  // Zeroed so that freeing tmp.data is valid even if assign() fails before it has allocated
  // anything.
  std::memset(&tmp, 0, sizeof tmp);
  const char* bases = read.getBases();
  const uint8_t* quals = rec.seqLen > 0 ? rec.qual() : nullptr;
  // Flag and mate fields are taken over unchanged. A piece that covers no reference still gets an
  // end one past its start.
  const int rc = tmp.assign(read.name, int(std::strlen(read.name)), read.flag, read.tid, start,
                            int32_t(start + std::max<int64_t>(refLen, 1)), read.mapq, int(cigar.size()), cigar.data(),
                            read.mtid, int32_t(read.mpos), read.isize, queryLength,
                            bases ? bases + queryOffset : nullptr, quals ? quals + queryOffset : nullptr,
                            int(aux.size()), aux.data());
  if (rc != 0) {
    free(tmp.data);
    throw std::bad_alloc();
  }
  BAMRead* out = nullptr;
  try {
    // The new read must not point into tmp, whose buffer is freed right after this call, whether
    // it returns or throws.
    out = BAMRead::create(&tmp, read.readGroup, false, read.inputIndex);
  } catch (...) {
    free(tmp.data);
    throw;
  }
  free(tmp.data);
  return out;
}

// Takes the operations from first up to, but not including, last. For a read at 100 with
// 5S10M100N20M, the range 3 to 4 has 110 reference and 15 query bases before it, so the piece
// starts at 210 with bases 15 to 34 and CIGAR 115H20M. The range 0 to 2 gives 5S10M120H at 100.
BAMRead* BAMRead::cigarPiece(BAMRead& read, int first, int last) {
  const std::vector<uint32_t> ops = readCigar(read);
  const int count = int(ops.size());
  int64_t refBefore = 0, refTo = 0, qBefore = 0, qTo = 0;
  for (int i = 0; i < last && i < count; ++i) {
    const uint32_t op = cigarOp(ops[size_t(i)]), l = cigarLen(ops[size_t(i)]);
    // Operations before first count as skipped, the others as part of the piece; the additions
    // after the loop turn the second sums into end offsets.
    if (cigarConsumesRef(op)) (i < first ? refBefore : refTo) += l;
    if (cigarConsumesQuery(op)) (i < first ? qBefore : qTo) += l;
  }
  refTo += refBefore;
  qTo += qBefore;
  const int64_t pieceStart = int64_t(read.pos) + refBefore, pieceEnd = int64_t(read.pos) + refTo;

  // Soft clips cover no reference, so the distances computed from positions miss them. Their
  // lengths are found here, inside any hard clips, and added to the new clips.
  int64_t leadSoft = 0, trailSoft = 0;
  int leadOp = -1;
  for (int i = 0; i < count; ++i) {
    const uint32_t op = cigarOp(ops[size_t(i)]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op == BAM_CSOFT_CLIP) {
      leadSoft = cigarLen(ops[size_t(i)]);
      leadOp = i;
    }
    break;
  }
  for (int i = count - 1; i >= 0; --i) {
    const uint32_t op = cigarOp(ops[size_t(i)]);
    if (op == BAM_CHARD_CLIP) continue;
    // The comparison with leadOp keeps a lone soft clip from being counted at both ends.
    if (op == BAM_CSOFT_CLIP && i != leadOp) trailSoft = cigarLen(ops[size_t(i)]);
    break;
  }

  std::vector<uint32_t> cigar;
  cigar.reserve(ops.size() + 2);
  if (first > 0 && leadSoft + pieceStart - int64_t(read.pos) > 0)
    cigar.push_back(word(uint32_t(leadSoft + pieceStart - int64_t(read.pos)), BAM_CHARD_CLIP));
  const int stop = std::min(last, count);
  // Both bounds are limited to the operation count, so a range beyond the end gives an empty piece
  // and not an invalid iterator.
  cigar.insert(cigar.end(), ops.begin() + std::min(first, stop), ops.begin() + stop);
  if (last < count - 1 && trailSoft + int64_t(read.end) - pieceEnd > 0)
    cigar.push_back(word(uint32_t(trailSoft + int64_t(read.end) - pieceEnd), BAM_CHARD_CLIP));
  // A piece may begin with a skip. In the example above, the range 2 to 4 first gives 15H100N20M
  // at 110; trimming makes it 115H20M and returns 100, which moves the start to 210. The base
  // range stays as it is, since the removed operations hold no bases.
  const int32_t front = trimClipIndels(cigar);
  return withCigar(read, int32_t(pieceStart + front), cigar, int32_t(qBefore), int32_t(qTo - qBefore));
}
