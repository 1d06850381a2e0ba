// Codec instances built from compression-header parameters and their
// decoders over bit strings and external blocks; compression-header and
// slice-header decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_test_util.h"

using namespace cram_test;

namespace {

using Bytes = std::vector<unsigned char>;

// ITF8 takes one to five bytes for a 32-bit value; the encoder's return value is the length kept.
// Values 0 to 127 are their own single byte, which lets tests write small parameters as plain
// literals.
Bytes itf8(int32_t v) {
  unsigned char b[5];
  return Bytes(b, b + itf8_encode(b, v));
}

Bytes ltf8(int64_t v) {
  unsigned char b[9];
  return Bytes(b, b + ltf8_encode(b, v));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A core block holding a string of '0' and '1' (other characters ignored).
cram_block* bits_block(const std::string& bits) {
  // Bits fill each byte from the top: "101 011" gives the single byte 0xAC, with the two unused
  // low bits left zero. An empty string gives an empty block.
  cram_block* b = cram_new_block(CORE, 0);
  Bytes bytes;
  int n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) bytes.push_back(0);
    if (c == '1') bytes.back() |= static_cast<unsigned char>(0x80 >> (n % 8));
    n++;
  }
  block_append(b, bytes.data(), bytes.size());
  b->byte = 0;
  return b;
}

cram_block* external_block(int32_t id, const Bytes& bytes) {
  cram_block* b = cram_new_block(EXTERNAL, id);
  block_append(b, bytes.data(), bytes.size());
  b->byte = 0;
  return b;
}

// A slice over some external blocks (owned by the test).
struct Slice {
  // s points at hdr and at the storage of blocks, so an instance must not be copied or moved. The
  // destructor frees the blocks, while s and hdr live inside the object.
  cram_slice_header hdr;
  std::vector<cram_block*> blocks;
  cram_slice s;
  explicit Slice(std::vector<cram_block*> b) : blocks(std::move(b)) {
    hdr.num_blocks = static_cast<int32_t>(blocks.size());
    s.hdr = &hdr;
    s.block = blocks.data();
  }
  ~Slice() {
    for (cram_block* b : blocks) cram_free_block(b);
  }
};

// Returns null when the parameters or the pairing of codec and kind are refused; otherwise the
// caller releases the coder with cram_free_codec().
cram_coder* build(int32_t codec, const Bytes& params, int32_t kind, int32_t version = kCramVersion30) {
  return cram_decoder_new(codec, params.data(), static_cast<int32_t>(params.size()), kind, version);
}

// n is the number of values wanted and, through its address, a count the decoder may change; the
// vector keeps its requested size whatever comes back. Bit codecs read core, external ones find
// their block through s.
std::vector<int32_t> decode_ints(cram_coder* c, cram_block* core, int n, int* rc, cram_slice* s = nullptr) {
  std::vector<int32_t> out(static_cast<size_t>(n));
  *rc = c->decode(s, c, core, reinterpret_cast<char*>(out.data()), &n);
  return out;
}

std::string decode_chars(cram_coder* c, cram_block* core, int n, int* rc, cram_slice* s = nullptr) {
  std::string out(static_cast<size_t>(n), '\0');
  *rc = c->decode(s, c, core, out.data(), &n);
  // Array codecs write back the real length, so a request with room for 10 can return "abc".
  out.resize(static_cast<size_t>(n));
  return out;
}

