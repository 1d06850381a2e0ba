/*
 * Decides whether two clip breakpoints describe the same junction by comparing their sequences.
 * One route looks up a seed of one clip in an index of the other and extends the match both ways;
 * another compares two sequences at a given offset around an anchor. Both yield a heap-allocated
 * BNDIndex with the breakend positions and inserted bases. Facing R and L clips are instead
 * consumed at once and either written out or queued as candidates, depending on mapping quality.
 * The remaining code measures how far junction ends lie from known positions and prints those near
 * enough.
 */
#include "algo/TNsv/sv_junctions.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_sequences.h"

// The keys are views into seq, so its characters must outlive the index. A k of 0 or less, or a
// sequence shorter than k, leaves the index empty and later lookups fail.
void BuildSeedIndex(std::string_view seq, int32_t k, SeedIndex& index) {
  index.clear();
  if (k <= 0 || int64_t(seq.size()) < k) return;
  // Running from the right stores the positions of a repeated seed in descending order: "ACACA"
  // with k 3 lists ACA at 2, then 0. SeedMatch takes the first position that passes, so the
  // rightmost is preferred.
  for (int64_t l = int64_t(seq.size()) - k; l >= 0; --l)
    index[seq.substr(size_t(l), size_t(k))].push_back(int32_t(l));
}

// Returns 0 on a match and 1 otherwise. The reference arguments are written only when a position
// is accepted, so a rejected one leaves p1 as it was for the next try.
int SeedMatch(std::string_view a, std::string_view b, std::string_view seed,
              const SeedIndex& index, int32_t seedPos, int32_t k, int32_t bp, int32_t& startA,
              int32_t& startB, int32_t& total, int32_t minTotal, int32_t minExt,
              int32_t& matchBack, int32_t& matchFwd, int32_t& insLen, char side, int32_t& p1) {
  if (int64_t(b.size()) < minTotal) return 1;
  auto hit = index.find(seed);
  if (hit == index.end()) return 1;
  const int64_t la = int64_t(a.size()), lb = int64_t(b.size());
  for (int32_t l : hit->second) {
    // Signed distance in a from bp to the middle of the seed: k 10, l 20 and bp 22 give 3 bases in
    // between, while bp 28 gives -3, meaning shared bases.
    int32_t ins = k / 2 + l - bp;
    int64_t j = 0;
    while (l + k + j < la && seedPos + k + j < lb && a[size_t(l + k + j)] == b[size_t(seedPos + k + j)]) ++j;
    // The seed is split at its middle, so k 11 counts 6 bases forward and 5 backward before the
    // extensions are added.
    int32_t fwd = int32_t(j) + (k - k / 2);
    if (fwd < minExt) continue;
    // Neither sequence may be read before its first base, so the shorter left part bounds the
    // walk.
    const int32_t reach = std::min(seedPos, l);
    int32_t c = 0;
    while (c < reach && a[size_t(l - 1 - c)] == b[size_t(seedPos - 1 - c)]) ++c;
    int32_t back = k / 2 + c;
    if (back < minExt || back + fwd < minTotal) continue;
    int32_t newP1 = p1;
    if (ins < 0) {
      // The two clips share bases: move the breakend past them.
      if (side == 'L') {
        // With ins -3 an L breakend at 100 moves to 103; in the next branch any other side moves
        // to 97.
        newP1 = p1 - ins;
      } else if (p1 + ins > 0) {
        newP1 = p1 + ins;
      } else {
        // Here the move would put the breakend at 0 or below. All forward bases beyond minExt are
        // handed to the backward side, which raises ins and leaves the total unchanged: p1 2, ins
        // -3, fwd 12 and minExt 10 become ins -1, fwd 10 and p1 1.
        const int32_t give = fwd - minExt;
        ins += give;
        fwd = minExt;
        back += give;
        if (p1 + ins <= 0) continue;
        newP1 = p1 + ins;
      }
    }
    startA = l - c;
    startB = seedPos - c;
    total = back + fwd;
    matchBack = back;
    matchFwd = fwd;
    insLen = ins;
    p1 = newP1;
    return 0;
  }
  return 1;
}

