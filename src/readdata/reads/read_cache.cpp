/*
 * Merges the records of several inputs for one contig, in position order, into a sliding window of
 * filtered reads. setContig() picks the contig, advance() moves the window and has load() fetch
 * what is missing, addRecord() copies and filters each record, and getReads() hands out pointers
 * and frees what fell behind. Clones share header, filters and record sums with their parent but
 * read through their own handles. beginOwned() and endOwned() bracket a shard whose records are
 * counted; the sums go to checkIndexRecordCount() once a contig is covered whole.
 */
#include "readdata/reads/read_cache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/qual_transform.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_filter.h"

namespace {

constexpr long kMaxSetting = 1L << 30;
// Disjoint stretches a reference's owned sums may wait on. Shards finish a
// little out of order, leaving a few gaps that later shards fill; a target
// list leaves one gap per interval that nothing fills, so that reference is
// never checked and its stretches would grow with the list.
constexpr size_t kMaxCoveredStretches = 1 << 16;

// An empty value, trailing text as in 8k, or a number out of range throws; the fallback serves
// only for a variable that is not set.
uint32_t readSetting(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  char* endp = nullptr;
  errno = 0;
  const long x = std::strtol(v, &endp, 10);
  if (!*v || *endp || errno || x < 0 || x > kMaxSetting)
    throw std::runtime_error(qv::format(
        ERRFMT("Invalid value \"%s\" of the environment variable %s: expected an integer from 0 to %ld\n"), v,
        name, kMaxSetting));
  return uint32_t(x);
}

// Later sorting: true when a's record comes after b's (the heap keeps the
// smallest on top); equal records keep input order.
struct After {
  bool operator()(const auto& a, const auto& b) const {
    const int c = a.state->record->compareCore(b.state->record, true, 0);
    return c != 0 ? c > 0 : a.input > b.input;
  }
};

inline uint32_t effectiveEnd(const Read* r) { return r->end == r->pos ? r->pos + 1 : r->end; }

}  // namespace

const ReadCacheSettings& readCacheSettings() {
  static const ReadCacheSettings s{readSetting("MIN_FILL_SIZE", 0), readSetting("MIN_SKIP_DIST", 8192)};
  return s;
}

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs) {
  readCacheSettings();  // a bad setting ends the set-up, not a walker
  auto h = std::make_unique<MergedHeader>();
  mergeInputHeaders(*h, inputs);
  header = h.release();
  qualTransform = new QualTransform(header);
  // Placed first, so filters added later see the corrected qualities.
  filters.push_back(qualTransform);
  ownedSums = std::make_shared<OwnedSums>();
  for (BAMHandle* in : inputs)
    ownedSums->byInput.emplace_back(size_t(in->header ? std::max(in->header->targetCount, 0) : 0));
  initFetchStates();
}

// The parent deletes the shared header and transform, so it must outlive its clones.
ReadCache::ReadCache(const ReadCache& parent, FAHandle* reference)
    : header(parent.header),
      isClone(true),
      qualTransform(parent.qualTransform),
      filters(parent.filters),
      ownedSums(parent.ownedSums) {
  try {
    for (BAMHandle* in : header->inputs) {
      BAMHandle* c = in->clone();
      if (!c)
        throw std::runtime_error(qv::format(ERRFMT("Failed to re-open %s: %s\n"), in->path.c_str(), "not open"));
      ownInputs.push_back(c);
      if (reference && c->typeName == "CRAM") c->setReference(reference);
    }
    initFetchStates();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handles are released here, after
    // the fetch states made from them.
    fetchStates.clear();
    for (BAMHandle* c : ownInputs) delete c;
    throw;
  }
}

ReadCache::~ReadCache() {
  // Has to run while the handles exist, because clear() counts into their statistics.
  clear();
  fetchStates.clear();
  for (BAMHandle* c : ownInputs) delete c;
  if (!isClone) {
    delete qualTransform;
    delete header;
  }
}

ReadCache* ReadCache::clone(FAHandle* reference) { return new ReadCache(*this, reference); }

void ReadCache::addFilters(const std::vector<ReadFilter*>& more) {
  filters.insert(filters.end(), more.begin(), more.end());
}

