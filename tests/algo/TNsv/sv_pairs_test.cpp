// Breakend pairs and insertions: ranges, seeds, sequence matching, chunks,
// insertion clusters and the BND/INS writers.
#include <gtest/gtest.h>

#include <climits>

#include "algo/TNsv/sv_breakend_pairs.h"
#include "algo/TNsv/sv_pair_index.h"
#include "algo/TNsv/sv_pair_stage.h"
#include "algo/TNsv/sv_printers.h"
#include "algo/TNsv/sv_test_util.h"
#include "readdata/ref/fasta.h"

namespace {

// The total mapping quality is stored, not the mean, so it is the mean times the read count. Depth
// equals the read count, which leaves zero reference reads unless a test changes rd.
PointMu MakePoint(uint32_t pos, char type, std::string ref, std::string alt, uint32_t rct = 5,
                  uint32_t meanMapq = 60) {
  PointMu p;
  p.pos = pos;
  p.type = type;
  p.ref = std::move(ref);
  p.alt = std::move(alt);
  p.rct = rct;
  p.tmapq = meanMapq * rct;
  p.rd = rct;
  return p;
}

// A deletion-like join: a right clip at 1000 whose clipped bases are the
// anchor of a left clip at `pos`, and the reverse.
std::pair<PointMu, PointMu> Join(uint32_t pos, uint32_t seed, uint32_t rct = 5) {
  // The offset of 1000 keeps the two sides different for nearby seeds. Each side has 40 bases, so
  // the joined sequence has 80, the length on which the minimum-length checks turn.
  const std::string left = RandomBases(40, seed), right = RandomBases(40, seed + 1000);
  return {MakePoint(1000, 'R', left, right, rct), MakePoint(pos, 'L', right, left, rct)};
}

// Fill points first, then call finish() once, then match() as often as needed. Contig numbers and
// seeds are worked out in finish(), so points added or moved later would not be covered.
struct MatchFixture {
  std::vector<Contig> contigs;
  PointMap points;
  GroupList groups;
  SvContigIndex index;
  void finish(int32_t support = 3, int32_t minMatchLen = 40) {
    // The name list is complete before the first c_str() is taken, because a later push_back could
    // move the strings and leave those pointers dangling.
    for (const auto& [name, list] : points) names.push_back(name);
    for (const std::string& n : names) contigs.push_back({n.c_str(), 0, 100000000});
    index = BuildContigIndexMap(contigs, points);
    PrepareSeeds(points, support, minMatchLen);
  }
  // The caller owns the returned record and deletes it; a null result means no partner was
  // accepted. With table false the same search runs as a plain scan without the seed table.
  BNDIndex* match(const std::string& contig, uint32_t i, int32_t support = 3, uint32_t minLength = 40,
                  bool table = true) {
    const SeedTable seeds = BuildSeedTable(points, index);
    return MatchClippedSequences(points.find(contig), i, groups, support, minLength, 20, points, 150, 2147483647u, 10,
                                 60, index, table ? &seeds : nullptr);
  }
  std::vector<std::string> names;
};

}  // namespace

// With the size argument 100, an 'R' breakend covers p - 600 up to p + 20 and an 'L' breakend p -
// 21 up to p + 499. The lower end stops at zero: 550 - 600 becomes 0, while 700 - 600 stays 100.
TEST(SvPairs, RangeRules) {
  struct Case {
    char side;
    int64_t p;
    uint32_t lo, up;
  } cases[] = {{'R', 550, 0, 570}, {'R', 700, 100, 720}, {'L', 20, 0, 519}, {'L', 21, 0, 520}, {'L', 100, 79, 599}};
  for (const Case& c : cases) {
    uint32_t lo, up;
    BreakendRange(c.side, c.p, 100, lo, up);
    EXPECT_EQ(lo, c.lo) << c.side << c.p;
    EXPECT_EQ(up, c.up) << c.side << c.p;
  }
}

