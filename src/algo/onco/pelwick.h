// "Pelwick": the combined tumor-normal caller. One traversal feeds two
// detectors, the SNV and indel detector (DAzideduveduNovo) and the
// structural-variant evidence pass (TNsv); each walker's engine holds one
// engine of each and asks the walker to keep every read either still needs.
// Sharded runs write partial files that the three merge modes join.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/TNsv/tnsv.h"
#include "algo/algo.h"
#include "algo/onco/pelwick_detector.h"

// Reads `text` as an int in [min, max]; throws std::runtime_error naming the
// algorithm, the option and the text when it holds no number or one out of
// bounds.
int32_t parseIntOption(const char* text, const char* option, const std::string& algo, int32_t min, int32_t max);
double parseDoubleOption(const char* text, const char* option, const std::string& algo, double min, double max);

class Pelwick : public Algo {
 public:
  struct Settings {
    int32_t sv_mask_ext = 1000;
    std::optional<std::string> sv_map_cmd;
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int32_t merge_mode = 0;  // 1 "merge", 2 "merge_sv_data", 3 "merge_sv_mate"
    bool solver = false;
    bool sv_disabled = false;
    bool snv_disabled = false;
    bool keep_tmp_output = false;
  };

  // One shard's results of both detectors; each part goes to its own
  // detector's merge.
  struct Result : Algo::Result {
    std::unique_ptr<Algo::Result> snv;
    std::unique_ptr<Algo::Result> sv;
    int64_t memoryUsage() const override;
  };

  class Engine : public Algo::Engine {
   public:
    // The sub-engines are given, or absent.
    Engine(WalkerContext* context, Algo* algo, const Settings& settings, std::unique_ptr<Algo::Engine> snv,
           std::unique_ptr<Algo::Engine> sv);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    std::unique_ptr<Algo::Engine> snv;
    std::unique_ptr<Algo::Engine> sv;
    Settings settings;
  };

  Pelwick(DriverContext* context, int argc, char** argv);
  ~Pelwick() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  void report(RunStatistics& stats) override;

  // The construction steps, exposed for the unit tables: the words of the
  // segment into the option map, the settings and the positional words;
  // then the defaults and every option into the records.
  void parseWords(int argc, char** argv);
  void applyOptions();
  void mergePartialFiles(int count, char** paths);

  // The detectors (absent in the merge modes and while solving; the SNV and
  // indel one also exists, without engines, when it is disabled).
  std::unique_ptr<Algo> snvDetector;
  std::unique_ptr<Algo> svDetector;
  std::string outputPath;
  std::string snvVcfPath;
  std::string dataPath;
  std::string matePath;
  std::string svVcfPath;
  Settings settings;
  DAzideduveduNovo::Param snvParam;
  DAzideduvedu::Inputs snvInputs;
  TNsv::OncoSVAlgoParam svParam;
  TNsv::Inputs svInputs;
  SynThresholdTable synThresholds;
  // Option name -> value texts in command-line order (an option without
  // argument holds one empty text).
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;

 private:
  bool maskGiven_ = false;
};
