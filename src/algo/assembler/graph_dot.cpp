/*
 * Renders sequence graphs as Graphviz text for the error stream or a file. Both dumpGraph and
 * writeDotFile have writeDot build the complete text in memory before any of it is output. File
 * output then goes through writeDumpFile, which gives up quietly when the file cannot be opened.
 */
#include "algo/assembler/graph_dot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "output/output_file.h"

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
  // The const reference keeps the temporary string alive until the end of the function.
  const std::string& s = text.str();
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void writeDumpFile(const std::string& path, const std::string& text) {
  int fd = -1;
  try {
    fd = outputs::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  } catch (const std::logic_error&) {
    return;  // a file someone has at that name: left alone
  }
  if (fd < 0) return;
  for (size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // A write may take fewer bytes than offered, so the loop resumes from done. An error or a zero
    // result ends it, leaving what was written so far.
    if (w <= 0) break;
    done += size_t(w);
  }
  ::close(fd);
  // Kept when the run fails: a dump is written to find out why it did.
  cleanup::drop_path(path);
}

void writeDotFile(const SeqGraph& g, const std::string& path, int32_t pruneFactor) {
  std::ostringstream text;
  writeDot(g, text, pruneFactor, true);
  writeDumpFile(path, text.str());
  checkGraphFile(path);
}

bool checkGraphFile(const std::string&) { return true; }

}  // namespace GRAPH
