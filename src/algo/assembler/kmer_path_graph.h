// The compact form of a k-mer graph: only the k-mers where the graph
// branches, starts or ends (and the reference ends) stay vertices; every
// unbranched chain between them is one path carrying its bases. Each
// k-mer keeps where it occurs in the reference and in the reads, so the
// graph can be refined to longer k-mers without threading again. Ids are
// indices that never change between resets: removal only flags.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "algo/assembler/read_sequence.h"

class KMerFactory;
struct HaplotypeInfo;

namespace GRAPH {

class SeqKmerGraph;
class ReadSequenceKmerGraphBuilder;

struct Evidence {
  const ReadSequence* sequence = nullptr;
  int32_t offset = 0;  // where the k-mer starts in sequence->bases
};

struct EvidenceList {
  int32_t kmer_len = 0;
  std::vector<Evidence> evidence;
};

// Lists are recycled across resets: free ones are handed out again from
// the highest index down.
struct EvidencePool {
  std::vector<EvidenceList> lists;
  int32_t free_top = -1;
  int32_t allocate(int32_t kmerLen);
};

struct PathKmer {
  std::vector<int32_t> in_paths;
  std::vector<int32_t> out_paths;
  int32_t ref_evidence = -1;
  int32_t read_evidence = -1;
  bool is_ref = false;
  bool not_valid = false;
  bool unique_source = false;
  bool unique_sink = false;
  uint8_t visit = 0;  // 0 unvisited, 1 in progress, 2 done
  // 16 bits as the regions of the callers need (a few hundred bases); the
  // long-indel test is wrong for regions over 32 kb.
  int16_t ref_pos = -1;
};

struct KmerPath {
  std::string seq;  // start k-mer, one base per further k-mer; longer than k
  int32_t start_kmer_id = -1;
  int32_t end_kmer_id = -1;
  bool is_ref = false;
  bool not_valid = false;
  bool in_loop = false;
};

class KmerPathGraph {
 public:
  KmerPathGraph() = default;
  virtual ~KmerPathGraph() = default;

  void reset(int32_t k, int32_t kmerCapacity, int32_t pathCapacity);
  int32_t addKmer();
  // Takes seq by exchange (the caller's string is left empty). A sequence
  // of k bases or fewer, or an unknown k-mer id, stops the program.
  void addPath(int32_t startKmerId, int32_t endKmerId, std::string& seq, bool isRef);
  void set_refidx_start_end();
  // Marks the paths that close cycles; true when there is one.
  bool hasLoop();
  // True when a non-reference path's length in k-mer steps differs from the
  // reference distance of its ends by more than tolerance.
  bool hasLongIndel(int32_t tolerance);
  void mergeLinearPaths();
  // The text dump; consistency errors go to the error stream.
  void print(std::ostream& out) const;
  // Replaces out with a small set of haplotypes from every start k-mer to an
  // end that together use every path (all scores 0); suffixes below a merge
  // point are shared out among its in-paths instead of combined with each.
  // A path into a k-mer still being expanded is skipped, so a cycle cannot
  // make it endless. debug lists every finished suffix list on stderr.
  void findHaplotypes(std::vector<HaplotypeInfo>& out, int debug) const;

  int32_t k = 0;
  int32_t ref_source = -1;
  int32_t ref_sink = -1;
  std::vector<PathKmer> kmers;
  std::vector<KmerPath> paths;
  EvidencePool evidence;
};

// Fills a new path graph from a k-mer graph and the builder that made it.
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& g, KmerPathGraph& pg,
                                     const ReadSequenceKmerGraphBuilder& builder);
// The converted graph's text dump on the error stream.
void dumpKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& g, const ReadSequenceKmerGraphBuilder& builder);

}  // namespace GRAPH