// The index must have been built from clipLastA with the same k, because its positions are used to
// read that sequence. On false, out is left untouched.
bool MatchSplitPair(const SeedIndex& index, PointMu& a, PointMu& b, int32_t contigA,
                    int32_t contigB, std::string_view clipLastA, uint32_t minDistance,
                    uint32_t maxDistance, BNDIndex*& out, int32_t minTotal, int32_t minExt,
                    int32_t k, int32_t insLen0, int32_t bp) {
  if (contigA == contigB) {
    // Widened to signed 64 bits because an unsigned difference would wrap when b lies before a.
    // The lower bound is exclusive and the upper inclusive: 100 and 1000 admit distances 101 to
    // 1000. Pairs on different contigs skip this test.
    const uint64_t d = uint64_t(std::abs(int64_t(b.pos) - int64_t(a.pos)));
    if (d <= minDistance || d > maxDistance) return false;
  }
  // A negative seedPos would index before the start of b's sequence during the extension.
  if (b.seedPos < 0) return false;
  int32_t startA = 0, startB = 0, total = 0, back = 0, fwd = 0, ins = insLen0;
  // An R breakend sits one base before the stored position: 100 becomes 99. SeedMatch may then
  // move it past shared bases, so pos1 is taken from p1, while pos2 gets just this one-base step.
  int32_t p1 = a.type == 'R' ? int32_t(a.pos) - 1 : int32_t(a.pos);
  // The match must be at least as long as b's alt: with minTotal 30 and an alt of 40 bases, 40 are
  // needed.
  const int32_t minT = std::max(minTotal, int32_t(b.alt.size()));
  if (SeedMatch(clipLastA, b.clipFirst(), b.seed, index, b.seedPos, k, bp, startA, startB, total,
                minT, minExt, back, fwd, ins, a.type, p1) != 0)
    return false;
  auto* j = new BNDIndex;
  j->contig1 = contigA;
  j->pmu1 = &a;
  j->pos1 = p1;
  j->contig2 = contigB;
  j->pmu2 = &b;
  j->pos2 = b.type == 'R' ? int32_t(b.pos) - 1 : int32_t(b.pos);
  j->insLen = ins;
  j->matchBack = back;
  j->matchFwd = fwd;
  // The inserted bases follow A's breakpoint, up to where the match with B
  // ends in A (its start plus the matched total).
  ExtractInsertion(ins, clipLastA, bp, startA, total, a.type == 'L', b.type == 'R', j->ins1, j->ins2);
  out = j;
  return true;
}

// Returns 0 when s and p agree with p's first base placed at offset in s; an offset of -3 skips
// the first three bases of p. If the whole overlap passes OverlapDiffers, the flanks are not
// tested. Otherwise an exact run through the anchor is enough, provided it is long enough on both
// sides.
int AnchoredOverlap(std::string_view s, std::string_view p, int32_t offset, int32_t& start1,
                    int32_t& start2, int32_t& length, int32_t minOverlap, int32_t anchor,
                    int32_t minFlank, int32_t& fwdLength, int32_t& backLength) {
  start1 = std::max(offset, 0);
  start2 = std::max(-offset, 0);
  length = int32_t(std::min<int64_t>(int64_t(s.size()) - start1, int64_t(p.size()) - start2));
  if (length < minOverlap || start1 >= int32_t(s.size()) || start2 >= int32_t(p.size())) return 1;
  const int32_t end1 = start1 + length;
  int32_t s1, s2, len;
  if (!OverlapDiffers(s, p, offset, s1, s2, len)) {
    // An overlap from 10 to 50 with the anchor at 30 gives 20 each way. The clamps keep a length
    // from going negative when the anchor lies outside the overlap.
    fwdLength = std::max(end1 - anchor, 0);
    backLength = anchor < start1 ? 0 : anchor - start1;
    return 0;
  }
  // Besides saving the walk, this keeps the anchor inside the overlap for a positive minFlank, so
  // the loops below start within both strings.
  if (anchor - start1 < minFlank || end1 - anchor < minFlank) return 1;
  const int32_t shift = start2 - start1;  // S offset -> P offset
  int32_t f = 0;
  while (anchor + f < end1 && s[size_t(anchor + f)] == p[size_t(anchor + f + shift)]) ++f;
  int32_t bk = 0;
  while (anchor - 1 - bk >= start1 && s[size_t(anchor - 1 - bk)] == p[size_t(anchor - 1 - bk + shift)]) ++bk;
  if (f < minFlank || bk < minFlank || f + bk < minOverlap) return 1;
  fwdLength = f;
  backLength = bk;
  return 0;
}

