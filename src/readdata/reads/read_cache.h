// The read source of the whole system: every input read at once through one
// cursor per input, merged into one coordinate-ordered stream, turned into
// BAMReads with merged contig numbers, filtered, and cached for a window of
// one contig that only moves forward. The driver builds one cache; every
// walker thread works on its own clone(). A cache is used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/ref/fasta.h"

class FAHandle;
class MergedHeader;
class QualTransform;
class Read;
class ReadFilter;

// The refill settings, read once from the environment ("MIN_FILL_SIZE",
// default 0; "MIN_SKIP_DIST", default 8192). Throws std::runtime_error for a
// value that is not a decimal integer from 0 to 2^30 (larger values would
// wrap the 32-bit position sums).
struct ReadCacheSettings {
  uint32_t minFillSize;
  uint32_t minSkipDist;
};
const ReadCacheSettings& readCacheSettings();

class ReadCache {
 public:
  // Merges and checks the input headers (mergeInputHeaders; its exception
  // passes through) and makes one cursor per input. The handles stay the
  // caller's.
  explicit ReadCache(const std::vector<BAMHandle*>& inputs);
  virtual ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A cache for another thread over its own copies of the inputs, sharing the
  // header and the filters. `reference` is given to CRAM copies.
  virtual ReadCache* clone(FAHandle* reference);

  // Appends filters (not owned) after the existing ones.
  void addFilters(const std::vector<ReadFilter*>& filters);

  // Selects a contig by name; keeps the cache when it is the current one.
  // Null (and an empty cache) for null or a name that is not a contig, such
  // as "NO_COOR".
  const Contig* setContig(const char* name);
  // Moves the window to start at `begin` and loads every read starting
  // before `end`. A backward move starts over.
  void advance(uint32_t begin, uint32_t end);
  // Appends the cached reads overlapping [begin, end) whose flag word has no
  // bit of `mask`; frees reads behind the window on the way. Returns the
  // size of `out`. The reads stay the cache's. With a current reader (see
  // readAs), only the reads of its view.
  int getReads(uint32_t begin, uint32_t end, uint32_t mask, std::vector<Read*>& out);
  // Appends every cached read whose flag word has no bit of `mask` (the
  // batch of fetchUnmapped; views do not apply).
  int getAllReads(uint32_t mask, std::vector<Read*>& out);

  // Several readers (the engines of one walker) may share the cache, each
  // through a view of its own. A view shows only the reads that a cache
  // moved by that reader's requests alone would hand out; the cache loads
  // once for all of them and holds the reads of every view. So what a reader
  // gets never depends on what the others ask for: a margin one of them
  // needs brings reads in that the others do not count.
  struct Request {
    bool moves = false;  // false: the reader asks for nothing this time
    uint32_t begin = 0;
    uint32_t end = 0;
    // Reads already loaded from here on are still held by the reader's work
    // in flight: the cache keeps them, but loads nothing for them, so a
    // reader that has moved on past a gap does not bring the gap's reads in.
    uint32_t hold = UINT32_MAX;
  };
  // `count` readers with empty views; 0 (the start) reads the whole cache.
  void setReaders(size_t count);
  // Reader i asks for advance(requests[i].begin, requests[i].end) when it
  // moves: its view moves as a cache of its own would (a backward move
  // starts it over), then the cache advances over the union of the views,
  // keeping what the holds name. One request per reader.
  void advance(const std::vector<Request>& requests);
  // getReads calls from here on see reader `reader`'s view; -1: the whole
  // cache.
  void readAs(int reader) { reader_ = reader; }
  // Replaces the cached reads by the next batch of at most `maximum` reads
  // without coordinates; returns the number of records taken (filtered ones
  // included), 0 when there are none left.
  int fetchUnmapped(int maximum);
  // Sum of the inputs' index read counts.
  int64_t totalReads() const;

