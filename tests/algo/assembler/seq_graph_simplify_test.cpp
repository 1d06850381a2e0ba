// Simplification stages, their id accounting and the iteration driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <fstream>
#include <stdexcept>

#include "algo/assembler/seq_graph_simplify.h"
#include "graph_test_util.h"
#include "test_tmp.h"

namespace {

using namespace graphtest;
using GRAPH::NULL_Vertex;

// A path that cannot be opened gives an empty string, not an error, so callers that need the file
// to exist must compare its contents.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Overlapping hits count, because the search resumes one character after the start of the last
// hit: "AA" is found twice in "AAA".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SeqGraphSimplify, ZipChainsStopsAtAChangeOfReferenceMark) {
  struct Case {
    // The marks sit on edges, yet the third case's name counts vertices: G, T and T touch a marked
    // edge, A and C do not. Only A and C join in that call, and the three vertices behind the
    // change stay separate.
    const char* name;
    bool refEdge[4];  // edges v0->v1 .. v3->v4
    const char* sequences;
  } cases[] = {
      {"all unmarked", {false, false, false, false}, "ACGTT"},
      {"all marked", {true, true, true, true}, "ACGTT"},
      {"two unmarked then three marked", {false, false, true, true}, "G,T,T,AC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 20;
    SeqGraph g(3, &counter);
    const char* bases[] = {"A", "C", "G", "T", "T"};
    std::vector<SeqVertex> v;
    // All five vertices share id 1 and the counter starts at 20, so an id of 20 can only come from
    // the merge.
    for (const char* b : bases) v.push_back(addV(g, b, 1));
    for (int i = 0; i < 4; ++i) addE(g, v[i], v[i + 1], 2, c.refEdge[i]);
    EXPECT_TRUE(GRAPH::zipChains(g));
    EXPECT_EQ(sequences(g), c.sequences);
    EXPECT_EQ(counter, 21);  // one id per merge
    // The merged vertex goes to the end of the vertex order and takes the counter's value from
    // before the increment.
    EXPECT_EQ(ids(g).back(), 20);
  }
}

// A chain's inner edges (weights 5 and 6) vanish with the merge, while the edges at its two ends
// move to the new vertex with their weights. The spelled set S or R, then ACG, then T or Y must
// come out the same.
TEST(SeqGraphSimplify, ZipChainsKeepsOutsideEdges) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex s1 = addV(g, "S", 1), s2 = addV(g, "R", 2);
  SeqVertex a = addV(g, "A", 3), b = addV(g, "C", 4), c = addV(g, "G", 5);
  SeqVertex t1 = addV(g, "T", 6), t2 = addV(g, "Y", 7);
  addE(g, s1, a, 3);
  addE(g, s2, a, 4);
  addE(g, a, b, 5);
  addE(g, b, c, 6);
  addE(g, c, t1, 7);
  addE(g, c, t2, 8);
  std::set<std::string> before, after;
  spelledPaths(g, before);
  EXPECT_TRUE(GRAPH::zipChains(g));
  EXPECT_EQ(sequences(g), "S,R,T,Y,ACG");
  EXPECT_EQ(edges(g), "ACG>T:7 ACG>Y:8 S>ACG:3 R>ACG:4");
  spelledPaths(g, after);
  EXPECT_EQ(before, after);
  // Nothing is left to join: ACG has two in-edges and two out-edges, so neither its sources nor
  // its sinks form a chain with it.
  EXPECT_FALSE(GRAPH::zipChains(g));
  std::vector<SeqVertex> chain;
  // A chain of one vertex and an empty chain are both legal arguments to mergeChain; it answers
  // false for them.
  GRAPH::collectChain(findSeq(g, "ACG"), chain);
  EXPECT_EQ(chain.size(), 1u);
  EXPECT_FALSE(GRAPH::mergeChain(g, chain));
  EXPECT_FALSE(GRAPH::mergeChain(g, {}));
}

