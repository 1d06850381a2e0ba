// Pairwise Smith-Waterman alignment of a read against a reference with
// affine gaps: the scoring sets in use, the overhang strategies, the result
// record and the aligner objects. Its tie rules decide where gaps land, and
// so which records the callers write: the results are exact integers, the
// same on every processor.
#pragma once

#include <cstdint>

#include "algo/assembler/haplotype.h"

namespace SMITHWATERMAN {

// Penalties are negative and added. A gap of k letters costs
// gapOpen + (k - 1) * gapExtend.
struct SWScoring {
  int32_t match;
  int32_t mismatch;
  int32_t gapOpen;
  int32_t gapExtend;
};

// Read realignment and haplotype alignment.
extern const SWScoring kDefaultScoring;    // {200, -150, -260, -11}
// Dangling tail/head recovery and the feature-graph assembler.
extern const SWScoring kRecoveryScoring;   // {25, -50, -110, -6}
// The local pass of a haplotype's CIGAR computation.
extern const SWScoring kDanglingScoring;   // {1, -4, -6, -1}
// Put around both sequences by the haplotype alignment.
extern const char kPaddingString[];        // "NNNNNNNNNN"

enum OverhangStrategy : int32_t {
  SOFTCLIP = 0,    // unaligned read ends become S
  GLOBAL = 1,      // both sequences consumed
  READGLOBAL = 2,  // the whole read consumed
  ABSORB = 3,      // unaligned read ends counted into the adjacent run
  LOCAL = 4,       // best cell anywhere, S at both ends (zero floor only)
};

struct SWResult {
  Cigar* cigar = nullptr;  // not owned; empty on entry (the traceback reverses it whole)
  int32_t offset = -1;     // reference position of the first base the CIGAR covers; < 0: none
  int32_t score = 0;
  int32_t refEnd = -1;     // row of the end cell
  int32_t readEnd = -1;    // column of the end cell
  bool kernelFlag = false;
  bool minorTie = false;
  bool altPath = false;
  bool edgeIndel = false;
};

// The initial offset, score, refEnd and readEnd that callers copy.
struct SWResultStart {
  int32_t offset, score, refEnd, readEnd;
};
constexpr SWResultStart kSWResultStart = {-1, 0, -1, -1};

// What the aligners did on this thread, for tests that must see which path
// ran: full matrix fills and rows filled by the shared-row aligner.
struct SWCounters {
  int64_t matrixAllocations = 0;
  int64_t filledRows = 0;
};
extern thread_local SWCounters swCounters;

// The caller-owned matrices of SWPairwiseAlignment::alignWithSharedRows,
// laid out by prepareAlignmentBuffers: 32-bit cells, row by row, refLen + 1
// cells a row.
struct SharedRowBuffers {
  int32_t* H = nullptr;   // forward scores
  int32_t* VP = nullptr;  // best insertion gap ending in the cell
  int32_t* joinScores = nullptr;
  int32_t* M = nullptr;   // forward moves: 0 diagonal, k > 0 deletion, -k insertion
  int32_t* VL = nullptr;  // length of that insertion gap
  int32_t* backH = nullptr;
  int32_t* backM = nullptr;
  int32_t* backVP = nullptr;
  int32_t* backVL = nullptr;
  int32_t* backT = nullptr;
  int32_t* joinMoves = nullptr;
  uint8_t* joinMarks = nullptr;
  char* paddedRef = nullptr;
  char* paddedHap = nullptr;
  int32_t* candidates[3] = {nullptr, nullptr, nullptr};
};

class SmithWaterman {
 public:
  virtual void align(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
                     const SWScoring* scoring, const char* alphabet, int32_t alphabetSize) = 0;
  virtual ~SmithWaterman() = default;
};

// The pairwise aligner. Kernels: zero floor (floorAtZero, and always under
// LOCAL) and alphabet (an alphabet given) fill score and move matrices per
// call; otherwise the profile kernel fills score and gap matrices in
// `scratch`, which the aligner keeps and only grows.
//
// Under SOFTCLIP a read that scores <= 0 everywhere comes back as an all-I
// CIGAR at offset 0 (A against C: 1I, offset 0, score 0): callers treat a
// CIGAR without M as not aligned.
//
// Throws std::runtime_error "strlen(reference) == 0" / "strlen(read) == 0"
// for empty sequences and std::bad_alloc when the matrices cannot be had;
// `result` is untouched then.
class SWPairwiseAlignment : public SmithWaterman {
 public:
  SWPairwiseAlignment(bool floorAtZero, OverhangStrategy strategy)
      : floorAtZero(floorAtZero), overhangStrategy(strategy) {}
  ~SWPairwiseAlignment() override;
  SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
  SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

