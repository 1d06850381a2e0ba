// The k-mer store of one graph build: every k-mer met in a region gets a
// dense id in order of first sight; records live in fixed blocks and point
// into the sequences (nothing is copied), and each id caches the ids of the
// k-mers that follow it, so threading a read mostly costs one array access
// per base instead of a hash and a lookup.
#pragma once

#include <algorithm>
#include <cstddef>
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

// A read-only view of consecutive k-mer ids.
class KmerIdList {
 public:
  KmerIdList() = default;
  KmerIdList(const uint64_t* data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint64_t* begin() const { return data_; }
  const uint64_t* end() const { return data_ + size_; }
  uint64_t operator[](size_t i) const { return data_[i]; }
  friend bool operator==(const KmerIdList& a, const KmerIdList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  const uint64_t* data_ = nullptr;
  size_t size_ = 0;
};

// The ids of every k-mer of one sequence, position 0 .. stop - k. A graph
// builder keeps the ids of all its sequences in one array of its own (a
// region has hundreds of reads); a record made alone keeps them in storage.
struct SequenceKmerIds {
  SequenceKmerIds() = default;
  SequenceKmerIds(const SequenceKmerIds&) = delete;
  SequenceKmerIds& operator=(const SequenceKmerIds&) = delete;

  const GRAPH::ReadSequence* sequence = nullptr;
  KmerIdList ids;
  std::vector<uint64_t> storage;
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
  // The same into out[0 .. stop - k].
  void computeKmerIds(const GRAPH::ReadSequence& seq, int32_t k, uint64_t* out);

  // Room for n more ids without moving the successor entries (a builder
  // knows how many positions its sequences have, which bounds the new ids).
  void reserveIds(size_t n) { successors.reserve(successors.size() + n); }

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
  // The ids by k-mer: open addressing with linear probing, at most half
  // full. A slot holds id + 1 in its low half (0: empty) and the high half
  // of the k-mer's mixed hash in its high half, whose top bits are the
  // slot's home. So a probe that meets another k-mer is told apart, and the
  // table grows, without reading k-mer records: most probes of a region are
  // misses (read errors bring new k-mers), and each record read is a cache
  // miss of its own.
  std::vector<uint64_t> idSlots;
  Kmer* scratch = nullptr;
  std::vector<Successors> successors;
  uint64_t count = 0;
  std::vector<std::string*> extensions;

 private:
  void allocateBuff();
  static uint64_t tagOf(uint64_t hash) { return (hash * 0x9E3779B97F4A7C15ull) & ~uint64_t(0xffffffffu); }
  // Tables stay below 2^32 slots, so the home lies in the tag.
  size_t homeOf(uint64_t slot) const { return size_t(slot >> idShift_); }
  void growIdSlots();
  int idShift_ = 64;
  // 33^(k-1) of the rolling hash for k-mer size powK_.
  int32_t powK_ = 0;
  uint64_t powOut_ = 1;
};
