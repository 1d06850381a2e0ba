/*
 * Aligns a read against a reference with affine gap costs and reports the path as a CIGAR with its
 * score and offset. The usual course is to fill score matrices, pick an end cell by overhang
 * strategy, walk back to a border collecting runs from last to first, and reverse the CIGAR. Some
 * calls avoid part of that work: a read found whole by search, equal ends trimmed so that only the
 * middle is aligned, or rows reused from caller-owned buffers and joined over one read letter. Tie
 * rules in the fills, the end-cell scans and the walks decide where gaps land, so they must be
 * changed together.
 */
#include "algo/assembler/smith_waterman.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "algo/assembler/sw_rows.h"

namespace SMITHWATERMAN {

const SWScoring kDefaultScoring = {200, -150, -260, -11};
const SWScoring kRecoveryScoring = {25, -50, -110, -6};
const SWScoring kDanglingScoring = {1, -4, -6, -1};
const char kPaddingString[] = "NNNNNNNNNN";

namespace {

// Runs of one operation, appended backwards as the traceback meets them.
struct Runs {
  Cigar* cigar;
  // M with length 0 is a neutral start: a first step with another operation appends nothing. A
  // caller may preset the length before the walk, which turns an unaligned read tail into M and
  // joins it with a diagonal step that follows.
  uint32_t state = kCigarM;
  int64_t length = 0;

  void append(uint32_t op, int64_t n) {
    // Zero-length runs are dropped here, so callers pass tails and leftovers without testing them
    // first.
    if (n > 0) cigar->add(int32_t(n), op);
  }
  void step(uint32_t op, int64_t n) {
    if (op == state) {
      length += n;
    } else {
      append(state, length);
      state = op;
      length = n;
    }
  }
  void flush() {
    append(state, length);
    // Without the reset a second flush would write the same run again.
    length = 0;
  }
};

struct EndCell {
  int32_t best = INT32_MIN;
  int32_t row = 0;
  int32_t column = 0;
};

// The operands are 64 bits wide, so the subtraction itself cannot overflow for any pair of 32-bit
// positions.
inline int32_t absDiff(int64_t a, int64_t b) { return int32_t(a > b ? a - b : b - a); }

// The end cell by strategy; H is (R + 1) x stride, row by row.
EndCell findEnd(const int32_t* H, int64_t stride, int32_t R, int32_t Q, OverhangStrategy strategy) {
  EndCell e;
  auto at = [&](int64_t i, int64_t j) { return H[i * stride + j]; };
  if (strategy == GLOBAL) {
    e.best = at(R, Q);
    e.row = R;
    e.column = Q;
    return e;
  }
  if (strategy == LOCAL) {
    for (int32_t i = 0; i <= R; ++i)
      for (int32_t j = 0; j <= Q; ++j) {
        const int32_t v = at(i, j);
        if (v > e.best || (v == e.best && absDiff(R, j) < absDiff(e.row, e.column))) {
          e.best = v;
          e.row = i;
          e.column = j;
        }
      }
    return e;
  }
  // Scans the last column, where the whole read is consumed. The >= lets the largest row win among
  // equal scores, which alignWholeOccurrence mirrors by keeping the last hit.
  e.best = at(0, Q);
  e.row = 0;
  for (int32_t i = 1; i <= R; ++i) {
    const int32_t v = at(i, Q);
    if (v >= e.best) e.row = i;
    if (v > e.best) e.best = v;
  }
  e.column = Q;
  if (strategy == READGLOBAL) return e;
  // The last row competes too, because the read may run past the reference end. On equal scores it
  // wins only when nearer the main diagonal: with R = 6 and Q = 8, a best cell (4, 8) is 4 off and
  // yields to an equal (6, 5), which is 1 off.
  for (int32_t j = 0; j <= Q; ++j) {
    const int32_t v = at(R, j);
    if (v > e.best || (v == e.best && absDiff(R, j) < absDiff(e.row, e.column))) {
      e.best = v;
      e.row = R;
      e.column = j;
    }
  }
  return e;
}

// Ends of the path (all strategies but LOCAL).
int32_t finishPath(Runs& runs, OverhangStrategy strategy, int32_t row, int32_t column) {
  // The return value is the reference offset. Whatever is appended here lands at the front of the
  // CIGAR, since the callers reverse it afterwards.
  switch (strategy) {
    case SOFTCLIP:
      runs.flush();
      runs.append(kCigarS, column);
      return row;
    case ABSORB:
      // The leftover read letters lengthen whichever run was walked last, and the offset moves
      // left by as many. Stopping at row 0 with 3 letters left gives offset -3, so callers must
      // expect negative offsets.
      runs.length += column;
      runs.flush();
      return row - column;
    default:  // GLOBAL, READGLOBAL
      runs.flush();
      if (row > 0) runs.append(kCigarD, row);
      else if (column > 0) runs.append(kCigarI, column);
      return 0;
  }
}

// Folds a reference letter the way the profile kernel's row table does. The walk recomputes
// substitution scores with it and compares them with the filled cells, so both must agree: a
// reference R matches a read N but not a read R.
inline int32_t profileLetter(char r) {
  return r == 'A' || r == 'C' || r == 'G' || r == 'T' ? r : 'N';
}

}  // namespace

thread_local SWCounters swCounters;

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(scratch); }

