#include "algo/assembler/kmer_factory.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

KMerFactory::KMerFactory() : ids(1024) {
  ids.max_load_factor(1.0f);
  allocateBuff();
  scratch = &currentBlock[blockUsed++];
  successors.reserve(1024);
}

KMerFactory::~KMerFactory() {
  ids.clear();
  for (Kmer* b : blocks) std::free(b);
  for (std::string* s : extensions) delete s;
}

void KMerFactory::allocateBuff() {
  static ProfileCounter* pc = get_profile_counter("\"KMerFactory::allocateBuff\"");
  ProfileTimer t(pc);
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
  auto it = ids.find(scratch);
  if (it != ids.end()) return it->second;
  // Take the next record before publishing the key, so a failed allocation
  // leaves the store as it was.
  if (blockUsed == kBlockSize) allocateBuff();
  Kmer* next = &currentBlock[blockUsed++];
  const uint64_t id = count;
  successors.push_back({scratch, {-1, -1, -1, -1, -1, -1}});
  try {
    ids.emplace(scratch, id);
  } catch (...) {
    successors.pop_back();
    --blockUsed;
    throw;
  }
  ++count;
  scratch = next;
  // The block's last record is handed out as scratch; a fresh block is
  // taken now so that record is the 256th k-mer of its block.
  if (blockUsed == kBlockSize) allocateBuff();
  return id;
}

SequenceKmerIds* KMerFactory::computeKmerIds(const GRAPH::ReadSequence& seq, int32_t k) {
  auto* r = new SequenceKmerIds;
  r->sequence = &seq;
  const int32_t n = seq.stop - k + 1;
  if (n <= 0) return r;
  r->ids.resize(size_t(n));
  const char* b = seq.bases;
  uint64_t pow = 1;
  for (int32_t i = 1; i < k; ++i) pow *= 33;
  uint64_t h = kmerHash(b, k);
  r->ids[0] = getOrAddKmer(b, uint64_t(k), h);
  for (int32_t p = 1; p < n; ++p) {
    const uint64_t prev = r->ids[size_t(p - 1)];
    const char in = b[p + k - 1];
    const int slot = baseIndexTable[uint8_t(in)];
    const uint64_t out = uint64_t(int64_t(int8_t(b[p - 1])));
    if (seq.isRef) {
      h = (h - pow * out) * 33 + uint64_t(int64_t(int8_t(in)));
      const uint64_t id = getOrAddKmer(b + p, uint64_t(k), h);
      successors[prev].next[slot] = int32_t(id);
      r->ids[size_t(p)] = id;
    } else if (successors[prev].next[slot] >= 0) {
      r->ids[size_t(p)] = uint64_t(successors[prev].next[slot]);
    } else {
      const uint64_t ph = successors[prev].kmer->hash;
      const uint64_t nh = (ph - pow * out) * 33 + uint64_t(int64_t(int8_t(in)));
      const uint64_t id = getOrAddKmer(b + p, uint64_t(k), nh);
      successors[prev].next[slot] = int32_t(id);
      r->ids[size_t(p)] = id;
    }
  }
  return r;
}

const std::string* KMerFactory::keep(std::string s) {
  extensions.reserve(extensions.size() + 1);
  auto* p = new std::string(std::move(s));
  extensions.push_back(p);
  return p;
}
