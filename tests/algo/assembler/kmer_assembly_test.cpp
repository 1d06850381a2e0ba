// Sequence lists, the k-mer store and graph, threading, dangling-branch
// recovery, best paths and the read-threading assembler's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/dangling_recovery.h"
#include "algo/assembler/hc_assembler.h"
#include "algo/assembler/kmer_graph_builder.h"
#include "algo/assembler/kmer_path_graph.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/path_haplotypes.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/clip_test_util.h"
#include "readdata/reads/read_clip.h"

using namespace GRAPH;

namespace {

std::string randomBases(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

std::string mutate(std::string s, size_t at) {
  s[at] = s[at] == 'A' ? 'C' : 'A';
  return s;
}

// A list over caller-owned strings: the first is the reference.
struct TestList {
  std::vector<std::string> bases;
  ReadSequenceList list;
  void add(const std::string& s, const char* sample, bool isRef = false, int32_t start = 0) {
    bases.reserve(64);  // pointers into the strings must stay put
    bases.push_back(s);
    list.sequences.push_back({sample, isRef ? "ref" : "read", bases.back().c_str(), start, int32_t(s.size()), 1, isRef});
  }
};

const char kS1[] = "s1";
const char kS2[] = "s2";

// The reference haplotype over s (borrowed).
struct RefHap {
  Haplotype h;
  explicit RefHap(const std::string& s) {
    h.bases = s.c_str();
    h.len = s.size();
    h.isRef = true;
    h.cigar.add(int32_t(s.size()), kCigarM);
  }
};

}  // namespace

TEST(ReadSequenceList, SplitTable) {
  struct Case {
    const char* what;
    std::string bases;
    std::vector<uint8_t> quals;  // empty: 30 everywhere
    int minQ;
    std::vector<std::pair<int, int>> want;
  };
  std::vector<uint8_t> low(12, 30);
  low[5] = 5;
  std::vector<uint8_t> high(12, 150);
  high[3] = 140;
  // Reads longer than the sixteen positions the scan takes at a time: runs
  // that start, end and span its steps.
  std::string longBases;
  for (int i = 0; i < 20; ++i) longBases += "ACGT";
  std::string longN = longBases;
  longN[15] = 'N';
  std::vector<uint8_t> longLow(80, 30);
  for (int i = 20; i < 42; ++i) longLow[size_t(i)] = 5;
  longLow[63] = 5;
  std::string longN2 = longBases;
  longN2[50] = 'N';
  std::vector<uint8_t> longHigh(80, 150);
  longHigh[33] = 140;
  const std::vector<Case> cases = {
      {"only N", "NNNNNNNNNN", {}, 10, {}},
      {"only low quality", "ACGTACGTAC", std::vector<uint8_t>(10, 5), 10, {}},
      {"N splits; exact minK kept, ends at L", "ACGTANCGTAC", {}, 10, {{0, 5}, {6, 11}}},
      {"shorter run dropped", "ACGNTACGTACG", {}, 10, {{4, 12}}},
      {"low quality splits", "ACGTACGTACGT", low, 10, {{0, 5}, {6, 12}}},
      {"lower-case n is a base", "ACGTnACGTAC", {}, 10, {{0, 11}}},
      {"setting above 127 compares unsigned", "ACGTACGTACGT", high, 145, {{4, 12}}},
      {"long: N, a low run across a step, short run dropped", longN, longLow, 10, {{0, 15}, {42, 63}, {64, 80}}},
      {"long: unsigned setting and N", longN2, longHigh, 145, {{0, 33}, {34, 50}, {51, 80}}},
      {"long: all usable", longBases, {}, 10, {{0, 80}}},
  };
  for (const Case& c : cases) {
    ReadSequenceList l;
    l.minKmerSize = 5;
    l.minBaseQual = uint8_t(c.minQ);
    std::vector<uint8_t> q = c.quals.empty() ? std::vector<uint8_t>(c.bases.size(), 30) : c.quals;
    l.addSplit("s", "r", c.bases.c_str(), q.data(), int32_t(c.bases.size()));
    ASSERT_EQ(l.sequences.size(), c.want.size()) << c.what;
    int64_t total = 0;
    int32_t longest = 0;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(l.sequences[i].start, c.want[i].first) << c.what;
      EXPECT_EQ(l.sequences[i].stop, c.want[i].second) << c.what;
      total += c.want[i].second - c.want[i].first;
      longest = std::max(longest, c.want[i].second - c.want[i].first);
    }
    EXPECT_EQ(l.readCount, int32_t(c.want.size())) << c.what;
    EXPECT_EQ(l.totalReadLength, total) << c.what;
    EXPECT_EQ(l.maxReadLength, longest) << c.what;
  }
}