void SWPairwiseAlignmentWithAlterPath::align(SWResult& result, const char* reference, int32_t refLen,
                                             const char* read, int32_t readLen, const SWScoring* scoring,
                                             const char* alphabet, int32_t alphabetSize) {
  // With a zero floor or an alphabet the call falls back to the unmarked kernels, and the flags in
  // the result are left alone.
  const bool marked = !floorAtZero && !alphabet;
  // The length test keeps the result untouched when alignImpl is about to throw for an empty
  // sequence.
  if (marked && refLen > 0 && readLen > 0) result.kernelFlag = false;
  alignImpl(result, reference, refLen, read, readLen, scoring, alphabet, alphabetSize, false, marked);
}

namespace {

// A read of A, C, G and T letters found whole in the reference is, under
// SOFTCLIP without zero floor or alphabet and with gaps and mismatches that
// cost, what the matrices would give: every other path (a gap, a mismatch,
// a clipped letter) scores below match per letter, the end cell is the
// largest reference end among equal scores, and the walk back from it is
// diagonal throughout. Reads realigned to their own haplotype mostly are
// such reads, and this way they cost a search instead of a matrix.
bool alignWholeOccurrence(SWResult& result, const char* reference, int32_t R, const char* read, int32_t Q,
                          const SWScoring& s) {
  // An empty read, or one longer than the reference, returns false here, so the caller goes on to
  // alignImpl and its exceptions for empty sequences still occur.
  if (Q <= 0 || Q > R || s.match <= 0 || s.mismatch >= s.match || s.gapOpen >= 0 || s.gapExtend > 0) return false;
  // Other letters must go through the matrices: the profile kernel lets a read N match any
  // reference letter outside A, C, G and T, while the search compares bytes.
  for (int32_t j = 0; j < Q; ++j)
    if (read[j] != 'A' && read[j] != 'C' && read[j] != 'G' && read[j] != 'T') return false;
  const void* hit = memmem(reference, size_t(R), read, size_t(Q));
  if (!hit) return false;
  int64_t last;
  do {
    // Restarting one letter after the hit also finds overlapping occurrences. Read AA in reference
    // AAAC hits at 0 and then 1, so the result is offset 1 and refEnd 3.
    last = static_cast<const char*>(hit) - reference;
    hit = memmem(reference + last + 1, size_t(R - last - 1), read, size_t(Q));
  } while (hit);
  result.score = Q * s.match;
  result.refEnd = int32_t(last) + Q;
  result.readEnd = Q;
  result.offset = int32_t(last);
  result.cigar->add(Q, kCigarM);
  result.cigar->reverse();
  return true;
}

}  // namespace

void SWPairwiseAlignment::align(SWResult& result, const char* reference, int32_t refLen, const char* read,
                                int32_t readLen, const SWScoring* scoring, const char* alphabet,
                                int32_t alphabetSize) {
  // The marking subclass overrides align and calls alignImpl itself, so it does not take this
  // shortcut and its tie flags still come from a filled matrix.
  if (overhangStrategy == SOFTCLIP && !floorAtZero && !alphabet &&
      alignWholeOccurrence(result, reference, refLen, read, readLen, *scoring))
    return;
  alignImpl(result, reference, refLen, read, readLen, scoring, alphabet, alphabetSize, false);
}

void alignWithScalarProfile(SWPairwiseAlignment& a, SWResult& result, const char* reference, int32_t refLen,
                            const char* read, int32_t readLen, const SWScoring* scoring) {
  // Calling alignImpl directly also bypasses the search shortcut, so a matrix is filled even for a
  // read that occurs whole in the reference.
  a.alignImpl(result, reference, refLen, read, readLen, scoring, nullptr, 0, true);
}

