// The CRAM writers: containers cut at reference changes and at the base
// limit, parts merged into one file whose bytes do not depend on the pool,
// sequential reading of parts without entries, outputs without index, and
// failures that leave nothing behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread_coop.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_handle.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/ref/fasta.h"
#include "cram_test_util.h"

namespace fs = std::filesystem;

namespace {

// Three contigs, c0 to c2, are the fewest that give a first, a middle and a last reference, so a
// container can be cut at a change on both sides.
constexpr int kContigs = 3;
constexpr int kLen = 400;

// The same function feeds the FASTA file and the reads, so each read matches its reference
// exactly. The factor k + 1 makes the contigs differ: at i = 1 contig 0 takes index 1, 'C', and
// contig 1 takes index 2, 'G'. The i / 7 term shifts the pattern every 7 bases.
std::string contig(int k) {
  std::string s;
  for (int i = 0; i < kLen; ++i) s += "ACGTTGCA"[(i * (k + 1) + i / 7) % 8];
  return s;
}

// A file that cannot be opened gives an empty string and no error, so a test that must tell
// missing from empty has to check existence separately.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The fixture owns a reference, a header and the records made by rec(). Records live until
// TearDown, so a test can compare what it wrote with what names() reads back.
class CramWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the path, which works because TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("cram_writer_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream fa(p("ref.fa")), fai(p("ref.fa.fai"));
    std::string text;
    int64_t off = 0;
    for (int k = 0; k < kContigs; ++k) {
      const std::string name = "c" + std::to_string(k);
      fa << ">" << name << "\n" << contig(k) << "\n";
      // The offset must point at the first base: '>' and the newline add 2 to the name. For c0
      // that is 2 + 2 = 4; after 400 bases and a newline, c1 starts at 405 + 4 = 409.
      off += int64_t(name.size()) + 2;
      // The last two columns are bases per line and bytes per line. The sequence is one line, so
      // they are 400 and 401, the newline included.
      fai << name << "\t" << kLen << "\t" << off << "\t" << kLen << "\t" << kLen + 1 << "\n";
      off += kLen + 1;
      text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(kLen) + "\n";
    }
    // Both streams are closed first so that their buffered text is on disk when FAHandle opens the
    // files.
    fa.close();
    fai.close();
    ref_ = std::make_unique<FAHandle>(p("ref.fa"));
    // The header struct and the record structs come from calloc because TearDown releases them
    // with free.
    h_ = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h_->text = strdup(text.c_str());
    h_->textLen = uint32_t(text.size());
    h_->targetCount = kContigs;
    // One slot more than needed is allocated, which leaves a null name and a zero length after the
    // last contig.
    h_->targetNames = static_cast<char**>(calloc(kContigs + 1, sizeof(char*)));
    h_->targetLengths = static_cast<uint32_t*>(calloc(kContigs + 1, sizeof(uint32_t)));
    for (int k = 0; k < kContigs; ++k) {
      h_->targetNames[k] = strdup(("c" + std::to_string(k)).c_str());
      h_->targetLengths[k] = kLen;
    }
  }
  void TearDown() override {
    for (BamRecord* r : recs_) {
      free(r->data);
      free(r);
    }
    BamHeader::destroy(h_);
    free(h_);
    // dropReference is given the raw pointer, so it has to run while ref_ still holds the handle;
    // the reset comes after it.
    CramRef::dropReference(ref_.get());
    ref_.reset();
    fs::remove_all(dir_);
  }
  std::string p(const std::string& name) const { return (dir_ / name).string(); }

  // Reads of 10 bases at every 5th position of contig tid.
  BamRecord* rec(int tid, int pos) {
    auto* b = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    // BAM packs a CIGAR operation as length << 4 with the operation code in the low four bits.
    // Code 0 is M, so this is 10M, covering pos to pos + 10.
    const uint32_t cig = 10u << 4;
    // pos must not exceed kLen - 10 = 390, or the substring is shorter than the ten bases declared
    // below.
    const std::string seq = contig(tid).substr(size_t(pos), 10);
    std::vector<uint8_t> q(10, 30);
    const std::string name = "r" + std::to_string(tid) + "_" + std::to_string(pos);
    b->assign(name.c_str(), int(name.size()), 0, tid, pos, pos + 10, 60, 1, &cig, -1, -1, 0, 10, seq.c_str(),
              q.data(), 0, nullptr);
    // The fixture keeps ownership; callers pass the pointer to write() and must not free it.
    recs_.push_back(b);
    return b;
  }

