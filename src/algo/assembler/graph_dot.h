// Graphviz dot text of the assembly graphs, for debugging. The bytes are
// fixed: dumps of a graph and of its clone compare equal, and a dump written
// without its header can be pasted into an enclosing digraph.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "algo/assembler/seq_graph.h"

namespace GRAPH {

// The dot body and optional header of any assembly graph: edges in edge-list
// order (a reference edge gets a second, red line), then vertices in list
// order. name(vertex data) names a node; label(vertex) gives its text, to
// which the vertex's info mark is appended. Edges of multiplicity 1..prune
// factor are drawn dotted.
template <class Graph, class NameFn, class LabelFn>
std::ostream& writeDotWith(const Graph& g, std::ostream& out, int32_t pruneFactor, bool header,
                           NameFn name, LabelFn label) {
  if (header) out << "digraph assemblyGraphs {\n";
  for (auto e = g.firstEdge(); e; e = e->nextEdge()) {
    std::string src = name(e->source->data);
    std::string dst = name(e->target->data);
    int32_t m = e->data.multiplicity;
    out << '\t' << src << " -> " << dst << " [";
    if (m > 0 && m <= pruneFactor) out << "style=dotted,color=grey,";
    out << "label=\"" << e->data.dotLabel() << "\"];\n";
    if (e->data.isRef) out << '\t' << src << " -> " << dst << " [color=red];\n";
  }
  for (auto v = g.firstVertex(); v; v = v->nextVertex()) {
    out << '\t' << name(v->data) << " [label=\"" << label(v);
    if (v->data.info != 0) out << v->data.info;
    out << "\",shape=box]\n";
  }
  if (header) out << "}\n";
  return out;
}

// "SV_<id>_<bases>".
std::string dotName(const SeqStringVertex& v);

std::ostream& writeDot(const SeqGraph& g, std::ostream& out, int32_t pruneFactor, bool header);

// With flag set: the name line, then the whole dot text (no pruning style) on
// the error stream. Never writes a file.
void dumpGraph(const SeqGraph& g, const std::string& name, bool flag);

// A debug dump: writes `text` to a file at `path` made through the output
// type, so that in a run (staging on) it is made exclusively, never through
// a link nor over a file someone has there (then no dump is written), and
// kept when the run fails; a library test writes where it is told. A file
// that cannot be written is ignored.
void writeDumpFile(const std::string& path, const std::string& text);

// Writes the dot text with its header to path (writeDumpFile), then hands the
// name to checkGraphFile.
void writeDotFile(const SeqGraph& g, const std::string& path, int32_t pruneFactor);

// Hook called with every dump file written; does nothing.
bool checkGraphFile(const std::string& path);

}  // namespace GRAPH
