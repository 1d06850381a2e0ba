/*
 * Turns contigs and intervals into traversal records, cuts those into numbered shards for walker
 * threads and puts the results back into traversal order for one merger. Items become records,
 * produce() cuts records on demand, and refill() puts runs of shards into the walkers' queues.
 * Finished shards return through handBack() into a table sorted by record and shard number. A
 * frontier marks the first shard not yet handed back, and takeBatch() releases what lies before
 * it. Production, frontier, limits and failure share one mutex, which the private helpers expect
 * to be held already.
 */
#include "driver/sharder.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process_info.h"
#include "driver/driver_options.h"

const char* const kNoCoor = "NO_COOR";

bool is_no_coor(const char* contig) { return contig && std::strcmp(contig, kNoCoor) == 0; }

std::vector<TraversalItem> build_traversal_items(const std::vector<Contig>& contigs,
                                                 const IntervalMap* intervals) {
  std::vector<TraversalItem> items;
  if (!intervals) {
    for (const Contig& c : contigs) items.push_back({c.name, uint32_t(c.begin), c.length});
    return items;
  }
  // Works on a copy because matched contigs are erased from it, so whatever remains at the end
  // names no known contig. Output follows the order of the contig list, not of the map.
  IntervalMap left = *intervals;
  size_t count = 0;
  for (const auto& kv : left) count += kv.second.size();
  items.reserve(count);
  for (const Contig& c : contigs) {
    auto it = left.find(c.name);
    if (it == left.end()) continue;
    // Clipping can leave begin at or past end: interval 900-1000 on a contig of length 500 becomes
    // 900-500. Such items are kept, so later code has to test start < end before subtracting.
    for (const Interval& iv : it->second)
      items.push_back({c.name, std::max(iv.begin, uint32_t(c.begin)), std::min(iv.end, c.length)});
    left.erase(it);
  }
  for (const auto& kv : left) std::fprintf(stderr, "Unknown contig %s, ignored\n", kv.first.c_str());
  return items;
}

std::vector<Shard> build_traversal_records(const std::vector<TraversalItem>& items, IntervalMap* shards) {
  std::vector<Shard> records;
  auto add = [&](const TraversalItem& item, int32_t k, uint32_t begin, uint32_t end) {
    Shard r;
    r.contig = item.contig;
    r.start = begin;
    r.end = end;
    r.item = k;
    r.number = 0;
    r.source = &item;
    r.record = int32_t(records.size());
    records.push_back(r);
  };
  if (!shards) {
    records.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) add(items[k], int32_t(k), items[k].begin, items[k].end);
    return records;
  }
  // The single forward cursor below relies on the pieces of a contig being sorted and disjoint.
  mergeIntervals(*shards);
  const std::vector<Interval>* pieces = nullptr;
  size_t cursor = 0;
  const char* lastContig = nullptr;
  for (size_t k = 0; k < items.size(); ++k) {
    const TraversalItem& item = items[k];
    // The cursor carries over between consecutive items of one contig and restarts only when the
    // contig changes, so items of a contig must be adjacent and ascending.
    if (!lastContig || std::strcmp(lastContig, item.contig) != 0) {
      auto it = shards->find(item.contig);
      pieces = it == shards->end() ? nullptr : &it->second;
      cursor = 0;
      lastContig = item.contig;
    }
    if (!pieces) continue;
    // An item of 0-0 would fail the overlap test below, since no begin is less than 0. The first
    // piece is therefore taken without that test.
    if (is_no_coor(item.contig)) {
      if (cursor < pieces->size()) {
        const Interval& p = (*pieces)[cursor];
        add(item, int32_t(k), std::max(p.begin, item.begin), std::min(p.end, item.end));
      }
      continue;
    }
    while (cursor < pieces->size() && (*pieces)[cursor].end <= item.begin) ++cursor;
    // With items 100-200 and 200-300 and a piece 150-250, the first item yields 150-200 and leaves
    // the cursor in place, and the second yields 200-250.
    while (cursor < pieces->size() && (*pieces)[cursor].begin < item.end) {
      const Interval& p = (*pieces)[cursor];
      add(item, int32_t(k), std::max(p.begin, item.begin), std::min(p.end, item.end));
      // A piece reaching past this item may cover the next item too.
      if (p.end > item.end) break;
      ++cursor;
    }
  }
  return records;
}

