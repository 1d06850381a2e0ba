#include "algo/assembler/graph_dot.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace GRAPH {

std::string dotName(const SeqStringVertex& v) {
  return "SV_" + std::to_string(v.id) + "_" + v.sequence;
}

std::ostream& writeDot(const SeqGraph& g, std::ostream& out, int32_t pruneFactor, bool header) {
  return writeDotWith(
      g, out, pruneFactor, header, [](const SeqStringVertex& d) { return dotName(d); },
      [](SeqVertex v) -> const std::string& { return v->data.sequence; });
}

void dumpGraph(const SeqGraph& g, const std::string& name, bool flag) {
  if (!flag) return;
  std::fprintf(stderr, "%s\n", name.c_str());
  std::fflush(stderr);
  std::ostringstream text;
  writeDot(g, text, 0, true);
  const std::string& s = text.str();
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void writeDotFile(const SeqGraph& g, const std::string& path, int32_t pruneFactor) {
  {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (out) writeDot(g, out, pruneFactor, true);
  }
  checkGraphFile(path);
}

bool checkGraphFile(const std::string&) { return true; }

}  // namespace GRAPH
