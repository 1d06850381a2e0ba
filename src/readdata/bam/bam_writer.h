// Writing alignment files from many walkers at once. A ReadWriter writes one
// file: a complete BAM (header, records, BAI) or a headerless part holding
// the records of one shard, whose index data travel with it. A
// ParallelReadWriter owns the final output: it writes the header once,
// appends the closed parts byte for byte in shard order while merging their
// index data, and finishes the file and its index at the end. The output is
// therefore byte-identical whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread_coop.h"
#include "base/thread_reserve.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/io/bgzf_pending.h"

class FAHandle;
class BAMImpl;
struct BamHeader;
struct BamRecord;

using WriterOptions = std::map<std::string, std::string>;

class ReadWriter {
 public:
  virtual ~ReadWriter();
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // Starts a file at `path` (null: the factory's path). The header is lent and
  // must outlive the file. writeHeader 0 makes a headerless part.
  virtual void open(const char* path, BamHeader* header, int32_t writeHeader, int32_t buildIndex);
  // Finishes the file; a part's index data go to `data` for the caller.
  virtual void close() = 0;
  // Writes one record in coordinate order; the handle's result.
  virtual int32_t write(BamRecord* record) = 0;
  // Compresses the following blocks on `pool` (call after open).
  virtual void setThreads(thread_coop* pool) = 0;

  // Format "bam" (any case) gives a BAM writer, "cram" (any case) the CRAM
  // writer its library installed; any other word, or a "bam_compression"
  // that is not a level 0-9, is an invalid-argument error. Nothing is opened.
  static ReadWriter* create(const std::string& path, FAHandle* reference,
                            const WriterOptions& options, const std::string& format);

  // The CRAM library sits above this one and installs its writers here.
  using CramFactory = ReadWriter* (*)(const std::string& path, FAHandle* reference, const WriterOptions& options);
  static void setCramFactory(CramFactory fn);

  std::string path;
  std::string outputPath;
  int32_t writeHeader = 0;
  int32_t buildIndex = 1;
  int32_t compressionLevel = -1;
  WriterDataImpl* data = nullptr;  // owned until the caller takes it
  WriterOptions options;

 protected:
  ReadWriter() = default;
};

class ParallelReadWriter {
 public:
  // One closed part: its file and index data (owned).
  class Result {
   public:
    virtual ~Result() { delete data; }
    std::string path;
    WriterDataImpl* data = nullptr;
  };

  virtual ~ParallelReadWriter();
  ParallelReadWriter(const ParallelReadWriter&) = delete;
  ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

  // Creates the output and writes the header (lent, must outlive the writer).
  virtual void open(BamHeader* header) = 0;
  // Appends a part (taking ownership: the part file is removed and the object
  // deleted, also when the merge fails).
  virtual void merge(Result* part) = 0;
  // Finishes the output and writes its index; errors are raised.
  virtual void close() = 0;

  // The same format and option rules as ReadWriter::create.
  static ParallelReadWriter* create(const std::string& path, FAHandle* reference,
                                    const WriterOptions& options, const std::string& format);

  using CramFactory = ParallelReadWriter* (*)(const std::string& path, FAHandle* reference,
                                              const WriterOptions& options);
  static void setCramFactory(CramFactory fn);

  std::string path;
  int32_t compressionLevel = -1;
  WriterOptions options;

 protected:
  ParallelReadWriter() = default;
};

// Opens a BAM file for writing (mode "w", or "w<level>") and, as asked,
// writes the header and makes its index (not saved on destruction) and the
// builder bound to it. The contig lengths are checked before anything is
// created.
void openBamWithIndex(const std::string& path, BamHeader* header, int32_t writeHeader, int32_t level,
                      BAMImpl** handle, const std::string& indexPath, BamIndex** index,
                      BamIndexHelper** indexHelper, int32_t buildIndex);

class BamWriter : public ReadWriter {
 public:
  BamWriter() = default;
  // A writer destroyed while a file is open (a failed run) removes that file.
  ~BamWriter() override;

  void open(const char* path, BamHeader* header, int32_t writeHeader, int32_t buildIndex) override;
  void close() override;
  int32_t write(BamRecord* record) override;
  void setThreads(thread_coop* pool) override;

  static void blockWrittenCallback(void* writer, uint64_t blockNumber, uint64_t address);

  BAMImpl* handle = nullptr;
  BamHeader* header = nullptr;
  BamIndex* index = nullptr;
  BamIndexHelper* indexHelper = nullptr;
  BamIndexData partIndex;
  thread_coop* threads = nullptr;
  // Index entries of records in blocks still being compressed.
  BgzfPendingOffsets<BamIndexEntry> pendingEntries;

 private:
  // The last record written (-2: records without coordinates began).
  int32_t lastTid = -1;
  int32_t lastPos = -1;
  void addIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag);
  void takeIndexEntry(const BamIndexEntry& entry);
  void flushIndex(int64_t endOffset);
  void finishPending();
  void discard();
};

// Writes buffers to an open C stream on a thread of its own, so reading the
// next part overlaps writing the previous one.
class AsyncWriteHelper {
 public:
  static constexpr int kBufferSize = 262144;
  static constexpr int kBuffers = 16;

  struct WriteBuffer {
    uint8_t* bytes = nullptr;
    int32_t capacity = kBufferSize;
    int32_t length = 0;
    int32_t error = 0;
    int32_t written = 0;
  };

  class BufferQueue {
   public:
    // Null closes the queue; a closed queue drops what is pushed.
    void push(WriteBuffer* b);
    // Null once the queue is closed and empty.
    WriteBuffer* pop();

   private:
    std::mutex mutex;
    std::condition_variable notFull, notEmpty;
    int32_t bound = 2147483647;
    bool closed = false;
    std::deque<WriteBuffer*> queue;
  };

  AsyncWriteHelper(FILE* out, const std::string& name);
  // Finishes quietly when finish() was not called.
  ~AsyncWriteHelper();
  AsyncWriteHelper(const AsyncWriteHelper&) = delete;
  AsyncWriteHelper& operator=(const AsyncWriteHelper&) = delete;

  // The next free buffer; raises the error of its previous write.
  WriteBuffer* getBuffer();
  void queue(WriteBuffer* b) { filledBuffers.push(b); }
  // Writes what is queued, stops the thread, raises a failed write.
  void finish();

 private:
  void writerLoop();
  void stop();

  FILE* out;
  std::string name;
  BufferQueue freeBuffers, filledBuffers;
  // A thread of its own, not a pool task: the loop blocks for the whole
  // output, and the writer has nothing else to run. Set aside at set-up by
  // the algorithm that writes the file (thread_reserve::claim).
  reserved_thread thread;
  std::deque<WriteBuffer> buffers;
  bool finished = false;
};

class ParallelBamWriter : public ParallelReadWriter {
 public:
  ParallelBamWriter() = default;
  // A writer destroyed before close() (a failed run) removes its output
  // rather than completing it.
  ~ParallelBamWriter() override;

  void open(BamHeader* header) override;
  void merge(Result* part) override;
  void close() override;

  AsyncWriteHelper* asyncWriter = nullptr;
  FILE* out = nullptr;
  int64_t outputLength = 0;
  uint8_t eofBlock[28] = {};
  BamIndex* index = nullptr;
  BamIndexHelper* indexHelper = nullptr;

 private:
  void abandon();
  std::string indexPath;
  bool noIndex = false;  // a direct output gets no index
  bool opened = false;
  bool closed = false;
};