// Runs one of two kernels. The first stores a move per cell and walks those moves; the second
// stores only scores and derives each move again during the walk. Both prefer diagonal, then
// insertion, then deletion on ties. Rows follow the reference and columns the read, so a
// horizontal gap is an insertion and a vertical one a deletion.
void SWPairwiseAlignment::alignImpl(SWResult& result, const char* reference, int32_t refLen, const char* read,
                                    int32_t readLen, const SWScoring* scoring, const char* alphabet,
                                    int32_t alphabetSize, bool scalarProfile, bool marked) {
  if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLen <= 0) throw std::runtime_error("strlen(read) == 0");
  const int32_t R = refLen, Q = readLen;
  const int32_t match = scoring->match, mismatch = scoring->mismatch;
  const int32_t open = scoring->gapOpen, ext = scoring->gapExtend;
  const OverhangStrategy strategy = overhangStrategy;
  // These strategies charge gaps along both borders. Under the others the borders stay 0, so a
  // path may start at any reference or read position for free.
  const bool gapEdges = strategy == GLOBAL || strategy == READGLOBAL;
  const bool zeroFloor = floorAtZero || strategy == LOCAL;

  // Counted once per matrix fill, even when the kept scratch is large enough and nothing is
  // allocated.
  ++swCounters.matrixAllocations;
  if (zeroFloor || alphabet || marked) {
    // Move kernels: score and move matrices for this call. The marked kernel
    // compares letters plainly, as the zero-floor one does.
    const bool plain = zeroFloor || marked;
    const int64_t C1 = int64_t(Q) + 1;
    std::vector<int32_t> H(size_t((int64_t(R) + 1) * C1), 0), M(H.size(), 0);
    // V and VL hold, per column, the best vertical gap reaching the current row and its length.
    // They roll from row to row, so only H and M need full matrices.
    std::vector<int32_t> V(size_t(C1), kNegInf), VL(size_t(C1), 0);
    std::vector<int32_t> table, readClass;
    int32_t classOf[256];
    if (!plain) {
      const int32_t n = std::max(alphabetSize, 0);
      // Letters outside the alphabet share the extra class n, whose table entries are all
      // mismatches, its own pairing included. With alphabet ACGT the table is 5 x 5 and N against
      // N scores as a mismatch.
      for (int32_t& c : classOf) c = n;
      for (int32_t k = 0; k < n; ++k) classOf[uint8_t(alphabet[k])] = k;
      table.assign(size_t(n + 1) * size_t(n + 1), mismatch);
      for (int32_t k = 0; k < n; ++k) table[size_t(k) * size_t(n + 1) + size_t(k)] = match;
      readClass.resize(size_t(Q));
      for (int32_t j = 0; j < Q; ++j) readClass[size_t(j)] = classOf[uint8_t(read[j])];
    }
    if (gapEdges) {
      for (int32_t j = 1; j <= Q; ++j) {
        // A border gap of j letters: with open -110 and extension -6, j = 3 gives -122. The move
        // -j crosses it in one hop.
        H[size_t(j)] = open + (j - 1) * ext;
        if (plain) M[size_t(j)] = -j;
      }
      for (int32_t i = 1; i <= R; ++i) {
        H[size_t(i * C1)] = open + (i - 1) * ext;
        if (plain) M[size_t(i * C1)] = i;
      }
    }
    const int32_t classes = std::max(alphabetSize, 0) + 1;
    for (int32_t i = 1; i <= R; ++i) {
      int32_t* h = &H[size_t(i * C1)];
      const int32_t* hp = &H[size_t((i - 1) * C1)];
      int32_t* m = &M[size_t(i * C1)];
      const char a = reference[i - 1];
      const int32_t* row = plain ? nullptr : &table[size_t(classOf[uint8_t(a)]) * size_t(classes)];
      int32_t Z = kNegInf, ZL = 0;
      for (int32_t j = 1; j <= Q; ++j) {
        const int32_t s = plain ? (a == read[j - 1] ? match : mismatch) : row[readClass[size_t(j - 1)]];
        const int32_t diag = hp[j - 1] + s;
        // The running gap is extended first and replaced only by a strictly better new one, so a
        // tie keeps the longer gap. The horizontal gap Z below follows the same rule.
        V[size_t(j)] += ext;
        if (hp[j] + open > V[size_t(j)]) {
          V[size_t(j)] = hp[j] + open;
          VL[size_t(j)] = 1;
        } else {
          ++VL[size_t(j)];
        }
        Z += ext;
        if (h[j - 1] + open > Z) {
          Z = h[j - 1] + open;
          ZL = 1;
        } else {
          ++ZL;
        }
        int32_t value, move;
        // The order of these tests is the tie rule: diagonal first, then insertion, then deletion.
        // Changing a >= to > would move gaps in the output.
        if (diag >= V[size_t(j)] && diag >= Z) {
          value = diag;
          // A diagonal that equals the better gap is stored as 2000 instead of 0, and a marked
          // insertion of 3 letters as -2003. The walk takes the mark off before using the length.
          move = marked && diag == (V[size_t(j)] > Z ? V[size_t(j)] : Z) ? 2000 : 0;
        } else if (Z >= V[size_t(j)]) {
          value = Z;
          move = marked ? -(ZL + 2000) : -ZL;
        } else {
          value = V[size_t(j)];
          move = VL[size_t(j)];
        }
        // Only the score is floored; the move is kept. The LOCAL walk stops at a zero cell, while
        // the other strategies walk on through zeros to a border.
        h[j] = zeroFloor && value < 0 ? 0 : value;
        m[j] = move;
      }
    }

    const EndCell end = findEnd(H.data(), C1, R, Q, strategy);
    result.score = end.best;
    result.refEnd = end.row;
    result.readEnd = end.column;
    Runs runs{result.cigar};
    const int32_t tail = Q - end.column;
    if (strategy == SOFTCLIP || strategy == LOCAL) runs.append(kCigarS, tail);
    else runs.length = tail;
    int32_t row = end.row, column = end.column;
    auto step = [&]() {
      int32_t v = M[size_t(row * C1 + column)];
      if (marked) {
        // Mark B (2000) is an alternative path, mark A (1000) a minor tie;
        // both are added away from zero.
        if (v > 0) {
          if (v >= 2000) result.altPath = true, v -= 2000;
          if (v >= 1000) result.minorTie = true, v -= 1000;
        } else if (v < 0) {
          if (v <= -2000) result.altPath = true, v += 2000;
          if (v <= -1000) result.minorTie = true, v += 1000;
        }
      }
      if (v > 0) {
        row -= v;
        runs.step(kCigarD, v);
      } else if (v < 0) {
        column += v;
        runs.step(kCigarI, -int64_t(v));
      } else {
        --row;
        --column;
        runs.step(kCigarM, 1);
      }
    };
    if (strategy == LOCAL) {
      while (true) {
        // Testing before the step means that an end cell scoring 0 yields clips only, without any
        // M.
        if (H[size_t(row * C1 + column)] == 0) break;
        step();
        if (row <= 0 || column <= 0) break;
      }
      runs.flush();
      runs.append(kCigarS, column);
      result.offset = row;
    } else {
      do step();
      while (row > 0 && column > 0);
      result.offset = finishPath(runs, strategy, row, column);
    }
    result.cigar->reverse();
    return;
  }

  // Profile kernel: H, E, F and five profile rows in the kept scratch.
  const int64_t W = (int64_t(Q) + 1 + 3) & ~int64_t(3);
  const int64_t rows = int64_t(R) + 1;
  // Three matrices and five profile rows, plus four cells of slack that the alignment of the base
  // address may use up.
  const int64_t need = W * (3 * rows + 5) + 4;
  // Keeps need + 512 within scratchSize, which is a 32-bit count.
  if (need > int64_t(INT32_MAX) - 512) throw std::bad_alloc();
  if (uint32_t(scratchSize) < uint64_t(need)) {
    // Old contents are not needed, as each call fills what it reads, so the block is freed before
    // the larger one is requested. Clearing the pointer and the size first leaves the object valid
    // for its destructor and for later calls if malloc fails.
    std::free(scratch);
    scratch = nullptr;
    scratchSize = 0;
    auto* block = static_cast<int32_t*>(std::malloc(size_t(need + 512) * sizeof(int32_t)));
    if (!block) throw std::bad_alloc();
    scratch = block;
    scratchSize = int32_t(need + 512);
  }
  int32_t* base = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t(15));
  int32_t* H = base;
  int32_t* E = H + rows * W;
  int32_t* F = E + rows * W;
  // Profile rows hold P[c - 1] at cell c, so the diagonal candidates of four
  // columns load aligned next to the row above.
  int32_t* prof = F + rows * W;
  static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
  const int32_t* rowOf[256];
  for (int k = 0; k < 5; ++k) {
    // Cell c scores read letter c - 1. For read ACG the row of C is 0, mismatch, match, mismatch;
    // cell 0 is a filler, because column 0 takes its score from the border.
    int32_t* p = prof + k * W;
    p[0] = 0;
    for (int64_t c = 1; c < W; ++c) p[c] = c - 1 < Q ? (read[c - 1] == kLetters[k] ? match : mismatch) : 0;
  }
  // Every byte value starts out on the N row, then the four bases get their own. A reference
  // letter of any other kind, lower case included, therefore scores like N.
  for (auto& r : rowOf) r = prof + 4 * W;
  for (int k = 0; k < 4; ++k) rowOf[uint8_t(kLetters[k])] = prof + k * W;

  for (int64_t c = 0; c < W; ++c) {
    H[c] = 0;
    // Row 0 has no vertical gap to extend, and this value also ends the walk's search for a
    // deletion's length. F needs no row 0, as it is read from row 1 on.
    E[c] = kNegInf;
  }
  for (int64_t i = 1; i < rows; ++i) H[i * W] = 0;
  if (gapEdges) {
    for (int32_t j = 1; j <= Q; ++j) H[j] = open + (j - 1) * ext;
    for (int32_t i = 1; i <= R; ++i) H[i * W] = open + (i - 1) * ext;
  }

  for (int64_t i = 1; i < rows; ++i) {
    const int32_t* hp = H + (i - 1) * W;
    const int32_t* ep = E + (i - 1) * W;
    int32_t* hc = H + i * W;
    int32_t* ec = E + i * W;
    int32_t* fc = F + i * W;
    const int32_t* p = rowOf[uint8_t(reference[i - 1])];
    const int32_t boundary = hc[0];
    // Scoring whose gap opening costs less than its extension, such as -1 against -4, takes this
    // scalar form too, whatever the caller asked for.
    if (scalarProfile || open > ext) {
      // This first pass uses only the row above, so its cells do not depend on each other.
      // Horizontal gaps follow in a second pass, as they need finished cells to their left.
      for (int64_t c = 0; c < W; ++c) {
        const int32_t e = std::max(ep[c] + ext, hp[c] + open);
        ec[c] = e;
        const int32_t d = c == 0 ? boundary : hp[c - 1] + p[c];
        hc[c] = std::max(e, d);
      }
      // The horizontal gap runs along the row: one column at a time.
      int32_t f = kNegInf;
      for (int64_t c = 0; c < W; ++c) {
        // F is stored before the current cell can open a gap, so F at c describes a gap ending in
        // c and begun further left.
        fc[c] = f;
        const int32_t h = std::max(hc[c], f);
        hc[c] = h;
        f = std::max(h + open, f + ext);
      }
      continue;
    }
    profileRowVector(hp, ep, hc, ec, fc, p, W, open, ext);
  }

  const EndCell end = findEnd(H, W, R, Q, strategy);
  result.score = end.best;
  result.refEnd = end.row;
  result.readEnd = end.column;
  Runs runs{result.cigar};
  const int32_t tail = Q - end.column;
  if (strategy == SOFTCLIP) runs.append(kCigarS, tail);
  else runs.length = tail;
  int64_t row = end.row, column = end.column;
  while (!(row == 0 && column == 0)) {
    // Reached only when the end cell itself lies in row 0, where findEnd has left the column at Q.
    // The whole read then becomes one insertion.
    if (row == 0) {
      runs.step(kCigarI, column);
      column = 0;
    } else if (column == 0) {
      runs.step(kCigarD, row);
      row = 0;
    } else {
      const int32_t h = H[row * W + column];
      const int32_t s = read[column - 1] == profileLetter(reference[row - 1]) ? match : mismatch;
      // No moves are stored, so each step is recovered by asking which candidate equals the cell's
      // score. The order of the tests is the tie rule and has to match the move kernel.
      if (h == H[(row - 1) * W + column - 1] + s) {
        runs.step(kCigarM, 1);
        --row;
        --column;
      } else if (h == F[row * W + column]) {
        // While the gap was already open L columns back, F there is higher by L extensions. With
        // open -260 and extension -11, a gap from a cell of 1000 reads 740, 729, 718; starting at
        // 718 the loop finds 729 and 740 and stops at L = 3. Ties again give the longer gap.
        int64_t L = 1;
        while (column - L >= 0 && F[row * W + column - L] == h - L * ext) ++L;
        runs.step(kCigarI, L);
        column -= L;
      } else {
        int64_t L = 1;
        while (row - L >= 0 && E[(row - L) * W + column] == h - L * ext) ++L;
        runs.step(kCigarD, L);
        row -= L;
      }
    }
    if (row < 1 || column < 1) break;
  }
  result.offset = finishPath(runs, strategy, int32_t(row), int32_t(column));
  result.cigar->reverse();
}

