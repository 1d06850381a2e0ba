// The split-group writer over synthetic temporary files: column routing, the
// RECID link, END= recognition across chunk borders, per-output contig
// indexes, and the corrupted-input and truncation messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/index/genome_index.h"
#include "readdata/index/linear_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_split_writer.h"
#include "test_tmp.h"

namespace {

// Feeds a VCFSplitWriter small shards of VCF text and checks what comes out in one main file and
// two group files. The fixture's open() prepares a writer with a chosen chunk size, append()
// stores text in a temporary file, builds a matching contig index and hands both over, and the
// test then closes the writer before reading anything back. Results are judged as plain lines,
// through the .idx files, or by region queries on the group files. Small chunk sizes make column
// and entry borders fall in awkward places, so the same input must give the same output whatever
// the chunk size.
std::string slurpSplit(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Header lines, comment lines and empty lines are skipped, so an index into the result is the
// record's position in the file.
std::vector<std::string> splitDataLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurpSplit(path));
  std::string l;
  while (std::getline(in, l))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// The rfind with position 0 is a starts-with test. A file without a column line gives an empty
// string, which then fails the caller's comparison.
std::string chromLine(const std::string& path) {
  std::istringstream in(slurpSplit(path));
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("#CHROM", 0) == 0) return l;
  return "";
}

class SplitWriterTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test writes to paths built from an
  // empty directory name.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    main_ = dir_ + "/main.vcf";
    g1_ = dir_ + "/g1.vcf";
    g2_ = dir_ + "/g2.vcf";
  }

  // Groups {g1: samples 0 and 2, g2: sample 1} of a 3-sample header.
  std::unique_ptr<VCFSplitWriter> open(int chunk) {
    auto w = std::make_unique<VCFSplitWriter>("W", IndexOptions("vcf", false, false));
    // Group g1 takes samples that are not neighbours, so the writer has to switch outputs in the
    // middle of a line: s1 to g1, s2 to g2, s3 back to g1.
    w->open(main_, {{g1_, {0, 2}}, {g2_, {1}}});
    VCFHeader h;
    // Only RECID is declared here. An END declaration found later in a group file was therefore
    // put there by the writer.
    h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    for (const char* s : {"s1", "s2", "s3"}) h.addSample(s);
    w->writeHeader(h);
    // The chunk size is in place before the first shard is appended, since the tests rely on where
    // its borders fall in that text.
    w->setChunkSize(chunk);
    return w;
  }

  // Appends `text` as one shard of `contig` whose index covers `indexed`
  // bytes of it (all of it when negative).
  void append(VCFSplitWriter& w, const std::string& contig, const std::string& text, long indexed = -1) {
    // The counter gives each shard its own file name, also when a test loops over several writers
    // in the same directory.
    const std::string tmp = dir_ + "/t" + std::to_string(parts_++) + ".vcf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the writer reads it.
    std::ofstream(tmp) << text;
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::createForOutput(tmp.c_str(), IndexOptions("vcf", false, false)));
    GVCFWriter::Result r;
    // Both edge ranges have begin equal to end, so they are empty and the shard is described by
    // its text and index alone.
    r.first.begin = r.first.end = 0;
    r.last.begin = r.last.end = 0;
    r.contigIndex = idx->newContigIndex(contig.c_str());
    r.contigIndex->begin(0);
    // The third argument is the number of bytes the shard claims to have. By default it is the
    // text size; a different value lets a test claim a range that stops inside a record or runs
    // past the end of the file.
    r.contigIndex->add(0, 1, indexed < 0 ? long(text.size()) : indexed);
    r.contigIndex->end();
    w.addTempFile(&r, tmp);
  }

  // Extent length the .idx of `path` holds for its contig (one record).
  int32_t longest(const std::string& path, const char* contig) {
    // A missing index or contig gives -1, which no expected extent equals, so the caller's check
    // fails instead of a null pointer being followed.
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(path.c_str(), IndexOptions("vcf", false, false)));
    if (!idx->load(path.c_str())) return -1;
    auto* c = dynamic_cast<const LinearChrIndex*>(idx->contigIndex(contig));
    return c ? c->longestFeature : -1;
  }

  qv_test::ScopedTempDir scratch_;
  std::string dir_, main_, g1_, g2_;
  int parts_ = 0;
};

