// Feature indexes: the form chosen for a data file, chunk merging, the linear
// and interval-tree ".idx" records and the ".tbi" bins, saved and loaded
// through real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/io/bgzf_handle.h"
#include "readdata/index/genome_index.h"
#include "readdata/index/index_vcf.h"
#include "readdata/index/interval_tree_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/index/linear_index.h"
#include "readdata/index/tabix.h"
#include "test_tmp.h"

namespace {

using Chunk = GenomeIndex::Chunk;
using Chunks = std::vector<Chunk>;

// The temporary stream is flushed and closed at the end of the statement, so a caller can read the
// file at once. Existing content is replaced.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzread continues across concatenated gzip members, which is how BGZF stores its blocks, so the
// whole ".tbi" comes back as one string.
std::string gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

// memcpy avoids an unaligned read. The value is taken in host byte order, which matches the files'
// little-endian integers on a little-endian host, and off + 4 must lie within the string.
int32_t i32_at(const std::string& s, size_t off) {
  int32_t v;
  memcpy(&v, s.data() + off, 4);
  return v;
}

// Captures what a call prints on the error stream.
template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// --- form chosen for a data file ------------------------------------------------

TEST(GenomeIndexCreate, ByNameWhenNoData) {
  // The directory is empty, so the name alone decides. The suffix must be a lower-case ".gz" on
  // the file itself: a directory called dir.gz does not count.
  qv_test::ScopedTempDir d;
  auto kind = [](const std::string& p) {
    std::unique_ptr<GenomeIndex> g(GenomeIndex::create(p.c_str(), IndexOptions()));
    return dynamic_cast<Tabix*>(g.get()) ? "tbi" : "idx";
  };
  EXPECT_STREQ(kind(d.file("calls.vcf.gz")), "tbi");
  EXPECT_STREQ(kind(d.file("calls.vcf")), "idx");
  EXPECT_STREQ(kind(d.file("calls")), "idx");
  EXPECT_STREQ(kind(d.file("dir.gz/calls")), "idx");
  EXPECT_STREQ(kind(d.file("calls.GZ")), "idx");
}

TEST(GenomeIndexCreate, ExistingDataDecidesOverStaleIndexes) {
  qv_test::ScopedTempDir d;
  std::string gz = d.file("data.vcf.gz"), plain = d.file("data.vcf"), odd = d.file("plain_named.gz");
  {
    std::unique_ptr<IOHandle> h(IOHandle::create(gz.c_str(), "w"));
    ASSERT_TRUE(h);
    h->puts("#x\n");
    ASSERT_EQ(h->close(), 0);
  }
  write_file(plain, "#x\n");
  write_file(odd, "#x\n");
  // Both kinds of stale index sit beside each data file, so the presence of an index cannot
  // explain which form is chosen.
  for (const std::string& p : {gz, plain, odd}) {
    write_file(p + ".idx", "stale");
    write_file(p + ".tbi", "stale");
  }
  std::unique_ptr<GenomeIndex> a(GenomeIndex::create(gz.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<Tabix*>(a.get()), nullptr);
  std::unique_ptr<GenomeIndex> b(GenomeIndex::create(plain.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<LinearIndex*>(b.get()), nullptr);
  // The name ends in ".gz" but the content is plain text, and content wins for existing data: the
  // result is a LinearIndex.
  std::unique_ptr<GenomeIndex> c(GenomeIndex::create(odd.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<LinearIndex*>(c.get()), nullptr);
  // An output just truncated for writing is judged by its name.
  write_file(gz, "");
  std::unique_ptr<GenomeIndex> e(GenomeIndex::create(gz.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<Tabix*>(e.get()), nullptr);
  // Writers go by the name whatever the path holds now.
  std::unique_ptr<GenomeIndex> f(GenomeIndex::createForOutput(odd.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<Tabix*>(f.get()), nullptr);
  std::unique_ptr<GenomeIndex> g(GenomeIndex::createForOutput(plain.c_str(), IndexOptions()));
  EXPECT_NE(dynamic_cast<LinearIndex*>(g.get()), nullptr);
}

// --- base services ----------------------------------------------------------

TEST(GenomeIndexBase, MergeChunks) {
  // The input is unsorted on purpose. Sorted by begin, {0, 5} and {5, 8} touch and join to {0, 8},
  // while 10 lies past 8 and starts a new chunk.
  Chunks c = {{10, 20}, {0, 5}, {5, 8}};
  GenomeIndex::mergeChunks(c, 0);
  EXPECT_EQ(c, (Chunks{{0, 8}, {10, 20}}));
  // A chunk inside an earlier one must not pull the end back from 100 to 20.
  c = {{0, 100}, {10, 20}};
  GenomeIndex::mergeChunks(c, 0);
  EXPECT_EQ(c, (Chunks{{0, 100}}));
  c = {};
  GenomeIndex::mergeChunks(c, 0);
  EXPECT_TRUE(c.empty());
  c = {{7, 9}};
  GenomeIndex::mergeChunks(c, 0);
  EXPECT_EQ(c, (Chunks{{7, 9}}));
  // Shift 16: the same compressed block merges, the next one does not.
  int64_t blockA = int64_t(1000) << 16, blockB = int64_t(1001) << 16;
  // Offsets are compared after the shift. The first chunk ends in block 1000 and the second begins
  // there, so they join despite the gap from 100 to 60000.
  c = {{blockA | 5, blockA | 100}, {blockA | 60000, blockB | 3}};
  GenomeIndex::mergeChunks(c, 16);
  EXPECT_EQ(c, (Chunks{{blockA | 5, blockB | 3}}));
  // Here the end lies in block 1000 and the next begin in block 1001, so the two stay separate
  // although few bytes lie between them.
  c = {{blockA | 5, blockA | 65000}, {blockB | 0, blockB | 3}};
  GenomeIndex::mergeChunks(c, 16);
  EXPECT_EQ(c.size(), 2u);
}

TEST(GenomeIndexBase, ContigListAndRegistration) {
  LinearIndex idx(IndexOptions("vcf", true, false));
  std::string n1 = "chr1", n2 = "chr2";
  idx.setContigs({{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 500}, {n1.c_str(), 0, 1000}});
  n1 = "xxxx";  // the index keeps its own copies of the names
  ASSERT_EQ(idx.contigs().size(), 3u);
  EXPECT_STREQ(idx.contigs()[0].name, "chr1");
  // EXPECT_EQ on char pointers compares addresses: the repeated contig shares one stored name.
  EXPECT_EQ(idx.contigs()[0].name, idx.contigs()[2].name);

  // A contig index is filled between begin() and end() and then registered. Each add() takes the
  // feature's start and end and the file offset where its record ends.
  auto* ci = idx.newContigIndex("chr2");
  ci->begin(0);
  ci->add(10, 20, 30);
  ci->end();
  // Registration hands the pointer to the index, so the test does not delete it.
  idx.addContigIndex(ci);
  EXPECT_EQ(idx.contigs().size(), 3u);  // listed: the list is unchanged
  auto* other = idx.newContigIndex("chrX");
  other->begin(30);
  other->add(1, 2, 40);
  other->add(5, 9, 50);
  other->end();
  // A contig missing from the list is appended with length 0, since no length is known for it.
  idx.addContigIndex(other);
  ASSERT_EQ(idx.contigs().size(), 4u);
  EXPECT_STREQ(idx.contigs()[3].name, "chrX");
  EXPECT_EQ(idx.contigs()[3].length, 0u);
  // One record on chr2 and two on chrX make 3.
  EXPECT_EQ(idx.totalCount(), 3u);
  // A refused index stays with the caller, so the unique_ptr still has to free it.
  std::unique_ptr<GenomeIndex::ContigIndex> dup(idx.newContigIndex("chr2"));
  EXPECT_THROW(idx.addContigIndex(dup.get()), std::logic_error);
}

TEST(GenomeIndexBase, OutOfOrderRecordIsRefused) {
  for (int form = 0; form < 3; ++form) {
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    if (form == 0) ci.reset(new LinearChrIndex(8000));
    if (form == 1) ci.reset(new IntervalTreeChrIndex());
    if (form == 2) ci.reset(new Tabix::Index());
    ci->begin(0);
    ci->add(100, 200, 10);
    // Start 99 lies before the previous start of 100. The three forms share this rule, because
    // each relies on records sorted by start.
    EXPECT_THROW(ci->add(99, 200, 20), std::logic_error) << form;
  }
}

TEST(GenomeIndexBase, OffsetTranslation) {
  // Each pair maps an old block start to a new one, and the distance into the block is kept.
  // Offset 700 is 200 past 500 and becomes 3000 + 200 = 3200; 499 still belongs to block 0 and
  // becomes 1499.
  BlockMap m = {{0, 1000}, {500, 3000}};
  OffsetTranslator tr(m, 0);
  EXPECT_EQ(tr(700), 3200);
  EXPECT_EQ(tr(499), 1499);
  BlockMap empty;
  // With an empty map the translator just adds the fixed shift: 3 + 77 = 80.
  OffsetTranslator shift(empty, 77);
  EXPECT_EQ(shift(3), 80);
}

// --- linear records ------------------------------------------------------------

std::unique_ptr<LinearChrIndex> linear_with(std::vector<std::tuple<uint32_t, uint32_t, int64_t>> recs,
                                            int64_t start = 0, int32_t width = 8000) {
  // The tuples are start, end and end offset, and must be sorted by start. The start argument is
  // the file offset where the first record begins.
  auto ci = std::make_unique<LinearChrIndex>(width);
  ci->name = "chr1";
  ci->begin(start);
  for (auto [b, e, o] : recs) ci->add(b, e, o);
  ci->end();
  return ci;
}

TEST(LinearChrIndex, BuildQueryOptimize) {
  // One record at 20000 with width 8000: first bin 2, three bins written.
  auto ci = linear_with({{20000, 20001, 150}}, 100);
  EXPECT_EQ(ci->firstBin, 2);
  // Position 20000 / 8000 is bin 2, and the bins before it are not held in memory. The vector has
  // one entry more than there are bins: 100 opens bin 2 and 150 closes it.
  EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100, 150}));
  Chunks out;
  // The query lies before the first stored bin and is still answered, with that bin's bytes.
  EXPECT_TRUE(ci->query(0, 10, out));
  EXPECT_EQ(out, (Chunks{{100, 150}}));
  ci->optimize(0);  // sharded: nothing
  EXPECT_EQ(ci->binWidth, 8000);
  ci->optimize(100);
  // In bins of 800000 the position 20000 falls into bin 0, so firstBin moves from 2 to 0 while the
  // byte range stays the same.
  EXPECT_EQ(ci->binWidth, 800000);
  EXPECT_EQ(ci->firstBin, 0);
  EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100, 150}));
  auto g = linear_with({{20000, 20001, 150}}, 100, 128000);
  g->optimize(100);  // GVCF width stays
  EXPECT_EQ(g->binWidth, 128000);