int64_t total_record_bases(const std::vector<Shard>& records) {
  int64_t total = 0;
  for (const Shard& r : records)
    if (!is_no_coor(r.contig) && r.start < r.end) total += int64_t(r.end) - r.start;
  return total;
}

ShardScheduler::ShardScheduler(int groups, int32_t groupRefLen, int32_t groupChrNum,
                               int32_t interPolicy, int32_t intraPolicy)
    : queues_(size_t(std::max(groups, 1))),
      groups_(std::max(groups, 1)),
      groupRefLen_(groupRefLen),
      groupChrNum_(groupChrNum),
      interPolicy_(interPolicy),
      intraPolicy_(intraPolicy) {}

bool ShardScheduler::next(Shard& out, int group, WalkerContext*) {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextLocked(out, group);
}

// Length is counted per contig run from its first start to its latest end, gaps included. The
// shard that reaches a limit stays in the queue: with groupRefLen_ 1000, shards 0-400, 400-800 and
// 800-1200 all go in. A groupChrNum_ of 1 stops after a single shard.
bool ShardScheduler::refill(std::deque<Shard>& queue) {
  queue.clear();
  Shard s;
  int runs = 0;
  const char* runContig = nullptr;
  int64_t runStart = 0, finished = 0;
  while (produce(s)) {
    queue.push_back(s);
    if (runs == 0 || std::strcmp(runContig, s.contig) != 0) {
      // The new shard is already queued, so the previous contig's run ended at the element before
      // it.
      if (runs > 0) finished += int64_t(queue[queue.size() - 2].end) - runStart;
      ++runs;
      runContig = s.contig;
      runStart = s.start;
    }
    int64_t groupLen = finished + (int64_t(s.end) - runStart);
    if (groupLen >= groupRefLen_ || runs >= groupChrNum_ || is_no_coor(s.contig)) break;
  }
  return !queue.empty();
}

bool ShardScheduler::nextLocked(Shard& out, int group) {
  if (group < 0 || group >= groups_) {
    // Without a valid group, serve the queue whose front has the lowest number. If all queues are
    // empty this falls back to group 0, which is then refilled.
    group = 0;
    int32_t best = INT32_MAX;
    for (int g = 0; g < groups_; ++g) {
      if (!queues_[g].empty() && queues_[g].front().number < best) {
        best = queues_[g].front().number;
        group = g;
      }
    }
  }
  std::deque<Shard>& q = queues_[size_t(group)];
  if (q.empty()) refill(q);
  if (!q.empty()) {
    out = q.front();
    q.pop_front();
    return true;
  }
  // Production has ended: steal.
  std::vector<int> victims;
  for (int g = 0; g < groups_; ++g)
    if (!queues_[g].empty()) victims.push_back(g);
  if (victims.empty()) return false;
  // Policy 0 picks the shortest queue and 1 the longest, where ties keep the lowest group; other
  // values pick at random. The intra policy then takes the front, the back or a random element.
  int victim = victims[0];
  if (interPolicy_ == 0 || interPolicy_ == 1) {
    for (int g : victims) {
      size_t n = queues_[g].size(), b = queues_[size_t(victim)].size();
      if (interPolicy_ == 0 ? n < b : n > b) victim = g;
    }
  } else {
    victim = victims[size_t(nrand48(random_)) % victims.size()];
  }
  std::deque<Shard>& v = queues_[size_t(victim)];
  if (intraPolicy_ == 0) {
    out = v.front();
    v.pop_front();
  } else if (intraPolicy_ == 1) {
    out = v.back();
    v.pop_back();
  } else {
    size_t i = size_t(nrand48(random_)) % v.size();
    out = v[i];
    v.erase(v.begin() + long(i));
  }
  return true;
}

