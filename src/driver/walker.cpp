#include "driver/walker.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/process_info.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "driver/driver_options.h"
#include "driver/sharder.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/reads/read_cache.h"

Walker::Walker(Sharder* sharder, const std::vector<Contig>* contigs, const ContigMap* contigIndex,
               const DriverOptions* opts, std::vector<Algo*> algos, thread_coop* pool, int index)
    : sharder_(sharder),
      contigs_(contigs),
      contigIndex_(contigIndex),
      opts_(opts),
      algos_(std::move(algos)),
      pool_(pool),
      index_(index) {}

void Walker::run() {
  try {
    walk();
  } catch (...) {
    sharder_->fail(std::current_exception());
  }
}

namespace {

// Destroys the engines through their algorithms however the walk ends.
struct Engines {
  std::vector<Algo*>& algos;
  std::vector<Algo::Engine*> engines;
  ~Engines() {
    for (size_t i = 0; i < engines.size(); ++i)
      if (engines[i]) algos[i]->destroyEngine(engines[i]);
  }
};

}  // namespace

void Walker::walk() {
  static ProfileCounter* advanceCounter = get_profile_counter("advance");
  static ProfileCounter* noCoorCounter = get_profile_counter("exec_no_coor");

  std::unique_ptr<FAHandle> ref;
  if (opts_->refHandle) ref = std::make_unique<FAHandle>(*opts_->refHandle);
  std::unique_ptr<ReadCache> reads;
  if (opts_->readCache) reads.reset(opts_->readCache->clone(ref.get()));
  if (!ref && !reads) throw std::invalid_argument("No read input or reference file set");
  // The clone goes before the reference copy it may use.
  struct Release {
    std::unique_ptr<ReadCache>& reads;
    std::unique_ptr<FAHandle>& ref;
    ~Release() {
      reads.reset();
      if (ref) BAMHandle::releaseReference(ref.get());
    }
  } release{reads, ref};

  WalkerContext context;
  if (opts_->context) context = WalkerContext(*opts_->context);
  context.mode = opts_->mode;
  context.shard = Shard();
  context.contig = nullptr;
  context.reference = ref.get();
  context.reads = reads.get();
  context.intervals = opts_->intervalList.get();
  context.pool = pool_;
  context.windowStep = opts_->windowStep;

  Engines engines{algos_, {}};
  for (size_t i = 0; i < algos_.size(); ++i)
    engines.engines.push_back(algos_[i]->createEngine(&context, int(i)));
  // Each engine reads the cache through a view of its own, so that the
  // reads another engine's margin loads never reach it.
  const size_t n = engines.engines.size();
  if (reads) reads->setReaders(n);
  auto as = [&](size_t i) -> Algo::Engine* {
    if (reads) reads->readAs(int(i));
    return engines.engines[i];
  };
  std::vector<ReadCache::Request> requests(n);
  std::vector<uint32_t> los(n), his(n);

  const int progress = progress_level();
  const uint32_t step = opts_->windowStep ? opts_->windowStep : UINT32_MAX;
  uint64_t loadedBefore = 0;
  Shard shard;
  std::vector<bool> continues(engines.engines.size(), false);
  bool alone = false;
  for (size_t i = 0; i < engines.engines.size(); ++i) {
    continues[i] = engines.engines[i] && engines.engines[i]->continuesItems();
    alone = alone || (engines.engines[i] && !continues[i]);
  }
  if (alone) sharder_->capItems();
  while (sharder_->next(shard, index_, &context)) {
    context.shard = sharder_->piece(shard, 0);
    // The shard's usage, and the enclosing measurement whose processor time
    // the per-window and per-record scopes timed in it share.
    ProfileRegion shardUsage;

    const Contig* found = reads ? reads->setContig(shard.contig) : nullptr;
    if (!found) {
      auto ci = contigIndex_->find(shard.contig);
      if (ci == contigIndex_->end())
        throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
      found = &(*contigs_)[size_t(ci->second)];
    }
    const Contig& contig = *found;
    context.contig = &contig;

    std::vector<PieceResult> finished;
    // Results of earlier pieces are deleted when a later piece fails.
    struct Held {
      std::vector<PieceResult>& results;
      ~Held() {
        for (PieceResult& r : results) delete r.result;
      }
    } held{finished};
    for (int32_t p = 0; p < shard.records; ++p) {
      const Shard piece = sharder_->piece(shard, p);
      context.shard = piece;
      const bool last = p + 1 == shard.records;

      // Per engine: the lowest position it still needs reads from and the
      // end of the span it asked for.
      for (size_t i = 0; i < n; ++i) {
        Algo::Engine* e = as(i);
        if (!e) continue;
        if (p > 0 && continues[i]) e->beginItem();
        else e->beginShard();
        los[i] = std::min(piece.end, e->regionBegin);
        his[i] = std::max(piece.end, e->regionEnd);
      }

      if (is_no_coor(piece.contig)) {
        ProfileTimer timer(noCoorCounter);
        while (reads && reads->fetchUnmapped(100000) > 0)
          for (size_t i = 0; i < n; ++i)
            if (Algo::Engine* e = as(i)) e->processNoCoor();
      } else {
        if (reads) reads->beginOwned(piece.start, piece.end);
        for (uint32_t& lo : los) lo = std::max(lo, uint32_t(contig.begin));
        const uint32_t contigEnd = contig.length;
        // Windows end on the contig's grid of `step`, not the piece's: a piece
        // that starts between grid points (a --shard border, an interval)
        // must see the windows an unsharded run sees, since engines cut
        // their regions at window ends.
        for (uint64_t pos = piece.start, wnext; pos < piece.end; pos = wnext) {
          wnext = (pos / step + 1) * uint64_t(step);
          const uint32_t wend = uint32_t(std::min<uint64_t>(piece.end, wnext));
          if (context.reads) {
            // A scope of the shard's measurement: it reads only the clock,
            // since processor-time reads per window cost more than many
            // windows' work; the shard's processor time is shared out when
            // it ends.
            ProfileScope scope(advanceCounter);
            // Each engine's window plus the margin it asked for past the
            // piece, never past the contig end.
            for (size_t i = 0; i < n; ++i) {
              const int64_t advEnd = int64_t(wend) + std::min(his[i], contigEnd) - int64_t(piece.end);
              Algo::Engine* e = engines.engines[i];
              const bool moves = e && advEnd > int64_t(los[i]);
              requests[i] = {moves, los[i], moves ? uint32_t(advEnd) : 0, e ? e->heldFrom : UINT32_MAX};
            }
            context.reads->advance(requests);
          }
          for (size_t i = 0; i < n; ++i) {
            Algo::Engine* e = as(i);
            if (!e) continue;
            e->process(uint32_t(pos), wend);
            los[i] = std::min(wend, e->regionBegin);
          }
        }
        // Before the results go out: a reference that lost records fails here.
        if (reads) reads->endOwned();
      }

      for (size_t i = 0; i < n; ++i) {
        Algo::Engine* e = as(i);
        if (!e) continue;
        // Room first, so that a result taken is never lost to a failed push.
        if (finished.size() == finished.capacity()) finished.reserve(std::max<size_t>(8, 2 * finished.size()));
        Algo::Result* r = last || !continues[i] ? e->takeResult() : e->endItem();
        if (r) finished.push_back(PieceResult{p, int32_t(i), r});
      }
      if (reads) reads->readAs(-1);
    }
    context.shard = shard;

    shardUsage.stop();
    const UsageSample& begin = shardUsage.begin();
    const UsageSample& end = shardUsage.end();
    ShardUsage usage;
    usage.user = int64_t(end.user - begin.user);
    usage.sys = int64_t(end.sys - begin.sys);
    usage.wall = int64_t(end.real - begin.real);
    usage.calls = 1;
    usage.reads = 0;
    if (reads) {
      usage.reads = int64_t(reads->recordsLoaded - loadedBefore);
      loadedBefore = reads->recordsLoaded;
    }

    if (progress > 1) {
      const double secs = double(end.real - begin.real) / 1e6;
      const int mem = int(peak_rss() >> 20);
      if (opts_->readsCountable)
        std::fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.number,
                     shard.contig, shard.start, shard.end, secs, long(usage.reads), mem);
      else
        std::fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.number, shard.contig,
                     shard.start, shard.end, secs, mem);
    }

    std::vector<PieceResult> handed;
    handed.swap(finished);
    sharder_->handBack(shard, std::move(handed), usage, progress);
    if (pool_) pool_->run_tasks(0);
  }
}
