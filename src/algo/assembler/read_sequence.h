// The sequences an assembler threads into its k-mer graphs: views of the
// region's reference, the given alleles and the usable stretches of the
// region's reads. A list owns nothing: the reference, the allele haplotypes
// and the reads must outlive it and every k-mer store built from it.
#pragma once

#include <cstdint>
#include <vector>

namespace GRAPH {

// Sample of the reference and of given alleles.
extern const char kUnnamedSample[];  // "XXX_UNNAMED_XXX"
// Sample of reads without a read group or without SM: a group of its own,
// never mixed with kUnnamedSample, printed as an empty name.
extern const char kNoSample[];       // ""

struct ReadSequence {
  const char* sample = nullptr;  // grouped by pointer, not by text
  const char* name = nullptr;
  const char* bases = nullptr;   // not owned
  int32_t start = 0;             // piece = bases[start, stop)
  int32_t stop = 0;
  int32_t weight = 1;
  bool isRef = false;
};

struct ReadSequenceList {
  int32_t minKmerSize = 0;
  // The low 8 bits of the assembler's setting, compared unsigned so that a
  // setting of 128-255 still rejects bases instead of accepting all.
  uint8_t minBaseQual = 0;
  int32_t maxReadLength = 0;
  int64_t totalReadLength = 0;
  int32_t readCount = 0;
  std::vector<ReadSequence> sequences;

  // Appends the usable stretches (no 'N', quality >= minBaseQual) of
  // bases/quals[0, length) that are at least minKmerSize long.
  void addSplit(const char* sample, const char* name, const char* bases, const uint8_t* quals, int32_t length);
};

}  // namespace GRAPH
