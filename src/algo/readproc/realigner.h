// The "Realigner" algorithm: rewrites the input reads into one sorted file,
// realigning reads locally around candidate indels so that every read
// crossing an indel shows it the same way, and repairing the mate fields of
// pairs whose ends moved. Per window the engine collects indel evidence from
// the known sites and the reads (targets), cleans each complete target, and
// hands every read exactly once, in record order, to the mate fixer that
// writes the reads of its shard.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/read_writer_algo.h"
#include "algo/readproc/realign_matefix.h"
#include "readdata/ref/interval.h"

class Read;
class VCFCache;
class AlignedRead;

// Debug bits of the "dbglevel" environment variable (process-wide).
extern int32_t g_realignDebug;
// 'A', 'C', 'G', 'T' -> 0-3, every other byte 4.
extern const std::array<uint8_t, 256> kRealignBaseIndex;

// Variant type of one ALT against a REF of refLen bases: 5 unusable
// (symbolic, breakend, "."-anchored, unprintable), 3 indel, 1 SNP, 2 multi-base
// substitution; over several ALTs 4 when they disagree.
int classifyAllele(int refLen, const std::string& alt);
int classifyAlleles(const char* ref, int refLen, const std::vector<std::string>& alts);

// Per-position evidence of the window being scanned.
struct LocusEvidence {
  enum : uint32_t { kIndel = 1, kPoint = 2, kInsertion = 4, kKnown = 8 };
  uint32_t flags = 0;
  int32_t farestPos = -1;
};

struct RealignTarget {
  enum : uint32_t { kPointType = 1, kIndelType = 2 };
  RealignTarget(const std::string& contig, int32_t start, int32_t stop, int32_t farestPos, uint32_t type, bool known);
  void merge(const RealignTarget& other);
  // Only targets with an indel span of less than 500 bases are cleaned.
  bool reportable() const { return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500; }

  std::string contig;
  int32_t start;
  int32_t stop;
  int32_t farestPos;
  int32_t eventStart = -1;
  int32_t eventStop = -1;
  uint32_t type;
  std::vector<int32_t> pointEvents;
  bool known;
};

struct VCFLine;

// The evidence of one window [b, e): known-sites records and reads mark
// positions, then every marked position becomes a target, joined to the
// last pending one while that one's reads still reach over it. Debug lines
// are printed only for positions of the shard [shardBegin, shardEnd).
struct TargetScan {
  uint32_t b, e;
  std::vector<LocusEvidence>& ev;  // e - b entries
  uint32_t shardBegin, shardEnd;

  void addKnown(const VCFLine& v);
  void addRead(const Read& r);
  void makeTargets(const std::string& contig, std::vector<RealignTarget>& targets,
                   const std::vector<Interval>* intervals, size_t* intervalIndex);
  bool inShard(int64_t p) const;
};

using AlignedReadMap = std::map<Read*, AlignedRead*>;

class Realigner : public ReadWriterAlgo {
 public:
  class Engine : public ReadWriterAlgo::Engine {
   public:
    // bufferLimit: the mate fixer's entry limit (lowered by tests only).
    Engine(WalkerContext* context, Realigner* algo, int32_t bufferLimit = 150000);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;

    void createTargets(uint32_t b, uint32_t e);
    void emitReadsUpTo(uint32_t x);
    void separateReadsToClean(const RealignTarget& target);
    void outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                            AlignedReadMap& accepted);
    // Defined with the cleaning (realign_clean.cpp).
    void cleanReads(const RealignTarget& target, const std::vector<Read*>& toClean, AlignedReadMap& accepted);
    // True when the read may be realigned (cleaning rules on flags, mates
    // and platform).
    bool mayClean(const Read* r) const;
    bool insideShard(int64_t p) const;

    std::unique_ptr<RealignMateFixer> fixer;
    std::vector<LocusEvidence> evidence;
    std::vector<RealignTarget> targets;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    std::vector<Read*> windowReads;
    size_t nextRead = 0;            // first read of windowReads not handed on
    Read* lastHanded = nullptr;
    uint32_t lastTargetEnd = 0;
    uint32_t needBegin = 0;
    uint32_t needEnd = 0;
    uint32_t chunkSize = 10000;
    bool allSpecialPlatform = false;
    bool anySpecialPlatform = false;
    int32_t maxIsize = 3000;
    const std::vector<Interval>* contigIntervals = nullptr;
    size_t intervalIndex = 0;

   private:
    Realigner* realigner() const { return static_cast<Realigner*>(algo); }
    void handOn(Read* r);
  };

  Realigner(DriverContext* context, int argc, char** argv);
  ~Realigner() override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // The read group's platform is one of "454", "LS454", "IONTORRENT".
  static bool specialPlatform(const char* platform);

  std::vector<std::string> knownSitePaths;
  std::vector<std::unique_ptr<VCFCache>> knownSites;
  uint32_t chunkSize = 10000;
  bool hasTargetIntervals = false;
  IntervalMap targetIntervals;
  bool allSpecialPlatform = true;
  bool anySpecialPlatform = false;
  int32_t maxIsize = 3000;
};
