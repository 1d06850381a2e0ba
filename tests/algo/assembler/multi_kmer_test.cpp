// The multi-k-mer assembler's pieces: the depth model, read resampling, the
// path-graph refinement and search, haplotype ranking and the placing of
// dangling haplotypes on the reference.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/haplotype_select.h"
#include "algo/assembler/kmer_path_fixup.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_resample.h"
#include "base/logger.h"

namespace {

// ---- depth model ----

TEST(MultiKmerParameters, GrowthThresholdAndQuantile) {
  // These arguments give a growth threshold of depth 100. The cases below check both sides of it.
  MultiKmerParams p;
  MultiKmerAssembler::initParameters(p, 10, 2, 0.25, 1e-9, 80.0);
  EXPECT_EQ(p.minDepthForGrowth, 100);
  double z = 3.0;
  // EXPECT_EQ compares doubles exactly, and fifteen rounded additions of 0.2 need not give exactly
  // 6.0, so the expected value is built by the same additions.
  for (int i = 0; i < 15; ++i) z += 0.2;
  EXPECT_EQ(p.missingRateZ, z);
  EXPECT_DOUBLE_EQ(p.log10KmerMissingRate, -9.0);

  // Depth 95 is under the threshold and leaves k at 10 and the prune factor at 2. From 100 on k
  // grows with depth. In the last two rows k stays at 90 and the prune factor rises from 9 to 15.
  struct Case {
    int depth, k, prune;
  } cases[] = {{95, 10, 2}, {100, 20, 2}, {200, 80, 2}, {400, 90, 9}, {1000, 90, 15}};
  for (const Case& c : cases) {
    // The estimate overwrites minKmerSize and pruneFactor, so each case needs a new assembler.
    MultiKmerAssembler a(10, &p);
    a.setMinDepth(c.depth);
    a.estimateParameter(150);
    EXPECT_EQ(a.minKmerSize, c.k) << "depth " << c.depth;
    EXPECT_EQ(a.pruneFactor, c.prune) << "depth " << c.depth;
  }
  // Without a filled record the estimate needs depth 200.
  MultiKmerAssembler d(10, nullptr);
  // One object can serve both depths, because at 199 the estimate leaves k at 10.
  d.setMinDepth(199);
  d.estimateParameter(150);
  EXPECT_EQ(d.minKmerSize, 10);
  d.setMinDepth(200);
  d.estimateParameter(150);
  EXPECT_GT(d.minKmerSize, 10);
}

// The first two arguments multiply to lambda: 400 x 0.1 = 40, 1000 x 0.1 = 100 and 10 x 0.1 = 1.
// For lambda 1 the chance of a count of 0 is about 0.37, which already covers the rate 0.3, so the
// quantile is 0.
TEST(MultiKmerParameters, QuantileBranches) {
  // Poisson: lambda 40; normal: lambda 100 -> 100 - 6 sqrt(90) = 43.08.
  EXPECT_EQ(MultiKmerAssembler::kmerCountLowerQuantile(400, 0.1, 1e-9, 6.0), 9);
  // The 90 under the root is the variance 1000 x 0.1 x 0.9, and 43.08 is expected as the whole
  // number 43.
  EXPECT_EQ(MultiKmerAssembler::kmerCountLowerQuantile(1000, 0.1, 1e-9, 6.0), 43);
  // A rate above e^-lambda is met at 0.
  EXPECT_EQ(MultiKmerAssembler::kmerCountLowerQuantile(10, 0.1, 0.3, 6.0), 0);
}

TEST(MultiKmerParameters, LongSmallestKmerNeverGrows) {
  for (int k : {80, 90}) {
    MultiKmerParams p;
    MultiKmerAssembler::initParameters(p, k, 2, 0.25, 1e-9, 80.0);
    // With INT_MAX as the threshold even a depth of 1000000 stays below it, so k and the prune
    // factor keep the values they started with.
    EXPECT_EQ(p.minDepthForGrowth, INT_MAX) << k;
    // The z value is filled in all the same, close to the 6.0 of the first test.
    EXPECT_GT(p.missingRateZ, 5.9);
    MultiKmerAssembler a(k, &p);
    a.setMinDepth(1000000);
    a.estimateParameter(150);
    EXPECT_EQ(a.minKmerSize, k);
    EXPECT_EQ(a.pruneFactor, 2);
  }
}

// ---- resampling ----

struct ClipSet {
  // Each Read is allocated on its own so that its address stays the same when the vector grows;
  // the clips hold raw pointers to it.
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  void add(uint32_t pos, int32_t len) {
    reads.push_back(std::make_unique<Read>());
    reads.back()->pos = pos;
    reads.back()->len = len;
    ReadClip c;
    c.read = reads.back().get();
    c.qEnd = len;
    clips.push_back(c);
  }
  // Index of each output clip in the input.
  std::vector<int> order(const std::vector<ReadClip>& out) const {
    // An output clip is recognised by its Read pointer, so the set must still be alive when this
    // runs. A read that was dropped leaves no index, and the order is that of the output.
    std::vector<int> r;
    for (const ReadClip& c : out)
      for (size_t i = 0; i < reads.size(); ++i)
        if (reads[i].get() == c.read) r.push_back(int(i));
    return r;
  }
};

// Recomputes the expected shuffle outside C++. The generator multiplies its state by 16807 modulo
// 2147483647, starting from 1, and position i swaps with a position in 0..i. Draws past the last
// whole multiple of i + 1 are repeated to keep the choice even. At i = 1 the first state is 16807
// and s is 1073741822, so j = 16806 / s = 0 and the first two entries swap.
std::vector<int> pythonShuffle(int n) {
  // The shell receives the script in single quotes, so the Python text itself may contain double
  // quotes only.
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "n=" + std::to_string(n) + "\n"
      "v=list(range(n)); x=1\n"
      "for i in range(1,n):\n"
      "  s=2147483645//(i+1)\n"
      "  while True:\n"
      "    x=x*16807%2147483647\n"
      "    if x-1 < s*(i+1): break\n"
      "  j=(x-1)//s; v[i],v[j]=v[j],v[i]\n"
      "print(\" \".join(map(str,v)))'";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<int> r;
  // If the command cannot run, the result is empty and the caller's size check fails the test.
  if (!p) return r;
  int x;
  while (std::fscanf(p, "%d", &x) == 1) r.push_back(x);
  pclose(p);
  return r;
}

TEST(ReadResample, KeepsEverythingBelowTarget) {
  ClipSet s;
  // The starts jump about instead of rising, so the check below also shows that the input order is
  // kept when nothing is dropped.
  for (int i = 0; i < 50; ++i) s.add(1000 + uint32_t((i * 37) % 400), 150);
  std::vector<ReadClip> out;
  resampleReadClips(s.clips, out, 500, 1000);  // target 4333
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[size_t(i)] = i;
  EXPECT_EQ(s.order(out), want);
}

TEST(ReadResample, OneBinIsShuffledAndCut) {
  // 500 + 150 = 650 bins, depth 160: target 160 * 650 / 150 = 693 >= 650.
  ClipSet s;
  // All the clips start at one position, so a single bin holds them and the whole target falls on
  // it.
  for (int i = 0; i < 800; ++i) s.add(2000, 150);
  std::vector<ReadClip> out;
  resampleReadClips(s.clips, out, 500, 160);
  const std::vector<int> perm = pythonShuffle(800);
  // This must stop the test when Python gave no numbers, since the next line reads 693 entries.
  ASSERT_EQ(perm.size(), 800u);
  // The cut is a prefix of the shuffled order: 693 clips stay and 107 go.
  std::vector<int> want(perm.begin(), perm.begin() + 693);
  EXPECT_EQ(s.order(out), want);
}

TEST(ReadResample, EqualBinsShareThePermutationAndFarReadsLandLast) {
  ClipSet s;
  // Clips 0 to 29 share one bin, 30 to 59 another, and the far read is number 60. Both full bins
  // have the same size, which is what makes their shuffles comparable.
  for (int i = 0; i < 30; ++i) s.add(100, 10);
  for (int i = 0; i < 30; ++i) s.add(105, 10);
  s.add(100000, 10);  // beyond refLen + maxLen: the last bin
  std::vector<ReadClip> out;
  // L = 20 + 10 = 30 bins, target 5 * 30 / 10 = 15: cap (15 - 1) / 29 = 0,
  // at least one clip per non-empty bin.
  resampleReadClips(s.clips, out, 20, 5);
  const std::vector<int> got = s.order(out);
  ASSERT_EQ(got.size(), 3u);
  // The second bin's clips sit 30 places later in the input, so the same pick from both bins
  // differs by exactly 30.
  EXPECT_EQ(got[1] - 30, got[0]);
  EXPECT_EQ(got[2], 60);
  // Target 45: the 27 empty bins and the far read stay under the water
  // level, cap (45 - 1) / 2 = 22 from each full bin, the same shuffle in both.
  resampleReadClips(s.clips, out, 20, 15);
  const std::vector<int> g2 = s.order(out);
  // 22 + 22 + 1 clips add up to the target of 45, in bin order: first full bin, second full bin,
  // far read.
  ASSERT_EQ(g2.size(), 45u);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(g2[size_t(22 + i)], g2[size_t(i)] + 30);
  EXPECT_EQ(g2[44], 60);
}

TEST(ReadResample, DegenerateInputs) {
  ClipSet s;
  // The output starts with three entries to show that they are cleared even when there is no
  // input.
  std::vector<ReadClip> out(3);
  resampleReadClips(s.clips, out, 100, 10);
  EXPECT_TRUE(out.empty());
  // Reads of length 0 would make the longest length, the divisor of the target, zero. The expected
  // answer is an empty result.
  for (int i = 0; i < 5; ++i) s.add(10, 0);
  resampleReadClips(s.clips, out, 100, 10);
  EXPECT_TRUE(out.empty());
}

TEST(ReadResample, TargetIsComputedIn64Bits) {
  // depth * L passes 2^31: the 32-bit product would be negative and keep
  // nothing.
  ClipSet s;
  for (int i = 0; i < 100; ++i) s.add(uint32_t(i), 150);
  std::vector<ReadClip> out;
  // 3000 x (1000000 + 150) is 3000450000, above 2147483648. Divided by 150 the target is about 20
  // million, far over the 100 clips, so all of them stay.
  resampleReadClips(s.clips, out, 1000000, 3000);
  EXPECT_EQ(out.size(), 100u);
}

// ---- path graphs ----

GRAPH::ReadSequence seqOf(const std::string& s, bool ref) {
  GRAPH::ReadSequence r;
  // The sequence borrows the characters of s. Callers must pass a named string that outlives it; a
  // temporary would leave a dangling pointer.
  r.bases = s.c_str();
  r.start = 0;
  r.stop = int32_t(s.size());
  r.isRef = ref;
  r.name = ref ? "ref" : "read";
  return r;
}

// Returns the id that a k-mer stores in ref_evidence or read_evidence. Each entry pairs a sequence
// with the offset at which the k-mer occurs in it.
int32_t addList(GRAPH::KmerPathGraph& g, std::vector<GRAPH::Evidence> ev) {
  const int32_t id = g.evidence.allocate(g.k);
  g.evidence.lists[size_t(id)].evidence = std::move(ev);
  return id;
}

void addPath(GRAPH::KmerPathGraph& g, int32_t a, int32_t b, std::string seq, bool ref) { g.addPath(a, b, seq, ref); }

TEST(KmerPathFixup, SingleReferencePath) {
  const std::string refText = "ACGTTGCA";
  GRAPH::ReadSequence ref = seqOf(refText, true);
  GRAPH::KmerPathGraph src, dst;
  src.reset(3, 4, 4);
  // With K = 3, a stands for ACG at offset 0 and b for GCA at offset 5, the two ends of the
  // eight-base text.
  const int32_t a = src.addKmer(), b = src.addKmer();
  src.kmers[size_t(a)].is_ref = src.kmers[size_t(b)].is_ref = true;
  src.kmers[size_t(a)].unique_source = src.kmers[size_t(b)].unique_sink = true;
  src.kmers[size_t(a)].ref_evidence = addList(src, {{&ref, 0}});
  src.kmers[size_t(b)].ref_evidence = addList(src, {{&ref, 5}});
  addPath(src, a, b, refText, true);
  src.ref_source = a;
  src.ref_sink = b;
  std::vector<HaplotypeInfo> iso;
  ASSERT_TRUE(GRAPH::fixupKmerPathGraph(src, dst, iso, refText, false, false, true));
  // The rebuilt graph works with K + 1, so k-mer ids and evidence of the source graph do not carry
  // over to it.
  EXPECT_EQ(dst.k, 4);
  int valid = 0;
  // Replaced paths stay in the vector with not_valid set, so the size of the vector would not show
  // how many are live.
  for (const auto& p : dst.paths) valid += !p.not_valid;
  ASSERT_EQ(valid, 1);
  EXPECT_EQ(dst.paths[0].seq, refText);
  EXPECT_EQ(dst.ref_source, dst.paths[0].start_kmer_id);
  EXPECT_EQ(dst.ref_sink, dst.paths[0].end_kmer_id);
  std::vector<HaplotypeInfo> haps;
  dst.findHaplotypes(haps, 0);
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].toString(), "bases=ACGTTGCA,RSE,score=0*.00000001");
}

