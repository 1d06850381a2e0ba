// The sharded writers below the traversal: the block-joining table, the GVCF
// joins at shard borders, the head trim of a shard, format and failure paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "output/cleanup_registry.h"
#include "base/thread_coop.h"
#include "readdata/vcf/gq_block.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"
#include "test_tmp.h"

namespace {

// Checks how blocks and records from neighbouring shards join into one VCF or GVCF output, and
// what stays on disk when writing fails. The merge tests pass hand-made blocks to mergeGQBlock.
// Most writer tests let a clone write a temp file and fill a Result, which the owning writer then
// appends in genome order; the text and index are read back afterwards. Block bounds are 0-based
// and half-open, while positions in the text are 1-based. A block whose begin lies above its end
// marks a record: begin 12, end 10 stands for [10, 12) and has no per-base data.
GQBlock block(int32_t low, int32_t high, uint32_t begin, uint32_t end, std::vector<int32_t> pl = {0, 10, 20}) {
  GQBlock b;
  b.gqLow = low;
  b.gqHigh = high;
  b.begin = begin;
  b.end = end;
  if (begin < end) {
    b.gq.assign(end - begin, low < 0 ? 0 : low);
    b.dp.assign(end - begin, 10);
    b.bases.assign(end - begin, 'A');
    b.minPL = pl;
  }
  return b;
}

// Returns the bytes as they lie on disk, so a .gz file stays compressed and can be compared byte
// for byte. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drops header and blank lines, so the tests count and index only blocks and records.
std::vector<std::string> dataLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

struct Span {
  uint32_t b1, e1, b2, e2;
};

// After the call b1 holds what is finished and b2 what stays pending. When the two join or change
// places, b1 is left empty at the position reached: [0, 10) and [8, 15) in one band give b1 {15,
// 15} and b2 {0, 15}. In different bands the overlap stays with b1, so b2 shrinks to [10, 15). A
// record [6, 9) inside [0, 10) cuts b1 to [0, 6).
TEST(MergeGQBlock, Table) {
  struct Case {
    const char* what;
    GQBlock b1, b2;
    Span want;  // bounds after the call
  } cases[] = {
      {"b2 before b1: hand over", block(20, 60, 10, 20), block(20, 60, 0, 5), {5, 5, 10, 20}},
      {"b2 ends inside b1: cut and hand over", block(20, 60, 10, 20), block(0, 5, 12, 15), {15, 15, 10, 15}},
      {"gap", block(20, 60, 0, 10), block(20, 60, 12, 15), {0, 10, 12, 15}},
      {"same band: joined, stays open", block(20, 60, 0, 10), block(20, 60, 8, 15), {15, 15, 0, 15}},
      {"other band: b2 trimmed", block(20, 60, 0, 10), block(5, 20, 8, 15), {0, 10, 10, 15}},
      {"inverted b1, b2 under the record", block(-1, -1, 12, 10), block(20, 60, 10, 12), {12, 12, 12, 10}},
      {"inverted b1, b2 beyond", block(-1, -1, 12, 10), block(20, 60, 13, 20), {12, 10, 13, 20}},
      {"inverted b1, b2 reaching past", block(-1, -1, 12, 10), block(20, 60, 10, 20), {12, 10, 12, 20}},
      {"record inside b1 cuts it", block(20, 60, 0, 10), block(-1, -1, 9, 6), {0, 6, 9, 6}},
      {"record beyond b1", block(20, 60, 0, 10), block(-1, -1, 14, 12), {0, 10, 14, 12}},
      {"record before b1", block(20, 60, 5, 10), block(-1, -1, 4, 2), {2, 2, 5, 10}},
  };
  for (auto& c : cases) {
    // The merge changes both arguments, so it works on copies and the table entry stays as
    // written.
    GQBlock b1 = c.b1, b2 = c.b2;
    mergeGQBlock(b1, b2);
    EXPECT_EQ(b1.begin, c.want.b1) << c.what;
    EXPECT_EQ(b1.end, c.want.e1) << c.what;
    EXPECT_EQ(b2.begin, c.want.b2) << c.what;
    EXPECT_EQ(b2.end, c.want.e2) << c.what;
    // Trimming or joining must resize the per-base vectors along with the bounds. Empty and
    // inverted blocks are skipped, because end - begin is unsigned and would wrap for them.
    for (const GQBlock* b : {&b1, &b2}) {
      if (b->begin < b->end) {
        EXPECT_EQ(b->gq.size(), b->end - b->begin) << c.what;
        EXPECT_EQ(b->bases.size(), b->end - b->begin) << c.what;
      }
    }
  }
}

// Each PL of the joined block is the smaller of the two at that index: 30 and 25 give 25, 60 and
// 70 give 60. The per-base values are concatenated, 10 + 10 = 20.
TEST(MergeGQBlock, JoinTakesElementwiseMinimum) {
  GQBlock b1 = block(20, 60, 0, 10, {0, 30, 60}), b2 = block(20, 60, 10, 20, {1, 25, 70});
  mergeGQBlock(b1, b2);
  EXPECT_EQ(b2.minPL, (std::vector<int32_t>{0, 25, 60}));
  EXPECT_EQ(b2.gq.size(), 20u);
  // Three PLs against two have no elementwise minimum, so a join of the same band must throw and
  // not cut the longer list.
  GQBlock h1 = block(20, 60, 0, 10, {0, 30, 60}), h2 = block(20, 60, 10, 20, {0, 1});
  EXPECT_THROW(mergeGQBlock(h1, h2), std::runtime_error);
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // makeTempDir returns an empty path on failure. The fatal assertion keeps the test body from
    // running, which would otherwise build its paths directly below the root folder.
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }

  // One shard through a clone: `lines` with their extents, blocks F and L.
  struct Line {
    // The 0-based, half-open extent given to the index. It is not parsed from the text, so the
    // caller must keep the two in step: {30, 31} belongs to a line with position 31.
    uint32_t begin, end;
    std::string text;
  };
  // The caller keeps the returned Result and hands it to addTempFile together with the same path.
  // The temp file is closed by then, so it is complete when the owner reads it.
  std::unique_ptr<GVCFWriter::Result> shard(VCFWriter& owner, const std::string& tmp, const char* contig,
                                            const std::vector<Line>& lines, GQBlock first, GQBlock last) {
    std::unique_ptr<VCFWriter> c(owner.clone());
    c->open(tmp);
    c->beginContig(contig);
    for (const Line& l : lines) {
      // The entry must exist before the line is written and end after it, so its scope is one pass
      // of the loop.
      VCFWriter::IndexEntry e(c.get(), l.begin, l.end);
      c->output()->puts(l.text.c_str());
    }
    auto r = std::make_unique<GVCFWriter::Result>();
    // The border blocks are set by hand before endContig, which receives the Result while the
    // contig is still open in the clone.
    r->first = std::move(first);
    r->last = std::move(last);
    c->endContig(r.get());
    c->close();
    return r;
  }

  // A fixture member outlives the locals of the test body, so the writers are destroyed before the
  // folder is removed.
  qv_test::ScopedTempDir scratch_;
  std::string dir_;
};