namespace {

// Puts `n` M in front of the CIGAR, joining a leading M.
void prependM(Cigar& cigar, int32_t n) {
  if (n <= 0) return;
  Cigar out;
  out.add(n, kCigarM);
  out.append(cigar);
  cigar = out;
}

// The indel that opens the CIGAR could move one letter left into a prefix
// of p letters.
bool leadingEdge(const Cigar& cigar, int32_t p, const char* reference, const char* read) {
  // Must run before prependM, while the first element is still the middle's own; afterwards it
  // would be M and the answer false. For prefix CAT and read CATATG against CATG, the insertion AT
  // has L = 2, and read[4] = T equals reference[2] = T, so it could shift left.
  if (p <= 0 || cigar.empty()) return false;
  const int32_t L = cigar.length(0);
  if (cigar.op(0) == kCigarI) return read[p - 1 + L] == reference[p - 1];
  if (cigar.op(0) == kCigarD) return read[p - 1] == reference[p - 1 + L];
  return false;
}

// The indel that closes the CIGAR could move one letter right into a suffix
// of h letters.
bool trailingEdge(const Cigar& cigar, int32_t h, const char* reference, int32_t R, const char* read, int32_t Q) {
  // Must run before the suffix M is added, since it looks at the last element. A prefix already
  // put in front does not disturb it.
  if (h <= 0 || cigar.empty()) return false;
  const int last = cigar.numCigarElements() - 1;
  const int32_t L = cigar.length(last);
  if (cigar.op(last) == kCigarI) return read[Q - 1 - h - L] == reference[R - 1 - h];
  if (cigar.op(last) == kCigarD) return read[Q - 1 - h] == reference[R - 1 - h - L];
  return false;
}

}  // namespace

