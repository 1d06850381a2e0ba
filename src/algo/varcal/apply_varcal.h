// "ApplyVarCal": filters a VCF by recalibration models. Every record gets
// the VQSLOD, culprit and training marks of the recal line at its position
// and a FILTER value: the name of the truth-sensitivity tranche its VQSLOD
// falls in (PASS above the chosen one), or LOW_VQSLOD under a cut-off.
// Several models (one per variant class) apply in one pass.
#pragma once

#include <cfloat>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/tranche.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_writer.h"

class IOHandle;
class VCFCache;
struct VCFLine;

// The editable view of one input record.
struct RecordView {
  int32_t typeMask = 0;
  const VCFLine* line = nullptr;
  std::vector<std::string> filters;
  std::map<std::string, std::string> info;  // a flag has an empty value

  // Builds the view of a parsed line ("." INFO is an empty map).
  void load(const VCFLine& l);
  // A computed FILTER value: replaces a passing list ("", ".", PASS in any
  // case), else joins the failed filters once.
  void addFilter(const std::string& value);
  // The record as a VCF line: FILTER and INFO from the view (INFO keys in
  // byte order), the other columns as read. With `raw` FILTER and INFO are
  // copied as read too.
  std::string text(bool raw = false) const;
};

class RecalModel {
 public:
  static constexpr double kUnset = -DBL_MAX;

  RecalModel() = default;
  ~RecalModel();
  RecalModel(const RecalModel&) = delete;
  RecalModel& operator=(const RecalModel&) = delete;
  // Same values, its own reader copy and tranches (one per engine).
  RecalModel* copy() const;

  // Takes the key=value pairs; prints every problem (through the error
  // catalogue) and returns false when there was any.
  bool parseParams(const std::map<std::string, std::string>& map);
  // Reads the tranches, keeps those at or above the sensitivity and opens
  // the recal file. False when the model cannot work (after its message).
  bool load();
  bool trancheMode() const { return sensitivity >= 0 && !tranches.empty(); }
  // The FILTER value for a VQSLOD.
  std::string filterFor(double x) const;
  // The header FILTER lines of the model (PASS included), each with its ID.
  std::vector<std::pair<std::string, std::string>> filterLines() const;
  // The recal lines of [begin, end) of `contig`, indexed by position.
  void fetchWindow(const char* contig, uint32_t begin, uint32_t end);
  // Adds the matching recal line's INFO values and the FILTER value;
  // returns whether the recal file had a line for the record.
  bool apply(RecordView& record) const;

  std::string name = "recal_mode";
  std::map<std::string, std::string> parameters;
  int32_t varType = 1;
  std::string recalPath;
  std::string tranchesPath;
  std::vector<Tranche> tranches;  // descending target
  VCFCache* reader = nullptr;     // owned
  double sensitivity = kUnset;
  double cutoff = kUnset;

 private:
  std::string contig_;
  std::vector<VCFLine*> lines_;
  std::multimap<int32_t, int32_t> byPosition_;
};

class ApplyVarCal : public Algo {
 public:
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string path;
    std::vector<uint64_t> unmatched;  // per model: records without a recal line
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, ApplyVarCal* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    std::string tempPath_;
    VCFWriter* writer_ = nullptr;
    VCFCache* input_ = nullptr;
    std::vector<RecalModel*> models_;
    std::vector<VCFLine*> lines_;
    std::vector<uint64_t> unmatched_;
  };

  ApplyVarCal(DriverContext* context, int argc, char** argv);
  ~ApplyVarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  void report(RunStatistics& stats) override;

 private:
  void writeHeader();

  std::vector<RecalModel*> models_;
  VCFWriter* writer_ = nullptr;
  std::string outputPath_;
  std::string vcfPath_;
  std::set<std::string> ignoredFilters_;  // parsed; no step consults them
  std::vector<Contig> contigs_;
  ContigMap contigMap_;
  VCFCache* input_ = nullptr;
  std::string commandLine_;
  std::vector<uint64_t> unmatched_;  // summed over the merged shards
};

// The ID of a structured header line ("##KEY=<ID=x,...>"): empty when there
// is none. Commas inside double quotes do not cut.
std::string headerId(const std::string& line);