TEST(SvPairs, ConnectedRangesAndModes) {
  const bool saved = hasNormalColumn;
  hasNormalColumn = true;
  PointMu P = MakePoint(1000, 'R', RandomBases(40, 1), RandomBases(30, 2));
  PointMu Q = MakePoint(1000, 'R', RandomBases(40, 3), RandomBases(30, 4));
  GroupList groups;
  SideCounters counters;
  QualScore qs;
  int32_t ins = 0;
  std::vector<std::string> names = {"chr1", "chr2"};
  MemOut out;
  // The context holds only pointers to the locals above, so they must outlive every call that
  // receives it.
  SvWriteContext w{out.f(), &groups, &counters, &qs, nullptr, &names, &ins};
  JunctionPtrMap pairs;
  // The record goes into the map as a raw pointer, and the ranges refer to the same object.
  // ClearJunctionMap may therefore run only after the last use of b.
  auto* b = new BNDIndex;
  b->pmu1 = &P;
  b->pmu2 = &Q;
  b->contig1 = 0;
  b->contig2 = 1;
  b->pos1 = 999;
  b->pos2 = 999;
  pairs["chr1"][0].push_back(b);
  uint32_t widest = 0;
  // The first 'R' breakend at 1000 uses 999; the partner 'R' at 1000 gets
  // the same range; an R-R pair goes to group 1.
  RangeGroups g = GenerateIntervalsFromConnectedBNDs(pairs, 1, 100, true, w, widest);
  ASSERT_EQ(g.size(), 3u);
  ASSERT_EQ(g[1][1].count(0), 1u);
  const auto& at = g[1][1].at(0);
  ASSERT_EQ(at.count(399), 1u);
  const RangeEntry& e = at.at(399).at(0);
  // Position 999 gives the range 999 - 600 = 399 to 999 + 20 = 1019. The fields low and high hold
  // the partner's range, which is equal here because both sides are 'R' at the same place.
  EXPECT_EQ(e.end, 1019u);
  EXPECT_EQ(e.low, 399u);
  EXPECT_EQ(e.high, 1019u);
  EXPECT_EQ(e.mateKey, 1);
  EXPECT_EQ(e.record, b);
  // The widest range is reported back through the reference: 1019 - 399 = 620.
  EXPECT_EQ(widest, 620u);
  EXPECT_TRUE(g[0][0].empty() && g[0][1].empty() && g[1][0].empty() && g[2][0].empty());
  // Mode non-zero writes nothing and uses nothing.
  EXPECT_EQ(out.str(), "");
  // Both points must still be available here, since the second call below passes the same map
  // again and has to write the pair.
  EXPECT_TRUE(IsActive(P, groups) && IsActive(Q, groups));
  // Mode 0 writes the pair at once and uses both.
  GenerateIntervalsFromConnectedBNDs(pairs, 0, 100, true, w, widest);
  const std::string text = out.str();
  EXPECT_NE(text.find("chr1\t999\t.\t"), std::string::npos) << text;
  EXPECT_NE(text.find("]chr2:999]"), std::string::npos) << text;
  EXPECT_FALSE(IsActive(P, groups));
  // On two contigs band 6 adds nothing: only mapq 11, anchor 2, read
  // support 0 and the tumor-pair band 32.
  EXPECT_EQ(BreakendPairScore(*b, 0, 2147483647.0, qs, 0), 45);
  ClearJunctionMap(pairs);
  hasNormalColumn = saved;
}

TEST(SvPairs, InsertionRangesOnBothSides) {
  // The two clips lie three bases apart, and they are handed over as R, then L; the record still
  // takes its position from L, 1000 - 1 = 999.
  PointMu L = MakePoint(1000, 'L', RandomBases(40, 1), RandomBases(30, 2), 5);
  PointMu R = MakePoint(1003, 'R', RandomBases(40, 3), RandomBases(30, 4), 5);
  std::vector<BNDIndex> made;
  ASSERT_TRUE(PushInsertionPair(R, L, 4, 3, made));
  InsertionMap pairs;
  pairs["chr5"][0] = made;
  GroupList groups;
  SideCounters counters;
  QualScore qs;
  int32_t ins = 0;
  // Five entries are needed so that contig number 4, given to the pair above, has a name.
  std::vector<std::string> names(5, "chr5");
  MemOut out;
  SvWriteContext w{out.f(), &groups, &counters, &qs, nullptr, &names, &ins};
  RangeGroups g = NewRangeGroups();
  uint32_t widest = 0;
  GenerateIntervalsFromConnectedBNDs(pairs, 1, 100, true, g, w, widest);
  // The ranges point at the record inside the map's vector, not at a copy, so that vector must not
  // change while the ranges are in use.
  const BNDIndex* r = &pairs["chr5"][0][0];
  EXPECT_EQ(r->pos1, 999);
  // L at 999: [978, 1498); R at 999: [399, 1019); both under contig 4.
  ASSERT_EQ(g[2][0].at(4).at(978).size(), 1u);
  const RangeEntry& a = g[2][0].at(4).at(978)[0];
  EXPECT_EQ(a.end, 1498u);
  EXPECT_EQ(a.low, 399u);
  EXPECT_EQ(a.high, 1019u);
  EXPECT_EQ(a.record, r);
  // R's range is also built from the record's 999, not from its own 1003, which would have ended
  // at 1023. Each side carries the other's range in low and high.
  const RangeEntry& b = g[2][1].at(4).at(399).at(0);
  EXPECT_EQ(b.end, 1019u);
  EXPECT_EQ(b.low, 978u);
  EXPECT_EQ(b.high, 1498u);
  // The wider of the two ranges counts: 620 for R against 1498 - 978 = 520 for L.
  EXPECT_EQ(widest, 620u);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(IsActive(L, groups) && IsActive(R, groups));
}