bool MatchAnchoredPair(std::string_view s, std::string_view p, int32_t offset,
                       int32_t insOffset, int32_t minOverlap, PointMu& a, PointMu& b,
                       int32_t anchor, int32_t minFlank, int32_t contigA, int32_t contigB,
                       BNDIndex*& out) {
  // The overlap has to be at least as long as the longer alt: a minimum of 30 with alts of 45 and
  // 40 bases requires 45.
  const int32_t minO = std::max({minOverlap, int32_t(a.alt.size()), int32_t(b.alt.size())});
  int32_t st1, st2, len, fwd = 0, back = 0;
  if (AnchoredOverlap(s, p, offset, st1, st2, len, minO, anchor, minFlank, fwd, back) != 0)
    return false;
  auto* j = new BNDIndex;
  j->contig1 = contigA;
  j->pmu1 = &a;
  j->pos1 = int32_t(a.pos) - (a.type == 'R' ? 1 : 0);
  // A negative insOffset moves the first breakend left whatever its type: an R clip at 100 with -4
  // ends at 95.
  if (insOffset < 0) j->pos1 += insOffset;
  j->contig2 = contigB;
  j->pmu2 = &b;
  j->pos2 = int32_t(b.pos) - (b.type == 'R' ? 1 : 0);
  j->insLen = insOffset;
  j->matchBack = back;
  j->matchFwd = fwd;
  // Passing the anchor as both breakpoint and match start, with insOffset as the total, makes the
  // insertion end insOffset bases after the anchor.
  ExtractInsertion(insOffset, s, anchor, anchor, insOffset, a.type == 'L', b.type == 'R', j->ins1, j->ins2);
  out = j;
  return true;
}

// True means that both breakpoints were consumed and either written or queued; false leaves them
// and all the lists unchanged.
bool MatchFacingClips(PointMu& r, PointMu& l, const char* contig1, const char* contig2,
                      FILE* out, std::vector<SplitSeq>& joined, GroupList& groups,
                      const PointMap& points, int32_t& counter, std::vector<SVCandidate>& single,
                      std::vector<SVCandidate>& dbl, uint32_t minSize, uint32_t maxSize,
                      FAHandle* fa) {
  if (r.type != 'R' || l.type != 'L' || !IsActive(r, groups) || !IsActive(l, groups)) return false;
  // M1 = R.ref + R.alt and M2 = L.alt + L.ref are compared in place, M2's
  // breakpoint placed i bases before M1's; nothing is allocated per try.
  auto at1 = [&](int64_t k) { return k < int64_t(r.ref.size()) ? r.ref[size_t(k)] : r.alt[size_t(k - int64_t(r.ref.size()))]; };
  auto at2 = [&](int64_t k) { return k < int64_t(l.alt.size()) ? l.alt[size_t(k)] : l.ref[size_t(k - int64_t(l.alt.size()))]; };
  const int64_t n1 = int64_t(r.ref.size() + r.alt.size()), n2 = int64_t(l.alt.size() + l.ref.size());
  int i = 0;
  for (; i <= 10; ++i) {
    // Start of M2 within M1: with 50 bases in r.ref, 20 in l.alt and i 2 it is 28, which puts M2's
    // breakpoint at 48. A negative value means that M2 starts first.
    const int64_t o = int64_t(r.ref.size()) - i - int64_t(l.alt.size());
    const int64_t s1 = std::max<int64_t>(o, 0), s2 = std::max<int64_t>(-o, 0);
    const int64_t len = std::min(n1 - s1, n2 - s2);
    if (len < 0) continue;
    int64_t k = 0;
    while (k < len && at1(s1 + k) == at2(s2 + k)) ++k;
    // The whole overlap must agree without a mismatch. Shifts are tried upward from 0, so the
    // smallest one that fits is kept.
    if (k == len) break;
  }
  if (i > 10) return false;
  Consume(r, groups);
  Consume(l, groups);
  SplitSeq js;
  // Only the reference sides are joined, without the clipped bases: parts of 50 and 40 bases give
  // 90 with the split at 50.
  js.seq = r.ref + l.ref;
  js.split = int32_t(r.ref.size());
  joined.push_back(std::move(js));
  const uint32_t support = GroupSupport(groups, points, r);
  const double mq1 = double(r.tmapq) / r.rct, mq2 = double(l.tmapq) / l.rct;
  const int32_t shift = -i;
  const char first = l.ref.empty() ? 'N' : l.ref[0];
  // Both ends are placed well enough to write now. Otherwise the sequence of each end below 5 is
  // queued, and when only one is weak, pos1 holds the position of the good end. A NaN mean, from 0
  // / 0, fails the comparison and counts as weak.
  if (mq1 >= 5 && mq2 >= 5) {
    PrintPairedBreakpointSV(out, contig1, contig2, int32_t(r.pos), int32_t(l.pos), shift, counter,
                            minSize, maxSize, first, fa);
    return true;
  }
  SVCandidate c;
  c.contig = contig1;
  c.support = int32_t(support);
  c.shift = shift;
  c.meanMapq1 = mq1;
  c.meanMapq2 = mq2;
  c.firstBase = first;
  if (mq1 >= 5) {
    c.seq = l.ref;
    c.orientation = 1;
    c.pos1 = int32_t(r.pos);
    c.pos2 = int32_t(l.pos);
    single.push_back(std::move(c));
  } else if (mq2 >= 5) {
    c.seq = r.ref;
    c.orientation = -1;
    c.pos1 = int32_t(l.pos);
    c.pos2 = int32_t(r.pos);
    single.push_back(std::move(c));
  } else {
    c.seq = r.ref;
    c.seq2 = l.ref;
    c.orientation = 1;
    c.pos1 = int32_t(r.pos);
    c.pos2 = int32_t(l.pos);
    dbl.push_back(std::move(c));
  }
  return true;
}

