/*
 * Assembles candidate haplotypes for a region from its reads and reference. Depth and read length
 * may first raise the starting k-mer size and the pruning threshold, which are kept in the object,
 * so estimation has to run before graph building. A k-mer graph of that size is pruned, converted
 * to a path graph and refined one base at a time until no further change is expected or a bound is
 * reached. Haplotypes from the final graph, joined by pieces that fell out during refinement, are
 * thinned if too many and aligned to the reference.
 */
#include "algo/assembler/multi_kmer_assembler.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "algo/assembler/graph_dot.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/haplotype_select.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph.h"
#include "algo/assembler/kmer_graph_builder.h"
#include "algo/assembler/kmer_path_fixup.h"
#include "base/log10_math.h"
#include "base/logger.h"
#include "base/profile.h"

namespace {

ProfileCounter* counter(const char* name) { return get_profile_counter(name); }

// log10 P(X < c) for X binomial with d trials and success chance 10^log10p.
double log10LowerTail(int32_t d, int32_t c, double log10p) {
  // The sum starts with the term for no success, so c = 0 gives the same result as c = 1.
  double t = log10_binomial_prob(d, 0, log10p);
  for (int32_t i = 1; i < c; ++i) t = approx_log10_sum(t, log10_binomial_prob(d, i, log10p));
  return t;
}

}  // namespace

MultiKmerAssembler::MultiKmerAssembler(int32_t kmerSize, const MultiKmerParams* params)
    : minKmerSize(kmerSize), maxKmerSize(kmerSize), params_(params ? *params : MultiKmerParams{}) {}

MultiKmerAssembler::~MultiKmerAssembler() { releaseAlignmentBuffers(alignBufferSize, alignBuffer); }

// The loop tries depths 10, 15, 20 and so on until seeing fewer than c supporting reads is rarer
// than m. With af 0.25, L 100 and k 20 the share is 0.2; for c = 1 and m = 0.01, 0.8^20 is about
// 0.0115 and 0.8^25 about 0.0038, so the depth is 25.
void MultiKmerAssembler::initParameters(MultiKmerParams& p, int32_t k, int32_t c, double af, double m, double L) {
  p.af = af;
  p.kmerMissingRate = m;
  p.log10KmerMissingRate = std::log10(m);
  const double share = af * (L - k) / L;
  if (!(share > 0.0) || !std::isfinite(p.log10KmerMissingRate)) {
    // No read of length L holds a k-mer this long (or nothing is accepted
    // as lost): no depth passes, so growth never starts.
    p.minDepthForGrowth = INT_MAX;
  } else {
    const double log10p = std::log10(share);
    for (int64_t d = 10;; d += 5) {
      if (d > INT_MAX - 5) {
        p.minDepthForGrowth = INT_MAX;
        break;
      }
      p.minDepthForGrowth = int32_t(d);
      if (log10LowerTail(int32_t(d), c, log10p) < p.log10KmerMissingRate) break;
    }
  }
  // Finds how many standard deviations leave less than m in one tail of a normal curve, in steps
  // of 0.2: m = 0.001 gives 3.2, as 3.0 still leaves 0.00135.
  double z = 3.0;
  // Bounded: for a rate at or below the double's resolution the condition
  // can never turn; 40 standard deviations are past every such tail.
  while (!(0.5 * std::erfc(-z / std::sqrt(2.0)) > 1.0 - m) && z < 40.0) z += 0.2;
  p.missingRateZ = z;
}

int32_t MultiKmerAssembler::kmerCountLowerQuantile(int32_t n, double p, double m, double z) {
  const double lambda = double(n) * p;
  if (lambda < 100) {
    const double ratio = m / std::exp(-lambda);
    if (!(ratio > 1.0)) return 0;
    double term = 1, sum = 1;
    int32_t l = 0;
    do {
      ++l;
      term = term * lambda / l;
      sum += term;
    } while (ratio > sum);
    return l;
  }
  // For larger means a normal curve stands in, and m counts only through z: n = 1000, p = 0.2 and
  // z = 3 give 200 - 3 * 12.65, cut to 162.
  return int32_t(lambda - z * std::sqrt((1 - p) * lambda));
}

