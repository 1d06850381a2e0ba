// The hash table, pools and text buffer under the CRAM header: bucket
// positions are checked exactly because they decide the order of line types
// in every CRAM header the system writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_hash.h"
#include "readdata/cram/cram_pools.h"
#include "readdata/cram/cram_text_buffer.h"

namespace {

int32_t code(const char* t) { return t[0] * 256 + t[1]; }

TEST(CramHash, TextTableGrowsAtFirstFourthAndSeventhKey) {
  CramNameTable t;
  std::vector<std::string> keys;
  for (int i = 0; i < 13; ++i) keys.push_back("contig" + std::to_string(i));
  // buckets and bound after the i-th distinct key (1-based)
  const uint32_t buckets[] = {4, 4, 4, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32};
  const uint32_t bounds[] = {3, 3, 3, 6, 6, 6, 12, 12, 12, 12, 12, 12, 25};
  EXPECT_EQ(t.n_buckets, 0u);
  for (size_t i = 0; i < keys.size(); ++i) {
    CramHashPut r;
    uint32_t b = cram_hash_put(&t, keys[i].c_str(), &r);
    ASSERT_EQ(r, CramHashPut::kNew);
    t.vals[b] = static_cast<int32_t>(i);
    EXPECT_EQ(t.n_buckets, buckets[i]) << "after key " << i + 1;
    EXPECT_EQ(t.upper_bound, bounds[i]) << "after key " << i + 1;
  }
  // A key already present changes nothing (13 keys sit below the bound of 25).
  for (size_t i = 0; i < keys.size(); ++i) {
    CramHashPut r;
    uint32_t b = cram_hash_put(&t, keys[i].c_str(), &r);
    EXPECT_EQ(r, CramHashPut::kPresent);
    EXPECT_EQ(t.vals[b], static_cast<int32_t>(i));
  }
  EXPECT_EQ(t.size, keys.size());
  EXPECT_EQ(t.n_buckets, 32u);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t b = cram_hash_find(&t, keys[i].c_str());
    ASSERT_LT(b, t.n_buckets);
    EXPECT_EQ(t.vals[b], static_cast<int32_t>(i));
  }
  EXPECT_EQ(cram_hash_find(&t, "absent"), t.n_buckets);
  cram_hash_clear(&t);
  EXPECT_EQ(cram_hash_find(&t, "contig0"), t.n_buckets);
}

TEST(CramHash, LineTypesSitInTheirExactBuckets) {
  CramTypeTable t;
  CramHeaderLine* lines[5];
  const char* types[] = {"HD", "SQ", "RG", "PG", "CO"};
  auto put = [&](int i) {
    CramHashPut r;
    uint32_t b = cram_hash_put(&t, code(types[i]), &r);
    EXPECT_EQ(r, CramHashPut::kNew);
    t.vals[b] = lines[i] = reinterpret_cast<CramHeaderLine*>(static_cast<intptr_t>(i + 1));
    return b;
  };
  EXPECT_EQ(put(0), 0u);
  EXPECT_EQ(put(1), 1u);
  EXPECT_EQ(put(2), 3u);
  EXPECT_EQ(t.n_buckets, 4u);
  // PG resizes to 8: HD moves to 4, SQ stays at 1, RG moves to 7, and PG
  // probes from 7 to 0.
  EXPECT_EQ(put(3), 0u);
  EXPECT_EQ(t.n_buckets, 8u);
  EXPECT_EQ(cram_hash_find(&t, code("HD")), 4u);
  EXPECT_EQ(cram_hash_find(&t, code("SQ")), 1u);
  EXPECT_EQ(cram_hash_find(&t, code("RG")), 7u);
  // CO probes from 7 over 0 to 2.
  EXPECT_EQ(put(4), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.vals[cram_hash_find(&t, code(types[i]))], lines[i]);
  std::vector<int32_t> order;
  for (uint32_t b = 0; b < t.n_buckets; ++b)
    if (cram_hash_holds(&t, b)) order.push_back(t.keys[b]);
  EXPECT_EQ(order, (std::vector<int32_t>{code("PG"), code("SQ"), code("CO"), code("HD"), code("RG")}));
  cram_hash_clear(&t);
}