BAMHandle* ReadCache::statHandle(uint32_t input) const {
  return isClone ? ownInputs[input] : header->inputs[input];
}

void ReadCache::initFetchStates() {
  fetchStates.clear();
  const std::vector<BAMHandle*>& hs = isClone ? ownInputs : header->inputs;
  for (BAMHandle* h : hs) fetchStates.emplace_back(h->newFetchState());
  tallies.assign(hs.size(), Tally());
  contig = -1;
  recordsLoaded = 0;
  resetTallies();
}

void ReadCache::clear() {
  for (Read* r : reads) {
    if (r->pos >= loadedEnd) statHandle(r->inputIndex)->stats.dropped++;
    delete r;
  }
  reads.clear();
  windowBegin = loadedEnd = 0;
  resetTallies();
}

void ReadCache::resetTallies() {
  // The cursors start over: whatever they delivered is delivered again.
  for (Tally& t : tallies) {
    t.owned = 0;
    t.ahead.clear();
  }
  completeFrom = UINT32_MAX;
  attributedTo = 0;
  ownExact = true;
}

// Starts counting the records that start in [begin, end). Those delivered early wait in ahead in
// position order: if the shard [0, 1000) loaded a record at 1100, the shard [1000, 2000) takes it
// from there. Queued records before begin belong to no coming shard and are dropped.
void ReadCache::beginOwned(uint32_t begin, uint32_t end) {
  owning = contig >= 0 && begin < end;
  if (!owning) return;
  ownBegin = begin;
  ownEnd = end;
  // Records below attributedTo may have been counted for another shard or loaded without an owner,
  // so a shard starting below it has no exact count.
  ownExact = begin >= attributedTo;
  for (Tally& t : tallies) {
    t.owned = 0;
    while (!t.ahead.empty() && t.ahead.front() < begin) t.ahead.pop_front();
    while (!t.ahead.empty() && t.ahead.front() < end) {
      t.ahead.pop_front();
      t.owned++;
    }
  }
}

void ReadCache::endOwned() {
  if (!owning) return;
  owning = false;
  attributedTo = std::max(attributedTo, ownEnd);
  // The count holds only if loading left no gap inside the shard: complete from ownBegin or
  // earlier, and carried on to ownEnd.
  const bool exact = ownExact && completeFrom <= ownBegin && loadedEnd >= ownEnd;
  const uint32_t length = header->contigs[size_t(contig)].length;
  for (uint32_t i = 0; i < tallies.size(); ++i) {
    const int32_t t = header->inputTidByMerged[i][size_t(contig)];
    const uint64_t owned = tallies[i].owned;
    tallies[i].owned = 0;
    if (t < 0 || size_t(t) >= ownedSums->byInput[i].size()) continue;
    uint64_t total = 0;
    {
      std::lock_guard<std::mutex> lock(ownedSums->mutex);
      OwnedSums::Reference& r = ownedSums->byInput[i][size_t(t)];
      if (r.settled) continue;
      // A range counted twice (overlapping intervals) would double its records.
      auto next = r.covered.lower_bound(ownBegin);
      const bool overlaps = (next != r.covered.end() && next->first < ownEnd) ||
                            (next != r.covered.begin() && std::prev(next)->second > ownBegin);
      // One inexact or overlapping shard ends the comparison for this reference for good, since
      // the sum can no longer be right.
      if (!exact || overlaps) {
        r.settled = true;
        r.covered.clear();
        continue;
      }
      r.records += owned;
      // Touching stretches are joined: with [0, 1000) and [2000, 3000) present, adding [1000,
      // 2000) extends the left one to 2000 and then to 3000, leaving one entry.
      auto at = r.covered.emplace(ownBegin, ownEnd).first;
      if (at != r.covered.begin() && std::prev(at)->second == at->first) {
        std::prev(at)->second = at->second;
        at = std::prev(r.covered.erase(at));
      }
      if (auto after = std::next(at); after != r.covered.end() && after->first == at->second) {
        at->second = after->second;
        r.covered.erase(after);
      }
      if (r.covered.size() > kMaxCoveredStretches) {
        r.settled = true;
        r.covered.clear();
        continue;
      }
      if (r.covered.size() != 1 || r.covered.begin()->first != 0 || r.covered.begin()->second < length) continue;
      // Whole: the last shard of the reference compares, once.
      r.settled = true;
      total = r.records;
    }
    // Called outside the lock on the copied total. settled was set under the lock, so one thread
    // at most gets here for an input's reference.
    header->inputs[i]->checkIndexRecordCount(t, total);
  }
}