  // The longest feature widens queries backwards.
  auto lf = linear_with({{100, 5100, 10}, {9000, 9001, 20}, {17000, 17001, 30}});
  out.clear();
  EXPECT_TRUE(lf->query(5000, 5001, out));
  EXPECT_EQ(out, (Chunks{{0, 30}}));
  out.clear();
  EXPECT_TRUE(lf->query(17000, 17001, out));
  EXPECT_EQ(out, (Chunks{{10, 30}}));  // from bin 1 (17000 - 5000 = 12000)
  // Past the last entry: nothing; exactly on the closing entry: one empty chunk.
  out.clear();
  // 40000 - 5000 = 35000 is bin 4, but the last entry is number 3.
  EXPECT_FALSE(lf->query(40000, 40001, out));
  EXPECT_TRUE(out.empty());
  out.clear();
  // 29000 - 5000 = 24000 is bin 3, the closing entry, so the chunk begins and ends at 30.
  EXPECT_TRUE(lf->query(29000, 29001, out));
  EXPECT_EQ(out, (Chunks{{30, 30}}));
}

TEST(LinearChrIndex, AppendAndDropFront) {
  auto shard1 = linear_with({{100, 200, 50}, {9000, 9001, 80}}, 0);
  auto shard2 = linear_with({{17000, 17001, 40}, {25000, 25001, 90}}, 0);
  LinearChrIndex out(8000);
  out.name = "chr1";
  out.begin(1000);
  // Shards are built with offsets from 0, and each append moves them to where the output currently
  // ends: shard1 ends at 1000 + 80 = 1080, which becomes the shift for shard2.
  out.add(*shard1, BlockMap());  // shift 1000
  out.add(*shard2, BlockMap());  // shift 1080
  out.end();
  EXPECT_EQ(out.featureCount, 4);
  // Shard1 holds 0, 50, 80 and shard2 holds 0, 40, 90. The closing entry of the first and the
  // opening entry of the second both become 1080 and are stored once.
  EXPECT_EQ(out.offsets, (std::vector<int64_t>{1000, 1050, 1080, 1120, 1170}));
  EXPECT_EQ(out.currentOffset, 1170);
  auto other = linear_with({{100, 200, 50}}, 10, 16000);
  LinearChrIndex mixed(8000);
  mixed.begin(0);
  mixed.add(*shard1, BlockMap());
  // Bins of 8000 and 16000 cannot be combined entry by entry, so differing widths are refused.
  EXPECT_THROW(mixed.add(*other, BlockMap()), std::runtime_error);

  auto d = linear_with({{100, 200, 50}, {9000, 9001, 80}, {17000, 17001, 95}}, 0);
  // One record is removed and the data now begins at 50. The offsets were 0, 50, 80, 95; those
  // below 50 are raised to it, which leaves bin 0 as the empty range 50 to 50.
  d->dropFront(1, 50);
  EXPECT_EQ(d->featureCount, 2);
  EXPECT_EQ(d->offsets, (std::vector<int64_t>{50, 50, 80, 95}));
  EXPECT_EQ(d->beginOffset, 50);
}