// Probing steps grow by one each time (home, +1, +3, +6, ...), not linearly.
TEST(CramHash, ProbeStepsGrow) {
  CramHashTable<int32_t, void*> t;
  std::vector<uint32_t> got;
  for (int32_t k : {0, 4, 8}) {  // all at home 0 in 4 buckets
    CramHashPut r;
    got.push_back(cram_hash_put(&t, k, &r));
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(t.n_buckets, 4u);
  EXPECT_EQ(cram_hash_find(&t, 8), 3u);
  EXPECT_EQ(cram_hash_find(&t, 12), 4u);  // absent: probes 0, 1, 3, 2 (empty)
  cram_hash_clear(&t);
}

TEST(CramHash, TextBytesAboveAsciiHashAsNegative) {
  // h = first byte, then h * 31 + byte, bytes signed.
  EXPECT_EQ(cram_hash_key(""), 0u);
  EXPECT_EQ(cram_hash_key("a"), 97u);
  EXPECT_EQ(cram_hash_key("ab"), 97u * 31 + 98);
  EXPECT_EQ(cram_hash_key("a\x80"), 97u * 31 - 128);
  EXPECT_EQ(cram_hash_key("a\xff"), 97u * 31 - 1);
  EXPECT_EQ(cram_hash_key("\xff"), 0xffffffffu);
}

// Many keys through many resizes: every key keeps its value, including the
// keys displaced while rehashing in place.
TEST(CramHash, KeysSurviveEveryResize) {
  CramNameTable names;
  CramHashTable<int32_t, void*> ints;
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) keys.push_back("k" + std::to_string(rng()) + "_" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    CramHashPut r;
    uint32_t b = cram_hash_put(&names, keys[i].c_str(), &r);
    ASSERT_EQ(r, CramHashPut::kNew);
    names.vals[b] = static_cast<int32_t>(i);
    int32_t k = static_cast<int32_t>(rng());
    b = cram_hash_put(&ints, k, &r);
    if (r == CramHashPut::kNew) ints.vals[b] = reinterpret_cast<void*>(static_cast<intptr_t>(k) ^ 0x5a5a);
  }
  EXPECT_EQ(names.size, keys.size());
  EXPECT_EQ(names.n_occupied, names.size);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t b = cram_hash_find(&names, keys[i].c_str());
    ASSERT_LT(b, names.n_buckets);
    ASSERT_EQ(names.vals[b], static_cast<int32_t>(i));
  }
  size_t held = 0;
  for (uint32_t b = 0; b < ints.n_buckets; ++b)
    if (cram_hash_holds(&ints, b)) {
      ++held;
      ASSERT_EQ(ints.vals[b], reinterpret_cast<void*>(static_cast<intptr_t>(ints.keys[b]) ^ 0x5a5a));
      ASSERT_EQ(cram_hash_find(&ints, ints.keys[b]), b);
    }
  EXPECT_EQ(held, ints.size);
  cram_hash_clear(&names);
  cram_hash_clear(&ints);
}

TEST(CramPools, ObjectBlocksServeTheirCount) {
  struct Case {
    size_t requested, object_size, first_block;
  } cases[] = {
      {24, 24, 43690},
      {32, 32, 32767},  // used + size < 1 MiB leaves the last slot empty
      {0, 8, 131071},
      {13, 16, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    ObjectPool* p = object_pool_new(c.requested);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->object_size, c.object_size);
    char* first = static_cast<char*>(object_pool_take(p));
    for (size_t i = 1; i < c.first_block; ++i) {
      char* o = static_cast<char*>(object_pool_take(p));
      ASSERT_EQ(o, first + i * c.object_size);
    }
    EXPECT_EQ(p->block_count, 1u);
    char* next = static_cast<char*>(object_pool_take(p));
    EXPECT_EQ(p->block_count, 2u);
    EXPECT_EQ(next, p->blocks[1].start);
    EXPECT_EQ(p->blocks[1].used, c.object_size);
    object_pool_free(p);
  }
}

