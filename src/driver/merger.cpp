/*
 * Drains finished batches from the sharder, passes results to their algorithms and reports the
 * merged bytes back.
 */
#include "driver/merger.h"

#include <exception>

#include "driver/sharder.h"

void Merger::run() {
  std::vector<FinishedShard> batch;
  try {
    while (sharder_->takeBatch(batch)) {
      for (size_t b = 0; b < batch.size(); ++b) {
        FinishedShard& f = batch[b];
        int64_t bytes = 0;
        // Sizes are summed first because merge takes the results over.
        for (const PieceResult& r : f.results) bytes += r.result->memoryUsage();
        for (PieceResult& r : f.results) {
          Algo::Result* result = r.result;
          r.result = nullptr;  // merge takes it over
          if (size_t(r.algo) < algos_.size()) algos_[size_t(r.algo)]->merge(sharder_->piece(f.shard, r.piece), result);
          else delete result;
        }
        sharder_->batchMerged(bytes);
      }
      batch.clear();
    }
  } catch (...) {
    sharder_->fail(std::current_exception());
  }
  // After a throw this frees results not yet handed over; those already passed on are null, so
  // delete ignores them.
  for (FinishedShard& f : batch)
    for (PieceResult& r : f.results) delete r.result;
}