  // Records a shard owns: those of the current contig starting in [begin,
  // end). From here to endOwned, the records the input cursors deliver are
  // counted per input before any filter, each once, whichever window loaded
  // them (a margin past the previous shard may have).
  void beginOwned(uint32_t begin, uint32_t end);
  // Adds the owned counts to the run's sums per input and reference when
  // the shard's records were all delivered; once the shards have covered a
  // whole reference exactly, its sum is held to the index's count
  // (BAMHandle::checkIndexRecordCount throws on a difference). A shard read
  // with gaps, or overlapping one counted before, leaves its reference
  // unchecked rather than compared with a count that may be incomplete.
  void endOwned();

  MergedHeader* getHeader() const { return header; }
  QualTransform* getQualTransform() const { return qualTransform; }
  const std::deque<Read*>& cachedReads() const { return reads; }

  int32_t contig = -1;
  uint32_t windowBegin = 0;  // reads ending before it are dropped
  uint32_t loadedEnd = 0;
  // Records passed to addRecord since the cursors were made (filtered ones
  // included); walkers difference it per shard.
  uint64_t recordsLoaded = 0;

 protected:
  ReadCache(const ReadCache& parent, FAHandle* reference);

 private:
  struct HeapEntry {
    BAMHandle::FetchState* state;
    uint32_t input;
  };

  // The sums of owned records shared by a cache and its clones.
  struct OwnedSums {
    struct Reference {
      uint64_t records = 0;
      std::map<uint32_t, uint32_t> covered;  // begin -> end, disjoint
      bool settled = false;  // compared, or a shard could not count exactly
    };
    std::mutex mutex;
    std::vector<std::vector<Reference>> byInput;  // [input][input tid]
  };
  // Per input: owned records of the current shard, and the starts of those
  // delivered past its end, in order, for the shards that follow.
  struct Tally {
    uint64_t owned = 0;
    std::deque<uint32_t> ahead;
  };

  void initFetchStates();
  void clear();
  void resetTallies();
  void load(uint32_t from, uint32_t to, uint32_t after);
  void addRecord(const BamRecord* record, uint32_t input);
  Read* applyFilters(Read* read);
  bool isExcluded(const Read* read, uint32_t mask) const;
  BAMHandle* statHandle(uint32_t input) const;
  void heapPush(std::vector<HeapEntry>& heap, HeapEntry e) const;
  HeapEntry heapPop(std::vector<HeapEntry>& heap) const;

  // What a cache of one reader's own would hold: every read starting before
  // loadedEnd that ends after windowBegin.
  struct View {
    uint32_t windowBegin = 0;
    uint32_t loadedEnd = 0;
    uint32_t askedBegin = 0;  // windowBegin but for a hold: where loads start
  };
  // The end a load for advance(.., end) reaches from `loaded`.
  static uint32_t fillTarget(uint32_t loaded, uint32_t end);
  // advance(begin, end) that drops only the reads ending before `keep`
  // (at most `begin`): those between stay, but nothing is loaded for them.
  void advance(uint32_t keep, uint32_t end, uint32_t begin);

  std::deque<Read*> reads;
  std::vector<View> views_;
  int reader_ = -1;
  std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;
  std::vector<BAMHandle*> ownInputs;
  MergedHeader* header = nullptr;
  bool isClone = false;
  QualTransform* qualTransform = nullptr;
  std::vector<ReadFilter*> filters;
  std::vector<HeapEntry> heap_;

  std::shared_ptr<OwnedSums> ownedSums;
  std::vector<Tally> tallies;
  bool owning = false;
  bool ownExact = false;
  uint32_t ownBegin = 0;
  uint32_t ownEnd = 0;
  // Every record starting in [completeFrom, loadedEnd) has been delivered
  // since the last clear (UINT32_MAX: none).
  uint32_t completeFrom = UINT32_MAX;
  // Records starting before this were delivered since the last clear and
  // counted for an earlier shard or not counted at all.
  uint32_t attributedTo = 0;
};