void SWPairwiseAlignmentPrefix::align(SWResult& result, const char* reference, int32_t refLen, const char* read,
                                      int32_t readLen, const SWScoring* scoring, const char* alphabet,
                                      int32_t alphabetSize) {
  if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLen <= 0) throw std::runtime_error("strlen(read) == 0");
  const int32_t R = refLen, Q = readLen, n = std::min(R, Q);
  Cigar& cigar = *result.cigar;
  // Aligns the full sequences without trimming, for input that cannot be trimmed and for the redo
  // at the end.
  auto plain = [&] {
    SWPairwiseAlignment aligner(mode == LOCAL, mode);
    aligner.align(result, reference, R, read, Q, scoring, alphabet, alphabetSize);
  };
  const bool alterPath = alterPathA || alterPathB || alterPathC;
  // The middle and the prefix-only rest are aligned by the marked kernel
  // when any alternative-path flag asks for it.
  auto inner = [&](OverhangStrategy strategy, const char* ref, int32_t r, const char* rd, int32_t q) {
    if (alterPath) {
      SWPairwiseAlignmentWithAlterPath aligner(false, strategy);
      aligner.align(result, ref, r, rd, q, scoring, alphabet, alphabetSize);
    } else {
      SWPairwiseAlignment aligner(false, strategy);
      aligner.align(result, ref, r, rd, q, scoring, alphabet, alphabetSize);
    }
  };
  const size_t padLen = sizeof(kPaddingString) - 1;
  // The length test comes first, so memcmp does not read past a reference shorter than the
  // padding.
  const bool padded = size_t(R) >= padLen && std::memcmp(reference, kPaddingString, padLen) == 0;
  const bool suffixAllowed = mode == GLOBAL || (mode != READGLOBAL && padded);
  // Wrapped in a lambda called on the spot, so that each early return leaves only the trimming and
  // still reaches the redo test below.
  [&] {
    if (mode != GLOBAL && mode != READGLOBAL && !padded) return plain();
    int32_t i = 0;
    while (i < n && reference[i] == read[i]) ++i;
    if (i == Q) {
      cigar.add(Q, kCigarM);
      result.offset = 0;
      return;
    }
    // The reference is used up inside the read, so the rest is one insertion and no matrix is
    // needed: R = 3 and Q = 5 give 3M2I.
    if (i == R) {
      cigar.add(Q - R, kCigarI);
      result.edgeIndel = leadingEdge(cigar, R, reference, read);
      prependM(cigar, R);
      result.offset = 0;
      return;
    }
    if (limitPrefix) {
      // Shortens the prefix by the length difference, which leaves that many equal letters in the
      // middle for a gap to be placed among. With R = 100, Q = 97 and 40 equal letters, 37 are
      // trimmed; a prefix no longer than the difference is not trimmed at all.
      const int32_t d = R > Q ? R - Q : Q - R;
      if (d >= i) return plain();
      i -= d;
      if (i == 0) return plain();
    }
    if (suffixAllowed && n > 0 && read[Q - 1] == reference[R - 1]) {
      int32_t h = 0;
      while (h < n && read[Q - 1 - h] == reference[R - 1 - h]) ++h;
      // Prefix and suffix may overlap in a repeat, and the suffix has priority. For reference GAAT
      // and read GAT, i = 2 and h = 2, so p is cut to 1 and the result is 1M1D2M.
      const int32_t p = std::min(i, n - h);
      const bool refCovered = R - p == h, readCovered = Q - p == h;
      // One sequence is used up by prefix and suffix, so what remains of the other is a single
      // gap.
      if (refCovered || readCovered) {
        if (refCovered) cigar.add(Q - p - h, kCigarI);
        else cigar.add(R - p - h, kCigarD);
        const bool lead = leadingEdge(cigar, p, reference, read);
        prependM(cigar, p);
        const bool trail = trailingEdge(cigar, h, reference, R, read, Q);
        if (h > 0) cigar.add(h, kCigarM);
        result.edgeIndel = lead || trail;
        result.offset = 0;
        return;
      }
      // Past the covered cases both middles hold at least one letter, so the inner aligner does
      // not throw for an empty sequence. GLOBAL ties the middle to both trimmed ends.
      inner(GLOBAL, reference + p, R - p - h, read + p, Q - p - h);
      const bool lead = leadingEdge(cigar, p, reference, read);
      prependM(cigar, p);
      const bool trail = trailingEdge(cigar, h, reference, R, read, Q);
      if (h > 0) cigar.add(h, kCigarM);
      result.edgeIndel = lead || trail;
      result.offset = 0;
      // The inner score covers the middle only, so the trimmed letters are added as matches.
      // refEnd and readEnd are not shifted and stay relative to the middle.
      result.score += (p + h) * scoring->match;
      return;
    }
    // Here only the prefix is trimmed. READGLOBAL charges gaps along its borders, so the rest
    // stays attached to the prefix and the offset is 0.
    inner(READGLOBAL, reference + i, R - i, read + i, Q - i);
    result.offset = 0;
    result.edgeIndel = leadingEdge(cigar, i, reference, read);
    prependM(cigar, i);
    result.score += i * scoring->match;
  }();
  if (redoIfFlagged && (result.minorTie || result.altPath || result.edgeIndel)) {
    // The CIGAR has to be empty again, because the traceback appends to it and then reverses it
    // whole. The flags are cleared as the plain aligner does not reset them.
    cigar.clear();
    result.offset = kSWResultStart.offset;
    result.score = kSWResultStart.score;
    result.refEnd = kSWResultStart.refEnd;
    result.readEnd = kSWResultStart.readEnd;
    result.kernelFlag = result.minorTie = result.altPath = result.edgeIndel = false;
    plain();
  }
}

