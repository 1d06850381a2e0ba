/*
 * Picks the candidate text that a set of reads fits most cheaply, measured in summed base quality,
 * and left-aligns single indels. For one candidate, scoreRead takes a read's best ungapped
 * placement from findBestOffset, which tries the offsets through mismatchSumIgnoringCigar. The
 * serial and the pooled search add these scores into the candidate's mismatchSum and return the
 * winner with its recorded placements. Both abandon a candidate once its sum passes the best so
 * far, so a loser's mismatchSum may be partial.
 */
#include "algo/readproc/realign_consensus.h"

#include <algorithm>
#include <climits>
#include <future>
#include <memory>

#include "algo/readproc/aligned_read.h"
#include "algo/readproc/realign_matefix.h"
#include "algo/readproc/realigner.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace realign {

namespace {

int32_t unclippedLength(const AlignedRead& a) { return a.read->len - a.leadingClips - a.trailingClips; }

// The read's contribution to a candidate, and whether it is recorded there.
int32_t scoreRead(const std::string& text, int32_t h, const AlignedRead& a, int32_t* position) {
  const auto [pos, score] = findBestOffset(text, h, a);
  *position = INT32_MIN;
  // With mismatchScore 60 and alignedScore 40, a placement scoring 30 is recorded and adds 30. One
  // scoring 50 loses to the 40, so no position is recorded and the read adds 60. The contribution
  // never exceeds mismatchScore.
  if (a.alignedScore < score) return a.mismatchScore;
  if (score < a.mismatchScore) {
    *position = pos;
    return score;
  }
  return a.mismatchScore;
}

bool isDuplicate(const AlignedRead& a) { return a.read->flag & BAM_FDUP; }

}  // namespace

int32_t mismatchSumIgnoringCigar(const Read& read, const char* text, int32_t textLen, int32_t h, int32_t lead,
                                 int32_t trail, int32_t offset, int32_t limit) {
  // With h 1000, read.pos 1010 and offset -6 the first unclipped base lands on index 4. The start
  // may be negative, which the bounds test for each base handles.
  const int64_t start = int64_t(read.pos) - h + offset;
  const int32_t n = read.len - lead - trail;
  const char* bases = const_cast<Read&>(read).getBases();
  const uint8_t* quals = read.quals;
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t t = start + i;
    if (t < 0 || t >= textLen) {
      sum += 99;
    } else {
      const char rb = bases[lead + i], tb = text[t];
      if (rb != tb && kRealignBaseIndex[uint8_t(rb)] < 4 && kRealignBaseIndex[uint8_t(tb)] < 4) sum += quals[lead + i];
    }
    // The sum only grows, so a partial sum above limit is enough for the caller to reject this
    // placement.
    if ((i & 3) == 3 && sum > limit) return int32_t(std::min<int64_t>(sum, INT32_MAX));
  }
  return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

// Walks the CIGAR with one index into the reference window and one into the read. Unlike
// mismatchSumIgnoringCigar it compares the letters directly, so an N against an A counts, and
// bases outside the window add nothing.
int32_t alignedMismatchSum(const Read& read, const char* ref, int32_t refLen, int32_t h) {
  int64_t ri = int64_t(read.pos) - h, qi = 0;
  int32_t sum = 0;
  const char* bases = const_cast<Read&>(read).getBases();
  for (int i = 0; i < read.cigarCount; ++i) {
    const uint32_t w = readCigarWord(read, i), op = cigarOp(w), len = cigarLen(w);
    if (cigarIsMatch(op)) {
      for (uint32_t j = 0; j < len; ++j, ++ri, ++qi)
        if (ri >= 0 && ri < refLen && qi < read.len && bases[qi] != ref[ri]) sum += read.quals[qi];
      continue;
    }
    if (cigarConsumesQuery(op)) qi += len;
    if (cigarConsumesRef(op)) ri += len;
  }
  return sum;
}

