// The sequence graph model: merging edge insertion, reference ends, removal
// orders and the clean-up passes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "algo/assembler/seq_graph.h"
#include "graph_test_util.h"

namespace {

using namespace graphtest;
using GRAPH::NULL_Vertex;

// Builds small graphs by hand, changes them, and checks degrees, reference marks and the order of
// what is left. The helpers sequences() and edges() walk the vertex and edge lists and return
// text, so a wrong order fails just like wrong content. Each graph is given the address of a
// counter that is declared before it, while vertex ids are passed explicitly. Pruning needs a
// weight on the edge, so that test brings its own edge type and graph instantiation.
TEST(SeqGraphModel, AddEdgeMergesAndReferenceCopyKeepsMarks) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex a = addV(g, "A", 1), b = addV(g, "C", 2);
  SeqEdge e1 = addE(g, a, b, 2);
  // A second edge between the same vertices is folded into the first: 2 + 3 = 5, the same handle
  // comes back, and the adjacency lists keep one entry.
  SeqEdge e2 = addE(g, a, b, 3);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(g.numEdges(), 1u);
  EXPECT_EQ(e1->data.multiplicity, 5);
  EXPECT_EQ(a->outDegree(), 1u);
  EXPECT_EQ(b->inDegree(), 1u);
  // Merging turns the edge into a reference edge but leaves its end vertices unmarked; only the
  // creation of a new reference edge marks them.
  addE(g, a, b, 0, true);
  EXPECT_TRUE(e1->data.isRef);
  EXPECT_FALSE(a->data.onRef);
  EXPECT_FALSE(b->data.onRef);
  // A new reference edge marks both ends.
  SeqVertex c = addV(g, "G", 3);
  addE(g, b, c, 1, true);
  EXPECT_TRUE(b->data.onRef);
  EXPECT_TRUE(c->data.onRef);
}

TEST(SeqGraphModel, AddVertexCopiesDataButNotTheReferenceMark) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqStringVertex d("ACGT", 7);
  d.info = '+';
  d.onRef = true;
  SeqVertex v = g.addVertex(d);
  EXPECT_EQ(v->data.sequence, "ACGT");
  EXPECT_EQ(v->data.id, 7);
  EXPECT_EQ(v->data.info, '+');
  EXPECT_FALSE(v->data.onRef);
  EXPECT_EQ(SeqStringVertex().id, -1);
}

TEST(SeqGraphModel, KmerSizeMustBePositive) {
  int32_t counter = 0;
  // Zero and a negative size are both refused, so the bound is tested at its edge and beyond it.
  for (int k : {0, -3}) {
    try {
      SeqGraph g(k, &counter);
      FAIL() << "k=" << k;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kmerSize must >= 1");
    }
  }
}

TEST(SeqGraphModel, RemovalKeepsTheOrderOfTheRest) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex h = addV(g, "H", 0);
  SeqVertex a = addV(g, "A", 1), b = addV(g, "C", 2), c = addV(g, "G", 3), d = addV(g, "T", 4);
  addE(g, h, a);
  SeqEdge hb = addE(g, h, b);
  addE(g, h, c);
  addE(g, h, d);
  // The gap must be closed by shifting. Moving the last entry into the hole would give A, T, G
  // instead of A, G, T.
  g.removeEdge(hb);
  ASSERT_EQ(h->outDegree(), 3u);
  EXPECT_EQ(h->out[0].first, a);
  EXPECT_EQ(h->out[1].first, c);
  EXPECT_EQ(h->out[2].first, d);
  EXPECT_EQ(edges(g), "H>A:1 H>G:1 H>T:1");
  // Removing a vertex takes its edges along, so H>G also leaves the edge list and the list of H.
  EXPECT_TRUE(g.removeVertex(c));
  EXPECT_EQ(sequences(g), "H,A,C,T");
  EXPECT_EQ(edges(g), "H>A:1 H>T:1");
  // The null vertex is accepted, reported as not removed, and changes nothing.
  EXPECT_FALSE(g.removeVertex(NULL_Vertex));
  EXPECT_EQ(g.numVertices(), 4u);
}

