// The k-mer store of one graph build: every k-mer met in a region gets a
// dense id in order of first sight; records live in fixed blocks and point
// into the sequences (nothing is copied), and each id caches the ids of the
// k-mers that follow it, so threading a read mostly costs one array access
// per base instead of a hash and a lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/read_sequence.h"

struct Kmer {
  uint64_t length;
  const char* bases;  // inside the sequence where it was first met
  uint64_t hash;
};

// h = h * 33 + b over the bases as signed bytes, wrapping.
uint64_t kmerHash(const char* bases, int32_t k);

// The ids of every k-mer of one sequence, position 0 .. stop - k.
struct SequenceKmerIds {
  const GRAPH::ReadSequence* sequence = nullptr;
  std::vector<uint64_t> ids;
};

class KMerFactory {
 public:
  static constexpr int kBlockSize = 256;
  struct Successors {
    Kmer* kmer;
    int32_t next[6];  // by baseIndexTable of the next base; slot 5 unused
  };

  KMerFactory();
  ~KMerFactory();
  KMerFactory(const KMerFactory&) = delete;
  KMerFactory& operator=(const KMerFactory&) = delete;

  uint64_t getOrAddKmer(const char* bases, uint64_t length, uint64_t hash);
  // The caller passes only sequences with stop - start >= k.
  SequenceKmerIds* computeKmerIds(const GRAPH::ReadSequence& seq, int32_t k);

  Kmer* kmer(uint64_t id) const { return successors[id].kmer; }
  uint64_t size() const { return count; }
  // Takes ownership of a string that new k-mers will point into.
  const std::string* keep(std::string s);

  // Hash-map lookups made (test hook: shows which k-mers came from the
  // successor slots).
  uint64_t lookups = 0;

  struct KmerPtrEq {
    bool operator()(const Kmer* a, const Kmer* b) const;
  };

  std::vector<Kmer*> blocks;
  int32_t blockUsed = 0;
  Kmer* currentBlock = nullptr;
  // The ids by k-mer: open addressing with linear probing, id + 1 per slot
  // (0: empty), at most half full. One flat array instead of a node per
  // k-mer: a region meets tens of thousands of k-mers.
  std::vector<uint32_t> idSlots;
  Kmer* scratch = nullptr;
  std::vector<Successors> successors;
  uint64_t count = 0;
  std::vector<std::string*> extensions;

 private:
  void allocateBuff();
  size_t slotOf(uint64_t hash) const { return size_t((hash * 0x9E3779B97F4A7C15ull) >> idShift_); }
  void growIdSlots();
  int idShift_ = 64;
};
