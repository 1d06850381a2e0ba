/*
 * Sweeps the reads of each contig in chunks, on a thread pool if there is one, to find pairs of
 * clip breakpoints that read pairs support, and then writes the results. The breakpoints are
 * listed once and shared by the tasks; each task walks its chunk in small windows and gathers
 * matched junctions and insertion clusters into a result of its own. These are merged in chunk
 * order before the output passes run one after another. The order of the passes matters, because
 * the last two skip breakpoints that are already consumed.
 */
#include "algo/TNsv/sv_pair_stage.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "algo/TNsv/sv_junctions.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

// Keys are shifted from the position by side: a left clip at 1000 is listed under 1499, a right
// clip under 1019. The number stored under a key is the element's index in both points and keys,
// so those two must grow together. The list points into the point map, whose elements must stay in
// place while it is used.
ReadPairPoints ListBreakpoints(PointMap& points, const SvContigIndex& index, int32_t minCount) {
  ReadPairPoints l;
  for (auto& [name, list] : points) {
    auto ci = index.byName.find(name);
    if (ci == index.byName.end()) continue;
    for (PointMu& p : list) {
      if (int64_t(p.rct) < minCount) continue;
      const uint32_t key = p.pos + (p.type == 'L' ? 499 : 19);
      l.positions[size_t(SideIndex(p))][uint32_t(ci->second)][key].push_back(uint32_t(l.points.size()));
      l.points.push_back(&p);
      l.keys.push_back(key);
    }
  }
  return l;
}

// The last chunk is not cut at end: 0 to 2500000 by 1000000 gives a third chunk from 2000000 to
// 3000000. A chunk size of 0 is refused because the loop would never advance.
std::vector<std::pair<uint32_t, uint32_t>> ContigChunks(int64_t begin, int64_t end, uint32_t chunk) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (end <= begin || chunk == 0) return out;
  for (int64_t b = begin; b < end; b += chunk) out.emplace_back(uint32_t(b), uint32_t(b + chunk));
  return out;
}

// Lends read sources to tasks. A returned source is reused before a new clone is made, so the
// number built follows how many tasks hold one at the same time.
class ReadSourcePool {
 public:
  ReadSourcePool(ReadCache* source, FAHandle* fa) : source_(source), fa_(fa) {}
  struct Source {
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<ReadCache> reads;
  };
  std::unique_ptr<Source> take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!free_.empty()) {
        std::unique_ptr<Source> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Source>();
    if (fa_) s->fa = std::make_unique<FAHandle>(*fa_);
    std::lock_guard<std::mutex> g(mu_);  // cloning reads the shared source
    s->reads.reset(source_->clone(s->fa.get()));
    return s;
  }
  void give(std::unique_ptr<Source> s) {
    std::lock_guard<std::mutex> g(mu_);
    free_.push_back(std::move(s));
  }

 private:
  ReadCache* source_;
  FAHandle* fa_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Source>> free_;
};

bool PairInsertionClusters(const BNDIndex& a, const BNDIndex& b, int contig, int maxGap, uint32_t minSupport,
                           std::map<uint32_t, std::vector<BNDIndex>>& out, bool reversed, size_t minClip) {
  const int64_t pa = a.pmu1->pos, pb = b.pmu1->pos;
  // A partner before a is skipped but the scan goes on. Equal positions are left to the forward
  // pass, or the pair would be recorded twice. The stop beyond maxGap relies on partners coming in
  // rising position.
  if (pb < pa) return false;
  if (reversed && pb == pa) return false;
  if (pb - pa > maxGap) return true;
  if (a.pmu1->alt.size() < minClip || b.pmu1->alt.size() < minClip) return false;
  // In a cluster matchBack counts tumor reads and handled normal reads, so two normal reads over
  // both clips together rule the pair out.
  if (int64_t(a.handled) + b.handled >= 2) return false;
  if (uint32_t(a.matchBack) < minSupport || uint32_t(b.matchBack) < minSupport) return false;
  // The swap undoes the reversed order, so pmu1 is the right clip and pmu2 the left one in either
  // pass. In the result matchBack and handled describe pmu1, matchFwd and spare pmu2.
  const BNDIndex& f = reversed ? b : a;
  const BNDIndex& s = reversed ? a : b;
  BNDIndex r;
  r.pmu1 = f.pmu1;
  r.pmu2 = s.pmu1;
  r.matchBack = f.matchBack;
  r.matchFwd = s.matchBack;
  r.handled = f.handled;
  r.spare = s.handled;
  r.contig1 = contig;
  // The key is the larger of pmu1's position less one and pmu2's position. Positions 1000 and 1005
  // give 1005; 1000 and 995 give 999.
  int64_t key = (reversed ? pb : pa) - 1;
  if (int64_t(r.pmu2->pos) >= key) key = r.pmu2->pos;
  r.pos1 = int32_t(key);
  out[uint32_t(key)].push_back(std::move(r));
  return true;
}

