/*
 * Checks BGZFHandle by writing generated data into a scratch directory, reading it back and
 * comparing bytes, positions and error texts. Small helpers build the data, move raw files in and
 * out, and run a whole stream through a handle, so most tests only damage, join or reposition what
 * the helpers produced. Command line tools act as a second judge of the format. Virtual offsets
 * tie many of the tests together: the compressed position of a block shifted left by 16, plus the
 * offset inside its uncompressed data. The second fixture repeats the reading checks with a shared
 * thread pool, which has to be attached after opening a handle and joined once the handles are
 * done with it.
 */
#include "readdata/io/bgzf_handle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "test_tmp.h"

namespace {

// Text that compresses like sequencing records: mostly repetitive, some noise.
std::string sample_text(size_t n, uint32_t seed = 1) {
  // The generator is seeded on each call, so equal arguments give equal text and a test can vary
  // its data just by changing the seed.
  std::mt19937 rng(seed);
  std::string s;
  // One record takes at most 134 bytes (33 of fields, 100 bases, a newline), so 200 spare bytes
  // cover the overshoot of the last one without growing the string again.
  s.reserve(n + 200);
  const char* bases = "ACGT";
  while (s.size() < n) {
    s += "read" + std::to_string(rng() % 100000) + "\t99\tchr1\t" + std::to_string(rng() % 1000000) + "\t60\t100M\t";
    for (int i = 0; i < 100; i++) s += bases[rng() % 4];
    s += '\n';
  }
  // Cuts the last record wherever n falls; callers rely on the exact length, not on the text
  // ending in a newline.
  s.resize(n);
  return s;
}

// Noise that deflate can hardly shrink, the opposite of sample_text: full blocks of it show that
// incompressible data still fits the block format.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Gives each test its own directory, so tests can reuse short names such as a.gz without meeting
// each other's files.
class BGZFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to build
    // paths from an empty directory name.
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    // A file that cannot be opened reads as an empty string, the same as an empty file; tests that
    // need content have to check the size or compare against known bytes.
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  // Replaces the content of an existing file, which lets loops write one damaged variant after
  // another under the same name.
  static void spit(const std::string& p, const std::string& data) {
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  // Writes data through a BGZFHandle, optionally on a pool of `threads`.
  static void compress(const std::string& p, const std::string& data, const char* mode = "w",
                       thread_coop* pool = nullptr, size_t piece = 10007) {
    BGZFHandle h;
    // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on
    // and trips over the incomplete file in a later check.
    ASSERT_EQ(h.open_file(p.c_str(), mode), 0) << h.strerror();
    if (pool) {
      ASSERT_EQ(h.set_threads(pool), 0);
    }
    // Empty data skips the loop altogether, so the handle is opened and closed without a write.
    // The empty stream test depends on that.
    for (size_t i = 0; i < data.size(); i += piece) {
      size_t n = std::min(piece, data.size() - i);
      ASSERT_EQ(h.write(data.data() + i, static_cast<int64_t>(n)), static_cast<int64_t>(n));
    }
    // The result of close is checked because buffered data and the end marker may only reach the
    // file here.
    ASSERT_EQ(h.close(), 0) << h.strerror();
  }
  // Reads a whole stream; on failure returns the error text prefixed "ERR:".
  static std::string decompress(const std::string& p) {
    BGZFHandle h;
    if (h.open_file(p.c_str(), "r") != 0) return std::string("ERR:") + h.strerror();
    std::string out;
    std::vector<char> buf(100000);
    while (true) {
      int64_t n = h.read(buf.data(), static_cast<int64_t>(buf.size()));
      // Drops what was read so far and returns just the error, so a file with good blocks before a
      // bad one still compares equal to the plain error text. Sample text begins with "read" and
      // cannot be mistaken for an error.
      if (n < 0) return std::string("ERR:") + h.strerror();
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
  // Block sizes of a BGZF file, parsed from the raw bytes.
  static std::vector<int> block_sizes(const std::string& raw) {
    std::vector<int> sizes;
    // Expects whole, undamaged blocks and needs the 18 header bytes to be present before looking
    // at the size field. The end marker is a block as well and gets its own entry in the result.
    for (size_t at = 0; at + 18 <= raw.size();) {
      // The size field is little-endian and holds the total block length minus one: bytes 3 and 0
      // mean a block of 4 bytes. The casts to uint8_t keep bytes above 127 from turning negative
      // where char is signed.
      int bsize = (static_cast<uint8_t>(raw[at + 16]) | static_cast<uint8_t>(raw[at + 17]) << 8) + 1;
      sizes.push_back(bsize);
      at += static_cast<size_t>(bsize);
    }
    return sizes;
  }
  // Returns the status from the shell, where 0 means success; for a pipeline that is the status of
  // its last command. The tests need bgzip, gzip, cat and cmp on the PATH.
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }

  qv_test::ScopedTempDir scratch_;
  std::string dir_;
};

// The length is passed explicitly because this is binary data: building the string from the
// pointer alone would stop at the first zero byte.
const std::string kEOF(reinterpret_cast<const char*>(BGZFHandle::kEOFBlock), 28);

TEST_F(BGZFTest, RoundTripAcceptedByBgzip) {
  std::string data = sample_text(1000000);
  std::string p = path("a.bgz");
  compress(p, data);
  std::string raw = slurp(p);
  // Guards the subtraction below, which would wrap around for a file shorter than the marker.
  ASSERT_GT(raw.size(), 28u);
  EXPECT_EQ(raw.substr(raw.size() - 28), kEOF);
  EXPECT_EQ(decompress(p), data);
  EXPECT_EQ(run("bgzip -t " + p), 0);
  EXPECT_EQ(run("gzip -t < " + p), 0);
  spit(path("a.txt"), data);
  // cmp comes last in the pipeline, so its verdict on the bytes is what run returns.
  EXPECT_EQ(run("bgzip -dc " + p + " | cmp -s - " + path("a.txt")), 0);
  BGZFHandle h;
  ASSERT_EQ(h.open_file(p.c_str(), "r"), 0);
  EXPECT_EQ(h.check_eof(), 1);
  EXPECT_EQ(is_bgzf_file(p.c_str()), 1);
}

TEST_F(BGZFTest, ReadsBgzipOutputAndConcatenatedFiles) {
  std::string a = sample_text(300000, 2), b = random_bytes(150000, 3);
  spit(path("a.txt"), a);
  spit(path("b.txt"), b);
  ASSERT_EQ(run("bgzip -c " + path("a.txt") + " > " + path("a.gz")), 0);
  ASSERT_EQ(run("bgzip -c " + path("b.txt") + " > " + path("b.gz")), 0);
  // Joining the files leaves the end marker of the first one in the middle. A reader that took an
  // empty block for the end of the data would lose all of b.
  ASSERT_EQ(run("cat " + path("a.gz") + " " + path("b.gz") + " > " + path("ab.gz")), 0);
  EXPECT_EQ(decompress(path("a.gz")), a);
  EXPECT_EQ(decompress(path("ab.gz")), a + b);
  // Through the name-based opener, too.
  std::unique_ptr<IOHandle> h(IOHandle::create(path("ab.gz").c_str(), "r"));
  // Ten bytes more than the data, so the count returned below shows where the stream ended and not
  // where the buffer did. It also requires a single read to run across all blocks.
  std::string all(a.size() + b.size() + 10, '\0');
  EXPECT_EQ(h->read(all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(a.size() + b.size()));
}

// Block boundaries and compressed bytes must depend on the data alone, neither on the number of
// threads nor on how the caller slices its writes. Compressible text followed by noise covers both
// kinds of block.
TEST_F(BGZFTest, InlineAndPoolOutputsAreIdentical) {
  std::string data = sample_text(2000000, 4) + random_bytes(200000, 5);
  compress(path("inline.gz"), data, "w");
  for (int threads : {0, 1, 8}) {
    thread_coop pool;
    for (int i = 0; i < threads; i++) pool.add_thread([] {});
    std::string p = path("pool" + std::to_string(threads) + ".gz");
    // Pieces of 195857 bytes, three full blocks and 17 bytes more, against 10007 in the inline
    // file: one write fills several blocks and the cut points drift through the data.
    compress(p, data, "w", &pool, 65280 * 3 + 17);
    pool.join();
    EXPECT_EQ(slurp(p), slurp(path("inline.gz"))) << threads << " threads";
  }
  EXPECT_EQ(decompress(path("pool8.gz")), data);
}

// Collects what the writer reports for each block: its number and the file address where it was
// placed. The static function fits a plain callback, with the log itself passed as the untyped
// argument.
struct CallbackLog {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  static void record(void* arg, uint64_t n, uint64_t address) {
    static_cast<CallbackLog*>(arg)->blocks.emplace_back(n, address);
  }
};

// While blocks are still being compressed their file addresses are unknown, so tell_pending
// returns a provisional negative position. The test turns each of these into a real virtual offset
// with the logged addresses, then reads there to prove it right.
TEST_F(BGZFTest, PoolCallbackResolvesPendingPositions) {
  std::string data = sample_text(700000, 6);
  thread_coop pool;
  for (int i = 0; i < 4; i++) pool.add_thread([] {});
  CallbackLog log;
  std::vector<std::pair<int64_t, size_t>> marks;  // provisional offset, data position
  {
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path("cb.gz").c_str(), "w"), 0);
    ASSERT_EQ(h.set_threads(&pool, CallbackLog::record, &log), 0);
    EXPECT_EQ(h.tell_pending(), 0);
    for (size_t i = 0; i < data.size(); i += 5000) {
      marks.emplace_back(h.tell_pending(), i);
      int64_t n = static_cast<int64_t>(std::min<size_t>(5000, data.size() - i));
      ASSERT_EQ(h.write(data.data() + i, n), n);
    }
    ASSERT_EQ(h.close(), 0);
  }
  // The log is read only after close and join, when no worker can still be adding to it.
  pool.join();
  ASSERT_FALSE(log.blocks.empty());
  // Reports have to arrive in block order without gaps, which is what allows the vector to be
  // indexed by block number below.
  for (size_t i = 0; i < log.blocks.size(); i++) EXPECT_EQ(log.blocks[i].first, i);
  BGZFHandle r;
  ASSERT_EQ(r.open_file(path("cb.gz").c_str(), "r"), 0);
  for (auto [pending, pos] : marks) {
    // Undoes the encoding -(block number << 16 | offset in block). Byte 70000 lies 4720 bytes into
    // block 1, so it was marked -70256; negated and split, that gives 1 and 4720 again, and the
    // logged address of block 1 then replaces the 1.
    uint64_t v = static_cast<uint64_t>(-pending);
    uint64_t block = v >> 16, in_block = v & 0xffff;
    ASSERT_LT(block, log.blocks.size());
    int64_t real = static_cast<int64_t>(log.blocks[block].second << 16 | in_block);
    ASSERT_EQ(r.seek(real, SEEK_SET), 0);
    char buf[16];
    ASSERT_EQ(r.read(buf, 16), 16);
    ASSERT_EQ(std::string(buf, 16), data.substr(pos, 16));
  }
}

TEST_F(BGZFTest, TellPendingNamesTheBlock) {
  thread_coop pool;
  pool.add_thread([] {});
  BGZFHandle h;
  ASSERT_EQ(h.open_file(path("tp.gz").c_str(), "w"), 0);
  ASSERT_EQ(h.set_threads(&pool), 0);
  std::string block(BGZFHandle::kMaxBlockData, 'x');
  for (int i = 0; i < 3; i++) ASSERT_EQ(h.write(block.data(), BGZFHandle::kMaxBlockData), BGZFHandle::kMaxBlockData);
  ASSERT_EQ(h.write(block.data(), 10), 10);
  // Block numbers step by 65536 although a block holds fewer bytes: after three full blocks and 10
  // bytes the value is -196618, not minus the number of bytes written.
  EXPECT_EQ(h.tell_pending(), -(3 * 65536 + 10));
  ASSERT_EQ(h.close(), 0);
  pool.join();
}

TEST_F(BGZFTest, BlockSizingAndModes) {
  // One byte more than a block can hold, so the first 65280 bytes make exactly one data block and
  // the full string spills a single byte into a second.
  std::string full = sample_text(65281, 7);
  compress(path("one.gz"), full.substr(0, 65280), "w", nullptr, 65280);
  EXPECT_EQ(block_sizes(slurp(path("one.gz"))).size(), 2u);  // data + EOF
  compress(path("two.gz"), full, "w", nullptr, 65281);
  EXPECT_EQ(block_sizes(slurp(path("two.gz"))).size(), 3u);
  EXPECT_EQ(decompress(path("two.gz")), full);

  // "wu": stored blocks, exactly the data plus framing.
  compress(path("u.gz"), full, "wu");
  std::vector<int> sizes = block_sizes(slurp(path("u.gz")));
  ASSERT_EQ(sizes.size(), 3u);
  // A stored block costs 5 bytes of deflate framing plus 26 of BGZF header and footer, so 65280
  // bytes take 65311 and the single left-over byte takes 32.
  EXPECT_EQ(sizes[0], 65280 + 5 + 26);
  EXPECT_EQ(sizes[1], 1 + 5 + 26);
  EXPECT_EQ(decompress(path("u.gz")), full);
  EXPECT_EQ(run("bgzip -t " + path("u.gz")), 0);

  std::string text = sample_text(300000, 8);
  compress(path("d.gz"), text, "w");
  compress(path("w10.gz"), text, "w10");
  compress(path("w1.gz"), text, "w1");
  compress(path("w9.gz"), text, "wb9");
  EXPECT_EQ(slurp(path("w10.gz")), slurp(path("d.gz")));  // out of range: default
  EXPECT_NE(slurp(path("w1.gz")), slurp(path("d.gz")));
  EXPECT_LE(slurp(path("w9.gz")).size(), slurp(path("d.gz")).size());
  EXPECT_EQ(decompress(path("w9.gz")), text);
  EXPECT_EQ(decompress(path("w1.gz")), text);

  BGZFHandle bad;
  // Append mode is refused when opening, and the handle keeps the error so that it can be queried
  // afterwards.
  EXPECT_EQ(bad.open_file(path("x.gz").c_str(), "a"), -1);
  EXPECT_EQ(bad.error(), BGZFHandle::kUsageError);
  EXPECT_STREQ(bad.strerror(), "usage error");
}

TEST_F(BGZFTest, EmptyStreamIsOnlyTheEOFBlock) {
  compress(path("e.gz"), "");
  EXPECT_EQ(slurp(path("e.gz")), kEOF);
  EXPECT_EQ(decompress(path("e.gz")), "");
  BGZFHandle h;
  ASSERT_EQ(h.open_file(path("e.gz").c_str(), "r"), 0);
  EXPECT_EQ(h.check_eof(), 1);
  // A file without the marker.
  std::string raw = slurp(path("e.gz"));
  compress(path("f.gz"), "abc");
  std::string f = slurp(path("f.gz"));
  // Removes exactly the 28 bytes of the end marker; the data block before it stays whole, so the
  // file is still readable and only check_eof tells the difference.
  spit(path("noeof.gz"), f.substr(0, f.size() - 28));
  BGZFHandle n;
  ASSERT_EQ(n.open_file(path("noeof.gz").c_str(), "r"), 0);
  EXPECT_EQ(n.check_eof(), 0);
  char buf[10];
  EXPECT_EQ(n.read(buf, 10), 3);  // check_eof left the position alone
}

TEST_F(BGZFTest, VirtualOffsetsSeekAndCache) {
  std::string data = sample_text(600000, 9);
  compress(path("v.gz"), data);
  BGZFHandle h;
  ASSERT_EQ(h.open_file(path("v.gz").c_str(), "r"), 0);
  std::vector<std::pair<int64_t, size_t>> marks;
  std::string buf(7919, '\0');
  size_t pos = 0;
  while (true) {
    // Taken before each read, so the last entry is the position at the end of the data, reached
    // when the next read returns 0.
    marks.emplace_back(h.seek(0, SEEK_CUR), pos);
    int64_t n = h.read(buf.data(), 7919);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    pos += static_cast<size_t>(n);
  }
  ASSERT_EQ(pos, data.size());
  std::mt19937 rng(1);
  for (int i = 0; i < 200; i++) {
    auto [voff, at] = marks[rng() % marks.size()];
    ASSERT_EQ(h.seek(voff, SEEK_SET), 0);
    int64_t n = h.read(buf.data(), 100);
    // For the mark at the end of the data the expected count is 0, and for the others it is 100.
    ASSERT_EQ(n, static_cast<int64_t>(std::min<size_t>(100, data.size() - at)));
    ASSERT_EQ(buf.substr(0, static_cast<size_t>(n)), data.substr(at, static_cast<size_t>(n)));
  }
  // After reading a block to its end the position is the next block's start.
  ASSERT_EQ(h.seek(0, SEEK_SET), 0);
  std::vector<int> sizes = block_sizes(slurp(path("v.gz")));
  std::string block(BGZFHandle::kMaxBlockData, '\0');
  ASSERT_EQ(h.read(block.data(), BGZFHandle::kMaxBlockData), BGZFHandle::kMaxBlockData);
  EXPECT_EQ(h.seek(0, SEEK_CUR), static_cast<int64_t>(sizes[0]) << 16);
  // Back into the block just left: served from the cache without touching
  // the inner stream's data.
  ASSERT_EQ(h.seek(100, SEEK_SET), 0);
  ASSERT_EQ(h.read(buf.data(), 10), 10);
  EXPECT_EQ(buf.substr(0, 10), data.substr(100, 10));
  // Seeking to exactly the end of a block continues with the next one.
  ASSERT_EQ(h.seek(BGZFHandle::kMaxBlockData, SEEK_SET), 0);
  ASSERT_EQ(h.read(buf.data(), 10), 10);
  EXPECT_EQ(buf.substr(0, 10), data.substr(BGZFHandle::kMaxBlockData, 10));
  // Only SEEK_SET moves a reading handle.
  EXPECT_EQ(h.seek(10, SEEK_CUR), -1);
  EXPECT_EQ(h.error(), BGZFHandle::kUsageError);
}

// The offset inside a block can only be checked once the length of that block is known. On a fresh
// handle seek therefore accepts 2000 and the next read fails, while with the block already loaded
// seek itself refuses 1001.
TEST_F(BGZFTest, OffsetBeyondBlockIsAnError) {
  compress(path("o.gz"), sample_text(1000, 10));
  {
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path("o.gz").c_str(), "r"), 0);
    ASSERT_EQ(h.seek(2000, SEEK_SET), 0);  // block 0 holds 1000 bytes
    char buf[10];
    EXPECT_EQ(h.read(buf, 10), -1);
    EXPECT_EQ(h.error(), BGZFHandle::kOffsetError);
  }
  {
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path("o.gz").c_str(), "r"), 0);
    char buf[10];
    ASSERT_EQ(h.read(buf, 10), 10);
    EXPECT_EQ(h.seek(1001, SEEK_SET), -1);  // block loaded: caught at once
    EXPECT_EQ(h.error(), BGZFHandle::kOffsetError);
  }
  {
    // Exactly the block's end is a valid position: the end of the data here.
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path("o.gz").c_str(), "r"), 0);
    ASSERT_EQ(h.seek(1000, SEEK_SET), 0);
    char buf[10];
    EXPECT_EQ(h.read(buf, 10), 0);
    EXPECT_EQ(h.error(), 0);
  }
}

