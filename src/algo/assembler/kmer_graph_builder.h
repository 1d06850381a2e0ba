// Threads a region's sequence list into a k-mer graph for one k-mer size.
// A k-mer that occurs once in every sequence (unique) gets one vertex that
// all sequences share; a repeated one gets a fresh vertex at each
// occurrence, so repeats cannot tie unrelated stretches together. Edge
// evidence is counted per sample (flushed after each sample's sequences).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph.h"
#include "algo/assembler/read_sequence.h"

namespace GRAPH {

// Where the k-mers of a set occur in the reads.
struct KmerThreadingInfo {
  int32_t kmerSize = 0;
  std::vector<std::pair<const ReadSequence*, int32_t>> positions;
};

// One node of a conversion's evidence table: (sequence, position) pairs.
struct KmerEvidenceNode {
  std::vector<std::pair<const ReadSequence*, int32_t>> evidence;
};

class ReadSequenceKmerGraphBuilder {
 public:
  struct SampleGroup {
    const char* sample;
    std::vector<SequenceKmerIds*> sequences;
  };

  // Throws std::invalid_argument "bad minkKmerSize" for k <= 0. The list
  // and the factory must outlive the builder and every graph it makes.
  ReadSequenceKmerGraphBuilder(KMerFactory* factory, ReadSequenceList* list, int32_t k, bool startAtExistingVertex,
                               int32_t edgeSampleCapacity, bool refMayRepeatKmers);
  ~ReadSequenceKmerGraphBuilder();
  ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
  ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

  // Null when the first sequence (the reference) repeats a k-mer and
  // refMayRepeatKmers is false. debugFlags bit 0x20 dumps every threading
  // step to the error stream.
  std::unique_ptr<SeqKmerGraph> buildGraph(int32_t* vertexCounter, int32_t debugFlags);
  // Every k-mer unique; the reference may run into its own vertices.
  std::unique_ptr<SeqKmerGraph> buildDeBruijnGraph(int32_t* vertexCounter, int32_t debugFlags);

  // For each sequence position whose k-mer has a node (vertexIndex >= 0):
  // reference evidence to node e, read evidence to node readBank + e.
  void collectKmerEvidence(const std::vector<int32_t>& vertexIndex, std::vector<KmerEvidenceNode>& nodes,
                           int32_t readBank) const;
  // The read positions whose k-mer is not in `ids`.
  void getInvEvidence(const std::set<uint64_t>& ids, KmerThreadingInfo& info) const;
  // One sequence's positions into the nodes of vertexIndex.
  void getInvEvidence(const SequenceKmerIds& seq, const std::vector<int32_t>& vertexIndex,
                      std::vector<KmerEvidenceNode>& nodes) const;

  // "ReadThreadingAssembler{kmerSize=<k>}".
  std::string toString() const;

  int32_t kmerSize;
  int32_t edgeSampleCapacity;
  KMerFactory* kmerFactory;
  bool built = false;
  int32_t dumpCounter = 0;
  ReadSequenceList* readSequences;
  std::vector<int32_t> repeatCounts;
  std::vector<SeqKmerGraph::Vertex> uniqueVertices;
  bool countBackwards = true;
  bool countThroughBranches = false;
  int32_t refSourceId = -1;
  bool refMayRepeatKmers;
  bool startAtExistingVertex;
  bool mergeRefIntoUnique = false;
  std::vector<SampleGroup> sampleGroups;

 private:
  std::unique_ptr<SeqKmerGraph> build(int32_t* vertexCounter, int32_t debugFlags, bool deBruijn);
  // Per k-mer id: the last sequence that met it, the last that counted it.
  std::vector<int32_t> lastSeen_;
  // The groups' records and their ids, in list order.
  std::unique_ptr<SequenceKmerIds[]> records_;
  std::unique_ptr<uint64_t[]> idStore_;
  // True when a k-mer is non-unique right after the first sequence.
  bool countRepeats();
  void clearGroups();
  // Edges whose current sample count may be non-zero, when one count per
  // edge is kept (otherwise every edge is flushed).
  bool trackTouched_ = false;
  // [0, touchedCount_) of an array of touchedRoom_: a plain array, so that
  // listing an edge is a store and a count on the threading path.
  std::unique_ptr<KmerEdge[]> touched_;
  size_t touchedCount_ = 0;
  size_t touchedRoom_ = 0;
  void touch(KmerEdge e) {
    if (touchedCount_ == touchedRoom_) [[unlikely]]
      growTouched();
    touched_[touchedCount_++] = e;
  }
  void growTouched();
  void addEvidence(KmerEdge e, int32_t w);
  void flushSampleCounts(SeqKmerGraph& g);
  void threadSequence(SeqKmerGraph& g, const SequenceKmerIds& s);
  void countBackwardsFrom(KmerVertex v, const Kmer* pattern, int32_t w, int32_t o);
  KmerVertex extendByKmer(SeqKmerGraph& g, KmerVertex prev, uint64_t x, const ReadSequence& seq);
  KmerVertex makeVertex(SeqKmerGraph& g, uint64_t x) { return g.newVertex(*kmerFactory, x); }
  // Registers v as the vertex of unique k-mer x, marked '+' at once (its
  // record was just written) unless the marks wait for the build's end.
  void registerVertex(uint64_t x, KmerVertex v) {
    uniqueVertices[x] = v;
    if (markOnRegister_) v->data.info = '+';
  }
  bool markOnRegister_ = false;
};

}  // namespace GRAPH
