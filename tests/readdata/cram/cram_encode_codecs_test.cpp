// Codec encoding of the writer: exact bits and stored forms of the cases
// that pin the format, and every codec and value kind written, stored, read
// back by the decoders and decoded to the same values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_structs.h"

namespace {

// Checks the CRAM writer's encoders by the bits encode puts into a block, by the bytes store
// writes for the header, and by a full trip back through the decoder. An encoder is built from
// value counts, a parameter struct or both, and its out must point at a block before encode is
// called. Blocks and counts are owned by small guards that free them at scope end, while coders
// are freed by hand. E_INT values pass through the char pointer as whole int32_t objects, byte
// kinds as plain characters.
struct Block {
  cram_block* b = cram_new_block(EXTERNAL, 0);
  ~Block() { cram_free_block(b); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(b->data, b->data + b->uncomp_size); }
};

// Counts every value before the single cram_stats_encoding call, so that call sees the complete
// set. An empty list is allowed and gives counts without any symbol, from which no Huffman encoder
// can be built.
struct CodecStats {
  cram_stats* st = cram_stats_new();
  explicit CodecStats(const std::vector<int32_t>& values) {
    for (int32_t v : values) cram_stats_count(st, v);
    cram_stats_encoding(nullptr, st);
  }
  ~CodecStats() { cram_stats_release(st); }
};

// The decoding instance the stored form describes.
cram_coder* reload(cram_block* stored, int32_t kind, int32_t version) {
  // A stored codec is its id, the payload size and the payload, the first two in ITF8. Bytes 3 4 1
  // 7 1 0 give codec 3, size 4 and leave p on the 1. This holds only if store got a null key,
  // since key bytes would otherwise be read as the id.
  const unsigned char* p = stored->data;
  int32_t codec, size;
  int n = itf8_decode(p, &codec);
  p += n;
  p += itf8_decode(p, &size);
  return cram_decoder_new(codec, p, size, kind, version);
}

TEST(CramEncode, HuffmanTiesAndCanonicalCodes) {
  // Symbols 0 and 1 merge to weight 2, a tie with symbol 2, which occurs twice. The result must be
  // one bit for 2 and two bits each for 0 and 1.
  CodecStats s({0, 1, 2, 2});
  cram_coder* c = cram_encoder_new(E_HUFFMAN, s.st, E_INT, nullptr, kCramVersion30);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->u.huffman.ncodes, 3);
  // Table order: by length, then symbol.
  EXPECT_EQ(c->u.huffman.codes[0].symbol, 2);
  EXPECT_EQ(c->u.huffman.codes[0].len, 1);
  // Canonical codes count upwards and shift left when the length grows: 0 at one bit, then (0 + 1)
  // << 1 = 2 and 3 at two bits.
  EXPECT_EQ(c->u.huffman.codes[0].code, 0);
  EXPECT_EQ(c->u.huffman.codes[1].symbol, 0);
  EXPECT_EQ(c->u.huffman.codes[1].code, 2);  // bits 1 0
  EXPECT_EQ(c->u.huffman.codes[2].symbol, 1);
  EXPECT_EQ(c->u.huffman.codes[2].code, 3);  // bits 1 1
  Block out;
  c->out = out.b;
  int32_t v[] = {2, 0, 1};
  ASSERT_EQ(c->encode(nullptr, c, reinterpret_cast<char*>(v), 3), 0);
  EXPECT_EQ(out.bytes(), std::vector<uint8_t>({0x58}));  // 0 10 11 000
  // 5 was never counted and so has no code; encode has to report that instead of writing bits.
  int32_t missing = 5;
  EXPECT_EQ(c->encode(nullptr, c, reinterpret_cast<char*>(&missing), 1), -1);
  cram_free_codec(c);
}

TEST(CramEncode, BetaRangeAndBits) {
  CodecStats s({10, 11, 12, 13, 14, 15, 16, 17});
  cram_coder* c = cram_encoder_new(E_BETA, s.st, E_INT, nullptr, kCramVersion30);
  ASSERT_NE(c, nullptr);
  // The offset is added to a value before writing, so it is the negated minimum. The eight values
  // 10 to 17 become 0 to 7, which fit three bits; 17 becomes 111, and padded with zeros on the
  // right that is 0xE0.
  EXPECT_EQ(c->u.beta.offset, -10);
  EXPECT_EQ(c->u.beta.nbits, 3);
  Block out, hdr;
  c->out = out.b;
  int32_t v = 17;
  ASSERT_EQ(c->encode(nullptr, c, reinterpret_cast<char*>(&v), 1), 0);
  EXPECT_EQ(out.bytes(), std::vector<uint8_t>({0xE0}));
  ASSERT_GT(c->store(c, hdr.b, nullptr, kCramVersion30), 0);
  // Codec 6 first; a negative offset takes five ITF8 bytes.
  EXPECT_EQ(hdr.bytes()[0], 6);
  cram_free_codec(c);
}