// Damages the second block, so the first one decodes and the error has to come from further into
// the stream. Each kind of damage must give its own message.
TEST_F(BGZFTest, CorruptInputsNameTheCause) {
  std::string data = sample_text(200000, 11);
  compress(path("c.gz"), data);
  std::string raw = slurp(path("c.gz"));
  std::vector<int> sizes = block_sizes(raw);
  ASSERT_GE(sizes.size(), 3u);
  size_t second = static_cast<size_t>(sizes[0]);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string bad_magic = raw;
  // Changes the first of the two gzip magic bytes, which is 0x1f in a valid block.
  bad_magic[second] = 0x1e;
  std::string bad_isize = raw;
  // The last 8 bytes of a block are the CRC and then the uncompressed length, 4 bytes each: minus
  // 4 hits the length, and minus 8 below hits the CRC.
  bad_isize[second + sizes[1] - 4] ^= 1;
  std::string bad_crc = raw;
  bad_crc[second + sizes[1] - 8] ^= 0x40;
  std::string bad_data = raw;
  bad_data[second + 1000] ^= 0x10;  // inside the deflate data
  // Stops after 10 of the 18 header bytes. The cut at 500 bytes in the table leaves the header
  // whole and loses part of the data, hence its different message.
  std::string short_header = raw.substr(0, second + 10);
  std::string bad_bsize = raw;
  bad_bsize[second + 16] = 3;  // BSIZE too small to hold a block
  bad_bsize[second + 17] = 0;
  Case cases[] = {
      {"truncated mid-block", raw.substr(0, second + 500), "truncated file"},
      {"short header", short_header, "corrupted or invalid header"},
      {"bad magic", bad_magic, "corrupted or invalid header"},
      {"bad BSIZE", bad_bsize, "corrupted or invalid header"},
      {"changed ISIZE", bad_isize, "zlib error"},
      {"changed CRC", bad_crc, "CRC mismatch"},
  };
  for (const Case& c : cases) {
    spit(path("bad.gz"), c.bytes);
    EXPECT_EQ(decompress(path("bad.gz")), std::string("ERR:") + c.error) << c.name;
  }
  // A flipped data byte is caught by inflate or by the CRC, never passed on.
  spit(path("bad.gz"), bad_data);
  // Which of the two errors appears depends on whether the changed bit still leaves a valid
  // deflate stream, so both are accepted.
  std::string got = decompress(path("bad.gz"));
  EXPECT_TRUE(got == "ERR:zlib error" || got == "ERR:CRC mismatch") << got;
}