// ACGTTA and ACGCTA share the prefix ACG and the suffix TA, which leaves T and C as middles. Each
// middle keeps the weights and reference mark of its old edges (3 and 4 for T, 5 and 6 for C),
// while the new edges joining the shared parts to top and bottom get weight 1.
TEST(SeqGraphSimplify, DiamondSplitsSharedBases) {
  int32_t counter = 50;
  SeqGraph g(3, &counter);
  SeqVertex top = addV(g, "GG", 1), bottom = addV(g, "CC", 2);
  SeqVertex a = addV(g, "ACGTTA", 3), b = addV(g, "ACGCTA", 4);
  addE(g, top, a, 3, true);
  addE(g, a, bottom, 4, true);
  addE(g, top, b, 5);
  addE(g, b, bottom, 6);
  // The stage acts only when called on the top of the diamond, and a call on another vertex must
  // not use up an id.
  EXPECT_FALSE(GRAPH::simplifyDiamondAt(g, bottom));
  EXPECT_FALSE(GRAPH::simplifyDiamondAt(g, a));
  EXPECT_EQ(counter, 50);
  EXPECT_TRUE(GRAPH::simplifyDiamondAt(g, top));
  EXPECT_EQ(counter, 54);
  EXPECT_EQ(sequences(g), "GG,CC,T,C,ACG,TA");
  // Ids are not in vertex order: the shared prefix and suffix take 50 and 51 first, then the
  // middles take 52 and 53, although the middles come earlier in the list.
  EXPECT_EQ(ids(g), (std::vector<int32_t>{1, 2, 52, 53, 50, 51}));
  EXPECT_EQ(edges(g), "GG>ACG:1r TA>CC:1r ACG>T:3r ACG>C:5 T>TA:4r C>TA:6");
}

