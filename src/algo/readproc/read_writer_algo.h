// The "ReadWriter" algorithm and the base of every algorithm that writes
// reads: each walker writes the reads of its shards into part files, and the
// merger appends the parts in traversal order to one coordinate-sorted BAM
// with its index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/bam_writer.h"

struct BamHeader;
struct BamRecord;
class Read;

class ReadWriterAlgo : public Algo {
 public:
  // One shard's part file and its index data.
  class Result : public Algo::Result, public ParallelReadWriter::Result {};

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, ReadWriterAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    void processNoCoor() override;
    Algo::Result* takeResult() override;
    bool continuesItems() const override { return wholeShard; }
    // Every output record of the engine goes through here.
    virtual void writeRecord(BamRecord* record);
    // The lowest start a read written by the window (or processed range)
    // beginning at windowBegin may have: windowBegin itself, except at the
    // start of a traversal item, which takes over from the end of the
    // previous item on the same contig (0 when there is none), so a read is
    // written once, by the range that holds its start.
    uint32_t writeFloor(uint32_t windowBegin) const;

    ReadWriter* writer = nullptr;  // absent without an output path
    // One part file for all the items of a shard: the write floor is kept per
    // item, and nothing else lives from window to window. Set for the
    // ReadWriter algorithm's own engines; the subclasses' engines keep state
    // per traversal item (mates, targets) and take each item as a shard.
    bool wholeShard = false;

   protected:
    // Converts and writes the reads in order; one record reused for all.
    void writeReads(const std::vector<Read*>& reads, uint32_t floor, bool useFloor);
    std::vector<Read*> fetched;
    BamRecord* record = nullptr;
  };

  // The option-parsing constructor of the registered algorithm.
  ReadWriterAlgo(DriverContext* context, int argc, char** argv);
  // For subclasses, which parse their own options and fill the fields.
  ReadWriterAlgo(DriverContext* context, const char* name);
  ~ReadWriterAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  bool skipNoCoor() const override { return false; }
  void report(RunStatistics& stats) override;

  // The driver's command-line text, " --algo", then " " + each word.
  static std::string pgCommandLine(const DriverContext* context, int argc, char** argv);
  // Reads whose flag word has a bit of this mask are left out (RW_SIMU_FILTER).
  static uint32_t simuFilterMask();

 protected:
  // Set-up: claims outputPath and its indexes, refusing "-": the output is
  // read back and rewritten by its shards' merge, which a stream cannot be.
  // Call once outputPath, outputFormat and writerOptions are known.
  void claimReadsOutput();
  // Set-up: the thread that will write the output, started with the pool.
  // Call once outputPath and outputFormat are known.
  void claimWriterThread();
  // The output's format: as output_format says, else CRAM for a ".cram" name.
  bool writesCram() const;
  // The indexes the writer puts beside outputPath, in the order they are
  // claimed: output_index_file when given, else the ".bai" every reads
  // output gets, then a CRAM output's own ".crai", whatever its name.
  std::vector<std::string> indexPaths() const;

 public:

  BamHeader* outputHeader = nullptr;
  std::string commandLine;
  std::string outputPath;
  std::string outputFormat;
  WriterOptions writerOptions;
  ParallelReadWriter* writer = nullptr;
};