namespace {

// The shared-row aligner's matrices and sequences for one call.
struct SharedRows {
  const SharedRowBuffers& buf;
  const char* ref;
  const char* read;
  int32_t R, Q;
  // Row width, refLen + 1. Rows follow the read here, the other way round from alignImpl, so a
  // deletion moves along a row and an insertion along a column.
  int64_t w;
  int32_t match, mismatch, open, ext;

  int32_t s(char a, char b) const { return a == b ? match : mismatch; }
  int64_t at(int64_t row, int64_t column) const { return row * w + column; }

  void forwardRows(int32_t from, int32_t to) {
    // Each row is computed from the one before it, so row from - 1 must already be valid for this
    // read. An empty range does nothing.
    for (int32_t i = from; i <= to; ++i) {
      ++swCounters.filledRows;
      forwardRowVector({buf.H + at(i - 1, 0), buf.VP + at(i - 1, 0), buf.VL + at(i - 1, 0), buf.H + at(i, 0),
                        buf.VP + at(i, 0), buf.VL + at(i, 0), buf.M + at(i, 0), ref, R, read[i - 1], match,
                        mismatch, open, ext});
    }
  }

  // Rows from the ends of both sequences: row r holds the last r read
  // letters, column j the last j reference letters, with the tie codes.
  void backwardRows(int32_t from, int32_t to) {
    for (int32_t r = from; r <= to; ++r) {
      ++swCounters.filledRows;
      backwardRowVector({buf.backH + at(r - 1, 0), buf.backVP + at(r - 1, 0), buf.backVL + at(r - 1, 0),
                         buf.backH + at(r, 0), buf.backVP + at(r, 0), buf.backVL + at(r, 0), buf.backM + at(r, 0),
                         buf.backT + at(r, 0), ref, R, read[Q - r], match, mismatch, open, ext});
    }
  }