TEST(SvPairs, Seeds) {
  struct Case {
    int32_t minMatchLen;
    size_t clip;
    uint32_t rct;
    int32_t seedPos;
    size_t seedLen;
    bool noSeed;
  } cases[] = {
      {40, 30, 5, 20, 20, false},  // 20 bases from 10 before the junction
      {16, 30, 5, 22, 16, false},  // 16 bases from 8 before it
      {40, 9, 5, -1, 0, true},     // a 9-base clip never seeds
      {40, 30, 3, 20, 20, true},   // readCount at the support: a seed, but noSeed
  };
  for (const Case& c : cases) {
    PointMap points;
    // Each row is tried with an 'L' and an 'R' point. Both must give the same seed position,
    // because the sequence is laid out with the clipped bases first for either side.
    points["chr1"].push_back(MakePoint(100, 'L', RandomBases(40, 1), RandomBases(c.clip, 2), c.rct));
    points["chr1"].push_back(MakePoint(200, 'R', RandomBases(40, 3), RandomBases(c.clip, 4), c.rct));
    PrepareSeeds(points, 3, c.minMatchLen);
    for (const PointMu& p : points["chr1"]) {
      EXPECT_EQ(p.seedPos, c.seedPos) << c.minMatchLen << " " << c.clip;
      // A non-zero used flag takes the point out of seed matching. Support has to be exceeded, not
      // just met: 3 reads at support 3 set the flag even though a seed was cut.
      EXPECT_EQ(p.used != 0, c.noSeed);
      EXPECT_EQ(p.seed.size(), c.seedLen);
      if (c.seedPos >= 0) {
        // The seed straddles the junction of the clip-first sequence.
        EXPECT_EQ(p.seed, p.clipFirst().substr(size_t(c.seedPos), c.seedLen));
        // For an 'R' point the clipped bases come from revSeq instead of alt.
        EXPECT_EQ(p.clipFirst().substr(0, c.clip), p.type == 'L' ? p.alt : p.revSeq.substr(0, c.clip));
      }
    }
  }
}

TEST(SvPairs, ContigIndex) {
  std::vector<Contig> list = {{"chr1", 0, 100}, {"chr2", 0, 200}, {"chr3", 0, 300}, {"chr1", 0, 400}};
  PointMap points;
  // The bare lookups create empty point lists; the presence of the key is enough for a contig to
  // be numbered.
  points["chr1"];
  points["chr3"];
  points["chrX"];
  SvContigIndex x = BuildContigIndexMap(list, points);
  // Numbers go only to contigs that are in both places, in list order. Since chr2 has no points,
  // chr3 gets 1, and chrX is left out because the contig list lacks it.
  ASSERT_EQ(x.byName.size(), 2u);
  EXPECT_EQ(x.byName.at("chr1"), 0);
  EXPECT_EQ(x.byName.at("chr3"), 1);
  EXPECT_EQ(x.contigs[0]->length, 400u);  // a repeated name keeps its last entry
  EXPECT_EQ(x.names, (std::vector<std::string>{"chr1", "chr3"}));
}