// --- interval-tree records ------------------------------------------------------

std::unique_ptr<IntervalTreeChrIndex> tree_with(int n, uint32_t firstEnd = 0, int64_t start = 0) {
  // Record i starts at 1000 + 10 * i, is one base long and takes 100 bytes. A non-zero firstEnd
  // stretches the first record alone.
  auto ci = std::make_unique<IntervalTreeChrIndex>();
  ci->name = "chr1";
  ci->begin(start);
  for (int i = 0; i < n; ++i) {
    uint32_t b = 1000 + 10 * i;
    ci->add(b, i == 0 && firstEnd ? firstEnd : b + 1, start + 100 * (i + 1));
  }
  ci->end();
  return ci;
}

// The writing handle is closed in its own scope, so the data is complete before the file is opened
// again.
std::unique_ptr<IntervalTreeChrIndex> roundtrip(const IntervalTreeChrIndex& ci, const std::string& path) {
  {
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    EXPECT_TRUE(ci.write(out.get()));
    EXPECT_EQ(out->close(), 0);
  }
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  auto back = std::make_unique<IntervalTreeChrIndex>();
  EXPECT_TRUE(back->read(in.get()));
  return back;
}

TEST(IntervalTreeChrIndex, GroupsOf600) {
  // A new group starts with the 601st record and not when the 600th arrives: 1200 records give two
  // groups without an empty third, and record 1201 opens the third.
  EXPECT_EQ(tree_with(1200)->intervals().size(), 2u);
  auto t = tree_with(1201);
  ASSERT_EQ(t->intervals().size(), 3u);
  EXPECT_EQ(t->intervals()[2].count, 1);
  EXPECT_EQ(tree_with(600)->intervals().size(), 1u);
  EXPECT_EQ(tree_with(0)->intervals().size(), 0u);
  // Consecutive intervals cover consecutive byte ranges.
  EXPECT_EQ(t->intervals()[0].endOffset, t->intervals()[1].beginOffset);
}

TEST(IntervalTreeChrIndex, RoundTripAndQueries) {
  qv_test::ScopedTempDir d;
  auto t = tree_with(1201);
  auto back = roundtrip(*t, d.file("tree.bin"));
  ASSERT_EQ(back->intervals().size(), 3u);
  // The file stores groups, so after loading the count is 3 intervals, not 1201 records.
  EXPECT_EQ(back->featureCount, 3);
  EXPECT_EQ(back->intervals()[0].start, 1000u);
  EXPECT_EQ(back->beginOffset, 0);
  EXPECT_EQ(back->currentOffset, 120100);
  Chunks out;
  // Record 600 starts at 7000 and is the first of the second group, whose 600 records occupy bytes
  // 60000 to 120000.
  EXPECT_TRUE(back->query(1000 + 10 * 600, 1000 + 10 * 600 + 1, out));
  EXPECT_EQ(out, (Chunks{{60000, 120000}}));
  out.clear();
  // Spanning the two first intervals: their byte ranges touch and merge.
  EXPECT_TRUE(back->query(1000 + 10 * 599, 1000 + 10 * 600 + 1, out));
  EXPECT_EQ(out, (Chunks{{0, 120000}}));
  Chunks untouched = {{1, 2}};
  // The range is half-open: a query ending at 1000 misses a record starting there. A failed query
  // leaves the caller's chunks as they were.
  EXPECT_FALSE(back->query(0, 1000, untouched));
  EXPECT_FALSE(back->query(50000, 60000, untouched));
  EXPECT_EQ(untouched, (Chunks{{1, 2}}));

  // A record at 0 is stored 1-based and reads back as 0.
  IntervalTreeChrIndex z;
  z.name = "c";
  z.begin(0);
  z.add(0, 5, 10);
  z.end();
  std::string raw;
  auto zb = roundtrip(z, d.file("zero.bin"));
  EXPECT_EQ(zb->intervals()[0].start, 0u);
  raw = read_file(d.file("zero.bin"));
  // The name "c" with its terminator takes 2 bytes and a 4-byte field follows, so the stored start
  // is at byte 6.
  EXPECT_EQ(i32_at(raw, 2 + 4), 1);
}

