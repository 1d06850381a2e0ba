/*
 * Command-line options are collected into one KmerProbeOptions, which then drives a region's clips
 * and reference either through one listed stage or through a whole assembler. The option parser
 * handles one option per call and throws on a bad value, so the runners use the fields without
 * checking them again. The stage runner appends text and can write a dot file after each graph
 * step. The assembler runners copy the options into a fresh assembler, build the sequence list and
 * then fill the caller's AssemblyResultSet; the multi-k-mer one also needs the depth model from
 * multiKmerParams first.
 */
#include "kmer_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/dangling_recovery.h"
#include "algo/assembler/graph_dot.h"
#include "algo/assembler/hc_assembler.h"
#include "algo/assembler/kmer_graph_builder.h"
#include "algo/assembler/read_resample.h"
#include "base/profile.h"

namespace {

// An empty word, trailing characters as in "25x" and values outside lo..hi all throw. strtol
// clamps an overflowing number to the ends of long, which the range test then refuses, and the
// bounds used here fit an int, so the final cast loses nothing.
int number(const std::string& w, const char* v, long lo, long hi) {
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (!*v || *end || n < lo || n > hi)
    throw std::invalid_argument("TestAssemble: " + w + " takes a number from " + std::to_string(lo) + " to " +
                                std::to_string(hi) + ", not '" + v + "'");
  return int(n);
}

// "10,25" replaces the list; "+35" appends to it.
void parseSizes(const std::string& w, const char* v, std::vector<int32_t>& sizes) {
  std::string s = v;
  // With the default list, "+35" leaves 10, 25, 35. A doubled comma gives an empty item, which
  // number() refuses.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  else sizes.clear();
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) sizes.push_back(number(w, item.c_str(), 1, 1000));
  // An empty value clears the list and yields no item. It must fail here, because the assembler
  // functions read kmerSizes[0] without a check.
  if (sizes.empty()) throw std::invalid_argument("TestAssemble: " + w + " needs at least one size");
}

std::string counts(const GRAPH::SeqKmerGraph& g) {
  return std::to_string(g.numVertices()) + " " + std::to_string(g.numEdges());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  out << text;
  // The flush pushes buffered text out now, so a path that did not open or a full disk is reported
  // instead of being lost in the destructor.
  if (!out.flush()) throw std::runtime_error("TestAssemble: cannot write " + path);
}

}  // namespace