// Two in-paths (A, C before the branch k-mer TTT) and two out-paths (G, T
// after it); the reference spans A..G, one read C..T, one read starts at
// the branch k-mer and spans no junction.
struct Junction {
  std::string r0 = "CCATTTGAA", r1 = "GGCTTTTCC", r2 = "TTTGAA";
  // The sequences point into the strings above, and the evidence points at the sequences. The
  // strings must therefore be declared first, and a Junction must not be copied or moved, or its
  // pointers would refer to the old object.
  GRAPH::ReadSequence ref = seqOf(r0, true), read = seqOf(r1, false), edge = seqOf(r2, false);
  GRAPH::KmerPathGraph src, dst;
  int32_t x0, x1, v, y0, y1;
  explicit Junction(bool refEvidence) {
    src.reset(3, 8, 8);
    x0 = src.addKmer(), x1 = src.addKmer(), v = src.addKmer(), y0 = src.addKmer(), y1 = src.addKmer();
    for (int32_t id : {x0, v, y0}) src.kmers[size_t(id)].is_ref = true;
    src.kmers[size_t(x0)].unique_source = src.kmers[size_t(y0)].unique_sink = true;
    if (refEvidence) src.kmers[size_t(v)].ref_evidence = addList(src, {{&ref, 3}});
    // TTT lies at offset 3 of GGCTTTTCC, after the three bases GGC, and at offset 0 of TTTGAA,
    // with nothing before it.
    src.kmers[size_t(v)].read_evidence = addList(src, {{&read, 3}, {&edge, 0}});
    // Neighbouring paths share the three bases of v. CCATTT and TTTGAA therefore join to 6 + 6 - 3
    // = 9 bases, CCATTTGAA.
    addPath(src, x0, v, "CCATTT", true);
    addPath(src, x1, v, "GGCTTT", false);
    addPath(src, v, y0, "TTTGAA", true);
    addPath(src, v, y1, "TTTTCC", false);
    src.ref_source = x0;
    src.ref_sink = y0;
  }
};

