/*
 * Pairs clip breakpoints whose sequences join, collects insertion candidates from neighbouring
 * clips, and scores and writes both as records. PrepareSeeds has to run first, because the seed
 * table and the matching rely on the seeds and used flags it sets.
 * GenerateIntervalsFromConnectedBNDs then writes the pairs at once in mode 0, and otherwise turns
 * them into search ranges and leaves the writing to the Print functions. The writing loops share
 * one group list: they take a pair only while both its breakpoints are active and consume both
 * before writing, so the order of the pairs decides which record gets a contested breakpoint.
 */
#include "algo/TNsv/sv_breakend_pairs.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "algo/TNsv/sv_junctions.h"
#include "algo/TNsv/sv_printers.h"
#include "base/thread_coop.h"
#include "readdata/ref/fasta.h"

// The result holds pointers into `list`, so that vector must outlive the index and must not be
// resized meanwhile.
SvContigIndex BuildContigIndexMap(const std::vector<Contig>& list, const PointMap& points) {
  std::map<std::string, const Contig*> byName;
  for (const Contig& c : list) byName[c.name] = &c;  // a repeated name keeps its last entry
  SvContigIndex out;
  for (const auto& [name, pts] : points) {
    auto it = byName.find(name);
    // A contig with breakpoints but no entry in the list gets no index, and the matching and
    // insertion steps below skip its points.
    if (it == byName.end()) continue;
    // The size is taken before the two appends, so the number stored is the position at which this
    // contig lands in both vectors.
    out.byName[name] = int(out.contigs.size());
    out.contigs.push_back(it->second);
    out.names.push_back(name);
  }
  return out;
}

// Groups 0 and 1 hold breakend pairs, split by clip orientation; group 2 holds insertions.
RangeGroups NewRangeGroups() { return RangeGroups(3); }

// The range reaches far on one side of the breakpoint and only about 20 bases on the other. With
// margin 100 and p 1000, side 'R' gives [400, 1020) and 'L' gives [979, 1499); the margin widens
// 'R' only. The low end is held at 0, as the unsigned result would otherwise wrap.
void BreakendRange(char side, int64_t p, int64_t margin, uint32_t& lo, uint32_t& up) {
  if (side == 'R') {
    lo = uint32_t(p < margin + 500 ? 0 : p - margin - 500);
    up = uint32_t(p + 20);
  } else {
    lo = uint32_t(p <= 20 ? 0 : p - 21);
    up = uint32_t(p + 499);
  }
}

static void CheckRange(uint32_t lo, uint32_t up, const char* what) {
  if (up < lo) throw std::logic_error(std::string("internal error: range check failed: ") + what);
}

void PrepareSeeds(PointMap& points, int32_t support, int32_t minMatchLen) {
  // FindBreakendPairs derives its k-mer length by the same formula. The two must stay equal, or no
  // seed would ever be found among the k-mers.
  const int32_t s = std::min(minMatchLen, 20);
  for (auto& [name, list] : points)
    for (PointMu& p : list) {
      SplitSeq f, r;
      p.splitSeq(f, r);
      p.fwdSeq = std::move(f.seq);
      p.revSeq = std::move(r.seq);
      const int64_t L = int64_t(p.fwdSeq.size()), clip = int64_t(p.alt.size());
      // At least 10 bases are required on each side of the junction. As half a seed is at most 10
      // bases, this keeps seedPos from going negative and lets the seed have its full length.
      if (L < minMatchLen || clip < 10 || L < clip + 10) {
        p.seedPos = -1;
        p.used = 1;
        p.seed.clear();
        continue;
      }
      // Support has to be exceeded, not just reached: with support 3, a point with rct 3 is marked
      // used and one with rct 4 stays a candidate.
      p.used = support >= int64_t(p.rct) ? 1 : 0;
      // Centres the seed on the junction: a clip of 30 bases and a seed of 20 give position 20, so
      // ten bases come from each side.
      p.seedPos = int32_t(clip - s / 2);
      p.seed = p.clipFirst().substr(size_t(p.seedPos), size_t(s));
    }
}

