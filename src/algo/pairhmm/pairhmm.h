// Read likelihoods with a pair hidden Markov model.
//
// A caller builds one PairHMM (one parameter model) at construction, shares it
// read-only with its threads, and fills a matrix of log10 P(read | haplotype)
// with pairhmmReadChunk, one chunk of rows per pool task. Compute engines are
// per thread and live for the rest of the process; the `phmm` environment
// variable names the engine, otherwise the processor decides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

class PairHMM {
 public:
  // One haplotype: laid out like an Allele view (bases, length, extra), a
  // non-zero extra marks the reference haplotype.
  struct Haplotype {
    const char* bases;
    int32_t length;
    int32_t extra;
  };

  // What the models read of one read clip. The read-clip adapter fills it
  // from a ReadClip; tests and benchmarks fill it directly.
  struct ReadInput {
    const char* name = "";
    const char* bases = nullptr;        // clip bases, from the clip's first position
    const uint8_t* quals = nullptr;     // the read's own base qualities over the clip
    const uint8_t* clipQuals = nullptr; // qualities after the mate-overlap rule; null: quals
    const char* insQuals = nullptr;     // BI characters (Phred + 33); null: the read has no BI tag
    const char* delQuals = nullptr;     // BD characters; null: the read has no BD tag
    int length = 0;                     // clip length (end - first)
    uint8_t mapQual = 0;
    int sampleIndex = 0;                // sample index of the read group
    uint32_t refStart = 0, refEnd = 0;  // only printed in debug output
  };

  // Per-thread compute engine. setReadPosition must be called for positions
  // 0..readLen-1 (0 first) before the read's first compute.
  class Engine {
   public:
    virtual void init(int maxReadLen, int maxHapLen, int paramSize);
    virtual void setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                                 int gcp) = 0;
    virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                           bool debug) = 0;
    virtual ~Engine();

    // Scratch of the size the model asked for in init().
    uint8_t* paramBuffer() { return reinterpret_cast<uint8_t*>(param_.data()); }
    int maxReadLen() const { return maxReadLen_; }
    int maxHapLen() const { return maxHapLen_; }

   protected:
    // Grows the block to `bytes` (never shrinks) and returns its start
    // rounded up to 16 bytes.
    char* sizeBlock(size_t bytes);

    std::vector<char> block_;
    std::vector<char> param_;
    int maxReadLen_ = 0;
    int maxHapLen_ = 0;
    // The previous haplotype of the current read: forward and backward
    // extents whose columns are still valid, its length and bases.
    int prevG_ = 0;
    int prevF_ = 0;
    int prevLen_ = 0;
    const char* prevBases_ = nullptr;
  };

  // Turns a read's qualities into per-position engine parameters and
  // post-processes the finished row (one cell per haplotype of `haps`).
  class Model {
   public:
    virtual bool setParams(const std::map<std::string, double>& params);
    virtual ~Model();
    virtual int paramSize(int maxReadLen) const;
    virtual void prepareRead(const ReadInput& read, Engine& engine, bool debug) const = 0;
    virtual void finishRead(const ReadInput& read, double* row, std::span<const Haplotype> haps,
                            int refIndex) const;
  };

  explicit PairHMM(std::unique_ptr<Model> model);
  virtual ~PairHMM();
  PairHMM(const PairHMM&) = delete;
  PairHMM& operator=(const PairHMM&) = delete;

  // The factories check the `phmm` environment variable first and throw
  // std::runtime_error when it names no engine or one this processor cannot run.
  static std::unique_ptr<PairHMM> makeIndelModel(int gop, int gcp);
  static std::unique_ptr<PairHMM> makeHaploModel(int pcrModel);
  static std::unique_ptr<PairHMM> makeTumorNormalModel(int pcrModel, int normalSample);

  // Hands the map to the model; false when a value was rejected (the
  // messages are already printed). Call before sharing the object.
  bool setParams(const std::map<std::string, double>& params);

  const Model& model() const { return *model_; }

  // A new engine of the named kind, or null for a name outside the table.
  // Vector engines throw std::runtime_error when the processor lacks them.
  static std::unique_ptr<Engine> createEngine(const std::string& name);
  // Creates the calling thread's engines unless it has them. Throws when
  // `phmm` names an unknown engine or one the processor cannot run.
  static void initThreadEngines();
  // The engine name a thread would choose now: `phmm`, else by processor.
  static std::string selectEngineName();
  // Throws std::runtime_error when selectEngineName() names no engine or one
  // that this processor cannot run.
  static void checkEngineSelection();
  // The calling thread's main and twin engine names ("" when none).
  static std::string threadEngineName();
  static std::string threadTwinName();

 private:
  std::unique_ptr<Model> model_;
};

// Fills rows first..last-1 of the row-major nReads x nHap matrix: cell (r, h)
// = log10 P(read r | haplotype h) after the model's finishing step. Rows
// whose first cell is NaN on entry are left alone; rows outside the range
// are not touched, so disjoint ranges may run at once on one matrix.
// debug: 0 none, < 0 everything, k > 0 the read of row (k-1)/nHap and the
// pair with cell number k-1.
void pairhmmReadChunk(const PairHMM& hmm, std::span<const PairHMM::ReadInput> reads,
                      std::span<const PairHMM::Haplotype> haps, double* matrix, unsigned first,
                      unsigned last, int debug);

// Read-clip adapter point: once ReadClip/Read exist, an overload taking
// (const PairHMM&, const std::vector<ReadClip>&, const std::vector<Allele>&,
// double*, unsigned, unsigned, int) fills one ReadInput per clip
// (bases/qualities from the clip's first position, clipQuals from
// ReadClip::getQuals, insQuals/delQuals null where the Read returns the shared
// default buffer) and calls the function above.
