// VariantEvaluator: a stratified evaluation of call sets (eval tracks)
// against reference call sets (comp tracks such as dbSNP or a truth set).
// Every eval record is paired with the comp records at its position, each
// pair is placed into strata (comp track, eval track, expression, known or
// novel) and counted by eight evaluators; the finish writes one report of
// one table per evaluator, one row per stratum combination that holds counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "output/output_file.h"

class VCFCache;
struct VCFLine;

class VariantEvaluator : public Algo {
 public:
  // Bits of a site's allele type mask.
  enum : int32_t { kTypeSnp = 1, kTypeIndel = 2, kTypeMnp = 4, kTypeSymbolic = 8 };

  // One track's view of one VCF line; absent while `line` is null.
  struct TrackSite {
    const VCFLine* line = nullptr;
    int32_t trackIndex = -1;
    int32_t typeMask = 0;
    int32_t altCount = 0;  // ALT alleles other than a lone "."
    std::string ref;       // symbolic alleles are held as their one-byte code
    std::string firstAlt;
    // Genotype classes of the sample columns, read once per line since most
    // evaluators need them; none when the line has no sample columns.
    std::vector<uint8_t> classes;
    uint32_t hets = 0, homVars = 0, homRefs = 0, noCalls = 0;

    bool present() const { return line != nullptr; }
    // FILTER is neither empty, "." nor "PASS".
    bool filtered() const;
    // REF, then every ALT allele as written (symbolic ones as their code).
    void alleles(std::vector<std::string>& out) const;
    void set(const VCFLine* l, int32_t track);
  };

  struct SitePair {
    TrackSite eval;
    TrackSite comp;
  };

  class Evaluation {
   public:
    virtual ~Evaluation() = default;
  };

  struct Column {
    const char* name;
    const char* format;  // shown in the table's first line only
  };

  class Evaluator {
   public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts `pair` into `cell`, creating its counters on the first count.
    virtual void update(Evaluation*& cell, const SitePair& pair) const = 0;
    // Adds `other` into `into` (same stratum combination).
    virtual void merge(Evaluation* into, const Evaluation* other) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual int rowCount() const { return 1; }
    // The values of report row `row` of `cell`, each preceded by a tab.
    virtual void printRow(FILE* out, const Evaluation* cell, int row) const = 0;

    // The processed loci of the whole run, read when printing.
    const uint64_t* loci = nullptr;
  };

  class Stratifier {
   public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Sets bits[s] for every state s the pair belongs to.
    virtual void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const = 0;
  };

  // Every combination of one set state per stratifier, in ascending row
  // order (the first stratifier most significant), like an odometer.
  class StrataIterator {
   public:
    StrataIterator(const std::vector<std::vector<uint8_t>>* bits, const std::vector<int>* radices);
    int row() const { return row_; }  // -1 when finished
    const std::vector<int>& positions() const { return pos_; }
    void next();

   private:
    int nextSet(size_t k, int from) const;
    void computeRow();
    const std::vector<std::vector<uint8_t>>* bits_;
    const std::vector<int>* radices_;
    std::vector<int> pos_;
    int row_ = -1;
  };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    uint64_t loci = 0;
    std::vector<Evaluation*> cells;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, VariantEvaluator* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

   private:
    void evaluate(const SitePair& pair);

    VariantEvaluator* owner_;
    std::vector<VCFCache*> evalReaders_, compReaders_;
    Result* result_ = nullptr;
    std::vector<VCFLine*> lines_;
    std::vector<std::vector<uint8_t>> bits_;
  };

  VariantEvaluator(DriverContext* context, int argc, char** argv);
  ~VariantEvaluator() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  static constexpr int kEvaluators = 8;

 private:
  void writeReport();
  void discardReport();

  std::vector<std::string> compNames_, compPaths_, evalNames_, evalPaths_;
  std::set<int> knownComps_;
  std::string reportPath_;
  outputs::Output reportOutput_;
  FILE* report_ = nullptr;
  std::vector<VCFCache*> evalReaders_, compReaders_;
  std::vector<Stratifier*> stratifiers_;
  std::vector<Evaluator*> evaluators_;
  std::vector<std::vector<std::string>> states_;
  std::vector<int> radices_;
  size_t slots_ = 0;
  Result total_;
};

// The eight evaluators in report order.
std::vector<VariantEvaluator::Evaluator*> makeVariantEvaluators();
