// Opening CRAM files, their options, seeking to slices and the statistics.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/ref/fasta.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string kConf = std::string(QV_SRC_DIR) + "/tests/data/conformance/cram/";

std::string capture_stderr(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(CramOpen, OptionsTable) {
  const std::string path = (fs::temp_directory_path() / ("cram_opts." + std::to_string(getpid()) + ".cram")).string();
  cram_fd* w = cram_open(path.c_str(), "wb9");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->level, 9);
  EXPECT_EQ(w->version, kCramVersion21);
  EXPECT_EQ(w->use_rans, 0);
  struct Case {
    int opt;
    const char* value;
    int rc;
    const char* message;
  } cases[] = {
      {kCramOptVersion, "3.0", 0, ""},
      {kCramOptVersion, "3.1", -1, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
      {kCramOptVersion, "2.2", -1, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
      {kCramOptVersion, "x", -1, "Malformed version string x\n"},
      {kCramOptVersion, "1.0", -1, ""},  // cannot store every BAM flag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int rc = 0;
    EXPECT_EQ(capture_stderr([&] { rc = cram_set_option(w, c.opt, c.value); }), c.message);
    EXPECT_EQ(rc, c.rc);
  }
  EXPECT_EQ(w->version, kCramVersion30);
  EXPECT_EQ(w->use_rans, 1);
  EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(cram_set_option(w, 9, 1), -1); }), "Unknown CRAM option code 9\n");
  EXPECT_EQ(cram_set_option(w, kCramOptCompressionLevel, 10), -1);
  EXPECT_EQ(cram_set_option(w, kCramOptCompressionLevel, -1), -1);
  EXPECT_EQ(cram_set_option(w, kCramOptCompressionLevel, 0), 0);
  EXPECT_EQ(w->level, 0);
  // Closed without a header: only the end-of-file container.
  ASSERT_EQ(cram_close(w), 0);
  EXPECT_EQ(fs::file_size(path), 38u);
  fs::remove(path);

  cram_fd* r = cram_open((kConf + "3.0/passed/0400_mapped.cram").c_str(), "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, 5);
  EXPECT_EQ(r->version, kCramVersion30);
  EXPECT_EQ(r->decode_md, 1);
  EXPECT_STREQ(r->prefix, "0400_mapped.cram");
  EXPECT_EQ(cram_set_option(nullptr, kCramOptDecodeMd, 0), -1);
  EXPECT_EQ(cram_close(r), 0);
}

struct Reader {
  FAHandle fa{kConf + "ce.head.fa"};
  cram_fd* fd = nullptr;
  BamRecord* rec = nullptr;
  explicit Reader(const std::string& name) {
    fd = cram_open((kConf + "3.0/passed/" + name).c_str(), "r");
    if (fd) fd->refs->cache = CramRef::forReference(&fa);
  }
  ~Reader() {
    if (fd) cram_close(fd);
    if (rec) {
      free(rec->data);
      free(rec);
    }
    CramRef::dropReference(&fa);
  }
  std::vector<std::string> names(int limit = 1 << 30) {
    std::vector<std::string> out;
    while (int(out.size()) < limit && cramlib_get_record(fd, &rec) >= 0) out.push_back(rec->qname());
    return out;
  }
};

// Slices of 1404_index_multislice.cram as its index lists them: container
// offset, slice offset within the container.
TEST(CramSeek, ToSliceRewindAndStatistics) {
  Reader all("1404_index_multislice.cram");
  ASSERT_NE(all.fd, nullptr);
  const std::vector<std::string> every = all.names();
  ASSERT_EQ(every.size(), 910u);

  Reader r("1404_index_multislice.cram");
  // The second slice of the first container, by landmark.
  ASSERT_EQ(cram_seek_to_slice(r.fd, 405, 568, true), 0);
  cram_container* c = r.fd->container;
  const int32_t n1 = c->slice_records;
  const int64_t first = c->slice->hdr->record_counter;
  std::vector<std::string> got = r.names(n1);
  EXPECT_EQ(got, std::vector<std::string>(every.begin() + first, every.begin() + first + n1));

  // The slice being decoded again: one rewound slice each, no byte moved,
  // and its records from the first.
  const long at = ftell(r.fd->fp);
  ASSERT_EQ(cram_seek_to_slice(r.fd, 405, 1, false), 0);
  EXPECT_EQ(r.fd->stats[kCramStatRewound], 1);
  EXPECT_EQ(ftell(r.fd->fp), at);
  EXPECT_EQ(r.names(n1), got);
  ASSERT_EQ(cram_seek_to_slice(r.fd, 405, 1, false), 0);
  EXPECT_EQ(r.fd->stats[kCramStatRewound], 2);
  // Another slice of the same container drops what was left unread.
  r.names(3);
  const int64_t left = r.fd->container->slice_records - 3;
  ASSERT_EQ(cram_seek_to_slice(r.fd, 405, 2, false), 0);
  EXPECT_EQ(r.fd->stats[kCramStatDropped], left);

  // A landmark that is not in the container.
  std::string err = capture_stderr([&] { EXPECT_EQ(cram_seek_to_slice(r.fd, 405, 202, true), -1); });
  EXPECT_EQ(err,
            "slice offset within container does not match to numbers in landmarks: container offset 405, slice "
            "offset 202\n");

  // Rewinding before the slice start sets the range and restarts nothing.
  ASSERT_EQ(cram_seek_to_slice(r.fd, 405, 2, false), 0);
  const int32_t start = r.fd->container->slice->hdr->ref_seq_start;
  EXPECT_EQ(cram_rewind_slice(r.fd, 0, start - 1), 0);
  EXPECT_EQ(r.fd->range_ref_id, 0);
  EXPECT_EQ(r.fd->range_start, start - 1);
  EXPECT_EQ(cram_rewind_slice(r.fd, 0, start), 1);
}

TEST(CramRecords, GeneratedNamesAndFields) {
  // Reads stored without names get the prefix and their record number; a
  // pair in one slice shares one.
  Reader r("1001_name.cram");
  ASSERT_NE(r.fd, nullptr);
  std::vector<std::string> names = r.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "1001_name.cram:1");
  Reader p("1001_name.cram");
  ASSERT_EQ(cram_set_option(p.fd, kCramOptPrefix, "x.cram"), 0);
  EXPECT_EQ(p.names(1)[0], "x.cram:1");
}

TEST(CramRecords, UnmappedPositionAndBin) {
  Reader r("0300_unmapped.cram");
  ASSERT_NE(r.fd, nullptr);
  ASSERT_GE(cramlib_get_record(r.fd, &r.rec), 0);
  EXPECT_EQ(r.rec->tid, -1);
  EXPECT_EQ(r.rec->pos, -1);
  EXPECT_EQ(r.rec->bin, 4680);
}

}  // namespace
