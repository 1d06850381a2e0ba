/*
 * Rewrites alignments one operation at a time. Trimming and left alignment build their result in a
 * fresh Cigar and move it over only at the end, so the input can also be the output. Projection
 * walks the read's and the haplotype's CIGAR in step, using up the shorter remainder each time.
 * Sequential left alignment cuts its input into pieces that end at an indel and hands each piece
 * to the single-indel routine. Malformed text gives an empty result, while trimming and sequential
 * alignment throw.
 */
#include "algo/assembler/cigar_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "readdata/reads/cigar_blocks.h"

namespace {

// The largest length the operation word reads back unchanged: 28 bits,
// read with an arithmetic shift.
constexpr long kMaxCigarLength = (1L << 27) - 1;

int opCode(char c) {
  // A letter's place in this string is its operation code, so the order must match the kCigar
  // constants.
  static const char kLetters[] = "MIDNSHP=XB";
  // strchr also finds the closing zero, so without this test a number at the end of the text would
  // get code 10.
  if (c == 0) return -1;
  const char* p = std::strchr(kLetters, c);
  return p ? int(p - kLetters) : -1;
}

bool isMatchOp(uint32_t op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }
bool isOtherOp(uint32_t op) { return op == kCigarN || op == kCigarH || op == kCigarP || op == kCigarB || op > kCigarB; }

}  // namespace

std::string formatCigar(const Cigar& cigar) {
  return cigarToString(cigar.numCigarElements(), cigar.words().data(), true);
}

Cigar parseCigar(const char* text) {
  Cigar out;
  if (!text) return out;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    // strtol does not clear errno on success; an old ERANGE would make a good length look like an
    // overflow.
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || n <= 0 || n > kMaxCigarLength) return Cigar();
    const int op = opCode(*end);
    if (op < 0) return Cigar();
    out.add(int32_t(n), uint32_t(op));
    p = end + 1;
  }
  return out;
}

// `counter` is the query index at which the current operation starts. With 10M2D5M and bases 8 to
// 11, the first match gives 2M, the deletion at 10 stays whole and the last match gives 2M:
// 2M2D2M.
void trimCigar(Cigar& cigar, int first, int last) {
  Cigar out;
  int64_t counter = 0;
  for (int i = 0; i < cigar.numCigarElements(); ++i) {
    const uint32_t op = cigar.op(i);
    const int32_t len = cigar.length(i);
    // A deletion directly after base `last` is still kept. Operations past this point are not
    // looked at, so an unsupported one there does not throw.
    if (counter > last && op != kCigarD) break;
    if (op == kCigarD) {
      if (counter >= first && len > 0) out.add(len, op);
      continue;
    }
    if (isOtherOp(op)) throw std::runtime_error("Unsupported cigar operator in trimCigar");
    const int64_t piece = std::min<int64_t>(counter + len - 1, last) - std::max<int64_t>(counter, first) + 1;
    if (piece > 0) out.add(int32_t(piece), op);
    counter += len;
  }
  cigar = std::move(out);
}