// A long record followed by short ones: the interval reaches as far as the
// long record, so queries past the short ones still find it.
TEST(IntervalTreeChrIndex, LongRecordIsFound) {
  qv_test::ScopedTempDir d;
  auto t = tree_with(600, 500000);
  ASSERT_EQ(t->intervals().size(), 1u);
  EXPECT_EQ(t->intervals()[0].end, 500000u);
  auto back = roundtrip(*t, d.file("long.bin"));
  Chunks out;
  // The short records end before 7000. A group end taken from the last record instead of the
  // largest end would miss this query.
  EXPECT_TRUE(back->query(400000, 400001, out));
  EXPECT_EQ(out, (Chunks{{0, 60000}}));
}

TEST(IntervalTreeChrIndex, AppendAndDropFront) {
  auto s1 = tree_with(700, 0, 0);
  auto s2 = tree_with(700, 0, 0);
  IntervalTreeChrIndex out;
  out.begin(0);
  out.add(*s1, BlockMap());
  out.add(*s2, BlockMap());
  out.end();
  // Each shard has groups of 600 and 100. Appending copies the groups as they are; regrouping 1400
  // records would give 3.
  EXPECT_EQ(out.intervals().size(), 4u);
  EXPECT_EQ(out.featureCount, 1400);
  EXPECT_EQ(out.currentOffset, 140000);

  auto t = tree_with(1201);
  // Dropping 650 records removes the first group of 600 entirely and takes 50 from the second,
  // which now starts at byte 65000. That leaves 1201 - 650 = 551.
  t->dropFront(650, 65000);
  ASSERT_EQ(t->intervals().size(), 2u);
  EXPECT_EQ(t->intervals()[0].beginOffset, 65000);
  EXPECT_EQ(t->featureCount, 551);
}

// --- LinearIndex files ------------------------------------------------------------

TEST(LinearIndexFile, SaveLoadAndHeader) {
  qv_test::ScopedTempDir d;
  std::string data = d.file("calls.vcf");
  // The data file must exist with a fixed size because the index header records that size and
  // load() compares it.
  write_file(data, std::string(5000, 'x'));
  {
    LinearIndex idx(IndexOptions("vcf", true, false));
    std::string c1 = "chr1", c2 = "chr2";
    idx.setContigs({{c1.c_str(), 0, 248956422}, {c2.c_str(), 0, 777}});
    // The record type can be set through the environment, so the linear checks run only when that
    // type is in use.
    if (idx.header().type == LinearIndex::kTypeLinear) {
      auto* ci = idx.newContigIndex("chr1");
      ci->begin(100);
      ci->add(20000, 20001, 150);
      ci->end();
      idx.addContigIndex(ci);
    }
    ASSERT_TRUE(idx.save(data.c_str()));
  }
  std::string raw = read_file(data + ".idx");
  EXPECT_EQ(raw.substr(0, 4), "TIDX");
  EXPECT_EQ(i32_at(raw, 8), 3);
  // The length is passed because the text holds NUL bytes: 10 for "DICT:chr1" and 10 for the
  // number. The literal is split so that the digits after \0 are not read as part of an octal
  // escape.
  EXPECT_NE(raw.find(std::string("DICT:chr1\0" "248956422\0", 20)), std::string::npos);
  EXPECT_NE(raw.find(std::string("DICT:chr2\0" "777\0", 14)), std::string::npos);

  LinearIndex back{IndexOptions()};
  ASSERT_TRUE(back.load(data.c_str()));
  ASSERT_EQ(back.contigs().size(), 2u);
  EXPECT_EQ(back.contigs()[0].length, 248956422u);
  if (back.header().type == LinearIndex::kTypeLinear) {
    auto* ci = dynamic_cast<const LinearChrIndex*>(back.contigIndex("chr1"));
    ASSERT_TRUE(ci);
    // Sharded: not optimised; 3 bins, 4 offsets.
    EXPECT_EQ(ci->offsets, (std::vector<int64_t>{100, 100, 100, 150}));
    EXPECT_EQ(back.totalCount(), 1u);
  }
  // A clone keeps the loaded header; saving it again keeps other properties
  // and replaces the dictionary.
  std::unique_ptr<GenomeIndex> clone(back.clone());
  EXPECT_EQ(clone->contigs().size(), 2u);
}