// Records come from per-graph blocks and freed ones are taken again: a new
// vertex or edge still goes to the end of its list, whatever slot it gets,
// and adjacency lists past their in-place capacity keep order when copied.
TEST(SeqGraphModel, ReusedRecordsKeepInsertionOrder) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex h = addV(g, "H", 0);
  std::vector<SeqVertex> vs;
  for (const char* b : {"A", "C", "G", "T", "AA"}) {
    vs.push_back(addV(g, b, 1));
    addE(g, h, vs.back());
  }
  EXPECT_TRUE(g.removeVertex(vs[1]));
  // After C is gone the first out-edge is H>A. Only the edge is removed, so A stays in the vertex
  // list without edges.
  g.removeEdge(h->out[0].second);
  SeqVertex x = addV(g, "X", 1);
  addE(g, x, h);
  addE(g, h, x);
  EXPECT_EQ(sequences(g), "H,A,G,T,AA,X");
  EXPECT_EQ(edges(g), "H>G:1 H>T:1 H>AA:1 X>H:1 H>X:1");
  const SeqGraph::Adjacency copy = h->out;
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[0].first, vs[2]);
  EXPECT_EQ(copy[3].first, x);
  // X already has one in-edge from H, so 300 more give 301, with H still first. The vertices come
  // to the 6 listed above plus 300.
  for (int k = 0; k < 300; ++k) addE(g, addV(g, "C", 1), x);
  EXPECT_EQ(x->inDegree(), 301u);
  EXPECT_EQ(x->in[0].first, h);
  EXPECT_EQ(g.numVertices(), 306u);
}

TEST(SeqGraphModel, SelfLoopVertexGoesWithItsLoop) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex a = addV(g, "A", 1), l = addV(g, "L", 2), b = addV(g, "C", 3);
  addE(g, a, l);
  // A self-loop sits in both the in-list and the out-list of its vertex, yet it must be released
  // and counted once. Removing L drops three edges, leaving 4 - 3 = 1.
  addE(g, l, l, 4);
  addE(g, l, b);
  addE(g, a, b);
  ASSERT_EQ(g.numEdges(), 4u);
  EXPECT_TRUE(g.removeVertex(l));
  EXPECT_EQ(g.numEdges(), 1u);
  EXPECT_EQ(edges(g), "A>C:1");
  EXPECT_EQ(a->outDegree(), 1u);
  EXPECT_EQ(b->inDegree(), 1u);
}

TEST(SeqGraphModel, OneVertexIsBothReferenceEnds) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex a = addV(g, "ACG", 1);
  // A lone vertex has no edges to tell its role, so it counts as source and sink at once. That is
  // why both clean-ups below keep it.
  EXPECT_EQ(g.findRefSource(), a);
  EXPECT_EQ(g.findRefSink(), a);
  g.removeSingletonOrphanVertices();
  EXPECT_EQ(g.numVertices(), 1u);
  g.removeVerticesOffRefPaths();
  EXPECT_EQ(g.numVertices(), 1u);
}

TEST(SeqGraphModel, NoReferenceEdge) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex a = addV(g, "A", 1), b = addV(g, "C", 2);
  addE(g, a, b, 3);
  EXPECT_EQ(g.findRefSource(), NULL_Vertex);
  EXPECT_EQ(g.findRefSink(), NULL_Vertex);
  try {
    g.removeVerticesOffRefPaths();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "must have ref source and sink");
  }
  // Unlike removeVerticesOffRefPaths, this pass treats missing reference ends as nothing to do and
  // does not throw.
  g.removeNonRefEdgesBeyondRefEnds();
  EXPECT_EQ(sequences(g), "A,C");
  EXPECT_EQ(edges(g), "A>C:3");
  // Two edgeless vertices: only the one left last is the graph's only vertex.
  SeqGraph h(3, &counter);
  addV(h, "A", 1);
  addV(h, "C", 2);
  h.removeSingletonOrphanVertices();
  EXPECT_EQ(sequences(h), "C");
}