TEST(ReadSequenceList, AddReadReferenceAllelesMatesAndListing) {
  const std::string refBases = randomBases(40, 3);
  RefHap refHap(refBases);
  const Haplotype& ref = refHap.h;
  Haplotype allele;
  std::string alleleBases = refBases;
  alleleBases[20] = alleleBases[20] == 'A' ? 'C' : 'A';
  allele.bases = alleleBases.c_str();
  allele.len = alleleBases.size();
  HCLocalAssembler a;
  a.minBaseQual = 10;

  {  // No clips: the reference and the alleles only.
    std::unique_ptr<ReadSequenceList> l(a.addRead(std::vector<ReadClip>{}, ref, {&allele}, nullptr, 5));
    ASSERT_EQ(l->sequences.size(), 2u);
    EXPECT_TRUE(l->sequences[0].isRef);
    EXPECT_EQ(l->sequences[0].sample, kUnnamedSample);
    EXPECT_EQ(l->sequences[1].weight, 1000);
    EXPECT_STREQ(l->sequences[1].name, "activeAllele");
    EXPECT_EQ(l->sequences[1].sample, kUnnamedSample);
    EXPECT_EQ(l->readCount, 0);
    EXPECT_EQ(l->totalReadLength, 0);
    EXPECT_EQ(l->maxReadLength, 0);
  }

  // Two overlapping mates: base 2 disagrees (quality 0 splits the clip),
  // quality 35 is capped at 20, 15 stays; one read has no read group.
  auto r1 = cliptest::makeRead("m", 100, "10M", "ACGTACGTAC", 35);
  auto r2 = cliptest::makeRead("m", 105, "10M", "CGTACGTTTT", 35);
  r2->baseStore[0] = 'G';  // against r1's base 5 'C'
  r1->qualStore[6] = 15;
  ReadGroup rg;
  rg.sample = "sampleA";
  r1->r.readGroup = &rg;
  std::vector<ReadClip> clips(2);
  clips[0] = {&r1->r, 0, 10, 100, 110};
  clips[1] = {&r2->r, 0, 10, 105, 115};
  clips[0].mate = &clips[1];
  clips[0].mateOffset = 5;
  clips[0].overlap = 5;
  clips[1].mate = &clips[0];
  clips[1].mateOffset = 0;
  clips[1].overlap = 5;
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  std::unique_ptr<ReadSequenceList> l(a.addRead(clips, ref, {}, mem, 4));
  std::fclose(mem);
  const std::string listing(buf, size);
  std::free(buf);
  EXPECT_EQ(listing,
            "sorted read clips : \n"
            "sampleA 0:101:m\nACGTACGTAC Q:DDDDD!0555\n"
            " 1:106:m\nGGTACGTTTT Q:!5555DDDDD\n");
  ASSERT_EQ(l->sequences.size(), 4u);
  EXPECT_EQ(l->sequences[1].sample, rg.sample);
  EXPECT_EQ(l->sequences[1].start, 0);
  EXPECT_EQ(l->sequences[1].stop, 5);
  EXPECT_EQ(l->sequences[2].start, 6);
  EXPECT_EQ(l->sequences[3].sample, kNoSample);
  EXPECT_NE(l->sequences[3].sample, kUnnamedSample);
  EXPECT_EQ(l->sequences[3].start, 1);
  EXPECT_EQ(l->sequences[3].stop, 10);
  EXPECT_EQ(l->readCount, 3);
  {  // The sample without a name threads as a group of its own.
    KMerFactory f;
    ReadSequenceKmerGraphBuilder b(&f, l.get(), 4, false, 1, false);
    ASSERT_EQ(b.sampleGroups.size(), 3u);
    EXPECT_EQ(b.sampleGroups[2].sample, kNoSample);
  }

  // The form with its own qualities: no mate rule.
  std::vector<uint8_t> q(10, 30);
  q[4] = 2;
  std::vector<QualifiedReadClip> own{{&r1->r, 0, 10, q.data()}};
  std::unique_ptr<ReadSequenceList> l2(a.addRead(own, ref, {}, 4));
  ASSERT_EQ(l2->sequences.size(), 3u);
  EXPECT_EQ(l2->sequences[1].stop, 4);
  EXPECT_EQ(l2->sequences[2].start, 5);
}

TEST(KmerStore, SuccessorSlotsAndBlocks) {
  const std::string ref = randomBases(60, 5);
  const std::string read = ref.substr(10, 30);
  ReadSequence rs{kUnnamedSample, "ref", ref.c_str(), 0, int32_t(ref.size()), 1, true};
  ReadSequence rd{kS1, "read", read.c_str(), 0, int32_t(read.size()), 1, false};
  KMerFactory f;
  std::unique_ptr<SequenceKmerIds> a(f.computeKmerIds(rs, 10));
  EXPECT_EQ(f.lookups, 51u);  // every k-mer of the reference
  std::unique_ptr<SequenceKmerIds> b(f.computeKmerIds(rd, 10));
  EXPECT_EQ(f.lookups, 52u);  // the read's first k-mer only
  for (size_t i = 0; i < b->ids.size(); ++i) EXPECT_EQ(b->ids[i], a->ids[i + 10]);
  std::unique_ptr<SequenceKmerIds> c(f.computeKmerIds(rs, 10));
  EXPECT_EQ(f.lookups, 103u);  // the reference never trusts the slots
  EXPECT_EQ(c->ids, a->ids);
  EXPECT_EQ(kmerHash("AC", 2), uint64_t('A') * 33 + 'C');

  KMerFactory g;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("K" + std::to_string(1000 + i));
  for (int i = 0; i < 254; ++i) g.getOrAddKmer(keys[i].c_str(), 5, kmerHash(keys[i].c_str(), 5));
  EXPECT_EQ(g.blocks.size(), 1u);
  g.getOrAddKmer(keys[254].c_str(), 5, kmerHash(keys[254].c_str(), 5));  // record 255 becomes scratch
  EXPECT_EQ(g.blocks.size(), 2u);
  EXPECT_EQ(g.scratch, &g.blocks[0][255]);
  const uint64_t again = g.getOrAddKmer(keys[3].c_str(), 5, kmerHash(keys[3].c_str(), 5));
  EXPECT_EQ(again, 3u);
  EXPECT_EQ(g.scratch, &g.blocks[0][255]);
  g.getOrAddKmer(keys[255].c_str(), 5, kmerHash(keys[255].c_str(), 5));
  EXPECT_EQ(g.kmer(255), &g.blocks[0][255]);
  EXPECT_EQ(g.scratch, &g.blocks[1][0]);
}