namespace {

ProfileCounter* Counter(const char* name) { return get_profile_counter(name); }

// A null in pairCache marks a pair that was tested and did not match. The other pointers are owned
// here until the task hands them over or deletes them. The clusters are split by side and keyed by
// the index of the listed breakpoint.
struct TaskState {
  std::unordered_map<uint64_t, BNDIndex*> pairCache;
  std::array<std::map<uint32_t, BNDIndex>, 2> clusters;
};

using PosMap = std::map<uint32_t, std::vector<uint32_t>>;

const PosMap* SideMap(const ClipPositions& c, int side, uint32_t contig) {
  auto it = c[size_t(side)].find(contig);
  return it == c[size_t(side)].end() ? nullptr : &it->second;
}

BNDIndex* TestClipPair(const PairTaskArgs& a, PointMu& P, PointMu& Q, uint32_t contig, int32_t mateContig) {
  if (!IsActive(P, *a.groups) || !IsActive(Q, *a.groups)) return nullptr;
  if (int64_t(contig) == mateContig) {
    const int64_t d = std::abs(int64_t(P.pos) - int64_t(Q.pos));
    if (!(int64_t(a.minDistance) < d && d <= int64_t(a.maxDistance))) return nullptr;
  }
  const std::string& sp = P.type == 'L' ? P.revSeq : P.fwdSeq;
  const std::string& sq = Q.type == 'R' ? Q.revSeq : Q.fwdSeq;
  // Shift 0 lays base Q.alt.size() of Q's text over the anchor at P.ref.size(): with sizes 30 and
  // 100 the offset is 70. Shifts run from 0 down to -maxShift and only then from 1 up to maxShift.
  // The first match wins, so this order decides which junction is reported.
  const int32_t diff = int32_t(P.ref.size()) - int32_t(Q.alt.size());
  BNDIndex* out = nullptr;
  auto tryShift = [&](int s) {
    return MatchAnchoredPair(sp, sq, diff + s, s, int32_t(a.minOverlap), P, Q, int32_t(P.ref.size()),
                             int32_t(a.minFlank), int32_t(contig), mateContig, out);
  };
  for (int s = 0; s >= -a.maxShift; --s)
    if (tryShift(s)) return out;
  for (int s = 1; s <= a.maxShift; ++s)
    if (tryShift(s)) return out;
  return nullptr;
}

void ProcessReadPairWindow(const PairTaskArgs& a, VCFCache& evidence, ReadCache* reads, uint32_t begin,
                           uint32_t end, uint32_t regionBegin, uint32_t limit, uint32_t contigIndex,
                           const char* contigName, TaskState& st) {
  static ProfileCounter* advance = Counter("advance2nd");
  static ProfileCounter* fetch = Counter("fetch2nd");
  static ProfileCounter* process = Counter("RPProcess");
  std::vector<VCFLine*> lines;
  evidence.fetch(begin, end);
  evidence.getRecords(begin, end, lines);
  if (lines.empty()) return;
  ProfileTimer timer(process);
  MateLines byId;
  for (VCFLine* l : lines)
    if (l->pos >= begin) byId[l->column(VCFLine::kID)].push_back(*l);
  // A range that starts before the window can still cover its reads, so the search begins maxSpan
  // earlier, but not before regionBegin, as earlier starts belong to the previous chunk. The test
  // against begin avoids unsigned wraparound.
  const uint32_t lo = a.maxSpan < begin ? std::max(regionBegin, begin - a.maxSpan) : regionBegin;
  const uint32_t hi = std::min(end, limit);
  RangeTable sel(3, std::vector<RangeCell>(2));
  bool any = false;
  for (size_t g = 0; g < 3 && g < a.ranges->size(); ++g)
    for (size_t s = 0; s < 2; ++s) {
      const RangeSide& side = (*a.ranges)[g][s];
      auto c = side.find(contigIndex);
      if (c == side.end() || lo >= hi) continue;
      auto from = c->second.lower_bound(lo), to = c->second.lower_bound(hi);
      if (from == to) continue;
      sel[g][s].starts.insert(from, to);
      sel[g][s].present = true;
      any = true;
    }
  const ClipPositions& clips = a.listed->positions;
  bool mask[3][2] = {};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) {
      const PosMap* m = SideMap(clips, c, contigIndex);
      PosMap::const_iterator u, l;
      const int64_t upper = r == 2 ? int64_t(limit) + a.extension : int64_t(limit);
      // The reach counts from begin, so it is widened to serve the window's last base: for 1000 to
      // 2000 and a reach of 520 it is 1519, which ends at 1999 + 520.
      mask[r][c] = m && KeysInWindow(*m, u, l, begin, regionBegin, upper, int64_t(end) + a.reach[c] - begin - 1);
      any |= mask[r][c];
    }
  if (!any) return;
  // The reads are loaded only for windows that can use them: most windows
  // have no evidence line, and decoding their reads is the stage's main
  // cost. The cache only moves forward, so skipped windows cost nothing.
  std::vector<Read*> list;
  if (reads) {
    {
      ProfileTimer t(advance);
      reads->advance(begin, end);
    }
    ProfileTimer t(fetch);
    reads->getReads(begin, end, 0x40604, list);
  }
  const uint8_t minMapq = uint8_t(a.param->min_maq_sv);
  const std::vector<PointMu*>& pts = a.listed->points;
  for (Read* read : list) {
    MatePair mp;
    if (!MatePairInfo(*read, begin, begin, end, contigName, *a.filtered, mp, byId, a.tumorSample, minMapq)) continue;
    const int column = mp.isForward ? 1 : 0;
    int32_t mateIdx = -1;
    if (mp.pairKind != 2) {
      auto it = a.index->byName.find(mp.mateContig);
      if (it == a.index->byName.end()) continue;
      mateIdx = it->second;
    }
    CountPairIntoRanges(sel, mateIdx, mp.pos, mp.pairKind, mp.isTumor, column, mp.matePos);
    const PosMap* mine = SideMap(clips, column, contigIndex);
    if (!mask[mp.pairKind][column] || !mine) continue;
    PosMap::const_iterator up, low;
    if (mp.pairKind == 2) {
      if (!a.unmappedMode) continue;
      if (!KeysInWindow(*mine, up, low, mp.pos, regionBegin, int64_t(limit) + a.extension, a.reach[column])) continue;
      for (auto it = low; it != up; ++it)
        for (uint32_t idx : it->second) {
          auto [e, made] = st.clusters[size_t(column)].try_emplace(idx);
          if (made) e->second.pmu1 = pts[idx];
          ++(mp.isTumor ? e->second.matchBack : e->second.handled);
        }
      continue;
    }
    if (!a.pairMode) continue;
    if (!KeysInWindow(*mine, up, low, mp.pos, regionBegin, limit, a.reach[column])) continue;
    // Kind 1 looks for the mate's clip on the same side, kind 0 on the opposite side. The mate's
    // clip may lie in another chunk, so its search is not held to this region.
    const int mateSide = mp.pairKind == 1 ? column : 1 - column;
    const PosMap* theirs = SideMap(clips, mateSide, uint32_t(mateIdx));
    PosMap::const_iterator mup, mlow;
    if (!theirs || !KeysInWindow(*theirs, mup, mlow, mp.matePos, 0, 0x7fffffff, a.reach[mateSide])) continue;
    for (auto pi = low; pi != up; ++pi)
      for (uint32_t p : pi->second)
        for (auto qi = mlow; qi != mup; ++qi)
          for (uint32_t q : qi->second) {
            // The same two clips can also be met from the mate's read, with p and q swapped;
            // taking only p < q keeps one entry per pair.
            if (p >= q) continue;
            const uint64_t key = (uint64_t(p) << 32) | q;
            auto [c, fresh] = st.pairCache.try_emplace(key, nullptr);
            if (fresh) c->second = TestClipPair(a, *pts[p], *pts[q], contigIndex, mateIdx);
            // Here handled counts tumor reads and spare normal reads, unlike in the clusters,
            // where matchBack and handled do so.
            if (c->second) ++(mp.isTumor ? c->second->handled : c->second->spare);
          }
  }
}

}  // namespace

