/*
 * Tallies how often read bases were observed and how much mismatch, insertion and deletion error
 * they carry, split by row, quality, context and cycle. countReads drives it: summarizeRead turns
 * each alignment into elements cut to the fragment, leading and trailing pieces are trimmed, and
 * countRead marks raw errors. Only a read with at least one mark goes through the probabilistic
 * realignment in baqGlocal, whose doubtful stretches make spreadErrors share errors between
 * neighbours. addToCells then books the result. Work buffers live in the table's scratch and are
 * overwritten for each read, so the steps must run in this order.
 */
#include "algo/qcal/qcal_count.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/bam/merged_header.h"

using namespace qcal_detail;

namespace {
// Sets both the reference margin in summarizeRead and the contig-end test in countRead, which have
// to agree. baqGlocal takes its band from model.bandWidth instead, so changing this value does not
// change the band setting.
constexpr int kHalfBand = 3;  // band width / 2 of the alignment model around a read
}

// ---------------------------------------------------------------------------
// Read summary
// ---------------------------------------------------------------------------

int summarizeRead(const AlignQualBase& table, const Read& read, uint32_t contigLength, QCalReadSummary& s,
                  std::vector<int32_t>* kinds, std::vector<int32_t>* lens) {
  // Walks the alignment blocks inside the usable window and emits one element per block, plus soft
  // clips and gaps found from what the blocks leave uncovered. The lists are optional, but kinds
  // and lens must be both given or both null, since only kinds is tested.
  s = QCalReadSummary();
  int32_t lastKind = 0, lastLen = 0, firstKind = 0, firstLen = 0;
  auto emit = [&](int32_t kind, int32_t len) {
    if (kinds) {
      kinds->push_back(kind);
      lens->push_back(len);
    }
    if (s.elements == 0) {
      firstKind = kind;
      firstLen = len;
    }
    lastKind = kind;
    lastLen = len;
    s.elements++;
  };
  if (kinds) {
    kinds->clear();
    lens->clear();
  }
  int64_t wb = read.pos, we = read.end;
  // Past the fragment a read shows adapter, not genome.
  const uint16_t f = read.flag;
  // Only a mapped pair on opposite strands has a fragment end to cut at. A forward read at 1000 to
  // 1100 with isize 80 is cut on the right at 1080; a reverse read over the same range with its
  // mate at 1020 is cut on the left at 1020.
  if (read.isize != 0 && (f & BAM_FPAIRED) && !(f & BAM_FUNMAP) && !(f & BAM_FMUNMAP) &&
      bool(f & BAM_FREVERSE) != bool(f & BAM_FMREVERSE)) {
    const int64_t isize = read.isize;
    if (!(f & BAM_FREVERSE)) {
      if (int64_t(read.pos) <= int64_t(read.mpos) + isize) we = std::min<int64_t>(we, int64_t(read.pos) + std::llabs(isize));
    } else if (int64_t(read.mpos) + 1 < int64_t(read.end)) {
      wb = std::max<int64_t>(wb, read.mpos);
    }
  }
  s.usableStart = s.usableEnd = read.pos;
  s.usableLen = read.len;
  int32_t consumed = 0;
  if (we > wb) {
    CigarBlock blk;
    read.initBlocks(blk, Locus(wb), Locus(we), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    bool first = true;
    int32_t prevEnd = 0;
    while (read.nextBlock(blk)) {
      const int32_t kind = blk.kind == CIGAR_KIND_MATCH ? QCAL_MATCH : blk.kind == CIGAR_KIND_INS ? QCAL_INS : QCAL_DEL;
      // An insertion covers no reference, so its length has to come from the read side; matches
      // and deletions are measured on the reference.
      const int32_t len = kind == QCAL_INS ? blk.readEnd - blk.readBegin : blk.refEnd - blk.refBegin;
      if (first) {
        s.usableStart = uint32_t(blk.refBegin);
        if (blk.readBegin != 0) {
          // Unused leading bases have two causes. If the first block starts after read.pos, the
          // window cut them off, so they leave usableLen without an element; otherwise they are a
          // soft clip and become one.
          if (uint32_t(blk.refBegin) > read.pos) {
            s.leadingClipped = blk.readBegin;
            s.usableLen -= blk.readBegin;
          } else {
            emit(QCAL_SOFT, blk.readBegin);
            s.startsSoftClip = true;
          }
          s.leadingClip = true;
        }
        // Counting the skipped leading bases as consumed leaves only trailing bases in the
        // remainder taken after the loop.
        consumed = blk.readBegin;
        first = false;
      } else if (blk.refBegin > prevEnd) {
        // Only match, insertion and deletion blocks are requested, so other skipped reference
        // shows up as a jump: a block ending at 1050 followed by one starting at 1250 gives a gap
        // of 200.
        s.gap = true;
        emit(QCAL_GAP, blk.refBegin - prevEnd);
      }
      emit(kind, len);
      s.usableEnd = uint32_t(blk.refEnd);
      prevEnd = blk.refEnd;
      if (kind != QCAL_DEL) consumed += blk.readEnd - blk.readBegin;
    }
  }
  if (s.elements == 0) {
    s.usableLen = 0;
    return 0;
  }
  const int32_t r = read.len - consumed;
  if (r != 0) {
    // Bases left over before the read's own end were cut by the window; at the read's end they are
    // a soft clip. A deletion left last by the cut has no base after it, so it is removed and
    // usableEnd moves back over it.
    if (s.usableEnd < read.end) {
      s.usableLen -= r;
      if (lastKind == QCAL_DEL || lastKind == QCAL_GAP) {
        s.usableEnd -= uint32_t(lastLen);
        s.elements--;
        if (kinds) {
          kinds->pop_back();
          lens->pop_back();
        }
        lastKind = 0;
      }
    } else {
      emit(QCAL_SOFT, r);
    }
    s.trailingClip = true;
  }
  // An unclipped insertion at either end may really belong to the flanking reference, so the
  // window grows by its length. With usableStart 1000 and a leading insertion of 2, w0 becomes
  // 1000 - 3 - 2 = 995.
  const int64_t x = (!s.leadingClip && firstKind == QCAL_INS) ? firstLen : 0;
  const int64_t y = (!s.trailingClip && lastKind == QCAL_INS) ? lastLen : 0;
  s.w0 = uint32_t(std::max<int64_t>(0, int64_t(s.usableStart) - kHalfBand - x));
  s.w1 = uint32_t(std::min<int64_t>(contigLength, int64_t(s.usableEnd) + kHalfBand + y));
  (void)table;
  return s.elements;
}

// ---------------------------------------------------------------------------
// The alignment model
// ---------------------------------------------------------------------------

void baqGlocal(const AlignQualBase::BaqModel& model, const uint8_t* ref, int lr, const uint8_t* query,
               const uint8_t* qual, int lq, int32_t* state, uint8_t* q, std::vector<double>& buffer) {
  // Banded forward-backward over match, insertion and deletion states. For each query base it
  // reports the most probable state and a Phred-like confidence in it. The forward row sums in S
  // also scale the backward pass, so the forward pass must finish first.
  const double d = model.gapOpen, e = model.gapExtend;
  int bw = std::min(model.bandWidth, std::max(lr, lq));
  // The band must be at least as wide as the length difference, or the far corner of the matrix
  // would lie outside it: 100 query bases against 106 reference positions need 6 or more.
  bw = std::max(bw, std::abs(lr - lq));
  // A band row holds 2 bw + 1 reference positions and a zero cell on either
  // side; the cell of (i, k) is column k - i + bw + 1, so the diagonal
  // neighbour (i-1, k-1) has the same column one row up.
  const int W = 2 * bw + 3;
  const double sM = 1.0 / (2 * lq + 2), sI = sM;
  const double m00 = (1 - 2 * d) * (1 - sM), m01 = d * (1 - sM), m02 = m01;
  const double m10 = (1 - e) * (1 - sI), m11 = e * (1 - sI);
  const double m20 = 1 - e, m22 = e;
  const double bM = (1 - d) / lr, bI = d / lr;
  const double EI = 0.25;
  const size_t rowSize = size_t(W) * 3;
  const size_t rowsN = size_t(lq) + 2;
  // Zeroing everything is required, not just tidy: the recurrences read the border cells beside
  // the band and cells outside lo..hi, and rely on finding 0 there.
  buffer.assign(rowSize * rowsN * 2 + rowsN, 0.0);
  double* F = buffer.data();
  double* B = F + rowSize * rowsN;
  double* S = B + rowSize * rowsN;
  auto rowOf = [&](double* M, int i) { return M + size_t(i) * rowSize; };
  auto colOf = [&](int i, int k) { return size_t(k - i + bw + 1) * 3; };
  auto lo = [&](int i) { return std::max(1, i - bw); };
  auto hi = [&](int i) { return std::min(lr, i + bw); };
  // Match emission of query base i (1-based) against reference code rb.
  struct Emit {
    uint8_t qb;
    double same, other;
    double operator()(uint8_t rb) const { return (qb > 3 || rb > 3) ? 1.0 : qb == rb ? same : other; }
  };
  auto emitOf = [&](int i) {
    const int qq = std::min<int>(qual[i - 1], 93);
    return Emit{query[i - 1], model.emission[qq][0], model.emission[qq][1]};
  };

  // Forward, each row scaled by its sum.
  for (int i = 1; i <= lq; i++) {
    const Emit em = emitOf(i);
    const int k0 = lo(i), k1 = hi(i);
    double* row = rowOf(F, i);
    const double* up = rowOf(F, i - 1);
    double sum = 0;
    for (int k = k0; k <= k1; k++) {
      const size_t u = colOf(i, k);
      double* c = row + u;
      if (i == 1) {
        c[0] = em(ref[k - 1]) * bM;
        c[1] = EI * bI;
        c[2] = 0;
      } else {
        // Moving up one row shifts a fixed reference position one column right, because columns
        // count from the diagonal. Hence the plain offset for the diagonal neighbour and +3
        // doubles for the one directly above.
        const double* diag = up + u;
        const double* above = up + u + 3;
        const double* left = c - 3;
        c[0] = em(ref[k - 1]) * (m00 * diag[0] + m10 * diag[1] + m20 * diag[2]);
        c[1] = EI * (m01 * above[0] + m11 * above[1]);
        c[2] = m02 * left[0] + m22 * left[2];
      }
      sum += c[0] + c[1] + c[2];
    }
    S[i] = sum;
    // Scaling keeps long reads from underflowing. A row with no probability gets factor 0 rather
    // than a division by zero, and its bases later fall back to quality 4.
    const double inv = sum > 0 ? 1.0 / sum : 0.0;
    for (double *c = row + colOf(i, k0), *end = row + colOf(i, k1) + 3; c < end; c++) *c *= inv;
  }
  double end = 0;
  for (int k = lo(lq); k <= hi(lq); k++) {
    const double* c = rowOf(F, lq) + colOf(lq, k);
    end += c[0] * sM + c[1] * sI;
  }
  S[lq + 1] = end;

  // Backward, scaled by the forward row sums.
  {
    const double v = (S[lq] > 0 && end > 0) ? 1.0 / S[lq] / end : 0.0;
    for (int k = lo(lq); k <= hi(lq); k++) {
      double* c = rowOf(B, lq) + colOf(lq, k);
      c[0] = sM * v;
      c[1] = sI * v;
      c[2] = 0;
    }
  }
  for (int i = lq - 1; i >= 1; i--) {
    const Emit em = emitOf(i + 1);
    const int k0 = lo(i), k1 = hi(i);
    double* row = rowOf(B, i);
    const double* down = rowOf(B, i + 1);
    for (int k = k1; k >= k0; k--) {
      const size_t u = colOf(i, k);
      double* c = row + u;
      const double* diag = down + u;        // (i+1, k+1)
      const double* below = down + u - 3;   // (i+1, k)
      const double* right = c + 3;
      // The bound on k + 1 keeps ref[k] inside the reference in the last column, where no diagonal
      // step is left.
      const double y = k + 1 <= lr ? diag[0] * em(ref[k]) : 0.0;
      const double ins = EI * below[1];
      c[0] = m00 * y + m01 * ins + m02 * right[2];
      c[1] = m10 * y + m11 * ins;
      c[2] = m20 * y + m22 * right[2];
    }
    // Scaled once the row is complete: the deletion chain reads its right
    // neighbour in the same row.
    const double inv = S[i] > 0 ? 1.0 / S[i] : 0.0;
    for (double *c = row + colOf(i, k0), *e2 = row + colOf(i, k1) + 3; c < e2; c++) *c *= inv;
  }

  // Posterior of the best state per query base.
  for (int i = 1; i <= lq; i++) {
    double best = 0, total = 0;
    int32_t bestState = -1;
    const double* fr = rowOf(F, i);
    const double* br = rowOf(B, i);
    for (int k = lo(i); k <= hi(i); k++) {
      const size_t u = colOf(i, k);
      const double zm = fr[u] * br[u], zi = fr[u + 1] * br[u + 1];
      // The state packs the zero-based window position above two kind bits: column k = 8 gives 28
      // as a match and 29 as an insertion. Deletions consume no query base, so they are not
      // candidates. The strict comparison keeps the earlier candidate on a tie.
      if (zm > best) best = zm, bestState = (k - 1) << 2;
      total += zm;
      if (zi > best) best = zi, bestState = ((k - 1) << 2) | 1;
      total += zi;
    }
    state[i - 1] = bestState;
    int Q = 4;
    if (total > 0 && bestState >= 0) {
      // 4.343 is 10 / ln 10, and 0.499 rounds to nearest. A share of 0.99 gives about 20.5, so Q
      // is 20. A share of exactly 1 makes the logarithm infinite, which the negated comparison
      // below turns into 99.
      const double dq = -4.343 * std::log(1.0 - best / total) + 0.499;
      Q = !(dq < 101.0) ? 99 : int(dq);
      if (Q > 100) Q = 99;
      if (Q < 4) Q = 4;
    }
    q[i - 1] = uint8_t(Q);
  }
}

// Copies the errors, then replaces each run of uncertain bases, widened by one base on either side
// within the read, with the run's average. Errors {0,0,1,0,0,0} with bases 2 and 3 uncertain
// average over 1 to 4 and give {0,.25,.25,.25,.25,0}.
void spreadErrors(const uint8_t* uncertain, int len, const int32_t* errors, double* frac) {
  for (int i = 0; i < len; i++) frac[i] = errors[i];
  int i = 0;
  while (i < len) {
    if (!uncertain[i]) {
      i++;
      continue;
    }
    const int s = i;
    while (i < len && uncertain[i]) i++;
    const int from = std::max(0, s - 1);
    // After the scan i is already the first certain base past the run, so it serves as the right
    // flank; a run reaching the read's end has none.
    const int to = i < len ? i : len - 1;
    double sum = 0;
    for (int j = from; j <= to; j++) sum += errors[j];
    const double avg = sum / double(to - from + 1);
    for (int j = from; j <= to; j++) frac[j] = avg;
  }
}

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------

int markErrors(const uint8_t* refWin, int winLen, int alignedStart, const int32_t* kinds, const int32_t* lens, int n,
               const char* bases, int L, bool reverse, int32_t* err[kQCalEvents]) {
  // Walks the elements with a read offset w and a window offset v, setting flags in err[0] for
  // mismatches, err[1] for insertions and err[2] for deletions. The arrays must come in zeroed, as
  // only ones are written.
  const Constants& c = constants();
  int w = 0, nErr = 0;
  int64_t v = alignedStart;
  for (int j = 0; j < n; j++) {
    const int32_t k = kinds[j], l = lens[j];
    if (k == QCAL_MATCH) {
      for (int m = 0; m < l && w + m < L; m++) {
        const int64_t rv = v + m;
        // Positions outside the window take code 4, the same code that marks an uncallable read
        // base, so any other read base there counts as a mismatch.
        const uint8_t rb = rv >= 0 && rv < winLen ? refWin[rv] : 4;
        if (c.baseCode[uint8_t(bases[w + m])] != rb) {
          err[0][w + m] = 1;
          nErr++;
        }
      }
      w += l;
      v += l;
    } else if (k == QCAL_INS) {
      // The base next to the inserted ones in sequencing order.
      const int at = reverse ? w + l : w - 1;
      // For 5M2I3M the mark lands on base 4 of a forward read and base 7 of a reverse one. An
      // insertion at the edge with no such neighbour is not marked.
      if (at >= 0 && at < L) err[1][at] = 1, nErr++;
      w += l;
    } else if (k == QCAL_DEL) {
      const int at = reverse ? w : w - 1;
      // For 5M2D3M the mark lands on base 4 forward and base 5 reverse.
      if (j != 0 && at >= 0 && at < L) err[2][at] = 1, nErr++;
      v += l;
    } else if (k == QCAL_SOFT) {
      w += l;
    } else {
      std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", k);
    }
  }
  return nErr;
}

namespace {

// Read offset of reference offset t (relative to the first aligned base);
// `len` when t lies past the elements.
int mapRefToRead(const int32_t* kinds, const int32_t* lens, int n, int64_t t, int len) {
  // Tracks reference and read offsets side by side. A position inside a deletion maps to the base
  // before it, so in 5M2D5M offsets 5 and 6 give 4 and offset 7 gives 5. A deletion at the very
  // start gives -1, which the caller must clamp.
  int64_t ro = 0;
  int qo = 0;
  for (int j = 0; j < n; j++) {
    const int32_t k = kinds[j], l = lens[j];
    if (k == QCAL_MATCH || k == QCAL_SOFT) {
      if (t < ro + l) return qo + int(t - ro);
      ro += l;
      qo += l;
    } else if (k == QCAL_INS) {
      qo += l;
    } else if (k == QCAL_DEL || k == QCAL_GAP) {
      if (t < ro + l) return qo - 1;
      ro += l;
    } else {
      std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", k);
    }
  }
  return len;
}

// Sets mask to 1 for the read bases under known variant sites, so they are left out of the counts.
// Sites are half-open and share an origin with the Rel arguments. For a plain 10M read at 100,
// site [104,106) masks bases 4 and 5; a site within a deletion masks the base before it.
void knownSiteMask(const int32_t* kinds, const int32_t* lens, int n, const std::vector<QCalKnownSite>& sites, int len,
                   int64_t usableRel, int64_t span, int64_t readBeginRel, int64_t readEndRel, uint8_t* mask) {
  std::fill(mask, mask + len, uint8_t(0));
  for (const QCalKnownSite& site : sites) {
    if (!(site.end > readBeginRel && site.begin < readEndRel)) continue;
    const int64_t s = site.begin - usableRel, e = site.end - usableRel;
    if (!(e > 0 && s < span)) continue;
    int from = mapRefToRead(kinds, lens, n, std::max<int64_t>(s, 0), len);
    // The last covered position is e - 1; a site running past the span masks through to the last
    // base.
    int to = e > span ? len - 1 : mapRefToRead(kinds, lens, n, e - 1, len);
    from = std::max(from, 0);
    to = std::min(to, len - 1);
    for (int i = from; i <= to; i++) mask[i] = 1;
  }
}

// A non-owning view of a read's usable bases. The four pointers are already advanced by
// cycleOffset, so they share indexes 0 to len - 1, and subtracting cycleOffset leads back to the
// start of the whole read.
struct ReadData {
  const char* bases;
  const uint8_t* quals;
  const char* bi;
  const char* bd;
  int len;          // usable length
  int cycleOffset;  // position of the first usable base in the whole read
};

// Adds each unskipped base to the event's total and to its quality, context and cycle cells. A
// null frac means no errors of this kind: observations still rise, errors do not.
void addToCells(AlignQualBase& t, QCalDataUnit* row, int event, const uint8_t* qidx, int len, const uint8_t* skip,
                const int32_t* cycKeys, const int32_t* ctxKeys, const double* frac) {
  QCalDataUnit* block = row + t.blockOffset(event);
  QCalDataUnit& total = block[0];
  QCalDataUnit* qc = block + t.qualityOffset();
  QCalDataUnit* ctx = block + t.contextOffset();
  QCalDataUnit* cyc = block + t.cycleOffset(event);
  const int64_t ctxSlots = t.contextSlots(event), cycSlots = t.cycleSlots();
  double sum = 0;
  for (int i = 0; i < len; i++) {
    if (skip[i]) continue;
    total.observations++;
    const int q = qidx[i];
    // Errors are stored as scaled integers so that fractions can be summed in integer cells.
    const uint64_t err = frac ? uint64_t(std::llround(frac[i] * QCalDataUnit::kErrorScale)) : 0;
    if (frac) sum += frac[i];
    // Qualities above 93 count in the block total only, and are kept from indexing the finer
    // cells.
    if (q > 93) continue;
    qc[q].observations++;
    qc[q].errors += err;
    QCalDataUnit& c1 = ctx[q * ctxSlots + ctxKeys[i]];
    c1.observations++;
    c1.errors += err;
    QCalDataUnit& c2 = cyc[q * cycSlots + cycKeys[i]];
    c2.observations++;
    c2.errors += err;
  }
  // The total is rounded once from the full sum, so it can differ slightly from the sum of the
  // separately rounded cells.
  if (frac) total.errors += uint64_t(std::llround(sum * QCalDataUnit::kErrorScale));
}

// Runs the model and the fractional errors; false when the read is skipped.
bool alignmentUncertainty(AlignQualBase& t, const ReadData& rd, const uint8_t* refWin, int winLen, const int32_t* kinds,
                          const int32_t* lens, int n, int alignedStart) {
  AlignQualBase::Scratch& sc = t.scratch;
  const int L = rd.len;
  if (L == 0) return false;
  if (L == 1) {
    std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
    return false;
  }
  const Constants& c = constants();
  // Borrowing skip is possible only because countRead fills it after this call; computing the skip
  // flags earlier would lose them.
  std::vector<uint8_t>& query = sc.skip;  // reused below after the model
  query.resize(size_t(L));
  for (int i = 0; i < L; i++) query[size_t(i)] = c.baseCode[uint8_t(rd.bases[i])];
  sc.state.resize(size_t(L));
  sc.baqQual.resize(size_t(L));
  baqGlocal(t.baq, refWin, winLen, query.data(), rd.quals, L, sc.state.data(), sc.baqQual.data(), sc.matrix);
  sc.uncertainty.assign(size_t(L), 0);
  int p = 0;
  // Starts in window coordinates, the same ones baqGlocal packs into its states, so the two can be
  // compared directly.
  int64_t u = alignedStart;
  for (int j = 0; j < n; j++) {
    const int32_t k = kinds[j], l = lens[j];
    if (k == QCAL_MATCH) {
      for (int m = 0; m < l && p < L; m++, p++, u++) {
        const int bq = rd.quals[p];
        const int32_t st = sc.state[size_t(p)];
        // The model must place the base as a match on the very position the alignment gives;
        // otherwise its quality is capped at 4. Quality 30 with model quality 20 is uncertain,
        // while with model quality 40 the cap stays 30 and the base is certain.
        const int cap = (st >= 0 && (st & 3) == 0 && (st >> 2) == u) ? std::min<int>(bq, sc.baqQual[size_t(p)]) : 4;
        sc.uncertainty[size_t(p)] = bq != cap;
      }
    } else if (k == QCAL_INS) {
      p += l;
    } else if (k == QCAL_SOFT) {
      p += l;
      u += l;
    } else if (k == QCAL_DEL) {
      u += l;
    } else {
      std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", k);
      return false;
    }
  }
  // If the elements do not cover exactly L bases, the flags cannot be matched to bases, so all are
  // cleared and the errors stay unspread.
  if (p != L) std::fill(sc.uncertainty.begin(), sc.uncertainty.end(), uint8_t(0));
  for (int e = 0; e < kQCalEvents; e++) {
    sc.frac[e].resize(size_t(L));
    spreadErrors(sc.uncertainty.data(), L, sc.err[e].data(), sc.frac[e].data());
  }
  return true;
}

// Counts one read whose elements are clipped to its usable bases.
bool countRead(AlignQualBase& t, const uint8_t* refWin, int winLen, const int32_t* kinds, const int32_t* lens, int n,
               const QCalReadSummary& s, const Read& read, const ReadData& rd, int row, int platform,
               uint32_t contigLength, bool lastInsertionCounts, int32_t lastInsLen) {
  if (platform < 0) return false;
  AlignQualBase::Scratch& sc = t.scratch;
  const Constants& c = constants();
  const int L = rd.len;
  const bool reverse = read.flag & BAM_FREVERSE;
  for (int e = 0; e < kQCalEvents; e++) sc.err[e].assign(size_t(L), 0);
  const int alignedStart = int(s.usableStart - s.w0);
  int32_t* err[kQCalEvents] = {sc.err[0].data(), sc.err[1].data(), sc.err[2].data()};
  const int nErr = markErrors(refWin, winLen, alignedStart, kinds, lens, n, rd.bases, L, reverse, err);
  bool hasFrac = false;
  // Without raw errors there is nothing to spread, so the costly model is skipped and the read
  // adds observations only.
  if (nErr > 0) {
    // The model needs the reference a band past the read.
    const int64_t y = lastInsertionCounts ? lastInsLen : 0;
    // A read with errors too close to the contig end is dropped: with usableEnd 998 and contig
    // length 1000, the margin of 3 does not fit.
    if (int64_t(contigLength) < int64_t(s.usableEnd) + kHalfBand + y) return false;
    if (!alignmentUncertainty(t, rd, refWin, winLen, kinds, lens, n, alignedStart)) return false;
    hasFrac = true;
  }
  // Fetched after the last early return, so a rejected read adds nothing to the cells.
  QCalDataUnit* cells = t.ensureRow(row);

  // Cycles are positions in the whole read as sequenced.
  const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
  sc.subKeys.resize(size_t(std::max(read.len, 1)));
  sc.indelKeys.resize(size_t(std::max(read.len, 1)));
  t.cycleKeys(rd.bases - rd.cycleOffset, read.len, platform, second, reverse, sc.subKeys.data(),
              sc.indelKeys.data());
  // Keys were computed for the whole read, clipped bases included; this shift lines them up with
  // the usable bases.
  const int32_t* subKeys = sc.subKeys.data() + rd.cycleOffset;
  const int32_t* indelKeys = sc.indelKeys.data() + rd.cycleOffset;

  const int tailQ = t.args.context_tail_quality;
  int spanBegin = 0;
  while (spanBegin < L && rd.quals[spanBegin] <= tailQ) spanBegin++;
  int last = L - 1;
  while (last >= 0 && rd.quals[last] <= tailQ) last--;
  // Contexts use only the stretch between low-quality tails. Qualities {2,2,30,30,2} with a tail
  // limit of 2 give start 2 and length 2; low-quality bases inside the stretch remain. If every
  // base is low, the length is 0.
  const int spanLen = last >= spanBegin ? last - spanBegin + 1 : 0;

  sc.skip.resize(size_t(L));
  // Reads sc.known, which the caller must have filled for these same L bases.
  for (int i = 0; i < L; i++)
    sc.skip[size_t(i)] =
        sc.known[size_t(i)] || rd.quals[i] < t.min_count_quality || c.baseCode[uint8_t(rd.bases[i])] == 4;

  sc.ctxKeys.resize(size_t(L));
  for (int e = 0; e < kQCalEvents; e++) {
    AlignQualBase::contextKeys(rd.bases, L, t.contextLength(e), spanBegin, spanLen, reverse, sc.ctxKeys.data());
    const uint8_t* qidx = e == 0 ? rd.quals : e == 1 ? reinterpret_cast<const uint8_t*>(rd.bi)
                                                     : reinterpret_cast<const uint8_t*>(rd.bd);
    // Spreading all-zero errors gives zeros, so passing null for such an event yields the same
    // counts with less work.
    bool any = false;
    if (hasFrac)
      for (int i = 0; i < L && !any; i++) any = sc.err[e][size_t(i)] != 0;
    addToCells(t, cells, e, qidx, L, sc.skip.data(), e == 0 ? subKeys : indelKeys, sc.ctxKeys.data(),
               any ? sc.frac[e].data() : nullptr);
  }
  return true;
}

}  // namespace

// Counts each usable read into the row that rowOf gives for its read group, passing over reads
// without a valid row. b is the origin of the site coordinates, while ref holds the bases from
// refBegin for refLength positions.
void countReads(AlignQualBase& t, uint32_t b, const char* ref, uint32_t refBegin, uint32_t refLength,
                const std::vector<QCalKnownSite>& sites, const std::vector<Read*>& reads, uint32_t contigLength,
                const std::vector<int32_t>& rowOf) {
  AlignQualBase::Scratch& sc = t.scratch;
  const Constants& c = constants();
  std::vector<uint8_t> refCodes;
  for (Read* rp : reads) {
    Read& read = *rp;
    if (!read.readGroup || read.readGroup->index < 0 || size_t(read.readGroup->index) >= rowOf.size()) continue;
    const int row = rowOf[size_t(read.readGroup->index)];
    if (row < 0 || size_t(row) >= t.rows.size() || t.rows[size_t(row)].platform < 0) continue;
    if (read.len <= 0) continue;
    QCalReadSummary s;
    summarizeRead(t, read, contigLength, s, &sc.elemKind, &sc.elemLen);
    // Reads with a reference gap are left out entirely; alignmentUncertainty has no branch for
    // that element.
    if (s.gap || s.elements == 0 || s.usableLen <= 0) continue;
    std::vector<int32_t>& kinds = sc.elemKind;
    std::vector<int32_t>& lens = sc.elemLen;

    // Leading soft clip, then a leading deletion, then a trailing soft clip.
    int offset = s.leadingClipped;
    bool leadingClip = s.leadingClip, trailingClip = s.trailingClip;
    size_t first = 0;
    // Trims the lists to the aligned core. For 3S2D10M4S, offset becomes 3, usableStart moves 2 to
    // the right, and a single element of 10 bases remains.
    if (!kinds.empty() && kinds[0] == QCAL_SOFT) {
      offset += lens[0];
      leadingClip = true;
      first = 1;
    }
    if (first < kinds.size() && (kinds[first] == QCAL_DEL || kinds[first] == QCAL_GAP)) {
      // w0 was set before this shift and stays put, so the aligned start inside the window grows
      // by the deletion's length.
      s.usableStart += uint32_t(lens[first]);
      s.leadingDeletions = 1;
      first++;
    }
    size_t stop = kinds.size();
    for (size_t j = first; j < kinds.size(); j++)
      if (kinds[j] == QCAL_SOFT) {
        stop = j;
        trailingClip = true;
        break;
      }
    const int n = int(stop - first);
    if (n <= 0) continue;
    const int32_t* ek = kinds.data() + first;
    const int32_t* el = lens.data() + first;
    int L = 0;
    int64_t refSpan = 0;
    for (int j = 0; j < n; j++) {
      if (ek[j] == QCAL_MATCH || ek[j] == QCAL_INS) L += el[j];
      if (ek[j] == QCAL_MATCH || ek[j] == QCAL_DEL || ek[j] == QCAL_GAP) refSpan += el[j];
    }
    if (L <= 0 || offset + L > read.len) continue;
    // Recomputed because trimming may have changed the start; the known-site mask and the
    // contig-end test both use it.
    s.usableEnd = uint32_t(int64_t(s.usableStart) + refSpan);
    (void)leadingClip;

    ReadData rd;
    rd.bases = read.getBases() + offset;
    rd.quals = read.getQuals() + offset;
    rd.bi = read.biQuals() + offset;
    rd.bd = read.bdQuals() + offset;
    rd.len = L;
    rd.cycleOffset = offset;

    sc.known.resize(size_t(L));
    knownSiteMask(ek, el, n, sites, L, int64_t(s.usableStart) - b, int64_t(s.usableEnd) - int64_t(s.usableStart),
                  int64_t(read.pos) - b, int64_t(read.end) - b, sc.known.data());

    // The reference under the alignment-model window, as base codes.
    const int64_t winBegin = s.w0, winEnd = std::min<int64_t>(s.w1, int64_t(refBegin) + refLength);
    // The window's right end may be cut to the loaded reference, but a window starting before it
    // is rejected, since indexing from its left edge would go below zero.
    if (winBegin < int64_t(refBegin) || winEnd <= winBegin) continue;
    const int winLen = int(winEnd - winBegin);
    refCodes.resize(size_t(winLen));
    for (int i = 0; i < winLen; i++) refCodes[size_t(i)] = c.baseCode[uint8_t(ref[winBegin - refBegin + i])];

    // Only an unclipped final insertion widened the window, so countRead asks for the extra margin
    // in that same case.
    const bool lastIns = !trailingClip && ek[n - 1] == QCAL_INS;
    countRead(t, refCodes.data(), winLen, ek, el, n, s, read, rd, row, t.rows[size_t(row)].platform, contigLength,
              lastIns, el[n - 1]);
  }
}