TEST(KmerGraph, EdgeSampleCounts) {
  MultiSampleEdge one(false, 3, 1);
  one.addEvidence(2);  // the first sample: 3 + 2
  one.flushSampleCount();
  one.addEvidence(4);
  one.flushSampleCount();
  one.addEvidence(7);
  one.flushSampleCount();
  EXPECT_EQ(one.retainedCounts.size(), 1u);
  EXPECT_EQ(one.pruningWeight(), 7);
  EXPECT_EQ(one.multiplicity, 16);

  MultiSampleEdge two(false, 2, 2);
  two.addEvidence(9);
  two.flushSampleCount();
  EXPECT_EQ(two.pruningWeight(), 2);

  EXPECT_THROW(
      {
        try {
          MultiSampleEdge bad(false, 1, 0);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "singleSampleCapacity <= 0");
          throw;
        }
      },
      std::invalid_argument);
  MultiSampleEdge label(false, 5, 1);
  label.addEvidence(7);
  EXPECT_EQ(label.dotLabel(), "12/5");
  MultiSampleEdge copy(label);  // a copy starts afresh
  EXPECT_EQ(copy.dotLabel(), "12/12");
}

// A graph's end frees what its records hold and nothing else: the edge
// lists of branch points (more than two edges on a side) and the count
// histories of edges keeping three or more samples. Branch points removed
// earlier, and records reused after them, are freed exactly once; the
// sanitizer build's leak and double-free checks watch every case.
TEST(KmerGraph, EndFreesBranchPointsAndSampleHistories) {
  KMerFactory f;
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("K" + std::to_string(100 + i));
  std::vector<uint64_t> ids;
  for (const std::string& k : keys) ids.push_back(f.getOrAddKmer(k.c_str(), 4, kmerHash(k.c_str(), 4)));
  for (int capacity : {1, 2, 3, 5})
    for (bool removeHubs : {false, true}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + (removeHubs ? ", hubs removed" : ""));
      int32_t counter = 0;
      SeqKmerGraph g(4, &counter);
      g.edgeSampleCapacity = capacity;
      std::vector<KmerVertex> v;
      for (uint64_t x : ids) v.push_back(g.newVertex(f, x));
      // v0 has five edges out and five in, v1 five in and a loop.
      for (int i = 2; i < 7; ++i) {
        g.addNewKmerEdge(v[0], v[size_t(i)], false, 1);
        g.addNewKmerEdge(v[size_t(i)], v[0], false, 1);
      }
      for (int i = 7; i < 12; ++i) g.addNewKmerEdge(v[size_t(i)], v[1], false, 1);
      g.addNewKmerEdge(v[1], v[1], false, 1);
      for (int s = 1; s <= 5; ++s) {
        for (KmerEdge e = g.firstEdge(); e; e = e->nextEdge()) e->data.addEvidence(s);
        g.flushAllSampleCounts();
      }
      EXPECT_EQ(g.firstEdge()->data.retainedCounts.size(), size_t(capacity));
      if (removeHubs) {
        EXPECT_TRUE(g.removeVertex(v[0]));
        EXPECT_TRUE(g.removeVertex(v[1]));
        EXPECT_EQ(g.numEdges(), 0u);
        // A new branch point in the freed records.
        KmerVertex h = g.newVertex(f, ids[0]);
        for (int i = 2; i < 7; ++i) g.addNewKmerEdge(h, v[size_t(i)], false, 1);
        EXPECT_EQ(h->outDegree(), 5u);
      }
    }
}

TEST(KmerGraph, ConvertToSequenceGraph) {
  TestList t;
  const std::string ref = "ACGTTGCAAC";
  t.add(ref, kUnnamedSample, true);
  t.add("ACGTTGCAAG", kS1);  // a branch at the last k-mer
  KMerFactory f;
  ReadSequenceKmerGraphBuilder b(&f, &t.list, 4, false, 1, false);
  int32_t kc = 0, sc = 100;
  auto kg = b.buildGraph(&kc, 0);
  ASSERT_TRUE(kg);
  auto sg = kg->convertToSequenceGraph(&sc);
  ASSERT_EQ(sg->numVertices(), kg->numVertices());
  ASSERT_EQ(sg->numEdges(), kg->numEdges());
  SeqVertex first = sg->firstVertex();
  EXPECT_EQ(first->data.sequence, "ACGT");
  EXPECT_EQ(first->data.id, 100);
  for (SeqVertex v = first->nextVertex(); v; v = v->nextVertex()) EXPECT_EQ(v->data.sequence.size(), 1u);
  EXPECT_EQ(sc, 100 + int32_t(kg->numVertices()));
  EXPECT_EQ(first->data.info, '+');
  EXPECT_TRUE(first->data.onRef);
}