TEST(LinearIndexFile, LoadErrors) {
  qv_test::ScopedTempDir d;
  std::string data = d.file("e.vcf");
  write_file(data, "0123456789");
  {
    LinearIndex idx(IndexOptions("vcf", false, false));
    ASSERT_TRUE(idx.save(data.c_str()));
  }
  std::string good = read_file(data + ".idx");
  // Each call replaces the ".idx" with the given bytes, expects the load to fail and returns the
  // text printed, so the exact message can be compared.
  auto load_msg = [&](const std::string& idxBytes) {
    write_file(data + ".idx", idxBytes);
    LinearIndex idx{IndexOptions()};
    bool ok = true;
    std::string msg = stderr_of([&] { ok = idx.load(data.c_str()); });
    EXPECT_FALSE(ok);
    return msg;
  };
  std::string p = data + ".idx";
  EXPECT_EQ(load_msg("XXXX" + good.substr(4)), "File " + p + " is not an index file\n");
  std::string type3 = good;
  // Byte 4 is the low byte of the type. An unknown type gets the same message as a wrong magic.
  type3[4] = 3;
  EXPECT_EQ(load_msg(type3), "File " + p + " is not an index file\n");
  // Ten bytes end in the middle of the version field, so the header itself is incomplete.
  EXPECT_EQ(load_msg(good.substr(0, 10)), "Failed to load header from index file " + p + ": file truncated\n");
  // The header is whole here and the cut hits what follows it, hence the message without the
  // header prefix.
  EXPECT_EQ(load_msg(good.substr(0, good.size() - 2)), p + ": file truncated\n");
  // The data grows from 10 to 11 bytes while the index stays valid in itself, which leaves the
  // size comparison as the reason for refusal.
  write_file(data, "0123456789A");
  EXPECT_EQ(load_msg(good), "File size mismatch in index header " + p + "\n");
  unlink(p.c_str());
  LinearIndex idx{IndexOptions()};
  std::string msg = stderr_of([&] { EXPECT_FALSE(idx.load(data.c_str())); });
  EXPECT_EQ(msg, "Failed to open index file " + p + ": No such file or directory\n");
}

TEST(LinearIndexFile, Version2DictionaryAndHostileCounts) {
  qv_test::ScopedTempDir d;
  std::string data = d.file("old.vcf");
  write_file(data, "abc");
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  // The size field of 3 matches the "abc" written above. This version keeps the contigs in a
  // separate list after the header properties, announced by the flag 0x8000.
  std::string head = "TIDX" + i32(1) + i32(2) + std::string("old.vcf\0", 8) + i64(3) + i64(int64_t(1) << 62) +
                     std::string("\0", 1) + i32(0x8000) + i32(2) + std::string("chrA\0", 5) + i32(10) +
                     std::string("chrB\0", 5) + i32(20);
  write_file(data + ".idx", head + i32(0));
  LinearIndex idx{IndexOptions()};
  ASSERT_TRUE(idx.load(data.c_str()));
  // The old header is converted while loading: the version becomes 3, the flag is cleared and each
  // contig turns into a "DICT:" property. Code after load() therefore has one form to handle.
  EXPECT_EQ(idx.header().version, 3);
  EXPECT_EQ(idx.header().flags, 0);
  ASSERT_EQ(idx.header().properties.size(), 2u);
  EXPECT_EQ(idx.header().properties[1], (std::pair<std::string, std::string>("DICT:chrB", "20")));
  EXPECT_EQ(idx.contigs().size(), 2u);

  // A linear record claiming 2^31-2 bins in a short file fails cleanly.
  std::string rec = std::string("chrA\0", 5) + i32(8000) + i32(0x7ffffffe) + i32(0) + i32(0) + i32(1) + i64(0);
  // The bin count comes from the file, so it has to be checked against the bytes present before it
  // is used to size the offsets.
  write_file(data + ".idx", head + i32(1) + rec);
  LinearIndex h{IndexOptions()};
  std::string msg = stderr_of([&] { EXPECT_FALSE(h.load(data.c_str())); });
  EXPECT_NE(msg.find("file truncated"), std::string::npos);
  // A zero bin width would divide by zero in queries.
  rec = std::string("chrA\0", 5) + i32(0) + i32(0) + i32(0) + i32(0) + i32(1) + i64(0);
  write_file(data + ".idx", head + i32(1) + rec);
  LinearIndex z{IndexOptions()};
  msg = stderr_of([&] { EXPECT_FALSE(z.load(data.c_str())); });
  EXPECT_NE(msg.find("invalid contig record"), std::string::npos);
  // Two records for one contig are refused.
  rec = std::string("chrA\0", 5) + i32(8000) + i32(0) + i32(0) + i32(0) + i32(1) + i64(0);
  write_file(data + ".idx", head + i32(2) + rec + rec);
  LinearIndex two{IndexOptions()};
  msg = stderr_of([&] { EXPECT_FALSE(two.load(data.c_str())); });
  EXPECT_NE(msg.find("indexed twice"), std::string::npos);
}

// --- tabix -----------------------------------------------------------------------

TEST(TabixIndex, Bins) {
  // Bin 4681 is the first of the 16 kb bins, numbered 4681 + (start >> 14). A feature goes into
  // the smallest bin that holds it whole.
  EXPECT_EQ(Tabix::binOf(100, 200), 4681u);
  // The range crosses the 16384 boundary, so it moves up to the 128 kb level: 585 + (16000 >> 17)
  // = 585.
  EXPECT_EQ(Tabix::binOf(16000, 17000), 585u);
  EXPECT_EQ(Tabix::binOf(0, 1), 4681u);
  EXPECT_EQ(Tabix::binOf(0, 1u << 29), 0u);
  // 2^26 >> 14 is 2^12 = 4096 windows past the first small bin.
  EXPECT_EQ(Tabix::binOf(1u << 26, (1u << 26) + 1), 4681u + (1u << 12));

  Tabix::Index ci;
  ci.begin(0);
  ci.add(100, 200, 10);
  ci.add(300, 400, 20);
  ASSERT_EQ(ci.bins.size(), 1u);
  // The second record starts at the byte where the first ended, so the chunk in the bin is
  // extended instead of a new one being added.
  EXPECT_EQ(ci.bins[4681], (Chunks{{0, 20}}));

  Tabix::Index w;
  w.begin(0);
  w.add(16000, 17000, 10);
  EXPECT_EQ(w.bins.count(585), 1u);
  // The linear table holds, per 16 kb window, the lowest offset of a record reaching into it. This
  // record touches windows 0 and 1 and starts at byte 0, so both entries are 0.
  EXPECT_EQ(w.linear, (std::vector<int64_t>{0, 0}));
  Chunks out;
  EXPECT_TRUE(w.query(16500, 16501, out));
  EXPECT_EQ(out, (Chunks{{0, 10}}));

  // No linear offsets: minimum offset 0. Chunks ending at or before the
  // minimum offset are dropped.
  Tabix::Index q;
  q.bins[4681] = {{0, 5}};
  out.clear();
  EXPECT_TRUE(q.query(0, 10, out));
  // With a minimum offset of 5 the chunk {0, 5} ends exactly there and holds nothing to read.
  q.linear = {5};
  out.clear();
  EXPECT_FALSE(q.query(0, 10, out));
}

