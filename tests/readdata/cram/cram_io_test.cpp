// The byte layer of CRAM: rANS against the public vectors and its edge
// cases, ITF8/LTF8, blocks with their CRC-32 and every compression method,
// and the adaptive choice of a block's method.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/cram/cram_test_util.h"

using namespace cram_test;

namespace {

using Bytes = std::vector<unsigned char>;

struct Freed {
  void operator()(unsigned char* p) const { free(p); }
};
using Buf = std::unique_ptr<unsigned char, Freed>;

Bytes rans(const Bytes& in, int order) {
  uint32_t n = 0;
  Buf out(rans_compress_by_order(in.data(), static_cast<uint32_t>(in.size()), &n, order));
  return out ? Bytes(out.get(), out.get() + n) : Bytes();
}

// Decodes from an exact-size copy, so a read past the end is an address error.
bool unrans(const Bytes& in, Bytes* out) {
  auto* copy = static_cast<unsigned char*>(malloc(in.size() ? in.size() : 1));
  if (!in.empty()) memcpy(copy, in.data(), in.size());
  uint32_t n = 0;
  Buf dec(rans_uncompress_by_order(copy, static_cast<uint32_t>(in.size()), &n));
  free(copy);
  if (!dec) return false;
  out->assign(dec.get(), dec.get() + n);
  return true;
}

// Quality-like bytes: a skewed alphabet with runs, from a fixed seed.
Bytes quality_text(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> q(0.2);
  Bytes out(n);
  int last = 40;
  for (size_t i = 0; i < n; i++) {
    if (rng() % 4 == 0) last = 33 + std::min(q(rng), 40);
    out[i] = static_cast<unsigned char>(last);
  }
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// The vectors' source texts hold one value per line; the codec saw the
// first fields joined.
std::string first_fields(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    size_t s = text.find_first_not_of(" \t", i);
    if (s < nl) {
      size_t e = text.find_first_of(" \t", s);
      out.append(text, s, std::min(e, nl) - s);
    }
    i = nl + 1;
  }
  return out;
}

TEST(CramRans, PublicVectors) {
  int found = 0;
  for (std::string name : {"q4", "q8", "q40+dir", "qvar"}) {
    std::string gz = conformance_file("codecs/gzip/" + name + ".gz");
    std::string text = first_fields(read_gzip(gz));
    ASSERT_FALSE(text.empty()) << name;
    Bytes plain(text.begin(), text.end());
    for (int order : {0, 1}) {
      std::string path = conformance_file("codecs/rans4x8/" + name + "." + std::to_string(order));
      Bytes vec = read_file(path);
      ASSERT_FALSE(vec.empty()) << path;
      found++;
      Bytes dec;
      ASSERT_TRUE(unrans(vec, &dec)) << path;
      EXPECT_EQ(dec, plain) << path;
      Bytes enc = rans(plain, order);
      ASSERT_FALSE(enc.empty());
      EXPECT_EQ(enc[0], order);
      EXPECT_LE(enc.size(), 1.05 * vec.size()) << path;
      Bytes back;
      ASSERT_TRUE(unrans(enc, &back)) << path;
      EXPECT_EQ(back, plain) << path;
    }
  }
  EXPECT_EQ(found, 8);
}

TEST(CramRans, LengthsAroundTheInterleave) {
  for (size_t base : {size_t{0}, size_t{4}, size_t{400}, size_t{40000}})
    for (size_t extra = 0; extra < 4; extra++) {
      size_t n = base + extra;
      if (n == 0) continue;
      for (int order : {0, 1})
        for (const Bytes& in : {quality_text(n, static_cast<uint32_t>(n)), random_bytes(n, static_cast<uint32_t>(n))}) {
          Bytes enc = rans(in, order), dec;
          ASSERT_TRUE(unrans(enc, &dec)) << n << " order " << order;
          EXPECT_EQ(dec, in) << n << " order " << order;
        }
    }
}

TEST(CramRans, StreamLayout) {
  // One byte asked for order 1 is coded with order 0.
  Bytes one = rans({'x'}, 1);
  ASSERT_GE(one.size(), 9u);
  EXPECT_EQ(one[0], 0);
  // A single value gets the whole 4095: symbol, 0x8f 0xff, end of list.
  Bytes same = rans(Bytes(1000, 'Q'), 0);
  ASSERT_GE(same.size(), 13u);
  EXPECT_EQ(same[9], 'Q');
  EXPECT_EQ(same[10], 0x8f);
  EXPECT_EQ(same[11], 0xff);
  EXPECT_EQ(same[12], 0);
  // Header: compressed length excludes the 9 header bytes.
  uint32_t clen = same[1] | same[2] << 8 | same[3] << 16 | static_cast<uint32_t>(same[4]) << 24;
  uint32_t ulen = same[5] | same[6] << 8 | same[7] << 16 | static_cast<uint32_t>(same[8]) << 24;
  EXPECT_EQ(clen, same.size() - 9);
  EXPECT_EQ(ulen, 1000u);
  EXPECT_EQ(rans_declared_size(same.data(), static_cast<uint32_t>(same.size())), 1000);
  // The best ratio a stream can reach stays within the decoder's plausible
  // sizes (about 22,700 symbols per byte).
  Bytes many(1 << 22, 'Q');
  for (int order : {0, 1}) {
    Bytes enc = rans(many, order), dec;
    EXPECT_LT(enc.size(), 300u);
    ASSERT_TRUE(unrans(enc, &dec)) << order;
    EXPECT_EQ(dec, many);
    // Declaring 20 times more than that is refused before any allocation.
    uint32_t big = static_cast<uint32_t>(many.size()) * 20;
    for (int k = 0; k < 4; k++) enc[5 + k] = static_cast<unsigned char>(big >> (8 * k));
    EXPECT_FALSE(unrans(enc, &dec));
  }
}

TEST(CramRans, RefusesMalformedStreams) {
  Bytes in = quality_text(300);
  for (int order : {0, 1}) {
    Bytes enc = rans(in, order), dec;
    // A stored compressed length other than length - 9.
    Bytes bad = enc;
    bad[1] ^= 1;
    EXPECT_FALSE(unrans(bad, &dec));
    bad = enc;
    bad.push_back(0);
    EXPECT_FALSE(unrans(bad, &dec));
    // Every truncation (with the length field mended) and every altered byte
    // must end without reading outside the stream.
    for (size_t cut = 0; cut < enc.size(); cut += 3) {
      Bytes t(enc.begin(), enc.begin() + static_cast<long>(cut));
      if (t.size() >= 9) {
        uint32_t c = static_cast<uint32_t>(t.size() - 9);
        for (int k = 0; k < 4; k++) t[1 + k] = static_cast<unsigned char>(c >> (8 * k));
      }
      unrans(t, &dec);
    }
    // Header, table and states in full, the coded bytes sampled.
    for (size_t i = 0; i < enc.size(); i += i < 64 ? 1 : 7)
      for (unsigned char x : {0x01, 0xff}) {
        Bytes t = enc;
        t[i] ^= x;
        unrans(t, &dec);
      }
  }
  // Frequencies above the limits: 4095 + 2 in order 0, 4096 + 1 in order 1
  // (0 reads as 4096 there). One byte out, four states of 2^31.
  auto stream = [](int order, Bytes table) {
    Bytes s(9 + table.size() + 16, 0);
    s[0] = static_cast<unsigned char>(order);
    s[5] = 1;
    std::copy(table.begin(), table.end(), s.begin() + 9);
    for (size_t j = 0; j < 4; j++) s[9 + table.size() + 4 * j + 3] = 0x80;
    s[1] = static_cast<unsigned char>(s.size() - 9);
    return s;
  };
  Bytes dec;
  EXPECT_FALSE(unrans(stream(0, {'a', 0x8f, 0xff, 'c', 2, 0}), &dec));
  EXPECT_TRUE(unrans(stream(0, {'a', 0x8f, 0xfe, 'c', 1, 0}), &dec));
  EXPECT_EQ(dec, Bytes{'a'});
  EXPECT_FALSE(unrans(stream(0, {'a', 0x90, 0x00, 0}), &dec));  // 4096 alone in order 0
  EXPECT_FALSE(unrans(stream(1, {0, 'a', 0, 'c', 1, 0, 0}), &dec));
  EXPECT_TRUE(unrans(stream(1, {0, 'a', 0, 0, 0}), &dec));
  EXPECT_EQ(dec, Bytes{'a'});
  // A context the table never listed.
  Bytes two = stream(1, {'x', 'a', 0, 0, 0});
  two[5] = 5;
  EXPECT_FALSE(unrans(two, &dec));
}

// ---------------------------------------------------------------- integers

TEST(CramIntegers, KnownEncodings) {
  struct Case {
    int32_t v;
    Bytes bytes;
  } cases[] = {
      {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}}, {127, {0x7f}}, {128, {0x80, 0x80}},
      {0x0fffffff, {0xef, 0xff, 0xff, 0xff}}, {0, {0x00}}, {0x3fff, {0xbf, 0xff}}, {0x4000, {0xc0, 0x40, 0x00}},
  };
  for (const Case& c : cases) {
    unsigned char buf[5];
    int n = itf8_encode(buf, c.v);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.v;
  }
  unsigned char buf[9];
  ASSERT_EQ(ltf8_encode(buf, int64_t{1} << 56), 9);
  EXPECT_EQ(buf[0], 0xff);
}