void ProcessContigReadPairs(const PairTaskArgs& a, const VCFCache& evidenceIn, ReadSourcePool* pool,
                            uint32_t contigIndex, uint32_t regionBegin, uint32_t regionEnd, uint32_t contigLength,
                            PairTaskResult& out) {
  const char* name = a.index->names[contigIndex].c_str();
  VCFCache evidence(evidenceIn);
  evidence.setContig(name);
  std::unique_ptr<ReadSourcePool::Source> src;
  if (pool) src = pool->take();
  struct Giver {
    ReadSourcePool* pool;
    std::unique_ptr<ReadSourcePool::Source>& src;
    ~Giver() {
      if (pool && src) pool->give(std::move(src));
    }
  } giver{pool, src};
  ReadCache* reads = src ? src->reads.get() : nullptr;
  if (reads && !reads->setContig(name)) reads = nullptr;
  TaskState st;
  const uint32_t limit =
      uint32_t(std::min<int64_t>(regionEnd, int64_t(contigLength) + std::max(a.reach[0], a.reach[1]) + 1));
  const std::vector<uint32_t>& keys = a.listed->keys;
  try {
    // The sweep starts lookBack before the region, for reads there that reach keys inside it: with
    // 620, a region from 1000000 starts at 999380, and one from 0 stays at 0. It runs on by
    // extension for the clusters: a right clip at 1000 has key 1019 and a left clip 10 bases
    // further has 1509, which is 490 higher.
    for (uint32_t b = std::max(regionBegin, a.lookBack) - a.lookBack;
         int64_t(b) < int64_t(regionEnd) + a.extension && b < contigLength;) {
      const uint32_t e = b + a.step;
      ProcessReadPairWindow(a, evidence, reads, b, e, regionBegin, limit, contigIndex, name, st);
      // Failed pairs are dropped once the sweep has covered the key of their first clip, which
      // keeps the cache small. At worst such a pair is tested again.
      for (auto it = st.pairCache.begin(); it != st.pairCache.end();) {
        const uint32_t k = keys[size_t(it->first >> 32)];
        if (!it->second && k >= b && k < e) it = st.pairCache.erase(it);
        else ++it;
      }
      b = e;
    }
  } catch (...) {
    for (auto& [k, v] : st.pairCache) delete v;
    throw;
  }
  if (a.pairMode) {
    // The cache has no defined order, so a sorted map puts the junctions in order of their
    // breakpoint indexes.
    std::map<uint64_t, BNDIndex*> ordered;
    for (auto& [k, v] : st.pairCache)
      if (v) ordered.emplace(k, v);
    for (auto& [k, v] : ordered) out.pairs.push_back(v);
  } else {
    for (auto& [k, v] : st.pairCache) delete v;
  }
  if (a.unmappedMode && !st.clusters[0].empty() && !st.clusters[1].empty()) {
    // The first pass looks from right clips to left clips at the same or a later position, the
    // second from left clips to right clips strictly later.
    for (int pass = 0; pass < 2; ++pass) {
      const auto& from = st.clusters[pass == 0 ? 1 : 0];
      const auto& to = st.clusters[pass == 0 ? 0 : 1];
      for (const auto& [i, A] : from)
        for (const auto& [j, B] : to)
          if (PairInsertionClusters(A, B, int(contigIndex), a.clusterDistance, a.minSupport, out.clusters, pass == 1))
            break;
    }
  }
}