  // Names of the records of a CRAM file in file order.
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    cram_fd* fd = cram_open(path.c_str(), "rb");
    EXPECT_NE(fd, nullptr);
    // gtest's ASSERT macros need a void function, so this helper records the failure and returns
    // an empty list by hand.
    if (!fd) return out;
    // cram_open got just a path, so the reader is handed the cache for the fixture's reference
    // before the first record is decoded.
    fd->refs->cache = CramRef::forReference(ref_.get());
    for (;;) {
      BamRecord* b = nullptr;
      if (cramlib_get_record(fd, &b) < 0) {
        // A failing call may still have allocated the record, so it is released before the loop
        // ends.
        if (b) {
          free(b->data);
          free(b);
        }
        break;
      }
      out.push_back(b->qname());
      free(b->data);
      free(b);
    }
    // A negative result means the end of the file as well as an error. The error word tells them
    // apart, so a truncated list does not pass for a complete one.
    EXPECT_EQ(cramlib_error(fd), 0u);
    cram_close(fd);
    return out;
  }

  // One part of records (tid, first position, count) through a CramWriter.
  ParallelReadWriter::Result* part(const std::string& name, std::initializer_list<std::array<int, 3>> runs,
                                   thread_coop* pool, int buildIndex) {
    // The writer is created for the final output, while open() gets the part's own path.
    // Standalone writers in these tests pass a null path instead and write to the name given to
    // create().
    std::unique_ptr<ReadWriter> w(ReadWriter::create(p("out.cram"), ref_.get(), opts_, "cram"));
    w->open(p(name).c_str(), h_, 0, buildIndex);
    if (pool) w->setThreads(pool);
    // Reads start 5 bases apart: {1, 200, 6} gives positions 200, 205 and so on up to 225 on
    // contig 1.
    for (const auto& r : runs)
      for (int i = 0; i < r[2]; ++i) EXPECT_EQ(w->write(rec(r[0], r[1] + 5 * i)), 0);
    w->close();
    auto* res = new ParallelReadWriter::Result();
    res->path = w->outputPath;
    res->data = w->data;
    // The index data now belongs to the result. Clearing the pointer keeps the writer, destroyed
    // on return, from touching what merge() will use.
    w->data = nullptr;
    return res;
  }

  fs::path dir_;
  std::unique_ptr<FAHandle> ref_;
  BamHeader* h_ = nullptr;
  std::vector<BamRecord*> recs_;
  // Slices of four reads let a handful of records fill several slices, so index lines can be
  // counted by hand.
  WriterOptions opts_ = {{"reads_per_slice", "4"}};
};

TEST_F(CramWriterTest, ContainersCutAtReferencesAndTheBaseLimit) {
  opts_["bases_per_container"] = "50";
  std::unique_ptr<ReadWriter> w(ReadWriter::create(p("w.cram"), ref_.get(), opts_, "cram"));
  auto* cw = dynamic_cast<CramWriter*>(w.get());
  ASSERT_NE(cw, nullptr);
  EXPECT_EQ(cw->baseLimit, 50);
  // The writer takes its own option out of the map once it has read it into baseLimit.
  EXPECT_EQ(cw->options.count("bases_per_container"), 0u);
  w->open(nullptr, h_, 1, 1);
  EXPECT_EQ(cw->flush(), 0);  // nothing to flush yet
  // 7 reads of contig 0 (the 5th reaches 50 bases), 2 of contig 1, 2 of 2.
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w->write(rec(0, 5 * i)), 0);
  for (int k = 1; k < 3; ++k)
    for (int i = 0; i < 2; ++i) EXPECT_EQ(w->write(rec(k, 100 + 5 * i)), 0);
  w->close();
  for (BamRecord* r : recs_) want.push_back(r->qname());
  EXPECT_EQ(names(p("w.cram")), want);
  const std::string crai = cram_test::read_gzip(p("w.cram.crai"));
  std::istringstream in(crai);
  std::string line;
  std::vector<std::string> refs;
  // Slices of one container share its offset, so the set counts containers while refs counts
  // slices. Contig 0 is cut after 5 reads into 5 and 2, then each further contig adds one: 4
  // containers, 5 slices.
  std::set<std::string> containers;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ref, start, span, off;
    f >> ref >> start >> span >> off;
    refs.push_back(ref);
    containers.insert(off);
  }
  // Slices of 4 reads: 4+1 | 2 | 2 | 2 on contigs 0 0 0 1 2.
  EXPECT_EQ(refs, (std::vector<std::string>{"0", "0", "0", "1", "2"})) << crai;
  EXPECT_EQ(containers.size(), 4u) << crai;
  EXPECT_TRUE(fs::exists(p("w.cram.bai")));

  // The same file built by reading it gives the same index.
  CRAMImpl r(p("w.cram"));
  r.openFile("r");
  r.setReference(ref_.get());
  // The writer's index is moved aside so that the comparison below reads a file buildIndex() made,
  // not the old one.
  fs::rename(p("w.cram.crai"), p("ours.crai"));
  EXPECT_EQ(r.buildIndex(), 1);
  r.close();
  EXPECT_EQ(cram_test::read_gzip(p("w.cram.crai")), crai);
}