// Neither shard has text lines; the output comes from the border blocks alone. Three blocks of one
// band, [0, 10), [10, 20) and [20, 30), become a single line from position 1 to END=30 with the
// minimum 0,25,50. The block [30, 40) has another band and starts a new line at 31.
TEST_F(WriterTest, SameBandBlockSpansTheBorderWithMinimumPL) {
  const std::string out = dir_ + "/o.vcf";
  GVCFWriter w("W");
  w.open(out);
  VCFHeader h;
  h.addSample("samples");
  w.writeHeader(h);
  auto r1 = shard(w, dir_ + "/t1.vcf", "chr1", {}, block(20, 60, 0, 10, {0, 30, 60}),
                  block(20, 60, 10, 20, {0, 25, 70}));
  w.addTempFile(r1.get(), dir_ + "/t1.vcf");
  auto r2 = shard(w, dir_ + "/t2.vcf", "chr1", {}, block(20, 60, 20, 30, {0, 40, 50}),
                  block(60, 99, 30, 40));
  w.addTempFile(r2.get(), dir_ + "/t2.vcf");
  // The last block is still pending until here, so the output must be closed before it is read.
  w.close();
  auto lines = dataLines(slurp(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("chr1\t1\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("END=30"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(":0,25,50"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("chr1\t31\t"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("END=40"), std::string::npos) << lines[1];
}

TEST_F(WriterTest, PendingBlockIsCutAtTheNextShardsFirstRecord) {
  const std::string out = dir_ + "/o.vcf";
  GVCFWriter w("W");
  w.open(out);
  VCFHeader h;
  w.writeHeader(h);
  // The shard leaves [0, 50) pending as its last block; nothing of it is in the temp file.
  auto r1 = shard(w, dir_ + "/t1.vcf", "chr1", {}, block(-1, -1, 0, 0), block(20, 60, 0, 50));
  w.addTempFile(r1.get(), dir_ + "/t1.vcf");
  // The next shard starts with a record at 0-based 30, inside the pending block.
  auto r2 = shard(w, dir_ + "/t2.vcf", "chr1", {{30, 31, "chr1\t31\t.\tA\tC\t50\t.\t.\n"}},
                  block(-1, -1, 30, 30), block(-1, -1, 31, 30));
  w.addTempFile(r2.get(), dir_ + "/t2.vcf");
  w.close();
  auto lines = dataLines(slurp(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("chr1\t1\t"), std::string::npos);
  // The tab after END=30 keeps a longer number such as END=300 from matching.
  EXPECT_NE(lines[0].find("END=30\t"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "chr1\t31\t.\tA\tC\t50\t.\t.");
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), IndexOptions()));
  ASSERT_TRUE(idx->load(out.c_str()));
  // One entry for the cut block and one for the record: the block line written at the border must
  // be indexed too.
  EXPECT_EQ(idx->totalCount(), 2u);
}

TEST_F(WriterTest, RecordsAlreadyCoveredAreDroppedAndNotIndexed) {
  const std::string out = dir_ + "/o.vcf";
  GVCFWriter w("W");
  w.open(out);
  VCFHeader h;
  w.writeHeader(h);
  // Shard 1 ends with a record over [35, 40): the pending block is inverted.
  auto r1 = shard(w, dir_ + "/t1.vcf", "chr1", {{35, 40, "chr1\t36\t.\tAAAAA\tC\t50\t.\t.\n"}},
                  block(-1, -1, 35, 35), block(-1, -1, 40, 35));
  w.addTempFile(r1.get(), dir_ + "/t1.vcf");
  // The record at [33, 34) lies before 40, where shard 1's last record ends, so it is dropped. The
  // one at [45, 46) starts beyond that and is kept.
  auto r2 = shard(w, dir_ + "/t2.vcf", "chr1",
                  {{33, 34, "chr1\t34\t.\tA\tG\t50\t.\t.\n"}, {45, 46, "chr1\t46\t.\tA\tT\t50\t.\t.\n"}},
                  block(-1, -1, 33, 33), block(-1, -1, 46, 45));
  w.addTempFile(r2.get(), dir_ + "/t2.vcf");
  w.close();
  auto lines = dataLines(slurp(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 8), "chr1\t36\t");
  EXPECT_EQ(lines[1].substr(0, 8), "chr1\t46\t");
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), IndexOptions()));
  ASSERT_TRUE(idx->load(out.c_str()));
  // A dropped line must leave the index as well; three entries here would mean that the text and
  // the index disagree.
  EXPECT_EQ(idx->totalCount(), 2u);
}

