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
#include <utility>
#include <vector>

#include "algo/TNsv/tnsv.h"
#include "algo/algo.h"
#include "algo/onco/pelwick_detector.h"
#include "readdata/ref/fasta.h"

class VCFWriter;
struct VCFLine;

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

  // One VCF line of the merge of the two call sets: the text as read (newline
  // included), its contig's position in the reference, [begin, end) from POS
  // and END or REF, and for SV lines the span that masks SNV/indel calls.
  struct MergeRecord {
    std::string text;
    int32_t contig = -1;
    uint32_t begin = 0;
    uint32_t end = 0;
    int32_t maskBegin = 0;
    int32_t maskEnd = 0;
  };

  // After the traversal: the SV calls on the evidence, then the merge.
  void runSVStage(int32_t tumorIndex, const TNsv::OncoSVAlgoParam& copy);
  void mergeOutputs();
  // The merge itself: the SNV/indel VCF at snvPath and the passing SV calls
  // of svPath into one coordinate-sorted, indexed VCF at outPath under one
  // header; with maskExt > 0 the SNV/indel calls inside an SV call's widened
  // span are dropped. A read error, a malformed line or a contig outside
  // `contigs` throws std::runtime_error naming the file; the output and its
  // index are then gone. With `pool`, the inputs are inflated and the output
  // compressed on it.
  static void mergeCallSets(const std::string& name, const std::string& snvPath, const std::string& svPath,
                            const std::string& outPath, const std::vector<Contig>& contigs,
                            const ContigMap& contigIndex, int32_t maskExt, thread_coop* pool = nullptr);
  // Writes one line, beginning a new index section when its contig differs
  // from `current` (-1: none yet).
  static void writeMergeRecord(const MergeRecord& record, VCFWriter& writer, int32_t& current,
                               const std::vector<Contig>& contigs);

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

// The span [begin, end) of an SV line that masks SNV/indel calls: POS - 1 to
// END, widened by the confidence intervals of an imprecise call, then by
// `extension` on each side (never below 0).
std::pair<int32_t, int32_t> svMaskRange(const VCFLine& line, int32_t extension);

// Removes `path`, then the index files its suffix implies (".tbi" for ".gz",
// ".crai" and ".bai" for ".cram", ...). 0, or -1 at the first removal that
// fails (the rest is then not tried).
int removeWithIndexes(const std::string& path);
