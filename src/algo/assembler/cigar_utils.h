// The CIGAR routines of local assembly and of the callers' read realignment:
// text both ways, trimming to query bases, projecting a read's alignment
// against a haplotype onto the reference, and left-aligning indels.
#pragma once

#include <cstdint>
#include <string>

#include "algo/assembler/haplotype.h"

// Length (signed decimal) and letter per operation; "" for the empty CIGAR.
std::string formatCigar(const Cigar& cigar);

// "10M2I5M" -> operations, merging neighbours of one code. Malformed text
// (no digits, a length that is not positive or does not fit the operation
// word, an unknown letter, a number at the end) gives the empty CIGAR.
Cigar parseCigar(const char* text);

// Keeps the part of the CIGAR covering query bases [first, last]. Throws
// std::runtime_error "Unsupported cigar operator in trimCigar" for N, H, P
// and B, leaving the CIGAR unchanged.
void trimCigar(Cigar& cigar, int first, int last);

// The alignment of a read (readCigar against a haplotype, starting at
// haplotype base `readStart`) against the reference, through the
// haplotype's CIGAR. `out` must be empty. Returns the read's start relative
// to the haplotype's first reference base; a deletion that would open the
// output becomes part of that shift.
int projectCigarToReference(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int readStart);

// Moves an indel left while the bases allow: only a two-operation CIGAR
// "xM, L(I|D)" changes. `ref`/`read` start at the CIGAR's first base; the
// lengths say how many bases may be read. Returns false (CIGAR unchanged)
// when the shift test would have to read past them.
bool leftAlignIndel(Cigar& cigar, const char* ref, int64_t refLen, const char* read, int64_t readLen);

// Left-aligns every indel, one at a time, from the reference and read
// indexes on; `out` may be `cigar` itself. Throws std::runtime_error
// "leftAlignCigarSequentially failed for <cigar> " when the result's reference
// length differs or an indel would need bases beyond the given lengths.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int64_t refLen, const char* read,
                                int64_t readLen, int64_t refIndex, int64_t readIndex, Cigar& out);