TEST(CramEncode, StoredForms) {
  CodecStats one(std::vector<int32_t>(1000, 7));
  cram_coder* h = cram_encoder_new(E_HUFFMAN, one.st, E_INT, nullptr, kCramVersion30);
  ASSERT_NE(h, nullptr);
  Block out, hdr;
  h->out = out.b;
  int32_t v = 7;
  ASSERT_EQ(h->encode(nullptr, h, reinterpret_cast<char*>(&v), 1), 0);
  EXPECT_EQ(out.b->uncomp_size, 0);  // a single symbol costs no bits
  // The returned length includes the two key bytes: 2 for the key, 1 for the codec, 1 for the size
  // and 4 of payload.
  ASSERT_EQ(h->store(h, hdr.b, "MQ", kCramVersion30), 8);
  // The payload is one symbol, 7, followed by one code length, 0.
  EXPECT_EQ(hdr.bytes(), std::vector<uint8_t>({'M', 'Q', 3, 4, 1, 7, 1, 0}));
  cram_free_codec(h);

  // 300 is too large for a single ITF8 byte, so the two versions differ visibly. Version 3.0
  // writes it as 0x81 0x2C, payload size 3 with the stop byte; version 1.0 uses four little-endian
  // bytes, size 5.
  cram_byte_array_stop_params sp{'\t', 300};
  for (int32_t version : {kCramVersion30, kCramVersion10}) {
    cram_coder* c = cram_encoder_new(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &sp, version);
    ASSERT_NE(c, nullptr);
    Block b;
    c->store(c, b.b, nullptr, version);
    if (version == kCramVersion30)
      EXPECT_EQ(b.bytes(), std::vector<uint8_t>({5, 3, '\t', 0x81, 0x2C}));
    else
      EXPECT_EQ(b.bytes(), std::vector<uint8_t>({5, 5, '\t', 0x2C, 0x01, 0, 0}));
    cram_free_codec(c);
  }

  CodecStats none({});
  EXPECT_EQ(cram_encoder_new(E_HUFFMAN, none.st, E_INT, nullptr, kCramVersion30), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_encoder_new(E_GOLOMB, nullptr, E_INT, nullptr, kCramVersion30), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unimplemented codec of type"), std::string::npos);
}

// Every codec and value kind that both directions support: encode, store,
// build the decoder from the stored bytes, decode the same values.
TEST(CramEncode, RoundTripTable) {
  const std::vector<int32_t> ints = {5, -3, 100000, 5, 5, 0, 127, -1, 2000};
  const std::vector<int32_t> small = {3, 9, 3, 3, 12, 9};
  const std::string bytes = "ACGTNNACGT";
  struct Case {
    const char* name;
    int32_t codec;
    int32_t kind;
    bool useStats;
  } cases[] = {
      {"EXTERNAL int", E_EXTERNAL, E_INT, false},     {"EXTERNAL bytes", E_EXTERNAL, E_BYTE, false},
      {"HUFFMAN int", E_HUFFMAN, E_INT, true},        {"HUFFMAN bytes", E_HUFFMAN, E_BYTE, true},
      {"BETA int", E_BETA, E_INT, true},              {"BETA bytes", E_BETA, E_BYTE, true},
      {"BYTE_ARRAY_STOP", E_BYTE_ARRAY_STOP, E_BYTE_ARRAY, false},
      {"BYTE_ARRAY_LEN", E_BYTE_ARRAY_LEN, E_BYTE_ARRAY, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool byteKind = k.kind != E_INT;
    // Only the int Beta case takes the wide list: -3 to 100000 spans 100003 steps and needs 17
    // bits.
    std::vector<int32_t> values = k.codec == E_BETA && !byteKind ? ints : small;
    if (byteKind) values.assign(bytes.begin(), bytes.end());
    // Here the counts describe array lengths, not characters. The length 3 encoded later is not
    // among them, which works because lengths go through an external codec rather than a code
    // table.
    if (k.codec == E_BYTE_ARRAY_LEN) values = {int32_t(bytes.size())};
    CodecStats s(values);
    int32_t ext = 11;
    // The stop byte must not occur inside an array; the test data holds letters only, so 0 can end
    // it.
    cram_byte_array_stop_params sp{0, 12};
    int32_t lenId = 13, valId = 14;
    cram_byte_array_len_params lp{E_EXTERNAL, E_EXTERNAL, &lenId, &valId};
    // The pointer is untyped, so what it points to has to match the codec: a content id for
    // EXTERNAL, the matching struct for the array codecs, null for Huffman and Beta.
    const void* params = k.codec == E_EXTERNAL ? static_cast<const void*>(&ext)
                         : k.codec == E_BYTE_ARRAY_STOP ? static_cast<const void*>(&sp)
                         : k.codec == E_BYTE_ARRAY_LEN  ? static_cast<const void*>(&lp)
                                                        : nullptr;
    cram_coder* e = cram_encoder_new(k.codec, k.useStats ? s.st : nullptr, k.kind, params, kCramVersion30);
    ASSERT_NE(e, nullptr);
    Block core, b11, b12, b13, b14, hdr;
    // Indexed by content id, so each external block must sit in the slot whose number its codec
    // was given.
    cram_block* blocks[1024] = {};
    b11.b->content_id = 11;
    b12.b->content_id = 12;
    b13.b->content_id = 13;
    b14.b->content_id = 14;
    blocks[11] = b11.b;
    blocks[12] = b12.b;
    blocks[13] = b13.b;
    blocks[14] = b14.b;
    e->out = k.codec == E_EXTERNAL ? b11.b : k.codec == E_BYTE_ARRAY_STOP ? b12.b : core.b;
    // The array bytes and their lengths are written by the two inner codecs, so each needs an
    // output block of its own.
    if (k.codec == E_BYTE_ARRAY_LEN) {
      e->u.byte_array_len.len_codec->out = b13.b;
      e->u.byte_array_len.val_codec->out = b14.b;
    }
    std::string arrays = bytes;
    if (k.codec == E_BYTE_ARRAY_STOP || k.codec == E_BYTE_ARRAY_LEN) {
      ASSERT_EQ(e->encode(nullptr, e, arrays.data(), int(arrays.size())), 0);
      // A second, shorter array shows that decoding resumes exactly where the first one ended.
      ASSERT_EQ(e->encode(nullptr, e, arrays.data(), 3), 0);
    } else if (byteKind) {
      for (char ch : bytes) ASSERT_EQ(e->encode(nullptr, e, &ch, 1), 0);
    } else {
      for (int32_t v : values) ASSERT_EQ(e->encode(nullptr, e, reinterpret_cast<char*>(&v), 1), 0);
    }
    ASSERT_GT(e->store(e, hdr.b, nullptr, kCramVersion30), 0);
    cram_coder* d = reload(hdr.b, k.kind, kCramVersion30);
    ASSERT_NE(d, nullptr);
    cram_slice slice;
    slice.block_by_id = blocks;
    // The blocks just written are now read, so the position goes back to the first byte and its
    // top bit, the end from which codes are packed.
    for (cram_block* b : {core.b, b11.b, b12.b, b13.b, b14.b}) {
      b->byte = 0;
      b->bit = 7;
    }
    if (k.codec == E_BYTE_ARRAY_STOP || k.codec == E_BYTE_ARRAY_LEN) {
      for (int len : {int(bytes.size()), 3}) {
        char buf[64];
        // n goes in as the buffer's capacity and comes back as the length of the decoded array.
        int n = sizeof buf;
        ASSERT_EQ(d->decode(&slice, d, core.b, buf, &n), 0);
        EXPECT_EQ(std::string(buf, size_t(n)), bytes.substr(0, size_t(len)));
      }
    } else if (byteKind) {
      std::string got(bytes.size(), '\0');
      for (char& ch : got) {
        int n = 1;
        ASSERT_EQ(d->decode(&slice, d, core.b, &ch, &n), 0);
      }
      EXPECT_EQ(got, bytes);
    } else {
      for (int32_t v : values) {
        int32_t got = 0;
        int n = 1;
        ASSERT_EQ(d->decode(&slice, d, core.b, reinterpret_cast<char*>(&got), &n), 0);
        EXPECT_EQ(got, v);
      }
    }
    // The table is a local array and its blocks belong to the guards, so the slice lets go of it
    // before its own cleanup.
    slice.block_by_id = nullptr;
    cram_free_codec(d);
    cram_free_codec(e);
  }
}

}  // namespace