  // A candidate path step into cell (row, column) of the suffix part. The
  // first two candidate lists hold each column's lowest and highest marked
  // row, so the rebuild visits only the rows near the best paths.
  void merge(int32_t row, int32_t column, int32_t move, int32_t score) {
    const int64_t cell = at(row, column);
    uint8_t& mark = buf.joinMarks[cell];
    int32_t& w = buf.joinMoves[cell];
    int32_t& t = buf.joinScores[cell];
    // A higher score wins. On a tie a diagonal replaces anything, an insertion replaces a deletion
    // or a one-letter insertion if it is longer itself, and a deletion replaces only a one-letter
    // deletion if longer. So at equal scores -3 replaces -1 but not -2, and neither replaces 0.
    bool take = !mark || t < score;
    if (mark && t == score) {
      if (move == 0) take = true;
      else if (move < 0) take = w > 0 || (w == -1 && move < -1);
      else take = w == 1 && move > 1;
    }
    if (!take) return;
    w = move;
    t = score;
    mark = 1;
    buf.candidates[0][column] = std::min(buf.candidates[0][column], row);
    buf.candidates[1][column] = std::max(buf.candidates[1][column], row);
  }
};

// Walks back from (row, column) over the join moves below `split` and the
// forward moves above it, then closes the CIGAR.
void walkShared(SWResult& result, const SharedRows& sr, int32_t row, int32_t column, int32_t split, int32_t score) {
  Runs runs{result.cigar};
  runs.append(kCigarS, sr.Q - row);
  while (row > 0 && column > 0) {
    // A move taken below the split may jump over it: with split 50, an insertion of 4 at row 52
    // lands in row 48, and the walk goes on with the forward moves. forwardWalk passes Q as the
    // split and so uses forward moves only.
    const int32_t v = row > split ? sr.buf.joinMoves[sr.at(row, column)] : sr.buf.M[sr.at(row, column)];
    if (v > 0) {
      column -= v;
      runs.step(kCigarD, v);
    } else if (v < 0) {
      row += v;
      runs.step(kCigarI, -int64_t(v));
    } else {
      --row;
      --column;
      runs.step(kCigarM, 1);
    }
  }
  runs.flush();
  runs.append(kCigarS, row);
  result.offset = column;
  result.score = score;
  result.cigar->reverse();
}

// End cell of a fully filled forward matrix and its walk.
void forwardWalk(SWResult& result, const SharedRows& sr) {
  const int32_t R = sr.R, Q = sr.Q;
  const int32_t* H = sr.buf.H;
  // The same choice as findEnd makes for SOFTCLIP with the axes swapped, but without the border
  // cells: the largest reference end wins ties, then the reference's last column must be nearer
  // the diagonal.
  int32_t best = INT32_MIN, row = Q, column = 1;
  for (int32_t k = 1; k <= R; ++k)
    if (H[sr.at(Q, k)] >= best) best = H[sr.at(Q, k)], column = k;
  for (int32_t i = 1; i <= Q; ++i) {
    const int32_t v = H[sr.at(i, R)];
    if (v > best || (v == best && absDiff(R, i) < absDiff(column, row))) best = v, row = i, column = R;
  }
  walkShared(result, sr, row, column, Q, best);
}

}  // namespace

