// Dedup's engine: per window, fetch the reads around it, load the score-info
// records of the same stretch, and run the pass over the reads whose turn it
// is. The pass lags the window by readahead so a read's mate and its copies
// have been fetched before it is judged.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/readproc/dedup.h"
#include "algo/trailing_stretches.h"
#include "base/profile.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"

// Each engine walks one shard: beginShard sets the range of reads to fetch and clears the tallies,
// process turns a window into its passes, and takeResult hands the outcome over for merging. A
// pass gathers reads and mate records into the shared members reads and mateInfo, then runPass
// picks the work by funMode. What a pass writes is limited to the reads ownedRead accepts, so
// reads fetched only as context are not written by it. The tallies are indexed by library and grow
// over the whole shard, while dupSet describes just the current pass.
Dedup::Engine::Engine(WalkerContext* context, Dedup* a) : ReadWriterAlgo::Engine(context, a) {
  counters.assign(a->libraryNames.size(), {});
  histograms.assign(a->libraryNames.size(), Histogram(1, 1, 2147483647));
  for (const auto& s : a->scoreInfo) scoreInfo.push_back(std::make_unique<VCFCache>(*s));
}

Dedup::Engine::~Engine() = default;

void Dedup::Engine::beginShard() {
  ReadWriterAlgo::Engine::beginShard();
  const Param& p = dedup()->param;
  const Shard& shard = context->shard;
  // The positions are unsigned, so the subtraction is made only when it cannot wrap: with
  // shard.start 100 and readbehind 300 the region begins at 0.
  regionBegin = shard.start > uint32_t(std::max(p.readbehind, 0)) ? shard.start - uint32_t(std::max(p.readbehind, 0)) : 0;
  // The piece's last pass may trail a window past its end: that window's
  // reads are needed.
  regionEnd = shard.end;
  const uint32_t ahead = uint32_t(std::max(p.readahead, 0));
  if (auto last = TrailingStretches::ofPiece(*context, ahead).lastOf(shard.start, shard.end))
    regionEnd = last->readEnd(ahead);
  // takeResult copies the counters and histograms without emptying them, so they are cleared here;
  // otherwise the next shard's result would count this shard's reads again.
  for (auto& c : counters) c.clear();
  for (auto& h : histograms) h.reset();
  dupNames.clear();
  if (shard.contig)
    for (auto& s : scoreInfo) s->setContig(shard.contig);
}

void Dedup::Engine::process(uint32_t b, uint32_t e) {
  const Param& p = dedup()->param;
  const uint32_t behind = uint32_t(std::max(p.readbehind, 0));
  const uint32_t ahead = uint32_t(std::max(p.readahead, 0));
  const Shard& shard = context->shard;
  regionBegin = e > behind ? e - behind : 0;
  reads.clear();
  if (!context->reads) return;
  // The passes and their lists are those of an unsharded run's windows: a
  // read is judged among the reads of its window's list, with its place in
  // that list as a tie-break.
  const TrailingStretches passes = TrailingStretches::ofPiece(*context, ahead);
  // Windows and passes need not match one to one, and each pass has its own fetch range. With
  // behind at 300, a stretch whose windowBegin is 1000 is fetched from 700, but only its reads
  // from x.begin up to x.end are judged.
  for (const TrailingStretches::Stretch& x : passes.atWindow(shard.start, shard.end, b, e)) {
    reads.clear();
    const uint32_t fetchBegin = x.windowBegin > behind ? x.windowBegin - behind : 0;
    pass(fetchBegin, x.readEnd(ahead), x.begin, x.end);
  }
}

void Dedup::Engine::pass(uint32_t fetchBegin, uint32_t fetchEnd, uint32_t pb, uint32_t pe) {
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* advanceCounter = get_profile_counter("vcfadvance");
  static ProfileCounter* calcCounter = get_profile_counter("calc");
  {
    ProfileTimer t(fetchCounter);
    context->reads->getReads(fetchBegin, fetchEnd, 0, reads);
  }
  if (!scoreInfo.empty() && !reads.empty()) {
    uint32_t recBegin = fetchBegin;
    // A fetched read can start before fetchBegin, so the record range is stretched down to the
    // lowest start in the list to cover that read too.
    for (Read* r : reads) recBegin = std::min(recBegin, r->pos);
    std::vector<VCFLine*> lines;
    {
      ProfileTimer t(advanceCounter);
      for (auto& s : scoreInfo) s->fetch(recBegin, fetchEnd);
    }
    for (auto& s : scoreInfo) s->getRecords(recBegin, fetchEnd, lines);
    mateInfo.load(std::vector<const VCFLine*>(lines.begin(), lines.end()));
  }
  ProfileTimer t(calcCounter);
  runPass(pb, pe, reads);
}

void Dedup::Engine::runPass(uint32_t pb, uint32_t pe, std::vector<Read*>& list) {
  // Mode 0 marks duplicates, mode 1 corrects mate fields, and every other value goes by the
  // read-name lists.
  switch (dedup()->funMode) {
    case 0: markDupPass(pb, pe, list); break;
    case 1: fixMatePass(pb, pe, list); break;
    default: readNamePass(pb, pe, list); break;
  }
}

// The zeroed record is allocated on first use and then reused for each read, so it must be written
// before the next call overwrites it. Changes made to it afterwards do not touch the Read itself.
void Dedup::Engine::fillRecord(Read* r) {
  if (!record) {
    record = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!record) throw std::bad_alloc();
  }
  r->toBam(record);
}

