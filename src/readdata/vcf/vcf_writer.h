// Sharded VCF and GVCF output. One owning writer per output file; every engine
// works on a clone that writes each shard into a temporary file of the
// output's kind (plain or BGZF) while building that file's contig index on the
// side. The owner appends the shards strictly in traversal order by copying
// byte ranges (whole BGZF blocks where possible, never re-formatting records)
// and shifts the copied index entries through the copy's BlockMap.
//
// Calling order for a sharded output:
//   owner: open(path), writeHeader(h)
//   engine: clone() once; per shard: open(tmp), beginContig(name), records
//           each inside an IndexEntry, endContig(result), close(); a shard of
//           several pieces repeats beginContig ... endContig per piece, each
//           result the byte range of its piece
//   merger (one thread, traversal order): addTempFile(result, tmp), then the
//           caller removes tmp (after its last range) and deletes the result
//   finish: close() (ends the last contig, saves ".idx" / ".tbi")
//
// All calls on an owner come from one thread at a time; writers hold no lock.
// With setThreads, a compressed output hands its blocks to the pool; index
// positions taken meanwhile wait for their blocks' addresses and are filed
// before a contig index is ended, appended to or handed over.
// A writer destroyed while its output is still open (a failed run) removes
// the output and any index beside it, so a failure never leaves a file that
// looks complete.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "readdata/io/bgzf_pending.h"
#include "readdata/vcf/gq_block.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/index/genome_index.h"

class BGZFHandle;
class IOHandle;
class VCFHeader;
class thread_coop;

class VCFWriter {
 public:
  // The writer's part of a shard's result: the shard's contig index.
  class Result {
   public:
    Result() = default;
    virtual ~Result() { delete contigIndex; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    GenomeIndex::ContigIndex* contigIndex = nullptr;  // owned
  };

  // Scoped guard around the printing of one record [begin, end): on leaving
  // its scope (also while an exception passes) it adds the record with the
  // output's offset after it to the writer's current contig index, if any.
  class IndexEntry {
   public:
    IndexEntry(VCFWriter* writer, uint32_t begin, uint32_t end)
        : writer_(writer), begin_(begin), end_(end) {}
    // The record's own extent (VCFRecord::indexExtent).
    IndexEntry(VCFWriter* writer, const VCFRecord& record) : writer_(writer) { record.indexExtent(&begin_, &end_); }
    ~IndexEntry() noexcept(false);
    IndexEntry(const IndexEntry&) = delete;
    IndexEntry& operator=(const IndexEntry&) = delete;

   private:
    VCFWriter* writer_;
    uint32_t begin_, end_;
  };

  explicit VCFWriter(const std::string& name);
  VCFWriter(const std::string& name, const IndexOptions& options);
  virtual ~VCFWriter();
  VCFWriter(const VCFWriter&) = delete;
  VCFWriter& operator=(const VCFWriter&) = delete;

  // Appends the byte range of contig index c of `src` and its entries.
  virtual void copy(IOHandle* src, GenomeIndex::ContigIndex* c);
  // Appends one shard read from `src`; a null result (or one without a contig
  // index) ends the output's last contig.
  virtual void addResult(Result* r, IOHandle* src);
  // A shard clone: same class, name and options, writing through this
  // writer's output kind and creating contig indexes from its index.
  virtual VCFWriter* clone();
  // Opens the output (a clone: a temporary file of the parent's kind). Throws
  // "%s: Failed to open output file %s\n".
  virtual void open(const std::string& path);
  // Owner: ends the last contig, closes the output, saves the index. Clone:
  // closes the temporary file.
  virtual void close();
  virtual void beginContig(const char* contig);
  // Ends the current contig index and hands it to r (r may be null: dropped).
  virtual void endContig(Result* r);
  // For a writer that writes its records itself (output() plus extents on
  // currentIndex()): ends the current contig and files its index in index(),
  // as it must be before the next beginContig. No-op without a current one.
  void fileContig();
  // Appends a finished indexed VCF file.
  virtual void merge(const std::string& path);
  virtual void writeHeader(VCFHeader& header);

  // Appends one shard's temporary file (the caller removes it afterwards).
  // `last` false: the file holds more ranges to append, so it stays in the
  // run's cleanup registry.
  void addTempFile(Result* r, const std::string& tempPath, bool last = true);

  // A compressed output hands its blocks to `pool` (null: compressed inline
  // again); clones made afterwards do the same with their parts. The output
  // is the same byte for byte. Before or after open.
  virtual void setThreads(thread_coop* pool);
  // Files the record [begin, end) just written to output() under the current
  // contig index (none: nothing), at the output's position after it.
  void indexRecord(uint32_t begin, uint32_t end);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  IOHandle* output() const { return output_; }
  GenomeIndex* index() const { return index_; }
  GenomeIndex::ContigIndex* currentIndex() const { return current_; }
  const IndexOptions& options() const { return options_; }
  bool isClone() const { return clone_; }
  thread_coop* threads() const { return pool_; }