TEST(SvPairs, MatchClippedSequences) {
  {
    // The plain join is found from its first breakpoint only.
    MatchFixture f;
    // The points have the default 5 reads, so support 3 accepts them and support 5 does not.
    auto [a, b] = Join(5000, 7);
    f.points["chr1"] = {a, b};
    f.finish();
    for (bool table : {true, false}) {
      BNDIndex* j = f.match("chr1", 0, 3, 40, table);
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(j->pmu2, &f.points["chr1"][1]);
      // An 'R' breakend reports the position before its own, 1000 - 1 = 999, while the 'L' side
      // keeps 5000.
      EXPECT_EQ(j->pos1, 999);
      EXPECT_EQ(j->pos2, 5000);
      delete j;
      // The last breakpoint of the last contig has no candidate.
      EXPECT_EQ(f.match("chr1", 1, 3, 40, table), nullptr);
    }
    // A seed at exactly the support is not matched.
    EXPECT_EQ(f.match("chr1", 0, 5), nullptr);
    // A junction sequence of exactly minLength bases is matched; one more
    // base asked and it is not.
    BNDIndex* j = f.match("chr1", 0, 3, 80);
    EXPECT_NE(j, nullptr);
    delete j;
    EXPECT_EQ(f.match("chr1", 0, 3, 81), nullptr);
  }
  {
    // Candidates on contigs before the seed's are never tried; of two
    // accepted candidates the first in scan order is taken.
    MatchFixture f;
    auto [a, b] = Join(5000, 9);
    // The same partner is placed on three contigs, so only the scan order decides which copy is
    // returned.
    f.points["chr0"] = {b};
    f.points["chr1"] = {a};
    f.points["chr2"] = {b};
    f.points["chr3"] = {b};
    f.finish();
    for (bool table : {true, false}) {
      BNDIndex* j = f.match("chr1", 0, 3, 40, table);
      ASSERT_NE(j, nullptr);
      EXPECT_EQ(j->pmu2, &f.points["chr2"][0]);
      // chr0 has number 0 although it is never tried as a partner, so chr2 is number 2.
      EXPECT_EQ(j->contig2, 2);
      delete j;
    }
  }
}

// The table is only a faster way to the plain scan's answer, so for each breakpoint both must
// return the same partner or both none.
TEST(SvPairs, SeedTableEqualsPlainScan) {
  // Seeded evidence on three contigs: joins whose partners sit on any
  // contig, shared sequences (repeats), noise clips and weak points.
  MatchFixture f;
  const char* names[] = {"chr1", "chr2", "chr3"};
  uint32_t x = 17;
  // A generator with a fixed start, so each run sees the same numbers. The comma operator first
  // advances x and then returns 16 of its middle bits, a value from 0 to 65535.
  auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) & 0xffff; };
  for (uint32_t i = 0; i < 60; ++i) {
    // Read counts run from 2 to 7, which puts some points at or below the support of 3. The
    // position 0 is a placeholder that is replaced just below.
    auto [a, b] = Join(0, 100 + i % 40, 2 + next() % 6);  // i >= 40 repeats a sequence
    a.pos = 1000 + next() % 50000;
    b.pos = 1000 + next() % 50000;
    f.points[names[next() % 3]].push_back(a);
    f.points[names[next() % 3]].push_back(b);
    f.points[names[next() % 3]].push_back(MakePoint(1000 + next() % 50000, next() % 2 ? 'L' : 'R',
                                                    RandomBases(40, 5000 + i), RandomBases(20 + next() % 30, 6000 + i)));
  }
  // Sorting moves points between slots, so it has to come before finish() and before any match, as
  // matches are compared by the address of the point.
  for (auto& [n, list] : f.points)
    std::stable_sort(list.begin(), list.end(), [](const PointMu& p, const PointMu& q) { return p.pos < q.pos; });
  f.finish();
  const SeedTable seeds = BuildSeedTable(f.points, f.index);
  size_t found = 0;
  for (auto c = f.points.begin(); c != f.points.end(); ++c)
    for (uint32_t i = 0; i < c->second.size(); ++i) {
      BNDIndex* t = MatchClippedSequences(c, i, f.groups, 3, 40, 20, f.points, 150, 2147483647u, 10, 60, f.index, &seeds);
      BNDIndex* p = MatchClippedSequences(c, i, f.groups, 3, 40, 20, f.points, 150, 2147483647u, 10, 60, f.index, nullptr);
      // This must stop the test on a mismatch: the block below checks only t before it
      // dereferences p as well.
      ASSERT_EQ(t == nullptr, p == nullptr) << c->first << " " << i;
      if (t) {
        ++found;
        EXPECT_EQ(t->pmu2, p->pmu2);
        EXPECT_EQ(t->pos1, p->pos1);
        EXPECT_EQ(t->ins1, p->ins1);
      }
      delete t;
      delete p;
    }
  // Guards against an empty success: if both searches always returned null, each comparison above
  // would still hold.
  EXPECT_GT(found, 20u);
}