TEST(KmerPathFixup, JunctionsFollowTheEvidence) {
  Junction j(true);
  std::vector<HaplotypeInfo> iso;
  // The links made can be read from the debug trace, so stderr is captured around the call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GRAPH::fixupKmerPathGraph(j.src, j.dst, iso, "", false, true, true));
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* h : {"prev kmerpath graph:\n", "After kmerpth add path:\n", "After kmerpath add connect path:\n",
                        "After kmerpth merge path:\n"})
    EXPECT_NE(err.find(h), std::string::npos) << h;
  // Target k-mers: 0/1 ends of CCATTT, 2/3 of GGCTTT, 4/5 of TTTGAA, 6/7 of TTTTCC.
  EXPECT_NE(err.find("link vertex 1 to 4 with flag 2\n"), std::string::npos) << err;
  // Each path takes two new ids in the order it was added, so in-paths end at odd ids and
  // out-paths start at even ones. The junction spanned by the reference shows flag 2, the one
  // spanned by a read flag 1.
  EXPECT_NE(err.find("link vertex 3 to 6 with flag 1\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("link vertex 1 to 6"), std::string::npos);
  EXPECT_EQ(err.find("link vertex 3 to 4"), std::string::npos);
  std::vector<HaplotypeInfo> haps;
  j.dst.findHaplotypes(haps, 0);
  // Two in-paths and two out-paths could combine in four ways. Only the two combinations spanned
  // by a sequence survive.
  ASSERT_EQ(haps.size(), 2u);
  EXPECT_EQ(haps[0].toString(), "bases=CCATTTGAA,RSE,score=0*.00000001");
  EXPECT_EQ(haps[1].toString(), "bases=GGCTTTTCC,,score=0*.00000001");
  // The read starting at the branch k-mer gives an out-side occurrence only.
  const GRAPH::PathKmer& g4 = j.dst.kmers[4];
  ASSERT_GE(g4.read_evidence, 0);
  const auto& ev = j.dst.evidence.lists[size_t(g4.read_evidence)].evidence;
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].sequence, &j.edge);
  const GRAPH::PathKmer& g1 = j.dst.kmers[1];
  // -1 means that the k-mer has no evidence list. The short read has no base before TTT, so
  // nothing can be recorded on the in-path side.
  EXPECT_EQ(g1.read_evidence, -1);
}