TEST_F(CramWriterTest, IndexLoadRebuildsBothFiles) {
  std::unique_ptr<ReadWriter> w(ReadWriter::create(p("w.cram"), ref_.get(), opts_, "cram"));
  w->open(nullptr, h_, 1, 1);
  // Nine reads per contig make slices of 4, 4 and 1. Three contigs give the 9 entries checked at
  // the end.
  for (int k = 0; k < kContigs; ++k)
    for (int i = 0; i < 9; ++i) w->write(rec(k, 7 * i));
  w->close();
  const std::string crai = cram_test::read_gzip(p("w.cram.crai"));
  const std::string bai = slurp(p("w.cram.bai"));
  fs::remove(p("w.cram.bai"));
  {
    CramIndex idx(p("w.cram"), "1", ref_.get());  // the ".crai" is there: loaded only
    idx.load(p("w.cram"));
    EXPECT_FALSE(fs::exists(p("w.cram.bai")));
  }
  // With the ".crai" gone, load() has to rebuild, and the ".bai" removed earlier must come back as
  // well. Both are compared with the writer's own output.
  fs::remove(p("w.cram.crai"));
  CramIndex idx(p("w.cram"), "2", ref_.get());
  idx.load(p("w.cram"));
  EXPECT_EQ(cram_test::read_gzip(p("w.cram.crai")), crai);
  // EXPECT_TRUE on the comparison keeps a failure from printing binary data.
  EXPECT_TRUE(slurp(p("w.cram.bai")) == bai);
  EXPECT_EQ(idx.size(), 9);
}