TEST(SvPairs, ChunksAndListing) {
  // The last chunk keeps its full size and runs past the contig's end, to 3000000 for a length of
  // 2500000.
  auto c = ContigChunks(0, 2500000, 1000000);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2], std::make_pair(2000000u, 3000000u));
  EXPECT_TRUE(ContigChunks(0, 0, 1000000).empty());
  PointMap points;
  points["chr1"] = {MakePoint(100, 'L', "A", "C", 4), MakePoint(200, 'R', "A", "C", 2), MakePoint(300, 'R', "A", "C", 5)};
  std::vector<Contig> list = {{"chr1", 0, 1000}};
  SvContigIndex index = BuildContigIndexMap(list, points);
  // The support bound is inclusive here: the point with exactly 5 reads is listed.
  ReadPairPoints five = ListBreakpoints(points, index, 5);
  ASSERT_EQ(five.points.size(), 1u);
  EXPECT_EQ(five.points[0]->pos, 300u);
  ReadPairPoints two = ListBreakpoints(points, index, 2);
  ASSERT_EQ(two.points.size(), 3u);
  // The key is the upper end of the breakend's range, with 'R' positions lowered by one first: 100
  // + 499 = 599, 199 + 20 = 219 and 299 + 20 = 319. In positions the first index is 0 for 'L' and
  // 1 for 'R', and the stored numbers are indices into points.
  EXPECT_EQ(two.keys, (std::vector<uint32_t>{599, 219, 319}));
  EXPECT_EQ(two.positions[0].at(0).at(599), std::vector<uint32_t>{0});
  EXPECT_EQ(two.positions[1].at(0).at(319), std::vector<uint32_t>{2});
}

