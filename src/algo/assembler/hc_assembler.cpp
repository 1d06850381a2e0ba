/*
 * Assembles one region's sequences into candidate haplotypes. runLocalAssembly puts the reference
 * into the result set, lets createGraphs try the k-mer sizes, runs checkGraph on the graphs of
 * status 2 and gives those that pass to extractHaplotypes. A std::exception raised while a graph
 * is built, checked or searched ends only that attempt or graph, but bad_alloc goes up to the
 * caller. The alignment buffer and the vertex counters are members that carry over between graphs
 * and calls, so one object must not run two assemblies at the same time.
 */
#include "algo/assembler/hc_assembler.h"

#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/best_haplotypes.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/dangling_recovery.h"
#include "algo/assembler/graph_dot.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/kmer_graph_builder.h"
#include "algo/assembler/kmer_path_graph.h"
#include "algo/assembler/path_haplotypes.h"
#include "algo/assembler/seq_graph_simplify.h"
#include "base/logger.h"
#include "base/profile.h"

using GRAPH::KmerEdge;
using GRAPH::KmerVertex;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SeqVertex;

// The check reads the member, since g is already empty after the move. It guarantees that a
// non-zero status comes with a graph, which is why runLocalAssembly can dereference the graph of a
// status 2 result without a test.
AssemblyResult::AssemblyResult(int32_t s, std::unique_ptr<SeqGraph> g) : status(s), graph(std::move(g)) {
  if (status != 0 && !graph) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "graph is NULL, status is %d", status);
    throw std::logic_error(buf);
  }
}

// The buffer is handed on from graph to graph and from region to region, so it is released only
// here.
HCLocalAssembler::~HCLocalAssembler() { releaseAlignmentBuffers(alignBufferSize, alignBuffer); }

std::string HCLocalAssembler::toString() const {
  std::string s = "ReadThreadingAssembler{kmerSizes=[";
  if (kmerSizes)
    for (int32_t k : *kmerSizes) s += std::to_string(k) + " ";
  return s + "]}";
}

namespace {

ProfileCounter* counter(const char* name) { return get_profile_counter(name); }

// Depth-first search from every white vertex in list order; an edge into a
// grey vertex closes a cycle. Explicit stack: graphs can be deep.
bool hasCycle(SeqKmerGraph& g) {
  // Colours are scratch space shared with other passes, so they are reset first: 0 is unseen, 1 is
  // on the current path, 4 is finished.
  for (KmerVertex v = g.firstVertex(); v; v = v->nextVertex()) v->color = 0;
  std::vector<std::pair<KmerVertex, size_t>> stack;
  for (KmerVertex root = g.firstVertex(); root; root = root->nextVertex()) {
    if (root->color != 0) continue;
    root->color = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& top = stack.back();
      KmerVertex v = top.first;
      // top.second is the index of the next out edge to follow. It is advanced before the push
      // below, because emplace_back may move the stack and leave top dangling.
      if (top.second < v->out.size()) {
        KmerVertex t = v->out[top.second++].first;
        // A self-loop is caught here too, as v itself has colour 1 while its edges are read.
        if (t->color == 1) return true;
        if (t->color == 0) {
          t->color = 1;
          stack.emplace_back(t, 0);
        }
        continue;
      }
      // With all its edges followed, v leaves the path. Reaching it again is then no cycle: with
      // A->B->D and A->C->D, D already has colour 4 when C leads to it.
      v->color = 4;
      stack.pop_back();
    }
  }
  return false;
}

// Silent at debugLevel 0. The message goes through "%s" so that a percent sign in it is not taken
// as a format.
void logCaught(const HCLocalAssembler& a, const std::exception& e) {
  if (a.debugLevel != 0) assemblerLogger().error("%s", e.what());
}

}  // namespace

// For k = 25 and step "0.2.initial_seqgraph" the name is the region followed by
// "-sequenceGraph.25.0.2.initial_seqgraph.dot".
std::string HCLocalAssembler::dumpName(const char* step, const Haplotype& ref, int32_t k) const {
  return ref.loc.toString() + "-sequenceGraph." + std::to_string(k) + "." + step + ".dot";
}

// Two independent switches: dumpGraphs writes a file, bit 4 of debugLevel prints to the error
// stream. Either one also brings the path graph dump at the end.
void HCLocalAssembler::dumpKmerGraph(const SeqKmerGraph& g, const char* step, const Haplotype& ref, int32_t k,
                                     const KMerFactory& factory,
                                     const GRAPH::ReadSequenceKmerGraphBuilder& builder) const {
  if (!dumpGraphs && !(debugLevel & 4)) return;
  const std::string name = dumpName(step, ref, k);
  if (dumpGraphs) {
    std::ostringstream text;
    g.writeDot(text, pruneFactor, true);
    GRAPH::writeDumpFile(name, text.str());
    GRAPH::checkGraphFile(name);
  }
  if (debugLevel & 4) {
    std::ostringstream text;
    g.writeDot(text, pruneFactor, true);
    std::fprintf(stderr, "%s\n", name.c_str());
    std::fwrite(text.str().data(), 1, text.str().size(), stderr);
    std::fflush(stderr);
  }
  GRAPH::dumpKmerPathGraph(factory, g, builder);
}