// Codes are assigned by length and then by symbol value. Lengths 1, 2, 3, 3 give 0, 10, 110, 111;
// lengths 1, 3, 3, 3, 3 give 0, 100, 101, 110, 111, so "100 111 0 101" reads B, E, A, C.
TEST(CramCodecs, HuffmanCanonicalCodes) {
  struct Case {
    Bytes symbols, lengths;
    std::string bits;
    std::vector<int32_t> values;
  } cases[] = {
      {{'A', 'B', 'C', 'D'}, {1, 2, 3, 3}, "0 10 110 111 0", {'A', 'B', 'C', 'D', 'A'}},
      {{'D', 'A', 'C', 'B'}, {3, 1, 3, 2}, "111 0 10", {'D', 'A', 'B'}},  // sorted by length, then symbol
      {{'A', 'B', 'C', 'D', 'E'}, {1, 3, 3, 3, 3}, "100 111 0 101", {'B', 'E', 'A', 'C'}},
      {{5, 9}, {1, 1}, "1 0 0", {9, 5, 5}},
  };
  for (const Case& k : cases) {
    // Each list is preceded by its element count. The symbols are all below 128, so their raw
    // bytes are already valid ITF8.
    Bytes params = cat({itf8(static_cast<int32_t>(k.symbols.size())), k.symbols,
                        itf8(static_cast<int32_t>(k.lengths.size())), k.lengths});
    for (int32_t kind : {E_INT, E_BYTE}) {
      cram_coder* c = build(E_HUFFMAN, params, kind);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(cram_coder_block_id(c, nullptr), -1);
      cram_block* core = bits_block(k.bits);
      int rc;
      int n = static_cast<int>(k.values.size());
      if (kind == E_INT) {
        EXPECT_EQ(decode_ints(c, core, n, &rc), k.values) << k.bits;
      } else {
        std::string got = decode_chars(c, core, n, &rc);
        EXPECT_EQ(got, std::string(k.values.begin(), k.values.end())) << k.bits;
      }
      EXPECT_EQ(rc, 0);
      // Reading on past the block's content (its last byte's padding
      // included) fails.
      decode_ints(c, core, 20, &rc);
      // Every code takes at least one bit, so 20 values need 20 bits. The first case has 16 with
      // padding, of which 10 are already used.
      EXPECT_EQ(rc, -1);
      cram_free_block(core);
      cram_free_codec(c);
    }
  }
}

TEST(CramCodecs, HuffmanSingleSymbolReadsNoBits) {
  // One symbol, 'X', and one length, 0: the code is empty. The block id -2 therefore means that no
  // block is read, and five values come out of an empty core block.
  cram_coder* c = build(E_HUFFMAN, {1, 'X', 1, 0}, E_BYTE);
  ASSERT_NE(c, nullptr);
  int id2 = 0;
  EXPECT_EQ(cram_coder_block_id(c, &id2), -2);
  EXPECT_EQ(id2, -2);
  cram_block* core = cram_new_block(CORE, 0);  // empty
  int rc;
  EXPECT_EQ(decode_chars(c, core, 5, &rc), "XXXXX");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(core->byte, 0);
  cram_free_block(core);
  cram_free_codec(c);
}