static uint32_t ForwardDistance(const KnownPositions& idx, const std::string& contig, uint32_t pos) {
  auto c = idx.find(contig);
  if (c == idx.end()) return 2147483647;
  // A known position equal to pos gives 0. With 100 and 200 known, pos 150 gives 50 and pos 201
  // gives 2147483647, the same value as for a contig without an entry.
  auto it = c->second.lower_bound(pos);
  return it == c->second.end() ? 2147483647 : *it - pos;
}

static uint32_t BackwardDistance(const KnownPositions& idx, const std::string& contig, uint32_t pos) {
  auto c = idx.find(contig);
  if (c == idx.end()) return 2147483647;
  // Finds the first position after pos and steps back one, so pos itself still counts with
  // distance 0. The check against begin guards that step when nothing lies at or before pos.
  auto it = c->second.upper_bound(pos);
  if (it == c->second.begin()) return 2147483647;
  return pos - *std::prev(it);
}

uint32_t BNDIndex::distanceToKnown(const KnownPositions& left, const KnownPositions& right,
                                   const std::vector<std::string>& contigs, int which) const {
  const PointMu& p = which == 1 ? *pmu1 : *pmu2;
  const std::string& contig = contigs[size_t(which == 1 ? contig1 : contig2)];
  const uint32_t pos = uint32_t(which == 1 ? pos1 : pos2);
  // The clip type of the chosen end sets both the search direction and the set: L looks forward in
  // left, any other type backward in right.
  return p.type == 'L' ? ForwardDistance(left, contig, pos) : BackwardDistance(right, contig, pos);
}

// Measures both directions from the first breakend only, whatever its clip type.
void BNDIndex::knownDistances(const KnownPositions& first, const KnownPositions& second, uint32_t& back,
                              uint32_t& fwd, const std::vector<std::string>& contigs) const {
  const std::string& contig = contigs[size_t(contig1)];
  back = BackwardDistance(first, contig, uint32_t(pos1));
  fwd = ForwardDistance(second, contig, uint32_t(pos1));
}

void PrintJunctionsNearKnown(JunctionPtrMap& map, const KnownPositions& left,
                             const KnownPositions& right, FILE* out, uint32_t limit,
                             GroupList& groups, const QualScore& qs, double threshold,
                             bool fullWeight, FAHandle* fa, const std::vector<std::string>& contigs) {
  for (auto& [name, byIndex] : map)
    for (auto& [i, list] : byIndex)
      for (BNDIndex* j : list) {
        // Tested right before each print, so a change to the groups during an earlier print counts
        // for the junctions that follow.
        if (!IsActive(*j->pmu1, groups) || !IsActive(*j->pmu2, groups) || j->handled != 0) continue;
        uint32_t d = j->distanceToKnown(left, right, contigs, 1);
        // The second end is tried only when the first is too far, so d need not be the smaller
        // distance: with limit 100, distances 80 and 5 pass on 80. A distance equal to the limit
        // is too far.
        if (d >= limit) {
          d = j->distanceToKnown(left, right, contigs, 2);
          if (d >= limit) continue;
        }
        PrintScoredJunction(*j, out, d, groups, qs, fullWeight, threshold, fa, contigs);
      }
}