TEST(SvPairs, PairInsertionClusters) {
  // A clip of 20 bases is just long enough under the default minimum, and the 19 bases of shortB
  // are one too few.
  PointMu longA = MakePoint(100, 'R', "A", std::string(20, 'C')), longB = MakePoint(105, 'L', "A", std::string(20, 'G'));
  PointMu same = MakePoint(100, 'L', "A", std::string(20, 'G')), shortB = MakePoint(105, 'L', "A", std::string(19, 'G'));
  // At 111 this lies 11 bases from longA, one more than the distance of 10 that the calls allow.
  PointMu far = MakePoint(111, 'L', "A", std::string(20, 'G'));
  // A single cluster keeps its tumor reads in matchBack and its normal reads in handled.
  auto cluster = [](PointMu& p, int32_t tumor, int32_t normal) {
    BNDIndex b;
    b.pmu1 = &p;
    b.matchBack = tumor;
    b.handled = normal;
    return b;
  };
  // The return value and the number of records are checked separately, because true is returned
  // both when a pair is recorded and when the partner lies too far away. False leaves the search
  // open for another partner. Clips at the same position are recorded only in the forward pass,
  // which keeps one pair from being stored twice.
  struct Case {
    const char* why;
    PointMu* a;
    PointMu* b;
    int32_t normalA, normalB;
    bool reversed, result;
    size_t recorded;
  } cases[] = {
      {"paired", &longA, &longB, 0, 0, false, true, 1},
      {"one normal read in total", &longA, &longB, 1, 0, false, true, 1},
      {"two normal reads", &longA, &longB, 1, 1, false, false, 0},
      {"short clip", &longA, &shortB, 0, 0, false, false, 0},
      {"too far: stop", &longA, &far, 0, 0, false, true, 0},
      {"same position, forward pass", &longA, &same, 0, 0, false, true, 1},
      {"same position, reverse pass", &longA, &same, 0, 0, true, false, 0},
      {"partner before", &longB, &longA, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    std::map<uint32_t, std::vector<BNDIndex>> out;
    EXPECT_EQ(PairInsertionClusters(cluster(*c.a, 12, c.normalA), cluster(*c.b, 11, c.normalB), 3, 10, 10, out,
                                    c.reversed),
              c.result)
        << c.why;
    // Records are counted over all keys, so one filed under an unexpected position would still be
    // noticed.
    size_t n = 0;
    for (auto& [k, v] : out) n += v.size();
    EXPECT_EQ(n, c.recorded) << c.why;
  }
  std::map<uint32_t, std::vector<BNDIndex>> out;
  ASSERT_TRUE(PairInsertionClusters(cluster(longA, 12, 1), cluster(longB, 11, 0), 3, 10, 10, out, false));
  const BNDIndex& r = out.begin()->second[0];
  EXPECT_EQ(out.begin()->first, 105u);  // the second's position, not below pa - 1
  EXPECT_EQ(r.pmu1, &longA);
  EXPECT_EQ(r.pmu2, &longB);
  // The first cluster's counts stay in matchBack and handled, and the second's go to matchFwd and
  // spare.
  EXPECT_EQ(r.matchBack, 12);
  EXPECT_EQ(r.matchFwd, 11);
  EXPECT_EQ(r.handled, 1);
  EXPECT_EQ(r.spare, 0);
  EXPECT_EQ(r.contig1, 3);
  // A shorter minimum clip length admits the 19-base clip.
  out.clear();
  EXPECT_TRUE(PairInsertionClusters(cluster(longA, 12, 0), cluster(shortB, 11, 0), 3, 10, 10, out, false, 19));
}

namespace {

// Bundles one writer context with the state it points to. The context takes the addresses of the
// members above it, so it has to be declared last, and a copy of this struct would still write
// into the original.
struct Writers {
  GroupList groups;
  SideCounters counters;
  QualScore qs;
  int32_t ins = 0;
  std::vector<std::string> names = {"chr1", "chr2"};
  MemOut out;
  SvWriteContext w{out.f(), &groups, &counters, &qs, nullptr, &names, &ins};
};

// Builds the record as a paired cluster would look: tumor counts in matchBack and matchFwd, normal
// counts in handled and spare. Unlike a pair from PushInsertionPair, pos1 is the left point's own
// position, not one less.
BNDIndex InsertionPair(PointMu& l, PointMu& r, int32_t tumorA, int32_t tumorB, int32_t normalA, int32_t normalB) {
  BNDIndex b;
  b.pmu1 = &l;
  b.pmu2 = &r;
  b.pos1 = int32_t(l.pos);
  b.matchBack = tumorA;
  b.matchFwd = tumorB;
  b.handled = normalA;
  b.spare = normalB;
  return b;
}

}  // namespace

TEST(SvPairs, BreakendPairLayoutCheck) {
  const bool saved = hasNormalColumn;
  hasNormalColumn = false;
  for (int32_t tumorPairs : {0, 1}) {
    Writers x;
    PointMu P = MakePoint(1000, 'R', RandomBases(40, 1), RandomBases(30, 2));
    PointMu Q = MakePoint(2000, 'L', RandomBases(40, 3), RandomBases(30, 4));
    auto* b = new BNDIndex;
    b->pmu1 = &P;
    b->pmu2 = &Q;
    b->contig1 = 0;
    b->contig2 = 1;
    b->pos1 = 999;
    b->pos2 = 2000;
    // In a breakend pair this field carries the tumor pair count, whereas insertion records use it
    // for normal reads.
    b->handled = tumorPairs;
    JunctionPtrMap pairs;
    pairs["chr1"][0].push_back(b);
    PrintBreakendPairs(pairs, -500, 1000, 500, true, x.w);
    // On two contigs without tumor pairs: untouched and still available.
    EXPECT_EQ(x.out.str().empty(), tumorPairs == 0);
    EXPECT_EQ(IsActive(P, x.groups), tumorPairs == 0);
    if (tumorPairs) {
      EXPECT_NE(x.out.str().find("chr1\t999\t.\t"), std::string::npos);
      // The newline straight after 0,5 also shows that no normal column is printed.
      EXPECT_NE(x.out.str().find("\tGT:AD\t./.:0,5\n"), std::string::npos) << x.out.str();
    }
    ClearJunctionMap(pairs);
  }
  hasNormalColumn = saved;
}

TEST(SvPairs, InsertionWriters) {
  const bool saved = hasNormalColumn;
  hasNormalColumn = true;
  // filterSupport: one normal read is written, two are skipped.
  for (int32_t normal : {1, 2}) {
    Writers x;
    PointMu l = MakePoint(500, 'L', RandomBases(40, 1), RandomBases(30, 2)), r = MakePoint(502, 'R', "AC", "GT");
    InsertionMap m;
    m["chr1"][0].push_back(InsertionPair(l, r, 20, 20, normal, 0));
    PrintInsertionClusters(m, 10, true, x.w);
    EXPECT_EQ(x.out.str().empty(), normal == 2) << normal;
    // A skipped record must not use up a number, or the contig labels would have gaps.
    EXPECT_EQ(x.ins, normal == 2 ? 0 : 1);
  }
  // Score 29 gets q30 and no side counts; 30 gets PASS and counts both
  // sides: mapq 11 + anchor (0 or 1) + clip 0 + one normal read -15 + pairs
  // 32 + reads 1.
  for (size_t anchor : {20u, 30u}) {
    Writers x;
    // With an anchor of 20 bases the score is 11 + 0 + 0 - 15 + 32 + 1 = 29. The 30-base anchor
    // adds one point and reaches the limit of 30 exactly.
    PointMu l = MakePoint(500, 'L', std::string(anchor, 'A'), std::string(20, 'C'), 10, 40);
    PointMu r = MakePoint(500, 'R', std::string(anchor, 'A'), std::string(20, 'G'), 10, 40);
    InsertionMap m;
    m["chr1"][0].push_back(InsertionPair(l, r, 100, 100, 0, 1));
    PrintInsertionClusters(m, 10, false, x.w);
    const std::string line = x.out.str();
    const bool pass = anchor == 30;
    EXPECT_NE(line.find(pass ? "\t30\tPASS\t" : "\t29\tq30\t"), std::string::npos) << line;
    // The side counts are what NearestScoredSides measures distances against, so a record that
    // fails the filter leaves no trace there.
    EXPECT_EQ(x.counters[0].count("chr1"), pass ? 1u : 0u);
    EXPECT_EQ(x.counters[1].count("chr1"), pass ? 1u : 0u);
  }
  {
    // AD of depths 5 and 7 and counts 10 and 9: "0,19"; the insertion
    // counter runs on across writers; the normal column follows.
    Writers x;
    PointMu l = MakePoint(500, 'L', "TTT", "GCC", 10), r = MakePoint(503, 'R', "AAA", "CCC", 9);
    // The depths add up to 12, less than the 19 alt reads, so the reference count stops at 0
    // instead of going negative.
    l.rd = 5;
    r.rd = 7;
    InsertionMap m;
    m["chr1"][0].push_back(InsertionPair(l, r, 0, 0, 0, 0));
    // Mode 0 writes the insertion at once, as it does for breakend pairs, so the output already
    // holds the first line before the second writer runs.
    RangeGroups g = NewRangeGroups();
    uint32_t widest = 0;
    GenerateIntervalsFromConnectedBNDs(m, 0, 100, true, g, x.w, widest);
    PointMu l2 = MakePoint(900, 'L', "TTT", "ACC", 10), r2 = MakePoint(903, 'R', "AAA", "CCC", 9);
    BNDIndex b = InsertionPair(l2, r2, 0, 0, 0, 0);
    PrintInsertionRecord(b, 5, 7, x.w);
    const std::string text = x.out.str();
    // The ALT text starts with the first base of the left clip, G from GCC and A from ACC below,
    // followed by the numbered contig label.
    EXPECT_NE(text.find("chr1\t500\t.\tT\tG<ctg0>\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,19\t./.:.,.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("chr1\t900\t.\tT\tA<ctg1>\t"), std::string::npos) << text;
    EXPECT_EQ(x.ins, 2);
    EXPECT_FALSE(IsActive(l2, x.groups));
  }
  hasNormalColumn = false;
  {
    Writers x;
    PointMu l = MakePoint(500, 'L', "TTT", "GCC", 10), r = MakePoint(503, 'R', "AAA", "CCC", 9);
    BNDIndex b = InsertionPair(l, r, 0, 0, 0, 0);
    PrintInsertionRecord(b, 1, 1, x.w);
    const std::string text = x.out.str();
    // The expected ending is 15 characters long, newline included, so anything printed after the
    // tumor column would break the match.
    EXPECT_EQ(text.substr(text.size() - 15), "GT:AD\t./.:0,19\n") << text;
  }
  hasNormalColumn = saved;
}

TEST(SvPairs, NearestScoredSides) {
  SideCounters c;
  // The distances from 500 are 500 - 480 = 20 on one side and 520 - 500 = 20 on the other; the
  // farther entries 100 and 900 must lose.
  c[0]["chr1"] = {100, 480};
  c[1]["chr1"] = {520, 900};
  std::vector<std::string> names = {"chr1", "chr2"};
  BNDIndex b;
  b.pos1 = 500;
  uint32_t d[2];
  NearestScoredSides(b, c, names, d);
  EXPECT_EQ(d[0], 20u);
  EXPECT_EQ(d[1], 20u);
  b.contig1 = 1;
  NearestScoredSides(b, c, names, d);
  // A contig without entries gives the largest signed 32-bit value, meaning nothing is near.
  EXPECT_EQ(d[0], 2147483647u);
  EXPECT_EQ(d[1], 2147483647u);
}

TEST(SvPairIndex, IndexAndFilter) {
  // Ends a and b name each other's position, 500 and 100, and so form a consistent pair. d names
  // 999 and sits at 400, so it cannot be the partner of a.
  PairEnd a{1, 100, 7, 500, 0}, b{2, 500, 9, 100, 0}, c{1, 300, 0, 0, 0}, d{1, 400, 0, 999, 0};
  PairTable table;
  table["ai"] = {{&a, &b}, 1, 0, 0, false};
  table["three"] = {{&a, &b, &c}, 0, 0, 0, false};
  table["h"] = {{&c}, 0, 1, 2, false};
  table["odd"] = {{&c}, 0, 0, 3, false};
  PairEndIndex index;
  testing::internal::CaptureStderr();
  IndexPairEnds(table, index, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Wrong AI PE sizes (2) "), std::string::npos) << err;
  EXPECT_NE(err.find("Unrecognized pair mode: 3\n"), std::string::npos) << err;
  ASSERT_EQ(index.size(), 2u);
  // Each end of the AI pair under its own position, keyed by the other's.
  EXPECT_EQ(index[1][0][0].at(1).at(100).at(2).at(500).at(0), &table["ai"]);
  EXPECT_EQ(index[1][0][1].at(2).at(500).at(1).at(100).at(0), &table["ai"]);
  // A single end has no partner position, so it is filed under the key -1.
  EXPECT_EQ(index[0][2][1].at(1).at(300).at(-1).size(), 1u);
  EXPECT_TRUE(index[0][0][0].empty());  // neither "three" nor "odd"
  // Filtering: absent names remove nothing; pairs whose ends disagree go.
  table["bad"] = {{&a, &d}, 0, 0, 1, false};
  testing::internal::CaptureStderr();
  FilterAndIndexPairEnds(table, {"x1", "x2"}, index, true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Removing x1\nRemoving x2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Before filtering, there are 5 pair ends"), std::string::npos) << err;
  EXPECT_NE(err.find("Unmatched read pos bad"), std::string::npos) << err;
  // Of the five entries, "three" and "odd" go because they cannot be indexed, and "bad" because
  // its ends disagree.
  EXPECT_EQ(table.size(), 2u);  // "ai" and "h"
  // Filtering also copies each end's third value into its partner's fifth: b's 9 to a, and a's 7
  // to b.
  EXPECT_EQ(a.fifth, 9);
  EXPECT_EQ(b.fifth, 7);
  // Open entries only.
  table["ai"].done = true;
  IndexOpenPairEnds(table, index);
  // The entry marked done was indexed before, so its absence shows that the index is rebuilt from
  // scratch and not added to.
  EXPECT_TRUE(index[1][0][0].empty());
  EXPECT_EQ(index[0][2][1].size(), 1u);
}

TEST(SvPairIndex, CountRangeSupportTable) {
  BNDIndex rec;
  // Contig number 1 is looked up in names and gives chr2, the mate contig a read must have to be
  // counted here.
  rec.contig2 = 1;
  RangeTable sel(3, std::vector<RangeCell>(2));
  sel[0][1].present = true;
  // The entry covers reads from 100 up to but not including 200, with mates from 1000 up to but
  // not including 1100. A read at 200 or a mate at 1100 is therefore rejected.
  sel[0][1].starts[100] = {{200, 1000, 1100, 1, &rec}};
  sel[2][0].present = true;
  sel[2][0].starts[100] = {{200, 0, 0, 0, &rec}};
  std::vector<std::string> names = {"chr1", "chr2"};
  RangeCountTable t;
  CountRangeSupportTable(sel, "chr2", 150, 0, false, 1, 1050, t, names);  // counted
  CountRangeSupportTable(sel, "chr1", 150, 0, false, 1, 1050, t, names);  // other mate contig
  CountRangeSupportTable(sel, "chr2", 150, 0, true, 1, 1100, t, names);   // mate past the range
  CountRangeSupportTable(sel, "chr2", 200, 0, true, 1, 1050, t, names);   // read past the range
  CountRangeSupportTable(sel, "chrZ", 150, 2, true, 0, 0, t, names);      // group 2: always
  ASSERT_EQ(t.size(), 2u);
  // The key is group, second table index, range start and place in the list. The flag picks the
  // counter, false the first and true the second, so the zero here shows that both rejected calls
  // with true left nothing behind.
  EXPECT_EQ(t.at({0, 1, 100, 0}), (std::array<uint32_t, 2>{1, 0}));
  EXPECT_EQ(t.at({2, 0, 100, 0}), (std::array<uint32_t, 2>{0, 1}));
}