// `q` and `r` count haplotype and reference bases passed, `hrem` what is left of the current
// haplotype operation. For haplotype 10M2D10M and readStart 12, the loop stops in the last match
// with q 20, r 22 and hrem 8, so r goes back to 14.
int projectCigarToReference(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int readStart) {
  const int nh = hapCigar.numCigarElements(), nr = readCigar.numCigarElements();
  int64_t q = 0, r = 0, hrem = 0;
  int hi = 0;
  for (; hi < nh; ++hi) {
    const uint32_t op = hapCigar.op(hi);
    const int32_t L = hapCigar.length(hi);
    if (Cigar::consumesReference(op)) r += L;
    if (Cigar::consumesQuery(op)) {
      q += L;
      if (readStart < q) {
        hrem = q - readStart;
        if (Cigar::consumesReference(op)) r -= hrem;
        break;
      }
    }
  }
  // The read starts at or past the haplotype's last base, so its CIGAR stays and the start is
  // counted on one for one.
  if (hi == nh) {
    out = readCigar;
    return int(r + (readStart - q));
  }
  if (nr == 0) return int(r);

  // A deletion that would open the output shifts the start instead.
  auto emit = [&](int64_t n, uint32_t op) {
    if (n <= 0) return;
    if (out.empty() && op == kCigarD) r += n;
    else out.add(int32_t(n), op);
  };
  int ri = 0;
  int64_t rrem = readCigar.length(0);
  while (ri < nr && hi < nh) {
    const uint32_t rop = readCigar.op(ri), hop = hapCigar.op(hi);
    if (rrem > 0 && hrem > 0) {
      const int64_t n = std::min(rrem, hrem);
      if (isMatchOp(rop)) {
        if (isMatchOp(hop)) {
          emit(n, kCigarM);
          rrem -= n;
          hrem -= n;
        } else if (hop == kCigarI || hop == kCigarS) {
          emit(n, kCigarI);
          rrem -= n;
          hrem -= n;
        } else if (hop == kCigarD) {
          // A haplotype deletion uses up no read bases: it goes out whole, and the read's match
          // waits for the next haplotype operation.
          emit(hrem, kCigarD);
          hrem = 0;
        } else {
          hrem = 0;
        }
      } else if (rop == kCigarI || rop == kCigarS) {
        // Bases the haplotype does not have use up none of it, so only the read side moves on.
        emit(rrem, rop);
        rrem = 0;
      } else if (rop == kCigarD) {
        if (isMatchOp(hop)) {
          emit(n, kCigarD);
          rrem -= n;
          hrem -= n;
        } else if (hop == kCigarI || hop == kCigarS) {
          // The read deletes bases that the haplotype inserted; against the reference the two
          // cancel and nothing is written.
          rrem -= n;
          hrem -= n;
        } else if (hop == kCigarD) {
          emit(hrem, kCigarD);
          hrem = 0;
        } else {
          hrem = 0;
        }
      } else {
        rrem = 0;
      }
    }
    if (rrem <= 0 && ++ri < nr) rrem = readCigar.length(ri);
    if (hrem <= 0 && ++hi < nh) hrem = hapCigar.length(hi);
  }
  if (ri >= nr) return int(r);
  // The haplotype ran out first: the rest of the read as it is.
  for (; ri < nr; ++ri) {
    if (rrem <= 0) break;
    emit(rrem, readCigar.op(ri));
    if (ri + 1 < nr) rrem = readCigar.length(ri + 1);
  }
  return int(r);
}

bool leftAlignIndel(Cigar& cigar, const char* ref, int64_t refLen, const char* read, int64_t readLen) {
  if (cigar.numCigarElements() != 2 || cigar.op(0) != kCigarM) return true;
  const uint32_t indel = cigar.op(1);
  if (indel != kCigarI && indel != kCigarD) return true;
  const int64_t x = cigar.length(0), L = cigar.length(1);
  if (x < 1 || L < 1) return true;
  // An inserted stretch exists only in the read and a deleted one only in the reference, so one
  // sequence decides the shift.
  const char* seq = indel == kCigarI ? read : ref;
  const int64_t avail = indel == kCigarI ? readLen : refLen;
  // The first comparison reads the furthest base; later ones only go left.
  if (x + L - 1 >= avail) return false;
  // Each step compares the indel's last base with the base before the indel. Deleting the last
  // base of GAAAA (4M1D) gives k = 3 and 1M1D3M.
  int64_t k = 0;
  while (k < x && seq[x + L - 1 - k] == seq[x - 1 - k]) ++k;
  if (k == 0) return true;
  Cigar shifted;
  // When k reaches x the indel opens the CIGAR, and no empty match is written before it.
  if (k < x) shifted.push(int32_t(x - k), kCigarM);
  shifted.push(int32_t(L), indel);
  shifted.push(int32_t(k), kCigarM);
  cigar = std::move(shifted);
  return true;
}

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int64_t refLen, const char* read,
                                int64_t readLen, int64_t refIndex, int64_t readIndex, Cigar& out) {
  auto failed = [&]() {
    return std::runtime_error("leftAlignCigarSequentially failed for " + formatCigar(cigar) + " ");
  };
  Cigar work, result;
  for (int i = 0; i < cigar.numCigarElements(); ++i) {
    const uint32_t op = cigar.op(i);
    work.add(cigar.length(i), op);
    if (op != kCigarI && op != kCigarD) continue;
    // The clamp keeps the pointers formed below inside the sequences even when an index has run
    // past the end.
    const int64_t ri = std::clamp<int64_t>(refIndex, 0, refLen), qi = std::clamp<int64_t>(readIndex, 0, readLen);
    if (refIndex < 0 || readIndex < 0 ||
        !leftAlignIndel(work, ref + ri, refLen - refIndex, read + qi, readLen - readIndex))
      throw failed();
    // The next piece starts after this one, so a later indel cannot move past an earlier one.
    // Shifting keeps the piece's lengths, so both indexes advance as they would for the input.
    result.append(work);
    refIndex += work.getReferenceLength();
    readIndex += work.getReadLength();
    work.clear();
  }
  result.append(work);
  if (result.getReferenceLength() != cigar.getReferenceLength()) {
    // The text names the input, which `out` may be.
    std::runtime_error e = failed();
    out = std::move(result);
    throw e;
  }
  out = std::move(result);
}
