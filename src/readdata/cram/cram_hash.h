// Open-addressing hash table of the CRAM library: integer keys with pointer
// values (the header's line types) or text keys with int32 values (the
// header's name tables). Nothing is ever removed.
//
// The bucket order is visible outside: a rebuilt SAM header writes its line
// types in bucket order, so the hash functions, the triangular probing and the
// resize below must stay exactly as they are, or every CRAM this system writes
// changes its header.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

template <typename Key, typename Value>
struct CramHashTable {
  uint32_t n_buckets = 0;    // 0 or a power of two >= 4
  uint32_t size = 0;         // keys stored
  uint32_t n_occupied = 0;   // buckets not empty
  uint32_t upper_bound = 0;  // resize when n_occupied reaches it
  // Two bits per bucket, 16 buckets per word: 2 empty, 1 deleted, 0 used.
  uint32_t* flags = nullptr;
  Key* keys = nullptr;
  Value* vals = nullptr;
};

// The header's line-type table (type code -> first line of the type) and name
// tables (text owned elsewhere -> entry index).
struct CramHeaderLine;
using CramTypeTable = CramHashTable<int32_t, CramHeaderLine*>;
using CramNameTable = CramHashTable<const char*, int32_t>;

enum class CramHashPut { kNew, kPresent, kFailed };

inline uint32_t cram_hash_key(int32_t k) { return static_cast<uint32_t>(k); }

// h = first byte, then h * 31 + byte, every byte taken as signed; 32 bits.
inline uint32_t cram_hash_key(const char* s) {
  uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
  if (h)
    for (++s; *s; ++s)
      h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
  return h;
}

inline bool cram_hash_equal(int32_t a, int32_t b) { return a == b; }
inline bool cram_hash_equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

namespace cram_hash_detail {

inline bool is_empty(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 2u; }
inline bool is_deleted(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 1u; }
inline bool is_either(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 3u; }
inline void set_used(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(3u << ((i & 15u) << 1)); }
inline void set_deleted(uint32_t* f, uint32_t i) { f[i >> 4] |= 1u << ((i & 15u) << 1); }

inline uint32_t flag_words(uint32_t n) { return n < 16 ? 1 : n >> 4; }
inline uint32_t upper_bound_of(uint32_t n) { return static_cast<uint32_t>(n * 0.77 + 0.5); }

// The smallest power of two >= x (x > 0); 0 when it does not fit.
inline uint32_t round_up_pow2(uint32_t x) {
  --x;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  return x + 1;
}

}  // namespace cram_hash_detail

// Rehashes into `wanted` buckets (rounded up to a power of two, at least 4).
// Returns 0, also when the table is left as it is because the keys would not
// fit under the new bound, or -1 when memory runs out (table unchanged).
template <typename K, typename V>
int cram_hash_resize(CramHashTable<K, V>* h, uint32_t wanted) {
  using namespace cram_hash_detail;
  uint32_t n = round_up_pow2(wanted);
  if (n == 0) return -1;  // beyond 2^31 buckets
  if (n < 4) n = 4;
  if (h->size >= upper_bound_of(n)) return 0;
  uint32_t* nf = static_cast<uint32_t*>(std::malloc(flag_words(n) * sizeof(uint32_t)));
  if (!nf) return -1;
  std::memset(nf, 0xaa, flag_words(n) * sizeof(uint32_t));
  if (h->n_buckets < n) {
    K* nk = static_cast<K*>(std::realloc(h->keys, n * sizeof(K)));
    if (!nk) {
      std::free(nf);
      return -1;
    }
    h->keys = nk;
    V* nv = static_cast<V*>(std::realloc(h->vals, n * sizeof(V)));
    if (!nv) {
      std::free(nf);
      return -1;
    }
    h->vals = nv;
  }
  uint32_t mask = n - 1;
  for (uint32_t j = 0; j < h->n_buckets; ++j) {
    if (is_either(h->flags, j)) continue;
    K key = h->keys[j];
    V val = h->vals[j];
    set_deleted(h->flags, j);  // moved
    for (;;) {
      uint32_t step = 0;
      uint32_t i = cram_hash_key(key) & mask;
      while (!is_empty(nf, i)) i = (i + ++step) & mask;
      set_used(nf, i);
      if (i < h->n_buckets && !is_either(h->flags, i)) {
        // An old key not yet moved sits there: place ours, carry it on.
        K tk = h->keys[i];
        h->keys[i] = key;
        key = tk;
        V tv = h->vals[i];
        h->vals[i] = val;
        val = tv;
        set_deleted(h->flags, i);
      } else {
        h->keys[i] = key;
        h->vals[i] = val;
        break;
      }
    }
  }
  if (h->n_buckets > n) {
    // Shrinking cannot fail to free memory; a failed realloc keeps the larger arrays.
    if (K* nk = static_cast<K*>(std::realloc(h->keys, n * sizeof(K)))) h->keys = nk;
    if (V* nv = static_cast<V*>(std::realloc(h->vals, n * sizeof(V)))) h->vals = nv;
  }
  std::free(h->flags);
  h->flags = nf;
  h->n_buckets = n;
  h->n_occupied = h->size;
  h->upper_bound = upper_bound_of(n);
  return 0;
}