TEST(KmerPathFixup, LinkSingleJoinsWithoutSupportExceptAtReferenceEnds) {
  // One in-path, three out-paths at v, no evidence at all.
  GRAPH::KmerPathGraph src, dst;
  src.reset(3, 8, 8);
  const int32_t s = src.addKmer(), v = src.addKmer(), a = src.addKmer(), b = src.addKmer(), c = src.addKmer();
  // The single in-path ends at target k-mer 1, and the three out-paths start at 2, 4 and 6. With
  // one way in there is no choice to settle, so each out-path is joined to it under flag 4.
  addPath(src, s, v, "CCATTT", true);
  addPath(src, v, a, "TTTGAA", true);
  addPath(src, v, b, "TTTCAA", false);
  addPath(src, v, c, "TTTAAC", false);
  src.ref_source = s;
  src.ref_sink = a;
  src.kmers[size_t(s)].is_ref = src.kmers[size_t(v)].is_ref = src.kmers[size_t(a)].is_ref = true;
  std::vector<HaplotypeInfo> iso;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GRAPH::fixupKmerPathGraph(src, dst, iso, "", false, true, true));
  std::string err = testing::internal::GetCapturedStderr();
  for (int w : {2, 4, 6}) EXPECT_NE(err.find("link vertex 1 to " + std::to_string(w) + " with flag 4\n"), std::string::npos);
  // Without linkSingle nothing joins; at the reference source nothing either.
  GRAPH::KmerPathGraph src2, dst2;
  src2.reset(3, 8, 8);
  const int32_t x2 = src2.addKmer(), v2 = src2.addKmer(), a2 = src2.addKmer(), b2 = src2.addKmer();
  addPath(src2, x2, v2, "CCATTT", false);
  addPath(src2, v2, a2, "TTTGAA", true);
  addPath(src2, v2, b2, "TTTCAA", false);
  // Here v2 also has a single in-path, but it is the reference source. Joining would put bases in
  // front of the reference start, so no link line may appear.
  src2.ref_source = v2;
  src2.ref_sink = a2;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GRAPH::fixupKmerPathGraph(src2, dst2, iso, "", false, true, true));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("link vertex"), std::string::npos);
}