void HCLocalAssembler::dumpSeqGraph(const SeqGraph& g, const std::string& name) const {
  if (!dumpGraphs && !(debugLevel & 4)) return;
  if (dumpGraphs) GRAPH::writeDotFile(g, name, pruneFactor);
  if (debugLevel & 4) {
    std::ostringstream text;
    GRAPH::writeDot(g, text, pruneFactor, true);
    std::fprintf(stderr, "%s\n", name.c_str());
    std::fwrite(text.str().data(), 1, text.str().size(), stderr);
    std::fflush(stderr);
  }
}

void HCLocalAssembler::runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) {
  // Added before any graph is built, so the reference is in the result even when every k-mer size
  // fails.
  out.add(&ref);
  std::vector<std::unique_ptr<AssemblyResult>> results;
  {
    static ProfileCounter* pc = counter("\"assemble\"");
    ProfileTimer t(pc);
    results = createGraphs(list, ref);
  }
  // Borrowed pointers: results owns the graphs and has to live until extractHaplotypes returns.
  std::vector<SeqGraph*> graphs;
  {
    static ProfileCounter* pc = counter("\"checkGraph\"");
    ProfileTimer t(pc);
    for (auto& r : results) {
      if (r->status != 2) continue;
      try {
        checkGraph(*r->graph, ref);
        graphs.push_back(r->graph.get());
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        logCaught(*this, e);
      }
    }
  }
  {
    static ProfileCounter* pc = counter("\"findHaplotype\"");
    ProfileTimer t(pc);
    extractHaplotypes(graphs, ref, out);
  }
}

// A size that createGraph rejects with null, or that throws, leaves no entry. A result of status 0
// or 1 is an entry like any other, so it also keeps the larger sizes from being tried.
std::vector<std::unique_ptr<AssemblyResult>> HCLocalAssembler::createGraphs(GRAPH::ReadSequenceList& list,
                                                                            const Haplotype& ref) {
  std::vector<std::unique_ptr<AssemblyResult>> results;
  auto attempt = [&](int32_t k, bool lowComplexity, bool refMayRepeat) {
    try {
      auto r = createGraph(list, ref, k, lowComplexity, refMayRepeat);
      if (r) results.push_back(std::move(r));
      return true;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      logCaught(*this, e);
      return false;
    }
  };
  static const std::vector<int32_t> kNone;
  const std::vector<int32_t>& sizes = kmerSizes ? *kmerSizes : kNone;
  // Without larger sizes to fall back on, low complexity graphs are accepted at once.
  for (int32_t k : sizes) attempt(k, dontIncreaseKmerSizes, refMayRepeatKmers);
  if (results.empty() && !dontIncreaseKmerSizes && !sizes.empty()) {
    // The list need not be sorted, so the largest size is searched for. Sizes 10 and 25 give m =
    // 25 and the retries 35, 45, 55, 65, 75 and 85, ending at the first that leaves a result. Only
    // the sixth accepts low complexity and repeated reference k-mers regardless of the settings.
    int32_t m = sizes[0];
    for (int32_t k : sizes) m = std::max(m, k);
    for (int i = 1; i <= 6; ++i) {
      attempt(m + 10 * i, i == 6, i == 6 || refMayRepeatKmers);
      if (!results.empty()) break;
    }
  }
  return results;
}