TEST(CramIntegers, BoundariesRoundTrip) {
  const int32_t i32[] = {0, 127, 128, 16383, 16384, (1 << 21) - 1, 1 << 21, (1 << 28) - 1, 1 << 28,
                         INT32_MAX, INT32_MIN, -1, -128};
  const int expect_len[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5, 5};
  for (size_t i = 0; i < std::size(i32); i++) {
    unsigned char buf[5];
    int n = itf8_encode(buf, i32[i]);
    EXPECT_EQ(n, expect_len[i]) << i32[i];
    EXPECT_EQ(itf8_size(i32[i]), n);
    int32_t back;
    EXPECT_EQ(itf8_decode(buf, &back), n);
    EXPECT_EQ(back, i32[i]);
    EXPECT_EQ(itf8_get(buf, buf + n - 1, &back), -1) << "a short buffer fails";
  }
  std::vector<int64_t> i64 = {INT64_MAX, INT64_MIN, -1};
  for (int bits = 7; bits <= 56; bits += 7) {
    i64.push_back((int64_t{1} << bits) - 1);
    i64.push_back(int64_t{1} << bits);
  }
  for (int64_t v : i64) {
    unsigned char buf[9];
    int n = ltf8_encode(buf, v);
    int shortest = 9;
    for (int k = 1; k <= 8; k++)
      if (v >= 0 && static_cast<uint64_t>(v) < (uint64_t{1} << (7 * k))) {
        shortest = k;
        break;
      }
    EXPECT_EQ(n, shortest) << v;
    int64_t back;
    EXPECT_EQ(ltf8_decode(buf, &back), n);
    EXPECT_EQ(back, v);
    EXPECT_EQ(ltf8_get(buf, buf + n - 1, &back), -1);
  }
}

