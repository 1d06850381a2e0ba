#include "algo/assembler/kmer_factory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "base/profile.h"

uint64_t kmerHash(const char* bases, int32_t k) {
  uint64_t h = 0;
  for (int32_t i = 0; i < k; ++i) h = h * 33 + uint64_t(int64_t(int8_t(bases[i])));
  return h;
}

bool KMerFactory::KmerPtrEq::operator()(const Kmer* a, const Kmer* b) const {
  if (a->hash != b->hash || a->length != b->length) return false;
  return a->bases == b->bases || std::memcmp(a->bases, b->bases, a->length) == 0;
}

KMerFactory::KMerFactory() {
  // A region's reads bring thousands of k-mers: start past the first growths.
  idSlots.assign(size_t(1) << 14, 0);
  idShift_ = 64 - 14;
  allocateBuff();
  scratch = &currentBlock[blockUsed++];
  successors.reserve(1024);
}

KMerFactory::~KMerFactory() {
  for (Kmer* b : blocks) std::free(b);
  for (std::string* s : extensions) delete s;
}

void KMerFactory::allocateBuff() {
  static ProfileCounter* pc = get_profile_counter("\"KMerFactory::allocateBuff\"");
  ProfileScope t(pc);  // once per block: the clock only
  auto* b = static_cast<Kmer*>(std::malloc(sizeof(Kmer) * kBlockSize));
  if (!b) throw std::bad_alloc();
  blocks.push_back(b);
  currentBlock = b;
  blockUsed = 0;
}

uint64_t KMerFactory::getOrAddKmer(const char* bases, uint64_t length, uint64_t hash) {
  scratch->length = length;
  scratch->bases = bases;
  scratch->hash = hash;
  ++lookups;
  const size_t mask = idSlots.size() - 1;
  const uint64_t tag = tagOf(hash);
  size_t at = homeOf(tag);
  for (; idSlots[at] != 0; at = (at + 1) & mask) {
    const uint64_t v = idSlots[at];
    if ((v & ~uint64_t(0xffffffffu)) != tag) continue;
    const uint32_t id = uint32_t(v) - 1;
    if (KmerPtrEq()(successors[id].kmer, scratch)) return id;
  }
  // Take the next record and grow the tables before publishing the key, so
  // a failed allocation leaves the store as it was.
  if (blockUsed == kBlockSize) allocateBuff();
  if (2 * (count + 1) > idSlots.size()) {
    growIdSlots();
    at = homeOf(tag);
    while (idSlots[at] != 0) at = (at + 1) & (idSlots.size() - 1);
  }
  Kmer* next = &currentBlock[blockUsed++];
  const uint64_t id = count;
  // Ids live in int32 successor slots, so they fit 32 bits.
  try {
    successors.push_back({scratch, {-1, -1, -1, -1, -1, -1}});
  } catch (...) {
    --blockUsed;
    throw;
  }
  idSlots[at] = tag | (id + 1);
  ++count;
  scratch = next;
  // The block's last record is handed out as scratch; a fresh block is
  // taken now so that record is the 256th k-mer of its block.
  if (blockUsed == kBlockSize) allocateBuff();
  return id;
}

void KMerFactory::growIdSlots() {
  // Successor slots are int32, so ids stay below 2^31 and the table below
  // 2^32 slots.
  if (idShift_ <= 32) throw std::length_error("too many k-mers in one region");
  std::vector<uint64_t> grown(idSlots.size() * 2, 0);
  const int shift = idShift_ - 1;
  const size_t mask = grown.size() - 1;
  for (uint64_t v : idSlots) {
    if (v == 0) continue;
    size_t at = size_t(v >> shift);
    while (grown[at] != 0) at = (at + 1) & mask;
    grown[at] = v;
  }
  idSlots.swap(grown);
  idShift_ = shift;
}

SequenceKmerIds* KMerFactory::computeKmerIds(const GRAPH::ReadSequence& seq, int32_t k) {
  auto r = std::make_unique<SequenceKmerIds>();
  r->sequence = &seq;
  const int32_t n = seq.stop - k + 1;
  if (n <= 0) return r.release();
  r->storage.resize(size_t(n));
  computeKmerIds(seq, k, r->storage.data());
  r->ids = KmerIdList(r->storage.data(), r->storage.size());
  return r.release();
}

void KMerFactory::computeKmerIds(const GRAPH::ReadSequence& seq, int32_t k, uint64_t* ids) {
  const int32_t n = seq.stop - k + 1;
  if (n <= 0) return;
  const char* b = seq.bases;
  // 33^(k-1), once per k-mer size rather than once per sequence.
  if (k != powK_) {
    powOut_ = 1;
    for (int32_t i = 1; i < k; ++i) powOut_ *= 33;
    powK_ = k;
  }
  const uint64_t pow = powOut_;
  uint64_t h = kmerHash(b, k);
  uint64_t prev = getOrAddKmer(b, uint64_t(k), h);
  ids[0] = prev;
  if (seq.isRef) {
    for (int32_t p = 1; p < n; ++p) {
      const char in = b[p + k - 1];
      const uint64_t out = uint64_t(int64_t(int8_t(b[p - 1])));
      h = (h - pow * out) * 33 + uint64_t(int64_t(int8_t(in)));
      const uint64_t id = getOrAddKmer(b + p, uint64_t(k), h);
      successors[prev].next[baseIndexTable[uint8_t(in)]] = int32_t(id);
      ids[p] = prev = id;
    }
    return;
  }
  for (int32_t p = 1; p < n; ++p) {
    const char in = b[p + k - 1];
    const int slot = baseIndexTable[uint8_t(in)];
    // Each id comes from the slot of the one before: a chain of dependent
    // loads, one per base. Ids are issued in order of first sight, so a
    // read that follows the reference or an earlier read mostly steps to
    // prev + 1. The guess goes on without waiting for the load, which only
    // confirms it; the barrier keeps the compiler from taking the loaded
    // value in its place, which would bring the wait back.
    const uint64_t guess = prev + 1;
    uint64_t shown = guess;
    asm("" : "+r"(shown));
    const int32_t known = successors[prev].next[slot];
    if (__builtin_expect(uint64_t(int64_t(known)) == shown, 1)) {
      prev = guess;
    } else if (known >= 0) {
      prev = uint64_t(known);
    } else {
      const uint64_t ph = successors[prev].kmer->hash;
      const uint64_t out = uint64_t(int64_t(int8_t(b[p - 1])));
      const uint64_t id = getOrAddKmer(b + p, uint64_t(k), (ph - pow * out) * 33 + uint64_t(int64_t(int8_t(in))));
      successors[prev].next[slot] = int32_t(id);
      prev = id;
    }
    ids[p] = prev;
  }
}

const std::string* KMerFactory::keep(std::string s) {
  extensions.reserve(extensions.size() + 1);
  auto* p = new std::string(std::move(s));
  extensions.push_back(p);
  return p;
}