TEST(KmerGraphBuilder, ThreadingTable) {
  const std::string ref = randomBases(50, 11);
  {  // A reference repeating a k-mer.
    TestList t;
    t.add(ref.substr(0, 20) + ref.substr(0, 8) + ref.substr(20), kUnnamedSample, true);
    KMerFactory f1, f2;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder no(&f1, &t.list, 6, false, 1, false);
    EXPECT_EQ(no.buildGraph(&c, 0), nullptr);
    ReadSequenceKmerGraphBuilder yes(&f2, &t.list, 6, false, 1, true);
    EXPECT_NE(yes.buildGraph(&c, 0), nullptr);
  }
  {  // A read repeating a k-mer makes it non-unique for every sequence.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(ref.substr(5, 10) + ref.substr(5, 10), kS1);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 6, false, 1, false);
    auto g = b.buildGraph(&c, 0);
    ASSERT_TRUE(g);
    const uint64_t repeated = b.sampleGroups[0].sequences[0]->ids[5];
    EXPECT_EQ(b.repeatCounts[repeated], 1);
    EXPECT_EQ(b.uniqueVertices[repeated], nullptr);
  }
  {  // Only candidate start at stop - k: not threaded.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    std::string read = "AAAAAAAAAAC";  // every k-mer but the last repeats
    t.add(read, kS1);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 6, false, 1, false);
    auto g = b.buildGraph(&c, 0);
    EXPECT_EQ(g->numVertices(), ref.size() - 5);
  }
  {  // startAtExistingVertex: a read sharing nothing adds nothing.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(randomBases(30, 99), kS1);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 12, true, 1, false);
    auto g = b.buildGraph(&c, 0);
    EXPECT_EQ(g->numVertices(), ref.size() - 11);
    EXPECT_EQ(g->numEdges(), ref.size() - 12);
  }
  // Two equal reads: one sample -> one per-sample count of 2 (plus the
  // reference's own sample); two samples -> counts of 1.
  for (bool twoSamples : {false, true}) {
    TestList t;
    t.add(ref, kUnnamedSample, true);
    const std::string read = ref.substr(10, 20);
    read.size();
    t.add(read, kS1);
    t.add(read, twoSamples ? kS2 : kS1);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 6, false, 2, false);
    auto g = b.buildGraph(&c, 0);
    EXPECT_EQ(g->numVertices(), ref.size() - 5);
    KmerEdge mid = nullptr;
    for (KmerEdge e = g->firstEdge(); e; e = e->nextEdge())
      if (e->source->data.kmerId == int32_t(b.sampleGroups[1].sequences[0]->ids[3])) mid = e;
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->data.multiplicity, 3);
    std::vector<uint64_t> counts = mid->data.retainedCounts.values();
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, twoSamples ? std::vector<uint64_t>({1, 1}) : std::vector<uint64_t>({1, 2}));
  }
  {  // Reads running into the reference's first k-mer: it occurs once in
     // every sequence, yet each read gets a vertex of its own for it, and
     // the second read follows the first one's edges into and out of it.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    const std::string read = randomBases(10, 77) + ref.substr(0, 15);
    t.add(read, kS1);
    t.add(read, kS1);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 8, false, 1, false);
    auto g = b.buildGraph(&c, 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->refSource->inDegree(), 0u);
    EXPECT_EQ(g->numVertices(), ref.size() - 7 + 11);
    KmerVertex copy = nullptr;
    for (KmerVertex v = g->firstVertex(); v; v = v->nextVertex())
      if (v->data.kmerId == g->refSourceKmerId && v != g->refSource) copy = v;
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->inDegree(), 1u);
    ASSERT_EQ(copy->outDegree(), 1u);
    EXPECT_EQ(copy->in[0].second->data.multiplicity, 2);
    EXPECT_EQ(copy->out[0].second->data.multiplicity, 2);
    const KmerVertex second = g->refSource->out[0].first;
    EXPECT_EQ(copy->out[0].first, second);
    EXPECT_EQ(second->out[0].second->data.multiplicity, 3);
  }
  {  // The de Bruijn build lets the reference close a cycle.
    TestList t;
    t.add(ref.substr(0, 20) + ref.substr(0, 8) + ref.substr(20), kUnnamedSample, true);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 6, false, 1, false);
    auto g = b.buildDeBruijnGraph(&c, 0);
    bool back = false;
    for (KmerEdge e = g->firstEdge(); e; e = e->nextEdge())
      if (e->target == g->refSource && e->data.isRef) back = true;
    EXPECT_TRUE(back);
  }
  {  // A second reference running into a registered vertex.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(mutate(ref, 25), kUnnamedSample, true);
    KMerFactory f;
    int32_t c = 0;
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 6, false, 1, false);
    try {
      b.buildGraph(&c, 0);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("unique vertex merged into the reference graph MV_", 0), 0u) << e.what();
    }
  }
  {  // Errors, text form and the threading dumps.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(ref.substr(0, 20), kUnnamedSample, true);
    KMerFactory f;
    int32_t c = 0;
    try {
      ReadSequenceKmerGraphBuilder bad(&f, &t.list, 0, false, 1, false);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad minkKmerSize");
    }
    EXPECT_EQ(ReadSequenceKmerGraphBuilder(&f, &t.list, 25, false, 1, false).toString(),
              "ReadThreadingAssembler{kmerSize=25}");
    ReadSequenceKmerGraphBuilder b(&f, &t.list, 10, false, 1, false);
    testing::internal::CaptureStderr();
    try {
      b.buildGraph(&c, 0x20);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Found two refSources! prev: ", 0), 0u) << e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("threading_10.0.XXX_UNNAMED_XXX.ref_0_50.dot\ndigraph assemblyGraphs {\n", 0), 0u) << err;
  }
}

TEST(KmerGraphBuilder, EvidenceQueries) {
  const std::string ref = randomBases(30, 13);
  TestList t;
  t.add(ref, kUnnamedSample, true);
  t.add(ref.substr(4, 12), kS1);
  KMerFactory f;
  ReadSequenceKmerGraphBuilder b(&f, &t.list, 10, false, 1, false);
  std::set<uint64_t> known{b.sampleGroups[0].sequences[0]->ids[4]};
  KmerThreadingInfo info;
  b.getInvEvidence(known, info);
  EXPECT_EQ(info.kmerSize, 10);
  ASSERT_EQ(info.positions.size(), 2u);  // read positions 1 and 2
  EXPECT_EQ(info.positions[0].second, 1);
  std::vector<int32_t> index(f.size(), -1);
  index[b.sampleGroups[0].sequences[0]->ids[5]] = 0;
  std::vector<KmerEvidenceNode> nodes(2);
  b.getInvEvidence(*b.sampleGroups[1].sequences[0], index, nodes);
  ASSERT_EQ(nodes[0].evidence.size(), 1u);
  EXPECT_EQ(nodes[0].evidence[0].second, 1);
  std::vector<KmerEvidenceNode> both(2);
  b.collectKmerEvidence(index, both, 1);
  EXPECT_EQ(both[0].evidence.size(), 1u);  // the reference at 5
  EXPECT_EQ(both[1].evidence.size(), 1u);  // the read at 1
}

namespace {

// A reference and reads carrying a SNP `fromEnd` bases before the end of
// the read (tails) or after its start (heads), threaded with recovery on.
struct DanglingFixture {
  TestList t;
  KMerFactory f;
  std::unique_ptr<ReadSequenceKmerGraphBuilder> b;
  std::unique_ptr<SeqKmerGraph> g;
  int32_t c = 0;
  DanglingFixture(const std::string& ref, const std::string& read, int copies, int k) {
    t.add(ref, kUnnamedSample, true);
    for (int i = 0; i < copies; ++i) t.add(read, kS1);
    b = std::make_unique<ReadSequenceKmerGraphBuilder>(&f, &t.list, k, false, 1, false);
    g = b->buildGraph(&c, 0);
  }
};

}  // namespace

TEST(DanglingRecovery, TailsTable) {
  const std::string ref = randomBases(80, 21);
  const int k = 10;
  // Read 20..60 with a SNP 6 bases before its end: a branch of 6 vertices.
  struct Case {
    const char* what;
    size_t fromEnd;
    int minLen;
    int pruneFactor;
    int want;
  };
  const std::vector<Case> cases = {
      {"long enough", 6, 4, 2, 1},
      {"exactly max(1, min) vertices below the branch point", 4, 4, 2, 1},
      {"one fewer", 3, 4, 2, 0},
      {"weak edge below the branch point", 6, 4, 3, 0},
  };
  for (const Case& c : cases) {
    const std::string read = mutate(ref.substr(20, 40), 40 - c.fromEnd);
    DanglingFixture fx(ref, read, 2, k);
    DanglingRecovery rec(-1, &fx.f, fx.g.get());
    const size_t edges = fx.g->numEdges();
    EXPECT_EQ(rec.recoverDanglingTails(c.pruneFactor, c.minLen), c.want) << c.what;
    EXPECT_EQ(fx.g->numEdges(), edges + size_t(c.want)) << c.what;
  }
  {  // A merge edge that exists already is not added twice.
    DanglingFixture fx(ref, mutate(ref.substr(20, 40), 34), 2, k);
    DanglingRecovery rec(-1, &fx.f, fx.g.get());
    ASSERT_EQ(rec.recoverDanglingTails(2, 4), 1);
    KmerEdge merge = nullptr;
    for (KmerEdge e = fx.g->firstEdge(); e; e = e->nextEdge())
      if (!e->source->data.onRef && e->target->data.onRef) merge = e;
    ASSERT_TRUE(merge);
    const size_t edges = fx.g->numEdges();
    const int32_t m = merge->data.multiplicity;
    DanglingMergeCandidate cand;
    cand.danglingPath = {merge->source};
    cand.referencePath = {merge->source, merge->target};
    cand.danglingBases = "CA";
    cand.referenceBases = "AA";
    cand.cigar.add(2, kCigarM);
    EXPECT_EQ(rec.mergeDanglingTail(cand), 1);
    EXPECT_EQ(fx.g->numEdges(), edges);
    EXPECT_EQ(merge->data.multiplicity, m);
    // refIndex 0: an insertion and one matching base.
    cand.cigar.clear();
    cand.cigar.add(1, kCigarI);
    cand.cigar.add(1, kCigarM);
    cand.danglingBases = "GA";
    cand.referenceBases = "A";
    EXPECT_EQ(rec.mergeDanglingTail(cand), 0);
    // Errors from direct calls only.
    cand.cigar.clear();
    cand.cigar.add(1, kCigarI);
    EXPECT_THROW(rec.mergeDanglingTail(cand), std::runtime_error);
    EXPECT_THROW(rec.mergeDanglingHead(cand), std::runtime_error);
    EXPECT_THROW(rec.recoverDanglingTail(fx.g->refSource, 2, 4), std::runtime_error);
  }
}

TEST(DanglingRecovery, Heads) {
  const std::string ref = randomBases(80, 23);
  const int k = 10;
  // A SNP 3 bases after the read's start: 4 branch vertices above the first
  // shared k-mer, and the mismatch (index k) lies beyond them, so the head
  // is first extended with reference bases.
  const std::string read = mutate(ref.substr(20, 40), 3);
  {
    DanglingFixture fx(ref, read, 2, k);
    DanglingRecovery rec(-1, &fx.f, fx.g.get());
    KmerVertex head = nullptr;
    for (KmerVertex v = fx.g->firstVertex(); v; v = v->nextVertex())
      if (v->inDegree() == 0 && v != fx.g->refSource) head = v;
    ASSERT_TRUE(head);
    const size_t vertices = fx.g->numVertices();
    EXPECT_EQ(rec.recoverDanglingHeads(2, 4), 1);
    EXPECT_EQ(head->inDegree() + head->outDegree(), 0u);
    EXPECT_EQ(fx.g->numVertices(), vertices + 7);
    EXPECT_EQ(fx.f.extensions.size(), 1u);
    // The new top vertex starts with the reference base before the SNP.
    for (KmerVertex v = fx.g->firstVertex(); v; v = v->nextVertex())
      if (v->inDegree() == 0 && v != fx.g->refSource && v != head) {
        EXPECT_EQ(v->data.kmer->bases[0], ref[14]);
      }
  }
  {  // Five vertices with the join: tried above a minimum of 4, not of 5.
    DanglingFixture fx(ref, read, 2, k);
    DanglingRecovery rec(-1, &fx.f, fx.g.get());
    EXPECT_EQ(rec.recoverDanglingHeads(2, 5), 0);
  }
  {  // Direct merges: a mismatch inside the branch joins reference vertex
     // index + 1 to branch vertex index; no mismatch merges nothing.
    DanglingFixture fx(ref, read, 2, k);
    DanglingRecovery rec(-1, &fx.f, fx.g.get());
    std::vector<KmerVertex> refPath;
    for (KmerVertex v = fx.g->firstVertex(); v && refPath.size() < 4; v = v->nextVertex()) refPath.push_back(v);
    DanglingMergeCandidate cand;
    cand.referencePath = refPath;
    cand.danglingPath = {refPath[0], refPath[2], refPath[3]};
    cand.referenceBases = "AAAA";
    cand.danglingBases = "AAAA";
    cand.cigar.add(4, kCigarM);
    EXPECT_EQ(rec.mergeDanglingHead(cand), 0);
    cand.danglingBases = "ACAA";
    const size_t edges = fx.g->numEdges();
    EXPECT_EQ(rec.mergeDanglingHead(cand), 1);
    EXPECT_EQ(fx.g->numEdges(), edges + 1);
    EXPECT_TRUE(SeqKmerGraph::findEdge(refPath[2], refPath[2]));
  }
}

namespace {

// source -> a|b -> sink, a on the reference.
std::unique_ptr<SeqGraph> bubble(int32_t* counter, int32_t ma, int32_t mb) {
  auto g = std::make_unique<SeqGraph>(25, counter);
  SeqVertex s = g->addVertex(newSeqVertex(*g, "ACG"));
  SeqVertex a = g->addVertex(newSeqVertex(*g, "T"));
  SeqVertex b = g->addVertex(newSeqVertex(*g, "G"));
  SeqVertex t = g->addVertex(newSeqVertex(*g, "CA"));
  g->addEdge(s, a, SimpleEdge(ma, true));
  g->addEdge(s, b, SimpleEdge(mb, false));
  g->addEdge(a, t, SimpleEdge(5, true));
  g->addEdge(b, t, SimpleEdge(5, false));
  return g;
}

}  // namespace

TEST(BestHaplotypes, Table) {
  int32_t counter = 7;
  {
    SeqGraph one(25, &counter);
    one.addVertex(newSeqVertex(one, "ACGT"));
    std::vector<HaplotypeInfo> out;
    findBestHaplotypes(one, 128, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACGT");
    EXPECT_EQ(out[0].score, 0.0);
    EXPECT_TRUE(out[0].is_ref);
  }
  {
    auto g = bubble(&counter, 3, 1);
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    findBestHaplotypes(*g, 128, out, true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].toString(), "bases=ACGTCA,RSE,score=-12493874*.00000001");
    EXPECT_EQ(out[1].toString(), "bases=ACGGCA,SE,score=-60205999*.00000001");
    EXPECT_NE(err.find("id v8\n0 bases=ACGTCA,RSE,score=-12493874*.00000001\n"), std::string::npos) << err;
    int32_t i = 0;
    for (SeqVertex v = g->firstVertex(); v; v = v->nextVertex()) EXPECT_EQ(v->data.id, i++);
    findBestHaplotypes(*g, 1, out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACGTCA");
  }
  {  // Multiplicity 0 weighs 0.5; a branch that cannot reach the sink is ignored.
    auto g = bubble(&counter, 0, 1);
    SeqVertex dead = g->addVertex(newSeqVertex(*g, "TT"));
    g->addEdge(g->firstVertex(), dead, SimpleEdge(100, false));
    std::vector<HaplotypeInfo> out;
    findBestHaplotypes(*g, 128, out, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bases, "ACGGCA");
    EXPECT_NEAR(out[1].score, std::log10(0.5 / 1.5), 1e-12);
  }
  {  // A cycle ends the search with nothing.
    auto g = bubble(&counter, 3, 1);
    SeqVertex a = g->firstVertex()->nextVertex();
    g->addEdge(a, g->firstVertex(), SimpleEdge(1, false));
    std::vector<HaplotypeInfo> out;
    findBestHaplotypes(*g, 128, out, false);
    EXPECT_TRUE(out.empty());
  }
}

TEST(HCLocalAssembler, ChecksAndForms) {
  int32_t counter = 0;
  const std::string refBases = "ACGTCA";
  RefHap refHap(refBases);
  const Haplotype& ref = refHap.h;
  HCLocalAssembler a;
  std::vector<int32_t> sizes{10, 25};
  a.kmerSizes = &sizes;
  EXPECT_EQ(a.toString(), "ReadThreadingAssembler{kmerSizes=[10 25 ]}");
  auto g = bubble(&counter, 3, 1);
  EXPECT_NO_THROW(a.checkGraph(*g, ref));
  const std::string shortRefBases = "ACGTC";
  EXPECT_NO_THROW(a.checkGraph(*g, RefHap(shortRefBases).h));
  const std::string longer = "ACGTCAT";
  try {
    a.checkGraph(*g, RefHap(longer).h);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Mismatch between the reference haplotype and the reference path. for graph "
                 "SeqBaseGraph_kmerSize=25_ graph = ACGTCA haplotype = ACGTCAT");
  }
  SeqGraph empty(25, &counter);
  try {
    a.checkGraph(empty, ref);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reference source vertex is NULL_Vertex");
  }
  EXPECT_THROW(AssemblyResult(2, nullptr), std::logic_error);

  // A one-vertex graph gets an empty sink joined by a reference edge.
  SeqGraph one(25, &counter);
  SeqVertex v = one.addVertex(newSeqVertex(one, "ACGTACGT"));
  SeqVertex w = one.addVertex(newSeqVertex(one, "A"));
  one.addEdge(v, w, SimpleEdge(3, true));
  EXPECT_EQ(a.cleanupSeqGraph(one), 2);
  ASSERT_EQ(one.numVertices(), 2u);
  EXPECT_EQ(one.firstVertex()->data.sequence, "ACGTACGTA");
  EXPECT_EQ(one.firstVertex()->nextVertex()->data.sequence, "");
  EXPECT_EQ(one.firstEdge()->data.multiplicity, 0);
  EXPECT_TRUE(one.firstEdge()->data.isRef);

  // A reference shorter than every k: status 0, no retries, the reference only.
  const std::string tiny = "ACGTACG";
  RefHap trefHap(tiny);
  const Haplotype& tref = trefHap.h;
  std::unique_ptr<ReadSequenceList> list(a.addRead(std::vector<ReadClip>{}, tref, {}, nullptr, 10));
  auto results = a.createGraphs(*list, tref);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->status, 0);
  AssemblyResultSet set;
  a.runLocalAssembly(*list, tref, set);
  EXPECT_EQ(set.getHaplotypeCount(), 1);

  // The CIGARs of given haplotypes, through the path loop.
  const std::string r = randomBases(60, 31);
  std::string ins = r.substr(0, 30) + "TT" + r.substr(30);
  uint32_t size = 0;
  void* buffer = nullptr;
  auto m = cigarsForHaplotypes({r, ins}, {true, false}, r, 16, size, buffer);
  releaseAlignmentBuffers(size, buffer);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[r], "60M");
  EXPECT_EQ(m[ins].find('I') != std::string::npos, true) << m[ins];

  // A failed size is logged only with debug bits set.
  std::vector<int32_t> bad{0};
  a.kmerSizes = &bad;
  a.dontIncreaseKmerSizes = true;
  for (int32_t level : {0, 1}) {
    a.debugLevel = level;
    AssemblyResultSet s2;
    testing::internal::CaptureStderr();
    a.runLocalAssembly(*list, tref, s2);
    const bool logged =
        testing::internal::GetCapturedStderr().find("HCAssembler ERROR:bad minkKmerSize") != std::string::npos;
    EXPECT_EQ(logged, level != 0);
  }
  a.debugLevel = 0;

  // A zero-length reference: a warning and nothing added.
  std::vector<SeqGraph*> none{g.get()};
  RefHap zero(std::string{});
  AssemblyResultSet zset;
  testing::internal::CaptureStderr();
  a.extractHaplotypes(none, zero.h, zset);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HCAssembler WARN :Warning in Smith-Waterman: zero ref length"),
            std::string::npos);
  EXPECT_EQ(zset.getHaplotypeCount(), 0);

  const auto q = binomialLog10Quantile(10, std::log10(0.5), std::log10(0.5));
  EXPECT_EQ(q.first, 5);
  EXPECT_GE(q.second, std::log10(0.5));
}