TEST(KmerPathFixup, IsolatedSegmentIsRemovedOrKept) {
  for (bool keep : {false, true}) {
    const std::string refText = "ACGTTGCA";
    GRAPH::ReadSequence ref = seqOf(refText, true);
    GRAPH::KmerPathGraph src, dst;
    src.reset(3, 4, 4);
    const int32_t a = src.addKmer(), b = src.addKmer(), c = src.addKmer(), d = src.addKmer();
    src.kmers[size_t(a)].is_ref = src.kmers[size_t(b)].is_ref = true;
    src.kmers[size_t(a)].ref_evidence = addList(src, {{&ref, 0}});
    src.kmers[size_t(b)].ref_evidence = addList(src, {{&ref, 5}});
    addPath(src, a, b, refText, true);
    addPath(src, c, d, "AAAC", false);  // exactly K + 1 bases, no links
    src.ref_source = a;
    src.ref_sink = b;
    // One entry is present beforehand, so the size check below tells appending from overwriting.
    std::vector<HaplotypeInfo> iso(1);  // earlier content stays
    testing::internal::CaptureStderr();
    ASSERT_TRUE(GRAPH::fixupKmerPathGraph(src, dst, iso, refText, keep, true, false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("remove iso kmer : AAAC\n"), std::string::npos);
    // The flag decides whether the removed segment is handed over in iso. The trace line appears
    // in both cases.
    ASSERT_EQ(iso.size(), keep ? 2u : 1u);
    if (keep) {
      EXPECT_EQ(iso[1].toString(), "bases=AAAC,,score=0*.00000001");
    }
    std::vector<HaplotypeInfo> haps;
    dst.findHaplotypes(haps, 0);
    // The segment has left the graph either way, so the search finds the reference path alone.
    EXPECT_EQ(haps.size(), 1u);
  }
}

TEST(KmerPathHaplotypes, MergePointsShareSuffixesAndStartsGoInIdOrder) {
  GRAPH::KmerPathGraph g;
  g.reset(3, 8, 8);
  // It gets id 0, so its haplotype must be listed ahead of those that start at s.
  const int32_t extra = g.addKmer();  // a second start, lower id than s
  const int32_t s = g.addKmer(), m = g.addKmer(), t = g.addKmer();
  g.kmers[size_t(s)].is_ref = g.kmers[size_t(t)].is_ref = g.kmers[size_t(m)].is_ref = true;
  g.kmers[size_t(s)].unique_source = g.kmers[size_t(t)].unique_sink = true;
  addPath(g, s, m, "AAATCCC", true);   // a1
  addPath(g, s, m, "AAAGCCC", false);  // a2
  addPath(g, m, t, "CCCTGGG", true);   // b1
  addPath(g, m, t, "CCCAGGG", false);  // b2
  addPath(g, extra, t, "TTTAGGG", false);
  g.ref_source = s;
  g.ref_sink = t;
  // Four entries go in and three come out, which shows that findHaplotypes replaces the old
  // content.
  std::vector<HaplotypeInfo> haps(4);
  testing::internal::CaptureStderr();
  g.findHaplotypes(haps, 4);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> got;
  for (const HaplotypeInfo& h : haps) got.push_back(h.toString());
  // t has three in-paths: b1 is its first, so the extra start and b2 take
  // t's only suffix; a1 (first in-path of m) takes m's second suffix.
  const std::vector<std::string> want = {
      "bases=TTTAGGG,E,score=0*.00000001",
      "bases=AAATCCCAGGG,SE,score=0*.00000001",
      "bases=AAAGCCCTGGG,SE,score=0*.00000001",
  };
  EXPECT_EQ(got, want);
  EXPECT_NE(err.find("kmer 0*\n0 bases=TTTAGGG,E,score=0*.00000001\n"), std::string::npos) << err;
}

TEST(KmerPathHaplotypes, CycleDoesNotHang) {
  GRAPH::KmerPathGraph g;
  g.reset(3, 4, 4);
  const int32_t s = g.addKmer(), a = g.addKmer(), b = g.addKmer();
  // From s the walk enters a and can then only circle between a and b, with no k-mer where it
  // could end.
  addPath(g, s, a, "AAAC", false);
  addPath(g, a, b, "AACG", false);
  addPath(g, b, a, "ACGAAC", false);
  std::vector<HaplotypeInfo> haps;
  g.findHaplotypes(haps, 0);
  // What matters is that the search returns; the haplotypes it found are not checked.
  SUCCEED();
}

// ---- ranking ----

TEST(EvaluateHaps, TiesGoLowestIndexFirst) {
  // Each haplotype holds two of the four pieces. AAAA is in both, CCCC is in h0 alone, GGGG in h1
  // alone, and TTTT in neither.
  const std::string h0 = "AAAACCCC", h1 = "AAAAGGGG";
  const std::string s[] = {"AAAA", "CCCC", "GGGG", "TTTT"};
  GRAPH::ReadSequenceList list;
  for (const std::string& x : s) list.sequences.push_back(seqOf(x, false));
  std::vector<AssemblerBase::HapCoverInfo> out;
  AssemblerBase::evaluateHaps(list, {h0.c_str(), h1.c_str()}, out);
  ASSERT_EQ(out.size(), 2u);
  // The o_ numbers are the same for both haplotypes: 2 pieces covered, 1 of them its own. In the
  // p_ numbers h0 still has 1 of its own out of 3 pieces covered jointly. Once h0 is gone, h1 has
  // both of its pieces to itself, 2 and 2. The one removed last comes first in the output.
  auto row = [](const AssemblerBase::HapCoverInfo& c) {
    return std::vector<int>{c.hapIndex, c.o_cover, c.o_distinct, c.p_distinct, c.p_cover};
  };
  // h0 goes first on the tie; the shared piece then counts for h1 alone.
  EXPECT_EQ(row(out[0]), (std::vector<int>{1, 2, 1, 2, 2}));
  EXPECT_EQ(row(out[1]), (std::vector<int>{0, 2, 1, 1, 3}));
}

// ---- dangling haplotypes ----

const char kRef60[] = "GATTACAGCTTGACCGTAGCATGCAAGTCCTAGGATCCGTACGTTAGCAATGCCGATTGC";

// A haplotype counts as dangling here because it reaches the reference sink but does not start at
// the reference source.
HaplotypeInfo dangling(const std::string& bases) {
  HaplotypeInfo h;
  h.bases = bases;
  h.starts_at_ref_source = false;
  h.ends_at_ref_sink = true;
  return h;
}

// Returns what computeCigar added as "bases cigar location;" for each new haplotype. An empty
// string means that nothing joined the reference record.
std::string run(std::vector<HaplotypeInfo>& haps, const std::string& ref, bool realign, int debug = 0) {
  AssemblyResultSet out;
  Haplotype r;
  r.bases = ref.c_str();
  r.len = ref.size();
  r.isRef = true;
  r.loc = {0, 1000, 1000 + int32_t(ref.size()), "c"};
  r.cigar.add(int32_t(ref.size()), kCigarM);
  out.add(&r);
  // Size and buffer start empty and are passed to computeCigar by name, so the same pair must be
  // handed to the release call afterwards.
  uint32_t size = 0;
  void* buf = nullptr;
  static const Logger log("Test");
  computeCigar(haps, out, r.loc, ref.c_str(), int32_t(ref.size()), 16, size, buf, 10, log, realign, debug);
  releaseAlignmentBuffers(size, buf);
  std::string s;
  // Entry 0 is the reference record put in above, so the listing starts at 1.
  for (size_t i = 1; i < out.haplotypes.size(); ++i) {
    const Haplotype* h = out.haplotypes[i];
    s += std::string(h->bases, h->len) + " " + formatCigar(h->cigar) + " " + h->loc.toString() + ";";
  }
  return s;
}

TEST(ComputeCigar, DanglingHaplotypes) {
  const std::string ref = kRef60;
  std::string snp = ref;
  // Base 20 of the reference is an A and becomes a C. The mismatch keeps the completed haplotype
  // from being a copy of the reference.
  snp[20] = snp[20] == 'A' ? 'C' : 'A';
  {
    // Leading clip at offset 0: accepted, extended on the right only.
    std::vector<HaplotypeInfo> haps{dangling("GGGG" + snp.substr(0, 40))};
    // The four clipped bases are dropped and the 20 missing ones are filled in from the reference,
    // 40 + 20 = 60.
    EXPECT_EQ(run(haps, ref, true), snp + " 60M c:1000-1060;");
    // The caller's record is changed as well: it keeps the 40 aligned bases without the clip.
    EXPECT_EQ(haps[0].bases, snp.substr(0, 40));
  }
  {
    // A trailing clip inside the reference is misplaced.
    std::string tail = ref.substr(42, 3);
    // Swapping A with C and G with T changes each base, so none of the three can match the
    // reference in place and they end up as a clip.
    for (char& c : tail) c = c == 'A' ? 'C' : c == 'C' ? 'A' : c == 'G' ? 'T' : 'G';
    const std::string d = snp.substr(5, 37) + tail;
    std::vector<HaplotypeInfo> off{dangling(d)};
    // Without re-alignment the three clipped bases are discarded, and both ends are filled in from
    // the reference: 5 bases on the left, 18 on the right.
    EXPECT_EQ(run(off, ref, false), snp + " 60M c:1000-1060;");
    std::vector<HaplotypeInfo> on{dangling(d)};
    // With re-alignment the left end is still filled in, but the clip stays: 5 + 37 = 42 matched
    // bases and 3 clipped ones. The location covers the matched part only, so it ends at 1042.
    EXPECT_EQ(run(on, ref, true), snp.substr(0, 42) + tail + " 42M3S c:1000-1042;");
  }
  {
    // A reference under 30 bases: no aligned candidate, but the reference
    // record and a re-aligned dangling haplotype still count.
    const std::string shortRef = ref.substr(0, 25);
    std::string alt = shortRef;
    alt[12] = alt[12] == 'A' ? 'C' : 'A';
    HaplotypeInfo complete;
    complete.bases = alt;
    std::vector<HaplotypeInfo> haps{complete};
    EXPECT_EQ(run(haps, shortRef, true), "");
    // A dangling haplotype with a misplaced clip is re-aligned and added
    // directly, without the length rule of the candidate alignment.
    std::string tail = shortRef.substr(21, 3);
    for (char& c : tail) c = c == 'A' ? 'C' : c == 'C' ? 'A' : c == 'G' ? 'T' : 'G';
    std::vector<HaplotypeInfo> d{dangling(alt.substr(0, 21) + tail)};
    // 21 aligned bases, the changed one at offset 12 among them, and 3 clipped ones. Filling in on
    // the left is not needed, since the haplotype begins at offset 0.
    EXPECT_EQ(run(d, shortRef, true), alt.substr(0, 21) + tail + " 21M3S c:1000-1021;");
  }
}

TEST(ComputeCigar, DanglingDebugLines) {
  const std::string ref = kRef60;
  std::vector<HaplotypeInfo> haps{dangling("GGGG" + ref.substr(0, 40)), dangling("NNNNNNNN")};
  testing::internal::CaptureStderr();
  // Nothing is added: once the GGGG clip is gone and the right end is filled in, the first
  // haplotype equals the reference too.
  EXPECT_EQ(run(haps, ref, true, 4), "");
  const std::string err = testing::internal::GetCapturedStderr();
  // The score equals the 40 matched bases; the clip does not lower it.
  EXPECT_NE(err.find("DanglingHap GGGG" + ref.substr(0, 40) + " align to ref at 0, cigar 4S40M, matching score (40)\n"),
            std::string::npos)
      << err;
  // Nothing aligns: the whole haplotype is a clip at offset 0, what is left
  // is the reference itself, already present.
  EXPECT_NE(err.find("DanglingHap NNNNNNNN align to ref at 0, cigar 8S, matching score (0)\n"), std::string::npos);
}

}  // namespace