// Building the index of a damaged file fails with the file's error bit set
// and leaves no ".crai": slices that do not start at their landmarks, an
// unreadable compression header, and (when checked) a record counter that
// does not continue the records before it.
TEST_F(CramWriterTest, IndexBuildFailuresLeaveNoIndex) {
  opts_["bases_per_container"] = "50";
  {
    std::unique_ptr<ReadWriter> w(ReadWriter::create(p("w.cram"), ref_.get(), opts_, "cram"));
    w->open(nullptr, h_, 1, 1);
    // The 50-base limit cuts contig 0 after its fifth read, so the second container starts after 5
    // records.
    for (int i = 0; i < 7; ++i) w->write(rec(0, 5 * i));
    for (int i = 0; i < 4; ++i) w->write(rec(1, 5 * i));
    w->close();
  }
  struct Head {
    int64_t offset, headerBytes, counter;
    int32_t landmarks;
  };
  std::vector<Head> heads;
  {
    cram_fd* fd = cram_open(p("w.cram").c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    while (cram_container* c = cram_read_container(fd)) {
      heads.push_back({c->offset, c->header_bytes, c->record_counter, c->num_landmarks});
      // cram_read_container stops after the container header. The seek skips the blocks, and it
      // must come before the free because it uses the container's fields.
      fseeko(fd->fp, c->offset + c->header_bytes + c->length, SEEK_SET);
      cram_free_container(c);
    }
    cram_close(fd);
  }
  ASSERT_GE(heads.size(), 3u);  // two data containers and the end-of-file one
  ASSERT_EQ(heads[0].landmarks, 2);  // slices of 4 and 1 reads
  const std::string clean = slurp(p("w.cram"));
  // Byte of the record counter of the second container (version 2.1): after
  // the length and four ITF8 values.
  auto itf8_len = [](unsigned char b) { return b < 0x80 ? 1 : b < 0xc0 ? 2 : b < 0xe0 ? 3 : b < 0xf0 ? 4 : 5; };
  // The container length is a plain 4-byte integer. The loop after it steps over four ITF8 values,
  // whose size shows in their leading byte.
  size_t counterAt = size_t(heads[1].offset) + 4;
  for (int k = 0; k < 4; ++k) counterAt += size_t(itf8_len(static_cast<unsigned char>(clean[counterAt])));
  // This proves that the walk landed on the counter. It also relies on the counter being below
  // 0x80, where ITF8 is a single byte that can be patched in place.
  ASSERT_EQ(static_cast<unsigned char>(clean[counterAt]), heads[1].counter);
  struct Case {
    const char* name;
    size_t at;
    unsigned char value;
    bool checkCounter;
    uint32_t bit;
  };
  const Case cases[] = {
      // The last byte of the header is the second slice's landmark.
      {"landmark", size_t(heads[0].offset + heads[0].headerBytes - 1),
       static_cast<unsigned char>(clean[size_t(heads[0].offset + heads[0].headerBytes - 1)] + 1), false, kCramErrIO},
      // The compression header block's method.
      {"compression header", size_t(heads[0].offset + heads[0].headerBytes), 0x7f, false, kCramErrIO},
      {"record counter", counterAt, static_cast<unsigned char>(heads[1].counter + 1), true, kCramErrFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages one byte of a fresh copy, so faults do not add up.
    std::string bytes = clean;
    bytes[c.at] = char(c.value);
    {
      std::ofstream(p("d.cram"), std::ios::binary) << bytes;
    }
    // The check is switched on through the environment, which the whole process shares; it is
    // unset again after the attempt so that later cases run without it.
    if (c.checkCounter) setenv("cram_check_record_counter", "1", 1);
    CRAMImpl r(p("d.cram"));
    r.openFile("r");
    r.setReference(ref_.get());
    try {
      r.buildIndex();
      ADD_FAILURE() << "index built";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to build index for cram " + p("d.cram")), std::string::npos)
          << e.what();
    }
    // The handle outlives the exception and still holds the error bits, so the cause can be
    // checked and not just the message.
    EXPECT_NE(r.fd->err & c.bit, 0u) << r.fd->err;
    unsetenv("cram_check_record_counter");
    EXPECT_FALSE(fs::exists(p("d.cram.crai")));
  }
}

TEST_F(CramWriterTest, PartsMergeToTheSameBytesWithAnyPool) {
  // Record counters must run on across the parts: the index build checks them.
  setenv("cram_check_record_counter", "1", 1);
  std::string first;
  std::string firstCrai;
  for (int variant = 0; variant < 3; ++variant) {
    // The pool is declared before the writer and is therefore destroyed after it.
    thread_coop pool;
    // 0: a pool without workers; 1: eight workers; 2: parts without index
    // entries, read from the part file in sequence.
    if (variant >= 1)
      for (int i = 0; i < 8; ++i) pool.add_thread([] {});
    std::unique_ptr<ParallelReadWriter> out(ParallelReadWriter::create(p("out.cram"), ref_.get(), opts_, "cram"));
    out->open(h_);
    // A null part is accepted and adds no records: the 23 counted below are the 9 + 3 + 6 + 5 of
    // parts a and b.
    out->merge(nullptr);
    auto* a = part("a.part", {{0, 0, 9}, {1, 0, 3}}, &pool, variant == 2 ? 0 : 1);
    auto* b = part("b.part", {{1, 200, 6}, {2, 0, 5}}, &pool, variant == 2 ? 0 : 1);
    if (variant == 2) {
      // Without an index the part keeps no slice entries but still lists its containers. The merge
      // has to find the slices by reading the part.
      EXPECT_TRUE(dynamic_cast<CramData*>(a->data)->entries.empty());
      EXPECT_FALSE(dynamic_cast<CramData*>(a->data)->containers.empty());
    }
    out->merge(a);
    out->merge(b);
    out->close();
    pool.join();
    EXPECT_FALSE(fs::exists(p("a.part")));
    EXPECT_FALSE(fs::exists(p("b.part")));
    const std::string bytes = slurp(p("out.cram"));
    const std::string crai = cram_test::read_gzip(p("out.cram.crai"));
    if (variant == 0) {
      first = bytes;
      firstCrai = crai;
      EXPECT_EQ(names(p("out.cram")).size(), 23u);
      // One line per slice of 4 reads: 3+1 | 2 | 2 | 2 per contig run.
      EXPECT_EQ(std::count(crai.begin(), crai.end(), '\n'), 3 + 1 + 2 + 2) << crai;
      CRAMImpl r(p("out.cram"));
      r.openFile("r");
      r.setReference(ref_.get());
      fs::rename(p("out.cram.crai"), p("ours.crai"));
      EXPECT_EQ(r.buildIndex(), 1);
      r.close();
      EXPECT_EQ(cram_test::read_gzip(p("out.cram.crai")), crai);
    } else {
      EXPECT_TRUE(bytes == first) << "variant " << variant;
      EXPECT_EQ(crai, firstCrai) << "variant " << variant;
    }
  }
  unsetenv("cram_check_record_counter");
}

TEST_F(CramWriterTest, ShortPartFailsTheMergeAndStays) {
  thread_coop pool;
  std::unique_ptr<ParallelReadWriter> out(ParallelReadWriter::create(p("out.cram"), ref_.get(), opts_, "cram"));
  out->open(h_);
  auto* a = part("a.part", {{0, 0, 9}}, &pool, 1);
  // The result still describes the full part, so the file on disk is now shorter than what the
  // merge expects to copy.
  fs::resize_file(p("a.part"), 40);
  try {
    out->merge(a);
    ADD_FAILURE() << "merge of a short part succeeded";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to merge tmp file " + p("a.part")), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::exists(p("a.part")));
  // Destroying the output without close() marks the run as failed and removes what was written.
  out.reset();  // a failed run: nothing that looks complete stays
  EXPECT_FALSE(fs::exists(p("out.cram")));
  EXPECT_FALSE(fs::exists(p("out.cram.crai")));
  EXPECT_FALSE(fs::exists(p("out.cram.bai")));
}

TEST_F(CramWriterTest, DestroyedOpenWriterLeavesNothing) {
  std::unique_ptr<ReadWriter> w(ReadWriter::create(p("w.cram"), ref_.get(), opts_, "cram"));
  w->open(nullptr, h_, 1, 1);
  for (int i = 0; i < 9; ++i) w->write(rec(0, 5 * i));
  // Data goes to the final name while writing, so removal has to be done by the destructor.
  EXPECT_TRUE(fs::exists(p("w.cram")));
  w.reset();
  EXPECT_FALSE(fs::exists(p("w.cram")));
  EXPECT_FALSE(fs::exists(p("w.cram.crai")));
  EXPECT_FALSE(fs::exists(p("w.cram.bai")));
}

TEST_F(CramWriterTest, FactoryAndOpenErrors) {
  // The mixed-case kind is accepted as well. A missing reference is reported by open(), not by the
  // factory, and before an output file appears.
  std::unique_ptr<ParallelReadWriter> out(ParallelReadWriter::create(p("o.cram"), nullptr, opts_, "Cram"));
  EXPECT_THROW(out->open(h_), std::invalid_argument);
  EXPECT_FALSE(fs::exists(p("o.cram")));
  std::unique_ptr<ReadWriter> w(ReadWriter::create(p("o.cram"), nullptr, opts_, "cram"));
  EXPECT_THROW(w->open(nullptr, h_, 1, 1), std::invalid_argument);
  // An index name ending in ".idx" is refused for CRAM output, again at open().
  out.reset(ParallelReadWriter::create(p("o.cram"), ref_.get(), {{"output_index_file", "x.idx"}}, "cram"));
  EXPECT_THROW(out->open(h_), std::invalid_argument);
  EXPECT_FALSE(fs::exists(p("o.cram")));
  // A limit that is not a number fails earlier, in create(), where the option is parsed.
  EXPECT_THROW(ReadWriter::create(p("o.cram"), ref_.get(), {{"bases_per_container", "x"}}, "cram"),
               std::invalid_argument);
}

TEST_F(CramWriterTest, StandardOutputWithoutIndex) {
  // Text already buffered for the real standard output must leave before descriptor 1 is
  // redirected, or it would end up in the CRAM file.
  fflush(stdout);
  const int saved = dup(1);
  const int fd = ::open(p("stdout.cram").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  ::close(fd);
  {
    std::unique_ptr<ReadWriter> w(ReadWriter::create("-", ref_.get(), opts_, "cram"));
    // An index is requested, yet "-" has no file to put it beside, so none may appear in the
    // working directory.
    w->open(nullptr, h_, 1, 1);
    for (int i = 0; i < 5; ++i) w->write(rec(0, 5 * i));
    w->close();
  }
  // This flush must precede the restore, so that bytes still buffered go to the file and not to
  // the terminal.
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(names(p("stdout.cram")).size(), 5u);
  EXPECT_FALSE(fs::exists("-.crai"));
  EXPECT_FALSE(fs::exists("-.bai"));
}

}  // namespace