namespace {

std::string pathGraphDump(const KmerPathGraph& pg) {
  std::ostringstream s;
  pg.print(s);
  return s.str();
}

// Converts the graph threaded from t at k (the builder kept for evidence).
struct Converted {
  KMerFactory f;
  std::unique_ptr<ReadSequenceKmerGraphBuilder> b;
  std::unique_ptr<SeqKmerGraph> g;
  KmerPathGraph pg;
  int32_t c = 0;
  Converted(TestList& t, int k) {
    b = std::make_unique<ReadSequenceKmerGraphBuilder>(&f, &t.list, k, false, 1, false);
    g = b->buildGraph(&c, 0);
    convertKmerGraphToKmerPathGraph(f, *g, pg, *b);
  }
};

}  // namespace

TEST(KmerPathGraph, ConversionAndDump) {
  const std::string ref = randomBases(40, 41);
  {  // One reference chain: two k-mers, one path.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    Converted cv(t, 25);
    testing::internal::CaptureStderr();
    const std::string dump = pathGraphDump(cv.pg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dump, "PathGraph_K25_KC2_EC1_RS0_RE1{\nP0[0(0) " + ref +
                        " 1(15)]R \n> V0(0)[0,2]RS > 0\n0 > V1(15)[1,3]RE >\n}\n");
  }
  {  // A read running past the reference end: the sink splits the chain;
     // a k-mer met twice in a read has two read evidences.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(ref.substr(0, 10) + ref.substr(0, 10) + ref.substr(10), kS1);
    t.add(ref.substr(20) + "ACGTTGCA", kS1);
    Converted cv(t, 10);
    const KmerPathGraph& pg = cv.pg;
    const PathKmer& sink = pg.kmers[size_t(pg.ref_sink)];
    EXPECT_EQ(sink.in_paths.size(), 1u);
    EXPECT_EQ(sink.out_paths.size(), 1u);
    const auto& ev = pg.evidence.lists[size_t(pg.kmers[size_t(pg.ref_source)].read_evidence)].evidence;
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].offset, 0);
    EXPECT_EQ(ev[1].offset, 10);
  }
  {  // A SNP: the branch k-mer's two out-paths in edge order, each
     // starting with its k bases.
    TestList t;
    t.add(ref, kUnnamedSample, true);
    t.add(mutate(ref, 20), kS1);
    Converted cv(t, 10);
    const KmerPathGraph& pg = cv.pg;
    int branches = 0;
    for (const PathKmer& v : pg.kmers)
      if (v.out_paths.size() == 2) {
        ++branches;
        const KmerPath& a = pg.paths[size_t(v.out_paths[0])];
        const KmerPath& b = pg.paths[size_t(v.out_paths[1])];
        EXPECT_TRUE(a.is_ref);
        EXPECT_FALSE(b.is_ref);
        EXPECT_EQ(a.seq.substr(0, 10), b.seq.substr(0, 10));
      }
    EXPECT_EQ(branches, 1);
  }
}