namespace {

// ---- base cleaning ----

TEST(MultiKmerAddRead, CleansMismatchesWhereTheRegionIsActive) {
  // Reference 95..115; the read covers 100..110 with mismatches at 102
  // (activity 95: cleaned), 105 (activity 10: kept) and 108 (NaN: kept).
  std::string refText = "ACGTACGTACGTACGTACGT";
  // The region starts at 95 and the read at 100, so the read's bases begin 5 into the reference
  // text.
  std::string bases = refText.substr(5, 10);
  bases[2] = bases[2] == 'A' ? 'C' : 'A';
  bases[5] = bases[5] == 'A' ? 'C' : 'A';
  bases[8] = bases[8] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> quals(10, 30);
  uint32_t cigar[] = {Cigar::word(10, kCigarM)};
  char name[] = "r1";
  Read r;
  r.name = name;
  r.bases = bases.data();
  r.quals = quals.data();
  r.len = 10;
  r.pos = 100;
  r.end = 110;
  r.cigar = cigar;
  r.cigarCount = 1;
  ReadClip c;
  c.read = &r;
  c.qBegin = 0;
  c.qEnd = 10;
  c.refBegin = 100;
  c.refEnd = 110;
  Haplotype ref;
  ref.bases = refText.c_str();
  ref.len = refText.size();
  ref.loc = {0, 95, 115, "c"};
  std::vector<double> activity(20, 0.0);
  // The activity is indexed from the region start: 7 is position 102, 10 is 105 and 13 is 108.
  activity[7] = 95.0;
  activity[10] = 10.0;
  // NaN compares false with the threshold, so this mismatch must be left in place.
  activity[13] = std::nan("");
  auto pieces = [](const GRAPH::ReadSequenceList& l) {
    std::string s;
    // Sequence 0 is the reference and is skipped. The others are listed as half-open offsets into
    // the read.
    for (size_t i = 1; i < l.sequences.size(); ++i)
      s += std::to_string(l.sequences[i].start) + "-" + std::to_string(l.sequences[i].stop) + " ";
    return s;
  };
  // The smallest k is 1 so that a piece as short as the two bases before the cleaned one can still
  // show up.
  MultiKmerAssembler a(1, nullptr);
  std::unique_ptr<GRAPH::ReadSequenceList> off(a.addRead({c}, ref, {}, nullptr, 1, activity));
  // With cleaning off the same activity has no effect, and the read stays in one piece.
  EXPECT_EQ(pieces(*off), "0-10 ");
  a.cleanNocallBase = true;
  a.nocallActivityThreshold = 90.0;
  char* text = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&text, &size);
  std::unique_ptr<GRAPH::ReadSequenceList> on(a.addRead({c}, ref, {}, mem, 1, activity));
  // The close has to come before text and size are read, because the stream sets them at that
  // point.
  std::fclose(mem);
  const std::string listing(text, size);
  std::free(text);
  // Offset 2 is position 102. The cleaned base splits the read around it, while the mismatches at
  // offsets 5 and 8 remain inside the second piece.
  EXPECT_EQ(pieces(*on), "0-2 3-10 ");
  EXPECT_EQ(quals[2], 30);  // the read itself is not touched
  // rfind with position 0 tests that the listing begins with this text. Its rows are position and
  // activity, and the cleaned position 102 must have none.
  EXPECT_EQ(listing.rfind("sorted read clips : \nactive locus in active region:\n95:0.000000 ", 0), 0u) << listing;
  EXPECT_NE(listing.find("105:10.000000 "), std::string::npos);
  EXPECT_EQ(listing.find("102:"), std::string::npos);
}

}  // namespace

