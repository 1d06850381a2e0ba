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
        for (FinishedPiece& p : f.pieces)
          for (Algo::Result* r : p.results)
            if (r) bytes += r->memoryUsage();
        for (FinishedPiece& p : f.pieces) {
          for (size_t i = 0; i < p.results.size() && i < algos_.size(); ++i) {
            Algo::Result* r = p.results[i];
            if (!r) continue;
            p.results[i] = nullptr;  // merge takes it over
            algos_[i]->merge(p.shard, r);
          }
        }
        sharder_->batchMerged(bytes);
      }
      batch.clear();
    }
  } catch (...) {
    sharder_->fail(std::current_exception());
  }
  for (FinishedShard& f : batch)
    for (FinishedPiece& p : f.pieces)
      for (Algo::Result* r : p.results) delete r;
}