// Combines forward scores of the first c read letters with backward scores of the last e - 1, over
// the one letter between them. With Q = 300, c = 120 and e = 180 that is 120 + 1 + 179. Only
// best-scoring paths are then rebuilt below the split, which avoids filling those rows forward.
void SWPairwiseAlignment::alignWithSharedRows(SWResult& result, const char* reference, int32_t refLen,
                                              const char* read, int32_t readLen, const SWScoring* scoring,
                                              const SharedRowBuffers& buf, int32_t b, int32_t c, int32_t d,
                                              int32_t e) {
  if (overhangStrategy != SOFTCLIP)
    throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
  SharedRows sr{buf, reference, read, refLen, readLen, int64_t(refLen) + 1,
                scoring->match, scoring->mismatch, scoring->gapOpen, scoring->gapExtend};
  const int32_t R = refLen, Q = readLen;
  result.cigar->reserve(5);
  if (b < c) sr.forwardRows(std::max(b, 0) + 1, c);
  if (e <= 2) {
    // Rows up to b are still valid even when b lies beyond c, so filling starts after the larger
    // of the two.
    if (c < Q) sr.forwardRows(std::max(b, c) + 1, Q);
    return forwardWalk(result, sr);
  }
  if (d < e) sr.backwardRows(std::max(d, 1), e - 1);
  const int32_t* H = buf.H;
  const int32_t* VP = buf.VP;
  const int32_t* VL = buf.VL;
  const int32_t* bH = buf.backH;
  const int32_t* bVP = buf.backVP;
  const int32_t open = sr.open, ext = sr.ext;
  const char x = read[c];
  // Totals over the split letter at every reference split.
  int32_t* total = buf.joinScores + sr.at(c, 0);
  int32_t joinBest = INT32_MIN;
  // A path that uses the split letter either aligns it to reference[k] or has it in an insertion,
  // as deletions consume no read letter. Two totals per k are therefore enough.
  for (int32_t k = 1; k <= R - 1; ++k) {
    const int32_t hc = H[sr.at(c, k)];
    const int32_t diagTotal = hc + sr.s(x, reference[k]) + bH[sr.at(e - 1, R - k - 1)];
    const int32_t q = std::max(VP[sr.at(c, k)] + ext, hc + open);
    // An insertion that continues into the backward part has paid its opening on both sides, so
    // one opening is exchanged for an extension: with open -260 and extension -11 the correction
    // is +249.
    const int32_t insTotal = q + std::max(bH[sr.at(e - 1, R - k)], bVP[sr.at(e - 1, R - k)] + ext - open);
    total[k] = std::max(diagTotal, insTotal);
    joinBest = std::max(joinBest, total[k]);
  }
  // The best end in the forward rows (reference end).
  int32_t fwdBest = INT32_MIN, fwdRow = 0;
  for (int32_t i = 1; i <= c; ++i) {
    const int32_t v = H[sr.at(i, R)];
    if (v > fwdBest || (v == fwdBest && absDiff(R, i) < absDiff(R, fwdRow))) fwdBest = v, fwdRow = i;
  }
  // Strictly less: on a tie the suffix part is rebuilt and the end-cell rules below decide between
  // the two.
  if (joinBest < fwdBest) return walkShared(result, sr, fwdRow, R, c, fwdBest);

  // Rebuild the suffix part in forward direction along the best paths.
  for (int32_t k = 0; k <= R; ++k) {
    // An inverted range marks the column as empty, so the row loop skips it until merge has
    // widened it.
    buf.candidates[0][k] = INT32_MAX;
    buf.candidates[1][k] = -1;
  }
  // Columns go left to right and rows downwards. Each step leads to a later row or column, so a
  // cell has received all its candidates before it is expanded.
  for (int32_t k = 1; k <= R - 1; ++k) {
    if (total[k] == joinBest) {
      const int32_t hc = H[sr.at(c, k)];
      const int32_t diagTotal = hc + sr.s(x, reference[k]) + bH[sr.at(e - 1, R - k - 1)];
      const int32_t q = std::max(VP[sr.at(c, k)] + ext, hc + open);
      const int32_t backOpen = bH[sr.at(e - 1, R - k)], backExt = bVP[sr.at(e - 1, R - k)] + ext - open;
      const int32_t insTotal = q + std::max(backOpen, backExt);
      if (diagTotal >= insTotal) sr.merge(c + 1, k + 1, 0, hc + sr.s(x, reference[k]));
      if (insTotal >= diagTotal) {
        // Letters of the insertion up to and including the split letter. A tie between opening and
        // extending keeps the longer gap, as in the forward fill.
        const int32_t base = hc + open > VP[sr.at(c, k)] + ext ? 1 : VL[sr.at(c, k)] + 1;
        if (backOpen >= backExt) sr.merge(c + 1, k, -base, q);
        if (backExt >= backOpen) {
          const int32_t a = buf.backVL[sr.at(e - 1, R - k)];
          for (int32_t j = 1; j <= a - 1; ++j)
            if (buf.backT[sr.at(e - j, R - k)] & 256) sr.merge(c + 1 + j, k, -(base + j), q + j * ext);
          // The joined gap is one move. With base = 2 and a = 3 it is stored as -5 at row c + 4
          // and leads back to row c - 1, above the split.
          sr.merge(c + 1 + a, k, -(base + a), q + a * ext);
        }
      }
    }
    // Insertions mark later rows of this column: the upper bound is read anew.
    for (int32_t r = std::max(c + 1, buf.candidates[0][k]); r <= std::min(Q - 1, buf.candidates[1][k]); ++r) {
      const int64_t cell = sr.at(r, k);
      if (!buf.joinMarks[cell]) continue;
      // Marks are cleared as they are read, here and in the end-cell scans. A leftover mark would
      // make merge in a later call compare against an old score.
      buf.joinMarks[cell] = 0;
      const int32_t m = buf.joinScores[cell], w = buf.joinMoves[cell];
      // The backward cell for the same point holds what is still to be aligned after r read and k
      // reference letters, so its move tells how a best path goes on.
      const int64_t bc = sr.at(Q - r, R - k);
      const int32_t v = buf.backM[bc], t = buf.backT[bc] & 7;
      if (v >= 1) {
        // A deletion entered from a deletion costs an extension instead of a new opening. The two
        // moves stay separate here and are joined into one D run by Runs::step.
        const int32_t g = w < 1 ? open : ext;
        for (int32_t j = 1; j <= v - 1; ++j)
          if (buf.backT[sr.at(Q - r, R - k - j + 1)] & 16) sr.merge(r, k + j, j, m + g + (j - 1) * ext);
        sr.merge(r, k + v, v, m + g + (v - 1) * ext);
      }
      if (v < 0 || t == 2 || t == 3 || t == 4) {
        const int32_t a = v < 0 ? -v : buf.backVL[bc];
        const int32_t g = w < 0 ? ext : open;
        for (int32_t j = 1; j <= a - 1; ++j)
          if (buf.backT[sr.at(Q - r - j + 1, R - k)] & 256) sr.merge(r + j, k, -j, m + g + (j - 1) * ext);
        sr.merge(r + a, k, -a, m + g + (a - 1) * ext);
      }
      // More than one way out of a cell can be followed: with v = 0 and t = 3 both the insertion
      // above and this diagonal are merged, and merge settles ties where paths meet again.
      if (v == 0 || t == 1 || t == 3 || t == 4) sr.merge(r + 1, k + 1, 0, m + sr.s(read[r], reference[k]));
    }
  }
  // End cell: the read's end in the suffix part, the forward candidate, then
  // the reference's end in the suffix part.
  int32_t best = INT32_MIN, row = 0, column = 0;
  for (int32_t k = 1; k <= R; ++k) {
    const int64_t cell = sr.at(Q, k);
    if (!buf.joinMarks[cell]) continue;
    buf.joinMarks[cell] = 0;
    // The >= keeps the largest reference end among equal scores, as forwardWalk does.
    if (buf.joinScores[cell] >= best) best = buf.joinScores[cell], row = Q, column = k;
  }
  if (row == 0 || fwdBest > best || (fwdBest == best && absDiff(R, fwdRow) < absDiff(column, Q)))
    best = fwdBest, row = fwdRow, column = R;
  // The cell (Q, R) was handled and unmarked by the scan of row Q, so it is not considered twice.
  for (int32_t i = c + 1; i <= Q; ++i) {
    const int64_t cell = sr.at(i, R);
    if (!buf.joinMarks[cell]) continue;
    buf.joinMarks[cell] = 0;
    const int32_t v = buf.joinScores[cell];
    if (v > best || (v == best && absDiff(R, i) < absDiff(column, row))) best = v, row = i, column = R;
  }
  if (row == 0) {
    // No path crossed the split letter: fill the rest forward instead.
    sr.forwardRows(c + 1, Q);
    return forwardWalk(result, sr);
  }
  walkShared(result, sr, row, column, c, best);
}

}  // namespace SMITHWATERMAN