// records_ is declared before ranges_, which needs its size. A range end of -1 equals no shard
// number, so the frontier cannot leave a record that is still being cut. The low marks are 80% of
// the limits, so a capacity of 100 gives 80.
Sharder::Sharder(std::vector<Shard> records, const DriverOptions& opts)
    : ShardScheduler(opts.threadCount, std::max<int32_t>(opts.groupRefLen, 1), opts.groupChrNum,
                     opts.interStealPolicy, opts.intraStealPolicy),
      records_(std::move(records)),
      // A zero shard size would never leave a record: take each record whole.
      shardSize_(opts.shardSize ? opts.shardSize : UINT32_MAX),
      ranges_(records_.size(), {0, -1}),
      countLimit_(opts.schedulerCapacity),
      countLow_(uint32_t(opts.schedulerCapacity * 0.8)),
      bytesLimit_(opts.schedulerMemoryCapacity),
      bytesLow_(int64_t(double(opts.schedulerMemoryCapacity) * 0.8)),
      startTime_(wall_seconds()),
      active_(std::max(opts.threadCount, 1)) {
  for (Shard& r : records_) r.number = 0;
  totalBases_ = 0;
  for (const Shard& r : records_)
    if (r.start < r.end) totalBases_ += int64_t(r.end) - r.start;
  const int32_t n = int32_t(records_.size());
  if (n == 0) {
    current_ = -1;
    frontierRecord_ = -1;
    return;
  }
  // k becomes the index of the first trailing record without coordinates: n if there are none, 0
  // if there is nothing else. Only a mix of both kinds needs deferring.
  int32_t k = n;
  while (k > 0 && is_no_coor(records_[size_t(k - 1)].contig)) --k;
  frontierRecord_ = 0;
  limit_ = n;
  if (k < n && k > 0) {
    // The reads without coordinates go first, so that their long serial
    // stream overlaps the rest of the traversal; they merge last.
    current_ = k;
    deferred_ = k;
    // While this is -1 no shard matches the frontier and handBack() makes no walker wait.
    // leaveRecord() sets the real number when production turns to record 0.
    frontierShard_ = -1;
  } else {
    current_ = 0;
    deferred_ = 0;
    frontierShard_ = 0;
  }
  nextStart_ = records_[size_t(current_)].start;
  open_ = current_;
  ranges_[size_t(open_)].first = 0;
}

Sharder::~Sharder() {
  // Results still in the table were not taken by the merger, for example after a failure, and are
  // owned here.
  for (auto& kv : finished_)
    for (PieceResult& r : kv.second.results) delete r.result;
}

// When at most one walker is active, -1 lets it take the lowest-numbered queued shard, even from
// the queue of a walker waiting in handBack().
bool Sharder::next(Shard& out, int walkerIndex, WalkerContext* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) return false;
  return nextLocked(out, active_ > 1 ? walkerIndex : -1);
}

void Sharder::closeOpenRecord() {
  if (open_ >= 0) ranges_[size_t(open_)].second = counter_;
}

// Expects counter_ to count the shard just cut already, because it serves as the exclusive end of
// the old record and the first number of the new one.
void Sharder::leaveRecord() {
  ++current_;
  if (current_ < limit_) {
    nextStart_ = records_[size_t(current_)].start;
    // Must come before open_ changes, or the wrong record would be closed.
    closeOpenRecord();
    open_ = current_;
    ranges_[size_t(open_)].first = counter_;
  } else if (deferred_ > 0) {
    limit_ = deferred_;
    deferred_ = 0;
    current_ = 0;
    nextStart_ = records_[0].start;
    closeOpenRecord();
    open_ = 0;
    ranges_[0].first = counter_;
    frontierRecord_ = 0;
    frontierShard_ = counter_;
  } else {
    // takeBatch() tests for this value to recognise the end, so a waiting merger has to be woken.
    current_ = -1;
    closeOpenRecord();
    mergeCond_.notify_one();
  }
}

