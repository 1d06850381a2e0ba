// The CRAM index: loading (gzipped or plain, every line checked), the slice
// a region starts from, the unmapped reads' start, comparison; and the CRAM
// handle's option checks and record reading through it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/bam/bam_handle.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_handle.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_open.h"
#include "readdata/ref/fasta.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string kIndexConf = std::string(QV_SRC_DIR) + "/tests/data/conformance/cram/";

class CramIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("cram_index." + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes `text` as NAME (gzipped when gz) and returns its path.
  std::string write(const std::string& name, const std::string& text, bool gz) {
    const std::string p = (dir / name).string();
    if (gz) {
      gzFile f = gzopen(p.c_str(), "wb");
      gzwrite(f, text.data(), unsigned(text.size()));
      gzclose(f);
    } else {
      FILE* f = fopen(p.c_str(), "wb");
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    return p;
  }
  fs::path dir;
};

// Slices of reference 0 at 1-100, 101-300 and a nested 150-160 written
// after them, reference 1 once, reference 0 again after reference 1 (a
// multi-reference container), unmapped reads, and reference 2 with a slice
// of placed unmapped reads only (span 0) before a mapped one.
const char* kLines =
    "0\t1\t100\t1000\t10\t500\n"
    "0\t101\t200\t2000\t10\t500\n"
    "1\t1\t50\t3000\t10\t500\n"
    "0\t150\t11\t3000\t10\t500\n"
    "-1\t0\t0\t4000\t10\t500\n"
    "2\t40\t0\t5000\t10\t500\n"
    "2\t41\t5\t6000\t10\t500\n";

TEST_F(CramIndexTest, QueriesTable) {
  for (bool gz : {true, false}) {
    CramIndex idx("x.cram", "0");
    idx.loadFile(write("a.crai", kLines, gz));
    EXPECT_EQ(idx.size(), 7);
    struct Case {
      int tid, beg, end;
      int64_t container;  // -1: no slice
    } cases[] = {
        {0, 0, 10, 1000},     // before and at the first slice
        {0, 99, 100, 1000},   // last base of the first slice
        {0, 100, 120, 2000},  // the second
        {0, 155, 156, 2000},  // inside the nested slice: the enclosing earlier one
        {0, 5000, 6000, 3000},  // beyond the last: the last one
        {1, 10, 20, 3000},
        {-1, 0, 0, 4000},     // unmapped reads: root 0
        {2, 39, 40, 5000},    // placed unmapped reads only: a span of 0
        {2, 40, 41, 6000},
        {3, 0, 10, -1},       // no such reference
        {-2, 0, 10, -1},
    };
    for (const Case& c : cases) {
      const cram_index_node* n = idx.find(c.tid, c.beg, c.end);
      SCOPED_TRACE(std::to_string(c.tid) + ":" + std::to_string(c.beg));
      if (c.container < 0) {
        EXPECT_EQ(n, nullptr);
      } else {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->container, c.container);
      }
    }
    ASSERT_NE(idx.unmappedStart(), nullptr);
    EXPECT_EQ(idx.unmappedStart()->container, 4000);
  }
}

TEST_F(CramIndexTest, UnmappedWithoutItsOwnLineStartsAtTheLastContainer) {
  CramIndex idx("x.cram", "0");
  idx.loadFile(write("b.crai", "0\t1\t100\t1000\t10\t5\n1\t1\t9\t2000\t7\t5\n0\t1\t5\t2000\t7\t5\n", true));
  ASSERT_NE(idx.unmappedStart(), nullptr);
  EXPECT_EQ(idx.unmappedStart()->container, 2000);
  CramIndex empty("y.cram", "0");
  empty.loadFile(write("e.crai", "", true));
  EXPECT_EQ(empty.unmappedStart(), nullptr);
}