 protected:
  // The split writer drives its group writers' contig indexes.
  friend class VCFSplitWriter;

  // Makes `w` a clone of this writer (everything but the class).
  void initClone(VCFWriter* w) const;
  // Ends the current contig index: registered when it holds records or the
  // run is sharded, else deleted. Pointer cleared.
  void finishContig();
  // Begins a new current contig index at the output's offset.
  void startContig(const char* contig);
  // The output's exact position (waits for blocks still being compressed).
  int64_t tell();
  // Every index position held for blocks still being compressed is filed:
  // before the current contig index is ended, read or appended to.
  void settle();
  [[noreturn]] void writeFailed() const;
  // Copies the header lines (those starting with '#', minus "#FGQB\t" lines
  // when skipFGQB) of src to the output when `copyOut`; leaves src at the
  // first other line and returns that offset.
  int64_t passHeader(IOHandle* src, bool copyOut, bool skipFGQB, const std::string& srcPath);
  // Removes the output and any index file beside it (failure paths).
  void discardOutput();
  void track(bool on);

  std::string name_;
  std::string path_;
  IOHandle* output_ = nullptr;
  IOHandle* parent_ = nullptr;
  GenomeIndex* index_ = nullptr;
  GenomeIndex::ContigIndex* current_ = nullptr;
  IndexOptions options_;
  bool clone_ = false;
  // Entries in the run's cleanup registry: the output and its index.
  int64_t cleanupIds_[2] = {0, 0};

 private:
  // An index position waiting for its block: a contig's start (`start`) or a
  // record's end.
  struct Mark {
    GenomeIndex::ContigIndex* index;
    uint32_t begin, end;
    bool start;
    int64_t offset;
  };

 protected:
  // Files a record's end (or with `start`, the current contig's start) at
  // the output's position, now or once its block is written.
  void mark(uint32_t begin, uint32_t end, bool start);

 private:
  void fileMark(const Mark& m);
  void attachPool();
  static void blockWritten(void* writer, uint64_t block, uint64_t address);

  thread_coop* pool_ = nullptr;
  BGZFHandle* pooled_ = nullptr;  // output_ while its blocks go to pool_
  BgzfPendingOffsets<Mark> heldMarks_;
  // The first failure of an index position filed from the block callback,
  // raised on the writer's next index call.
  std::exception_ptr markFailure_;
};

// The GVCF form: joins reference blocks across shard borders and, in a
// sharded run, writes the blocks at the run's borders as "#FGQB" lines.
class GVCFWriter : public VCFWriter {
 public:
  class Result : public VCFWriter::Result {
   public:
    GQBlock first;  // the first block the shard closed (not in its file)
    GQBlock last;   // the block still open at the shard's end
    // Where the shard's calls end on its contig (0: no bound). A caller
    // whose calls near a border may also be made by the next shard sets it;
    // that shard's head records before it are then dropped on append.
    uint32_t bound = 0;
  };

  explicit GVCFWriter(const std::string& name);
  GVCFWriter(const std::string& name, const IndexOptions& options);
  ~GVCFWriter() override;

  void addResult(VCFWriter::Result* r, IOHandle* src) override;
  VCFWriter* clone() override;
  // Appends one partial output of a sharded run, joining its border blocks.
  void merge(const std::string& path) override;

  // Mode 0: a reference-block record (nothing for an empty block); mode 1 or
  // -1: an "#FGQB" line (-1 re-begins the contig index after it). Resets the
  // block afterwards.
  virtual void writeBlock(GQBlock& block, int mode);

  const GQBlock& pending() const { return pending_; }

 private:
  // Drops the records at the head of a shard that the pending block already
  // covers, and cuts the pending block at the first kept record.
  void trimShardHead(Result* r, IOHandle* src);
  // Drops the variant records at the head of a shard that start before the
  // bound of the shards appended before it on the same contig.
  void dropBeforeBound(Result* r, IOHandle* src);
  void resetPending();

  GQBlock pending_;
  bool leading_ = false;
  uint32_t bound_ = 0;
  std::string boundContig_;
};

// Joins the earlier block b1 with the later block b2 of one contig: on return
// b1 holds the final part (write it when begin < end) and b2 the open part.
// Throws std::runtime_error when blocks of different genotype counts would be
// joined.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

// Throws std::runtime_error ("NAME: Failed to load index for file PATH", then
// the system's reason) when the partial output `path` of a merge cannot be
// found: a missing part would otherwise be reported as its missing index.
void checkPartExists(const std::string& name, const std::string& path);