// A region called by two shards: the first shard's calls end at 0-based
// 150 (its last record at 120), the second calls the stretch again and
// writes a record at 130. Appended in one process or as partial files merged
// later, the stretch keeps the first shard's calls only.
TEST_F(WriterTest, HeadRecordsBeforeTheBoundAreDropped) {
  // Builds both shards anew for each way of joining them. The number n keeps the temp names of the
  // two rounds apart.
  auto shards = [&](VCFWriter& w, int n) {
    auto r1 = shard(w, dir_ + "/t" + std::to_string(n) + "a.vcf", "chr1",
                    {{100, 101, "chr1\t101\t.\tA\tC\t50\t.\t.\n"}, {120, 121, "chr1\t121\t.\tA\tG\t50\t.\t.\n"}},
                    block(-1, -1, 100, 100), block(-1, -1, 121, 120));
    // The last record ends at 121, so the pending block alone would let the record at 130 through.
    // The bound of 150 is what drops it, while 160 lies past it and stays. It must be set before
    // the Result is appended.
    r1->bound = 150;
    auto r2 = shard(w, dir_ + "/t" + std::to_string(n) + "b.vcf", "chr1",
                    {{130, 131, "chr1\t131\t.\tA\tG\t50\t.\t.\n"}, {160, 161, "chr1\t161\t.\tA\tT\t50\t.\t.\n"}},
                    block(-1, -1, 130, 130), block(-1, -1, 161, 160));
    return std::make_pair(std::move(r1), std::move(r2));
  };
  // Both ways of joining must give the same three records and index count. A failed ASSERT leaves
  // only this lambda, not the test.
  auto check = [&](const std::string& out) {
    auto lines = dataLines(slurp(out));
    ASSERT_EQ(lines.size(), 3u) << slurp(out);
    EXPECT_EQ(lines[0].substr(0, 9), "chr1\t101\t");
    EXPECT_EQ(lines[1].substr(0, 9), "chr1\t121\t");
    EXPECT_EQ(lines[2].substr(0, 9), "chr1\t161\t");
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), IndexOptions()));
    ASSERT_TRUE(idx->load(out.c_str()));
    EXPECT_EQ(idx->totalCount(), 3u);
  };
  VCFHeader h;
  {
    const std::string out = dir_ + "/one.vcf";
    GVCFWriter w("W");
    w.open(out);
    w.writeHeader(h);
    auto [r1, r2] = shards(w, 1);
    w.addTempFile(r1.get(), dir_ + "/t1a.vcf");
    w.addTempFile(r2.get(), dir_ + "/t1b.vcf");
    w.close();
    check(out);
  }
  // The same shards in two partial outputs: the bound rides on the first
  // file's trailing block line.
  const IndexOptions partial("vcf", true, false);
  // Each shard goes to a writer of its own, so the second one never sees r1 and its bound. Only
  // the text of p1.vcf can carry it to the merge.
  GVCFWriter p1("W", partial), p2("W", partial);
  p1.open(dir_ + "/p1.vcf");
  p1.writeHeader(h);
  p2.open(dir_ + "/p2.vcf");
  p2.writeHeader(h);
  auto [r1, r2] = shards(p1, 2);
  p1.addTempFile(r1.get(), dir_ + "/t2a.vcf");
  p1.close();
  p2.addTempFile(r2.get(), dir_ + "/t2b.vcf");
  p2.close();
  EXPECT_NE(slurp(dir_ + "/p1.vcf").find("\tB150\n"), std::string::npos) << slurp(dir_ + "/p1.vcf");
  const std::string out = dir_ + "/merged.vcf";
  GVCFWriter m("W", IndexOptions("", false, false));
  m.open(out);
  // The order matters: the bound stands at the end of p1.vcf and has to be known before the head
  // of p2.vcf is read.
  m.merge(dir_ + "/p1.vcf");
  m.merge(dir_ + "/p2.vcf");
  m.close();
  check(out);
}