// Null means that this k was rejected: no k-mer graph, a cycle, or too little complexity. Status 0
// is kept for a reference shorter than k; otherwise the status is that of cleanupSeqGraph, or 2
// when cleanup is skipped.
std::unique_ptr<AssemblyResult> HCLocalAssembler::createGraph(GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                                              int32_t k, bool allowLowComplexity, bool refMayRepeat) {
  static ProfileCounter* buildPc = counter("\"assemble_buildGraph\"");
  static ProfileCounter* op1 = counter("\"assemble_kg_op1\"");
  static ProfileCounter* op2 = counter("\"assemble_kg_op2\"");
  static ProfileCounter* op3 = counter("\"assemble_kg_op3\"");
  static ProfileCounter* create = counter("\"assemble_sg_create\"");
  static ProfileCounter* clean = counter("\"assemble_sg_clean\"");
  // The comparison is unsigned, so a negative k becomes huge and ends here as well. A reference of
  // exactly k bases goes on.
  if (uint64_t(ref.len) < uint64_t(int64_t(k))) return std::make_unique<AssemblyResult>(0, nullptr);

  // Declared in this order so the graph goes first, then the builder, then
  // the store the other two point into.
  KMerFactory factory;
  GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &list, k, !recoverDanglingBranches, edgeSampleCapacity,
                                              refMayRepeat);
  std::unique_ptr<SeqKmerGraph> kg;
  {
    ProfileTimer t(buildPc);
    kg = builder.buildGraph(&kmerVertexCounter, debugLevel);
    if (kg) dumpKmerGraph(*kg, "0.0.raw_readthreading_graph", ref, k, factory, builder);
  }
  bool failed = false;
  {
    ProfileTimer t(op1);
    if (!kg) {
      failed = true;
    } else if (hasCycle(*kg)) {
      failed = true;
      if (dumpGraphs && assemblerLogger().enabled(kLogInfo))
        assemblerLogger().info("Not using kmer size of %d in read threading assembler because it contains a cycle", k);
    } else if (!allowLowComplexity && !builder.repeatCounts.empty()) {
      // Both arrays share the index i. The size is kept when there are at least four unique
      // entries for each entry with repeats: f = 3 needs u = 12, and f = 0 always passes.
      size_t f = 0, u = 0;
      for (size_t i = 0; i < builder.repeatCounts.size(); ++i) {
        if (builder.repeatCounts[i] != 0) ++f;
        if (builder.uniqueVertices[i]) ++u;
      }
      if (u < 4 * f) {
        failed = true;
        if (dumpGraphs && assemblerLogger().enabled(kLogInfo))
          assemblerLogger().info(
              "Not using kmer size of %d in read threading assembler because it does not produce a graph with enough "
              "complexity",
              k);
      }
    }
    if (!failed) {
      kg->pruneLowWeightChains(pruneFactor);
      dumpKmerGraph(*kg, "0.0.pruneLowWeightChains", ref, k, factory, builder);
    }
  }
  {
    ProfileTimer t(op2);
    if (!failed && recoverDanglingBranches) {
      // Recovery works on what pruning left, tails before heads, both on the same graph.
      GRAPH::DanglingRecovery rec(-1, &factory, kg.get());
      rec.recoverDanglingTails(pruneFactor, minDanglingBranchLength);
      dumpKmerGraph(*kg, "0.0.recoverDanglingTails", ref, k, factory, builder);
      rec.recoverDanglingHeads(pruneFactor, minDanglingBranchLength);
      dumpKmerGraph(*kg, "0.0.recoverDanglingHeads", ref, k, factory, builder);
    }
  }
  {
    ProfileTimer t(op3);
    // Leaving only here means that a rejected size starts all three kg_op timers too.
    if (failed) return nullptr;
    if (removePathsNotConnectedToRef) kg->removeVerticesOffRefPaths();
    dumpKmerGraph(*kg, "0.1.cleaned_readthreading_graph", ref, k, factory, builder);
  }
  std::unique_ptr<SeqGraph> sg;
  {
    ProfileTimer t(create);
    // The sequence graph is returned while kg, the builder and the factory are destroyed on
    // return, so it must not point into any of them.
    sg = kg->convertToSequenceGraph(&seqVertexCounter);
    dumpSeqGraph(*sg, dumpName("0.1.initial_seqgraph", ref, k));
  }
  // Status 2 is given here without looking for the reference ends; checkGraph finds out later if
  // one is missing.
  if (skipGraphCleanup) return std::make_unique<AssemblyResult>(2, std::move(sg));
  ProfileTimer t(clean);
  if (dumpGraphs && assemblerLogger().enabled(kLogInfo))
    assemblerLogger().info("Using kmer size of %d in read threading assembler", k);
  dumpSeqGraph(*sg, dumpName("0.2.initial_seqgraph", ref, k));
  sg->removeNonRefEdgesBeyondRefEnds();
  const int32_t status = cleanupSeqGraph(*sg);
  return std::make_unique<AssemblyResult>(status, std::move(sg));
}