TEST(KmerPathGraph, Operations) {
  KmerPathGraph pg;
  pg.reset(3, 8, 8);
  for (int i = 0; i < 4; ++i) pg.addKmer();
  std::string s = "ACGT";
  pg.addPath(0, 1, s, true);
  EXPECT_TRUE(s.empty());
  s = "CGTA";
  pg.addPath(1, 2, s, false);
  s = "GTAC";
  pg.addPath(2, 0, s, false);  // back to an ancestor
  s = "ACGA";
  pg.addPath(0, 2, s, false);  // into a done k-mer
  EXPECT_TRUE(pg.hasLoop());
  EXPECT_FALSE(pg.paths[0].in_loop);
  EXPECT_TRUE(pg.paths[2].in_loop);
  EXPECT_FALSE(pg.paths[3].in_loop);
  s = "ACG";
  EXPECT_DEATH(pg.addPath(0, 1, s, false), "\\(int\\)curr.seq.size\\(\\)>k");

  // Long indels: reference k-mers 20 apart.
  for (int steps : {130, 120}) {
    KmerPathGraph g;
    g.reset(5, 4, 4);
    g.addKmer();
    g.addKmer();
    g.ref_source = 0;
    g.ref_sink = 1;
    g.kmers[0].is_ref = g.kmers[1].is_ref = true;
    g.kmers[0].ref_pos = 0;
    g.kmers[1].ref_pos = 20;
    std::string r(25, 'A'), alt(size_t(5 + steps), 'C');
    g.addPath(0, 1, r, true);
    EXPECT_FALSE(g.hasLongIndel(100));
    g.addPath(0, 1, alt, false);
    EXPECT_EQ(g.hasLongIndel(100), steps == 130) << steps;
  }

  // Linear merging keeps the reference ends and leaves gaps in the ids.
  KmerPathGraph m;
  m.reset(3, 8, 8);
  for (int i = 0; i < 5; ++i) m.addKmer();
  const char* seqs[] = {"AACC", "ACCG", "CCGT", "CGTT"};
  for (int i = 0; i < 4; ++i) {
    std::string x = seqs[i];
    m.addPath(i, i + 1, x, true);
  }
  m.ref_source = 1;
  m.ref_sink = 4;
  m.evidence.allocate(3);
  m.evidence.lists[0].evidence.push_back({nullptr, 40000});
  m.kmers[1].is_ref = true;
  m.kmers[1].ref_evidence = 0;
  m.set_refidx_start_end();
  EXPECT_LT(m.kmers[1].ref_pos, 0);  // 16 bits
  EXPECT_TRUE(m.kmers[1].unique_source);
  m.mergeLinearPaths();
  testing::internal::CaptureStderr();
  const std::string dump = pathGraphDump(m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dump,
            "PathGraph_K3_KC3_EC2_RS1_RE4{\nP0[0(-1) AACC 1(-25536)]R \nP1[1(-25536) ACCGTT 4(-1)]R \n"
            "> V0(-1)[-1,-1] > 0\n0 > V1(-25536)[0,-1]RS > 1\n1 > V4(-1)[-1,-1] >\n}\n");
}