// The returned count includes the option word itself: 2 with a value, 1 for a bare flag. The
// caller has to advance by it, since i is passed by value.
int parseKmerProbeOption(KmerProbeOptions& o, int argc, char** argv, int i) {
  const std::string w = argv[i];
  auto value = [&]() -> const char* {
    if (i + 1 >= argc) throw std::invalid_argument("TestAssemble: " + w + " needs a value");
    return argv[i + 1];
  };
  if (w == "--stage") {
    o.stage = value();
    if (o.stage != "readlist" && o.stage != "kgraph")
      throw std::invalid_argument("TestAssemble: unknown stage '" + o.stage + "'");
    return 2;
  }
  // The comma operator stores the value first and then returns 2.
  if (w == "--kmer") return o.kmer = number(w, value(), 1, 1000), 2;
  if (w == "--dump") return o.dumpDir = value(), 2;
  if (w == "--prune_factor") return o.pruneFactor = number(w, value(), 0, 1 << 20), 2;
  if (w == "--kmer_sizes") return parseSizes(w, value(), o.kmerSizes), 2;
  if (w == "--no_dangling") return o.noDangling = true, 1;
  if (w == "--dump_graphs") return o.dumpGraphs = true, 1;
  if (w == "--dont_increase_kmer_sizes") return o.dontIncreaseKmerSizes = true, 1;
  if (w == "--ref_may_repeat") return o.refMayRepeat = true, 1;
  if (w == "--kmer_missing_rate") {
    const char* v = value();
    char* end = nullptr;
    const double x = std::strtod(v, &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused too:
    // each comparison with NaN is false.
    if (!*v || *end || !(x > 0.0 && x < 1.0))
      throw std::invalid_argument("TestAssemble: " + w + " takes a rate between 0 and 1, not '" + v + "'");
    o.kmerMissingRate = x;
    return 2;
  }
  if (w == "--ploidy") return o.ploidy = number(w, value(), 1, 64), 2;
  if (w == "--max_non_path_vertex") return o.maxNonPathVertex = number(w, value(), 0, 1 << 30), 2;
  if (w == "--expect_dcov_MK") return o.expectDcovMK = number(w, value(), 1, 1 << 24), 2;
  if (w == "--clean_nocall_base") return o.cleanNocallBase = true, 1;
  if (w == "--output_assemble_metric") return o.outputAssembleMetric = true, 1;
  return 0;
}

void runKmerProbeStage(const KmerProbeOptions& o, const std::vector<ReadClip>& clips, const Haplotype& ref,
                       std::string& text) {
  HCLocalAssembler a;
  a.minBaseQual = o.minBaseQual;
  // The graph stage builds its list for the one k it will use; the listing stage has a fixed 10.
  const int32_t minK = o.stage == "kgraph" ? o.kmer : 10;
  if (o.stage == "readlist") {
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    if (!mem) throw std::runtime_error("TestAssemble: cannot make a memory stream");
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.addRead(clips, ref, {}, mem, minK));
    // A memory stream sets buf and size reliably only after a flush or close, so the close comes
    // before the append. The buffer is malloc'ed and has to be freed by the caller.
    std::fclose(mem);
    text.append(buf, size);
    std::free(buf);
    for (const GRAPH::ReadSequence& s : list->sequences)
      text += std::string(s.name) + " " + std::to_string(s.start) + " " + std::to_string(s.stop) + " " +
              std::to_string(s.weight) + "\n";
    return;
  }
  std::unique_ptr<GRAPH::ReadSequenceList> list(a.addRead(clips, ref, {}, nullptr, minK));
  // An empty prefix switches dumping off. Otherwise contig, start, stop and k name the file, for
  // example c_1000_1060.k25.1.raw.dot.
  const std::string prefix = o.dumpDir.empty() ? std::string() :
      o.dumpDir + "/" + ref.loc.contig + "_" + std::to_string(ref.loc.start) + "_" + std::to_string(ref.loc.stop) +
      ".k" + std::to_string(o.kmer) + ".";
  auto dump = [&](const std::string& step, const std::string& dot) {
    if (!prefix.empty()) writeFile(prefix + step + ".dot", dot);
  };
  auto dotOf = [](const GRAPH::SeqKmerGraph& g) {
    std::ostringstream s;
    g.writeDot(s, 0, true);
    return s.str();
  };
  // The builder gets raw pointers to the factory and the list, so both are declared before it and
  // outlive it.
  KMerFactory factory;
  GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, list.get(), o.kmer, o.noDangling, 1, false);
  int32_t kc = 0, sc = 0;
  auto kg = builder.buildGraph(&kc, 0);
  // A null graph ends the stage with a message in place of the counts.
  if (!kg) {
    text += "kgraph k=" + std::to_string(o.kmer) + " reference repeats a k-mer\n";
    return;
  }
  text += "kgraph k=" + std::to_string(o.kmer) + " raw " + counts(*kg);
  dump("1.raw", dotOf(*kg));
  // Pruning and recovery change the same graph in place, so each count and dump must be taken
  // before the next step runs.
  kg->pruneLowWeightChains(o.pruneFactor);
  text += " pruned " + counts(*kg);
  dump("2.pruned", dotOf(*kg));
  int tails = 0, heads = 0;
  // With recovery off both numbers print as 0 and the recovered counts equal the pruned ones.
  if (!o.noDangling) {
    GRAPH::DanglingRecovery rec(-1, &factory, kg.get());
    tails = rec.recoverDanglingTails(o.pruneFactor, 4);
    heads = rec.recoverDanglingHeads(o.pruneFactor, 4);
  }
  text += " recovered " + counts(*kg) + " tails " + std::to_string(tails) + " heads " + std::to_string(heads);
  dump("3.recovered", dotOf(*kg));
  auto sg = kg->convertToSequenceGraph(&sc);
  text += " seqgraph " + std::to_string(sg->numVertices()) + " " + std::to_string(sg->numEdges()) + "\n";
  std::ostringstream s;
  GRAPH::writeDot(*sg, s, 0, true);
  dump("4.seqgraph", s.str());
}

