// The "Dedup" algorithm: the second step of duplicate marking. It streams the
// reads in genomic order, finds the copies of one DNA fragment (using the
// score-info file of LocusCollector to see mates outside its window), flags
// or removes all but the best copy, optionally fixes mate fields, and writes
// per-library duplication metrics. It also marks reads listed by name, and can
// write the duplicate read names instead of reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/readproc/dedup_metrics.h"
#include "algo/readproc/mate_info.h"
#include "algo/readproc/read_writer_algo.h"

class IOHandle;
class Read;
class VCFCache;
class MergedHeader;
class StringMdbSet;
class ReadNameFilter;

// Per-library counters: counter name -> count.
using DedupCounters = std::vector<std::map<std::string, uint64_t>>;

// The corrected mate fields of one read.
struct MateFix {
  int32_t flag;
  int32_t isize;
};
using MateFixMap = std::map<Read*, MateFix>;

class Dedup : public ReadWriterAlgo {
 public:
  struct Param {
    int32_t pairStartDistThr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;
    int32_t nameTieBreak = 0;
  };

  class Result : public ReadWriterAlgo::Result {
   public:
    DedupCounters counters;
    std::vector<Histogram> histograms;
    std::set<std::string> dupNames;
  };

  class Engine : public ReadWriterAlgo::Engine {
   public:
    Engine(WalkerContext* context, Dedup* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    void processNoCoor() override;
    Algo::Result* takeResult() override;

    virtual void runPass(uint32_t pb, uint32_t pe, std::vector<Read*>& list);
    void markDupPass(uint32_t pb, uint32_t pe, std::vector<Read*>& list);
    void fixMatePass(uint32_t pb, uint32_t pe, std::vector<Read*>& list);
    void readNamePass(uint32_t pb, uint32_t pe, std::vector<Read*>& list);

    DedupCounters counters;
    std::vector<Histogram> histograms;
    std::vector<Read*> reads;
    std::set<Read*> dupSet;
    std::set<std::string> dupNames;
    MateFixMap fixes;
    MateInfoByVcf mateInfo;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;

   private:
    // Fetches the reads of [fetchBegin, fetchEnd) and their mates' score-info
    // lines, and runs the pass over the reads of [pb, pe).
    void pass(uint32_t fetchBegin, uint32_t fetchEnd, uint32_t pb, uint32_t pe);
    void fillRecord(Read* r);
    // Applies the read's mate correction to the filled record and counts it.
    void applyFix(Read* r, int library);
    Dedup* dedup() const { return static_cast<Dedup*>(algo); }
  };

  Dedup(DriverContext* context, int argc, char** argv);
  ~Dedup() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  virtual void mergePartialMetrics(int count, char** paths);
  // Null when a read-name list names the read; the read itself otherwise.
  virtual Read* filterRead(Read* read);

  // Library index of a read (through its read group).
  int libraryOf(const Read* r) const;
  bool writesDupNames() const { return !dupNamePath.empty(); }

  Param param;
  std::shared_ptr<const Param> sharedParam;
  int32_t funMode = 0;
  int32_t rmdup = 0;
  int32_t fixmate = 0;
  int32_t fixisize = 0;
  int32_t opticalPixDist = 100;
  int32_t opticalHistogram = 0;
  DedupCounters totals;
  std::vector<Histogram> histograms;
  std::string metricsPath;
  std::vector<std::unique_ptr<VCFCache>> scoreInfo;
  std::vector<int32_t> rgToLibrary;
  std::map<std::string, int32_t> libraryIndex;
  std::vector<std::string> libraryNames;
  std::string dupNamePath;
  bool outputDupNames = false;
  IOHandle* dupNameText = nullptr;
  std::unique_ptr<StringMdbSet> dupNameDb;
  std::vector<std::string> readNameFiles;
  std::vector<std::unique_ptr<ReadNameFilter>> readNameFilters;
  bool mergeMode = false;
};

// Mate fixing (see dedup_matefix.cpp).
int32_t readContigIndex(const Read* r);
int32_t mateContigIndex(const Read* r);
bool ownedRead(const Read* r, uint32_t lb, uint32_t pb, uint32_t pe);
void fixMatePair(MateFixMap& fixes, Read* a, Read* b, uint32_t lb, uint32_t pb, uint32_t pe);
void fixMateFromInfo(MateFixMap& fixes, Read* r, const MateRecord& rec, uint32_t lb, uint32_t pb, uint32_t pe);
void fixMate(const Dedup::Param& p, const MateInfoBase& info, uint32_t lb, uint32_t pb, uint32_t pe,
             const std::vector<Read*>& list, MateFixMap& fixes);
// The mate's record, or null; *lookedUp false when the mate is close enough
// to be in the window and no lookup was made. endTwice: the read's end of its
// fragment has a second record in the window, so it has no mate (null).
const MateRecord* lookupMateInfo(const Dedup::Param& p, const MateInfoBase& info, const Read* r, bool* lookedUp,
                                 bool endTwice = false);

// Duplicate marking (see dedup_markdup.cpp).
struct MarkDupArgs {
  const Dedup::Param* param;
  const MateInfoBase* mateInfo;
  uint32_t lb, pb, pe;
  std::vector<Read*>* list;
  std::set<Read*>* dupSet;
  const Dedup* algo;  // library lookup
  DedupCounters* counters;
  int32_t opticalPixDist;
  std::vector<Histogram>* histograms;
  MateFixMap* fixes;  // null: mate corrections off
};
void markDup(const MarkDupArgs& a);

struct PairEnds {
  int32_t library;
  int32_t score;
  uint32_t pos1;
  uint32_t pos2;
  int32_t ordinal;
  int32_t mateContig;
  Read* read1;
  Read* read2;
  int8_t orientation;
  uint8_t duplicate;
  uint8_t mateMissing;
};
int countOpticalDups(const PairEnds* r, int n, uint32_t lb, uint32_t pb, uint32_t pe, int d);
// Parses "...:tile:x:y" from a read name; false when it holds no such fields.
bool parseOpticalName(const char* name, int* tile, int* x, int* y);