std::pair<int32_t, int32_t> findBestOffset(const std::string& text, int32_t h, const AlignedRead& a) {
  const Read& r = *a.read;
  const int32_t L = int32_t(text.size());
  const int32_t here = int32_t(r.pos) - h;
  // The current place is scored first and without a limit, so there is a result even when the text
  // is shorter than the unclipped bases and the loop does not run.
  int32_t best = mismatchSumIgnoringCigar(r, text.data(), L, h, a.leadingClips, a.trailingClips, 0, kNoLimit);
  int32_t bestPos = here;
  const int32_t last = L - unclippedLength(a);
  for (int32_t i = 0; i <= last && best > 0; ++i) {
    if (i == here) continue;
    const int32_t s =
        mismatchSumIgnoringCigar(r, text.data(), L, h, a.leadingClips, a.trailingClips, i - here, best);
    // Among other places with equal scores the leftmost wins, because only a strictly lower score
    // replaces best.
    if (s < best) {
      best = s;
      bestPos = i;
    }
  }
  return {bestPos, best};
}

ConsensusFit findBestConsensus(int32_t h, const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cands) {
  ConsensusFit fit;
  int32_t bestSum = INT32_MAX;
  std::vector<std::pair<int32_t, int32_t>> rec;
  for (size_t c = 0; c < cands.size(); ++c) {
    Consensus& k = cands[c];
    k.mismatchSum = 0;
    rec.clear();
    bool over = false;
    for (size_t i = 0; i < altReads.size(); ++i) {
      int32_t pos;
      const int32_t s = scoreRead(k.text, h, *altReads[i], &pos);
      if (pos != INT32_MIN) rec.emplace_back(int32_t(i), pos);
      // Duplicates do not influence the choice, but their position was recorded above, so they
      // still appear in fit.reads.
      if (!isDuplicate(*altReads[i])) k.mismatchSum += s;
      if (fit.best != -1 && k.mismatchSum > bestSum) {
        over = true;
        break;
      }
    }
    if (over) continue;
    if (fit.best == -1 || k.mismatchSum < bestSum) {
      fit.best = int32_t(c);
      bestSum = k.mismatchSum;
      fit.reads = rec;
    }
  }
  return fit;
}

// Tasks run this on disjoint candidate ranges, so each row of positions and each mismatchSum has a
// single writer; only bestSum is contended.
void findBestConChunk(int32_t h, const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cands,
                      std::vector<int32_t>& positions, size_t first, size_t end, std::atomic<int>& bestSum) {
  static ProfileCounter* counter = get_profile_counter("cleanReads_findBestConChunk");
  ProfileTimer t(counter);
  const size_t n = altReads.size();
  for (size_t c = first; c < end; ++c) {
    Consensus& k = cands[c];
    k.mismatchSum = 0;
    for (size_t i = 0; i < n; ++i) {
      int32_t pos;
      const int32_t s = scoreRead(k.text, h, *altReads[i], &pos);
      positions[c * n + i] = pos;
      if (!isDuplicate(*altReads[i])) k.mismatchSum += s;
      // Stopping only above bestSum lets a tied candidate be scored in full. One cut short already
      // exceeds a total that another candidate reached, so it cannot win later and the unfilled
      // rest of its row is not read.
      if (k.mismatchSum > bestSum.load()) break;
    }
    int cur = bestSum.load();
    while (k.mismatchSum < cur && !bestSum.compare_exchange_weak(cur, k.mismatchSum)) {
    }
  }
}

