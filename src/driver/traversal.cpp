#include "driver/traversal.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "output/run_end.h"
#include "output/stop_thread.h"
#include "base/signal_stack.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "base/thread_reserve.h"
#include "driver/driver_options.h"
#include "driver/merger.h"
#include "driver/sharder.h"
#include "driver/walker.h"

void run_traversal(DriverOptions& opts, const std::vector<Algo*>& algos) {
  bool allSkip = true;
  for (Algo* a : algos) allSkip = allSkip && a->skipNoCoor();
  if (allSkip) opts.skipNoCoor = 1;
  if (!opts.skipNoCoor && !opts.contigIndex.count(kNoCoor)) {
    opts.contigIndex.emplace(kNoCoor, int(opts.contigs.size()));
    opts.contigs.push_back(Contig{kNoCoor, 0, 0});
  }

  // An interval option restricts the run even when none of its intervals
  // survived (then nothing is traversed), never widens it to the genome.
  const bool restricted = opts.intervalList || !opts.intervalMap.empty();
  // `items` must outlive every shard: shards point into it.
  const std::vector<TraversalItem> items =
      build_traversal_items(opts.contigs, restricted ? &opts.intervalMap : nullptr);
  IntervalMap shardMap = opts.shardMap;
  std::vector<Shard> records = build_traversal_records(items, opts.mode == kModeSharded ? &shardMap : nullptr);

  const int64_t bases = total_record_bases(records);
  if (bases > 0) {
    opts.runLog += qv::format("contig: %d intervals %ld bases\n", int(items.size()), long(bases));
  } else if (items.empty()) {
    std::fputs("Empty input intervals\n", stderr);
    std::fflush(stderr);
    // Pool threads are running: leave without exit handlers. The job
    // directory holds nothing yet.
    end_failed_run(1);
  }

  // Taken over, not copied: one record per interval of a long list.
  Sharder sharder(std::move(records), opts);
  Merger merger(&sharder, algos);
  // On the thread the driver set aside for it at set-up.
  reserved_thread mergerThread([&merger] { merger.run(); });

  const int n = opts.threadCount > 0 ? opts.threadCount : 1;
  std::vector<std::unique_ptr<Walker>> walkers;
  // From here the merger runs: whatever fails (a walker's readers that the
  // system has no memory for) stops it through the sharder, and it is
  // joined before the failure goes on.
  try {
    for (int k = 0; k < n; ++k)
      walkers.push_back(std::make_unique<Walker>(&sharder, &opts.contigs, &opts.contigIndex, &opts, algos,
                                                 opts.pool, k));
  } catch (...) {
    sharder.fail(std::current_exception());
    walkers.clear();
  }
  if (opts.pool) {
    std::vector<std::future<void>> futures;
    for (auto& w : walkers) {
      Walker* wp = w.get();
      try {
        futures.push_back(opts.pool->submit([wp] { wp->run(); }));
      } catch (...) {
        sharder.fail(std::current_exception());
        break;
      }
    }
    // Every walker is awaited before anything they use goes away.
    for (auto& f : futures) {
      try {
        opts.pool->wait(&f, &f + 1);
      } catch (...) {
        sharder.fail(std::current_exception());
      }
    }
  } else {
    std::vector<std::thread> threads;
    try {
      for (auto& w : walkers) {
        Walker* wp = w.get();
        threads.emplace_back([wp] {
          const SignalStack stack;
          wp->run();
        });
      }
    } catch (const std::system_error& e) {
      sharder.fail(std::make_exception_ptr(thread_refused(e.code().value())));
    } catch (...) {
      sharder.fail(std::current_exception());
    }
    for (auto& t : threads) t.join();
  }
  walkers.clear();
  mergerThread.join();
  if (std::exception_ptr e = sharder.failure()) std::rethrow_exception(e);
}