// Raises minKmerSize by 5 while losing a k-mer to pruning stays within the missing rate. A failed
// step keeps the size reached and leaves pruneFactor alone; only a run up to 0.6 of the read
// length goes on to raise it. With L = 100 and a start of 25, the size can reach 60.
void MultiKmerAssembler::estimateParameter(int32_t L) {
  if (minDp < params_.minDepthForGrowth) return;
  while (0.6 * L > minKmerSize) {
    const int32_t next = minKmerSize + 5;
    const double log10p = std::log10(double(L - next) * params_.af / L);
    if (log10LowerTail(minDp, pruneFactor, log10p) > params_.log10KmerMissingRate) return;
    minKmerSize = next;
  }
  const int32_t q = kmerCountLowerQuantile(minDp, double(L - minKmerSize) * params_.af / L, params_.kmerMissingRate,
                                           params_.missingRateZ);
  // The outer max keeps the threshold from falling, for example when the quantile is 0.
  pruneFactor = std::max(pruneFactor, std::min(maxPruneFactor, q));
}

GRAPH::ReadSequenceList* MultiKmerAssembler::addRead(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                     const std::vector<Haplotype*>& alleles, FILE* debugOut,
                                                     int32_t minPieceLength,
                                                     const std::vector<double>& activity) const {
  NocallCleaning c{&activity, nocallActivityThreshold, cleanNocallBase};
  return buildReadSequenceList(clips, ref, alleles, debugOut, minPieceLength, minBaseQual, &c);
}

void MultiKmerAssembler::runLocalAssembly(GRAPH::ReadSequenceList& list, const Haplotype& ref, AssemblyResultSet& out) {
  maxKmerSize = std::max(maxKmerSize, list.maxReadLength);
  const int32_t avgReadLen = list.readCount == 0 ? 0 : int32_t(list.totalReadLength / list.readCount);
  {
    static ProfileCounter* pc = counter("\"estimateParameter\"");
    ProfileTimer t(pc);
    estimateParameter(avgReadLen);
  }
  if (debugLevel & 4)
    std::fprintf(stderr,
                 "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d maxKmerSize=%d "
                 "pruneFactor=%d\n",
                 minDp, params_.af, avgReadLen, minKmerSize, maxKmerSize, pruneFactor);
  // The reference goes in first, so the result set receives it even when no graph can be built.
  out.add(&ref);
  std::unique_ptr<PathGraphResult> r;
  {
    static ProfileCounter* pc = counter("\"assemble\"");
    ProfileTimer t(pc);
    r = buildPathGraph(list, ref);
  }
  if (r && r->status == 2) {
    static ProfileCounter* pc = counter("\"findHaplotype\"");
    ProfileTimer t(pc);
    selectHaplotype(*r, ref, out, list);
  }
}

namespace {

void dumpKmerGraph(const AssemblerBase& a, const GRAPH::SeqKmerGraph& g, const std::string& name) {
  if (!a.dumpGraphs && !(a.debugLevel & 4)) return;
  if (a.dumpGraphs) {
    std::ostringstream text;
    g.writeDot(text, a.pruneFactor, true);
    GRAPH::writeDumpFile(name, text.str());
    GRAPH::checkGraphFile(name);
  }
  if (a.debugLevel & 4) {
    std::ostringstream text;
    g.writeDot(text, a.pruneFactor, true);
    std::fprintf(stderr, "%s\n", name.c_str());
    std::fwrite(text.str().data(), 1, text.str().size(), stderr);
    std::fflush(stderr);
  }
}

// Graph ends usable by the search: both reference ends placed and valid.
bool hasReferenceEnds(const GRAPH::KmerPathGraph& g) {
  return g.ref_source >= 0 && g.ref_sink >= 0 && size_t(g.ref_source) < g.kmers.size() &&
         size_t(g.ref_sink) < g.kmers.size() && !g.kmers[size_t(g.ref_source)].not_valid &&
         !g.kmers[size_t(g.ref_sink)].not_valid;
}

}  // namespace

