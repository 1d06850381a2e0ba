// Splitting sibling vertices into a shared prefix, middles and a shared suffix.
#include <gtest/gtest.h>

#include <stdexcept>

#include "algo/assembler/split_shared_sequence.h"
#include "graph_test_util.h"

namespace {

using namespace graphtest;
using GRAPH::NULL_Vertex;
using GRAPH::SplitSharedSequence;

// Each test builds a small graph, hands sibling vertices to SplitSharedSequence and compares the
// result as text. The work goes in three steps: the constructor finds the shared ends,
// buildSplitGraph makes a separate graph of the pieces, and applySplit puts those pieces in the
// place of the siblings in the source graph. Both graphs draw vertex ids from one counter owned by
// the test, so the ids show the order of creation. In the edge text the number is the multiplicity
// and a trailing r the reference mark.
std::string middles(const SplitSharedSequence& s) {
  std::string r;
  for (SeqVertex m : s.middles) r += (r.empty() ? "" : ",") + m->data.sequence;
  return r;
}

// The suffix may use only what the prefix leaves of the shortest sibling: ACACA and ACA both end
// in ACA, but the prefix has taken all of it, so the suffix is empty. A sibling with nothing
// between the ends gives no middle, so AT, ACT and AGGT yield two middles, not three.
TEST(SplitSharedSequence, PrefixSuffixAndMiddles) {
  struct Case {
    std::vector<std::string> siblings;
    const char* prefix;
    const char* suffix;
    const char* middles;
  } cases[] = {
      {{"ACGTTA", "ACGCTA"}, "ACG", "TA", "T,C"},
      {{"AAAT", "AAAT"}, "AAAT", "", ""},
      {{"A", "AC"}, "A", "", "C"},
      {{"ACGT", "TGCA"}, "", "", "ACGT,TGCA"},
      {{"AT", "ACT", "AGGT"}, "A", "T", "C,GG"},   // AT is prefix plus suffix
      {{"ACACA", "ACA"}, "ACA", "", "CA"},         // the shortest is all prefix
      {{"GTTT", "CTTT", "ATT"}, "", "TT", "GT,CT,A"},
      {{"", "ACG"}, "", "", "ACG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.siblings[0] + "/" + c.siblings[1]);
    int32_t counter = 100;
    SeqGraph g(3, &counter);
    SeqVertex top = addV(g, "G", 1);
    std::vector<SeqVertex> sibs;
    for (auto& s : c.siblings) {
      sibs.push_back(addV(g, s, 2));
      addE(g, top, sibs.back());
    }
    SplitSharedSequence split(g, sibs);
    EXPECT_EQ(split.prefix, c.prefix);
    EXPECT_EQ(split.suffix, c.suffix);
    // The constructor only compares sequences; this stays null until buildSplitGraph runs.
    EXPECT_EQ(split.splitGraph, nullptr);
    split.buildSplitGraph();
    EXPECT_EQ(middles(split), c.middles);
    ASSERT_NE(split.splitGraph, nullptr);
    // Both ends are made even when empty, then one id per middle.
    EXPECT_EQ(split.prefixVertex->data.sequence, c.prefix);
    EXPECT_EQ(split.suffixVertex->data.sequence, c.suffix);
    EXPECT_EQ(split.prefixVertex->data.id, 100);
    EXPECT_EQ(split.suffixVertex->data.id, 101);
    // In the first case T and C follow the two ends, which brings the counter to 104.
    EXPECT_EQ(counter, 102 + static_cast<int32_t>(split.middles.size()));
    // The pieces later move into the source graph, so both graphs must number from one counter or
    // ids could repeat.
    EXPECT_EQ(split.splitGraph->vertexCounter, &counter);
  }
}

TEST(SplitSharedSequence, BuildCarriesEdgeData) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex top = addV(g, "G", -1), bottom = addV(g, "C", -1), other = addV(g, "T", -1);
  SeqVertex a = addV(g, "ACGTTA", -1), b = addV(g, "ACGCTA", -1);
  addE(g, top, a, 3, true);
  addE(g, a, bottom, 4, true);
  addE(g, top, b, 5);
  addE(g, other, b, 6);  // two in-edges: multiplicity 0 and b's own mark
  addE(g, b, bottom, 7);
  SplitSharedSequence split(g, {a, b});
  split.buildSplitGraph();
  EXPECT_EQ(sequences(*split.splitGraph), "ACG,TA,T,C");
  EXPECT_EQ(edges(*split.splitGraph), "ACG>T:3r T>TA:4r ACG>C:0 C>TA:7");
  // The mark is read during the build, not in the constructor, so the second build turns ACG>C:0
  // into 0r.
  b->data.onRef = true;
  split.buildSplitGraph();  // a rebuild replaces the earlier graph
  EXPECT_EQ(edges(*split.splitGraph), "ACG>T:3r T>TA:4r ACG>C:0r C>TA:7");

  // Identical siblings add up on one prefix-to-suffix edge.
  int32_t c2 = 0;
  SeqGraph h(3, &c2);
  SeqVertex t = addV(h, "G", -1), bt = addV(h, "C", -1);
  SeqVertex x = addV(h, "AAAT", -1), y = addV(h, "AAAT", -1);
  addE(h, t, x, 1);
  addE(h, x, bt, 2);
  addE(h, t, y, 3);
  addE(h, y, bt, 4, true);
  SplitSharedSequence same(h, {x, y});
  same.buildSplitGraph();
  EXPECT_TRUE(same.middles.empty());
  // All four edges add up, 1 + 2 + 3 + 4 = 10, and one marked edge is enough to mark the sum.
  EXPECT_EQ(edges(*same.splitGraph), "AAAT>:10r");
  same.applySplit(t, bt);
  // The empty suffix vertex is not carried over; the edge of 10 now ends at the bottom vertex C.
  EXPECT_EQ(sequences(h), "G,C,AAAT");
  EXPECT_EQ(edges(h), "G>AAAT:1r AAAT>C:10r");
}

TEST(SplitSharedSequence, ApplyToDiamondAndTails) {
  int32_t counter = 10;
  SeqGraph g(3, &counter);
  SeqVertex top = addV(g, "G", 1), bottom = addV(g, "C", 2);
  SeqVertex a = addV(g, "ACGTTA", 3), b = addV(g, "ACGCTA", 4);
  addE(g, top, a, 3);
  addE(g, a, bottom, 4);
  addE(g, top, b, 5);
  addE(g, b, bottom, 6);
  SplitSharedSequence split(g, {a, b});
  split.buildSplitGraph();
  split.applySplit(top, bottom);
  // The second C is the middle cut from b, not the bottom. Middles enter the graph before the
  // prefix and suffix, hence the id order 12, 13, 10, 11.
  EXPECT_EQ(sequences(g), "G,C,T,C,ACG,TA");
  EXPECT_EQ(ids(g), (std::vector<int32_t>{1, 2, 12, 13, 10, 11}));
  EXPECT_EQ(edges(g), "G>ACG:1 TA>C:1 ACG>T:3 ACG>C:5 T>TA:4 C>TA:6");

  // Tails: the middles end in one new empty vertex.
  SeqGraph t(3, &counter);
  SeqVertex tt = addV(t, "G", 1);
  addE(t, tt, addV(t, "ACGTACGTACGA", 2), 2);
  addE(t, tt, addV(t, "ACGTACGTACGC", 3), 3);
  SplitSharedSequence tails(t, {tt->out[0].first, tt->out[1].first});
  tails.buildSplitGraph();
  tails.applySplit(tt, NULL_Vertex);
  EXPECT_EQ(sequences(t), "G,A,C,ACGTACGTACG,");
  // The siblings had no out-edges, so the edges into the empty end vertex count 0.
  EXPECT_EQ(edges(t), "G>ACGTACGTACG:1 ACGTACGTACG>A:2 ACGTACGTACG>C:3 A>:0 C>:0");

  // Identical tails collapse into the prefix vertex.
  SeqGraph s(3, &counter);
  SeqVertex st = addV(s, "G", 1);
  addE(s, st, addV(s, "ACGT", 2), 2, true);
  addE(s, st, addV(s, "ACGT", 3), 3);
  SplitSharedSequence same(s, {st->out[0].first, st->out[1].first});
  same.buildSplitGraph();
  same.applySplit(st, NULL_Vertex);
  EXPECT_EQ(sequences(s), "G,ACGT");
  // The new edge from the top counts 1, not 2 + 3, but keeps the reference mark.
  EXPECT_EQ(edges(s), "G>ACGT:1r");
  EXPECT_TRUE(findSeq(s, "ACGT")->data.onRef);

  // No shared prefix: the top takes the prefix vertex's place.
  SeqGraph n(3, &counter);
  SeqVertex nt = addV(n, "G", 1), nb = addV(n, "C", 2);
  SeqVertex p = addV(n, "AT", 3), q = addV(n, "GGT", 4);
  addE(n, nt, p, 2);
  addE(n, p, nb, 3);
  addE(n, nt, q, 4);
  addE(n, q, nb, 5);
  SplitSharedSequence nosplit(n, {p, q});
  nosplit.buildSplitGraph();
  nosplit.applySplit(nt, nb);
  // The empty prefix vertex is left out, so the edges of 2 and 4 start at G itself.
  EXPECT_EQ(sequences(n), "G,C,A,GG,T");
  EXPECT_EQ(edges(n), "T>C:1 G>A:2 G>GG:4 A>T:3 GG>T:5");
}

TEST(SplitSharedSequence, Errors) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex top = addV(g, "G", 1), a = addV(g, "AC", 2), b = addV(g, "AT", 3);
  addE(g, top, a);
  addE(g, top, b);
  for (std::vector<SeqVertex> few : {std::vector<SeqVertex>{}, std::vector<SeqVertex>{a}}) {
    try {
      SplitSharedSequence split(g, few);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "number of toSplits < 2");
    }
  }
  SplitSharedSequence split(g, {a, b});
  try {
    split.applySplit(top, NULL_Vertex);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "splitGraph is NULL");
  }
  // Neither the constructor nor the failed applySplit touches the graph, and no id has been drawn.
  EXPECT_EQ(sequences(g), "G,AC,AT");
  EXPECT_EQ(edges(g), "G>AC:1 G>AT:1");
  EXPECT_EQ(counter, 0);
}

}  // namespace