TEST_F(BGZFTest, RandomGarbageNeverCrashes) {
  std::string data = sample_text(100000, 12);
  compress(path("g.gz"), data);
  std::string raw = slurp(path("g.gz"));
  std::mt19937 rng(5);
  for (int i = 0; i < 300; i++) {
    std::string bytes = raw;
    int flips = 1 + static_cast<int>(rng() % 4);
    // The mask lies between 1 and 255, never 0, so each flip really changes the byte it lands on.
    for (int k = 0; k < flips; k++) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    spit(path("g2.gz"), bytes);
    std::string got = decompress(path("g2.gz"));
    if (got.rfind("ERR:", 0) != 0) {
      // Damage may go unnoticed, for example when the file is cut between two blocks or in header
      // bytes that do not matter, but what is returned must then be a correct beginning of the
      // original data.
      EXPECT_EQ(got, data.substr(0, got.size()));
    }
  }
}

TEST_F(BGZFTest, CopyMovesRangesAndFillsTheMap) {
  std::string data = sample_text(400000, 13);
  compress(path("src.gz"), data);
  // Virtual offsets of every 1000th byte.
  std::vector<int64_t> voff;
  {
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path("src.gz").c_str(), "r"), 0);
    std::string buf(1000, '\0');
    for (size_t i = 0; i < data.size(); i += 1000) {
      // Entry k is the position of byte 1000 * k, which lets the copies below name their ranges by
      // index.
      voff.push_back(h.seek(0, SEEK_CUR));
      ASSERT_EQ(h.read(buf.data(), 1000), 1000);
    }
  }
  // Inside one block: only those bytes, one map entry.
  {
    BGZFHandle src, dst;
    ASSERT_EQ(src.open_file(path("src.gz").c_str(), "r"), 0);
    ASSERT_EQ(dst.open_file(path("one.gz").c_str(), "w"), 0);
    ASSERT_EQ(dst.write("head", 4), 4);
    BlockMap map;
    // Copies bytes 3000 up to, but not including, 7000. The destination already holds the 4 bytes
    // of "head" in its first block, so the range lands at virtual offset 4 and the map says so.
    ASSERT_EQ(dst.copy(&src, voff[3], voff[7], &map), 0);
    ASSERT_EQ(dst.close(), 0);
    EXPECT_EQ(decompress(path("one.gz")), "head" + data.substr(3000, 4000));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, voff[3]);
    EXPECT_EQ(map.begin()->second, 4);
  }
  // Across blocks, into a pool destination that has blocks in flight.
  for (int threads : {0, 4}) {
    thread_coop pool;
    for (int i = 0; i < threads; i++) pool.add_thread([] {});
    BGZFHandle src, dst;
    ASSERT_EQ(src.open_file(path("src.gz").c_str(), "r"), 0);
    std::string out = path("multi" + std::to_string(threads) + ".gz");
    ASSERT_EQ(dst.open_file(out.c_str(), "w"), 0);
    if (threads) {
      ASSERT_EQ(dst.set_threads(&pool), 0);
    }
    std::string prefix = sample_text(200000, 14);
    // Three full blocks and 4160 bytes: the copy begins while a block is partly filled, and with a
    // pool while earlier blocks may still be in work.
    ASSERT_EQ(dst.write(prefix.data(), 200000), 200000);
    BlockMap map;
    // Bytes 5000 to 350000 touch six source blocks, from the middle of the first to the middle of
    // the last, yet the map is expected to hold two entries.
    ASSERT_EQ(dst.copy(&src, voff[5], voff[350], &map), 0);
    ASSERT_EQ(dst.write("tail", 4), 4);
    ASSERT_EQ(dst.close(), 0);
    pool.join();
    std::string expect = prefix + data.substr(5000, 345000) + "tail";
    ASSERT_EQ(decompress(out), expect);
    EXPECT_EQ(run("bgzip -t " + out), 0);
    ASSERT_EQ(map.size(), 2u);
    // Every mapped destination offset reads the same bytes as its source.
    BGZFHandle a, b;
    ASSERT_EQ(a.open_file(path("src.gz").c_str(), "r"), 0);
    ASSERT_EQ(b.open_file(out.c_str(), "r"), 0);
    for (auto [from, to] : map) {
      char x[50], y[50];
      ASSERT_EQ(a.seek(from, SEEK_SET), 0);
      ASSERT_EQ(b.seek(to, SEEK_SET), 0);
      ASSERT_EQ(a.read(x, 50), 50);
      ASSERT_EQ(b.read(y, 50), 50);
      EXPECT_EQ(std::string(x, 50), std::string(y, 50));
    }
  }
  // A source that is not BGZF.
  BGZFHandle dst;
  ASSERT_EQ(dst.open_file(path("n.gz").c_str(), "w"), 0);
  std::unique_ptr<IOHandle> plain(IOHandle::create(path("src.gz").c_str(), "r"));
  // Opened without the decompressing layer, so the handle delivers raw bytes and has no virtual
  // offsets; copy must refuse it.
  std::unique_ptr<IOHandle> raw(IOHandle::create_unwrapped(path("src.gz").c_str(), "r"));
  EXPECT_EQ(dst.copy(raw.get(), 0, 10, nullptr), -1);
}

