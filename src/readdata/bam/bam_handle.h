// Alignment-file handles: one open BAM (or, later, CRAM) file for reading or
// writing, its header and records, its index, and cursors (FetchState) that
// deliver the records of one region in file order. Every input is opened with
// BAMHandle::open; each walker thread reads through its own clone().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_record.h"

class FAHandle;
class thread_coop;
class BGZFHandle;

// Reader statistics of a handle (see bam_handle.cpp for what each counts).
struct BamReadStats {
  int64_t fills = 0;
  int64_t seeks = 0;
  int64_t fseeks = 0;
  int64_t records = 0;
  int64_t skipped = 0;
  int64_t dropped = 0;
  int64_t fetched = 0;
};

class BAMHandle {
 public:
  using BlockCallback = void (*)(void* arg, uint64_t blockNumber, uint64_t address);

  // A cursor over one region of its handle. The current record belongs to the
  // cursor and is overwritten by the next advance; keep a copy to keep it.
  class FetchState {
   public:
    explicit FetchState(BAMHandle* h) : handle(h) {}
    virtual ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Positions on the records of contig tid that start before `to`, end after
    // `from` and start at or after `after`, in file order, and makes the first
    // current; a negative tid selects the records without coordinates.
    virtual void fetch(int32_t tid, int32_t from, int32_t to, int32_t after) {}
    // Reads the next matching record into `record`; false when there is none.
    virtual bool next() { return false; }
    // Reads the next record in file order, whatever it is.
    virtual bool read();
    // Moves to the next record (or releases it when there is none).
    virtual void advance();
    virtual void release();

    BAMHandle* handle;
    BamRecord* record = nullptr;
    int32_t tid = 0;
    int32_t from = -1;
    int32_t to = -1;
    int32_t after = -1;
  };

  BAMHandle(const std::string& path, const std::string& typeName);
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // "r" reads; "w" writes, a digit after it gives the compression level.
  virtual int openFile(const char* mode) = 0;
  virtual int close() = 0;
  virtual void setReference(FAHandle* ref) { reference = ref; }
  virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
  // A second reading handle on the same file for another thread, sharing the
  // index and counting into this handle's statistics. Caller owns it.
  virtual BAMHandle* clone() = 0;
  virtual int setThreads(thread_coop* pool, BlockCallback callback, void* arg) = 0;
  virtual FetchState* newFetchState() = 0;
  virtual int readHeader() = 0;
  virtual int writeHeader() = 0;
  virtual int rewind() = 0;
  virtual int64_t seekUnmapped() = 0;
  // Reads the next record (allocating one when *rec is null); bytes consumed,
  // 0 at the end of the records. Throws on corrupt or truncated input.
  virtual int readRecord(BamRecord** rec) = 0;
  virtual int writeRecord(BamRecord* rec) = 0;
  virtual int64_t tell() = 0;
  virtual int flush() = 0;
  // Takes ownership.
  virtual void setIndex(BamIndexBase* idx) {
    index = idx;
    ownsIndex = 1;
  }
  // Lends a header; nothing is freed here.
  virtual void setHeader(BamHeader* h) { header = h; }
  virtual int eofSize() = 0;
  virtual std::string indexSuffix() = 0;
  virtual int64_t indexReadCount() { return 0; }
  virtual bool hasIndexCounts() { return false; }
  // The index's count of the records of reference tid (mapped and placed
  // unmapped), or of the records without coordinates for a negative tid;
  // false when the index holds no such count.
  virtual bool indexRecordCount(int32_t tid, uint64_t* count) { return false; }
  // Throws, naming the file, when `held` records of reference tid (negative:
  // the records without coordinates) were read where the index counts
  // another number; does nothing where the index has no count.
  void checkIndexRecordCount(int32_t tid, uint64_t held);

  // The header, read on first use.
  BamHeader* getHeader();
  bool isValidRecord(const BamRecord* r) const;

  // Opens an input: CRAM when the file's content says so, BAM otherwise; with
  // withIndex the file's index is loaded and attached. The header is not read.
  static BAMHandle* open(const std::string& path, FAHandle* reference, bool withIndex);
  // Forgets what the CRAM reference cache holds for `ref`.
  static void releaseReference(FAHandle* ref);
  // The CRAM library, above this layer, installs its cache's release here.
  static void setReferenceReleaser(void (*fn)(FAHandle*));
  // The CRAM library, above this layer, installs its opener here; open()
  // hands it every file whose content is CRAM.
  using CramOpener = BAMHandle* (*)(const std::string& path, FAHandle* reference, bool withIndex);
  static void setCramOpener(CramOpener fn);

  std::string path;
  std::string typeName;
  BamHeader* header = nullptr;
  BamIndexBase* index = nullptr;
  int32_t ownsIndex = 0;
  FAHandle* reference = nullptr;
  BamReadStats stats;
  // In a clone: the statistics of the handle it was cloned from.
  BamReadStats* sharedStats = nullptr;
};

// 1 when `path` is a local file whose first 26 bytes can be read and begin
// with "CRAM", else 0.
int cramlib_is_cram(const char* path);

class BAMImpl : public BAMHandle {
 public:
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(BAMImpl* h) : BAMHandle::FetchState(h) {}
    ~FetchState() override;
    void fetch(int32_t tid, int32_t from, int32_t to, int32_t after) override;
    bool next() override;
    bool read() override;
    void release() override;
    virtual bool nextChunk();

    int32_t chunkIndex = -1;
    int64_t resumeOffset = 0;
    std::vector<BamIndex::Chunk> chunks;

   private:
    // The current record was read past the previous region and is judged
    // again by the next call of next() instead of being read a second time.
    bool pending = false;
    // Where the current record starts and ends in the stream.
    int64_t recordStart = 0;
    int64_t recordNext = 0;
    // A released record kept for reuse.
    BamRecord* stash = nullptr;
    // The last record read in this fetch: records must never go backwards.
    int32_t lastTid = -1;
    int32_t lastPos = -1;
    // Records without coordinates read since the seek to them (-1: the
    // cursor did not start at their beginning, so nothing to compare).
    int64_t tailCount = -1;

    [[noreturn]] void outOfOrder(const char* why) const;
    void checkOrder();
  };

  explicit BAMImpl(const std::string& path);
  ~BAMImpl() override;

  int openFile(const char* mode) override;
  int close() override;
  BAMHandle* clone() override;
  int setThreads(thread_coop* pool, BlockCallback callback, void* arg) override;
  BAMHandle::FetchState* newFetchState() override;
  int readHeader() override;
  int writeHeader() override;
  int rewind() override;
  int64_t seekUnmapped() override;
  int readRecord(BamRecord** rec) override;
  int writeRecord(BamRecord* rec) override;
  int64_t tell() override;
  int flush() override;
  void setIndex(BamIndexBase* idx) override;
  int eofSize() override { return 28; }
  std::string indexSuffix() override { return ".bai"; }
  int64_t indexReadCount() override;
  bool hasIndexCounts() override { return true; }
  bool indexRecordCount(int32_t tid, uint64_t* count) override;
  // Writes one record from its core and the given data block; bytes written or -1.
  virtual int writeRaw(const BamRecord* rec, int dataLen, const uint8_t* data);

  // BGZF content starting with the BAM magic.
  static bool isBamFile(const char* path);

  BGZFHandle* bgzf = nullptr;
  // False in a clone, which borrows the header of the handle it came from.
  bool ownsHeader = true;

 private:
  [[noreturn]] void failRead(int64_t got) const;
  void readExact(void* buf, size_t n);
};