std::unique_ptr<PathGraphResult> MultiKmerAssembler::buildPathGraph(GRAPH::ReadSequenceList& list,
                                                                    const Haplotype& ref) {
  // Early exits return this without a graph; the caller searches only a result with status 2,
  // which is set at the very end.
  auto result = std::make_unique<PathGraphResult>();
  const int64_t refLen = int64_t(ref.len);
  if (refLen < maxKmerSize || maxKmerSize < minKmerSize) return result;
  int32_t k = minKmerSize;
  auto current = std::make_unique<GRAPH::KmerPathGraph>();
  auto next = std::make_unique<GRAPH::KmerPathGraph>();
  const std::string refText(ref.bases, size_t(refLen));
  const bool dumps = dumpGraphs || (debugLevel & 4);
  const std::string where = ref.loc.toString();
  {
    // Factory and builder live only for this block. The converted graph has its own copy of the
    // bases, but its evidence points to ReadSequence objects, which must outlive it.
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &list, k, false, 1, true);
    int32_t vertexCounter = 0;
    std::unique_ptr<GRAPH::SeqKmerGraph> kg;
    {
      static ProfileCounter* pc = counter("\"assemble_buildGraph\"");
      ProfileTimer t(pc);
      kg = builder.buildDeBruijnGraph(&vertexCounter, debugLevel);
    }
    if (!kg) return result;
    char name[1024];
    if (dumps) {
      std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", where.c_str(), k);
      dumpKmerGraph(*this, *kg, name);
    }
    int32_t nonPath = 0;
    {
      static ProfileCounter* pc = counter("\"assemble_kg_op1\"");
      ProfileTimer t(pc);
      kg->pruneLowWeightChains(pruneFactor);
    }
    // The same test picks the vertices in the conversion, so this is the vertex count the path
    // graph would get. It has to follow pruning, which can change the degrees.
    for (GRAPH::KmerVertex v = kg->firstVertex(); v; v = v->nextVertex())
      if (v->inDegree() != 1 || v->outDegree() != 1 || v->data.kmerId == kg->refSourceKmerId ||
          v->data.kmerId == kg->refSinkKmerId)
        ++nonPath;
    if (dumps) {
      std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", where.c_str(), k,
                    pruneFactor, nonPath);
      dumpKmerGraph(*this, *kg, name);
    }
    if (nonPath > maxNonPathVertexNum) {
      const Logger& log = assemblerLogger();
      if (log.enabled(kLogWarn)) {
        // Bounded: a long location text is cut, never overflowed.
        char buf[1024];
        std::snprintf(buf, sizeof buf, "failed to assemble %s due to big non_path_vertex_num %d", where.c_str(),
                      nonPath);
        log.warn("%s", buf);
      }
      return result;
    }
    // Conversion needs both reference ends; pruning never removes them, but
    // a graph without them has nothing to offer.
    if (kg->refSourceKmerId < 0 || kg->refSinkKmerId < 0) return result;
    {
      static ProfileCounter* pc = counter("\"assemble_convert_kmergarph\"");
      ProfileTimer t(pc);
      GRAPH::convertKmerGraphToKmerPathGraph(factory, *kg, *current, builder);
    }
    if (dumps) {
      std::ostringstream text;
      current->print(text);
      std::fputs("Converted ", stderr);
      std::fwrite(text.str().data(), 1, text.str().size(), stderr);
      std::fflush(stderr);
    }
  }

  bool loopPending = true, longIndel = false, ends = true;
  int32_t topChange = 0;
  const bool verbose = dumpGraphs || (debugLevel & 4);
  // k stays below the reference length: past it no reference k-mer exists.
  const int64_t kLimit = refLen - 1;
  static ProfileCounter* fixupPc = counter("\"assemble_kp_fixup\"");
  static ProfileCounter* checkPc = counter("\"assemble_kp_check\"");
  // After the increment current holds size k - 1, and the step builds size k in next. k may pass
  // maxKmerSize while a loop or long indel remains. Once the graph is acyclic it is not searched
  // for loops again, and the long-indel test, which needs that, repeats until it passes.
  for (;;) {
    ++k;
    if (k > maxKmerSize && !loopPending && !longIndel) break;
    bool normal = true;
    if (loopPending) {
      if (current->hasLoop()) {
        if (debugLevel & 4) std::fputs("Graph has loop\n", stderr);
        normal = false;
      } else {
        loopPending = false;
        longIndel = current->hasLongIndel(longIndelLength);
      }
    } else if (longIndel) {
      longIndel = current->hasLongIndel(longIndelLength);
    }
    if (longIndel && (debugLevel & 4)) std::fputs("Graph has long indel\n", stderr);
    normal = normal && !longIndel;
    if (k > kLimit) break;
    {
      ProfileTimer t(fixupPc);
      // normal becomes linkSingle, so joining without evidence waits until no loop or long indel
      // is left. Loose pieces are collected from a third of maxKmerSize on: with 100, from k = 33.
      ends = GRAPH::fixupKmerPathGraph(*current, *next, result->haplotypes, refText, k >= maxKmerSize / 3, verbose,
                                       normal);
    }
    if (!ends) break;
    // Up to size topChange the branching is not expected to change, so the check rests until k has
    // passed it: at 60 it runs again with k = 61. A value of maxKmerSize or more makes the graph
    // just built the final one.
    if (normal && topChange < k) {
      ProfileTimer t(checkPc);
      topChange = nextKmerSizeTopChange(*next, maxKmerSize);
      if (debugLevel & 4) std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
      if (topChange >= maxKmerSize) {
        std::swap(current, next);
        break;
      }
    }
    std::swap(current, next);
  }
  // Stopped at the bound or on a step without reference ends: the last
  // graph is only searched when it is acyclic and has both ends.
  if (!ends || !hasReferenceEnds(*current)) return result;
  if (loopPending && current->hasLoop()) return result;
  result->status = 2;
  result->graph = std::move(current);
  return result;
}

