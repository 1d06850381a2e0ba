// BAM writers, the BAI builder and the output header builder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_index_builder.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/merged_header.h"
#include "readdata/bam/sam_header_builder.h"
#include "test_tmp.h"

namespace {

// Releases a header in two steps: destroy frees what it points to, then free releases the struct.
// Both are needed for headers from dup and build.
struct HeaderDeleter {
  void operator()(BamHeader* h) const {
    BamHeader::destroy(h);
    free(h);
  }
};
using HeaderPtr = std::unique_ptr<BamHeader, HeaderDeleter>;

// Frees a record's data block before the record that points to it. The null check lets loadBam
// call it directly when a read left no record behind.
struct RecordDeleter {
  void operator()(BamRecord* r) const {
    if (r) free(r->data);
    free(r);
  }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

std::string readFile(const std::string& p) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened comes back as an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted.
std::vector<std::string> listDir(const qv_test::ScopedTempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to allow comparison with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// All records of a BAM file, with its header.
HeaderPtr loadBam(const std::string& path, std::vector<RecordPtr>& out) {
  BAMImpl h(path);
  h.openFile("r");
  // The handle keeps its own header, so the caller gets a copy that outlives it.
  HeaderPtr header(BamHeader::dup(h.getHeader()));
  for (;;) {
    // Starting from null each time makes the reader allocate a new record, which the vector can
    // then own. Reusing the pointer would let the next read overwrite a record already stored.
    BamRecord* r = nullptr;
    // End of file and a read error both stop the loop. A record allocated by the last,
    // unsuccessful call is freed here because nobody else holds it.
    if (h.readRecord(&r) <= 0) {
      RecordDeleter()(r);
      break;
    }
    out.emplace_back(r);
  }
  h.close();
  return header;
}

std::string testBam() {
  const char* td = getenv("QV_TESTDATA");
  // An unset variable and an unreadable file both give an empty path, which the caller turns into
  // a test failure.
  if (!td) return "";
  std::string p = std::string(td) + "/reads.bam";
  return access(p.c_str(), R_OK) == 0 ? p : "";
}

// Writes `records` as parts of at most `partSize` records of one contig each
// (as the walkers do), compressing on `pool` when given, and merges them.
void writeParallel(const std::string& out, BamHeader* header, const std::vector<RecordPtr>& records,
                   size_t partSize, thread_coop* pool, const std::string& dir) {
  std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(out, nullptr, {}, "bam"));
  pw->open(header);
  // One part writer serves all parts and is opened again for each, while the parallel writer keeps
  // the final output open the whole time.
  std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, {}, "BAM"));
  size_t i = 0;
  int part = 0;
  while (i < records.size()) {
    std::string pp = dir + "/part" + std::to_string(part++);
    // The last two arguments ask for no header and for index data: a part holds only records, and
    // its index entries are handed to the merge in memory.
    w->open(pp.c_str(), header, 0, 1);
    if (pool) w->setThreads(pool);
    int32_t tid = records[i]->tid;
    // A part ends at partSize records or where the reference changes, whichever comes first. With
    // 7000 as the size, 7500 reads on one contig become parts of 7000 and 500.
    for (size_t n = 0; n < partSize && i < records.size() && records[i]->tid == tid; n++, i++)
      w->write(records[i].get());
    w->close();
    // merge takes over the result, so nothing here deletes it. The writer's data pointer is
    // cleared after the handover, as the index data must not have two owners when the writer is
    // opened again or destroyed.
    auto* r = new ParallelReadWriter::Result();
    r->path = w->outputPath;
    r->data = w->data;
    w->data = nullptr;
    pw->merge(r);
  }
  pw->close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Output header

TEST(SamHeaderBuilder, EmptyMergedHeader) {
  MergedHeader mh;
  SamHeaderBuilder b(&mh);
  HeaderPtr h(b.build());
  EXPECT_EQ(0, h->targetCount);
  // Even with nothing to merge, the header gets its @HD line.
  EXPECT_EQ("@HD\tVN:1.5\tSO:coordinate\n", std::string(h->text, h->textLen));
}

TEST(SamHeaderBuilder, LineOrderAndSqFields) {
  MergedHeader mh;
  mh.contigs = {{"c1", 0, 100}, {"c2", 0, 200}};
  // Only c1 has attributes from an input header. SN and LN come first in the output and the rest
  // follow by key, so AS goes before M5 although it was added later. c2 is written from its name
  // and length alone.
  mh.sqLines["c1"].attrs = {{"SN", "c1"}, {"LN", "100"}, {"M5", "abc"}, {"AS", "x"}};
  mh.rgLines = {"@RG\tID:r1\tSM:s"};
  mh.pgLines = {"@PG\tID:bwa"};  // never copied
  mh.coLines = {"@CO\thello"};
  mh.otherLines = {"@XX\tk:v"};
  SamHeaderBuilder b(&mh);
  // An empty last argument means no program name, so the expected @PG line has no PN field.
  b.addPG("quorvane-X", "drv --algo X out.bam", "");
  HeaderPtr h(b.build());
  ASSERT_EQ(2, h->targetCount);
  EXPECT_STREQ("c2", h->targetNames[1]);
  EXPECT_EQ(200u, h->targetLengths[1]);
  EXPECT_EQ(
      "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c1\tLN:100\tAS:x\tM5:abc\n@SQ\tSN:c2\tLN:200\n"
      "@RG\tID:r1\tSM:s\n@PG\tID:quorvane-X\tVN:quorvane-genomics-201711.01\tCL:drv --algo X out.bam\n"
      "@CO\thello\n@XX\tk:v\n",
      std::string(h->text, h->textLen));
}

TEST(SamHeaderBuilder, ProgramLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string expect;
  };
  const Case cases[] = {
      // A single line is kept as made, with PN when given and an empty CL.
      {{"@PG\tID:A\tPN:p\tVN:v\tCL:"}, "@PG\tID:A\tPN:p\tVN:v\tCL:\n"},
      // A lone line without ID is written unchanged.
      {{"@PG\tPN:p"}, "@PG\tPN:p\n"},
      // Two or more: ID first, then the keys in byte order.
      {{"@PG\tID:A\tPN:p\tVN:v\tCL:c", "@PG\tID:B\tVN:w\tCL:d:e"},
       "@PG\tID:A\tCL:c\tPN:p\tVN:v\n@PG\tID:B\tCL:d:e\tVN:w\n"},
      {{"@PG\tID:A", "@PG\tID:B", "@PG\tID:A"}, "@PG\tID:A\n@PG\tID:A-1\n@PG\tID:B\n"},
      {{"@PG\tID:A", "@PG\tID:A", "@PG\tID:A-1"}, "@PG\tID:A\n@PG\tID:A-1-1\n@PG\tID:A-1\n"},
      {{"@PG\tID:A", "@PG\tPN:noid"}, "@PG\tID:A\n"},
  };
  // Lines are ordered by the ID they came with, and a repeat gets the suffix "-1". For A, A, A-1
  // that name is already in use, so the second A becomes A-1-1 and still stands before the
  // original A-1. Among several lines, one without an ID is dropped.
  for (const Case& c : cases) {
    MergedHeader mh;
    SamHeaderBuilder b(&mh);
    // Sets the lines directly, bypassing addPG, so that repeated and missing IDs can be tried.
    b.pgLines = c.lines;
    HeaderPtr h(b.build());
    std::string text(h->text, h->textLen);
    EXPECT_EQ("@HD\tVN:1.5\tSO:coordinate\n" + c.expect, text) << c.lines[0];
  }
  MergedHeader mh;
  SamHeaderBuilder b(&mh);
  // Without a command line the CL field is still written, only empty, while PN is left out when no
  // program name is given.
  b.addPG("I", "", "");
  b.addPG("J", "x", "prog");
  EXPECT_EQ("@PG\tID:I\tVN:quorvane-genomics-201711.01\tCL:", b.pgLines[0]);
  EXPECT_EQ("@PG\tID:J\tPN:prog\tVN:quorvane-genomics-201711.01\tCL:x", b.pgLines[1]);
}