namespace {

TEST(MultiKmerSelect, KeepsTheBestRankedWhenThereAreTooMany) {
  const std::string ref = std::string(kRef60).substr(0, 40);
  auto snp = [&](size_t at) {
    std::string s = ref;
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
  };
  // The changes are 15 bases apart, so a 15-base piece can cover one without touching the other.
  const std::string alt1 = snp(12), alt2 = snp(27);
  PathGraphResult r;
  r.status = 2;
  r.graph = std::make_unique<GRAPH::KmerPathGraph>();
  GRAPH::KmerPathGraph& g = *r.graph;
  g.reset(3, 4, 4);
  const int32_t s = g.addKmer(), t = g.addKmer();
  g.kmers[size_t(s)].is_ref = g.kmers[size_t(t)].is_ref = true;
  g.kmers[size_t(s)].unique_source = g.kmers[size_t(t)].unique_sink = true;
  // Three parallel paths lead from s to t, so the search has the reference and both alternatives
  // to offer.
  addPath(g, s, t, ref, true);
  addPath(g, s, t, alt1, false);
  addPath(g, s, t, alt2, false);
  g.ref_source = s;
  g.ref_sink = t;
  // Three reads only alt2 explains, one only alt1 explains.
  const std::string p2 = alt2.substr(20, 15), p1 = alt1.substr(5, 15);
  GRAPH::ReadSequenceList list;
  // p2 covers offsets 20 to 34 with the change at 27, and p1 covers 5 to 19 with the change at 12.
  for (int i = 0; i < 3; ++i) list.sequences.push_back(seqOf(p2, false));
  list.sequences.push_back(seqOf(p1, false));
  Haplotype h;
  h.bases = ref.c_str();
  h.len = ref.size();
  h.isRef = true;
  h.loc = {0, 0, 40, "c"};
  h.cigar.add(40, kCigarM);
  std::vector<std::string> got;
  for (int max : {3, 1}) {
    // Each limit needs its own result set, because selectHaplotype adds to the one it is given.
    AssemblyResultSet out;
    out.add(&h);
    MultiKmerAssembler a(3, nullptr);
    a.maxHaplotypeCount = max;
    a.selectHaplotype(r, h, out, list);
    std::string text;
    for (const Haplotype* x : out.haplotypes) text += (x->bases == nullptr ? "" : std::string(x->bases, x->len)) + ";";
    got.push_back(text);
  }
  // Three haplotypes fit a limit of 3, so both alternatives are kept.
  EXPECT_EQ(got[0], ref + ";" + alt1 + ";" + alt2 + ";");
  // With a limit of 1 the three reads for alt2 outweigh the one for alt1. The reference record
  // that was already in the set stays in addition to the limit.
  EXPECT_EQ(got[1], ref + ";" + alt2 + ";");
}

}  // namespace

