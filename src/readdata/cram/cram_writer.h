// CRAM forms of the alignment-file writers. A CramWriter writes a complete
// CRAM file with its ".crai" and ".bai", or, for one shard of a parallel
// run, only the data blocks of each slice into a part file while it keeps
// the encoded containers (headers and compression headers) and their index
// entries in a CramData. The ParallelCramWriter writes the final file's
// definition and header, then copies every part's containers into it in
// shard order, renumbering their record counters and feeding the indexes.
// Containers are encoded on the task pool while the writer fills the next
// one, and always written in fill order, so the output does not depend on
// the number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_writer.h"
#include "readdata/cram/cram_index_helper.h"

class CRAMImpl;
struct cram_fd;
struct cram_container;
struct cram_spare_records;

// The index entries and kept containers of one closed part, in write order.
class CramData : public WriterDataImpl {
 public:
  CramData() = default;
  ~CramData() override;
  CramData(const CramData&) = delete;
  CramData& operator=(const CramData&) = delete;

  std::deque<CraiEntry> entries;
  std::vector<cram_container*> containers;  // owned
};

class CramWriter : public ReadWriter {
 public:
  static constexpr int64_t kDefaultBaseLimit = 10485760;
  // Containers queued for encoding on the pool at most, per writer. One:
  // a container's encoding starts from the block statistics its
  // predecessor left in the file, so the encodings of one file never
  // overlap.
  static constexpr int kMaxQueuedContainers = 1;

  CramWriter() = default;
  // A writer destroyed while a file is open (a failed run) writes no index
  // and removes the file.
  ~CramWriter() override;

  // Without the reference the encoder has nothing to code against:
  // "CramWriter: cram output requires reference".
  void open(const char* path, BamHeader* header, int32_t writeHeader, int32_t buildIndex) override;
  // Raises on any failure (the file is then removed).
  void close() override;
  // Raises on a failed record or container, naming the file.
  int32_t write(BamRecord* record) override;
  // Finishes the queued containers, then encodes the following ones on
  // `pool` (none, or a pool without workers: synchronously).
  void setThreads(thread_coop* pool) override;

  // Closes the current container and encodes it (or queues its encoding);
  // 0 when there is none.
  int32_t flush();

  FAHandle* reference = nullptr;
  int64_t baseLimit = kDefaultBaseLimit;
  std::string indexName;
  bool hasIndexName = false;

 private:
  struct Block {
    std::future<void> done;
    cram_container* container = nullptr;
    int32_t result = 0;
    // errno of a failed encoding, taken on the thread that encoded.
    int error = 0;
  };
  struct BlockQueue {
    thread_coop* pool = nullptr;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> pending;
    std::deque<Block*> free;
  };

  int32_t writeContainer(cram_container* c);
  void finishBlock(Block* b);
  // Writes every queued container, in order.
  void finishPending();
  void finishQueue();
  void discard();

  CRAMImpl* handle = nullptr;
  CramIndexHelper* index = nullptr;
  BamHeader* header = nullptr;
  std::unique_ptr<BlockQueue> queue;
  CramData kept;
  int64_t baseCount = 0;
  int32_t currentRef = -2;
  // Record copies of the closed file, handed to the next one it opens.
  cram_spare_records* spare = nullptr;
};

class ParallelCramWriter : public ParallelReadWriter {
 public:
  ParallelCramWriter() = default;
  // Destroyed before a successful close (a failed run): the output and its
  // indexes are removed, nothing is completed.
  ~ParallelCramWriter() override;

  void open(BamHeader* header) override;
  // A null part merges nothing.
  void merge(Result* part) override;
  void close() override;

  FAHandle* reference = nullptr;
  std::string indexName;
  bool hasIndexName = false;

 private:
  void abandon();
  CRAMImpl* handle = nullptr;
  CramIndexHelper* index = nullptr;
  std::string craiPath, baiPath;
  bool opened = false;
  bool closed = false;
};

// The index name a writer of `path` hands to CramIndexHelper: the given one,
// none at all for standard output, otherwise null (both indexes).
const char* cramIndexName(const std::string& path, bool hasName, const std::string& name);