  void align(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
             const SWScoring* scoring, const char* alphabet, int32_t alphabetSize) override;

  bool floorAtZero;
  OverhangStrategy overhangStrategy;
  int32_t* scratch = nullptr;  // raw allocation; null when empty
  int32_t scratchSize = 0;     // cells of scratch

  // Aligns one padded haplotype (read) against the padded reference in the
  // caller's matrices (rows follow the read), reusing the rows the previous
  // haplotype left there: forward rows 1..b are kept and b + 1..c filled;
  // backward rows (from the ends of both sequences) below d are kept and
  // d..e - 1 filled. With e >= 3 a join over the split letter read[c]
  // rebuilds the suffix part along the best paths (c + e = Q); with e <= 2
  // the whole read is filled forward. SOFTCLIP only: any other strategy throws std::runtime_error "Should not
  // use overhand_strategy other than SOFTCLIP" before anything is written.
  // refEnd and readEnd keep their initial values.
  void alignWithSharedRows(SWResult& result, const char* reference, int32_t refLen, const char* read,
                           int32_t readLen, const SWScoring* scoring, const SharedRowBuffers& buffers, int32_t b,
                           int32_t c, int32_t d, int32_t e);

 protected:
  // The profile kernel in its scalar form (for the checks of the vector one);
  // `marked` selects the kernel that marks alternative paths.
  void alignImpl(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
                 const SWScoring* scoring, const char* alphabet, int32_t alphabetSize, bool scalarProfile,
                 bool marked = false);
  friend void alignWithScalarProfile(SWPairwiseAlignment& a, SWResult& result, const char* reference,
                                     int32_t refLen, const char* read, int32_t readLen, const SWScoring* scoring);
};

// The same alignment with the scalar twin of the profile kernel: identical
// integers, for tests and benchmarks.
void alignWithScalarProfile(SWPairwiseAlignment& a, SWResult& result, const char* reference, int32_t refLen,
                            const char* read, int32_t readLen, const SWScoring* scoring);

// Marks the moves where another path of equal score was possible: without
// floorAtZero and alphabet, every insertion step and every diagonal step that
// tied with the better gap sets `altPath` (moves carrying 1000 set
// `minorTie`); `kernelFlag` is written false. LOCAL is not supported.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
 public:
  using SWPairwiseAlignment::SWPairwiseAlignment;
  void align(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
             const SWScoring* scoring, const char* alphabet, int32_t alphabetSize) override;
};

// Aligns two sequences that share long equal ends through their differing
// middle only: the common prefix and suffix come back as M runs around the
// middle's alignment. `edgeIndel` says an indel next to them could shift one
// letter into them. Suffix trimming needs GLOBAL, or a reference that starts
// with the padding string under SOFTCLIP/ABSORB/LOCAL.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
 public:
  void align(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
             const SWScoring* scoring, const char* alphabet, int32_t alphabetSize) override;

  OverhangStrategy mode = SOFTCLIP;
  bool alterPathA = false;
  bool alterPathB = false;
  bool alterPathC = false;
  bool redoIfFlagged = false;
  bool limitPrefix = false;
};

}  // namespace SMITHWATERMAN