TEST_F(BGZFTest, AppendRest) {
  std::string data = sample_text(300000, 15);
  compress(path("s.gz"), data);
  thread_coop pool;
  pool.add_thread([] {});
  pool.add_thread([] {});
  BGZFHandle src, dst;
  ASSERT_EQ(src.open_file(path("s.gz").c_str(), "r"), 0);
  ASSERT_EQ(dst.open_file(path("d.gz").c_str(), "w"), 0);
  ASSERT_EQ(dst.set_threads(&pool), 0);
  std::string head = sample_text(150000, 16);
  ASSERT_EQ(dst.write(head.data(), 150000), 150000);
  char skip[12345];
  ASSERT_EQ(src.read(skip, 12345), 12345);
  // Called on the source, with the destination as argument. It starts at the current read
  // position, here in the middle of a block, so the 12345 bytes already read must not show up in
  // the output.
  ASSERT_EQ(src.appendRest(&dst), 0);
  ASSERT_EQ(dst.close(), 0);
  pool.join();
  EXPECT_EQ(decompress(path("d.gz")), head + data.substr(12345));
}

TEST_F(BGZFTest, DupReadsIndependently) {
  std::string data = sample_text(300000, 17);
  compress(path("dup.gz"), data);
  BGZFHandle h;
  ASSERT_EQ(h.open_file(path("dup.gz").c_str(), "r"), 0);
  char buf[100];
  ASSERT_EQ(h.read(buf, 100), 100);
  int64_t mark = h.seek(0, SEEK_CUR);
  // The duplicate starts at the beginning of the file, not at the position of h, and reading all
  // of it must leave h at its mark. A writing handle cannot be duplicated and yields null with a
  // usage error.
  std::unique_ptr<IOHandle> d(h.dup());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error(), 0);
  std::string all(data.size(), '\0');
  ASSERT_EQ(d->read(all.data(), static_cast<int64_t>(all.size())), static_cast<int64_t>(data.size()));
  EXPECT_EQ(all, data);
  EXPECT_EQ(h.seek(0, SEEK_CUR), mark);
  ASSERT_EQ(h.read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data.substr(100, 100));
  BGZFHandle w;
  ASSERT_EQ(w.open_file(path("w.gz").c_str(), "w"), 0);
  EXPECT_EQ(w.dup(), nullptr);
  EXPECT_EQ(w.error(), BGZFHandle::kUsageError);
}

