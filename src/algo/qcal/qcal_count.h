// Error counting per read: which bases of a read count, where substitution,
// insertion and deletion errors lie, how the base alignment quality model
// spreads errors over uncertain stretches, and which cells of a count table
// receive them.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/qcal/qcal_table.h"

class Read;

// Element kinds of a read's alignment as counting sees it.
enum : int32_t {
  QCAL_MATCH = 1,
  QCAL_INS = 2,
  QCAL_DEL = 4,
  QCAL_SOFT = 16,
  QCAL_GAP = -1,  // a skipped region between blocks
};

struct QCalReadSummary {
  uint32_t usableStart = 0;  // first aligned reference position
  uint32_t usableEnd = 0;    // exclusive
  bool leadingClip = false;
  bool trailingClip = false;
  int32_t leadingClipped = 0;  // leading bases cut off by the counting window
  int32_t usableLen = 0;
  bool startsSoftClip = false;
  int32_t leadingDeletions = 0;
  bool gap = false;
  uint32_t w0 = 0, w1 = 0;  // alignment-model window on the reference
  int32_t elements = 0;
};

// A known variant site, relative to the smallest start of a window's reads.
struct QCalKnownSite {
  int32_t begin;
  int32_t end;
};

// The read's summary; fills the element arrays when given. Returns the
// element count.
int summarizeRead(const AlignQualBase& table, const Read& read, uint32_t contigLength, QCalReadSummary& s,
                  std::vector<int32_t>* kinds = nullptr, std::vector<int32_t>* lens = nullptr);

// Counts every read of `reads` into `table`. `ref` holds the reference bases
// from position refBegin on (refLength of them), b is the smallest start of
// the reads (the origin of `sites`), rowOf gives the table row of each read
// group index (-1: not counted).
void countReads(AlignQualBase& table, uint32_t b, const char* ref, uint32_t refBegin, uint32_t refLength,
                const std::vector<QCalKnownSite>& sites, const std::vector<Read*>& reads, uint32_t contigLength,
                const std::vector<int32_t>& rowOf);

// The banded glocal pair-HMM of base alignment quality over one query (codes
// 0-4, 4 = any base) against a reference stretch: per query base the best
// state ((reference position << 2) | 0 match, 1 insertion) and its quality.
void baqGlocal(const AlignQualBase::BaqModel& model, const uint8_t* ref, int lr, const uint8_t* query,
               const uint8_t* qual, int lq, int32_t* state, uint8_t* q, std::vector<double>& buffer);

// Marks the substitution, insertion and deletion errors (1 per base) of a
// read of L usable bases whose elements start at its first aligned base,
// which lies alignedStart bases into the reference window (base codes).
// Returns how many were marked.
int markErrors(const uint8_t* refWin, int winLen, int alignedStart, const int32_t* kinds, const int32_t* lens, int n,
               const char* bases, int L, bool reverse, int32_t* err[kQCalEvents]);

// Fractional errors: every run of uncertain bases spreads the errors of the
// run and its two certain neighbours evenly over them.
void spreadErrors(const uint8_t* uncertain, int len, const int32_t* errors, double* frac);
