// Several reads against one haplotype at once.
//
// One pair's forward and backward recurrences are serial chains (the
// insertion value along a read, the deletion value along a haplotype); a
// single pair keeps the processor waiting on their latency. A batch puts one
// read in each vector lane and walks all of them through the same haplotype
// rows together, so every step of a chain serves N pairs.
//
// Every lane evaluates exactly the expressions of the single-pair engine it
// stands in for, in that engine's order, so its result is bit-identical:
// - the forward cells and all sums are the scalar engines' (the vector kernels
//   compute them the same way);
// - the backward products are grouped as the named engine groups them: the
//   scalar engines always as (B * e) * t with (match + insertion) + deletion;
//   the vector kernels as (B * t) * e with match + (insertion + deletion) in
//   their whole vectors, which the haplotype-major kernels lay over read
//   positions and the read-major ones over backward columns.
// The haplotype split (shared prefix and suffix with the previous haplotype)
// does not depend on the read, so all lanes reuse the same columns.
//
// Reads of different lengths share one frame of Lmax positions, each read
// aligned to the frame's end. Frame positions before a read's start carry
// neutral parameters that reproduce its boundary row exactly (M = X = 0,
// Y = c0); backward rows then line up with the scalar engines' (row L - i).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"

namespace pairhmm {

// The per-position values of one read position in single precision, as the
// float engines' setReadPosition computes them.
struct PositionValues {
  float mm, gm, mi, ii, md, dd, em, ex;
};
PositionValues floatPositionValues(int baseQual, int insQual, int delQual, int gcp);

// An engine that only records what a parameter model sets up for a read, so
// a model can prepare reads for a batch without knowing about batches.
class ReadRecorder : public PairHMM::Engine {
 public:
  void setReadPosition(int readLen, int i, int baseQual, int insQual, int delQual,
                       int gcp) override;
  // Not an engine that computes: never called.
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool debug) override;
  const std::vector<PositionValues>& values() const { return values_; }

 private:
  std::vector<PositionValues> values_;
};

// How the single-pair engine being reproduced groups its backward products.
struct BackwardGrouping {
  enum Kind { kScalar, kReadVectors, kColumnVectors } kind = kScalar;
  int width = 1;  // lanes of the reproduced kernel's vectors
};

class PairBatch {
 public:
  virtual ~PairBatch();
  // Reads per batch.
  virtual int lanes() const = 0;
  // Sizes the storage for reads of up to maxReadLen and haplotypes of up to
  // maxHapLen bases (never shrinks); c0 follows maxHapLen as in the engines.
  void init(int maxReadLen, int maxHapLen);
  // Lane `lane` of the next group: L >= 1 positions of bases and values.
  void setRead(int lane, int L, const char* bases, const PositionValues* values);
  // Starts a group of n <= lanes() reads (lanes n.. repeat lane 0) and
  // forgets the previous haplotype.
  void beginGroup(int n);
  // log10 P(read | haplotype) of every lane into out[0..lanes()-1].
  // The haplotype's bases are kept by reference until the group's next
  // computation. 1 <= H <= maxHapLen.
  virtual void compute(int H, const char* hap, double* out) = 0;

  // State below is the kernels' (one per instruction set).
  explicit PairBatch(int lanes, BackwardGrouping grouping);

  const int N_;
  const BackwardGrouping grouping_;
  int maxReadLen_ = 0, maxHapLen_ = 0;
  float c0_ = 0;
  // Lane inputs of the next group.
  std::vector<int> laneLen_;
  std::vector<const char*> laneBases_;
  std::vector<const PositionValues*> laneValues_;
  // Group state.
  int nLanes_ = 0;
  int Lmax_ = 0;
  int vMin_ = 0, vMax_ = 0;  // read-vector grouping: rows 1..vMin_ all, up to vMax_ some lanes
  int prevG_ = 0, prevF_ = 0, prevLen_ = 0;
  const char* prevBases_ = nullptr;
  // Frame arrays, [position * N + lane]: em ex mm gm mi ii md dd, the
  // backward deletion values md/dd of the position before (0 at a read's
  // first position), read bytes as floats, 'N' masks; per backward row r the
  // read-vector grouping mask, the junction mask (as doubles) and the mask of
  // the row holding a read's position 0 (all as all-ones or zero bits).
  float *em = nullptr, *ex = nullptr, *mm = nullptr, *gm = nullptr, *mi = nullptr, *ii = nullptr,
        *md = nullptr, *dd = nullptr, *bmd = nullptr, *bdd = nullptr, *rb = nullptr, *rn = nullptr,
        *vz = nullptr, *last = nullptr;
  double* jv = nullptr;
  // Emission of every frame position against haplotype base A, C, G or T
  // (the read's match or mismatch value, chosen as the engines choose), and
  // scratch for two rows of any other haplotype byte.
  float* etab[4] = {};
  float* escratch[2] = {};
  // Matrices [row * ld * N + position * N + lane]: forward rows are haplotype
  // positions k, backward rows backward columns c = H - k; fmL/fxL hold
  // M(L, k) and X(L, k), byZ the backward deletion value at read position 0.
  float *fm = nullptr, *fy = nullptr, *bm = nullptr, *by = nullptr, *fmL = nullptr,
        *fxL = nullptr, *byZ = nullptr;
  size_t ld_ = 0;
  std::vector<float> frameStore_, matrixStore_;
  std::vector<double> jvStore_;
};

// The batch form of a single-pair engine: the float engines have one (lanes
// as wide as the instruction set the name asks for), the double engines none.
std::unique_ptr<PairBatch> makePairBatch(const std::string& engineName);
std::unique_ptr<PairBatch> makeScalarBatch(BackwardGrouping g);
std::unique_ptr<PairBatch> makeSSEBatch(BackwardGrouping g);
std::unique_ptr<PairBatch> makeAVXBatch(BackwardGrouping g);

}  // namespace pairhmm