// ---------------------------------------------------------------------------
// Index builder

TEST(BamIndexHelper, RejectsPositionsOutsideTheIndexRange) {
  BamIndex idx("x.bai", 0, "0", 1);
  BamIndexHelper b(&idx, 0);
  testing::internal::CaptureStderr();
  // 2^30 would wrap a 16-bit bin back into range.
  EXPECT_EQ(-2, b.bi_add(0, 1 << 30, (1 << 30) + 10, 0, 0, "r1"));
  // This start lies in window 32769, which would give bin 37450, the number BAI uses for its read
  // counts.
  EXPECT_EQ(-2, b.bi_add(0, 536870912 + 16384, 536870912 + 16390, 0, 0, "r2"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Read r1 with refID 0 alignments (1073741825, 1073741834) are out of range"));
  BamIndexHelper ok(&idx, 0);
  // An end of exactly 536870911, the longest contig length allowed, is still accepted.
  EXPECT_EQ(0, ok.bi_add(0, 536870000, 536870911, 0, 0, "r3"));
}

TEST(BamIndexHelper, RejectsUnsortedRecords) {
  BamIndex idx("x.bai", 0, "0", 4);
  BamIndexHelper b(&idx, 0);
  // Sets the position the next two calls are measured against: a smaller start on the same
  // reference, then a smaller reference. Both must throw and name the offending read.
  EXPECT_EQ(0, b.bi_add(3, 100, 200, 0, 1 << 16, "a"));
  try {
    b.bi_add(3, 50, 60, 0, 2 << 16, "b");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Read b is not sorted: 100 > 50 on refID 3"));
  }
  try {
    b.bi_add(2, 50, 60, 0, 2 << 16, "c");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Read c is not sorted: refID 3 > refID 2"));
  }
}

TEST(BamIndexHelper, MetaBinCountsAndNoCoor) {
  BamIndex idx("x.bai", 0, "0", 2);
  {
    BamIndexHelper b(&idx, 100 << 16);
    EXPECT_EQ(0, b.bi_add(0, 10, 20, 0, 100 << 16, "a"));
    // Unmapped but placed, so it counts under reference 0 as unmapped and not towards noCoor.
    EXPECT_EQ(0, b.bi_add(0, 30, 40, BAM_FUNMAP, (100 << 16) + 50, "b"));
    EXPECT_EQ(0, b.bi_add(1, 20000, 20100, 0, (100 << 16) + 90, "c"));
    // The first read without coordinates returns -1 and later ones return 0. Both are counted in
    // noCoor.
    EXPECT_EQ(-1, b.bi_add(-1, -1, 0, BAM_FUNMAP, (200 << 16), "d"));
    EXPECT_EQ(0, b.bi_add(-1, -1, 0, BAM_FUNMAP, (200 << 16) + 40, "e"));
    // finish supplies the end offset of the data and completes the index, so the counts below are
    // read only after it.
    b.finish(300 << 16, 0);
  }
  EXPECT_EQ(2u, idx.noCoor);
  uint64_t m = 0, u = 0;
  ASSERT_TRUE(idx.referenceCounts(0, &m, &u));
  EXPECT_EQ(1u, m);
  EXPECT_EQ(1u, u);
  ASSERT_TRUE(idx.referenceCounts(1, &m, &u));
  EXPECT_EQ(1u, m);
  // Two mapped reads, one placed unmapped read and two without coordinates.
  EXPECT_EQ(5u, idx.readCount());
  // Window 0 of reference 1 is empty before its first record: 0.
  ASSERT_EQ(2u, idx.linear[1].size());
  EXPECT_EQ(0u, idx.linear[1][0]);
  EXPECT_EQ((100u << 16) + 90, idx.linear[1][1]);
  auto nc = idx.getNoCoorOffset(false);
  // The reads with coordinates end where the first one without begins, at 200 << 16.
  EXPECT_EQ(int64_t(200) << 16, nc.first);
}

// ---------------------------------------------------------------------------
// Writers

TEST(BamWriterFactory, FormatsAndCompression) {
  // The format name is matched without regard to case.
  std::unique_ptr<ReadWriter> w(ReadWriter::create("o.bam", nullptr, {}, "BaM"));
  EXPECT_NE(nullptr, dynamic_cast<BamWriter*>(w.get()));
  // -1 remains when no compression option is given.
  EXPECT_EQ(-1, w->compressionLevel);
  w.reset(ReadWriter::create("o.bam", nullptr, {{"bam_compression", "3"}}, "bam"));
  EXPECT_EQ(3, w->compressionLevel);
  EXPECT_EQ("3", w->options["bam_compression"]);
  w.reset(ReadWriter::create("o.bam", nullptr, {}, "CRAM"));
  EXPECT_EQ(nullptr, dynamic_cast<BamWriter*>(w.get()));
  EXPECT_THROW(ReadWriter::create("o.bam", nullptr, {}, "sam"), std::invalid_argument);
  EXPECT_THROW(ReadWriter::create("o.bam", nullptr, {}, ""), std::invalid_argument);
  // Rejected are text, a level above 9, a negative number, trailing characters and an empty value.
  // The error comes at creation, before any output is opened.
  for (const char* bad : {"x", "10", "-1", "3x", ""})
    EXPECT_THROW(ParallelReadWriter::create("o.bam", nullptr, {{"bam_compression", bad}}, "bam"),
                 std::invalid_argument)
        << bad;
}

TEST(BamWriter, ContigTooLongForTheIndex) {
  qv_test::ScopedTempDir dir;
  MergedHeader mh;
  // 536870912 is 2^29, one past the limit, and only this contig may be named in the message.
  mh.contigs = {{"ok", 0, 1000}, {"big", 0, 536870912u}};
  SamHeaderBuilder b(&mh);
  HeaderPtr h(b.build());
  std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(dir.path() + "/o.bam", nullptr, {}, "bam"));
  testing::internal::CaptureStderr();
  try {
    pw->open(h.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to create bam index, contig length out of range"));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Contig big length 536870912 is out of range for bam index\n"));
  EXPECT_EQ(std::string::npos, err.find("Contig ok"));
  // The writer is destroyed before the folder is listed, so that its cleanup has run.
  pw.reset();
  EXPECT_TRUE(listDir(dir).empty());
}

TEST(BamWriter, EmptyPartsAndHeaderOnlyOutput) {
  qv_test::ScopedTempDir dir;
  MergedHeader mh;
  mh.contigs = {{"c1", 0, 1000}};
  SamHeaderBuilder b(&mh);
  HeaderPtr h(b.build());
  const std::string out = dir.path() + "/o.bam";
  std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(out, nullptr, {}, "bam"));
  pw->open(h.get());
  std::unique_ptr<ReadWriter> w(ReadWriter::create(out, nullptr, {}, "bam"));
  w->open((dir.path() + "/p0").c_str(), h.get(), 0, 1);
  w->close();
  // With no header and no records, a part consists solely of the 28-byte block that marks the end
  // of a BGZF file.
  EXPECT_EQ(28u, readFile(dir.path() + "/p0").size());
  // The index data exists even for a part without reads, with no entries and no builder, and merge
  // has to cope with that.
  auto* d = dynamic_cast<BamIndexData*>(w->data);
  ASSERT_NE(nullptr, d);
  EXPECT_TRUE(d->entries.empty());
  EXPECT_EQ(nullptr, d->builder);
  auto* r = new ParallelReadWriter::Result();
  r->path = dir.path() + "/p0";
  r->data = w->data;
  w->data = nullptr;
  pw->merge(r);
  pw->close();
  BamIndex idx(out, 0, "0");
  idx.load(out);
  // The reference count comes from the header, so the index lists c1 although no read lies on it.
  EXPECT_EQ(1, idx.nRef);
  EXPECT_EQ(0u, idx.readCount());
  std::vector<RecordPtr> recs;
  HeaderPtr back = loadBam(out, recs);
  EXPECT_TRUE(recs.empty());
  // The part file p0 must be gone once its contents have been merged.
  EXPECT_EQ(std::vector<std::string>({"o.bam", "o.bam.bai"}), listDir(dir));
}