// With a shard size of 1000, a record 1500-3200 gives 1500-2000, 2000-3000 and 3000-3200.
bool Sharder::produce(Shard& out) {
  if (current_ < 0) return false;
  const Shard& rec = records_[size_t(current_)];
  out = rec;
  out.records = 1;
  out.start = nextStart_;
  // Shards end on the contig's grid of the shard size, whatever the record's
  // start (a --shard border or an interval between grid points).
  uint64_t next = (uint64_t(nextStart_) / shardSize_ + 1) * shardSize_;
  // The end of the last grid cell can exceed 32 bits, hence the 64-bit arithmetic and the clamp.
  out.end = uint32_t(std::min<uint64_t>(next, UINT32_MAX));
  out.number = counter_++;
  if (next < rec.end) {
    nextStart_ = uint32_t(next);
    return true;
  }
  out.end = rec.end;
  // leaveRecord() may jump to record 0 or -1 instead of the successor. Comparing current_ with
  // first + out.records keeps the loop from joining across such a jump.
  const int32_t first = current_;
  leaveRecord();
  if (is_no_coor(out.contig) || out.start >= out.end) return true;
  // The records that follow in the same grid cell join this shard. A record
  // joined whole gets an empty range of shards (it owns none: its results
  // are merged with this shard), one running past the cell owns the next.
  while (current_ == first + out.records && current_ < limit_ && out.records < itemCap_) {
    const Shard& r = records_[size_t(current_)];
    if (r.contig != out.contig || is_no_coor(r.contig) || r.start >= r.end || r.start < out.end ||
        uint64_t(r.start) >= next)
      break;
    // With a shard size of 1000, records 100-200, 300-400 and 900-1500 make one shard 100-1000
    // with three records; the next shard starts at 1000 and belongs to the third.
    ++out.records;
    if (next < r.end) {
      out.end = uint32_t(next);
      nextStart_ = uint32_t(next);
      return true;
    }
    out.end = r.end;
    leaveRecord();
  }
  return true;
}

void Sharder::capItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  itemCap_ = kItemsAlone;
}

// Only the first and last pieces are trimmed to the shard; those between are whole records. Shard
// 100-1000 over records 100-200, 300-400 and 900-1500 gives 100-200, 300-400 and 900-1000.
Shard Sharder::piece(const Shard& s, int32_t k) const {
  Shard p = records_[size_t(s.record + k)];
  p.number = s.number;
  p.records = 1;
  if (k == 0) p.start = s.start;
  if (k == s.records - 1) p.end = s.end;
  return p;
}

// With ranges {0,1}, {1,1} and {1,3}, finishing shard 0 moves the frontier past the empty second
// record to shard 1 of the third. Both fields become -1 once the last record is done.
void Sharder::advanceFrontier() {
  ++frontierShard_;
  // Records joined to an earlier shard own an empty range: passed over.
  while (frontierShard_ == ranges_[size_t(frontierRecord_)].second) {
    ++frontierRecord_;
    if (frontierRecord_ >= int32_t(records_.size())) {
      frontierRecord_ = -1;
      frontierShard_ = -1;
      return;
    }
    frontierShard_ = ranges_[size_t(frontierRecord_)].first;
  }
}

void Sharder::printProgress(const Shard& s, int64_t bases) {
  const int64_t T = totalBases_;
  int64_t& D = basesDone_;
  // A line is printed only when a 5% step is crossed: going from 4% to 6% prints, 4% to 4.9% does
  // not. P is therefore at least 5 when it divides below, and a total of zero prints nothing.
  const int64_t oldStep = T ? (D * 100 / T) / 5 : 20;
  D += bases;
  const int64_t P = T ? D * 100 / T : 100;
  if (oldStep >= P / 5) return;
  const double elapsed = wall_seconds() - startTime_;
  char line[1024];
  int n = std::snprintf(line, sizeof line,
                        "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, "
                        "user %.1fs, sys %.1fs, output queue size %d\n",
                        int(P), s.contig, int(s.start + 1), elapsed, double(100 - P) * elapsed / double(P),
                        int(peak_rss() >> 20), double(totals_.user) / 1e6, double(totals_.sys) / 1e6,
                        int(pending_));
  if (n < 0) return;
  // snprintf returns the length it wanted, which can exceed what was stored.
  if (size_t(n) >= sizeof line) n = int(sizeof line - 1);
  // Progress lines go to the error stream only.
  static std::mutex progressMutex;
  std::lock_guard<std::mutex> lock(progressMutex);
  ssize_t w = ::write(2, line, size_t(n));
  (void)w;
}