void assembleReadThreading(const KmerProbeOptions& o, const std::vector<ReadClip>& clips, const Haplotype& ref,
                           AssemblyResultSet& set) {
  HCLocalAssembler a;
  a.minBaseQual = o.minBaseQual;
  a.pruneFactor = o.pruneFactor;
  a.debugLevel = o.debug;
  // The assembler keeps a pointer to the options' own vector, so o must outlive a.
  a.kmerSizes = &o.kmerSizes;
  a.recoverDanglingBranches = !o.noDangling;
  a.dontIncreaseKmerSizes = o.dontIncreaseKmerSizes;
  a.refMayRepeatKmers = o.refMayRepeat;
  a.dumpGraphs = o.dumpGraphs;
  int32_t minK = o.kmerSizes[0];
  // The sizes may come in any order, as with "25,10" or an appended "+8", so the smallest has to
  // be searched for.
  for (int32_t k : o.kmerSizes) minK = std::min(minK, k);
  std::unique_ptr<GRAPH::ReadSequenceList> list(a.addRead(clips, ref, {}, (o.debug & 4) ? stderr : nullptr, minK));
  a.runLocalAssembly(*list, ref, set);
}

MultiKmerParams multiKmerParams(const KmerProbeOptions& o) {
  int32_t minK = o.kmerSizes[0];
  for (int32_t k : o.kmerSizes) minK = std::min(minK, k);
  MultiKmerParams p;
  // With the default ploidy of 2 the fourth argument is 0.25. The parser's lower bound of 1 keeps
  // the division defined.
  MultiKmerAssembler::initParameters(p, minK, o.pruneFactor, 0.5 / o.ploidy, o.kmerMissingRate, 80.0);
  return p;
}

void assembleMultiKmer(const KmerProbeOptions& o, const MultiKmerParams& params, const std::vector<ReadClip>& clips,
                       const Haplotype& ref, AssemblyResultSet& set) {
  int32_t minK = o.kmerSizes[0];
  for (int32_t k : o.kmerSizes) minK = std::min(minK, k);
  MultiKmerAssembler a(minK, &params);
  a.maxHaplotypeCount = 16;
  a.maxNonPathVertexNum = o.maxNonPathVertex;
  a.minBaseQual = o.minBaseQual;
  if (o.cleanNocallBase) {
    a.cleanNocallBase = true;
    a.nocallActivityThreshold = 90.0;
  }
  int64_t aligned = 0;
  for (const ReadClip& c : clips) aligned += c.length();
  // Depth is whole aligned bases per reference base: 30000 bases over 300 give 100. An empty
  // reference gives 0 instead of a division by zero.
  const int64_t depth = ref.len == 0 ? 0 : aligned / int64_t(ref.len);
  // Depth is measured on the clips before resampling, so it is capped at the depth they are about
  // to be cut to. Taking the minimum in 64 bits first keeps the narrowing in range.
  a.setMinDepth(int32_t(std::min<int64_t>(depth, o.expectDcovMK)));
  a.realignDanglingHaps = true;
  std::vector<ReadClip> kept;
  resampleReadClips(clips, kept, int32_t(ref.len), o.expectDcovMK);
  // The cleaning itself is covered by unit tests: the probe has no
  // activity profile to give.
  const std::vector<double> activity(size_t(ref.len), 0.0);
  std::unique_ptr<GRAPH::ReadSequenceList> list(
      a.addRead(kept, ref, {}, (o.debug & 4) ? stderr : nullptr, minK, activity));
  a.pruneFactor = o.pruneFactor;
  a.debugLevel = o.debug;
  a.dumpGraphs = o.dumpGraphs;
  a.runLocalAssembly(*list, ref, set);
  if (!o.outputAssembleMetric) return;
  static ProfileCounter* pc = get_profile_counter("assemble_evaluateHaps");
  ProfileTimer t(pc);
  std::vector<const char*> bases;
  // The pointers are gathered in the order of set.haplotypes, so hapIndex in the results can index
  // that vector again below.
  for (const Haplotype* h : set.haplotypes) bases.push_back(h->bases);
  std::vector<AssemblerBase::HapCoverInfo> infos;
  AssemblerBase::evaluateHaps(*list, bases, infos);
  std::string text = "p_cover\tp_distinct\to_distinct\to_cover\n";
  for (const AssemblerBase::HapCoverInfo& c : infos) {
    char buf[64];
    // Four 32-bit ints of at most 11 characters, four tabs and the terminator need 49 bytes, which
    // fits in 64.
    std::snprintf(buf, sizeof buf, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
    text += buf + set.haplotypes[size_t(c.hapIndex)]->toString(true) + "\n";
  }
  std::fputs(text.c_str(), stderr);
}