TEST(CramIntegers, StreamsAndBlocks) {
  FdPtr fd = temp_fd(kCramVersion30);
  ASSERT_EQ(itf8_write(fd.get(), -5), 0);
  ASSERT_EQ(ltf8_write(fd.get(), int64_t{1} << 40), 0);
  ASSERT_EQ(int32_write(fd.get(), -2), 4);
  rewind(fd->fp);
  int32_t a, c;
  int64_t b;
  EXPECT_EQ(itf8_read(fd.get(), &a), 5);
  EXPECT_EQ(ltf8_read(fd.get(), &b), 6);
  EXPECT_EQ(int32_read(fd.get(), &c), 4);
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, int64_t{1} << 40);
  EXPECT_EQ(c, -2);
  EXPECT_EQ(itf8_read(fd.get(), &a), -1);

  cram_block* blk = cram_new_block(EXTERNAL, 3);
  EXPECT_EQ(block_append_int32(blk, 0x01020304), 0);
  EXPECT_EQ(block_append_itf8(blk, 300), 2);
  EXPECT_EQ(blk->alloc, 262144);
  blk->byte = 0;
  EXPECT_EQ(block_get_int32(blk, &a), 4);
  EXPECT_EQ(a, 0x01020304);
  EXPECT_EQ(block_get_itf8(blk, &a), 2);
  EXPECT_EQ(a, 300);
  EXPECT_EQ(block_get_int32(blk, &a), -1);
  cram_free_block(blk);
}