// The bucket holding `key`, or n_buckets when absent.
template <typename K, typename V>
uint32_t cram_hash_find(const CramHashTable<K, V>* h, K key) {
  using namespace cram_hash_detail;
  if (h->n_buckets == 0) return 0;
  uint32_t mask = h->n_buckets - 1, step = 0;
  uint32_t i = cram_hash_key(key) & mask, last = i;
  while (!is_empty(h->flags, i) && (is_deleted(h->flags, i) || !cram_hash_equal(h->keys[i], key))) {
    i = (i + ++step) & mask;
    if (i == last) return h->n_buckets;
  }
  return is_either(h->flags, i) ? h->n_buckets : i;
}

// Inserts `key` when absent; returns its bucket (the caller sets the value of
// a new key). On kFailed the table is unchanged and the bucket meaningless.
template <typename K, typename V>
uint32_t cram_hash_put(CramHashTable<K, V>* h, K key, CramHashPut* result) {
  using namespace cram_hash_detail;
  if (h->n_occupied >= h->upper_bound) {
    uint32_t target = h->n_buckets > (h->size << 1) ? h->n_buckets - 1 : h->n_buckets + 1;
    if (cram_hash_resize(h, target) < 0 || h->n_occupied >= h->n_buckets) {
      *result = CramHashPut::kFailed;
      return h->n_buckets;
    }
  }
  uint32_t n = h->n_buckets, mask = n - 1, step = 0;
  uint32_t x = n, site = n;
  uint32_t i = cram_hash_key(key) & mask, last = i;
  if (is_empty(h->flags, i)) {
    x = i;
  } else {
    while (!is_empty(h->flags, i) && (is_deleted(h->flags, i) || !cram_hash_equal(h->keys[i], key))) {
      if (is_deleted(h->flags, i)) site = i;
      i = (i + ++step) & mask;
      if (i == last) {
        x = site;
        break;
      }
    }
    if (x == n) x = (is_empty(h->flags, i) && site != n) ? site : i;
  }
  if (x == n) {  // a full cycle over used buckets only; the bound prevents it
    *result = CramHashPut::kFailed;
    return n;
  }
  if (is_empty(h->flags, x)) {
    h->keys[x] = key;
    set_used(h->flags, x);
    ++h->size;
    ++h->n_occupied;
    *result = CramHashPut::kNew;
  } else if (is_deleted(h->flags, x)) {
    h->keys[x] = key;
    set_used(h->flags, x);
    ++h->size;
    *result = CramHashPut::kNew;
  } else {
    *result = CramHashPut::kPresent;
  }
  return x;
}

// Iteration: buckets 0 .. n_buckets - 1 holding a key.
template <typename K, typename V>
bool cram_hash_holds(const CramHashTable<K, V>* h, uint32_t bucket) {
  return bucket < h->n_buckets && !cram_hash_detail::is_either(h->flags, bucket);
}

// Frees the arrays (not the texts of text keys) and leaves an empty table.
template <typename K, typename V>
void cram_hash_clear(CramHashTable<K, V>* h) {
  std::free(h->flags);
  std::free(h->keys);
  std::free(h->vals);
  *h = CramHashTable<K, V>();
}