// The keys are views of the seed strings inside the points, and the entries point at the points
// themselves. `points` must therefore stay unchanged while the table is in use.
SeedTable BuildSeedTable(PointMap& points, const SvContigIndex& index) {
  SeedTable t;
  uint32_t order = 0;
  for (auto& [name, list] : points) {
    auto ci = index.byName.find(name);
    if (ci == index.byName.end()) continue;
    t.firstOrder[name] = order;
    // The rank advances for skipped points too, so a point's rank is always its contig's
    // firstOrder plus its index. Entries are appended in rising rank, which the binary search in
    // MatchClippedSequences needs.
    for (size_t i = 0; i < list.size(); ++i, ++order) {
      PointMu& p = list[i];
      if (p.used || p.seedPos < 0) continue;
      t.bySeed[p.seed].push_back({order, ci->second, uint32_t(i), &p});
    }
  }
  return t;
}

BNDIndex* MatchClippedSequences(PointMap::iterator contig, uint32_t index, const GroupList& groups,
                                int32_t minSupport, uint32_t minLength, uint32_t k, PointMap& points,
                                uint32_t minDistance, uint32_t maxDistance, int32_t minExt,
                                int32_t insLen0, const SvContigIndex& cindex, const SeedTable* seeds) {
  PointMu& S = contig->second[index];
  // The seed breakpoint needs more than minSupport reads, the same strict test PrepareSeeds
  // applies to candidates.
  if (!IsActive(S, groups) || int64_t(S.rct) <= minSupport) return nullptr;
  auto ci = cindex.byName.find(contig->first);
  if (ci == cindex.byName.end()) return nullptr;
  const std::string& seq = S.clipLast();
  if (seq.size() < minLength) return nullptr;
  SeedIndex kmers;
  BuildSeedIndex(seq, int32_t(k), kmers);
  const int32_t bp = int32_t(S.ref.size());
  const int32_t reach = int32_t(std::max<size_t>(minLength, S.alt.size()));
  BNDIndex* out = nullptr;
  auto test = [&](PointMu& C, int32_t cc) {
    return MatchSplitPair(kmers, S, C, ci->second, cc, seq, minDistance, maxDistance, out, reach, minExt,
                          int32_t(k), insLen0, bp);
  };
  if (!seeds) {
    for (auto c = contig; c != points.end(); ++c) {
      auto cc = cindex.byName.find(c->first);
      if (cc == cindex.byName.end()) continue;
      // Only later points are tried, so a pair is looked for once, from its earlier member.
      for (size_t j = c == contig ? index + 1 : 0; j < c->second.size(); ++j) {
        PointMu& C = c->second[j];
        if (C.used) continue;
        if (test(C, cc->second)) return out;
      }
    }
    return nullptr;
  }
  // A candidate whose seed is not a k-mer of the seed sequence fails the
  // match at once, so only those found under a k-mer can be accepted; trying
  // them in scan order accepts the plain scan's first.
  const uint32_t mine = seeds->firstOrder.at(contig->first) + index;
  std::vector<const SeedTable::Entry*> cands;
  for (const auto& [kmer, offsets] : kmers) {
    auto it = seeds->bySeed.find(kmer);
    if (it == seeds->bySeed.end()) continue;
    // Entries are sorted by rank, so this skips the seed breakpoint itself and everything before
    // it. With firstOrder 40 and index 3, `mine` is 43, and of the ranks 12, 43 and 57 only 57 is
    // tried.
    auto from = std::upper_bound(it->second.begin(), it->second.end(), mine,
                                 [](uint32_t o, const SeedTable::Entry& e) { return o < e.order; });
    for (; from != it->second.end(); ++from) cands.push_back(&*from);
  }
  // Candidates were gathered k-mer by k-mer; sorting by rank restores the scan order, on which the
  // choice of the first match depends.
  std::sort(cands.begin(), cands.end(), [](auto* a, auto* b) { return a->order < b->order; });
  for (const SeedTable::Entry* e : cands)
    if (test(*e->point, e->contig)) return out;
  return nullptr;
}

