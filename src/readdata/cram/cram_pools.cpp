/*
 * Hands out memory from malloc'ed blocks by advancing a used count in the last block. When a
 * request does not fit there, add_block appends a new block and the rest of the old one stays
 * unused. Text is not given back singly: freeing a pool releases its blocks at once, and each
 * pointer taken from it dies then. No lock is taken, so calls on one pool must not overlap.
 */
#include "readdata/cram/cram_pools.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kObjectBlockBytes = 1048576;

// Appends a block of `bytes` with `used` bytes taken; null when memory runs
// out. The block list grows by doubling: a large header takes thousands of
// text blocks.
char* add_block(CramPoolBlock** blocks, size_t* count, size_t* slots, size_t bytes, size_t used) {
  if (*count == *slots) {
    // Bounding the slots by half of what fits in SIZE_MAX keeps both the doubling and the byte
    // count below from wrapping.
    if (*slots > SIZE_MAX / sizeof(CramPoolBlock) / 2) return nullptr;
    size_t n = *slots ? *slots * 2 : 8;
    // The result goes to its own variable: when realloc fails, the old list is still valid and
    // still owned by the pool.
    CramPoolBlock* grown = static_cast<CramPoolBlock*>(std::realloc(*blocks, n * sizeof(CramPoolBlock)));
    if (!grown) return nullptr;
    *blocks = grown;
    *slots = n;
  }
  char* start = static_cast<char*>(std::malloc(bytes));
  if (!start) return nullptr;
  (*blocks)[*count] = {start, used};
  ++*count;
  return start;
}

void free_blocks(CramPoolBlock* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) std::free(blocks[i].start);
  std::free(blocks);
}

}  // namespace

ObjectPool* object_pool_new(size_t object_size) {
  if (object_size > SIZE_MAX - 7) return nullptr;
  ObjectPool* p = static_cast<ObjectPool*>(std::malloc(sizeof(ObjectPool)));
  if (!p) return nullptr;
  // Adding 7 and clearing the low three bits rounds up: 13 becomes 16, and 16 stays 16.
  object_size = (object_size + 7) & ~static_cast<size_t>(7);
  p->object_size = object_size ? object_size : 8;
  p->block_count = 0;
  p->block_slots = 0;
  p->blocks = nullptr;
  p->free_list = nullptr;
  return p;
}

void* object_pool_take(ObjectPool* p) {
  if (p->free_list) {
    void* obj = p->free_list;
    // A given-back object stores the address of the next one in its first bytes, which is why no
    // object may be smaller than a pointer.
    std::memcpy(&p->free_list, obj, sizeof(void*));
    return obj;
  }
  size_t sz = p->object_size;
  if (p->block_count) {
    CramPoolBlock& last = p->blocks[p->block_count - 1];
    // Strictly below: a block of 32-byte objects leaves its last slot empty.
    if (sz < kObjectBlockBytes && last.used < kObjectBlockBytes - sz) {
      void* obj = last.start + last.used;
      last.used += sz;
      return obj;
    }
  }
  // Objects larger than a block get a block of their own.
  size_t per_block = sz < kObjectBlockBytes ? kObjectBlockBytes / sz : 1;
  // 48-byte objects give 21845 per block, 1048560 bytes; the strict test above still admits the
  // last of them, at offset 1048512. The new block starts with sz bytes used because its first
  // object is the one returned.
  return add_block(&p->blocks, &p->block_count, &p->block_slots, per_block * sz, sz);
}

void object_pool_free(ObjectPool* p) {
  if (!p) return;
  free_blocks(p->blocks, p->block_count);
  std::free(p);
}

TextPool* text_pool_new(size_t block_size) {
  TextPool* p = static_cast<TextPool*>(std::malloc(sizeof(TextPool)));
  if (!p) return nullptr;
  p->block_size = block_size < 1024 ? 1024 : block_size;
  p->block_count = 0;
  p->block_slots = 0;
  p->blocks = nullptr;
  return p;
}

char* text_pool_alloc(TextPool* p, size_t n) {
  if (n == 0) return nullptr;
  if (p->block_count) {
    // The last block always has the current block size.
    CramPoolBlock& last = p->blocks[p->block_count - 1];
    if (n < p->block_size - last.used) {
      char* out = last.start + last.used;
      last.used += n;
      return out;
    }
  }
  size_t bytes = n > p->block_size ? n : p->block_size;
  char* out = add_block(&p->blocks, &p->block_count, &p->block_slots, bytes, n);
  // The size is raised only once the block exists; otherwise the room left in the last block would
  // be computed from a size it does not have. After a request of 5000 bytes in a 1024-byte pool,
  // later blocks have 5000 bytes too.
  if (out) p->block_size = bytes;
  return out;
}

char* text_pool_copy(TextPool* p, const char* text) {
  return text_pool_copy_n(p, text, std::strlen(text));
}

char* text_pool_copy_n(TextPool* p, const char* bytes, size_t n) {
  if (n == SIZE_MAX) return nullptr;
  char* out = text_pool_alloc(p, n + 1);
  if (!out) return nullptr;
  if (n) std::memcpy(out, bytes, n);
  out[n] = '\0';
  return out;
}

void text_pool_free(TextPool* p) {
  if (!p) return;
  free_blocks(p->blocks, p->block_count);
  std::free(p);
}