// Asking for the current contig keeps the loaded window; another or an unknown one empties it and
// resets the readers' views, whose positions would no longer mean the same place.
const Contig* ReadCache::setContig(const char* name) {
  const int32_t idx = header->getContigIndex(name);
  // A shard's count belongs to its contig: another one ends it uncounted.
  if (idx != contig) owning = false;
  if (idx < 0) {
    contig = -1;
    clear();
    for (View& v : views_) v = View();
    return nullptr;
  }
  if (idx != contig) {
    clear();
    for (View& v : views_) v = View();
    contig = idx;
  }
  return &header->contigs[size_t(idx)];
}

// With a fill size of 5000, 10000 loaded and 12000 asked for, the target is 15000; with a fill
// size of 0 it is 12000. The cap is there because load() passes signed 32-bit positions to
// fetch().
uint32_t ReadCache::fillTarget(uint32_t loaded, uint32_t end) {
  const uint64_t target = std::max<uint64_t>(end, uint64_t(loaded) + readCacheSettings().minFillSize);
  return uint32_t(std::min<uint64_t>(target, INT32_MAX));
}

void ReadCache::advance(uint32_t begin, uint32_t end) { advance(begin, end, begin); }

void ReadCache::advance(uint32_t keep, uint32_t end, uint32_t begin) {
  // Reads behind the window may already be freed or skipped, so a step back starts over.
  if (keep < windowBegin) clear();
  // Set before load(), which skips records ending at or before it. Held reads that fall behind are
  // freed later, in getReads().
  windowBegin = keep;
  if (loadedEnd >= end) return;
  const uint32_t to = fillTarget(loadedEnd, end);
  // A short gap is read through, a long one jumped: with 10000 loaded and a skip distance of 8192,
  // a begin of 15000 loads from 10000 and one of 20000 from 20000. load() also gets the old end,
  // so reads that start in the jumped gap and reach past it still come.
  const uint32_t from =
      (loadedEnd != 0 && uint64_t(begin) < uint64_t(loadedEnd) + readCacheSettings().minSkipDist) ? loadedEnd : begin;
  load(from, to, loadedEnd);
  loadedEnd = to;
}

void ReadCache::setReaders(size_t count) {
  views_.assign(count, View());
  reader_ = -1;
}

// Serves several readers from one cache: each request moves its reader's view, then the cache
// advances to a range spanning the views in use. A reader that does not move still has its loaded
// window kept.
void ReadCache::advance(const std::vector<Request>& requests) {
  uint32_t keep = UINT32_MAX, begin = UINT32_MAX, end = 0;
  for (size_t i = 0; i < views_.size() && i < requests.size(); ++i) {
    View& v = views_[i];
    const Request& q = requests[i];
    if (q.moves) {
      // Zero marks the view as empty, so its new end is not derived from the old one.
      if (q.begin < v.windowBegin) v.loadedEnd = 0;
      // The held reads stay in the view (the work holding them reads them
      // again when it completes); a hold below the window names reads
      // already dropped.
      v.windowBegin = std::min(q.begin, std::max(q.hold, v.windowBegin));
      v.askedBegin = q.begin;
      if (v.loadedEnd < q.end) v.loadedEnd = fillTarget(v.loadedEnd, q.end);
    }
    if (v.loadedEnd == 0) continue;  // an empty view keeps nothing
    keep = std::min(keep, v.windowBegin);
    begin = std::min(begin, v.askedBegin);
    end = std::max(end, v.loadedEnd);
  }
  // A view may reach further than this round's requests (it loaded before
  // the cache last started over): the cache covers it again.
  if (end > keep) advance(keep, end, begin);
}

void ReadCache::heapPush(std::vector<HeapEntry>& heap, HeapEntry e) const {
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), After());
}

ReadCache::HeapEntry ReadCache::heapPop(std::vector<HeapEntry>& heap) const {
  std::pop_heap(heap.begin(), heap.end(), After());
  HeapEntry e = heap.back();
  heap.pop_back();
  return e;
}

