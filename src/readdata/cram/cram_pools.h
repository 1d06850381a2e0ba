// Pools of the CRAM library. An ObjectPool hands out fixed-size objects from
// 1 MiB blocks, so a header of many thousand lines costs a few allocations;
// a TextPool hands out text copies that all live until the pool is freed.
// Both report exhausted memory by null and stay usable.
#pragma once

#include <cstddef>

struct CramPoolBlock {
  char* start;
  size_t used;
};

struct ObjectPool {
  size_t object_size;  // requested size rounded up to a multiple of 8
  size_t block_count;
  size_t block_slots;  // capacity of `blocks`
  CramPoolBlock* blocks;
  void* free_list;     // given-back objects, each linking to the next
};

// Object size 0 becomes 8.
ObjectPool* object_pool_new(size_t object_size);
// An uninitialised object, or null when memory runs out.
void* object_pool_take(ObjectPool* pool);
void object_pool_free(ObjectPool* pool);

struct TextPool {
  size_t block_size;   // at least 1024; raised for good by a larger request
  size_t block_count;
  size_t block_slots;  // capacity of `blocks`
  CramPoolBlock* blocks;
};

// A block size below 1024 becomes 1024.
TextPool* text_pool_new(size_t block_size);
// n bytes from the pool; null for n == 0 or when memory runs out.
char* text_pool_alloc(TextPool* pool, size_t n);
// A terminated copy of a terminated text.
char* text_pool_copy(TextPool* pool, const char* text);
// n bytes followed by a terminator; null when n + 1 overflows.
char* text_pool_copy_n(TextPool* pool, const char* bytes, size_t n);
void text_pool_free(TextPool* pool);