TEST_F(BGZFTest, GzNamesAreCompressedOnce) {
  std::string data = sample_text(100000, 18);
  compress(path("once.vcf.gz"), data);
  // If the .gz name caused a second layer of compression, one pass of bgzip would give compressed
  // bytes instead of the text.
  EXPECT_EQ(run("bgzip -dc " + path("once.vcf.gz") + " > " + path("once.txt")), 0);
  EXPECT_EQ(slurp(path("once.txt")), data);
  // The name-based opener reads it through one layer as well.
  std::unique_ptr<IOHandle> h(IOHandle::create(path("once.vcf.gz").c_str(), "r"));
  std::string back(data.size() + 1, '\0');
  EXPECT_EQ(h->read(back.data(), static_cast<int64_t>(back.size())), static_cast<int64_t>(data.size()));
  // The size reported is that of the compressed file on disk, not of the data inside it.
  EXPECT_EQ(IOHandle::file_size(path("once.vcf.gz").c_str()),
            static_cast<int64_t>(slurp(path("once.vcf.gz")).size()));
}

TEST_F(BGZFTest, WriteFailureLeavesNoEOFMarker) {
  BGZFHandle h;
  // Linux answers writes to this device with ENOSPC, which simulates a full disk.
  ASSERT_EQ(h.open_file("/dev/full", "w"), 0);
  std::string data = sample_text(300000, 19);
  int64_t r = h.write(data.data(), static_cast<int64_t>(data.size()));
  int c = h.close();
  // Buffering decides whether the failure shows up in write or only in close, so either will do.
  // The error flag and its text must survive the close.
  EXPECT_TRUE(r == -1 || c == -1);
  EXPECT_NE(h.error() & BGZFHandle::kIOError, 0);
  EXPECT_STREQ(h.strerror(), strerror(ENOSPC));
  BGZFHandle missing;
  EXPECT_EQ(missing.open_file(path("no/such/dir.gz").c_str(), "w"), -1);
  EXPECT_STREQ(missing.strerror(), strerror(ENOENT));
}