// Writers emit tables without symbols for series no record uses: the table
// is accepted, and only a value asked of it fails.
TEST(CramCodecs, HuffmanWithoutSymbolsFailsOnlyWhenUsed) {
  for (int32_t kind : {E_INT, E_BYTE, E_BYTE_ARRAY_BLOCK}) {
    cram_coder* c = build(E_HUFFMAN, {0, 0}, kind);
    ASSERT_NE(c, nullptr) << kind;
    EXPECT_EQ(cram_coder_block_id(c, nullptr), -2);
    cram_block* core = bits_block("0101");
    int rc = 1;
    decode_ints(c, core, 0, &rc);
    EXPECT_EQ(rc, 0);
    testing::internal::CaptureStderr();
    decode_ints(c, core, 1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Value decoded through a Huffman table without symbols\n");
    EXPECT_EQ(core->byte, 0);
    cram_free_block(core);
    cram_free_codec(c);
  }
  // As the length codec of an array: the array's value fails too.
  cram_coder* c = build(E_BYTE_ARRAY_LEN, {E_HUFFMAN, 2, 0, 0, E_EXTERNAL, 1, 5}, E_BYTE_ARRAY);
  // The parameters nest two codecs, each as id, parameter size and parameters: the empty Huffman
  // table for the length and content id 5 for the bytes.
  ASSERT_NE(c, nullptr);
  cram_block* core = bits_block("");
  int rc = 0;
  testing::internal::CaptureStderr();
  decode_chars(c, core, 4, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  cram_free_block(core);
  cram_free_codec(c);
}

// Every decoded value has the offset, the first parameter, subtracted. BETA reads a fixed number
// of bits: with offset 2, 101 is 5-2 = 3 and 000 is -2; with offset -7 and zero bits each value is
// 0+7 = 7.
TEST(CramCodecs, BitCodecs) {
  struct Case {
    int32_t codec;
    // SUBEXP's second parameter is k. Leading ones up to a 0 give i: for i = 0 the next k bits are
    // the value, otherwise i+k-1 bits follow and 2^(i+k-1) is added. With k = 2, "110 001" has i =
    // 2, so 3 bits give 1 and the value is 8+1 = 9.
    Bytes params;
    std::string bits;
    // GAMMA counts the zeros before the first 1 and reads that many bits after it: "001 01" is
    // binary 101, or 5. With offset 1, "0001 000" is 8-1 = 7.
    std::vector<int32_t> values;
  } cases[] = {
      {E_BETA, cat({itf8(-7), itf8(0)}), "", {7, 7, 7}},  // no bits read
      {E_BETA, cat({itf8(0), itf8(3)}), "101 011", {5, 3}},
      {E_BETA, cat({itf8(2), itf8(3)}), "101 011 000", {3, 1, -2}},
      {E_BETA, cat({itf8(0), itf8(12)}), "1000 0000 0001", {2049}},
      {E_SUBEXP, cat({itf8(0), itf8(2)}), "0 11  10 01  110 001  0 00", {3, 5, 9, 0}},
      {E_SUBEXP, cat({itf8(1), itf8(0)}), "0  10  110 1", {-1, 0, 2}},
      {E_GAMMA, itf8(0), "1  01 0  01 1  001 01", {1, 2, 3, 5}},
      {E_GAMMA, itf8(1), "1  0001 000", {0, 7}},
  };
  for (const Case& k : cases) {
    cram_coder* c = build(k.codec, k.params, E_INT);
    ASSERT_NE(c, nullptr) << k.codec;
    EXPECT_EQ(cram_coder_block_id(c, nullptr), -1);
    cram_block* core = bits_block(k.bits);
    int rc;
    EXPECT_EQ(decode_ints(c, core, static_cast<int>(k.values.size()), &rc), k.values) << k.codec << " " << k.bits;
    EXPECT_EQ(rc, 0);
    if (!k.bits.empty()) {
      // Reading on past the block's content fails.
      decode_ints(c, core, 20, &rc);
      EXPECT_EQ(rc, -1) << k.codec << " " << k.bits;
    }
    cram_free_block(core);
    cram_free_codec(c);
  }
  // BETA for bytes keeps the low 8 bits.
  cram_coder* c = build(E_BETA, cat({itf8(0), itf8(9)}), E_BYTE);
  // Nine bits hold 321, or 0x141; dropping the top bit leaves 0x41, which is 'A'.
  cram_block* core = bits_block("1 0100 0001");
  int rc;
  EXPECT_EQ(decode_chars(c, core, 1, &rc), "A");
  cram_free_block(core);
  cram_free_codec(c);
}

TEST(CramCodecs, ExternalAndArrays) {
  // The blocks are shared by the whole test, and a decode moves the byte position of the block it
  // reads. The steps therefore depend on their order, and later ones reset byte where they need a
  // known start.
  Slice slice({external_block(5, cat({itf8(300), itf8(-1), itf8(7)})),
               external_block(6, {'a', 'b', 'c', '\t', 'd', 'e', '\t', 'f', 'g'}),
               external_block(7, {'x', 'y', 'z', 'w'}), external_block(8, cat({itf8(2), itf8(5)}))});
  cram_slice* s = &slice.s;
  int rc;

  cram_coder* ext = build(E_EXTERNAL, itf8(5), E_INT);
  EXPECT_EQ(cram_coder_block_id(ext, nullptr), 5);
  EXPECT_EQ(decode_ints(ext, nullptr, 3, &rc, s), (std::vector<int32_t>{300, -1, 7}));
  EXPECT_EQ(rc, 0);
  decode_ints(ext, nullptr, 1, &rc, s);
  EXPECT_EQ(rc, -1);  // past the block's content
  cram_free_codec(ext);

  // A block missing from the slice fails one value and passes zero.
  ext = build(E_EXTERNAL, itf8(40), E_INT);
  decode_ints(ext, nullptr, 1, &rc, s);
  EXPECT_EQ(rc, -1);
  decode_ints(ext, nullptr, 0, &rc, s);
  EXPECT_EQ(rc, 0);
  cram_free_codec(ext);

  ext = build(E_EXTERNAL, itf8(7), E_BYTE);
  EXPECT_EQ(decode_chars(ext, nullptr, 3, &rc, s), "xyz");
  decode_chars(ext, nullptr, 2, &rc, s);
  EXPECT_EQ(rc, -1);
  cram_free_codec(ext);

  // BYTE_ARRAY_STOP: the content id is 4 little-endian bytes in 1.x, ITF8 later.
  cram_coder* v1 = build(E_BYTE_ARRAY_STOP, {'\t', 6, 0, 0, 0}, E_BYTE_ARRAY, kCramVersion10);
  cram_coder* v3 = build(E_BYTE_ARRAY_STOP, {'\t', 6}, E_BYTE_ARRAY, kCramVersion30);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(cram_coder_block_id(v1, nullptr), 6);
  testing::internal::CaptureStderr();
  // Each version refuses the other's layout: one byte is too short for a 4-byte id, and a one-byte
  // ITF8 id leaves three bytes over.
  EXPECT_EQ(build(E_BYTE_ARRAY_STOP, {'\t', 6}, E_BYTE_ARRAY, kCramVersion10), nullptr);
  EXPECT_EQ(build(E_BYTE_ARRAY_STOP, {'\t', 6, 0, 0, 0}, E_BYTE_ARRAY, kCramVersion21), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed byte_array_stop header stream\n"
                                                        "Malformed byte_array_stop header stream\n");
  // The stop byte is consumed but not returned, so the next read starts at "de".
  EXPECT_EQ(decode_chars(v1, nullptr, 10, &rc, s), "abc");
  decode_chars(v3, nullptr, 1, &rc, s);  // "de" does not fit one byte
  EXPECT_EQ(rc, -1);
  cram_free_codec(v1);
  cram_free_codec(v3);
  cram_block* blk6 = cram_get_block_by_id(s, 6);
  blk6->byte = 7;  // "fg" without a stop byte
  cram_coder* into = build(E_BYTE_ARRAY_STOP, {'\t', 6}, E_BYTE_ARRAY_BLOCK);
  cram_block* out = cram_new_block(EXTERNAL, 0);
  int n = 0;
  // For E_BYTE_ARRAY_BLOCK the output pointer is really a cram_block that receives the bytes, and
  // n returns their number. The end of the input block serves as a stop, but a read that starts
  // there fails instead of giving an empty array.
  EXPECT_EQ(into->decode(s, into, nullptr, reinterpret_cast<char*>(out), &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out->data), 2), "fg");
  EXPECT_EQ(into->decode(s, into, nullptr, reinterpret_cast<char*>(out), &n), -1);  // at the end
  cram_free_block(out);
  cram_free_codec(into);

  // BYTE_ARRAY_LEN: lengths from block 8, bytes from block 7.
  cram_coder* len = build(E_BYTE_ARRAY_LEN, cat({itf8(E_EXTERNAL), itf8(1), itf8(8), itf8(E_EXTERNAL), itf8(1), itf8(7)}),
                          E_BYTE_ARRAY);
  ASSERT_NE(len, nullptr);
  int id2;
  EXPECT_EQ(cram_coder_block_id(len, &id2), 8);
  EXPECT_EQ(id2, 7);
  // Earlier steps moved block 7 forward; from its start, length 2 takes "xy" and length 5 then
  // finds only "zw".
  cram_get_block_by_id(s, 7)->byte = 0;
  EXPECT_EQ(decode_chars(len, nullptr, 10, &rc, s), "xy");
  EXPECT_EQ(rc, 0);
  decode_chars(len, nullptr, 10, &rc, s);  // 5 bytes asked, 2 left
  EXPECT_EQ(rc, -1);
  cram_free_codec(len);
}

// Each parameter list is exactly long enough: dropping its last byte or adding a zero must be
// refused with the codec's own message. For instance 0x80 0x05 is a two-byte ITF8 for 5, and
// cutting it leaves half a number.
TEST(CramCodecs, MalformedParameters) {
  struct Case {
    int32_t codec;
    Bytes params;
    const char* message;
  } cases[] = {
      {E_EXTERNAL, {0x80, 0xc8}, "Malformed external header stream\n"},
      {E_BYTE_ARRAY_STOP, {'\t', 0x80, 0x05}, "Malformed byte_array_stop header stream\n"},
      {E_BETA, {0x00, 0x05}, "Malformed beta header stream\n"},
      {E_SUBEXP, {0x00, 0x02}, "Malformed subexp header stream\n"},
      {E_GAMMA, {0x81, 0x00}, "Malformed gamma header stream\n"},
      {E_HUFFMAN, {2, 'X', 'Y', 2, 1, 1}, "Malformed huffman header stream\n"},
      {E_BYTE_ARRAY_LEN, {1, 1, 5, 1, 1, 6}, "Malformed byte_array_len header stream\n"},
  };
  for (const Case& k : cases) {
    cram_coder* c = build(k.codec, k.params, E_INT);
    EXPECT_NE(c, nullptr) << k.message;
    cram_free_codec(c);
    Bytes shorter(k.params.begin(), k.params.end() - 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(k.codec, shorter, E_INT), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
    Bytes longer = k.params;
    longer.push_back(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(k.codec, longer, E_INT), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
  }
  // Longest length not below the number of codes.
  testing::internal::CaptureStderr();
  // Two codes with a longest length of 2 are refused, while lengths 1 and 1 above pass because 1
  // is below 2.
  EXPECT_EQ(build(E_HUFFMAN, {2, 'A', 'B', 2, 1, 2}, E_INT), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed huffman header stream\n");
  // Codecs without a decoder.
  struct Missing {
    int32_t codec;
    const char* message;
  } missing[] = {{10, "Unimplemented codec of type (unknown)\n"},
                 {E_GOLOMB, "Unimplemented codec of type GOLOMB\n"},
                 {E_GOLOMB_RICE, "Unimplemented codec of type GOLOMB_RICE\n"},
                 {E_NULL, "Unimplemented codec of type NULL\n"}};
  for (const Missing& m : missing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(m.codec, {}, E_INT), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), m.message);
  }
  EXPECT_STREQ(cram_encoding_name(E_BYTE_ARRAY_LEN), "BYTE_ARRAY_LEN");
  EXPECT_STREQ(cram_encoding_name(12), "?");
}

// The codec does not fit the output kind here, or a nested codec cannot be built. A Huffman table
// with a symbol is refused for E_BYTE_ARRAY_BLOCK, although one without symbols is accepted for
// it.
TEST(CramCodecs, InstancesThatCannotWorkAreRefused) {
  struct Case {
    int32_t codec;
    Bytes params;
    int32_t kind;
  } cases[] = {
      {E_HUFFMAN, {1, 'X', 1, 0}, E_BYTE_ARRAY_BLOCK},
      {E_BETA, {0, 3}, E_BYTE_ARRAY_BLOCK},
      {E_SUBEXP, {0, 2}, E_BYTE},
      {E_SUBEXP, {0, 2}, E_BYTE_ARRAY_BLOCK},
      {E_GAMMA, {0}, E_BYTE_ARRAY},
      {E_BYTE_ARRAY_LEN, {E_GOLOMB, 1, 0, E_EXTERNAL, 1, 6}, E_BYTE_ARRAY},
      {E_BYTE_ARRAY_LEN, {E_EXTERNAL, 1, 5, E_HUFFMAN, 4, 1, 'X', 1, 0}, E_BYTE_ARRAY_BLOCK},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    cram_coder* c = build(k.codec, k.params, k.kind);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << k.codec << " kind " << k.kind;
    EXPECT_FALSE(err.empty());
    cram_free_codec(c);
  }
}

// ------------------------------------------------------- compression header

// A map: its byte size (count and entries), count, entries.
Bytes map_of(int32_t count, const Bytes& entries) {
  // The size covers the count as well as the entries. One RN entry of three bytes gives 4, 1, 'R',
  // 'N', 1, and an empty map is 1, 0.
  Bytes body = cat({itf8(count), entries});
  return cat({itf8(static_cast<int32_t>(body.size())), body});
}

Bytes key(const char* k) { return Bytes(k, k + 2); }

// Decodes one compression header and keeps what the decode printed. fd stays alive with it because
// the decoder also records errors and flags there. The input block is freed at once, so h cannot
// rely on that block.
struct Header {
  FdPtr fd;
  cram_comp_header* h = nullptr;
  std::string err;
  Header(const Bytes& bytes, int32_t version = kCramVersion30) : fd(temp_fd(version)) {
    cram_block* b = cram_new_block(COMPRESSION_HEADER, 0);
    block_append(b, bytes.data(), bytes.size());
    b->byte = 0;
    testing::internal::CaptureStderr();
    h = cram_comp_header_decode(fd.get(), b);
    err = testing::internal::GetCapturedStderr();
    cram_free_block(b);
  }
  ~Header() { cram_free_comp_header(h); }
  std::string row(int base) const { return std::string(h->substitution_matrix[base], 4); }
};

TEST(CramCompressionHeader, EndOfFileHeaderIsEmpty) {
  // Three empty maps in a row: preservation, data series, tags. The values below are thus the
  // defaults.
  Header x({1, 0, 1, 0, 1, 0});
  ASSERT_NE(x.h, nullptr);
  EXPECT_EQ(x.h->AP_delta, 1);
  EXPECT_EQ(x.h->read_names_included, 0);
  EXPECT_EQ(x.h->nTL, 0);
  for (cram_coder* c : x.h->codecs) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(x.err, "");
}

TEST(CramCompressionHeader, PreservationMap) {
  Bytes empty_maps = {1, 0, 1, 0};
  {
    Header x(cat({map_of(0, {}), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    EXPECT_EQ(x.row(0), "CGTN");  // A: code 0 reads C, code 3 reads N
    EXPECT_EQ(x.row(4), "ACGT");  // N: code 0 reads A
  }
  {
    Header x(cat({map_of(1, cat({key("SM"), {0xE4, 0x1B, 0x1B, 0x1B, 0x1B}})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    // Each SM byte holds four 2-bit codes from the top down, for C, G, T and N in the row of A.
    // 0xE4 is 3, 2, 1, 0, so code 0 reads N and code 3 reads C.
    EXPECT_EQ(x.row(0), "NTGC");
    EXPECT_EQ(x.row(1), "AGTN");
    EXPECT_EQ(x.row(4), "ACGT");
  }
  {
    Header x(cat({map_of(1, cat({key("SM"), {0x1B, 0x1B, 0x1B, 0x1B, 0x1B}})), empty_maps}));
    EXPECT_EQ(x.row(0), "CGTN");
  }
  {
    Header x(cat({map_of(3, cat({key("RN"), {1}, key("AP"), {0}, key("MI"), {1}})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    EXPECT_EQ(x.h->read_names_included, 1);
    EXPECT_EQ(x.h->AP_delta, 0);
    EXPECT_EQ(x.h->mapped_qs_included, 1);
    EXPECT_EQ(x.fd->unsorted, 1);
  }
  for (int rr : {0, 1}) {
    FdPtr fd = temp_fd(kCramVersion30);
    Header x(cat({map_of(1, cat({key("RR"), {static_cast<unsigned char>(rr)}})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    // The flag is inverted on its way to the file handle: RR = 0 sets no_ref.
    EXPECT_EQ(x.fd->no_ref, rr == 0);
  }
  {
    Header x(cat({map_of(2, cat({key("XY"), {7}, key("RN"), {1}})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    // The unknown key is reported and its one-byte value skipped, so RN after it is still read.
    EXPECT_EQ(x.err, "Unrecognised preservation map key XY\n");
    EXPECT_EQ(x.h->read_names_included, 1);
  }
  {
    Header x(cat({map_of(1, cat({key("TD"), itf8(0)})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    EXPECT_EQ(x.h->nTL, 0);
    EXPECT_EQ(x.h->TD_blk, nullptr);
  }
  {
    Header x(cat({map_of(1, cat({key("TD"), itf8(6), {'N', 'M', 'c', 'M', 'D', 'Z'}})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    ASSERT_EQ(x.h->nTL, 1);
    // The last list may lack its NUL in the input; the decoded one is terminated all the same.
    EXPECT_STREQ(reinterpret_cast<char*>(x.h->TL[0]), "NMcMDZ");
  }
  {
    // The nine bytes hold three NUL-ended lists, and the two NULs in a row make the middle one
    // empty.
    Bytes td = {'N', 'M', 'c', 0, 0, 'X', 'Y', 'Z', 0};
    Header x(cat({map_of(1, cat({key("TD"), itf8(static_cast<int32_t>(td.size())), td})), empty_maps}));
    ASSERT_NE(x.h, nullptr);
    ASSERT_EQ(x.h->nTL, 3);
    EXPECT_STREQ(reinterpret_cast<char*>(x.h->TL[1]), "");
    EXPECT_STREQ(reinterpret_cast<char*>(x.h->TL[2]), "XYZ");
  }
  // A map whose entries end before or after its declared size.
  Bytes body = cat({itf8(1), key("RN"), {1}});
  // The body is 4 bytes long and gets declared as 3 or 5. For 5 a filler byte is added, so that
  // the data is present and only the mismatch can cause the failure.
  for (int delta : {-1, 1}) {
    Bytes pm = cat({itf8(static_cast<int32_t>(body.size()) + delta), body});
    if (delta > 0) pm.push_back(0);
    Header x(cat({pm, empty_maps}));
    EXPECT_EQ(x.h, nullptr);
    EXPECT_EQ(x.fd->err, kCramErrIO);
  }
}

TEST(CramCompressionHeader, DataSeriesAndTags) {
  Bytes ds = cat({key("BF"), itf8(E_EXTERNAL), itf8(1), itf8(1),                  //
                  key("RN"), itf8(E_BYTE_ARRAY_STOP), itf8(2), {'\t', 2},         //
                  key("QS"), itf8(E_EXTERNAL), itf8(1), itf8(3),                  //
                  key("IN"), itf8(E_BYTE_ARRAY_LEN), itf8(6), {1, 1, 4, 1, 1, 5},  //
                  key("TM"), itf8(E_EXTERNAL), itf8(1), itf8(9),                  //
                  key("RI"), itf8(E_NULL), itf8(0),                               //
                  key("ZZ"), itf8(E_EXTERNAL), itf8(1), itf8(9)});
  // A tag's key packs its two name letters and its type letter into 24 bits.
  int32_t tag = ('X' << 16) | ('Y' << 8) | 'Z';
  Bytes tags = cat({itf8(tag), itf8(E_BYTE_ARRAY_LEN), itf8(6), {1, 1, 7, 1, 1, 8}});
  Header x(cat({map_of(0, {}), map_of(7, ds), map_of(1, tags)}));
  ASSERT_NE(x.h, nullptr);
  EXPECT_EQ(x.err, "Unrecognised key: ZZ\n");
  EXPECT_NE(x.h->codecs[DS_BF], nullptr);
  EXPECT_NE(x.h->codecs[DS_RN], nullptr);
  EXPECT_NE(x.h->codecs[DS_QS], nullptr);
  EXPECT_NE(x.h->codecs[DS_IN], nullptr);
  EXPECT_EQ(x.h->codecs[DS_RI], nullptr);  // NULL builds nothing
  EXPECT_NE(cram_find_data_series(x.h, "TM"), nullptr);
  EXPECT_EQ(cram_find_data_series(x.h, "RI"), nullptr);
  const cram_map* t = cram_find_tag(x.h, tag);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->coder, nullptr);
  int id2;
  EXPECT_EQ(cram_coder_block_id(t->coder, &id2), 7);
  EXPECT_EQ(id2, 8);

  // Coders that cannot be built fail the header with bit 4.
  struct Bad {
    Bytes ds, tags;
  } bad[] = {
      {cat({key("RN"), itf8(E_HUFFMAN), itf8(4), {1, 'X', 1, 0}}), {}},
      {cat({key("BA"), itf8(E_GAMMA), itf8(1), {0}}), {}},
      {cat({key("BF"), itf8(E_GOLOMB), itf8(1), {0}}), {}},
      {{}, cat({itf8(tag), itf8(E_BETA), itf8(2), {0, 3}})},
      {cat({key("BF"), itf8(E_NULL), itf8(1), {0}}), {}},  // NULL with parameters misaligns the map
  };
  for (const Bad& b : bad) {
    // An empty list must be announced with count 0, or the map itself would be malformed and hide
    // the cause under test.
    Header y(cat({map_of(0, {}), map_of(b.ds.empty() ? 0 : 1, b.ds), map_of(b.tags.empty() ? 0 : 1, b.tags)}));
    EXPECT_EQ(y.h, nullptr);
    EXPECT_EQ(y.fd->err, kCramErrIO);
  }
}

TEST(CramCompressionHeader, VersionOneFieldsAndTruncation) {
  // Version 1.0 puts reference 2, start 100, span 50, 9 records and two landmarks, 10 and 400,
  // ahead of the three maps.
  Bytes full = cat({itf8(2), itf8(100), itf8(50), itf8(9), itf8(2), itf8(10), itf8(400),
                    map_of(1, cat({key("RN"), {1}})), map_of(1, cat({key("BF"), itf8(E_EXTERNAL), itf8(1), itf8(1)})),
                    map_of(0, {})});
  {
    Header x(full, kCramVersion10);
    ASSERT_NE(x.h, nullptr);
    EXPECT_EQ(x.h->ref_seq_id, 2);
    EXPECT_EQ(x.h->ref_seq_start, 100);
    EXPECT_EQ(x.h->num_records, 9);
    ASSERT_EQ(x.h->num_landmarks, 2);
    EXPECT_EQ(x.h->landmark[1], 400);
  }
  // Every shorter prefix, from the empty block on, must fail; either the I/O or the memory bit
  // counts as the reported error.
  for (size_t cut = 0; cut < full.size(); cut++) {
    Header x(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), kCramVersion10);
    EXPECT_EQ(x.h, nullptr) << cut;
    EXPECT_NE(x.fd->err & (kCramErrIO | kCramErrMemory), 0u) << cut;
  }
}

// ------------------------------------------------------------ slice header

struct SliceHeader {
  FdPtr fd;
  cram_slice_header* h = nullptr;
  // The block's content type takes part in the decode: it selects the mapped or unmapped layout
  // and ends up in content_type.
  SliceHeader(int32_t version, int32_t type, const Bytes& bytes) : fd(temp_fd(version)) {
    cram_block* b = cram_new_block(type, 0);
    block_append(b, bytes.data(), bytes.size());
    b->byte = 0;
    h = cram_slice_header_decode(fd.get(), b);
    cram_free_block(b);
  }
  ~SliceHeader() { cram_free_slice_header(h); }
};

TEST(CramSliceHeader, Layouts) {
  Bytes md5(16);
  // The bytes run from 1 to 16, so a digest that was read differs from the 16 zeros expected where
  // the layout has none.
  for (int i = 0; i < 16; i++) md5[static_cast<size_t>(i)] = static_cast<unsigned char>(i + 1);
  Bytes ids = cat({itf8(3), itf8(2), itf8(1), itf8(4)});
  struct Case {
    // The version decides the layout: 3.0 stores the counter as LTF8, so 2^40 fits; 2.1 uses ITF8;
    // 1.0 has neither counter nor digest, and both read as 0. An unmapped slice carries no
    // reference fields, so its reference ids read as -1 and its start and span as 0.
    int32_t version, type;
    Bytes bytes;
    int32_t ref, start, span, records;
    int64_t counter;
    int32_t ref_base;
    bool has_md5;
  } cases[] = {
      {kCramVersion30, MAPPED_SLICE, cat({itf8(1), itf8(100), itf8(50), itf8(10), ltf8(int64_t{1} << 40), ids, itf8(-1), md5}),
       1, 100, 50, 10, int64_t{1} << 40, -1, true},
      {kCramVersion21, MAPPED_SLICE, cat({itf8(-2), itf8(0), itf8(0), itf8(7), itf8(123456), ids, itf8(4), md5}),
       -2, 0, 0, 7, 123456, 4, true},
      {kCramVersion10, MAPPED_SLICE, cat({itf8(0), itf8(5), itf8(9), itf8(3), ids, itf8(-1)}), 0, 5, 9, 3, 0, -1, false},
      {kCramVersion30, UNMAPPED_SLICE, cat({itf8(12), ltf8(99), ids, md5}), -1, 0, 0, 12, 99, -1, true},
  };
  for (const Case& k : cases) {
    SliceHeader s(k.version, k.type, k.bytes);
    ASSERT_NE(s.h, nullptr) << k.version;
    EXPECT_EQ(s.h->content_type, k.type);
    EXPECT_EQ(s.h->ref_seq_id, k.ref);
    EXPECT_EQ(s.h->ref_seq_start, k.start);
    EXPECT_EQ(s.h->ref_seq_span, k.span);
    EXPECT_EQ(s.h->num_records, k.records);
    EXPECT_EQ(s.h->record_counter, k.counter);
    EXPECT_EQ(s.h->num_blocks, 3);
    ASSERT_EQ(s.h->num_content_ids, 2);
    EXPECT_EQ(s.h->block_content_ids[1], 4);
    EXPECT_EQ(s.h->ref_base_id, k.ref_base);
    EXPECT_EQ(Bytes(s.h->md5, s.h->md5 + 16), k.has_md5 ? md5 : Bytes(16));
    // Every truncation fails with bit 4.
    for (size_t cut = 0; cut < k.bytes.size(); cut++) {
      SliceHeader t(k.version, k.type, Bytes(k.bytes.begin(), k.bytes.begin() + static_cast<long>(cut)));
      EXPECT_EQ(t.h, nullptr);
      EXPECT_EQ(t.fd->err, kCramErrIO);
    }
  }
  // The bytes are those of a valid 3.0 header, so the refusal comes from the block type alone.
  SliceHeader wrong(kCramVersion30, EXTERNAL, cases[0].bytes);
  EXPECT_EQ(wrong.h, nullptr);
  EXPECT_EQ(wrong.fd->err, kCramErrIO);
}

}  // namespace