void HCLocalAssembler::checkGraph(const SeqGraph& g, const Haplotype& ref) const {
  SeqVertex s = g.findRefSource();
  if (!s) throw std::runtime_error("reference source vertex is NULL_Vertex");
  SeqVertex t = g.findRefSink();
  if (!t) throw std::runtime_error("reference sink vertex is NULL_Vertex");
  // The source gives its whole sequence and each later vertex the bases it adds.
  std::string path = s->data.sequence;
  // A reference cycle cannot make the walk endless: it stops once the text
  // is longer than any graph can spell.
  size_t steps = 0;
  for (SeqVertex v = s; v != t && steps <= g.numVertices(); ++steps) {
    SeqVertex next = nullptr;
    for (auto& p : v->out)
      if (p.second->data.isRef) {
        next = p.first;
        break;
      }
    // A gap in the reference edges ends the walk early; a text left too short is refused below.
    if (!next) break;
    path += next->data.sequence;
    v = next;
  }
  const size_t len = size_t(ref.len);
  // Only the first len bases are compared, so a path that runs on past the reference passes: for
  // ACGT, ACGTT is accepted and ACG is not.
  if (path.size() < len || path.compare(0, len, std::string(ref.bases, len)) != 0) {
    const std::string name = "SeqBaseGraph_kmerSize=" + std::to_string(g.kmerSize) + "_";
    throw std::runtime_error("Mismatch between the reference haplotype and the reference path. for graph " + name +
                             " graph = " + path + " haplotype = " + std::string(ref.bases, len));
  }
}

// Returns 1 when a reference end is lost and 2 when the graph can be searched. The numbered dumps
// follow the order of the steps.
int32_t HCLocalAssembler::cleanupSeqGraph(SeqGraph& g) const {
  const std::string p = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
  dumpSeqGraph(g, p + "1.dot");
  GRAPH::zipChains(g);
  dumpSeqGraph(g, p + "2.zipped.dot");
  g.removeSingletonOrphanVertices();
  dumpSeqGraph(g, p + "3.removeSingletonOrphanVertices.dot");
  SeqVertex s = g.findRefSource();
  {
    // Everything not connected to the source, edge directions ignored.
    for (SeqVertex v = g.firstVertex(); v; v = v->nextVertex()) v->color = 0;
    // Without a source nothing gets coloured, the loop below empties the graph, and the status
    // becomes 1.
    if (s) {
      std::vector<SeqVertex> stack{s};
      s->color = 4;
      while (!stack.empty()) {
        SeqVertex v = stack.back();
        stack.pop_back();
        for (auto* a : {&v->out, &v->in})
          for (auto& q : *a)
            if (q.first->color == 0) {
              // Coloured when pushed, not when popped, so a vertex enters the stack once.
              q.first->color = 4;
              stack.push_back(q.first);
            }
      }
    }
    for (SeqVertex v = g.firstVertex(), n; v; v = n) {
      // The successor is read first, as v may be gone after removeVertex.
      n = v->nextVertex();
      if (v->color != 4) g.removeVertex(v);
    }
  }
  dumpSeqGraph(g, p + "3.pruned.dot");
  const bool debug = (debugLevel & 4) != 0;
  GRAPH::simplifyGraph(debug, g, p + "1_", 2147483647);
  dumpSeqGraph(g, p + "4.merged.dot");
  // Both ends must exist before the graph is cut down to the paths between them.
  if (!g.findRefSource() || !g.findRefSink()) return 1;
  g.removeVerticesOffRefPaths();
  // Removing vertices can leave new chains to join, hence the second round.
  GRAPH::simplifyGraph(debug, g, p + "2_", 2147483647);
  // A lone vertex has no edge. It gets a reference edge to an empty vertex, which leaves the
  // spelled text as it was: "ACGT" becomes "ACGT" -> "".
  if (g.numVertices() == 1) {
    SeqVertex only = g.firstVertex();
    SeqVertex empty = g.addVertex(GRAPH::newSeqVertex(g, ""));
    g.addEdge(only, empty, GRAPH::SimpleEdge(0, true));
  }
  dumpSeqGraph(g, p + "5.final.dot");
  return 2;
}

void HCLocalAssembler::extractHaplotypes(std::vector<SeqGraph*>& graphs, const Haplotype& ref, AssemblyResultSet& out) {
  const Logger& log = assemblerLogger();
  if (int32_t(ref.len) == 0) {
    if (log.enabled(kLogWarn)) log.warn("Warning in Smith-Waterman: zero ref length");
    return;
  }
  static ProfileCounter* pc = counter("\"assemble_computecigar\"");
  std::vector<HaplotypeInfo> paths;
  for (SeqGraph* g : graphs) {
    try {
      // The limit holds for each graph by itself, so several k-mer sizes can together bring more
      // paths. The timer starts after the search and covers the alignment alone.
      GRAPH::findBestHaplotypes(*g, maxHaplotypesPerGraph, paths, (debugLevel & 4) != 0);
      ProfileTimer t(pc);
      addPathHaplotypes(paths, out, ref.loc, ref.bases, int32_t(ref.len), batchAlignThreshold, alignBufferSize,
                        alignBuffer, g->kmerSize, log, dumpGraphs);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // Haplotypes that this graph had already added to out stay there, and the next graph is
      // tried.
      logCaught(*this, e);
    }
  }
}