TEST(CramPools, ObjectsLargerThanABlockGetTheirOwn) {
  ObjectPool* p = object_pool_new(3 << 20);
  for (int i = 0; i < 3; ++i) {
    char* o = static_cast<char*>(object_pool_take(p));
    ASSERT_NE(o, nullptr);
    o[(3 << 20) - 1] = 1;  // the whole object is usable
  }
  EXPECT_EQ(p->block_count, 3u);
  object_pool_free(p);
}

TEST(CramPools, TextPoolRaisesItsBlockSize) {
  TextPool* p = text_pool_new(100);
  EXPECT_EQ(p->block_size, 1024u);
  char* a = text_pool_alloc(p, 10);
  ASSERT_NE(a, nullptr);
  char* big = text_pool_alloc(p, 5000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(p->block_size, 5000u);
  EXPECT_EQ(p->block_count, 2u);
  EXPECT_EQ(p->blocks[1].used, 5000u);
  std::memset(big, 'x', 5000);
  // The full block cannot take more: a new one, of the raised size.
  char* c = text_pool_alloc(p, 10);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(p->block_count, 3u);
  EXPECT_EQ(p->block_size, 5000u);
  // Strictly below the block size: 4989 more bytes fit, then not one more.
  EXPECT_EQ(text_pool_alloc(p, 4989), c + 10);
  EXPECT_EQ(p->block_count, 3u);
  text_pool_alloc(p, 1);
  EXPECT_EQ(p->block_count, 4u);
  text_pool_free(p);
}

TEST(CramPools, TextCopies) {
  TextPool* p = text_pool_new(1024);
  EXPECT_EQ(text_pool_alloc(p, 0), nullptr);
  char* empty = text_pool_copy_n(p, "abc", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(text_pool_copy_n(p, "abc", SIZE_MAX), nullptr);
  std::vector<char*> copies;
  for (int i = 0; i < 3000; ++i) copies.push_back(text_pool_copy(p, ("text" + std::to_string(i)).c_str()));
  for (int i = 0; i < 3000; ++i) ASSERT_STREQ(copies[i], ("text" + std::to_string(i)).c_str());
  char* part = text_pool_copy_n(p, "SN:chr1\tLN", 7);
  EXPECT_STREQ(part, "SN:chr1");
  text_pool_free(p);
}

TEST(CramTextBuffer, GrowsToPowersOfTwoAndRefusesOverflow) {
  TextBuffer b;
  EXPECT_EQ(text_buffer_append(&b, "abc", 3), 0);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(b.capacity, 8u);  // smallest power of two above 3 + 1
  EXPECT_STREQ(b.bytes, "abc");
  EXPECT_EQ(text_buffer_append(&b, "defg", 4), 0);  // 3 + 4 + 1 reaches 8: grow to 16
  EXPECT_EQ(b.capacity, 16u);
  std::string big(1000, 'z');
  EXPECT_EQ(text_buffer_printf(&b, "%s|%d", big.c_str(), 42), 1003);
  EXPECT_EQ(b.length, 1010u);
  EXPECT_EQ(b.capacity, 1024u);  // smallest power of two above 7 + 1003 + 1
  EXPECT_EQ(std::string(b.bytes), "abcdefg" + big + "|42");
  EXPECT_EQ(text_buffer_printf(&b, "%c", 'x'), 1);
  EXPECT_EQ(b.bytes[b.length], '\0');
  // Sizes whose arithmetic would wrap are refused, leaving the text intact.
  EXPECT_EQ(text_buffer_append(&b, "x", SIZE_MAX), -1);
  EXPECT_EQ(text_buffer_append(&b, "x", SIZE_MAX - b.length), -1);
  EXPECT_EQ(text_buffer_append(&b, "x", (SIZE_MAX >> 1) + 1), -1);
  EXPECT_EQ(b.length, 1011u);
  EXPECT_EQ(std::string(b.bytes).substr(1007), "|42x");
  text_buffer_clear(&b);
  EXPECT_EQ(b.bytes, nullptr);
  EXPECT_EQ(text_buffer_printf(&b, "%s", ""), 0);
  text_buffer_clear(&b);
}

}  // namespace