TEST(TabixIndex, LongRecordInCoarseBin) {
  Tabix::Index ci;
  ci.begin(0);
  // The record fits no 16 kb or 128 kb bin and lands in bin 73, the first of the 1 Mb level. A
  // query has to look through the coarser levels as well as its own window.
  ci.add(1000, 900000, 10);  // spans many 16 kb windows
  ci.add(2000, 2001, 20);
  ci.add(600000, 600001, 30);
  Chunks out;
  ASSERT_TRUE(ci.query(500000, 500010, out));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().begin, 0);  // the long record's chunk
}

TEST(VcfExtent, RecordsAndLines) {
  struct Case {
    const char* line;
    int64_t begin, end;  // -1: the line is refused
  } cases[] = {
      {"c\t100\t.\tA\tG", 99, 100},
      {"c\t100\t.\tACGTA\tA\t.\t.\tDP=3", 99, 104},
      {"c\t100\t.\tN\t<DEL>\t.\t.\tSVTYPE=DEL;END=500000", 99, 500000},
      {"c\t100\t.\tN\t<DEL>\t.\t.\tEND=5000;X=1", 99, 5000},
      {"c\t100\t.\tACGTACGT\tA\t.\t.\tEND=102", 99, 107},  // END short of REF
      {"c\t100\t.\tA\tG\t.\t.\tXEND=900;END=.", 99, 100},  // neither is an END
      {"c\t0\t.\tN\t.[c:5[\t.\t.\t.", 0, 1},                // a telomere
      {"c\t0\t.\tNNN\tN\t.\t.\t.", 0, 3},
      {"c\t2147483647\t.\tA\tG", 2147483646, 2147483647},
      {"c\t2147483648\t.\tA\tG", -1, -1},
      {"c\t99999999999\t.\tA\tG", -1, -1},
      {"c\t-5\t.\tA\tG", -1, -1},
      {"c\tabc\t.\tA\tG", -1, -1},
      {"c\t12x\t.\tA\tG", -1, -1},
      {"c\t100\t.", -1, -1},
  };
  // POS is 1-based and the extent is 0-based and half-open: POS 100 with a five-base REF gives 99
  // to 104. An END value replaces the end only when it reaches beyond REF, so END=102 on eight
  // bases still gives 107.
  for (const Case& c : cases) {
    const char* chrom;
    size_t chromLength;
    int64_t b = -1, e = -1;
    bool ok = vcf_line_extent(c.line, std::strlen(c.line), &chrom, &chromLength, &b, &e);
    // A negative begin in the table marks a line that must be refused; its extent is not compared.
    EXPECT_EQ(ok, c.begin >= 0) << c.line;
    if (!ok) continue;
    EXPECT_EQ(b, c.begin) << c.line;
    EXPECT_EQ(e, c.end) << c.line;
  }
}

TEST(TabixIndex, ChunksClippedToLinearMinimum) {
  // Two long records share one coarse bin, so their chunk begins before the
  // first record that can reach the query window: the query starts there.
  Tabix::Index ci;
  ci.begin(0);
  // Both long records fit bin 585 and share the chunk {0, 20}. The query at 60000 lies in window
  // 3, which the first record, ending at 40000, does not reach; the lowest offset there is 10, and
  // the chunk is cut to {10, 20}.
  ci.add(100, 40000, 10);
  ci.add(30000, 70000, 20);
  ci.add(90000, 90001, 30);
  Chunks out;
  ASSERT_TRUE(ci.query(60000, 60001, out));
  EXPECT_EQ(out, (Chunks{{10, 20}}));
}

TEST(TabixIndex, MetadataBinRoundTrip) {
  qv_test::ScopedTempDir d;
  std::string data = d.file("m.vcf.gz");
  Tabix t(IndexOptions("vcf", true, false));
  auto* ci = t.newContigIndex("c1");
  // The start offset 7 is not zero so that it can be recognised in the metadata bin later.
  ci->begin(7);
  ci->add(5, 10, 100);
  ci->add(20000, 20001, 200);
  ci->add(20005, 20009, 300);
  ci->end();
  t.addContigIndex(ci);
  ASSERT_TRUE(t.save(data.c_str()));
  // After the name: 3 bins, the last the metadata bin with the contig's
  // first and last offsets and 3 mapped, 0 unmapped records.
  std::string raw = gunzip_file(data + ".tbi");
  // The bin count follows the 36-byte fixed part and the 3 bytes of "c1" with its terminator.
  // Start 5 goes to bin 4681 and the two starts near 20000 to bin 4682; the metadata bin makes 3.
  EXPECT_EQ(i32_at(raw, 39), 3);
  // The search pattern is bin number 37450 (0x924a) in little-endian order followed by a chunk
  // count of 2. The two chunks are really four 64-bit values, read below 8 bytes apart.
  size_t meta = raw.find(std::string("\x4a\x92\0\0\x02\0\0\0", 8));
  ASSERT_NE(meta, std::string::npos);
  EXPECT_EQ(i32_at(raw, meta + 8), 7);
  EXPECT_EQ(i32_at(raw, meta + 16), 300);
  EXPECT_EQ(i32_at(raw, meta + 24), 3);
  EXPECT_EQ(i32_at(raw, meta + 32), 0);

  // Loaded: the counts come from it, and it holds no data to query.
  Tabix back{IndexOptions()};
  ASSERT_TRUE(back.load(data.c_str()));
  EXPECT_EQ(back.totalCount(), 3u);
  const auto* loaded = static_cast<const Tabix::Index*>(back.contigIndex("c1"));
  ASSERT_NE(loaded, nullptr);
  // The metadata bin is taken out on loading, as its counts would otherwise be read as file
  // offsets by a query.
  EXPECT_EQ(loaded->bins.count(37450), 0u);
  Chunks out;
  ASSERT_TRUE(loaded->query(20000, 20010, out));
  // The first record ends at 100, where the chunk of the other two begins.
  EXPECT_EQ(out, (Chunks{{100, 300}}));
}