// Merges the records of the inputs that have the contig by position, which keeps reads sorted;
// getReads() relies on that to stop early.
void ReadCache::load(uint32_t from, uint32_t to, uint32_t after) {
  if (contig < 0 || fetchStates.empty()) return;
  std::vector<HeapEntry>& heap = heap_;
  heap.clear();
  for (uint32_t i = 0; i < fetchStates.size(); ++i) {
    const int32_t t = header->inputTidByMerged[i][size_t(contig)];
    if (t < 0) continue;
    BAMHandle::FetchState* fs = fetchStates[i].get();
    fs->fetch(t, int32_t(from), int32_t(to), int32_t(after));
    if (fs->record) heap.push_back(HeapEntry{fs, i});
  }
  // Records starting in [from, to) all come now; those in [after, from)
  // only when they reach past from.
  if (from != after || completeFrom == UINT32_MAX) completeFrom = from;
  // Records loaded outside a shard are not tallied, so a later shard starting before this end must
  // not count as exact.
  if (!owning) attributedTo = std::max(attributedTo, to);
  // Follows the start of the last record added. Records come sorted, so once it reaches
  // windowBegin no later one can end at or before the window and the skip test is no longer
  // needed.
  uint32_t mark = from;
  auto process = [&](const BamRecord* rec, uint32_t input) {
    // Tallied before the skip test, because a skipped record still belongs to the shard.
    if (owning) {
      const uint32_t p = uint32_t(rec->pos);
      if (p >= ownEnd) {
        tallies[input].ahead.push_back(p);
      } else if (p >= ownBegin) {
        tallies[input].owned++;
      }
    }
    if (windowBegin > mark) {
      // The end getReads judges by: a read covering no reference base
      // still covers its position.
      const uint32_t p = uint32_t(rec->pos);
      const uint32_t e = rec->cigarCount ? std::max(uint32_t(rec->calcEnd(rec->cigar())), p + 1) : p + 1;
      if (e <= windowBegin) {
        statHandle(input)->stats.skipped++;
        return;
      }
    }
    addRecord(rec, input);
    mark = std::max(mark, uint32_t(rec->pos));
  };
  if (heap.size() == 1) {
    HeapEntry e = heap.front();
    heap.clear();
    while (e.state->record) {
      process(e.state->record, e.input);
      e.state->advance();
    }
    return;
  }
  std::make_heap(heap.begin(), heap.end(), After());
  while (!heap.empty()) {
    HeapEntry e = heapPop(heap);
    process(e.state->record, e.input);
    e.state->advance();
    if (e.state->record) heapPush(heap, e);
  }
}

// Copies the record, moves its contig numbers from the input's numbering to the merged one and
// then runs the filters, which therefore see merged numbers. With no contig set the numbers stay
// as read.
void ReadCache::addRecord(const BamRecord* rec, uint32_t input) {
  ReadGroup* rg = header->findReadGroup(rec, input);
  bool bibd = false;
  for (ReadFilter* f : filters)
    if (f->needsBIBD(rg)) {
      bibd = true;
      break;
    }
  std::unique_ptr<BAMRead> read(BAMRead::create(rec, rg, bibd, input));
  if (contig != -1) {
    if (read->mtid == read->tid) {
      read->mtid = contig;
    } else {
      // A mate on another contig is looked up by name. A number of 0 or more that does not resolve
      // throws; one below -1 becomes -1 and the mate is marked unmapped.
      const auto& names = header->nameByInputTid[input];
      const int32_t m = (read->mtid >= 0 && size_t(read->mtid) < names.size())
                            ? header->getContigIndex(names[size_t(read->mtid)])
                            : -1;
      if (m >= 0) {
        read->mtid = m;
      } else if (read->mtid >= 0) {
        throw std::runtime_error(qv::format(
            ERRFMT("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n"), read->name,
            header->contigs[size_t(contig)].name, rec->pos + 1, rec->mtid, header->inputs[input]->path.c_str()));
      } else if (read->mtid != -1) {
        read->mtid = -1;
        read->flag |= BAM_FMUNMAP;
      }
    }
    read->tid = contig;
  }
  Read* kept = applyFilters(read.release());
  if (kept) reads.push_back(kept);
  recordsLoaded++;
}