TEST(SeqGraphModel, ReferenceEndsByEdgesAndByCache) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex x = addV(g, "X", 0);
  SeqVertex s = addV(g, "S", 1), m = addV(g, "M", 2), t = addV(g, "T", 3);
  addE(g, x, s);  // a non-reference in-edge does not disqualify the source
  addE(g, s, m, 1, true);
  addE(g, m, t, 1, true);
  EXPECT_EQ(g.findRefSource(), s);
  EXPECT_EQ(g.findRefSink(), t);
  EXPECT_FALSE(g.isRefSource(m));
  // Once set, the cached ends win over what the edges say, even for X, which has no reference
  // edge. Code that changes the reference path has to keep them in step.
  g.refSource = m;
  g.refSink = x;
  EXPECT_EQ(g.findRefSource(), m);
  EXPECT_EQ(g.findRefSink(), x);
  EXPECT_TRUE(g.isRefSource(m));
  EXPECT_FALSE(g.isRefSource(s));
}

TEST(SeqGraphModel, RemoveNonRefEdgesBeyondRefEnds) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  // p -> u, u -> x, u -> y, x -> s, y -> s: p -> u is queued twice.
  SeqVertex p = addV(g, "P", 0), u = addV(g, "U", 1), x = addV(g, "X", 2), y = addV(g, "Y", 3);
  SeqVertex s = addV(g, "S", 4), b = addV(g, "B", 5), t = addV(g, "T", 6);
  SeqVertex z = addV(g, "Z", 7), z2 = addV(g, "W", 8);
  addE(g, p, u);
  addE(g, u, x);
  addE(g, u, y);
  addE(g, x, s);
  addE(g, y, s);
  addE(g, s, t, 5, true);
  addE(g, s, b);  // inside the reference span: kept
  addE(g, b, t);
  addE(g, t, z);
  addE(g, z, z2);
  // Clears everything before S and after T, including the vertices this leaves without edges. The
  // doubly queued P>U must still be removed only once.
  g.removeNonRefEdgesBeyondRefEnds();
  EXPECT_EQ(sequences(g), "S,B,T");
  EXPECT_EQ(edges(g), "S>T:5r S>B:1 B>T:1");
}

TEST(SeqGraphModel, RemoveVerticesOffRefPaths) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  SeqVertex s = addV(g, "S", 0), a = addV(g, "A", 1), t = addV(g, "T", 2);
  // A vertex stays only if it can be reached from the source and can itself reach the sink. D
  // fails the second test, F the first, and the C and G cycle both; B passes without any reference
  // edge.
  SeqVertex dead = addV(g, "D", 3), feed = addV(g, "F", 4), b = addV(g, "B", 5);
  SeqVertex c1 = addV(g, "C", 6), c2 = addV(g, "G", 7);
  addE(g, s, a, 1, true);
  addE(g, a, t, 1, true);
  addE(g, a, dead);
  addE(g, feed, a);
  addE(g, s, b);
  addE(g, b, t);
  addE(g, c1, c2);
  addE(g, c2, c1);
  g.removeVerticesOffRefPaths();
  EXPECT_EQ(sequences(g), "S,A,T,B");
  EXPECT_EQ(edges(g), "S>A:1r A>T:1r S>B:1 B>T:1");
}

// An edge type with a pruning weight, as the k-mer edges have.
struct WeightedEdge : SimpleEdge {
  WeightedEdge(int32_t m, bool ref, int32_t w) : SimpleEdge(m, ref), weight(w) {}
  // Pruning follows this value and not the multiplicity: the branch edges have multiplicity 1 in
  // all the cases, yet the outcome changes with the weight.
  int32_t pruningWeight() const { return weight; }
  int32_t weight;
};
using WeightedGraph = GRAPH::SeqBaseGraph<SeqStringVertex, WeightedEdge>;

// Vertex names are single letters here, so no separator is needed to read the order.
std::string wsequences(const WeightedGraph& g) {
  std::string r;
  for (auto v = g.firstVertex(); v; v = v->nextVertex()) r += v->data.sequence;
  return r;
}