TEST(TabixIndex, MergeSmallBinsAndDropFront) {
  // BGZF offsets all in one compressed block: every bin moves up to bin 0.
  Tabix::Index ci;
  ci.begin(0);
  ci.add(100, 200, 10);
  ci.add(20000, 20100, 20);
  ci.add(5000000, 5000100, 30);
  // The starts fall into windows 0, 1 and 305, so three small bins exist before merging.
  EXPECT_EQ(ci.bins.size(), 3u);
  ci.mergeSmallBins(65536, true);
  ASSERT_EQ(ci.bins.size(), 1u);
  EXPECT_EQ(ci.bins.begin()->first, 0u);
  // The three chunks 0 to 10, 10 to 20 and 20 to 30 touch, so in the shared bin they become one.
  EXPECT_EQ(ci.bins[0], (Chunks{{0, 30}}));

  Tabix::Index d;
  d.begin(0);
  d.add(100, 200, 10);
  d.add(300, 400, 20);
  d.add(40000, 40001, 30);
  d.dropFront(1, 15);
  // The first two records share the chunk {0, 20}, and the new start of 15 cuts into it.
  EXPECT_EQ(d.bins[4681], (Chunks{{15, 20}}));
  EXPECT_EQ(d.beginOffset, 15);
  d.dropFront(1, 25);
  // The chunk ends at 20, before the new start of 25, so it is removed and not turned into a range
  // with its end before its begin.
  EXPECT_TRUE(d.bins[4681].empty());
}

// Saves an index with one contig and one record and returns the whole decompressed file. Tests
// below rely on its layout: 36 fixed bytes, "c1" with its terminator up to byte 39, then the bins.
std::string tbi_header_for(const std::string& dir, const std::string& name, const std::string& kind) {
  std::string data = dir + "/" + name;
  Tabix t(IndexOptions(kind, true, false));
  auto* ci = t.newContigIndex("c1");
  ci->begin(0);
  ci->add(5, 10, 100);
  ci->end();
  t.addContigIndex(ci);
  EXPECT_TRUE(t.save(data.c_str()));
  return gunzip_file(data + ".tbi");
}

TEST(TabixIndex, PresetsAndFile) {
  qv_test::ScopedTempDir d;
  struct Case {
    const char* name;
    const char* kind;
    int32_t format, seq, beg, end, meta;
  } cases[] = {
      {"calls.vcf.gz", "vcf", 2, 1, 2, 2, '#'},    {"calls.vcf.gz", "", 2, 1, 2, 2, '#'},
      {"regions.bed.gz", "", 0x10000, 1, 2, 3, '#'}, {"notes.txt.gz", "", 0, 0, 0, 0, 0},
      {"noext", "", 2, 1, 2, 2, '#'},               {"aln.SAM.gz", "", 1, 3, 4, 4, '@'},
      {"x.gff.gz", "GFF", 0, 1, 4, 5, '#'},
  };
  // A given kind decides first and otherwise the extension does, here without regard to case
  // (aln.SAM.gz). A name without an extension gets the VCF columns, while an unknown one such as
  // notes.txt gets zeros.
  for (const Case& c : cases) {
    std::string raw = tbi_header_for(d.file(""), c.name, c.kind);
    ASSERT_GE(raw.size(), 36u);
    EXPECT_EQ(raw.substr(0, 4), std::string("TBI\1", 4));
    EXPECT_EQ(i32_at(raw, 4), 1);
    EXPECT_EQ(i32_at(raw, 8), c.format) << c.name;
    EXPECT_EQ(i32_at(raw, 12), c.seq) << c.name;
    EXPECT_EQ(i32_at(raw, 16), c.beg) << c.name;
    EXPECT_EQ(i32_at(raw, 20), c.end) << c.name;
    EXPECT_EQ(i32_at(raw, 24), c.meta) << c.name;
    EXPECT_EQ(i32_at(raw, 32), 3) << c.name;  // "c1\0"
  }
}

