// Seeded random sequence graphs: simplification keeps the set of sequences
// spelled from every source to every sink, clones compare equal, and every
// dump renders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <map>
#include <random>

#include "algo/assembler/seq_graph_simplify.h"
#include "graph_test_util.h"
#include "kmer_graph_sim.h"
#include "test_tmp.h"

namespace {

using namespace graphtest;

class RandomGraphMaker {
 public:
  explicit RandomGraphMaker(uint32_t seed) : rng_(seed) {}

  // An acyclic graph shaped like a converted k-mer graph: a reference path of
  // short vertices, bubbles of variant paths between reference vertices,
  // sibling tails (some sharing ten or more bases), extra sources whose
  // sequences end like a reference vertex's predecessor, and a few forward
  // edges. Every vertex has a rank and edges only go up in rank.
  void make(SeqGraph& g) {
    rank_.clear();
    std::vector<SeqVertex> ref;
    int n = pick(3, 16);
    for (int i = 0; i < n; ++i) {
      SeqVertex v = vertex(g, i == 0 ? bases(pick(3, 5)) : bases(pick(1, 3)), i);
      if (i > 0) addE(g, ref.back(), v, pick(1, 9), true);
      ref.push_back(v);
    }
    for (int b = pick(0, 4); b > 0; --b) {
      int i = pick(0, n - 2), j = std::min(n - 1, i + pick(1, 3));
      std::string between;
      for (int k = i + 1; k < j; ++k) between += ref[k]->data.sequence;
      std::string alt = mutate(between);
      path(g, ref[i], ref[j], alt, pick(1, 3));
    }
    for (int t = pick(0, 2); t > 0; --t) {
      int i = pick(0, n - 1);
      std::string shared = bases(coin() ? pick(9, 12) : pick(0, 3));
      int tails = pick(1, 3);
      for (int k = 0; k < tails; ++k) path(g, ref[i], nullptr, shared + bases(pick(0, 3)), pick(1, 2));
    }
    for (int s = pick(0, 2); s > 0; --s) {
      int j = pick(1, n - 1);
      const std::string& prev = ref[j - 1]->data.sequence;
      SeqVertex w = vertex(g, bases(pick(0, 2)) + prev.substr(prev.size() - pick(1, prev.size())), j - 0.5);
      addE(g, w, ref[j], pick(1, 5));
      if (coin()) addE(g, vertex(g, bases(pick(1, 2)), j - 0.75), w, pick(1, 5));
    }
    std::vector<SeqVertex> all;
    for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) all.push_back(v);
    for (int e = pick(0, 2); e > 0; --e) {
      SeqVertex u = all[pick(0, all.size() - 1)], v = all[pick(0, all.size() - 1)];
      if (rank_[u] < rank_[v]) addE(g, u, v, pick(1, 4));
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  std::string bases(int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += "ACGT"[pick(0, 3)];
    return s;
  }
  std::string mutate(std::string s) {
    switch (pick(0, 2)) {
      case 0:  // substitution
        if (!s.empty()) {
          s[pick(0, s.size() - 1)] = "ACGT"[pick(0, 3)];
          break;
        }
        [[fallthrough]];
      case 1:  // insertion
        s.insert(pick(0, s.size()), bases(pick(1, 3)));
        break;
      default:  // deletion
        if (!s.empty()) s.erase(pick(0, s.size() - 1), 1);
    }
    return s.empty() ? bases(1) : s;
  }
  SeqVertex vertex(SeqGraph& g, const std::string& seq, double rank) {
    SeqVertex v = newV(g, seq);
    rank_[v] = rank;
    return v;
  }
  // from -> pieces of seq -> to (a sink path when to is null).
  void path(SeqGraph& g, SeqVertex from, SeqVertex to, const std::string& seq, int pieces) {
    double lo = rank_[from], hi = to ? rank_[to] : lo + 1;
    pieces = std::max(1, std::min<int>(pieces, seq.size()));
    SeqVertex prev = from;
    size_t at = 0;
    for (int k = 0; k < pieces; ++k) {
      size_t len = k == pieces - 1 ? seq.size() - at : (seq.size() - at) / (pieces - k);
      SeqVertex v = vertex(g, seq.substr(at, len), lo + (hi - lo) * (k + 1) / (pieces + 1));
      at += len;
      addE(g, prev, v, pick(1, 6));
      prev = v;
    }
    if (to) addE(g, prev, to, pick(1, 6));
  }

  std::mt19937 rng_;
  std::map<SeqVertex, double> rank_;
};

TEST(SeqGraphProperty, SimplifyKeepsSpelledSequencesAndClonesCompareEqual) {
  RandomGraphMaker maker(20261212);
  // Endless graphs simplified in debug mode leave their dot file here.
  qv_test::ScopedTempDir tmp("qv_graph_property_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  std::string prefix = std::string(dir) + "/";
  DotRenderer renderer;
  int compared = 0, changed = 0, loops = 0;
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    int32_t counter = 0;
    SeqGraph g(3 + i % 20, &counter);
    maker.make(g);
    auto copy = g.clone();
    ASSERT_TRUE(GRAPH::sameGraphShape(g, *copy));
    ASSERT_EQ(dotText(g), dotText(*copy));
    std::set<std::string> before, after;
    bool small = spelledPaths(g, before);
    size_t verticesBefore = g.numVertices();
    bool debug = i % 100 == 0;
    if (debug) testing::internal::CaptureStderr();
    try {
      GRAPH::simplifyGraph(debug, g, prefix, INT_MAX);
    } catch (const std::runtime_error& e) {
      // A predecessor without in-edges that is all shared suffix is split off
      // and zipped back again forever; the graph is left as the last
      // iteration made it, and still spells the same sequences.
      EXPECT_EQ(std::string(e.what()).rfind("Infinite loop detected", 0), 0u);
      ++loops;
    }
    if (debug) testing::internal::GetCapturedStderr();
    // The snapshot test tells the simplified graph from its old copy.
    if (g.numVertices() != verticesBefore) {
      EXPECT_FALSE(GRAPH::sameGraphShape(g, *copy));
    }
    if (small) {
      ASSERT_TRUE(spelledPaths(g, after));
      ASSERT_EQ(before, after) << "before:\n" << dotText(*copy) << "after:\n" << dotText(g);
      ++compared;
    }
    changed += g.numVertices() != verticesBefore;
    if (i % 10 == 0) {  // Graphviz takes about 1 ms a graph
      renderer.add(dotText(*copy));
      renderer.add(dotText(g));
    }
  }
  EXPECT_GT(compared, 1900);
  EXPECT_GT(changed, 1500);
  RecordProperty("endless", loops);
  std::remove((prefix + "debugMeMark.dot").c_str());
  EXPECT_EQ(renderer.render(), "");
}

// The stages' passes as plainly stated: start over at the first vertex after
// every change. The library replays this walk without rescanning; both must
// make the same calls in the same order and take the same ids.
template <class Op>
bool plainPass(SeqGraph& g, Op op) {
  bool changed = false;
  for (SeqVertex v = g.firstVertex(); v;) {
    SeqVertex next = v->nextVertex();
    if (op(g, v)) {
      changed = true;
      v = g.firstVertex();
    } else {
      v = next;
    }
  }
  return changed;
}

bool plainSplitSuffixes(SeqGraph& g) {
  std::set<int32_t> ids;
  return plainPass(g, [&](SeqGraph& h, SeqVertex v) {
    return ids.insert(v->data.id).second && GRAPH::splitSuffixAt(h, v);
  });
}

bool plainIteration(SeqGraph& g, bool debug) {
  if (!debug) {
    return plainPass(g, GRAPH::simplifyDiamondAt) || plainPass(g, GRAPH::simplifyTailsAt) ||
           plainSplitSuffixes(g) || plainPass(g, GRAPH::mergeSuffixAt) || GRAPH::zipChains(g);
  }
  bool a = plainPass(g, GRAPH::simplifyDiamondAt);
  bool b = plainPass(g, GRAPH::simplifyTailsAt);
  bool c = plainSplitSuffixes(g);
  bool d = plainPass(g, GRAPH::mergeSuffixAt);
  bool e = GRAPH::zipChains(g);
  return a || b || c || d || e;
}

// Converted k-mer graphs of short random references (small k makes repeats
// and cycles) and hand-shaped random graphs.
TEST(SeqGraphProperty, IterationsMatchThePlainWalk) {
  RandomGraphMaker makerA(777), makerB(777);
  for (int i = 0; i < 600; ++i) {
    SCOPED_TRACE(i);
    bool debug = i % 25 == 0;
    int32_t counterA = 0, counterB = 0;
    std::unique_ptr<SeqGraph> ga, gb;
    if (i % 2) {
      graphsim::ReadSimulation sim;
      sim.seed = i;
      sim.refLen = 40 + i % 160;
      sim.k = 5 + i % 11;
      sim.readLen = 30;
      sim.coverage = 4 + i % 7;
      sim.errorsPerThousand = 10 + i % 40;
      ga = graphsim::simulateGraph(sim, &counterA);
      gb = graphsim::simulateGraph(sim, &counterB);
    } else {
      ga = std::make_unique<SeqGraph>(5, &counterA);
      gb = std::make_unique<SeqGraph>(5, &counterB);
      makerA.make(*ga);
      makerB.make(*gb);
    }
    SeqGraph& a = *ga;
    SeqGraph& b = *gb;
    ASSERT_EQ(dotText(a), dotText(b));
    GRAPH::zipChains(a);
    GRAPH::zipChains(b);
    for (int r = 0; r < 101; ++r) {
      if (debug) testing::internal::CaptureStderr();
      bool changedA = GRAPH::simplifyIteration(a, r, "", debug);
      if (debug) testing::internal::GetCapturedStderr();
      bool changedB = plainIteration(b, debug);
      ASSERT_EQ(changedA, changedB) << r;
      ASSERT_EQ(counterA, counterB) << r;
      ASSERT_EQ(a.numVertices(), b.numVertices()) << r;
      ASSERT_EQ(a.numEdges(), b.numEdges()) << r;
      if (!changedA) break;
    }
    ASSERT_EQ(dotText(a), dotText(b));
  }
}

}  // namespace
