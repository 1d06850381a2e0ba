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

 protected:
  // The profile kernel in its scalar form (for the checks of the vector one).
  void alignImpl(SWResult& result, const char* reference, int32_t refLen, const char* read, int32_t readLen,
                 const SWScoring* scoring, const char* alphabet, int32_t alphabetSize, bool scalarProfile);
  friend void alignWithScalarProfile(SWPairwiseAlignment& a, SWResult& result, const char* reference,
                                     int32_t refLen, const char* read, int32_t readLen, const SWScoring* scoring);
};

// The same alignment with the scalar twin of the profile kernel: identical
// integers, for tests and benchmarks.
void alignWithScalarProfile(SWPairwiseAlignment& a, SWResult& result, const char* reference, int32_t refLen,
                            const char* read, int32_t readLen, const SWScoring* scoring);

// The variants whose alignment marks alternative paths and trims shared
// prefixes and suffixes; their alignment comes with those features.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
 public:
  using SWPairwiseAlignment::SWPairwiseAlignment;
};

// Abstract until its alignment arrives.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
 public:
  OverhangStrategy mode = SOFTCLIP;
  bool alterPathA = false;
  bool alterPathB = false;
  bool alterPathC = false;
  bool redoIfFlagged = false;
  bool limitPrefix = false;
};

}  // namespace SMITHWATERMAN