TEST(SeqGraphModel, PruneLowWeightChains) {
  struct Case {
    const char* name;
    int factor;
    // The strongest edge decides for the whole chain. Weights 1, 2, 1 survive factor 2 but not
    // factor 3.
    int middleWeight;  // weight of the branch's second edge
    const char* kept;
  } cases[] = {
      {"factor 0 changes nothing", 0, 1, "0123abcxy"},
      {"weak branch and loop go", 2, 1, "0123"},
      {"one strong edge keeps the branch", 2, 2, "0123abc"},
      {"strong enough at factor 3", 3, 2, "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 0;
    WeightedGraph g(3, &counter);
    std::vector<WeightedGraph::Vertex> r;
    for (const char* s : {"0", "1", "2", "3"}) r.push_back(g.addVertex(SeqStringVertex(s, -1)));
    // The reference edges weigh 1, below both non-zero factors, so they survive because they are
    // reference edges and not by weight.
    for (int i = 0; i < 3; ++i) g.addEdge(r[i], r[i + 1], WeightedEdge(1, true, 1));
    auto a = g.addVertex(SeqStringVertex("a", -1));
    auto b = g.addVertex(SeqStringVertex("b", -1));
    auto d = g.addVertex(SeqStringVertex("c", -1));
    g.addEdge(r[1], a, WeightedEdge(1, false, 1));
    g.addEdge(a, b, WeightedEdge(1, false, c.middleWeight));
    g.addEdge(b, d, WeightedEdge(1, false, 1));
    // A heavy loop without any chain start is removed whenever pruning runs.
    auto x = g.addVertex(SeqStringVertex("x", -1));
    auto y = g.addVertex(SeqStringVertex("y", -1));
    g.addEdge(x, y, WeightedEdge(9, false, 9));
    g.addEdge(y, x, WeightedEdge(9, false, 9));
    g.pruneLowWeightChains(c.factor);
    EXPECT_EQ(wsequences(g), c.kept);
    // Checks the bookkeeping too: vertex 1 had two out-edges and must have lost the one to the
    // branch.
    if (std::string(c.kept) == "0123") {
      EXPECT_EQ(g.numEdges(), 3u);
      EXPECT_EQ(r[1]->outDegree(), 1u);
    }
  }
}

TEST(SeqGraphModel, CloneKeepsOrdersIdsAndRebuildsMarks) {
  int32_t counter = 40;
  SeqGraph g(5, &counter);
  // The ids are neither sorted nor consecutive, so a copy that renumbered its vertices would show.
  SeqVertex a = addV(g, "AC", 11), b = addV(g, "G", 3), c = addV(g, "TT", 27), d = addV(g, "A", 8);
  c->data.info = '+';
  // The first edge inserted starts at the third vertex, so a copy that rebuilt edges by walking
  // the vertices would get the edge order wrong.
  addE(g, c, d, 4);
  addE(g, a, b, 2, true);
  addE(g, b, c, 7);
  addE(g, a, c, 1);
  d->data.onRef = true;  // stale mark without a reference edge
  auto copy = g.clone();
  EXPECT_EQ(copy->kmerSize, 5);
  EXPECT_EQ(copy->vertexCounter, &counter);
  EXPECT_EQ(ids(*copy), ids(g));
  EXPECT_EQ(sequences(*copy), "AC,G,TT,A");
  EXPECT_EQ(edges(*copy), edges(g));
  EXPECT_EQ(dotText(*copy, 2), dotText(g, 2));
  EXPECT_EQ(DotRenderer::renderText(dotText(*copy, 2)), "");
  std::vector<bool> marks;
  for (SeqVertex v = copy->firstVertex(); v; v = v->nextVertex()) marks.push_back(v->data.onRef);
  // Marks follow from the copied edges: AC>G is the only reference edge, so its two ends are
  // marked and the stale mark on the last vertex is lost.
  EXPECT_EQ(marks, (std::vector<bool>{true, true, false, false}));
  // The copy shares the counter but takes no number from it, because existing ids are kept.
  EXPECT_EQ(counter, 40);
}

}  // namespace