TEST_F(CramIndexTest, MalformedLinesFailTheLoad) {
  struct Case {
    const char* text;
    const char* err;  // expected on stderr, or ""
  } cases[] = {
      {"-5\t1\t1\t1\t1\t1\n", "Malformed index file, refid -5\n"},
      {"a b c d e f\n", ""},
      {"0\t1\t100\t1000\t10\n", ""},
      {"0\t1\t100\t1000\t10\t5\t7\n", ""},
      {"0\t-1\t100\t1000\t10\t5\n", ""},
      {"0\t1\t-100\t1000\t10\t5\n", ""},
      {"0\t1\t100\t-1000\t10\t5\n", ""},
      {"0\t1\t100\t1000\t-10\t5\n", ""},
      {"0\t1\t100\t1000\t10\t-5\n", ""},
      {"0\t1\t100x\t1000\t10\t5\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string p = write("m.crai", std::string("0\t1\t1\t1\t1\t1\n") + c.text, true);
    CramIndex idx("x.cram", "0");
    testing::internal::CaptureStderr();
    try {
      idx.loadFile(p);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Failed to load index file " + p + "\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // A gzip stream cut short.
  std::string whole = (dir / "w.crai").string();
  write("w.crai", std::string(kLines) + kLines + kLines, true);
  fs::resize_file(whole, fs::file_size(whole) - 6);
  CramIndex idx("x.cram", "0");
  EXPECT_THROW(idx.loadFile(whole), std::runtime_error);
  // Blank lines are no entries and no error.
  CramIndex ok("x.cram", "0");
  ok.loadFile(write("blank.crai", std::string("\n") + kLines + "  \n", false));
  EXPECT_EQ(ok.size(), 7);
}

TEST_F(CramIndexTest, MissingIndexNamesBothKinds) {
  CramIndex idx("x.cram", "0");
  try {
    idx.load((dir / "none.cram").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to find index file for " + (dir / "none.cram").string() +
                                         ", either .crai or .bai"),
              std::string::npos);
  }
}

TEST_F(CramIndexTest, Compare) {
  CramIndex a("x.cram", "0"), b("x.cram", "0");
  a.loadFile(write("a.crai", kLines, true));
  b.loadFile(write("b.crai", std::string(kLines).replace(0, 1, "1"), true));
  EXPECT_EQ(a.compare(a, nullptr), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(a.compare(b, stdout), 0);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("< index 0\t1\t100\t1000\t10\t500\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> index"), std::string::npos) << out;
}

TEST(CramLib, ErrorTextAndShortFiles) {
  cram_fd fd;
  fd.mode = 'r';
  EXPECT_STREQ(cramlib_strerror(&fd), "cram read error");
  fd.err = kCramErrIO | kCramErrHeader;
  EXPECT_STREQ(cramlib_strerror(&fd), "corrupted or truncated file");
  fd.err = kCramErrHeader;
  EXPECT_STREQ(cramlib_strerror(&fd), "corrupted or invalid header");
  const std::string p = (fs::temp_directory_path() / ("short." + std::to_string(getpid()) + ".cram")).string();
  FILE* f = fopen(p.c_str(), "wb");
  fwrite("CRAM\3\0aaaaaaaaaaaaaa", 1, 20, f);
  fclose(f);
  EXPECT_EQ(cramlib_is_cram(p.c_str()), 0);
  fs::remove(p);
}

// The handle's read options: unknown keys and bad values are refused before
// anything is applied; an empty value means 1.
TEST(CRAMImpl, ReadOptions) {
  const std::string path = kIndexConf + "3.0/passed/1400_index_simple.cram";
  FAHandle ref(kIndexConf + "ce.head.fa");
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, &ref, true));
  ASSERT_EQ(h->typeName, "CRAM");
  auto* c = static_cast<CRAMImpl*>(h.get());
  testing::internal::CaptureStderr();
  EXPECT_THROW(h->setOptions({{"foo", "1"}, {"decode_md", "0"}}), std::invalid_argument);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("\tdecode_md\n"), std::string::npos);
  EXPECT_EQ(c->fd->decode_md, 1);
  EXPECT_THROW(h->setOptions({{"decode_md", "1x"}}), std::invalid_argument);
  EXPECT_TRUE(h->setOptions({{"ignore_crc32", ""}, {"bam_compression", "5"}, {"decode_md", "0"}}));
  EXPECT_EQ(c->fd->ignore_crc32, 1);
  EXPECT_EQ(c->fd->decode_md, 0);
  EXPECT_EQ(h->eofSize(), 38);
  EXPECT_EQ(h->indexSuffix(), ".crai");
  // A clone keeps the options and reads on its own.
  std::unique_ptr<BAMHandle> k(h->clone());
  k->setReference(&ref);
  EXPECT_EQ(static_cast<CRAMImpl*>(k.get())->fd->decode_md, 0);
  std::unique_ptr<BAMHandle::FetchState> fs(k->newFetchState());
  int n = 0;
  for (fs->fetch(0, 332, 444, -1); fs->record; fs->advance()) n++;
  EXPECT_EQ(n, 121);
  fs.reset();
  k.reset();
  h.reset();
  BAMHandle::releaseReference(&ref);
}

TEST(CRAMImpl, FetchWithoutIndexNamesTheFile) {
  const std::string path = kIndexConf + "3.0/passed/1400_index_simple.cram";
  FAHandle ref(kIndexConf + "ce.head.fa");
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, &ref, false));
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  try {
    fs->fetch(0, 0, 100, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  fs.reset();
  h.reset();
  BAMHandle::releaseReference(&ref);
}

}  // namespace
