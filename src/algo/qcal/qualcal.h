// The "QualCal" algorithm: counts recalibration errors over aligned reads and
// writes the text table (or, in a sharded run, the binary partial table);
// its merge mode adds partial tables up into the text table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/qcal_count.h"
#include "algo/qcal/qcal_table.h"

class Read;
class VCFCache;

class QualCal : public Algo {
 public:
  // The counts travel with the engines, not with the shards.
  class Result : public Algo::Result {};

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, QualCal* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override { return new Result; }
    // The counts stay in the engine's table until the end of the run: the
    // items of a shard need nothing of their own.
    bool continuesItems() const override { return true; }

    AlignQualBase table;
    std::vector<int32_t> rowOf;  // by read-group index; -1: not counted
    std::vector<QCalKnownSite> sites;
    std::vector<std::unique_ptr<VCFCache>> known;

   private:
    // Reads starting before this position were counted in an earlier window.
    uint32_t startThreshold(uint32_t windowBegin) const;
    std::vector<Read*> reads_;
    std::vector<char> ref_;
  };

  QualCal(DriverContext* context, int argc, char** argv);
  ~QualCal() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override { delete result; }
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  void destroyEngine(Algo::Engine* engine) override;

  // The plot data of the tables {path, label}, in the order given.
  static void writePlotData(const std::string& path, const std::vector<std::pair<std::string, std::string>>& inputs);

  std::mutex mutex;  // guards `table` while engines merge into it
  AlignQualBase table;
  std::vector<std::string> knownSites;
  std::string outputPath;
  std::vector<std::pair<std::string, std::string>> plotInputs;  // {table, label}
  std::vector<std::unique_ptr<VCFCache>> known;
};
