// RNASplitReadsAtJunction: RNA alignments carry introns as N operations,
// which DNA variant callers cannot use. Every spliced read is written as one
// read per aligned segment, hard-clipped for what it no longer covers; a
// segment that hangs a few bases over a known junction and disagrees with
// the reference there is clipped back to the junction; one MAPQ value may be
// mapped to another. The output is the read writer's: one sorted, indexed
// BAM, the same for any thread count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/readproc/read_writer_algo.h"

class BAMRead;
class Read;

// One candidate output read: an input read, a piece or a clipped copy, with
// its unclipped span and the part of it to keep.
struct SplitPiece {
  BAMRead* read = nullptr;
  int32_t unclippedStart = 0;
  int32_t unclippedEnd = 0;
  int32_t clipStart = 0;
  int32_t clipEnd = 0;
  bool owned = false;  // made here: deleted after writing

  SplitPiece() = default;
  SplitPiece(BAMRead* r, bool own) { reset(r, own); }
  void reset(BAMRead* r, bool own);
  // Narrows the kept part to [low, high); applies it at once when `apply`.
  void clipTo(int32_t low, int32_t high, bool apply);
  // Replaces the read with its hard-clipped copy when the kept part asks
  // for one (the old read is deleted when owned).
  void applyClip();
  // The read hard-clipped to the kept part, or the read itself when nothing
  // is to be cut.
  BAMRead* hardClip() const;
};

// The junctions of one processed range and the pieces waiting for them. A
// piece reaching a few bases into a junction's skipped region that
// disagrees with the reference there is clipped back to the junction.
class OverhangFixer {
 public:
  using Junction = std::pair<int32_t, int32_t>;  // [start, end) of one N

  // Empties junctions and queue and takes the range's reference:
  // refBases[i] is the base at refBegin + i, up to refEnd.
  void reset(const char* refBases, int32_t refBegin, int32_t refEnd);
  // Checks a new junction against every waiting piece, then records it.
  void addSplice(int32_t start, int32_t end);
  // Checks the piece against the known junctions touching its span, then
  // queues it.
  void addPiece(const SplitPiece& piece);
  void checkOverhang(SplitPiece& piece, const Junction& junction) const;

  size_t spliceCount() const { return junctionCount_; }
  std::vector<SplitPiece>& queue() { return queue_; }

  int32_t overhangMaxBases = 40;
  int32_t overhangMaxMismatches = 1;

 private:
  std::map<int32_t, std::set<Junction>> byStart_, byEnd_;
  size_t junctionCount_ = 0;
  std::vector<SplitPiece> queue_;
  std::vector<Junction> touching_;  // scratch of addPiece
  const char* ref_ = nullptr;
  int32_t refBegin_ = 0, refEnd_ = 0;
};

// The histogram lines of a per-step count: about twenty bins of a rounded
// width, "%d %d\n" with each bin's lower bound and its summed count; nothing
// for an empty histogram.
void writeStepHistogram(FILE* out, const std::map<int32_t, int32_t>& histogram);

// Recomputes the NM and MD fields a record carries against `ref` (the bases
// of [refBegin, refBegin + refLen)). False, with the record unchanged, when
// the reference does not cover the alignment. A record without its bases
// keeps its fields (true).
bool refreshNmMd(BamRecord* record, const char* ref, int64_t refBegin, int64_t refLen);

class RNASplitReadsAtJunction : public ReadWriterAlgo {
 public:
  class Result : public ReadWriterAlgo::Result {
   public:
    std::map<int32_t, int32_t> readsHist, splicesHist;
  };

  class Engine : public ReadWriterAlgo::Engine {
   public:
    Engine(WalkerContext* context, RNASplitReadsAtJunction* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    // Pieces and reads of one processed range [P, Q) to write, sorted,
    // each with its owned mark.
    void splitWindow(uint32_t P, uint32_t Q, const std::vector<Read*>& reads,
                     std::vector<std::pair<BAMRead*, bool>>& out);

   private:
    RNASplitReadsAtJunction* rna() const { return static_cast<RNASplitReadsAtJunction*>(algo); }
    // Fetches the reference and the reads of processed range [P, Q) and
    // writes its pieces.
    void processRange(uint32_t P, uint32_t Q);
    void splitReads(uint32_t P, uint32_t Q, const std::vector<Read*>& reads);
    // Cuts one read into pieces near [L, H); hands each to `take`.
    template <class Take>
    void splitRead(BAMRead* read, uint32_t L, uint32_t H, Take take);
    void fixTags(BamRecord* record);

    std::vector<char> ref_;
    int64_t refBegin_ = 0, refLen_ = 0;
    std::vector<char> extra_;  // reference of a piece beyond the range's buffer
    OverhangFixer fixer_;
    std::map<int32_t, int32_t> readsHist_, splicesHist_;
    std::vector<Read*> reads_;
    std::vector<BAMRead*> converted_;  // input reads that came in another form
  };

  RNASplitReadsAtJunction(DriverContext* context, int argc, char** argv);

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  int32_t readbehind = 600;
  int32_t readahead = 300;
  int32_t ignoreOverhang = 0;
  int32_t overhangMaxBases = 40;
  int32_t overhangMaxMismatches = 1;
  int32_t reassignFrom = -1;
  int32_t reassignTo = -1;
  std::string readsHistPath, splicesHistPath;
  std::map<int32_t, int32_t> readsHist, splicesHist;
};