// Needs fillRecord to have run for the same read, because the correction is compared with the
// record's fields. A read without an entry in fixes is left as it is.
void Dedup::Engine::applyFix(Read* r, int library) {
  auto it = fixes.find(r);
  if (it == fixes.end()) return;
  const MateFix& f = it->second;
  auto& c = counters[size_t(library)];
  if (uint16_t(f.flag) != record->flag) {
    // Only the two mate bits have counters; a difference in another bit still replaces the flag
    // but is not counted. A flag of 99 corrected to 67 differs in 32, the mate-reverse bit, and
    // adds one R_errors.
    if ((f.flag ^ record->flag) & BAM_FMUNMAP) c["U_errors"]++;
    if ((f.flag ^ record->flag) & BAM_FMREVERSE) c["R_errors"]++;
    record->flag = uint16_t(f.flag);
  }
  if (dedup()->fixisize && f.isize != record->isize) {
    record->isize = f.isize;
    c["isize_errors"]++;
  }
}

void Dedup::Engine::markDupPass(uint32_t pb, uint32_t pe, std::vector<Read*>& list) {
  Dedup* a = dedup();
  dupSet.clear();
  if (a->fixmate) fixes.clear();
  const uint32_t lb = writeFloor(pb);
  MarkDupArgs args{&a->param, &mateInfo, lb, pb, pe, &list, &dupSet, a, &counters, a->opticalPixDist,
                   &histograms, a->fixmate ? &fixes : nullptr};
  markDup(args);
  static ProfileCounter* writeCounter = get_profile_counter("write");
  ProfileTimer t(writeCounter);
  const bool names = a->writesDupNames();
  for (Read* r : list) {
    // markDup may also put context reads into dupSet. Skipping reads this pass does not own keeps
    // them from being counted and written here.
    if (!ownedRead(r, lb, pb, pe)) continue;
    const int L = a->libraryOf(r);
    const bool dup = dupSet.count(r) != 0;
    // Duplicates are counted before the rmdup and writer checks, so the metrics are complete even
    // when the read is dropped or no reads are written.
    if (dup) {
      auto& c = counters[size_t(L)];
      c["duped"]++;
      if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP))
        c["duped_paired"]++;
      else
        c["duped_unpaired"]++;
      int32_t t1 = readContigIndex(r), t2 = mateContigIndex(r);
      if (t1 >= 0 && t2 >= 0 && t1 != t2) c["duped_chimeric_paired"]++;
      if (names) dupNames.insert(r->name);
      if (a->rmdup) continue;
    }
    // When duplicate names are the output, no reads are written at all.
    if (names || !writer) continue;
    fillRecord(r);
    // The correction comes before the duplicate bit because applyFix replaces the whole flag; in
    // the other order the bit just set would be lost.
    if (a->fixmate) applyFix(r, L);
    if (dup) record->flag |= BAM_FDUP;
    writeRecord(record);
  }
}

void Dedup::Engine::fixMatePass(uint32_t pb, uint32_t pe, std::vector<Read*>& list) {
  Dedup* a = dedup();
  fixes.clear();
  const uint32_t lb = writeFloor(pb);
  // All corrections are worked out before the first read is written, since a read's fix can depend
  // on a mate that comes later in the list.
  fixMate(a->param, mateInfo, lb, pb, pe, list, fixes);
  static ProfileCounter* writeCounter = get_profile_counter("write");
  ProfileTimer t(writeCounter);
  for (Read* r : list) {
    if (!ownedRead(r, lb, pb, pe)) continue;
    if (!writer) continue;
    fillRecord(r);
    applyFix(r, a->libraryOf(r));
    writeRecord(record);
  }
}

void Dedup::Engine::readNamePass(uint32_t pb, uint32_t pe, std::vector<Read*>& list) {
  Dedup* a = dedup();
  const uint32_t lb = writeFloor(pb);
  static ProfileCounter* writeCounter = get_profile_counter("write");
  ProfileTimer t(writeCounter);
  for (Read* r : list) {
    if (!ownedRead(r, lb, pb, pe)) continue;
    // A null from filterRead means the read is named in a list. Such a read is dropped with rmdup
    // and otherwise written with the duplicate bit.
    const bool dup = a->filterRead(r) == nullptr;
    if (dup && a->rmdup) continue;
    if (!writer) continue;
    fillRecord(r);
    if (dup) record->flag |= BAM_FDUP;
    writeRecord(record);
  }
}

void Dedup::Engine::processNoCoor() {
  Dedup* a = dedup();
  if (!context->reads) return;
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* writeCounter = get_profile_counter("write");
  reads.clear();
  {
    ProfileTimer t(fetchCounter);
    context->reads->getAllReads(0, reads);
  }
  ProfileTimer t(writeCounter);
  for (Read* r : reads) {
    if (a->funMode == 2 && !a->filterRead(r)) continue;
    // These reads have no position to compare, so they are only counted and passed through. The
    // count is taken before the writer check and adds to the unmapped reads that markDup counts.
    counters[size_t(a->libraryOf(r))]["unmapped"]++;
    if (a->writesDupNames() || !writer) continue;
    fillRecord(r);
    writeRecord(record);
  }
}

Algo::Result* Dedup::Engine::takeResult() {
  auto* r = new Dedup::Result();
  if (writer) {
    // The writer is closed before its path and data are taken, so that the output is finished.
    // Clearing its data pointer leaves the result as the one holder.
    writer->close();
    r->path = writer->outputPath;
    r->data = writer->data;
    writer->data = nullptr;
  }
  r->counters = counters;
  r->histograms = histograms;
  r->dupNames.swap(dupNames);
  return r;
}
