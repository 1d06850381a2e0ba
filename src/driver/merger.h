// The merger: one thread that takes the finished shards before the merge
// frontier, in traversal order, and appends their results to every
// algorithm's outputs (Algo::merge).
#pragma once

#include <vector>

#include "algo/algo.h"

class Sharder;

class Merger {
 public:
  Merger(Sharder* sharder, std::vector<Algo*> algos) : sharder_(sharder), algos_(std::move(algos)) {}

  // The thread body: runs until every shard is merged. A failing merge is
  // handed to the sharder (which stops the traversal) and not rethrown.
  void run();

 private:
  Sharder* sharder_;
  std::vector<Algo*> algos_;
};
