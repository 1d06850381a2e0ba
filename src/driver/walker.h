// A walker: one pool task of the traversal. It owns one engine per
// algorithm and its own reference copy, takes shards from the sharder, feeds
// them window by window to the engines and hands the results back for
// merging in traversal order.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/algo.h"
#include "readdata/ref/fasta.h"

class DriverOptions;
class Sharder;
class thread_coop;

class Walker {
 public:
  Walker(Sharder* sharder, const std::vector<Contig>* contigs, const ContigMap* contigIndex,
         const DriverOptions* opts, std::vector<Algo*> algos, thread_coop* pool, int index);

  // Runs until the sharder has no shard left. A failure is handed to the
  // sharder (which stops the traversal) and not rethrown.
  void run();

 private:
  void walk();

  Sharder* sharder_;
  const std::vector<Contig>* contigs_;
  const ContigMap* contigIndex_;
  const DriverOptions* opts_;
  std::vector<Algo*> algos_;
  thread_coop* pool_;
  int index_;
};