// ------------------------------------------------------------------ blocks

cram_block* raw_block(const Bytes& data, int id = 7) {
  cram_block* b = cram_new_block(EXTERNAL, id);
  block_append(b, data.data(), data.size());
  return b;
}

// Writes b, reads it back and decompresses it.
Bytes round_trip(int32_t version, cram_block* b, int* stored_method) {
  FdPtr fd = temp_fd(version);
  EXPECT_EQ(cram_write_block(fd.get(), b), 0);
  rewind(fd->fp);
  cram_block* r = cram_read_block(fd.get());
  if (!r) return {};
  *stored_method = r->method;
  EXPECT_EQ(cram_uncompress_block(r), 0);
  Bytes out(r->data, r->data + r->uncomp_size);
  cram_free_block(r);
  return out;
}

struct MethodCase {
  const char* name;
  int32_t mask;
  int stored;
};

void PrintTo(const MethodCase& m, std::ostream* os) { *os << m.name; }

class CramBlockMethod : public testing::TestWithParam<MethodCase> {};

// One test per method, so that each stays short.
TEST_P(CramBlockMethod, RoundTripsAtLevels1To9) {
  const MethodCase& m = GetParam();
  static const Bytes inputs[] = {quality_text(1 << 20), random_bytes(1 << 16)};
  for (const Bytes& in : inputs)
    for (int level : {1, 5, 9}) {
      FdPtr fd = temp_fd(kCramVersion30);
      cram_block* b = raw_block(in);
      cram_metrics* mt = cram_new_metrics();
      ASSERT_EQ(cram_compress_block(fd.get(), b, mt, m.mask, level), 0);
      EXPECT_EQ(b->method, m.stored);
      int stored = -1;
      EXPECT_EQ(round_trip(kCramVersion30, b, &stored), in) << "level " << level;
      EXPECT_EQ(stored, m.stored);
      cram_free_block(b);
      free(mt);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, CramBlockMethod,
                         testing::Values(MethodCase{"GZIP", kCramMaskGzip, GZIP},
                                         MethodCase{"GZIP_RLE", kCramMaskGzipRle, GZIP},
                                         MethodCase{"BZIP2", kCramMaskBzip2, BZIP2},
                                         MethodCase{"LZMA", kCramMaskLzma, LZMA},
                                         MethodCase{"RANS0", kCramMaskRans0, RANS},
                                         MethodCase{"RANS1", kCramMaskRans1, RANS}),
                         [](const testing::TestParamInfo<MethodCase>& i) { return std::string(i.param.name); });

TEST(CramBlock, EmptyAndZeroSizedBlocks) {
  FdPtr fd = temp_fd(kCramVersion30);
  cram_block* b = cram_new_block(EXTERNAL, 1);
  cram_metrics* m = cram_new_metrics();
  EXPECT_EQ(cram_compress_block(fd.get(), b, m, 0xffff, 5), 0);
  EXPECT_EQ(b->method, RAW);
  EXPECT_EQ(b->comp_size, 0);
  EXPECT_EQ(b->uncomp_size, 0);
  int stored = -1;
  EXPECT_EQ(round_trip(kCramVersion30, b, &stored), Bytes());
  EXPECT_EQ(stored, RAW);
  free(m);
  // A mask naming no method the choice knows: nothing succeeds, the block
  // stays as it is.
  cram_block* lone = raw_block(quality_text(100));
  m = cram_new_metrics();
  EXPECT_EQ(cram_compress_block(fd.get(), lone, m, 1 << 7, 5), 0);
  EXPECT_EQ(lone->method, RAW);
  EXPECT_EQ(lone->comp_size, 100);
  free(m);
  cram_free_block(lone);
  // Uncompressed size 0 is RAW whatever the method byte says.
  for (int method : {1, 2, 3, 4, 7}) {
    b->method = method;
    EXPECT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(b->method, RAW);
  }
  cram_free_block(b);
}

TEST(CramBlock, VerboseTrace) {
  FdPtr fd = temp_fd(kCramVersion30);
  fd->verbose = 1;
  cram_block* b = raw_block(quality_text(5000), 12);
  cram_metrics* m = cram_new_metrics();
  testing::internal::CaptureStderr();
  ASSERT_EQ(cram_compress_block(fd.get(), b, m, kCramMaskRans1, 5), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Compressed block ID 12 from 5000 to " + std::to_string(b->comp_size) + " by method RANS1\n");
  EXPECT_EQ(b->method, RANS);  // stored with method byte 4
  cram_free_block(b);
  free(m);
}

TEST(CramBlock, CrcAndVersions) {
  Bytes data = quality_text(1000);
  cram_block* b = raw_block(data, 5);
  FdPtr v21 = temp_fd(kCramVersion21), v30 = temp_fd(kCramVersion30);
  ASSERT_EQ(cram_write_block(v21.get(), b), 0);
  ASSERT_EQ(cram_write_block(v30.get(), b), 0);
  Bytes s21 = stream_bytes(v21.get()), s30 = stream_bytes(v30.get());
  EXPECT_EQ(s30.size(), s21.size() + 4);  // 2.1 blocks carry no CRC
  cram_free_block(b);

  Bytes flipped = s30;
  flipped[10] ^= 0x10;  // a data bit
  FdPtr fd = bytes_fd(kCramVersion30, flipped);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_read_block(fd.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Block CRC32 failure\n");
  EXPECT_EQ(fd->err, kCramErrIO);

  fd = bytes_fd(kCramVersion30, flipped);
  fd->ignore_crc32 = 1;
  cram_block* r = cram_read_block(fd.get());
  ASSERT_NE(r, nullptr);
  Bytes got(r->data, r->data + r->uncomp_size);
  EXPECT_NE(got, data);
  EXPECT_EQ(got.size(), data.size());
  cram_free_block(r);

  // A 2.1 stream reads without a CRC, and stops cleanly at its end.
  fd = bytes_fd(kCramVersion21, s21);
  r = cram_read_block(fd.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r->data, r->data + r->uncomp_size), data);
  cram_free_block(r);
  EXPECT_EQ(cram_read_block(fd.get()), nullptr);
  // Truncated data, and a stored size larger than the stream.
  fd = bytes_fd(kCramVersion21, Bytes(s21.begin(), s21.end() - 1));
  EXPECT_EQ(cram_read_block(fd.get()), nullptr);
  EXPECT_EQ(fd->err, kCramErrIO);
  fd = bytes_fd(kCramVersion21, {0, 4, 1, 0xef, 0xff, 0xff, 0xff, 0xef, 0xff, 0xff, 0xff, 1, 2});
  EXPECT_EQ(cram_read_block(fd.get()), nullptr);
  // Inside a container: the block must fit the bytes left in it.
  for (int32_t version : {kCramVersion21, kCramVersion30}) {
    Bytes s = version == kCramVersion30 ? s30 : s21;
    fd = bytes_fd(version, s);
    r = cram_read_block_bounded(fd.get(), static_cast<int64_t>(s.size()));
    EXPECT_NE(r, nullptr);
    cram_free_block(r);
    fd = bytes_fd(version, s);
    EXPECT_EQ(cram_read_block_bounded(fd.get(), static_cast<int64_t>(s.size()) - 1), nullptr);
    EXPECT_EQ(fd->err, kCramErrIO);
  }
}

TEST(CramBlock, DecompressionFailures) {
  Bytes data = quality_text(4000);
  // GZIP whose inflated size differs from the recorded one.
  for (int delta : {-1, 1}) {
    FdPtr fd = temp_fd(kCramVersion30);
    cram_block* b = raw_block(data);
    ASSERT_EQ(cram_compress_block(fd.get(), b, nullptr, kCramMaskGzip, 5), 0);
    ASSERT_EQ(b->method, GZIP);
    b->uncomp_size += delta;
    EXPECT_EQ(cram_uncompress_block(b), -1);
    EXPECT_EQ(b->method, GZIP);  // kept as it was
    cram_free_block(b);
  }
  // Every method with a recorded size one short or one long.
  for (int32_t mask : {kCramMaskBzip2, kCramMaskLzma, kCramMaskRans0, kCramMaskRans1})
    for (int delta : {-1, 1}) {
      FdPtr fd = temp_fd(kCramVersion30);
      cram_block* b = raw_block(data);
      cram_metrics* m = cram_new_metrics();
      ASSERT_EQ(cram_compress_block(fd.get(), b, m, mask, 5), 0);
      b->uncomp_size += delta;
      EXPECT_EQ(cram_uncompress_block(b), -1) << mask << " " << delta;
      cram_free_block(b);
      free(m);
    }
  // A CRAM 3.1 method is named.
  cram_block* b = raw_block(data);
  b->method = 5;
  b->comp_size = b->uncomp_size;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_uncompress_block(b), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("method 5 (rANS Nx16"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  cram_free_block(b);
}

// GZIP blocks as other writers make them: zlib's gzip with a file name in
// the header, a bare zlib stream, bytes after the stream's end. A recorded
// size no deflate stream of that length can reach is refused before it is
// allocated.
TEST(CramBlock, GzipOfOtherWriters) {
  Bytes data = quality_text(5000);
  auto zlib_stream = [&](int window_bits, bool named) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    char name[] = "block.bin";
    h.name = reinterpret_cast<Bytef*>(name);
    if (named) {
      EXPECT_EQ(deflateSetHeader(&s, &h), Z_OK);
    }
    Bytes out(deflateBound(&s, data.size()) + 64);
    s.next_in = data.data();
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  };
  Bytes trailing = zlib_stream(15 + 16, false);
  trailing.insert(trailing.end(), {1, 2, 3});
  struct Case {
    const char* name;
    Bytes stream;
    int32_t recorded;
    bool ok;
  } cases[] = {
      {"named gzip", zlib_stream(15 + 16, true), 5000, true},
      {"zlib", zlib_stream(15, false), 5000, true},
      {"trailing bytes", trailing, 5000, true},
      {"hostile size", zlib_stream(15 + 16, false), INT32_MAX, false},
      {"not deflate", Bytes(40, 0xff), 5000, false},
  };
  for (const Case& c : cases) {
    cram_block* b = cram_new_block(EXTERNAL, 1);
    ASSERT_EQ(block_append(b, c.stream.data(), c.stream.size()), 0);
    b->method = GZIP;
    b->comp_size = static_cast<int32_t>(c.stream.size());
    b->uncomp_size = c.recorded;
    testing::internal::CaptureStderr();
    int r = cram_uncompress_block(b);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      ASSERT_EQ(r, 0) << c.name << ": " << err;
      EXPECT_EQ(Bytes(b->data, b->data + b->uncomp_size), data) << c.name;
    } else {
      EXPECT_EQ(r, -1) << c.name;
      EXPECT_EQ(err.rfind("gzip inflate error: ", 0), 0u) << c.name << ": " << err;
      EXPECT_EQ(b->method, GZIP) << c.name;
    }
    cram_free_block(b);
  }
}

// A block of another writer's file, as stored there: LZMA at its highest
// preset (the decoder's memory limit must allow the dictionary it asks for).
TEST(CramBlock, ConformanceLzmaPreset9) {
  std::string path = conformance_file("3.0/passed/level-4.lzma28.block");
  Bytes bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  FdPtr fd = bytes_fd(kCramVersion30, bytes);
  cram_block* b = cram_read_block(fd.get());
  ASSERT_NE(b, nullptr) << path;
  EXPECT_EQ(b->method, LZMA);
  EXPECT_EQ(b->content_id, 28);
  EXPECT_EQ(b->uncomp_size, 35952);
  EXPECT_EQ(cram_uncompress_block(b), 0);
  EXPECT_EQ(ftell(fd->fp), long(bytes.size())) << "the block is the whole file";
  cram_free_block(b);
}

// -------------------------------------------------------- compression choice

// The sizes one trial block contributes to each method's account (the
// compressors are deterministic, so they are measured once per level).
std::vector<int32_t> trial_contribution(const Bytes& in, int32_t mask, int level) {
  static std::map<std::tuple<Bytes, int32_t, int>, std::vector<int32_t>> seen;
  auto key = std::make_tuple(in, mask, level);
  if (auto it = seen.find(key); it != seen.end()) return it->second;
  FdPtr fd = temp_fd(kCramVersion30);
  cram_block* b = raw_block(in);
  cram_metrics* m = cram_new_metrics();
  cram_compress_block(fd.get(), b, m, mask, level);
  std::vector<int32_t> out(m->size, m->size + kCramTrialMethods);
  cram_free_block(b);
  free(m);
  seen[key] = out;
  return out;
}

constexpr int32_t kAllMethods =
    kCramMaskGzipRle | kCramMaskGzip | kCramMaskRans0 | kCramMaskRans1 | kCramMaskBzip2 | kCramMaskLzma;

// The mask a 3.0 file's container encoder uses by default.
constexpr int32_t kDefaultMask = kCramMaskGzipRle | kCramMaskGzip | kCramMaskRans0 | kCramMaskRans1;

TEST(CramCompressionChoice, Phases) {
  Bytes in = quality_text(20000);
  std::vector<int32_t> c = trial_contribution(in, kDefaultMask, 5);
  for (int i = 0; i < 4; i++) EXPECT_GT(c[i], 0) << i;
  EXPECT_EQ(c[4], 0);  // not tried
  EXPECT_EQ(c[5], 0);
  FdPtr fd = temp_fd(kCramVersion30);
  cram_metrics* m = cram_new_metrics();
  auto one = [&]() {
    cram_block* b = raw_block(in);
    ASSERT_EQ(cram_compress_block(fd.get(), b, m, kDefaultMask, 5), 0);
    cram_free_block(b);
  };
  one();
  EXPECT_EQ(m->trials_left, 1);
  EXPECT_EQ(m->method, 0);
  one();
  EXPECT_EQ(m->trials_left, 0);
  EXPECT_NE(m->method, 0);
  std::vector<int32_t> after_phase(m->size, m->size + kCramTrialMethods);
  for (int i = 0; i < 49; i++) one();
  EXPECT_EQ(m->next_trial, 1);
  EXPECT_EQ(std::vector<int32_t>(m->size, m->size + kCramTrialMethods), after_phase);
  one();  // the next phase: halved accounts plus this block
  EXPECT_EQ(m->next_trial, 50);
  EXPECT_EQ(m->trials_left, 2);
  for (int i = 0; i < kCramTrialMethods; i++) EXPECT_EQ(m->size[i], after_phase[i] / 2 + c[i]) << i;
  free(m);
}

TEST(CramCompressionChoice, GzipOnly) {
  FdPtr fd = temp_fd(kCramVersion30);
  cram_metrics* m = cram_new_metrics();
  for (int i = 0; i < 60; i++) {
    cram_block* b = raw_block(quality_text(3000, static_cast<uint32_t>(i)));
    ASSERT_EQ(cram_compress_block(fd.get(), b, m, kCramMaskGzip, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    cram_free_block(b);
    if (i >= 1) {
      EXPECT_EQ(m->method, GZIP);
      EXPECT_EQ(m->strategy, kCramGzipFull);
    }
  }
  free(m);
}

// End of a phase from chosen accumulated sizes: a metrics record one trial
// block from the end whose accounts reach `target` with this block.
struct PhaseCase {
  int level;
  int32_t mask;
  int32_t target[kCramTrialMethods];  // GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA
  int32_t winner;
  int32_t strategy;
};

TEST(CramCompressionChoice, WinnerByWeightedSize) {
  Bytes in = quality_text(2000);
  // BZIP2 and LZMA only where a case needs them: they are the slow ones.
  const int32_t D = kDefaultMask, A = kAllMethods;
  const PhaseCase cases[] = {
      // Ties go to the earlier method; level 7 and above weigh nothing.
      {7, D, {1000, 1000, 1000, 1000, 0, 0}, GZIP, kCramGzipRle},
      {7, D, {1001, 1000, 1000, 1000, 0, 0}, GZIP, kCramGzipFull},
      {7, D, {1001, 1001, 1000, 1000, 0, 0}, RANS0, kCramGzipFull},
      {7, D, {1001, 1001, 1001, 1000, 0, 0}, RANS1, kCramGzipFull},
      {7, A, {1001, 1001, 1001, 1001, 1000, 1000}, BZIP2, kCramGzipFull},
      // Level 4-6: RANS1 x1.01 loses 1000 -> 1010 against RANS0 at 1005.
      {4, D, {2000, 2000, 1005, 1000, 0, 0}, RANS0, kCramGzipFull},
      {4, D, {2000, 2000, 1011, 1000, 0, 0}, RANS1, kCramGzipFull},
      // Level <= 3: GZIP x1.04, and BZIP2 x1.08 against LZMA x1.1.
      {1, D, {1035, 1000, 2000, 2000, 0, 0}, GZIP, kCramGzipRle},
      {1, D, {1045, 1000, 2000, 2000, 0, 0}, GZIP, kCramGzipFull},
      {3, A, {2000, 2000, 2000, 2000, 1000, 990}, BZIP2, kCramGzipFull},
      {3, A, {2000, 2000, 2000, 2000, 1000, 980}, LZMA, kCramGzipFull},
  };
  for (const PhaseCase& pc : cases) {
    std::vector<int32_t> c = trial_contribution(in, pc.mask, pc.level);
    FdPtr fd = temp_fd(kCramVersion30);
    cram_metrics* m = cram_new_metrics();
    m->trials_left = 1;
    // Scale so that this block's own contribution fits under the target.
    for (int i = 0; i < kCramTrialMethods; i++) m->size[i] = pc.target[i] * 100 - c[i];
    cram_block* b = raw_block(in);
    ASSERT_EQ(cram_compress_block(fd.get(), b, m, pc.mask, pc.level), 0);
    EXPECT_EQ(m->method, pc.winner) << "level " << pc.level << " first " << pc.target[0];
    EXPECT_EQ(m->strategy, pc.strategy) << "level " << pc.level << " first " << pc.target[0];
    cram_free_block(b);
    free(m);
  }
}

TEST(CramCompressionChoice, PruningLosers) {
  Bytes in = quality_text(2000);
  const int32_t mask = kCramMaskGzipRle | kCramMaskRans0;
  std::vector<int32_t> c = trial_contribution(in, mask, 7);
  struct Case {
    int32_t losses;  // before this phase
    double excess;
    int32_t rans0_target;  // against GZIP_RLE winning at 100000
    bool dropped;
  } cases[] = {
      {3, 0.0, 125000, true},    // fourth loss, excess 0.25
      {3, 0.0, 110000, false},   // excess 0.1 only
      {2, 0.0, 200000, false},   // third loss: not counted yet
      {5, 0.15, 106000, true},   // 0.15 + 0.06
      {5, 0.15, 100000, false},  // equal size is no loss
  };
  for (const Case& k : cases) {
    FdPtr fd = temp_fd(kCramVersion30);
    cram_metrics* m = cram_new_metrics();
    m->trials_left = 1;
    m->active_mask = mask;
    m->size[0] = 100000 - c[0];
    m->size[2] = k.rans0_target - c[2];
    m->losses[2] = k.losses;
    m->excess[2] = k.excess;
    cram_block* b = raw_block(in);
    ASSERT_EQ(cram_compress_block(fd.get(), b, m, mask, 7), 0);
    EXPECT_EQ(m->method, GZIP);
    EXPECT_EQ(m->strategy, kCramGzipRle);
    EXPECT_EQ((m->active_mask & kCramMaskRans0) == 0, k.dropped) << k.rans0_target;
    EXPECT_EQ(m->losses[0], 0);
    cram_free_block(b);
    free(m);
  }
}

}  // namespace