void Sharder::handBack(const Shard& s, std::vector<PieceResult> results, const ShardUsage& usage,
                       int progressLevel) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A waiting walker does not count as active, which is what next() and the wait condition below
  // look at.
  --active_;
  int64_t bases = 0;
  for (int32_t k = 0; k < s.records; ++k) {
    const Shard p = piece(s, k);
    if (!is_no_coor(p.contig) && p.start < p.end) bases += int64_t(p.end) - p.start;
  }
  for (const PieceResult& r : results) bytesInFlight_ += r.result->memoryUsage();
  totals_.user += usage.user;
  totals_.sys += usage.sys;
  totals_.wall += usage.wall;
  totals_.calls += usage.calls;
  totals_.reads += usage.reads;
  if (progressLevel != 0) printProgress(s, bases);

  // Ordered by record first, because deferred records hold the lowest shard numbers yet merge
  // last.
  const std::pair<int32_t, int32_t> key(s.record, s.number);
  auto it = finished_.insert_or_assign(key, FinishedShard{s, std::move(results)}).first;
  ++pending_;
  if (atFrontier(s)) {
    advanceFrontier();
    // Shards that finished early are passed in one go: if 4, 5 and 7 of a record are present,
    // handing back 3 moves the frontier to 6.
    for (++it; it != finished_.end() && frontierRecord_ >= 0; ++it) {
      const std::pair<int32_t, int32_t> f(frontierRecord_, frontierShard_);
      if (it->first < f) continue;
      if (it->first != f) break;
      advanceFrontier();
    }
    mergeCond_.notify_one();
  }
  // The walker holding the frontier shard never waits, nor does the last
  // walker outside this section, so the frontier always moves on.
  while (!failure_ && active_ != 0 && frontierShard_ >= 0 && s.number > frontierShard_ &&
         (pending_ > int64_t(countLimit_) || bytesInFlight_ > bytesLimit_))
    spaceCond_.wait(lock);
  ++active_;
}

bool Sharder::takeBatch(std::vector<FinishedShard>& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failure_) return false;
    while (!finished_.empty()) {
      auto it = finished_.begin();
      const auto& k = it->first;
      // A frontier record of -1 means every shard has been handed back, so the whole table may go.
      if (frontierRecord_ == -1 || k.first < frontierRecord_ ||
          (k.first == frontierRecord_ && k.second < frontierShard_)) {
        // pending_ drops here, but the bytes stay counted until batchMerged(), as the results
        // still occupy memory.
        batch.push_back(std::move(it->second));
        finished_.erase(it);
        --pending_;
      } else {
        break;
      }
    }
    if (!batch.empty()) return true;
    if (current_ == -1 && frontierRecord_ == -1) return false;
    mergeCond_.wait(lock);
  }
}

void Sharder::batchMerged(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytesInFlight_ -= bytes;
  // Waiting starts above the full limits but ends only when both figures are at or below their low
  // marks, so walkers do not stop and start with each batch.
  if (pending_ <= int64_t(countLow_) && bytesInFlight_ <= bytesLow_) spaceCond_.notify_all();
}

void Sharder::fail(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later errors are dropped. Setting this under the mutex before notifying ensures that no waiter
  // misses it.
  if (!failure_) failure_ = error;
  mergeCond_.notify_all();
  spaceCond_.notify_all();
}

std::exception_ptr Sharder::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

ShardUsage Sharder::usageTotals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return totals_;
}