TEST_F(SplitWriterTest, RoutesColumnsAndLinksByRecid) {
  // Chunks of 3 bytes cut every column, the RECID prefix's neighbours included.
  for (int chunk : {3, 7, 65535}) {
    // The same three output paths are reused in each round, so a later round has to replace the
    // files of the one before.
    auto w = open(chunk);
    // The two chr1 shards and the chr2 shard check that record numbers run on across shards and
    // contigs: they give RECID 0 to 3, not a restart at 0.
    append(*w, "chr1",
           "chr1\t5\trs1\tA\tC,G\t50\tPASS\tDP=3;X=1\tGT:DP\t0/1:3\t1/1:4\t0/0:5\n"
           "chr1\t9\t.\tAT\tA\t.\t.\t.\tGT\t0/0\t./.\t1/1\n");
    append(*w, "chr1", "chr1\t20\t.\tG\tT\t7\tq10\t.;Y\tGT\t1/1\t0/1\t0/0\n");
    append(*w, "chr2", "chr2\t1\t.\tC\tA\t9\t.\tZ\tGT\t0/1\t0/1\t0/1\n");
    EXPECT_EQ(w->recordCounter(), 4);
    w->close();
    EXPECT_EQ(chromLine(main_), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO");
    EXPECT_EQ(chromLine(g1_), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts3");
    EXPECT_EQ(chromLine(g2_), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts2");
    // RECID goes in front of the old INFO text. A lone "." is replaced by it, and the leading "."
    // of ".;Y" is dropped, which gives "RECID=2;Y".
    EXPECT_EQ(splitDataLines(main_), (std::vector<std::string>{
                                    "chr1\t5\trs1\tA\tC,G\t50\tPASS\tRECID=0;DP=3;X=1",
                                    "chr1\t9\t.\tAT\tA\t.\t.\tRECID=1",
                                    "chr1\t20\t.\tG\tT\t7\tq10\tRECID=2;Y",
                                    "chr2\t1\t.\tC\tA\t9\t.\tRECID=3;Z",
                                }))
        << "chunk " << chunk;
    // Group lines keep CHROM, POS, FORMAT and their own samples, while ID to FILTER become ".".
    // Record 1 has the two-base REF "AT" at POS 9, so it ends at 10 and its group line gets
    // END=10; the one-base records get no END.
    EXPECT_EQ(splitDataLines(g1_), (std::vector<std::string>{
                                  "chr1\t5\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:3\t0/0:5",
                                  "chr1\t9\t.\t.\t.\t.\t.\tRECID=1;END=10\tGT\t0/0\t1/1",
                                  "chr1\t20\t.\t.\t.\t.\t.\tRECID=2\tGT\t1/1\t0/0",
                                  "chr2\t1\t.\t.\t.\t.\t.\tRECID=3\tGT\t0/1\t0/1",
                              }))
        << "chunk " << chunk;
    EXPECT_EQ(splitDataLines(g2_), (std::vector<std::string>{
                                  "chr1\t5\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:4",
                                  "chr1\t9\t.\t.\t.\t.\t.\tRECID=1;END=10\tGT\t./.",
                                  "chr1\t20\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/1",
                                  "chr2\t1\t.\t.\t.\t.\t.\tRECID=3\tGT\t0/1",
                              }))
        << "chunk " << chunk;
    // Each output has its own index, and each counts the four records, although the group lines
    // hold only part of the columns.
    for (const std::string& p : {main_, g1_, g2_}) {
      std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(p.c_str(), IndexOptions("vcf", false, false)));
      ASSERT_TRUE(idx->load(p.c_str())) << p;
      EXPECT_EQ(idx->totalCount(), 4u) << p;
    }
  }
}

TEST_F(SplitWriterTest, EndEntriesAcrossChunkBorders) {
  // POS 10 is 9 when counted from 0, so END=1234 gives 1234 - 9 = 1225. Without a usable END the
  // four bases of REF give 4. END=12 would give only 3, so REF's end wins.
  const std::string head = "chr1\t10\t.\tACGT\t<DEL>\t.\t.\t";
  const std::string samples = "\tGT\t0/1\t0/1\t0/1\n";
  struct Case {
    const char* info;
    int chunk;
    int32_t extent;  // END - (POS - 1), or the REF length
  } cases[] = {
      {"END=1234", 65535, 1225},
      {"A=1;END=1234;B=2", 65535, 1225},
      {"END=12", 65535, 4},                   // END inside REF: REF's end
      {"XEND=5000", 65535, 4},                // not an END entry
      {"A=1;XEND=5000", 3, 4},
      {"END=12x4", 65535, 4},                 // not a number: ignored
      {"END=-1", 65535, 4},
      {"END=", 65535, 4},
      {"ABCDEFG=1;END=1234", 1, 1225},
  };
  for (const Case& c : cases) {
    auto w = open(c.chunk);
    append(*w, "chr1", head + c.info + samples);
    w->close();
    // The group files must show the same extent as the main file, even though REF is "." in their
    // lines.
    for (const std::string& p : {main_, g1_, g2_}) EXPECT_EQ(longest(p, "chr1"), c.extent) << c.info << " " << p;
  }
  // Borders at "EN|D=" and at "END=12|34": chunks end where the column
  // text before them ends.
  for (int cut : {2, 6}) {
    // A cut of 2 splits the key itself. A cut of 6 splits the number, and a parser that stopped at
    // the border would read END=12 and report 4 instead of 1225.
    const std::string text = head + "END=1234" + samples;
    // The chunk size puts a border `cut` bytes into INFO's entry.
    const int chunk = int(head.size()) + cut;
    auto w = open(chunk);
    append(*w, "chr1", text);
    w->close();
    for (const std::string& p : {main_, g1_, g2_}) EXPECT_EQ(longest(p, "chr1"), 1225) << "cut " << cut << " " << p;
  }
  {
    // "XEND=5" cut as "X|END=5".
    auto w = open(int(head.size()) + 1);
    // The second chunk starts with text that looks like an END entry. If the writer forgot the "X"
    // before the border, the extent would be 5000 - 9 = 4991.
    append(*w, "chr1", head + "XEND=5000" + samples);
    w->close();
    EXPECT_EQ(longest(main_, "chr1"), 4);
  }
}

// A group line's REF is "." (one base): a record reaching further carries its
// real end as END in the group line, so a reader that judges overlap from the
// line (ours, tabix) finds it in a region that starts after its first base.
TEST_F(SplitWriterTest, GroupLinesOfLongRecordsAnswerRegionQueries) {
  auto w = open(65535);
  append(*w, "chr1",
         "chr1\t10\t.\tACGTACGTAC\tA\t.\t.\t.\tGT\t0/1\t0/1\t0/1\n"   // REF to 19
         "chr1\t30\t.\tA\t<DEL>\t.\t.\tEND=5000\tGT\t0/1\t0/1\t0/1\n"   // END beyond REF
         "chr1\t40\t.\tA\tC\t.\t.\tEND=40\tGT\t0/1\t0/1\t0/1\n");      // one base: no END added
  w->close();
  EXPECT_EQ(splitDataLines(g2_), (std::vector<std::string>{"chr1\t10\t.\t.\t.\t.\t.\tRECID=0;END=19\tGT\t0/1",
                                                       "chr1\t30\t.\t.\t.\t.\t.\tRECID=1;END=5000\tGT\t0/1",
                                                       "chr1\t40\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/1"}));
  EXPECT_NE(slurpSplit(g1_).find("##INFO=<ID=END,Number=1,Type=Integer,"), std::string::npos);
  // Counted from 0, the three records cover [9,19), [29,5000) and [39,40). This is why a query
  // that starts at 19 misses the first one and a query at 4999 still meets the second.
  struct Query {
    uint32_t begin, end;  // 0-based half-open
    std::vector<std::string> recids;
  } queries[] = {
      {15, 16, {"RECID=0"}},                        // inside the 10-base REF
      {19, 25, {}},                                 // after it
      {2000, 2100, {"RECID=1"}},                    // deep inside the deletion
      {39, 40, {"RECID=1", "RECID=2"}},
      {4999, 6000, {"RECID=1"}},                    // its last base
      {5000, 6000, {}},
  };
  for (const std::string& path : {g1_, g2_}) {
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    for (const Query& q : queries) {
      // The range is fetched first and then the records are read from the cache with the same
      // bounds.
      cache.fetch(q.begin, q.end);
      std::vector<VCFLine*> lines;
      cache.getRecords(q.begin, q.end, lines);
      std::vector<std::string> ids;
      // Seven characters are just "RECID=" and one digit, which cuts off a following ";END=..."
      // and is enough while record numbers stay below 10.
      for (VCFLine* l : lines) ids.push_back(std::string(l->column(VCFLine::kInfo)).substr(0, 7));
      EXPECT_EQ(ids, q.recids) << path << " [" << q.begin << "," << q.end << ")";
    }
  }
}

TEST_F(SplitWriterTest, LinesLongerThanTheBufferAreRoutedWhole) {
  // INFO and the s2 sample are each longer than the 65535-byte chunk, and END comes only after the
  // 100000 filler characters, so it must be found far from the start of the column.
  const std::string info = "LONG=" + std::string(100000, 'x') + ";END=900";
  const std::string sample = std::string(70000, '1');
  auto w = open(65535);
  append(*w, "chr1",
         "chr1\t5\t.\tA\t<DEL>\t.\t.\t" + info + "\tGT\t0/1\t" + sample + "\t1/1\n" +
             "chr1\t7\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/1\t0/1\n");
  w->close();
  EXPECT_EQ(splitDataLines(main_), (std::vector<std::string>{"chr1\t5\t.\tA\t<DEL>\t.\t.\tRECID=0;" + info,
                                                       "chr1\t7\t.\tA\tC\t.\t.\tRECID=1"}));
  EXPECT_EQ(splitDataLines(g2_)[0], "chr1\t5\t.\t.\t.\t.\t.\tRECID=0;END=900\tGT\t" + sample);
  // The short second record shows that routing starts afresh after the long one and that nothing
  // of s2's text leaked into g1.
  EXPECT_EQ(splitDataLines(g1_)[1], "chr1\t7\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1\t0/1");
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(g1_.c_str(), IndexOptions("vcf", false, false)));
  ASSERT_TRUE(idx->load(g1_.c_str()));
  // The record starts at 4 when counted from 0, so END=900 gives an extent of 896.
  EXPECT_EQ(dynamic_cast<const LinearChrIndex*>(idx->contigIndex("chr1"))->longestFeature, 896);
}

TEST_F(SplitWriterTest, GroupWithoutRecordsKeepsNoContigIndex) {
  auto w = open(65535);
  append(*w, "chr1", "chr1\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n");
  // A range of chr2 that holds a comment line only.
  append(*w, "chr2", "#comment\n");
  // The shard index passed for chr2 does hold an entry, because append() always adds one. Whether
  // an output lists the contig must therefore follow from the records found in the text.
  append(*w, "chr3", "chr3\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n");
  w->close();
  for (const std::string& p : {main_, g1_, g2_}) {
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(p.c_str(), IndexOptions("vcf", false, false)));
    ASSERT_TRUE(idx->load(p.c_str()));
    EXPECT_NE(idx->contigIndex("chr1"), nullptr) << p;
    EXPECT_EQ(idx->contigIndex("chr2"), nullptr) << p;
    EXPECT_NE(idx->contigIndex("chr3"), nullptr) << p;
  }
  // A comment line inside a shard goes to the main file only, as it has no sample columns to share
  // out.
  EXPECT_NE(slurpSplit(main_).find("#comment\n"), std::string::npos);
  EXPECT_EQ(slurpSplit(g1_).find("#comment"), std::string::npos);
}