ConsensusFit findBestConsensusCoop(thread_coop* pool, int32_t h, const std::vector<AlignedRead*>& altReads,
                                   std::vector<Consensus>& cands, uint32_t chunkSize) {
  const size_t n = altReads.size();
  // Candidates per task, rounded up: chunkSize 1000 with 300 reads gives (1000 + 299) / 300 = 4.
  // At least one, so that the loop advances.
  const size_t per = std::max<size_t>(1, (size_t(chunkSize) + n - 1) / std::max<size_t>(n, 1));
  std::vector<int32_t> positions(cands.size() * n, INT32_MIN);
  std::atomic<int> bestSum(INT32_MAX);
  std::vector<std::future<void>> futures;
  for (size_t first = 0; first < cands.size(); first += per) {
    const size_t end = std::min(cands.size(), first + per);
    thread_coop::task_type task(
        [&, first, end] { findBestConChunk(h, altReads, cands, positions, first, end, bestSum); });
    futures.push_back(task.get_future());
    pool->enqueue(std::move(task));
  }
  std::exception_ptr error;
  for (auto& f : futures) {
    pool->run_tasks(0);
    try {
      f.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  // Every task has finished before the shared state goes out of scope.
  if (error) std::rethrow_exception(error);
  ConsensusFit fit;
  // The lowest index wins ties, as in the serial search, whatever order the tasks finished in.
  for (size_t c = 0; c < cands.size(); ++c)
    if (fit.best == -1 || cands[c].mismatchSum < cands[size_t(fit.best)].mismatchSum) fit.best = int32_t(c);
  if (fit.best != -1)
    for (size_t i = 0; i < n; ++i) {
      const int32_t p = positions[size_t(fit.best) * n + i];
      if (p != INT32_MIN) fit.reads.emplace_back(int32_t(i), p);
    }
  return fit;
}

std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int32_t L,
                                     const char* read, int32_t readLen, int32_t r, int32_t q) {
  int indels = 0;
  for (uint32_t w : cigar) indels += (cigarOp(w) == BAM_CINS || cigarOp(w) == BAM_CDEL);
  if (indels != 1) return cigar;
  // P gathers operations not yet emitted, O is the result, and r and q are the indexes where P
  // begins.
  std::vector<uint32_t> P, O;
  auto mk = [](uint32_t len, uint32_t op) { return len << 4 | op; };
  auto moveP = [&] {
    for (uint32_t w : P) {
      if (!O.empty() && cigarOp(w) == BAM_CMATCH && cigarOp(O.back()) == BAM_CMATCH)
        O.back() += cigarLen(w) << 4;
      else
        O.push_back(w);
      if (cigarConsumesRef(cigarOp(w))) r += int32_t(cigarLen(w));
      if (cigarConsumesQuery(cigarOp(w))) q += int32_t(cigarLen(w));
    }
    P.clear();
  };
  for (uint32_t w : cigar) {
    const uint32_t op = cigarOp(w);
    if (op != BAM_CINS && op != BAM_CDEL) {
      if (!P.empty() && op == BAM_CMATCH && cigarOp(P.back()) == BAM_CMATCH)
        P.back() += cigarLen(w) << 4;
      else
        P.push_back(w);
      continue;
    }
    P.push_back(w);
    // Only an indel directly behind a single leading match block is shifted; with a clip in front
    // P holds three entries and nothing moves.
    if (P.size() == 2 && cigarIsMatch(cigarOp(P[0]))) {
      const int32_t m = int32_t(cigarLen(P[0])), c = int32_t(cigarLen(w));
      if (L >= m + c && m > 0) {
        const int64_t x = int64_t(r) + m;
        int32_t k = 0;
        if (op == BAM_CDEL) {
          // Moving a deletion one base left trades its last deleted base for the base before it,
          // so the two must be equal. For ref ACTTTG and 4M1D1M, steps 1 and 2 compare T with T
          // and step 3 compares T with C, so k is 2 and the result is 2M1D3M.
          auto ok = [&](int32_t j) {
            const int64_t a = x + c - j, b = x - j;
            return a >= 0 && a < L && b >= 0 && b < L && ref[a] == ref[b];
          };
          if (ok(1))
            while (k < m && ok(k + 1)) ++k;
        } else {
          const int64_t y = int64_t(q) + m + c;
          // The read base before the insertion must equal the last inserted one and also the
          // reference base it is moved across, so the shift adds no mismatch.
          auto ok = [&](int32_t j) {
            const int64_t a = y - c - j, b = y - j, rx = x - j;
            return a >= 0 && b >= 0 && b < readLen && rx >= 0 && rx < L && read[a] == read[b] && read[a] == ref[rx];
          };
          if (ok(1))
            while (k < m && ok(k + 1)) ++k;
        }
        if (k > 0) {
          const uint32_t indel = w;
          P.clear();
          if (k < m) P.push_back(mk(uint32_t(m - k), BAM_CMATCH));
          P.push_back(indel);
          P.push_back(mk(uint32_t(k), BAM_CMATCH));
        }
      }
    }
    moveP();
  }
  moveP();
  return O;
}

void printConsensus(FILE* out, const Consensus& c) {
  std::fprintf(out, "Consensus(%d:%s:", c.start, c.text.c_str());
  printCigar(out, int(c.cigar.size()), c.cigar.data());
  std::fprintf(out, ":%d)", c.mismatchSum);
}

}  // namespace realign