// Takes ownership of the read. A filter may return the same read, another one or null; in the last
// two cases, and on an exception, the old read is deleted here, so a filter must not delete its
// argument.
Read* ReadCache::applyFilters(Read* read) {
  for (ReadFilter* f : filters) {
    Read* r;
    try {
      r = f->apply(read);
    } catch (...) {
      delete read;
      throw;
    }
    if (r != read) delete read;
    if (!r) return nullptr;
    read = r;
  }
  return read;
}

bool ReadCache::isExcluded(const Read* read, uint32_t mask) const {
  // Flag filters join here (per-mask copies) once they exist; until then
  // the mask alone decides.
  return (read->flagWord() & mask) != 0;
}

// Appends to out and returns its full size, earlier content included. The cache keeps ownership,
// and a later call may free reads that end at or before windowBegin, so the pointers must not be
// used beyond the window.
int ReadCache::getReads(uint32_t begin, uint32_t end, uint32_t mask, std::vector<Read*>& out) {
  // The reads shown: those starting before `shownEnd` that end after
  // `shownBegin`, the whole cache or the current reader's view (a part of it).
  uint32_t shownBegin = windowBegin, shownEnd = loadedEnd;
  if (reader_ >= 0 && size_t(reader_) < views_.size()) {
    shownBegin = views_[size_t(reader_)].windowBegin;
    shownEnd = views_[size_t(reader_)].loadedEnd;
  }
  if (shownBegin >= end || begin >= shownEnd) return int(out.size());
  const uint32_t stopAt = std::min(end, shownEnd);
  const uint32_t after = std::max(begin, shownBegin);
  size_t stop = 0, removed = 0;
  for (; stop < reads.size(); ++stop) {
    Read*& r = reads[stop];
    if (r->pos >= stopAt) break;
    const uint32_t e = effectiveEnd(r);
    // Judged by the cache's window, not the current reader's view, since another reader may still
    // need the read.
    if (e <= windowBegin) {
      delete r;
      r = nullptr;
      removed++;
      continue;
    }
    if (e > after && !isExcluded(r, mask)) {
      out.push_back(r);
      statHandle(r->inputIndex)->stats.fetched++;
    }
  }
  if (removed) {
    // Close the gaps inside the walked prefix, keeping the load order.
    size_t w = stop;
    // Survivors move towards the end of the prefix, last one first: for a, gap, b, gap, c the
    // write index goes 4, 3, 2, and the first two slots are then erased in one step.
    for (size_t i = stop; i-- > 0;)
      if (reads[i]) reads[--w] = reads[i];
    reads.erase(reads.begin(), reads.begin() + ptrdiff_t(w));
  }
  return int(out.size());
}

int ReadCache::getAllReads(uint32_t mask, std::vector<Read*>& out) {
  for (Read* r : reads) {
    if (r->flagWord() & mask) continue;
    out.push_back(r);
    statHandle(r->inputIndex)->stats.fetched++;
  }
  return int(out.size());
}

// Deletes the reads held so far and loads up to maximum records fetched with contig -1. The result
// counts records taken, including those a filter dropped, so it can exceed the number of reads now
// held.
int ReadCache::fetchUnmapped(int maximum) {
  for (Read* r : reads) delete r;
  reads.clear();
  if (maximum <= 0) return 0;
  std::vector<HeapEntry>& heap = heap_;
  heap.clear();
  for (uint32_t i = 0; i < fetchStates.size(); ++i) {
    BAMHandle::FetchState* fs = fetchStates[i].get();
    fs->fetch(-1, 0, 0, 0);
    if (fs->record) heap.push_back(HeapEntry{fs, i});
  }
  std::make_heap(heap.begin(), heap.end(), After());
  int taken = 0;
  while (taken < maximum && !heap.empty()) {
    HeapEntry e = heapPop(heap);
    addRecord(e.state->record, e.input);
    ++taken;
    e.state->advance();
    if (e.state->record) heapPush(heap, e);
  }
  return taken;
}

int64_t ReadCache::totalReads() const {
  int64_t n = 0;
  for (BAMHandle* h : header->inputs) n += h->indexReadCount();
  return n;
}
