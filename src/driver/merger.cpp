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
        for (Algo::Result* r : f.results)
          if (r) bytes += r->memoryUsage();
        for (size_t i = 0; i < f.results.size() && i < algos_.size(); ++i) {
          Algo::Result* r = f.results[i];
          if (!r) continue;
          f.results[i] = nullptr;  // merge takes it over
          algos_[i]->merge(f.shard, r);
        }
        sharder_->batchMerged(bytes);
      }
      batch.clear();
    }
  } catch (...) {
    sharder_->fail(std::current_exception());
  }
  for (FinishedShard& f : batch)
    for (Algo::Result* r : f.results) delete r;
}