TEST_F(BGZFTest, StandardStreams) {
  // "-" is standard input when reading: run a child with its stdin on a file.
  std::string data = sample_text(100000, 20);
  compress(path("in.gz"), data);
  spit(path("in.txt"), data);
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
  // and could print it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* in = freopen(path("in.gz").c_str(), "rb", stdin);
    FILE* out = freopen(path("out.gz").c_str(), "wb", stdout);
    // Leaves with _exit so that neither destructors nor the test framework run twice. Each exit
    // code from 3 to 6 names the step that failed.
    if (!in || !out) _exit(3);
    BGZFHandle r, w;
    if (r.open_file("-", "r") != 0 || w.open_file("-", "w") != 0) _exit(4);
    char buf[4096];
    int64_t n;
    while ((n = r.read(buf, sizeof buf)) > 0)
      if (w.write(buf, n) != n) _exit(5);
    // The writer is closed explicitly, since _exit runs no destructor and the last block would be
    // missing from the output.
    _exit(n == 0 && w.close() == 0 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(decompress(path("out.gz")), data);
}

}  // namespace

namespace {

// Reading with blocks inflated ahead on a pool gives the same bytes, the same
// positions and the same errors as reading inline.
class BGZFReadAheadTest : public BGZFTest {
 protected:
  // The base fixture comes first because it provides the directory; the workers are shared by all
  // handles of one test.
  void SetUp() override {
    BGZFTest::SetUp();
    for (int i = 0; i < 3; i++) pool_.add_thread([] {});
  }
  void TearDown() override {
    // Handles are local to the test bodies and to readAll, so they are gone before the pool is
    // joined.
    pool_.join();
    BGZFTest::TearDown();
  }
  std::string readAll(const std::string& p) {
    BGZFHandle h;
    if (h.open_file(p.c_str(), "r") != 0) return std::string("ERR:") + h.strerror();
    EXPECT_EQ(h.set_threads(&pool_), 0);
    std::string out;
    // Not a divisor of the block size, so reads regularly straddle two blocks and have to wait for
    // the next one from the pool.
    std::vector<char> buf(30011);
    while (true) {
      int64_t n = h.read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n < 0) return std::string("ERR:") + h.strerror();
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
  thread_coop pool_;
};

TEST_F(BGZFReadAheadTest, SequentialAndConcatenated) {
  std::string a = sample_text(900000, 30), b = random_bytes(200000, 31);
  compress(path("a.gz"), a);
  compress(path("b.gz"), b);
  ASSERT_EQ(run("cat " + path("a.gz") + " " + path("b.gz") + " > " + path("ab.gz")), 0);
  EXPECT_EQ(readAll(path("ab.gz")), a + b);
  compress(path("e.gz"), "");
  EXPECT_EQ(readAll(path("e.gz")), "");
}

TEST_F(BGZFReadAheadTest, SeeksAgreeWithInlineReading) {
  std::string data = sample_text(800000, 32);
  compress(path("s.gz"), data);
  BGZFHandle plain, ahead;
  ASSERT_EQ(plain.open_file(path("s.gz").c_str(), "r"), 0);
  ASSERT_EQ(ahead.open_file(path("s.gz").c_str(), "r"), 0);
  ASSERT_EQ(ahead.set_threads(&pool_), 0);
  std::vector<int64_t> marks;
  std::string buf(4999, '\0'), other(4999, '\0');
  while (true) {
    marks.push_back(plain.seek(0, SEEK_CUR));
    ASSERT_EQ(ahead.seek(0, SEEK_CUR), marks.back());
    int64_t n = plain.read(buf.data(), 4999);
    ASSERT_EQ(ahead.read(other.data(), 4999), n);
    // Both buffers start equal and receive the same reads, so comparing them whole also holds
    // after the short read at the end.
    ASSERT_EQ(buf, other);
    if (n == 0) break;
  }
  std::mt19937 rng(2);
  for (int i = 0; i < 300; i++) {
    int64_t v = marks[rng() % marks.size()];
    ASSERT_EQ(plain.seek(v, SEEK_SET), 0);
    ASSERT_EQ(ahead.seek(v, SEEK_SET), 0);
    // Up to 150000 bytes, which can touch four blocks: some reads stay within one block, others
    // run on into blocks fetched ahead.
    int64_t len = 1 + rng() % 150000;
    std::string x(static_cast<size_t>(len), '\0'), y(static_cast<size_t>(len), '\0');
    int64_t n = plain.read(x.data(), len);
    ASSERT_EQ(ahead.read(y.data(), len), n);
    ASSERT_EQ(x, y);
    ASSERT_EQ(ahead.seek(0, SEEK_CUR), plain.seek(0, SEEK_CUR));
  }
  // check_eof between reads leaves the stream where it was.
  ASSERT_EQ(ahead.seek(marks[3], SEEK_SET), 0);
  ASSERT_EQ(ahead.read(buf.data(), 10), 10);
  EXPECT_EQ(ahead.check_eof(), 1);
  ASSERT_EQ(ahead.read(buf.data(), 4999), 4999);
  // Mark 3 is byte 14997, and 10 bytes were read from there before check_eof, so the data must go
  // on at byte 15007.
  EXPECT_EQ(buf, data.substr(3 * 4999 + 10, 4999));
}

TEST_F(BGZFReadAheadTest, ErrorsArriveWhereTheyAre) {
  std::string data = sample_text(600000, 33);
  compress(path("c.gz"), data);
  std::string raw = slurp(path("c.gz"));
  std::vector<int> sizes = block_sizes(raw);
  size_t at = 0;
  // The sum of the first five block sizes is the file position of the sixth block, the one damaged
  // in both files: one gets a wrong CRC, the other ends 100 bytes into the block.
  for (int i = 0; i < 5; i++) at += static_cast<size_t>(sizes[i]);
  std::string bad_crc = raw;
  bad_crc[at + sizes[5] - 8] ^= 1;
  spit(path("crc.gz"), bad_crc);
  spit(path("trunc.gz"), raw.substr(0, at + 100));
  for (const char* name : {"crc.gz", "trunc.gz"}) {
    BGZFHandle h;
    ASSERT_EQ(h.open_file(path(name).c_str(), "r"), 0);
    ASSERT_EQ(h.set_threads(&pool_), 0);
    // The five good blocks read fine although the bad one was read ahead.
    std::string good(5 * BGZFHandle::kMaxBlockData, '\0');
    // An error found ahead of the reader must wait its turn: exactly 326400 bytes are delivered
    // first, and only the next byte fails.
    ASSERT_EQ(h.read(good.data(), static_cast<int64_t>(good.size())), static_cast<int64_t>(good.size())) << name;
    EXPECT_EQ(good, data.substr(0, good.size()));
    char c;
    EXPECT_EQ(h.read(&c, 1), -1) << name;
  }
  EXPECT_EQ(readAll(path("crc.gz")), "ERR:CRC mismatch");
  EXPECT_EQ(readAll(path("trunc.gz")), "ERR:truncated file");
}

TEST_F(BGZFReadAheadTest, CopyAndAppendFromAReadAheadSource) {
  std::string data = sample_text(500000, 34);
  compress(path("src.gz"), data);
  BGZFHandle src, dst;
  ASSERT_EQ(src.open_file(path("src.gz").c_str(), "r"), 0);
  ASSERT_EQ(src.set_threads(&pool_), 0);
  std::string buf(70000, '\0');
  ASSERT_EQ(src.read(buf.data(), 70000), 70000);
  int64_t begin = src.seek(0, SEEK_CUR);
  ASSERT_EQ(src.read(buf.data(), 70000), 70000);
  ASSERT_EQ(src.read(buf.data(), 70000), 70000);
  int64_t end = src.seek(0, SEEK_CUR);
  ASSERT_EQ(dst.open_file(path("dst.gz").c_str(), "w"), 0);
  // The source has already read past this range, to byte 210000, so copy has to go back to byte
  // 70000 although later blocks were fetched ahead.
  ASSERT_EQ(dst.copy(&src, begin, end, nullptr), 0);
  // Sets the position explicitly instead of relying on where copy leaves the source. The 10 bytes
  // read next are skipped on purpose, so the appended part starts at byte 210010.
  ASSERT_EQ(src.seek(end, SEEK_SET), 0);
  ASSERT_EQ(src.read(buf.data(), 10), 10);
  ASSERT_EQ(src.appendRest(&dst), 0);
  ASSERT_EQ(dst.close(), 0);
  EXPECT_EQ(decompress(path("dst.gz")), data.substr(70000, 140000) + data.substr(210010));
}

}  // namespace