void FindBreakendPairs(thread_coop* pool, PointMap& points, const GroupList& groups, int32_t support,
                       int32_t minMatchLen, int32_t minSvSize, const SvContigIndex& index,
                       JunctionPtrMap& out, bool debug) {
  const uint32_t k = uint32_t(std::min(minMatchLen, 20));
  const SeedTable seeds = BuildSeedTable(points, index);
  struct Slot {
    PointMap::iterator contig;
    uint32_t index;
    BNDIndex* result = nullptr;
  };
  // The list is complete before the first task is submitted, because tasks keep references to
  // their slots and a later push_back could move them.
  std::vector<Slot> slots;
  for (auto c = points.begin(); c != points.end(); ++c)
    for (uint32_t i = 0; i < c->second.size(); ++i) slots.push_back({c, i});
  // Negative settings are raised to 0 before the cast, which would otherwise turn them into huge
  // unsigned lengths. Each task writes its result to its own slot only.
  auto run = [&, k](Slot& s) {
    s.result = MatchClippedSequences(s.contig, s.index, groups, support, uint32_t(std::max(minMatchLen, 0)), k,
                                     points, uint32_t(std::max(minSvSize, 0)), 2147483647u, 10, 60, index, &seeds);
  };
  std::vector<std::future<void>> futures;
  std::string last;
  for (Slot& s : slots) {
    if (debug && s.contig->first != last) {
      last = s.contig->first;
      fprintf(stderr, "\r%s    %zu          ", last.c_str(), s.contig->second.size());
    }
    if (pool) futures.push_back(pool->submit([&run, &s] { run(s); }));
    else run(s);
  }
  // Every task reads the containers of this frame: all of them finish before
  // a failure unwinds it. Results go in by submission order.
  std::exception_ptr failure;
  if (pool) {
    try {
      pool->wait_all(futures.begin(), futures.end());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Results are handed to the map even after a failure, so that the matches already made have an
  // owner before the exception leaves this function.
  for (Slot& s : slots)
    if (s.result) {
      std::vector<BNDIndex*>& list = out[s.contig->first][int32_t(s.index)];
      // DeleteAll gets the old list first, since assign would drop its pointers without freeing
      // what they point to.
      DeleteAll(list);
      list.assign(1, s.result);
    }
  if (failure) std::rethrow_exception(failure);
}

void FindInsertionCandidates(PointMap& points, const GroupList& groups, const SvContigIndex& index,
                             int32_t support, InsertionMap& out) {
  for (auto& [name, list] : points) {
    auto ci = index.byName.find(name);
    if (ci == index.byName.end() || list.size() < 2) continue;
    // Neighbouring pairs overlap: point 1 can be in the candidate stored under key 0 and in the
    // one under key 1. Which of them is written is settled later, when the first consumes the
    // point.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      if (!NextIsOpposite(list, i, groups)) continue;
      std::vector<BNDIndex> made;
      if (PushInsertionPair(list[i], list[i + 1], ci->second, support, made)) {
        // The map entry is created only after a pair was made, so failed attempts leave no empty
        // lists.
        std::vector<BNDIndex>& dst = out[name][uint32_t(i)];
        for (BNDIndex& b : made) dst.push_back(std::move(b));
      }
    }
  }
}

bool BothActive(const BNDIndex& b, const GroupList& groups) {
  return IsActive(*b.pmu1, groups) && IsActive(*b.pmu2, groups);
}

static double MeanMapq(const PointMu& p) { return double(p.tmapq) / double(p.rct); }

int BreakendPairScore(const BNDIndex& b, double x3, double x4, const QualScore& qs, int scoreMode) {
  const PointMu& P = *b.pmu1;
  const PointMu& Q = *b.pmu2;
  // The distance goes in negated, so nearer pairs rank higher: positions 1000 and 6000 give -5000.
  // Pairs on different contigs get the value of an extreme distance.
  const double x6 = b.contig1 == b.contig2 ? -std::abs(double(b.pos2) - double(b.pos1)) : -2147483647.0;
  // For mapping quality, anchor length, matched length and read count the weaker of the two sides
  // is passed, so one strong side cannot hide a poor one.
  return qs.breakendPairScore(std::min(MeanMapq(P), MeanMapq(Q)), double(std::min(P.ref.size(), Q.ref.size())),
                              double(std::min(b.matchBack, b.matchFwd)), x3, x4, -2147483647.0, x6,
                              double(std::min(P.rct, Q.rct)), double(b.insLen), scoreMode);
}

void WriteBreakendPair(BNDIndex& b, double score, const SvWriteContext& w) {
  const PointMu& P = *b.pmu1;
  const PointMu& Q = *b.pmu2;
  // The contig numbers are positions in w.names, which must come from the same index that was used
  // when the pair was made.
  const std::string& n1 = (*w.names)[size_t(b.contig1)];
  const std::string& n2 = (*w.names)[size_t(b.contig2)];
  const char r1 = BreakendRefBase(w.fa, n1.c_str(), b.pos1, P);
  const char r2 = BreakendRefBase(w.fa, n2.c_str(), b.pos2, Q);
  // The two flags test for different sides, so they are equal when the clips face opposite ways
  // and differ when both clips are on the same side.
  PrintBNDPair(w.out, P.type == 'L', Q.type == 'R', b.ins1, b.ins2, n1.c_str(), score, w.passThreshold, n2.c_str(),
               b.pos1, b.pos2, r1, r2, int32_t(P.rct), int32_t(P.rd), int32_t(Q.rct), int32_t(Q.rd));
}

double InsertionPairScore(const BNDIndex& b, const uint64_t A[2], const uint64_t B[2], const uint64_t C[2],
                          const QualScore& qs, int scoreMode) {
  const PointMu& P = *b.pmu1;
  const PointMu& Q = *b.pmu2;
  return qs.insertionScore(A, B, C, std::min(MeanMapq(P), MeanMapq(Q)), double(std::min(P.ref.size(), Q.ref.size())),
                           double(std::min(P.alt.size(), Q.alt.size())), double(std::min(P.rct, Q.rct)),
                           std::abs(double(P.pos) - double(Q.pos)), scoreMode);
}

void WriteInsertion(const BNDIndex& b, double score, const SvWriteContext& w) {
  const PointMu& P = *b.pmu1;
  const PointMu& Q = *b.pmu2;
  const std::string& name = (*w.names)[size_t(b.contig1)];
  char ref;
  // The reference base is preferred; if it cannot be fetched the first anchor base stands in, and
  // 'N' when the anchor is empty.
  if (!FetchRefBase(w.fa, name.c_str(), uint32_t(b.pos1), ref)) ref = P.ref.empty() ? 'N' : P.ref.front();
  PrintInsertionSV(w.out, P.alt.empty() ? 'N' : P.alt.front(), name.c_str(), b.pos1, ref, int32_t(Q.rct), score,
                   w.passThreshold, int32_t(P.rd), int32_t(P.rct), int32_t(Q.rd), *w.insertions);
}

static bool Counts(double score, const SvWriteContext& w) {
  // Both values are rounded before the comparison: against a threshold of 30, a score of 29.6
  // counts and 29.4 does not.
  return int(score + 0.5) >= int(w.countThreshold + 0.5);
}

// Records the positions that NearestScoredSides later searches, filed by clip side. An insertion
// enters pos1 on its first contig for both breakpoints, while a breakend pair enters each end at
// its own place.
static void CountSides(const BNDIndex& b, const SvWriteContext& w, bool insertion) {
  const std::string& n1 = (*w.names)[size_t(b.contig1)];
  const std::string& n2 = insertion ? n1 : (*w.names)[size_t(b.contig2)];
  (*w.counters)[size_t(SideIndex(*b.pmu1))][n1].insert(uint32_t(b.pos1));
  (*w.counters)[size_t(SideIndex(*b.pmu2))][n2].insert(uint32_t(insertion ? b.pos1 : b.pos2));
}

// Does not check that the breakpoints are still free; that belongs before the call.
// PrintInsertionRecord leaves the check to its own caller.
static void Use(BNDIndex& b, GroupList& groups) {
  Consume(*b.pmu1, groups);
  Consume(*b.pmu2, groups);
}

RangeGroups GenerateIntervalsFromConnectedBNDs(JunctionPtrMap& pairs, int mode, int margin, bool countScored,
                                               const SvWriteContext& w, uint32_t& widest) {
  RangeGroups groups = NewRangeGroups();
  // The span is reset here, while the insertion form only raises it. This form must therefore run
  // first when both fill the same groups.
  widest = 0;
  for (auto& [name, byIndex] : pairs)
    for (auto& [key, list] : byIndex)
      for (BNDIndex* d : list) {
        if (!BothActive(*d, *w.groups)) continue;
        const PointMu& P = *d->pmu1;
        const PointMu& Q = *d->pmu2;
        if (mode) {
          uint32_t lo1, up1, lo2, up2;
          BreakendRange(P.type, int64_t(P.pos) - (P.type == 'R' ? 1 : 0), margin, lo1, up1);
          // Yields the same bounds as BreakendRange for side 'R' at Q.pos - 1.
          if (Q.type == 'R') {
            const int64_t q = int64_t(Q.pos) - 1;
            lo2 = uint32_t(q < margin + 500 ? 0 : q - margin - 500);
            up2 = Q.pos + 19;
          } else {
            BreakendRange('L', Q.pos, margin, lo2, up2);
          }
          // Clips on opposite sides go to group 0, clips on the same side to group 1: L with R
          // compares true with true and gives 0, L with L compares false with true and gives 1.
          const size_t g = size_t((Q.type == 'R') != (P.type == 'L'));
          // Only the first breakpoint's range is filed, with the partner's range inside the entry.
          // The entry also keeps the pair's pointer, so the pairs must outlive the groups.
          groups[g][size_t(SideIndex(P))][uint32_t(d->contig1)][lo1].push_back({up1, lo2, up2, d->contig2, d});
          CheckRange(lo1, up1, "UpBound1>=LoBound1");
          widest = std::max(widest, up1 - lo1);
          continue;
        }
        Use(*d, *w.groups);
        const int score = BreakendPairScore(*d, 0, 2147483647.0, *w.qs, w.scoreMode);
        // The threshold decides only whether the positions are counted; the record is written
        // whatever its score.
        if (countScored && Counts(score, w)) CountSides(*d, w, false);
        WriteBreakendPair(*d, score, w);
      }
  return groups;
}

void GenerateIntervalsFromConnectedBNDs(InsertionMap& pairs, int mode, int margin, bool countScored,
                                        RangeGroups& groups, const SvWriteContext& w, uint32_t& widest) {
  static const uint64_t kNone[2] = {0, 0};
  // The same value NearestScoredSides reports when there is no neighbour.
  static const uint64_t kFar[2] = {2147483647, 2147483647};
  for (auto& [name, byKey] : pairs)
    for (auto& [key, list] : byKey)
      for (BNDIndex& r : list) {
        if (!BothActive(r, *w.groups)) continue;
        const PointMu& P = *r.pmu1;
        const PointMu& Q = *r.pmu2;
        if (mode) {
          uint32_t lo1, up1, lo2, up2;
          BreakendRange(P.type, r.pos1, margin, lo1, up1);
          BreakendRange(Q.type, r.pos1, margin, lo2, up2);
          // Filed under both sides, each entry carrying the other's range. The entries point into
          // the map's vectors, so no list may grow or be moved while the ranges are in use.
          groups[2][size_t(SideIndex(P))][uint32_t(r.contig1)][lo1].push_back({up1, lo2, up2, r.contig1, &r});
          CheckRange(lo1, up1, "UpBound1>=LoBound1");
          widest = std::max(widest, up1 - lo1);
          groups[2][size_t(SideIndex(Q))][uint32_t(r.contig1)][lo2].push_back({up2, lo1, up1, r.contig1, &r});
          CheckRange(lo2, up2, "UpBound2>=LoBound2");
          widest = std::max(widest, up2 - lo2);
          continue;
        }
        Use(r, *w.groups);
        const double score = InsertionPairScore(r, kNone, kFar, kFar, *w.qs, w.scoreMode);
        if (countScored && Counts(score, w)) CountSides(r, w, true);
        WriteInsertion(r, score, w);
      }
}

// Without checkLayout every active pair is written, but none of their positions are counted. With
// it, a pair needs either a fitting local layout or a non-zero `handled`.
void PrintBreakendPairs(JunctionPtrMap& pairs, int lowGap, int highGap, int gapMargin, bool checkLayout,
                        const SvWriteContext& w) {
  for (auto& [name, byIndex] : pairs)
    for (auto& [key, list] : byIndex)
      for (BNDIndex* b : list) {
        if (!BothActive(*b, *w.groups)) continue;
        const PointMu& P = *b->pmu1;
        const PointMu& Q = *b->pmu2;
        bool confirmed = false;
        if (checkLayout) {
          const bool pL = P.type == 'L', qR = Q.type == 'R';
          bool local = false;
          if (b->contig1 == b->contig2 && pL == qR) {
            // In both arrangements this is the left clip's position minus the right clip's. With
            // gaps 200 to 600 and margin 50, a left clip at 1500 and a right clip at 1000 give
            // 500, inside [150, 650]. Signed 64-bit values keep a negative distance from wrapping.
            const int64_t d = pL ? int64_t(P.pos) - int64_t(Q.pos) : int64_t(Q.pos) - int64_t(P.pos);
            local = int64_t(lowGap) - gapMargin <= d && d <= int64_t(highGap) + gapMargin;
          }
          if (!local && b->handled == 0) continue;
          confirmed = true;
        }
        Use(*b, *w.groups);
        const int score = BreakendPairScore(*b, b->spare, b->handled, *w.qs, w.scoreMode);
        if (confirmed && Counts(score, w)) CountSides(*b, w, false);
        WriteBreakendPair(*b, score, w);
      }
}

void PrintInsertionClusters(InsertionMap& pairs, uint32_t minSupport, bool filterSupport, const SvWriteContext& w) {
  for (auto& [name, byKey] : pairs)
    for (auto& [key, list] : byKey)
      for (BNDIndex& b : list) {
        if (!BothActive(b, *w.groups)) continue;
        // The filter tolerates at most one in `handled` and `spare` together and wants minSupport
        // on both sides. The sum is 64-bit so that two large counts cannot overflow.
        if (filterSupport && (int64_t(b.handled) + b.spare > 1 || uint32_t(b.matchBack) < minSupport ||
                              uint32_t(b.matchFwd) < minSupport))
          continue;
        Use(b, *w.groups);
        const uint64_t A[2] = {uint64_t(uint32_t(b.spare)), uint64_t(uint32_t(b.handled))};
        const uint64_t B[2] = {uint64_t(uint32_t(b.matchFwd)), uint64_t(uint32_t(b.matchBack))};
        // No distance to a scored neighbour is measured here, so both sides are passed as having
        // none.
        const uint64_t C[2] = {2147483647, 2147483647};
        const double score = InsertionPairScore(b, A, B, C, *w.qs, w.scoreMode);
        if (Counts(score, w)) CountSides(b, w, true);
        WriteInsertion(b, score, w);
      }
}

// With 'L' positions 100 and 250, 'R' positions 310 and 400 and pos1 300, the result is 50 and 10.
// A position equal to pos1 gives 0 on either side.
void NearestScoredSides(const BNDIndex& b, const SideCounters& c, const std::vector<std::string>& names,
                        uint32_t out[2]) {
  out[0] = out[1] = 2147483647u;
  const std::string& name = names[size_t(b.contig1)];
  const uint32_t pos = uint32_t(b.pos1);
  auto l = c[0].find(name);
  if (l != c[0].end()) {
    // The first position beyond pos1; the one before it, if there is one, is the nearest at or
    // below.
    auto it = l->second.upper_bound(pos);
    if (it != l->second.begin()) out[0] = pos - *std::prev(it);
  }
  auto r = c[1].find(name);
  if (r != c[1].end()) {
    auto it = r->second.lower_bound(pos);
    if (it != r->second.end()) out[1] = *it - pos;
  }
}

void PrintInsertionRecord(BNDIndex& b, uint32_t dL, uint32_t dR, const SvWriteContext& w) {
  Use(b, *w.groups);
  const uint64_t A[2] = {0, 0};
  const uint64_t B[2] = {uint64_t(uint32_t(b.matchBack)), uint64_t(uint32_t(b.matchFwd))};
  const uint64_t C[2] = {dL, dR};
  WriteInsertion(b, InsertionPairScore(b, A, B, C, *w.qs, w.scoreMode), w);
}

void PrintFilteredInsertions(InsertionMap& pairs, uint32_t maxDistance, uint32_t minSupport,
                             const SvWriteContext& w) {
  for (auto& [name, byKey] : pairs)
    for (auto& [key, list] : byKey)
      for (BNDIndex& b : list) {
        if (!BothActive(b, *w.groups)) continue;
        uint32_t d[2];
        NearestScoredSides(b, *w.counters, *w.names, d);
        // Each side must pass by its own support or by a scored position nearer than maxDistance.
        // With minSupport 3 and maxDistance 500, a matchBack of 1 survives at distance 120 but not
        // at 500.
        if ((uint32_t(b.matchBack) < minSupport && d[0] >= maxDistance) ||
            (uint32_t(b.matchFwd) < minSupport && d[1] >= maxDistance))
          continue;
        // Records written here do not add to the counters, so they cannot bring later insertions
        // in this loop closer to a scored position.
        PrintInsertionRecord(b, d[0], d[1], w);
      }
}
