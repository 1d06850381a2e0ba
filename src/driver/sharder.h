// Traversal records, the sharder that cuts them into numbered shards, and the
// scheduler that hands shards to walkers. The sharder also keeps the table of
// finished shards, the merge frontier and the back-pressure limits that the
// walkers and the merger share (all under one mutex).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "readdata/ref/fasta.h"
#include "readdata/ref/interval.h"

class DriverOptions;

// Name of the pseudo-contig that stands for the reads without coordinates.
extern const char* const kNoCoor;
bool is_no_coor(const char* contig);

// Traversal items in order: one per contig, or one per interval clipped to
// its contig when `intervals` is given. Intervals of contigs missing from
// the list are reported ("Unknown contig %s, ignored") and dropped.
std::vector<TraversalItem> build_traversal_items(const std::vector<Contig>& contigs,
                                                 const IntervalMap* intervals);

// Traversal records (Shard layout, number 0, `record` = position): one per
// item, or in sharded mode (`shards` non-null) the pieces of each item that
// the shard map covers. `items` must outlive the records (they point into
// it). The shard map is normalised (mergeIntervals) in place.
std::vector<Shard> build_traversal_records(const std::vector<TraversalItem>& items, IntervalMap* shards);

// Sum of (end - begin) over the records with begin < end that are not the
// reads without coordinates.
int64_t total_record_bases(const std::vector<Shard>& records);

// Shard hand-out by groups: each walker owns a queue refilled with a run of
// consecutive shards; once production ends walkers steal from each other.
class ShardScheduler {
 public:
  ShardScheduler(int groups, int32_t groupRefLen, int32_t groupChrNum, int32_t interPolicy,
                 int32_t intraPolicy);
  virtual ~ShardScheduler() = default;
  ShardScheduler(const ShardScheduler&) = delete;
  ShardScheduler& operator=(const ShardScheduler&) = delete;

  // The next shard for `group` (-1: the group whose queue front comes first);
  // false when no shard is left anywhere. Takes the scheduler mutex.
  virtual bool next(Shard& out, int group, WalkerContext* context);
  // Cuts the next shard; false once production has ended. Mutex held.
  virtual bool produce(Shard& out) = 0;
  // Refills `queue` with a run of shards; false when nothing was produced.
  // Mutex held.
  virtual bool refill(std::deque<Shard>& queue);

 protected:
  bool nextLocked(Shard& out, int group);

  std::mutex mutex_;
  std::vector<std::deque<Shard>> queues_;
  unsigned short random_[3] = {7919, 0, 0};
  int groups_;
  int32_t groupRefLen_;
  int32_t groupChrNum_;
  int32_t interPolicy_;
  int32_t intraPolicy_;
};

// What a walker measured for one shard.
struct ShardUsage {
  int64_t user = 0;  // microseconds
  int64_t sys = 0;
  int64_t wall = 0;
  int64_t calls = 0;
  int64_t reads = 0;
};

// One result of a handed-back shard: algorithm `algo`'s, merged with the
// shard's piece `piece` (Sharder::piece).
struct PieceResult {
  int32_t piece;
  int32_t algo;
  Algo::Result* result;
};

// A handed-back shard and its results, merged in order: by piece, then by
// algorithm. Only results are kept, never a piece without one: a shard may
// cover thousands of intervals of a target list.
struct FinishedShard {
  Shard shard;
  std::vector<PieceResult> results;
};

class Sharder : public ShardScheduler {
 public:
  // Thread count, limits, policies and shard size come from `opts`.
  Sharder(std::vector<Shard> records, const DriverOptions& opts);
  ~Sharder() override;

  bool next(Shard& out, int walkerIndex, WalkerContext* context) override;
  // Cuts the next shard on the contig's grid of the shard size. Records that
  // follow on the same contig within the same grid cell join the shard
  // (Shard::records), so a long list of small intervals makes about as many
  // shards as the bases they span, not one per interval.
  bool produce(Shard& out) override;
  // Piece k of `shard` (k < shard.records): the part of the k-th record it
  // covers, with the record's item and the shard's number. Needs no lock
  // (records are fixed).
  Shard piece(const Shard& shard, int32_t k) const;
  // A walker has an engine that takes each item as a shard of its own (a
  // part file, a flush per item): from now on a shard joins at most
  // kItemsAlone records, so that such engines keep a few temporaries per
  // thread and shards enough to spread over the walkers. Every walker calls
  // it, if at all, before its first next().
  void capItems();
  static constexpr int32_t kItemsAlone = 4;

  // Hand-back by a walker: queues the shard's results for merging in
  // traversal order, advances the merge frontier, prints progress (level
  // above 0) and waits while the walker runs too far ahead of the merger.
  void handBack(const Shard& shard, std::vector<PieceResult> results, const ShardUsage& usage,
                int progressLevel);

  // Merger side: waits for the finished shards before the frontier and moves
  // them into `batch` (in traversal order). False once every shard has been
  // merged, or after a failure.
  bool takeBatch(std::vector<FinishedShard>& batch);
  // The merger has merged results holding `bytes`.
  void batchMerged(int64_t bytes);

  // Records the first failure (a walker's or the merger's) and wakes every
  // waiter; production stops and waiting walkers and the merger return.
  void fail(std::exception_ptr error);
  std::exception_ptr failure();

  int64_t totalBases() const { return totalBases_; }
  ShardUsage usageTotals();

 private:
  void closeOpenRecord();
  // Moves production past the current record (ranges, deferred records, end).
  void leaveRecord();
  bool atFrontier(const Shard& s) const {
    return s.record == frontierRecord_ && s.number == frontierShard_;
  }
  void advanceFrontier();
  void printProgress(const Shard& s, int64_t bases);

  // Production.
  std::vector<Shard> records_;
  uint32_t shardSize_;
  int32_t current_ = -1;
  int32_t deferred_ = 0;
  int32_t limit_ = 0;
  int32_t open_ = -1;
  int32_t counter_ = 0;
  uint32_t nextStart_ = 0;
  int32_t itemCap_ = INT32_MAX;  // records a shard may join

  // Merge order and back-pressure.
  std::vector<std::pair<int32_t, int32_t>> ranges_;  // per record {first, end} shard
  int32_t frontierRecord_ = -1;
  int32_t frontierShard_ = 0;
  std::map<std::pair<int32_t, int32_t>, FinishedShard> finished_;  // (record, number)
  int64_t pending_ = 0;
  int64_t bytesInFlight_ = 0;
  uint32_t countLimit_;
  uint32_t countLow_;
  int64_t bytesLimit_;
  int64_t bytesLow_;
  std::condition_variable mergeCond_;
  std::condition_variable spaceCond_;

  // Progress and usage.
  int64_t totalBases_ = 0;
  int64_t basesDone_ = 0;
  ShardUsage totals_;
  double startTime_;
  int32_t active_;

  std::exception_ptr failure_;
};