TEST_F(WriterTest, BgzfOutputRejectsPlainTempFile) {
  const std::string out = dir_ + "/o.vcf.gz";
  const std::string tmp = dir_ + "/plain.vcf";
  {
    std::ofstream f(tmp);
    f << "chr1\t5\t.\tA\tC\t50\t.\t.\n";
  }
  VCFWriter w("W");
  w.open(out);
  VCFWriter::Result r;
  // No clone wrote this temp file, so its contig index is made by hand. The entry [4, 5) matches
  // the text position 5.
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(tmp.c_str(), IndexOptions("vcf", false, false)));
  r.contigIndex = idx->newContigIndex("chr1");
  r.contigIndex->begin(0);
  r.contigIndex->add(4, 5, 25);
  r.contigIndex->end();
  try {
    w.addTempFile(&r, tmp);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Compares the whole message, including the newline at its end.
    EXPECT_STREQ(e.what(), "Error: W: Incompatible temp file format\n");
  }
}

TEST_F(WriterTest, UnclosedWriterLeavesNoOutput) {
  const std::string out = dir_ + "/o.vcf.gz";
  {
    VCFWriter w("W");
    w.open(out);
    VCFHeader h;
    w.writeHeader(h);
    // Shows that the file exists while the writer is open, so its absence below proves a removal
    // and not that it was never made.
    ASSERT_EQ(access(out.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
}

TEST_F(WriterTest, FailedRunRemovesOutputsAndUnappendedParts) {
  const std::string out = dir_ + "/o.vcf.gz", appended = dir_ + "/t1.vcf.gz", pending = dir_ + "/t2.vcf.gz";
  // The writer stays alive until the test ends, past the checks, so the files missing there were
  // removed by remove_all and not by its destructor.
  auto w = std::make_unique<VCFWriter>("W");
  w->open(out);
  auto r1 = shard(*w, appended, "chr1", {{0, 1, "chr1\t1\t.\tA\tC\t.\t.\t.\n"}}, GQBlock(), GQBlock());
  w->addTempFile(r1.get(), appended);
  // This part is closed but never appended, so it still counts as a leftover of the run.
  auto r2 = shard(*w, pending, "chr1", {{5, 6, "chr1\t6\t.\tA\tC\t.\t.\t.\n"}}, GQBlock(), GQBlock());
  // A run that ends at once: no destructor runs.
  cleanup::remove_all();
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_NE(access(pending.c_str(), F_OK), 0);
  EXPECT_EQ(access(appended.c_str(), F_OK), 0) << "an appended part is its caller's";
}

TEST_F(WriterTest, OpenFailureNamesWriterAndPath) {
  VCFWriter w("W");
  try {
    // The folder is never created, which makes the open fail with the system's reason for a
    // missing path.
    w.open(dir_ + "/missing/o.vcf");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The known line first, then the system's reason.
    EXPECT_EQ(std::string(e.what()), "Error: W: Failed to open output file " + dir_ + "/missing/o.vcf\n" + dir_ +
                                         "/missing/o.vcf: No such file or directory\n");
  }
}

// Blocks compressed on a pool land in order, so a pooled output and its
// index must equal the inline writer's byte for byte: positions taken while
// blocks are in flight (records, contig starts, a part appended between
// directly written contigs, lines that end exactly on a block border).
TEST_F(WriterTest, PooledOutputAndIndexEqualInline) {
  // Writes the same content with or without a pool; a null pool gives the inline reference. The
  // writer is closed and destroyed before the lambda returns, so it no longer needs the pool when
  // the caller joins it.
  auto write = [&](thread_coop* pool, const std::string& out) {
    VCFWriter w("W", IndexOptions("vcf", false, false));
    w.setThreads(pool);
    w.open(out);
    VCFHeader h;
    w.writeHeader(h);
    auto records = [&](VCFWriter& to, const char* contig, int n) {
      for (int i = 0; i < n; ++i) {
        // Lengths cycle so that some lines end on a block's last byte.
        std::string text = std::string(contig) + "\t" + std::to_string(i * 10 + 1) + "\t.\tA\tC\t.\t.\t" +
                           std::string(size_t(20 + i % 97), 'x') + "\n";
        // Extents cycle through lengths of one to three: i = 5 gives [50, 53) for the text
        // position 51.
        VCFWriter::IndexEntry e(&to, uint32_t(i * 10), uint32_t(i * 10 + 1 + i % 3));
        ASSERT_GE(to.output()->puts(text.c_str()), 0);
      }
    };
    w.beginContig("chr1");
    records(w, "chr1", 12000);
    // Files chr1 before the part is appended, so the part's index positions depend on where the
    // directly written data ends.
    w.fileContig();
    {
      std::unique_ptr<VCFWriter> c(w.clone());
      const std::string part = out + ".part";
      c->open(part);
      c->beginContig("chr2");
      records(*c, "chr2", 5000);
      VCFWriter::Result r;
      c->endContig(&r);
      // The part must be complete on disk before addTempFile reads it.
      c->close();
      w.addTempFile(&r, part);
      ::unlink(part.c_str());
    }
    w.addResult(nullptr, nullptr);
    w.beginContig("chr3");
    records(w, "chr3", 9000);
    w.fileContig();
    w.close();
  };
  thread_coop pool;
  for (int i = 0; i < 3; i++) pool.add_thread([] {});
  write(nullptr, dir_ + "/inline.vcf.gz");
  write(&pool, dir_ + "/pooled.vcf.gz");
  pool.join();
  const std::string a = slurp(dir_ + "/inline.vcf.gz"), b = slurp(dir_ + "/pooled.vcf.gz");
  size_t blocks = 0;
  // Counts BGZF blocks by the gzip header bytes that start each one. Compressed data could hold
  // the same bytes by chance, so the count is only a rough check that there is enough work.
  for (size_t at = a.find("\x1f\x8b\x08\x04"); at != std::string::npos; at = a.find("\x1f\x8b\x08\x04", at + 1)) ++blocks;
  ASSERT_GT(blocks, 20u) << "too few blocks to keep the pool busy";
  // A plain truth test, because EXPECT_EQ would print both binary files when they differ.
  EXPECT_TRUE(a == b) << "outputs differ";
  EXPECT_TRUE(slurp(dir_ + "/inline.vcf.gz.tbi") == slurp(dir_ + "/pooled.vcf.gz.tbi")) << "indexes differ";
}

// A record out of order while its block is still in flight is refused all
// the same, by the writer's next index call.
TEST_F(WriterTest, PooledRecordOutOfOrderIsRefused) {
  // The pool is declared outside the writer's scope and joined after it, so it is still there when
  // the unclosed writer is destroyed.
  thread_coop pool;
  pool.add_thread([] {});
  {
    VCFWriter w("W", IndexOptions("vcf", false, false));
    w.setThreads(&pool);
    w.open(dir_ + "/o.vcf.gz");
    w.beginContig("chr1");
    EXPECT_THROW(
        {
          for (uint32_t pos : {100u, 50u}) {
            VCFWriter::IndexEntry e(&w, pos, pos + 1);
            w.output()->puts("chr1\t1\t.\tA\tC\t.\t.\t.\n");
          }
          w.fileContig();
        },
        std::logic_error);
  }
  pool.join();
  // The exception left the writer unclosed, so its output must be gone once its scope ends.
  EXPECT_NE(access((dir_ + "/o.vcf.gz").c_str(), F_OK), 0);
}

}  // namespace