TEST(TabixIndex, LoadVariantsAndErrors) {
  qv_test::ScopedTempDir d;
  std::string data = d.file("s.vcf.gz");
  std::string raw = tbi_header_for(d.file(""), "s.vcf.gz", "vcf");
  // The bytes are edited in plain form and compressed again, so the reader gets a valid BGZF
  // stream and fails on the content, not on the compression.
  auto write_tbi = [&](const std::string& bytes) {
    BGZFHandle h;
    ASSERT_EQ(h.open_file((data + ".tbi").c_str(), "w"), 0);
    h.write(bytes.data(), bytes.size());
    ASSERT_EQ(h.close(), 0);
  };
  auto load = [&](std::string* msg) {
    Tabix t{IndexOptions()};
    bool ok = true;
    *msg = stderr_of([&] { ok = t.load(data.c_str()); });
    return ok;
  };
  std::string msg;
  // Without the trailer: fine.
  write_tbi(raw.substr(0, raw.size() - 8));
  EXPECT_TRUE(load(&msg)) << msg;
  std::string p = data + ".tbi";
  // Name block length that does not match the names.
  std::string bad = raw;
  // The names take 3 bytes, so a declared length of 5 runs into the bin data.
  bad[32] = 5;
  write_tbi(bad);
  EXPECT_FALSE(load(&msg));
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(msg.rfind("Failed to load indices from tabix file " + p + ": ", 0), 0u) << msg;
  // A name holding the byte 0xFF.
  bad = raw;
  bad[36] = '\xff';
  write_tbi(bad);
  EXPECT_FALSE(load(&msg));
  EXPECT_EQ(msg.rfind("Failed to load indices from tabix file " + p + ": ", 0), 0u) << msg;
  // One sequence named twice.
  bad = raw.substr(0, 36) + std::string("c1\0c1\0", 6) + raw.substr(39);
  bad[4] = 2;
  bad[32] = 6;
  write_tbi(bad);
  EXPECT_FALSE(load(&msg));
  EXPECT_NE(msg.find("sequence named twice"), std::string::npos) << msg;
  // A negative bin count.
  bad = raw;
  // Bytes 39 to 42 are the contig's bin count; all bits set make it -1.
  bad[39] = bad[40] = bad[41] = bad[42] = '\xff';
  write_tbi(bad);
  EXPECT_FALSE(load(&msg));
  EXPECT_NE(msg.find("negative bin count"), std::string::npos) << msg;
  // Truncated inside the bins.
  write_tbi(raw.substr(0, 50));
  EXPECT_FALSE(load(&msg));
  EXPECT_EQ(msg, "Failed to load indices from tabix file " + p + ": file truncated\n");
  write_tbi(raw.substr(0, 6));
  EXPECT_FALSE(load(&msg));
  EXPECT_EQ(msg, "Failed to load header from tabix file " + p + ": file truncated\n");
}

TEST(TabixIndex, SaveFailureLeavesNoFile) {
  qv_test::ScopedTempDir d;
  // The parent directory does not exist, so creating the file fails. save() reports this by
  // returning false and printing a message, not by throwing.
  std::string data = d.file("missing_dir/x.vcf.gz");
  Tabix t(IndexOptions("vcf", false, false));
  std::string msg = stderr_of([&] { EXPECT_FALSE(t.save(data.c_str())); });
  EXPECT_EQ(msg.rfind("Failed to create tabix file " + data + ".tbi: ", 0), 0u) << msg;
}

}  // namespace

namespace {

// Group byte sizes are stored in 32 bits: a group closes before it outgrows them.
TEST(IntervalTreeChrIndex, HugeGroupClosesEarly) {
  IntervalTreeChrIndex ci;
  ci.begin(0);
  ci.add(10, 20, 100);
  // The second record ends at 3 * 2^30 = 3221225472, beyond the signed 32-bit limit of 2147483647.
  // The first group therefore closes after one record and 100 bytes, long before it has 600.
  ci.add(30, 40, int64_t(3) << 30);
  ci.end();
  ASSERT_EQ(ci.intervals().size(), 2u);
  EXPECT_EQ(ci.intervals()[0].endOffset, 100);
  EXPECT_EQ(ci.intervals()[1].beginOffset, 100);
}

}  // namespace

namespace {

// The record type is read from the environment once per process.
TEST(LinearIndexFile, IndexTypeReadOnce) {
  LinearIndex first{IndexOptions()};
  int32_t type = first.header().type;
  // The variable is set to the type not in use, so a second read of the environment would show up
  // as a changed header type.
  setenv("VCF_INDEX_TYPE", type == 1 ? "2" : "1", 1);
  LinearIndex second{IndexOptions()};
  EXPECT_EQ(second.header().type, type);
  unsetenv("VCF_INDEX_TYPE");
}

}  // namespace

namespace {

// A clone of a loaded index carries its header: saving it keeps the other
// properties and writes a fresh dictionary after them.
TEST(LinearIndexFile, CloneKeepsLoadedProperties) {
  qv_test::ScopedTempDir d;
  std::string in = d.file("in.vcf"), outData = d.file("out.vcf");
  write_file(in, "abcd");
  // The output has 6 bytes and the input 4. Loading the saved copy works only if save() writes the
  // new size, since a mismatch is refused.
  write_file(outData, "abcdef");
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  // The header carries one free property, FOO, and one dictionary entry. The record for "old" has
  // a single bin of width 16000 with the offsets 0 and 4.
  std::string file = "TIDX" + i32(1) + i32(3) + std::string("in.vcf\0", 7) + i64(4) + i64(int64_t(1) << 62) +
                     std::string("\0", 1) + i32(0) + i32(2) + std::string("FOO\0bar\0", 8) +
                     std::string("DICT:old\0" "5\0", 11) + i32(1) + std::string("old\0", 4) + i32(16000) +
                     i32(1) + i32(0) + i32(0) + i32(1) + i64(0) + i64(4);
  write_file(in + ".idx", file);
  LinearIndex loaded{IndexOptions()};
  ASSERT_TRUE(loaded.load(in.c_str()));
  std::unique_ptr<GenomeIndex> clone(loaded.clone());
  auto* lc = dynamic_cast<LinearIndex*>(clone.get());
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->binWidth(), 16000);  // the loaded record's width
  ASSERT_TRUE(clone->save(outData.c_str()));
  LinearIndex back{IndexOptions()};
  ASSERT_TRUE(back.load(outData.c_str()));
  const auto& props = back.header().properties;
  // Two properties, not three: the loaded dictionary entry is replaced by the fresh one and not
  // kept beside it.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], (std::pair<std::string, std::string>("FOO", "bar")));
  EXPECT_EQ(props[1], (std::pair<std::string, std::string>("DICT:old", "5")));
}

}  // namespace
