// Iteration over a read's CIGAR blocks inside a reference window, and the
// CIGAR text of a read. The iteration state lives entirely in the caller's
// `CigarBlock`, so the inner loops of callers allocate nothing:
//
//   CigarBlock b;
//   read.initBlocks(b, begin, end, CIGAR_KIND_MATCH | CIGAR_KIND_INS);
//   while (read.nextBlock(b)) { ... b.refBegin, b.readBegin ... }
//
// Every block returned lies inside the read's bases: 0 <= readBegin <=
// readEnd <= len. A CIGAR that consumes more bases than the read stores (a
// record with SEQ "*", or a damaged one) ends the iteration at the first block
// that would run past them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "readdata/reads/read.h"

// Block kinds, as bits of a mask; -1 selects every kind. H is never returned.
enum : uint32_t {
  CIGAR_KIND_MATCH = 1,         // M, =, X
  CIGAR_KIND_INS = 2,           // I
  CIGAR_KIND_DEL = 4,           // D
  CIGAR_KIND_SOFT = 16,         // S
  CIGAR_KIND_OTHER = 0x80000000 // N, P, B and codes above 9
};

struct CigarBlock {
  int32_t refBegin = 0;
  int32_t refEnd = 0;      // also the running reference position
  int32_t windowBegin = 0;
  int32_t windowEnd = 0;
  int32_t readBegin = 0;
  int32_t readEnd = 0;     // also the running read offset
  int32_t op = 0;          // letter of the current block, from "MIDNSHP=XB"
  int32_t nextOp = 0;      // index of the next CIGAR operation
  int32_t mask = 0;
  int32_t kind = 0;
  int32_t prevKind = 0;    // kind of the operation before this block
  int32_t nextKind = 0;    // kind of the operation after it, 0 when none
};

// "%u%c" per operation; empty for a count of 0 or less. The words may be
// unaligned (they usually sit right after a read name). With signedLengths
// the length field is read with an arithmetic shift and printed signed (the
// assembler's CIGARs are built by arithmetic and may hold a negative length).
std::string cigarToString(int count, const uint32_t* cigar, bool signedLengths = false);

// CIGAR word i of a read, read without assuming 4-byte alignment.
inline uint32_t readCigarWord(const Read& r, int i) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(r.cigar) + 4 * size_t(i), 4);
  return v;
}
