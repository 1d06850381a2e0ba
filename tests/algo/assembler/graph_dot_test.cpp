// Dot text of sequence graphs: exact bytes, and Graphviz accepts every dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "algo/assembler/graph_dot.h"
#include "graph_test_util.h"
#include "test_tmp.h"

namespace {

using namespace graphtest;

// Checks the DOT text of small sequence graphs byte for byte against literals, then hands the same
// text to Graphviz so that wrong syntax fails as well. Graphs are built with addV and addE and
// serialised by dotText; text without a header has to be wrapped in a digraph before Graphviz can
// read it. The later tests use dotText as the expected value for stderr and file output, so they
// rely on the literal cases of the first test.
struct TwoVertexCase {
  const char* name;
  int32_t multiplicity;
  bool ref;
  // The bound is inclusive: with factor 2 a multiplicity of 2 is dotted and 5 is not.
  int32_t prune;
  bool header;
  // A mark of 0 adds nothing; '+' is appended to the label only, so the vertex name stays
  // SV_3_ACGT.
  char info;
  const char* expected;
};

TEST(GraphDot, TwoVertexDumps) {
  const TwoVertexCase cases[] = {
      {"example", 5, true, 2, true, 0,
       "digraph assemblyGraphs {\n"
       "\tSV_3_ACGT -> SV_4_T [label=\"5\"];\n"
       "\tSV_3_ACGT -> SV_4_T [color=red];\n"
       "\tSV_3_ACGT [label=\"ACGT\",shape=box]\n"
       "\tSV_4_T [label=\"T\",shape=box]\n"
       "}\n"},
      {"weak edge dotted", 2, true, 2, true, 0,
       "digraph assemblyGraphs {\n"
       "\tSV_3_ACGT -> SV_4_T [style=dotted,color=grey,label=\"2\"];\n"
       "\tSV_3_ACGT -> SV_4_T [color=red];\n"
       "\tSV_3_ACGT [label=\"ACGT\",shape=box]\n"
       "\tSV_4_T [label=\"T\",shape=box]\n"
       "}\n"},
      {"zero multiplicity never dotted, no header, mark", 0, false, 2, false, '+',
       "\tSV_3_ACGT -> SV_4_T [label=\"0\"];\n"
       "\tSV_3_ACGT [label=\"ACGT+\",shape=box]\n"
       "\tSV_4_T [label=\"T\",shape=box]\n"},
      {"prune factor 0 dots nothing", 1, false, 0, true, 0,
       "digraph assemblyGraphs {\n"
       "\tSV_3_ACGT -> SV_4_T [label=\"1\"];\n"
       "\tSV_3_ACGT [label=\"ACGT\",shape=box]\n"
       "\tSV_4_T [label=\"T\",shape=box]\n"
       "}\n"},
  };
  // Gathers the text of the whole table so that dot is started once, after the loop. A complaint
  // from it therefore carries no case name.
  DotRenderer renderer;
  for (const TwoVertexCase& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t counter = 0;
    SeqGraph g(4, &counter);
    SeqVertex a = addV(g, "ACGT", 3);
    a->data.info = c.info;
    SeqVertex b = addV(g, "T", 4);
    addE(g, a, b, c.multiplicity, c.ref);
    std::string text = dotText(g, c.prune, c.header);
    EXPECT_EQ(text, c.expected);
    renderer.add(c.header ? text : "digraph assemblyGraphs {\n" + text + "}\n");
  }
  EXPECT_EQ(renderer.render(), "");
}

TEST(GraphDot, EmptyGraphAndHeaderlessBodies) {
  int32_t counter = 0;
  SeqGraph empty(4, &counter);
  EXPECT_EQ(dotText(empty, 0, true), "digraph assemblyGraphs {\n}\n");
  // Without the header the closing brace goes too, which is what lets bodies be joined below.
  EXPECT_EQ(dotText(empty, 0, false), "");
  EXPECT_EQ(DotRenderer::renderText(dotText(empty, 0, true)), "");

  // Headerless bodies of several graphs make one enclosing digraph.
  SeqGraph a(4, &counter), b(4, &counter);
  // The two addV calls are arguments of one call, so their order is unspecified; the checks below
  // hold for either vertex order.
  addE(a, addV(a, "AC", 1), addV(a, "G", 2), 3);
  addE(b, addV(b, "TT", 5), addV(b, "C", 6), 1, true);
  std::string body = dotText(a, 0, false) + dotText(b, 0, false);
  // Steps from one line start to the next. The body has to end in a newline: the last step then
  // lands on size(), whereas npos + 1 would be 0 and restart the scan.
  for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) EXPECT_EQ(body[at], '\t');
  EXPECT_EQ(DotRenderer::renderText("digraph assemblyGraphs {\n" + body + "}\n"), "");
  EXPECT_EQ(GRAPH::dotName(SeqStringVertex("ACGTT", 12)), "SV_12_ACGTT");
}

TEST(GraphDot, DumpGraphWritesNameThenDotToStderrOnlyWhenAsked) {
  int32_t counter = 0;
  SeqGraph g(4, &counter);
  addE(g, addV(g, "ACGT", 3), addV(g, "T", 4), 2, true);
  testing::internal::CaptureStderr();
  GRAPH::dumpGraph(g, "pre.simplifyGraph.0.1.dot", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  GRAPH::dumpGraph(g, "pre.simplifyGraph.0.1.dot", true);
  // Prune factor 0 in stage dumps: nothing dotted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pre.simplifyGraph.0.1.dot\n" + dotText(g, 0, true));
}

TEST(GraphDot, DotFileWrittenWithHeaderAndUnwritableFileIgnored) {
  int32_t counter = 0;
  SeqGraph g(4, &counter);
  addE(g, addV(g, "ACGT", 3), addV(g, "T", 4), 1);
  qv_test::ScopedTempDir tmp("qv_graph_dotfile_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  std::string path = std::string(dir) + "/g.dot";
  {
    // The inner block closes the stream, so the old text is on disk before the dump replaces it.
    std::ofstream old(path);
    old << "stale text that is longer than the dump itself, to be truncated away entirely";
  }
  // Factor 1 makes the edge of multiplicity 1 dotted, which shows that the factor reaches the
  // writer.
  GRAPH::writeDotFile(g, path, 1);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, dotText(g, 1, true));
  EXPECT_NE(text.find("style=dotted"), std::string::npos);
  // The parent directory does not exist, so the file cannot be opened.
  EXPECT_NO_THROW(GRAPH::writeDotFile(g, std::string(dir) + "/missing/g.dot", 0));
  EXPECT_TRUE(GRAPH::checkGraphFile(path));
  std::remove(path.c_str());
}

}  // namespace