namespace {

TEST(MultiKmerSelect, TooManyReadsAndHaplotypesSkipsTheRanking) {
  // 10000 haplotypes x 10000 list entries reach 1e8: all are kept.
  const std::string ref = "AAACCCCCCCTTT";
  PathGraphResult r;
  r.status = 2;
  r.graph = std::make_unique<GRAPH::KmerPathGraph>();
  GRAPH::KmerPathGraph& g = *r.graph;
  g.reset(3, 4, 10001);
  const int32_t s = g.addKmer(), t = g.addKmer();
  g.kmers[size_t(s)].is_ref = g.kmers[size_t(t)].is_ref = true;
  g.kmers[size_t(s)].unique_source = g.kmers[size_t(t)].unique_sink = true;
  const char* acgt = "ACGT";
  for (int i = 0; i < 10000; ++i) {
    std::string mid;
    // The seven letters are the base-4 digits of i, lowest first. 4^7 is 16384, so the 10000
    // sequences all differ. i = 5461 has seven digits of 1 and gives the reference's own bases.
    for (int j = 0, x = i; j < 7; ++j, x /= 4) mid += acgt[x % 4];
    addPath(g, s, t, "AAA" + mid + "TTT", false);
  }
  g.ref_source = s;
  g.ref_sink = t;
  GRAPH::ReadSequenceList list;
  const std::string piece = "GGGGGGGG";
  // The entries share one string, which therefore has to outlive the list. No haplotype holds
  // eight G in a row, as the middle part is seven bases long.
  list.sequences.assign(10000, seqOf(piece, false));
  Haplotype h;
  h.bases = ref.c_str();
  h.len = ref.size();
  h.isRef = true;
  h.loc = {0, 0, 13, "c"};
  h.cigar.add(13, kCigarM);
  AssemblyResultSet out;
  out.add(&h);
  MultiKmerAssembler a(3, nullptr);
  testing::internal::CaptureStderr();
  a.selectHaplotype(r, h, out, list);
  const std::string err = testing::internal::GetCapturedStderr();
  // The test looks for the message alone and leaves the resulting set unchecked. On failure the
  // start of the trace is printed, since the whole could be very long.
  EXPECT_NE(err.find("skip selectHaplotype c:0-13 due to big read number 10000 and big hap number 10000"),
            std::string::npos)
      << err.substr(0, 300);
}

}  // namespace