void ClusterAndResolvePairs(const ClusterStageArgs& a, const SvWriteContext& w) {
  static ProfileCounter* bamTrav = Counter("BAMTrav");
  const TNsv::OncoSVAlgoParam& P = *a.param;
  const ReadPairPoints listed = ListBreakpoints(*a.points, *a.index, a.minCount);
  const FilteredNames filtered;
  PairTaskArgs t;
  t.index = a.index;
  t.filtered = &filtered;
  t.groups = w.groups;
  t.ranges = a.ranges;
  t.listed = &listed;
  t.param = a.taskParam;
  t.pairMode = a.fus;
  t.unmappedMode = true;
  t.lookBack = std::max<uint32_t>(620, a.widest);
  t.minDistance = uint32_t(std::max(P.MinSVSize, 0));
  t.maxDistance = uint32_t(std::max(P.MaxSVSize, 0));
  t.minOverlap = uint32_t(std::max(P.minMatchLen, 0));
  t.maxSpan = a.widest;
  t.minSupport = uint32_t(std::max(P.minReadPairSupport, 0));
  t.tumorSample = a.tumorSample;
  std::unique_ptr<ReadSourcePool> sources;
  if (a.reads) sources = std::make_unique<ReadSourcePool>(a.reads, a.fa);
  struct Chunk {
    uint32_t contig, begin, end, length;
    PairTaskResult result;
  };
  // The vector is filled before the first task starts, since tasks keep references into it and
  // growth would move the elements. Each task writes only to its own result.
  std::vector<Chunk> chunks;
  for (uint32_t c = 0; c < a.index->contigs.size(); ++c) {
    const Contig* ct = a.index->contigs[c];
    const int64_t b = std::max<int64_t>(ct->begin, 0), e = b + ct->length;
    for (auto [cb, ce] : ContigChunks(b, e, a.chunk)) chunks.push_back({c, cb, ce, uint32_t(e), {}});
  }
  {
    ProfileTimer timer(bamTrav);
    auto run = [&](Chunk& ch) {
      if (a.debug) fprintf(stderr, "\rCluster %s        ", a.index->names[ch.contig].c_str());
      ProcessContigReadPairs(t, *a.evidence, sources.get(), ch.contig, ch.begin, ch.end, ch.length, ch.result);
    };
    // An exception is held back so that the junctions gathered so far can be deleted before it is
    // thrown on; the result vectors hold bare pointers.
    std::exception_ptr failure;
    if (a.pool) {
      std::vector<std::future<void>> futures;
      for (Chunk& ch : chunks) futures.push_back(a.pool->submit([&run, &ch] { run(ch); }));
      a.pool->run_tasks(0);
      try {
        a.pool->wait_all(futures.begin(), futures.end());
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      try {
        for (Chunk& ch : chunks) run(ch);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      for (Chunk& ch : chunks) DeleteAll(ch.result.pairs);
      std::rethrow_exception(failure);
    }
    if (a.debug) fprintf(stderr, "\r%37s\r", "");
  }
  sources.reset();
  // Every task's results, in submission order: the maps are those of a
  // single-threaded run whatever the thread count.
  JunctionPosMap second;
  InsertionMap secondIns;
  for (Chunk& ch : chunks) {
    const std::string& name = a.index->names[ch.contig];
    for (BNDIndex* b : ch.result.pairs) second[name][b->pmu1->pos].push_back(b);
    ch.result.pairs.clear();
    if (!ch.result.clusters.empty()) {
      auto& dst = secondIns[name];
      // The cluster search of one chunk runs past its end into the next, so both may yield the
      // same key; the earlier chunk's list stays and the later one is dropped.
      for (auto& [k, list] : ch.result.clusters) dst.try_emplace(k, std::move(list));
    }
  }
  struct Release {
    JunctionPosMap& m;
    ~Release() { ClearJunctionMap(m); }
  } release{second};
  const int gapMargin = P.isize_margin;
  if (a.fus) {
    static ProfileCounter* brnResolve = Counter("BRNResolve");  // listed only when the pass runs
    ProfileTimer timer(brnResolve);
    PrintBreakendPairs(*a.breakends, P.min_isize, P.max_isize, gapMargin, true, w);
  }
  {
    static ProfileCounter* insResolve = Counter("INSResolve");  // listed only when the pass runs
    ProfileTimer timer(insResolve);
    PrintInsertionClusters(*a.insertions, t.minSupport, true, w);
  }
  if (a.fus) {
    static ProfileCounter* dcBnd = Counter("DCBNDTrav");  // listed only when the pass runs
    ProfileTimer timer(dcBnd);
    PrintJunctionsNearKnown(*a.breakends, (*w.counters)[0], (*w.counters)[1], w.out, 300, *w.groups, *w.qs,
                            w.passThreshold, w.scoreMode != 0, w.fa, *w.names);
    ClearJunctionMap(*a.breakends);
  }
  {
    static ProfileCounter* dcIns = Counter("DCINSTrav");  // listed only when the pass runs
    ProfileTimer timer(dcIns);
    PrintFilteredInsertions(*a.insertions, 300, t.minSupport, w);
  }
  if (a.fus) {
    static ProfileCounter* brn2 = Counter("BRNResolve2ndRnd");  // listed only when the pass runs
    ProfileTimer timer(brn2);
    for (auto& [name, byPos] : second)
      for (auto& [pos, list] : byPos)
        for (BNDIndex* b : list) {
          // Both clips were active when the task tested them, but an earlier pass or an earlier
          // entry of this loop may have consumed one since.
          if (!BothActive(*b, *w.groups)) continue;
          Consume(*b->pmu1, *w.groups);
          Consume(*b->pmu2, *w.groups);
          WriteBreakendPair(*b, BreakendPairScore(*b, b->spare, b->handled, *w.qs, w.scoreMode), w);
        }
  }
  {
    static ProfileCounter* ins2 = Counter("INSResolve2ndRnd");  // listed only when the pass runs
    ProfileTimer timer(ins2);
    for (auto& [name, byKey] : secondIns)
      for (auto& [key, list] : byKey)
        for (BNDIndex& b : list) {
          if (!BothActive(b, *w.groups)) continue;
          Consume(*b.pmu1, *w.groups);
          Consume(*b.pmu2, *w.groups);
          // Index 0 is pmu2, the left clip, and index 1 is pmu1, the right clip. A takes the
          // normal counts and B the tumor counts, as PairInsertionClusters stored them.
          const uint64_t A[2] = {uint64_t(uint32_t(b.spare)), uint64_t(uint32_t(b.handled))};
          const uint64_t B[2] = {uint64_t(uint32_t(b.matchFwd)), uint64_t(uint32_t(b.matchBack))};
          const uint64_t C[2] = {2147483647, 2147483647};
          // Score and threshold are both rounded to whole numbers before they are compared, so a
          // score of 9.5 passes a threshold of 9.6. A lower score is still written, but its
          // position is not added to the counters.
          const double score = int(InsertionPairScore(b, A, B, C, *w.qs, w.scoreMode) + 0.5);
          if (score >= int(w.countThreshold + 0.5)) {
            (*w.counters)[size_t(SideIndex(*b.pmu1))][name].insert(uint32_t(b.pos1));
            (*w.counters)[size_t(SideIndex(*b.pmu2))][name].insert(uint32_t(b.pos1));
          }
          WriteInsertion(b, score, w);
        }
  }
}