TEST(SeqGraphSimplify, DiamondShapes) {
  struct Case {
    const char* name;
    const char* middles[3];
    bool extraInToMiddle;   // a middle with a second in-edge
    bool extraInToBottom;   // the bottom has another predecessor
    bool changed;
    // Failing the shape test costs no id, but a well-formed diamond with nothing shared still
    // costs two, for prefix and suffix. With AACG, AATG and AAG the shared parts are AA and G, so
    // the middles are C, T and nothing; the empty one takes no id, which gives 2 + 2 = 4.
    int ids;                // ids taken
  } cases[] = {
      {"nothing shared", {"ACG", "TTA", nullptr}, false, false, false, 2},
      {"three middles", {"AACG", "AATG", "AAG"}, false, false, true, 4},
      {"middle with two in-edges", {"ACG", "ACT", nullptr}, true, false, false, 0},
      {"bottom with another predecessor", {"ACG", "ACT", nullptr}, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 0;
    SeqGraph g(3, &counter);
    SeqVertex top = addV(g, "G", -1), bottom = addV(g, "C", -1), other = addV(g, "T", -1);
    addE(g, other, top);
    for (const char* m : c.middles) {
      if (!m) break;
      SeqVertex v = addV(g, m, -1);
      addE(g, top, v);
      addE(g, v, bottom);
    }
    // The first out-edge of top leads to the first middle, which thereby gets a second
    // predecessor.
    if (c.extraInToMiddle) addE(g, other, top->out[0].first);
    if (c.extraInToBottom) addE(g, other, bottom);
    std::string before = edges(g);
    EXPECT_EQ(GRAPH::simplifyDiamondAt(g, top), c.changed);
    EXPECT_EQ(counter, c.ids);
    if (!c.changed) {
      EXPECT_EQ(edges(g), before);
    }
  }
}

// The cases sit on both sides of the threshold, nine shared bases against ten, once for a shared
// prefix and once for a shared suffix.
TEST(SeqGraphSimplify, TailsNeedTenSharedBases) {
  struct Case {
    std::string a, b;
    bool split;
    const char* sequences;
  } cases[] = {
      {"ACGTACGTA" "C", "ACGTACGTA" "G", false, "G,ACGTACGTAC,ACGTACGTAG"},
      {"ACGTACGTAC" "A", "ACGTACGTAC" "G", true, "G,A,G,ACGTACGTAC,"},
      {"T" "ACGTACGTA", "G" "ACGTACGTA", false, "G,TACGTACGTA,GACGTACGTA"},
      {"T" "ACGTACGTAC", "G" "ACGTACGTAC", true, "G,T,G,ACGTACGTAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "/" + c.b);
    int32_t counter = 0;
    SeqGraph g(3, &counter);
    SeqVertex top = addV(g, "G", -1);
    addE(g, top, addV(g, c.a, -1), 2);
    addE(g, top, addV(g, c.b, -1), 3);
    std::set<std::string> before, after;
    spelledPaths(g, before);
    EXPECT_EQ(GRAPH::simplifyTailsAt(g, top), c.split);
    EXPECT_EQ(sequences(g), c.sequences);
    EXPECT_EQ(counter, c.split ? 4 : 0);
    spelledPaths(g, after);
    EXPECT_EQ(before, after);
  }
  // A sibling that is no tail (it has an out-edge) stops the split.
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex top = addV(g, "G", -1);
  // The siblings share ten bases, enough for a split, so the refusal below can only come from the
  // out-edge of this one.
  SeqVertex a = addV(g, "ACGTACGTACA", -1);
  addE(g, top, a);
  addE(g, top, addV(g, "ACGTACGTACG", -1));
  addE(g, a, addV(g, "T", -1));
  EXPECT_FALSE(GRAPH::simplifyTailsAt(g, top));
}

// Three predecessors ending in GGT, each with two in-edges, above a sink.
SeqGraph* threePredecessors(int32_t* counter) {
  // The caller owns the graph, and the counter must outlive it. The bottom is made first, so it is
  // the first vertex a stage visits; with three predecessors and six sources the graph takes ten
  // ids, 0 to 9.
  auto* g = new SeqGraph(3, counter);
  SeqVertex bottom = newV(*g, "C");
  const char* preds[] = {"AAGGT", "CCGGT", "TTGGT"};
  const char* sources[][2] = {{"A", "C"}, {"G", "T"}, {"AC", "CA"}};
  for (int i = 0; i < 3; ++i) {
    SeqVertex p = newV(*g, preds[i]);
    addE(*g, newV(*g, sources[i][0]), p, 1);
    addE(*g, newV(*g, sources[i][1]), p, 2);
    addE(*g, p, bottom, 3 + i);
  }
  return g;
}

TEST(SeqGraphSimplify, SplitSuffixesThenMergeSuffix) {
  // A plain iteration ends at the first stage that changes the graph, so split and merge need two
  // calls. A debug iteration runs each stage in turn and does both in one; the final graph is the
  // same.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    int32_t counter = 0;
    std::unique_ptr<SeqGraph> g(threePredecessors(&counter));
    std::set<std::string> before, after;
    spelledPaths(*g, before);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(GRAPH::simplifyIteration(*g, 0, "x.", debug));
    testing::internal::GetCapturedStderr();
    if (!debug) {
      // Split into prefix parts and three suffix copies; the merge waits.
      EXPECT_EQ(count(sequences(*g), "GGT"), 3u);
      EXPECT_EQ(findSeq(*g, "GGTC"), NULL_Vertex);
      // 10 ids for the graph; 1 + 3 * 2 at the bottom (the first vertex), then 1 for the empty
      // shared suffix above each new prefix part.
      EXPECT_EQ(counter, 20);
      EXPECT_TRUE(GRAPH::simplifyIteration(*g, 1, "x.", debug));
    }
    SeqVertex merged = findSeq(*g, "GGTC");
    // An assertion that ends the test is needed here, since the next line dereferences the vertex.
    ASSERT_NE(merged, NULL_Vertex);
    EXPECT_EQ(merged->inDegree(), 3u);
    EXPECT_EQ(count(sequences(*g), "GGT"), 1u);
    EXPECT_EQ(sequences(*g), "A,C,G,T,AC,CA,AA,CC,TT,GGTC");
    spelledPaths(*g, after);
    EXPECT_EQ(before, after);
  }
}

// GGT and CCGGT share all of GGT, so the first predecessor has no prefix part left. That is
// refused when it is a source on the reference and allowed otherwise.
TEST(SeqGraphSimplify, SplitSuffixAtGuards) {
  struct Case {
    const char* name;
    const char* first;  // the first predecessor, without in-edges
    bool firstRef;      // its edge to the bottom is a reference edge
    bool split;
  } cases[] = {
      {"reference source that is all suffix", "GGT", true, false},
      {"all suffix, off the reference", "GGT", false, true},
      {"reference source with a prefix part", "AGGT", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 0;
    SeqGraph g(3, &counter);
    SeqVertex bottom = addV(g, "C", -1);
    SeqVertex r = addV(g, c.first, -1), p = addV(g, "CCGGT", -1);
    addE(g, r, bottom, 2, c.firstRef);
    addE(g, addV(g, "T", -1), p, 1);
    addE(g, p, bottom, 3, c.firstRef);
    std::set<std::string> before, after;
    spelledPaths(g, before);
    EXPECT_EQ(GRAPH::splitSuffixAt(g, bottom), c.split);
    // One id for the suffix, then a copy per predecessor and a prefix part
    // for each that is longer than the suffix.
    EXPECT_EQ(counter, c.split ? 1 + 2 + (std::string(c.first) == "GGT" ? 1 : 2) : 1);
    spelledPaths(g, after);
    EXPECT_EQ(before, after);
  }
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  try {
    GRAPH::splitSuffixAt(g, NULL_Vertex);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "v is NULL_Vertex");
  }
  // A predecessor that is also a successor of the bottom stops the split.
  SeqVertex bottom = addV(g, "C", -1), a = addV(g, "AT", -1), b = addV(g, "GT", -1);
  addE(g, a, bottom);
  addE(g, b, bottom);
  addE(g, bottom, b);
  // Here the refusal comes before any id is taken, unlike the refused case in the table, which
  // costs one. The shared suffix T checked below shows that the cycle alone stops the split.
  EXPECT_FALSE(GRAPH::splitSuffixAt(g, bottom));
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(GRAPH::sharedSuffix({a, b}), "T");
}

TEST(SeqGraphSimplify, MaximumIterations) {
  struct Case {
    int32_t maximum;
    size_t suffixCopies;
    bool merged;
  } cases[] = {{0, 0, false}, {1, 3, false}, {2, 0, true}, {INT_MAX, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    int32_t counter = 0;
    std::unique_ptr<SeqGraph> g(threePredecessors(&counter));
    GRAPH::simplifyGraph(false, *g, "", c.maximum);
    size_t copies = 0;
    // Whole sequences are compared, so neither AAGGT nor the merged GGTC counts as a copy.
    for (SeqVertex v = g->firstVertex(); v; v = v->nextVertex()) copies += v->data.sequence == "GGT";
    EXPECT_EQ(copies, c.suffixCopies);
    EXPECT_EQ(findSeq(*g, "GGTC") != NULL_Vertex, c.merged);
    if (c.maximum == 0) {
      EXPECT_EQ(counter, 10);
    }
  }
}

TEST(SeqGraphSimplify, DebugIterationDumpsEveryStage) {
  int32_t counter = 0;
  std::unique_ptr<SeqGraph> g(threePredecessors(&counter));
  testing::internal::CaptureStderr();
  GRAPH::simplifyIteration(*g, 0, "/tmp/sg.", true);
  std::string err = testing::internal::GetCapturedStderr();
  const char* names[] = {"1.dot", "2.diamonds.dot", "2.tails.dot", "3.split_suffix.dot", "4.merge_suffix.dot"};
  // Searching backwards from position 0 can only match at the start, so this checks that the name
  // line and the first dump open the output.
  EXPECT_EQ(err.rfind("/tmp/sg.simplifyGraph.0.1.dot\ndigraph assemblyGraphs {\n", 0), 0u);
  size_t at = 0;
  for (const char* n : names) {
    // Each search starts from the previous hit, which makes the order of the stages part of the
    // check.
    at = err.find(std::string("/tmp/sg.simplifyGraph.0.") + n + "\n", at);
    EXPECT_NE(at, std::string::npos) << n;
  }
  EXPECT_EQ(count(err, "digraph assemblyGraphs {"), 5u);
  // The dumps without their name lines form five digraphs Graphviz accepts.
  std::string dots;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("/tmp/sg.", 0) != 0) dots += line + "\n";
  EXPECT_EQ(DotRenderer::renderText(dots), "");
}

// Bubbles nested depth deep, each with a second middle that spells what the
// inner bubble collapses to: every level needs its own iterations.
struct Nested {
  // The ends of the bubble; nothing enters the first or leaves the second until the next level
  // connects them.
  SeqVertex in, out;
  // The one sequence that all paths from in to out spell.
  std::string seq;
};
Nested nestedBubbles(SeqGraph& g, int depth) {
  SeqVertex t = newV(g, "G"), b = newV(g, "C");
  if (depth == 0) {
    for (int i = 0; i < 2; ++i) {
      SeqVertex m = newV(g, "A");
      addE(g, t, m);
      addE(g, m, b);
    }
    return {t, b, "GAC"};
  }
  // The new middle repeats the inner sequence. Depth 0 spells GAC, so depth 1 has GAC beside the
  // inner bubble and spells GGACC; the two middles become equal only once the inner bubble has
  // collapsed.
  Nested inner = nestedBubbles(g, depth - 1);
  SeqVertex m = newV(g, inner.seq);
  addE(g, t, inner.in);
  addE(g, inner.out, b);
  addE(g, t, m);
  addE(g, m, b);
  return {t, b, "G" + inner.seq + "C"};
}

// The 88 iterations stay below the 101 after which an endless loop is reported. The 124 vertices
// must shrink to a single one of 83 bases.
TEST(SeqGraphSimplify, DeepCascadeFinishes) {
  int32_t counter = 0;
  SeqGraph g(7, &counter);
  Nested n = nestedBubbles(g, 40);  // 88 changing iterations
  GRAPH::simplifyGraph(false, g, "", INT_MAX);
  EXPECT_EQ(sequences(g), n.seq);
}

TEST(SeqGraphSimplify, EndlessLoopIsReported) {
  qv_test::ScopedTempDir tmp("qv_simplify_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  std::string prefix = std::string(dir) + "/seq.7.";
  std::string file = prefix + "debugMeMark.dot";
  // Plain mode has to run first: it checks that no dot file exists, and the debug run writes one.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "plain");
    // The source TT is all shared suffix and has no in-edge: the split takes
    // TT off CCTT, the suffix copies cannot merge (one has no in-edge), and
    // zipping G, CC and TT undoes the split, in every iteration.
    int32_t counter = 0;
    SeqGraph g(7, &counter);
    SeqVertex bottom = newV(g, "A"), x = newV(g, "CCTT"), y = newV(g, "TT");
    addE(g, newV(g, "G"), x, 2);
    addE(g, x, bottom, 3);
    // This edge carries no reference mark. A marked source that is all suffix is refused by
    // splitSuffixAt, as the guards test shows.
    addE(g, y, bottom, 4);
    std::set<std::string> before, after;
    spelledPaths(g, before);
    testing::internal::CaptureStderr();
    try {
      GRAPH::simplifyGraph(debug, g, prefix, INT_MAX);
      // A failure that does not return from the test, so that the stderr capture is still closed
      // below.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 7");
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The graph stays usable after the throw and spells what it did before.
    spelledPaths(g, after);
    EXPECT_EQ(before, after);
    const char* warning =
        " SeqGraphUtil WARN :Infinite loop detected in simpliciation routines.  Writing current graph to "
        "debugMeMark.dot\n";
    if (!debug) {
      EXPECT_EQ(err, "");
      EXPECT_NE(access(file.c_str(), F_OK), 0);
      continue;
    }
    EXPECT_EQ(count(err, warning), 1u);
    // Iterations are numbered from 0, so the last one to run is number 100, the 101st.
    EXPECT_EQ(count(err, "simplifyGraph.100.4.merge_suffix.dot\n"), 1u);
    EXPECT_EQ(count(err, "simplifyGraph.101."), 0u);
    std::string text = readFile(file);
    // The file must show the graph exactly as the exception leaves it, so nothing may change
    // between the writing and the throw.
    EXPECT_EQ(text, dotText(g, 0, true));
    EXPECT_EQ(DotRenderer::renderText(text), "");
    std::remove(file.c_str());
  }
}

}  // namespace