TEST_F(SplitWriterTest, CorruptedAndTruncatedRanges) {
  const std::string good = "chr1\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n";
  // Record numbers in the messages count from 0, so a bad line after three good ones is record 3.
  // A good line has 35 bytes: the first truncation case claims 45 of 70 bytes and stops inside the
  // second record, the other claims 75 bytes of a 35-byte file.
  struct Case {
    const char* what;
    std::string text;
    long indexed;  // -1: the whole text
    std::string message;
  } cases[] = {
      {"no tab", good + good + good + "chr1 8 A C\n", -1, "W: corrupted temp file, no POS column at record 3\n"},
      {"bad POS", "chr1\tx12\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n", -1,
       "W: corrupted temp file, invalid POS column at record 0\n"},
      {"POS without tab", "chr1\t12\n", -1, "W: corrupted temp file, invalid POS column at record 0\n"},
      {"other contig", good + "chr2\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n", -1,
       "W: corrupted temp file, unexpected contig at record 1\n"},
      {"contig with a longer name", "chr10\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n", -1,
       "W: corrupted temp file, unexpected contig at record 0\n"},
      {"sample missing", good + "chr1\t6\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\n", -1,
       "W: corrupted temp file, wrong number of sample columns at record 1\n"},
      {"sample too many", "chr1\t6\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\t0/1\n", -1,
       "W: corrupted temp file, wrong number of sample columns at record 0\n"},
      {"sites only", "chr1\t6\t.\tA\tC\t50\t.\t.\n", -1,
       "W: corrupted temp file, wrong number of sample columns at record 0\n"},
      {"range ends inside a record", good + good, long(good.size() + 10),
       "Error: W: Failed to read from temp file, truncated\n"},
      {"file shorter than its range", good, long(good.size() + 40),
       "Error: W: Failed to read from temp file, truncated\n"},
  };
  for (const Case& c : cases) {
    for (int chunk : {4, 65535}) {
      auto w = open(chunk);
      // Capturing starts after open(), so the exact comparison below sees only what append()
      // prints.
      testing::internal::CaptureStderr();
      try {
        append(*w, "chr1", c.text, c.indexed);
        // The capture has to be ended on this path too, since gtest allows only one stderr capture
        // at a time and the next round starts a new one.
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << c.what << ": no error";
        continue;
      } catch (const std::runtime_error& e) {
        // The exception carries the same general text in each case; the specific reason is printed
        // to stderr and compared below.
        EXPECT_STREQ(e.what(), "Error: W: Error splitting output\n") << c.what;
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what << ", chunk " << chunk;
      // The writer is destroyed here rather than at the end of the scope, so its cleanup has run
      // before the files are looked for.
      w.reset();  // a failed writer leaves nothing behind
      for (const std::string& p : {main_, g1_, g2_, main_ + ".idx", g1_ + ".idx", g2_ + ".idx"})
        EXPECT_NE(access(p.c_str(), F_OK), 0) << c.what << ": " << p;
    }
  }
}

TEST_F(SplitWriterTest, ReferenceBlocksAreRefused) {
  auto w = open(65535);
  // A normal record goes in first, so the refusal is tested on a writer that is already in use.
  append(*w, "chr1", "chr1\t5\t.\tA\tC\t50\t.\t.\tGT\t0/1\t0/1\t0/1\n");
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 60;
  b.begin = 10;
  b.end = 20;
  // The per-position lists have ten entries, matching the block's length of 20 - 10.
  b.gq.assign(10, 30);
  b.dp.assign(10, 5);
  b.bases.assign(10, 'A');
  b.minPL = {0, 30, 60};
  testing::internal::CaptureStderr();
  EXPECT_THROW(w->writeBlock(b, 0), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "W: cannot split GVCF reference blocks\n");
}

TEST_F(SplitWriterTest, GroupOpenFailureNamesTheGroupPath) {
  VCFSplitWriter w("W", IndexOptions("vcf", false, false));
  // The parent directory does not exist, so opening the group file fails with the system's "No
  // such file or directory", while the main path is in a directory that exists.
  const std::string bad = dir_ + "/missing/g.vcf";
  try {
    w.open(main_, {{bad, {0}}});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: W: Failed to open output file " + bad + "\n" + bad + ": No such file or directory\n");
  }
}

}  // namespace