TEST(BamWriter, PartMergeChecksTheEndOfFileBlock) {
  qv_test::ScopedTempDir dir;
  MergedHeader mh;
  mh.contigs = {{"c1", 0, 1000}};
  SamHeaderBuilder b(&mh);
  HeaderPtr h(b.build());
  const std::string out = dir.path() + "/o.bam";
  std::unique_ptr<ParallelReadWriter> pw(ParallelReadWriter::create(out, nullptr, {}, "bam"));
  pw->open(h.get());
  // 27 bytes are too few to hold the 28-byte end block. 40 bytes are enough, but they do not end
  // in one.
  for (int len : {27, 40}) {
    std::string part = dir.path() + "/bad" + std::to_string(len);
    std::ofstream(part) << std::string(size_t(len), 'x');
    auto* r = new ParallelReadWriter::Result();
    r->path = part;
    try {
      pw->merge(r);
      FAIL() << len;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ("Error: Corrupted file " + part + "\n", e.what());
    }
  }
  // A writer destroyed before close (a failed run) leaves no output behind.
  pw.reset();
  // An empty folder also means that the two rejected part files were removed, not just the
  // unfinished output.
  EXPECT_TRUE(listDir(dir).empty()) << listDir(dir).size();
}

// Whole files and parallel parts give the same records and an index equal to
// one rebuilt by scanning; the bytes do not depend on parallel compression.
TEST(BamWriter, ParallelPartsMatchARebuiltIndex) {
  std::string in = testBam();
  ASSERT_FALSE(in.empty()) << "test data file missing: reads.bam of QV_TESTDATA";
  qv_test::ScopedTempDir dir;
  std::vector<RecordPtr> recs;
  HeaderPtr header = loadBam(in, recs);
  ASSERT_GT(recs.size(), 1000u);
  // Reads without coordinates end the file, in a part of their own.
  for (int i = 0; i < 50; i++) {
    // Copies of the first 50 reads lose their own and their mate's position. As tid becomes -1,
    // writeParallel starts a new part for them.
    RecordPtr u(recs[size_t(i)]->dup());
    u->tid = u->mtid = -1;
    u->pos = u->mpos = -1;
    u->flag = BAM_FUNMAP;
    recs.push_back(std::move(u));
  }

  thread_coop pool;
  // The threads get an empty function, so the test itself gives them nothing to do.
  for (int i = 0; i < 3; i++) pool.add_thread([] {});
  writeParallel(dir.path() + "/a.bam", header.get(), recs, 7000, &pool, dir.path());
  pool.join();
  writeParallel(dir.path() + "/b.bam", header.get(), recs, 7000, nullptr, dir.path());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
  EXPECT_TRUE(readFile(dir.path() + "/a.bam") == readFile(dir.path() + "/b.bam"));
  EXPECT_TRUE(readFile(dir.path() + "/a.bam.bai") == readFile(dir.path() + "/b.bam.bai"));

  std::vector<RecordPtr> back;
  loadBam(dir.path() + "/a.bam", back);
  ASSERT_EQ(recs.size(), back.size());
  for (size_t i = 0; i < recs.size(); i++) {
    // Equal lengths are asserted first, which keeps the memcmp within both blocks.
    ASSERT_EQ(recs[i]->dataLen, back[i]->dataLen);
    ASSERT_EQ(0, memcmp(recs[i]->data, back[i]->data, size_t(recs[i]->dataLen)));
  }

  BamIndex rebuilt(dir.path() + "/r.bai", 0, "0");
  ASSERT_EQ(0, rebuilt.buildFromFile(dir.path() + "/a.bam"));
  rebuilt.save(dir.path() + "/r.bai");
  // The merged index must match byte for byte the one made by scanning the finished file, which
  // proves that offsets local to each part were moved to their final place.
  EXPECT_TRUE(readFile(dir.path() + "/a.bam.bai") == readFile(dir.path() + "/r.bai"));

  // A complete file written in one go holds the same records and an index
  // that finds the same reads.
  std::unique_ptr<ReadWriter> w(ReadWriter::create(dir.path() + "/c.bam", nullptr, {}, "bam"));
  // No path is passed here, as the writer already has one from create. Header and index are both
  // requested, so this single file is complete.
  w->open(nullptr, header.get(), 1, 1);
  for (auto& r : recs) w->write(r.get());
  w->close();
  BamIndex whole(dir.path() + "/c.bam", 0, "0");
  whole.load(dir.path() + "/c.bam");
  BamIndex merged(dir.path() + "/a.bam", 0, "0");
  merged.load(dir.path() + "/a.bam");
  EXPECT_EQ(merged.readCount(), whole.readCount());
  // readCount adds mapped, unmapped and coordinate-free reads, so it must equal the number of
  // records written, the 50 copies included.
  EXPECT_EQ(recs.size(), whole.readCount());
  EXPECT_EQ(50u, whole.noCoor);
  EXPECT_EQ(50u, merged.noCoor);
  BamIndex wholeRebuilt(dir.path() + "/w.bai", 0, "0");
  wholeRebuilt.buildFromFile(dir.path() + "/c.bam");
  for (int t = 0; t < whole.nRef; t++) EXPECT_EQ(whole.linear[size_t(t)], wholeRebuilt.linear[size_t(t)]);
}