// A k-mer with several ways in and several out may be split by the next step, so the answer is the
// present size. Otherwise a path from a merge to a branch matters once k reaches its length and it
// shrinks to one such k-mer: a shortest one of 45 bases gives 45, if maxK is not smaller.
int32_t MultiKmerAssembler::nextKmerSizeTopChange(const GRAPH::KmerPathGraph& g, int32_t maxK) {
  for (const GRAPH::PathKmer& v : g.kmers)
    if (!v.not_valid && v.in_paths.size() >= 2 && v.out_paths.size() >= 2) return g.k;
  int32_t result = maxK;
  for (const GRAPH::KmerPath& p : g.paths) {
    if (p.not_valid) continue;
    if (g.kmers[size_t(p.start_kmer_id)].in_paths.size() >= 2 && g.kmers[size_t(p.end_kmer_id)].out_paths.size() >= 2)
      result = std::min(result, int32_t(p.seq.size()));
  }
  return result;
}

void MultiKmerAssembler::selectHaplotype(PathGraphResult& result, const Haplotype& ref, AssemblyResultSet& out,
                                         const GRAPH::ReadSequenceList& list) {
  const Logger& log = assemblerLogger();
  if (int32_t(ref.len) == 0) {
    if (log.enabled(kLogWarn)) log.warn("Warning in Smith-Waterman: zero ref length");
    return;
  }
  std::vector<HaplotypeInfo> haps;
  result.graph->findHaplotypes(haps, debugLevel & 4);
  for (HaplotypeInfo& h : result.haplotypes) haps.push_back(h);
  const size_t n = haps.size(), r = list.sequences.size();
  if (int32_t(n) > maxHaplotypeCount) {
    // The product is taken in double so that it cannot overflow. For 2000 haplotypes by 50000
    // sequences the limit is reached, the cut is skipped and all haplotypes go on to alignment.
    if (double(n) * double(r) < 100000000.0) {
      static ProfileCounter* pc = counter("\"selectHaplotype\"");
      ProfileTimer t(pc);
      std::vector<const char*> bases;
      for (const HaplotypeInfo& h : haps) bases.push_back(h.bases.c_str());
      std::vector<HapCoverInfo> infos;
      evaluateHaps(list, bases, infos);
      std::vector<HaplotypeInfo> kept;
      // The pointers in bases refer to these strings, so they are moved out only after
      // evaluateHaps returns. Each hapIndex must occur once, since a move takes the haplotype out
      // of haps.
      for (int32_t i = 0; i < maxHaplotypeCount && size_t(i) < infos.size(); ++i)
        kept.push_back(std::move(haps[size_t(infos[size_t(i)].hapIndex)]));
      haps.swap(kept);
    } else if (log.enabled(kLogWarn)) {
      char buf[1024];
      std::snprintf(buf, sizeof buf, "skip selectHaplotype %s due to big read number %d and big hap number %d",
                    ref.loc.toString().c_str(), int(r), int(n));
      log.warn("%s", buf);
    }
  }
  static ProfileCounter* pc = counter("\"assemble_computecigar\"");
  ProfileTimer t(pc);
  try {
    computeCigar(haps, out, ref.loc, ref.bases, int32_t(ref.len), batchAlignThreshold, alignBufferSize, alignBuffer,
                 minKmerSize, log, realignDanglingHaps, debugLevel);
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on to the caller; other standard exceptions end here, logged
    // only with a debug level set, and the caller sees a normal return.
    throw;
  } catch (const std::exception& e) {
    if (debugLevel != 0) log.error("%s", e.what());
  }
}
