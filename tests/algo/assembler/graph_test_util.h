// Helpers of the graph tests: building small sequence graphs, their dot text,
// rendering dumps with Graphviz, and the sequences spelled by their paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/graph_dot.h"
#include "algo/assembler/seq_graph.h"
#include "test_tmp.h"

namespace graphtest {

using GRAPH::SeqEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqStringVertex;
using GRAPH::SeqVertex;
using GRAPH::SimpleEdge;

inline SeqVertex addV(SeqGraph& g, const std::string& seq, int32_t id) {
  return g.addVertex(SeqStringVertex(seq, id));
}
// A vertex numbered by the graph's counter, as the assemblers make them.
inline SeqVertex newV(SeqGraph& g, const std::string& seq) {
  return g.addVertex(GRAPH::newSeqVertex(g, seq));
}
inline SeqEdge addE(SeqGraph& g, SeqVertex u, SeqVertex v, int32_t m = 1, bool ref = false) {
  return g.addEdge(u, v, SimpleEdge(m, ref));
}

inline std::string dotText(const SeqGraph& g, int32_t prune = 0, bool header = true) {
  std::ostringstream s;
  GRAPH::writeDot(g, s, prune, header);
  return s.str();
}

// Sequences in vertex-list order, e.g. "ACG,T,C".
inline std::string sequences(const SeqGraph& g) {
  std::string r;
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) {
    if (!r.empty()) r += ',';
    r += v->data.sequence;
  }
  return r;
}

// Edges in edge-list order as "src>dst:m" (with "r" for reference), by sequence.
inline std::string edges(const SeqGraph& g) {
  std::string r;
  for (SeqEdge e = g.firstEdge(); e; e = e->nextEdge()) {
    if (!r.empty()) r += ' ';
    r += e->source->data.sequence + ">" + e->target->data.sequence + ":" +
         std::to_string(e->data.multiplicity) + (e->data.isRef ? "r" : "");
  }
  return r;
}

inline std::vector<int32_t> ids(const SeqGraph& g) {
  std::vector<int32_t> r;
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) r.push_back(v->data.id);
  return r;
}

inline SeqVertex findSeq(const SeqGraph& g, const std::string& seq) {
  for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex())
    if (v->data.sequence == seq) return v;
  return GRAPH::NULL_Vertex;
}

// The sequences spelled along every path from a vertex without in-edges to
// a vertex without out-edges (the graph must be acyclic). Gives up (returns
// false) beyond limit paths.
inline bool spelledPaths(const SeqGraph& g, std::set<std::string>& out, size_t limit = 20000) {
  size_t paths = 0;
  struct Frame {
    SeqVertex v;
    size_t next;
    size_t len;
  };
  std::string spelled;
  for (SeqVertex s = g.firstVertex(); s; s = s->nextVertex()) {
    if (s->inDegree() != 0) continue;
    std::vector<Frame> stack{{s, 0, 0}};
    spelled = s->data.sequence;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.v->outDegree() == 0) {
        out.insert(spelled);
        if (++paths > limit) return false;
      }
      if (f.next < f.v->outDegree()) {
        SeqVertex n = f.v->out[f.next++].first;
        size_t len = spelled.size();
        spelled += n->data.sequence;
        stack.push_back({n, 0, len});
      } else {
        spelled.resize(f.len);
        stack.pop_back();
      }
    }
  }
  return true;
}

// Collects dot texts and has Graphviz lay them all out at once (a file may
// hold several digraphs). Empty string on success, else dot's complaint.
class DotRenderer {
 public:
  void add(const std::string& text) { texts_ += text; }
  std::string render() const { return renderText(texts_); }

  static std::string renderText(const std::string& text) {
    std::string path = qv_test::tempRoot() + "/qv_graph_dot_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return "cannot create a temporary file";
    FILE* f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string errPath = std::string(path) + ".err";
    std::string cmd = "dot -Tplain " + std::string(path) + " >/dev/null 2>" + errPath;
    int rc = std::system(cmd.c_str());
    std::ifstream err(errPath);
    std::string complaint((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    std::remove(errPath.c_str());
    if (rc == 0 && complaint.empty()) return "";
    return "dot exit " + std::to_string(rc) + ": " + complaint;
  }

 private:
  std::string texts_;
};

}  // namespace graphtest
