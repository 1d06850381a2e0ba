// ContaminationAssessment: how much of a sample's DNA comes from another
// person. At population sites where the individual is homozygous for the
// minor allele, reads showing the major allele are evidence of a contaminant;
// each site becomes a log-likelihood curve over the contamination fraction,
// and the curves of a category (sample, read group or all reads) are summed
// into an estimate with its 95% interval.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class Read;
class VCFCache;

struct PopulationAlleles {
  char major = 0;
  char minor = 0;
  double minorFreq = 0;  // at most 0.5
};

struct ContaminationObservation {
  Read* read = nullptr;
  uint8_t base = 4;  // 0..3 for A, C, G, T; 4 otherwise
  uint8_t qual = 0;
  uint8_t flags = 0;  // 1 usable, 2 in the category being evaluated
};

// Genotype sites of a window with a prefix count, so a read whose span holds
// no site is dropped with two array reads.
class SparseEvents {
 public:
  // Window [start, end]; positions ascending.
  SparseEvents(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions);
  // Sites before `pos`, for start <= pos <= end; std::out_of_range outside.
  int64_t getEventCntBefore(uint32_t pos) const;
  const std::vector<uint32_t>& positions() const { return events_; }

 private:
  std::vector<int64_t> counts_;
  std::vector<uint32_t> events_;
  uint32_t start_;
  uint32_t end_;
};

struct ContaminationSite {
  const char* contig = nullptr;
  int32_t position = 0;  // 0-based
  std::vector<double> bins;
  int64_t basesMatching = 0;     // minor allele
  int64_t basesMismatching = 0;  // major allele
  int64_t otherBases = 0;
  double populationFit = 0;
  double p = 0;  // probability that the major-allele fraction is 0.5 or more
};

// The allele list of population `pop` in an INFO text such as
// "CEU={A=0.30,G=0.70};YRI={...}". False when there is none or it is malformed.
bool parsePopulationAlleles(const char* info, const char* pop, PopulationAlleles& out);
// Whether sample `index` (of the tab-joined sample columns) has GT exactly "1/1".
bool isHomVarGenotype(const char* format, const char* samples, int index);
// Diagnostics: the flagged observations as sorted lines, then their number.
void printContaminationPileup(FILE* out, const std::vector<ContaminationObservation>& obs, int mask);

namespace contamination {

// Bins of the grid for a precision in percent: ceil(100 / precision) + 1.
int binCount(double precision);
// 1 - I_0.5(u + 1, v + 1).
double mismatchProbability(int64_t u, int64_t v);
// Adds `count` observations of quality q to the curve; minor says which allele.
void addObservations(std::vector<double>& bins, bool minor, int q, double f, int64_t count);
// Sorted by p descending: how many of the leading sites are trimmed.
size_t trimCount(const std::vector<ContaminationSite*>& sorted, double trimFrac, double trimThresh);
// The 95% interval of bin indices around kmax of a normalised posterior.
// std::runtime_error when it would run past the last bin.
void credibleInterval(const std::vector<double>& posterior, int kmax, int& lo, int& hi);

struct Estimate {
  double contamination = 0, width = 0, low = 0, high = 0;
  int sites = 0;
};
// Trims, sums and normalises the curves; sorts `sites` on the way. Debug
// traces go to stderr with `debug`.
Estimate estimate(std::vector<ContaminationSite*>& sites, int n, double trimFrac, double trimThresh,
                  bool debug);

}  // namespace contamination

class ContaminationAssessment : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    explicit Result(size_t categories) : sites(categories) {}
    ~Result() override;
    int64_t memoryUsage() const override;

    std::string tempPath;
    int64_t windowBases = 0;
    int64_t populationSites = 0;
    int64_t genotypeSites = 0;
    int64_t depthSites = 0;
    int64_t siteRecords = 0;
    std::vector<std::vector<ContaminationSite*>> sites;  // per category
    int32_t binCount = 0;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, ContaminationAssessment* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    Algo::Result* takeResult() override;

    void collectSitePileups(const std::vector<Read*>& reads, const SparseEvents& events);
    void computeSiteCurves(const SparseEvents& events);

   private:
    struct SiteSlot {
      char ref = 'N';
      char alt = 0;
      PopulationAlleles alleles;
    };
    ContaminationAssessment* ca_;
    std::unique_ptr<VCFCache> pop_;
    std::unique_ptr<VCFCache> geno_;
    std::string tempPath_;
    FILE* temp_ = nullptr;
    std::unique_ptr<Result> result_;
    uint32_t begin_ = 0, end_ = 0;
    std::vector<char> ref_;
    std::vector<uint8_t> marks_;
    std::vector<SiteSlot> slots_;
    std::vector<std::vector<ContaminationObservation>> obs_;
    std::vector<Read*> reads_;
  };

  ContaminationAssessment(DriverContext* context, int argc, char** argv);
  ~ContaminationAssessment() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  // 0, or the outcome status 1-4 of a run that found no usable data.
  int exitStatus() const override { return status_; }

  // The category of a read, or -1 when it belongs to none.
  int categoryOf(const Read& r) const;

  std::string popVcf, genotypeVcf, output, baseReport;
  int genotypeSample = 0;
  int debug = 0;
  int type = 2;  // 0 SAMPLE, 1 READGROUP, 2 META
  int minBq = 20, minMapQual = 20;
  double trimFrac = 0.01, trimThresh = 0.95, precision = 0.1;
  int64_t minBasecount = 500;
  std::string population = "CEU";
  int trimInterval = 0, minDepth = 0, minGenotypeDepth = 50;
  double minGenotypeRatio = 0.8, minUgLikelihood = 5;
  int bins = 0;
  std::vector<std::string> categories;

 private:
  void estimateCategory(size_t c);
  void closeBaseReport();

  std::unique_ptr<VCFCache> popReader_;
  std::unique_ptr<VCFCache> genoReader_;
  FILE* report_ = nullptr;
  FILE* base_ = nullptr;
  int64_t reportId_ = 0, baseId_ = 0;
  std::unique_ptr<Result> acc_;
  int lines_ = 0;
  int status_ = 0;
};
