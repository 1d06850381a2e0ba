/*
 * Writes BAM data from hand-made headers and records, reads it back through the general handle,
 * and checks what comes out. Two helpers build the input: one the header, the other a record that
 * tests refill between writes. Further tests cover record validation against the header, telling
 * CRAM from BAM by content, and windowed fetches through a cursor made from a cloned handle. The
 * windowed test needs the directory named by QV_TESTDATA, and the CRAM test uses it for its second
 * half.
 */
#include "readdata/bam/bam_handle.h"
#include "readdata/ref/fasta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/bgzf_handle.h"
#include "test_tmp.h"

namespace {

// Has two targets, so the valid ids are 0 and 1. The tests pass the result to setHeader and do not
// free it themselves.
BamHeader* makeHeader() {
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  h->targetCount = 2;
  h->targetNames = static_cast<char**>(calloc(2, sizeof(char*)));
  h->targetNames[0] = strdup("chr1");
  h->targetNames[1] = strdup("chr2");
  h->targetLengths = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
  h->targetLengths[0] = 100000;
  h->targetLengths[1] = 5000;
  h->text = strdup("@HD\tVN:1.6\tSO:coordinate\n");
  h->textLen = uint32_t(strlen(h->text));
  return h;
}

// ASSERT_EQ leaves only this helper on failure, so the calling test carries on with the record as
// it is.
void fill(BamRecord* r, const char* name, int tid, int pos, int auxBytes = 0) {
  // BAM keeps the operation length above the low four bits and the operation in them: 10 matched
  // bases, as many as the sequence has.
  uint32_t cigar = 10u << 4;
  std::vector<uint8_t> aux;
  if (auxBytes > 0) {
    // Tag XZ of type Z, filled and zero-terminated to exactly auxBytes: 60 gives 3 + 56 + 1.
    // Values from 1 to 3 would cut into the tag or type.
    aux = {'X', 'Z', 'Z'};
    aux.resize(size_t(auxBytes) - 1, 'a');
    aux.push_back(0);
  }
  ASSERT_EQ(0, r->assign(name, int(strlen(name)), 0, tid, pos, pos + 10, 60, 1, &cigar, -1, -1, 0, 10,
                         "ACGTACGTAC", nullptr, int(aux.size()), aux.data()));
}

TEST(BAMImpl, WriteReadBackAndBlockStart) {
  qv_test::ScopedTempDir dir;
  std::string path = dir.path() + "/w.bam";
  {
    BAMImpl w(path);
    w.openFile("w");
    w.setHeader(makeHeader());
    w.writeHeader();
    // One record serves all the writes, so its data is freed once, after the last.
    BamRecord r{};
    // About 30000 bytes of small records, then one with 40000 data bytes.
    int i = 0;
    for (; i < 300; i++) {
      fill(&r, ("r" + std::to_string(i)).c_str(), 0, 100 + i, 60);
      w.writeRecord(&r);
    }
    // A BGZF offset holds the block's file position above its low 16 bits, so the shifted values
    // compare blocks. About 30000 and 40000 bytes together exceed the 65536 a block can hold.
    int64_t before = w.tell();
    fill(&r, "big", 0, 100 + i, 40000);
    w.writeRecord(&r);
    // The big record did not fit in the open block: it starts a new one.
    EXPECT_GT(uint64_t(w.tell()) >> 16, uint64_t(before) >> 16);
    fill(&r, "last", 1, 10);
    w.writeRecord(&r);
    free(r.data);
    w.close();
  }
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, nullptr, false));
  BamHeader* hdr = h->getHeader();
  ASSERT_EQ(2, hdr->targetCount);
  EXPECT_STREQ("chr2", hdr->targetNames[1]);
  EXPECT_EQ(5000u, hdr->targetLengths[1]);
  EXPECT_STREQ("@HD\tVN:1.6\tSO:coordinate\n", hdr->text);
  BamRecord* rec = nullptr;
  int n = 0;
  std::string lastName;
  while (h->readRecord(&rec) > 0) {
    EXPECT_TRUE(h->isValidRecord(rec));
    EXPECT_EQ(nullptr, rec->validate());
    lastName = rec->qname();
    n++;
  }
  // 300 small records, the big one and the last.
  EXPECT_EQ(302, n);
  EXPECT_EQ("last", lastName);
  // rewind goes back to the first record and keeps the header.
  EXPECT_EQ(0, h->rewind());
  EXPECT_EQ(hdr, h->header);
  ASSERT_GT(h->readRecord(&rec), 0);
  EXPECT_STREQ("r0", rec->qname());
  free(rec->data);
  free(rec);

  // Without an index a cursor cannot fetch.
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  // FAIL() returns from the test rather than throwing, so the catch sees only what fetch throws.
  try {
    fs->fetch(0, 0, 100, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "Index not loaded for BAM file"));
  }
  EXPECT_TRUE(BAMImpl::isBamFile(path.c_str()));
  EXPECT_EQ(0, cramlib_is_cram(path.c_str()));
  EXPECT_EQ(0, cramlib_is_cram("/nonexistent/file.cram"));
}

TEST(BAMHandle, IsValidRecord) {
  // The file is never opened: the check needs only the header and the record.
  BAMImpl h("none.bam");
  h.setHeader(makeHeader());
  BamRecord r{};
  fill(&r, "ok", 1, 5);
  EXPECT_TRUE(h.isValidRecord(&r));
  r.mtid = -2;
  EXPECT_FALSE(h.isValidRecord(&r));
  r.mtid = 2;
  EXPECT_FALSE(h.isValidRecord(&r));
  // Back to the mate id accepted above, so that only the name can cause the next refusal.
  r.mtid = -1;
  r.data[1] = 0;  // the zero byte comes before the last byte of the name
  EXPECT_FALSE(h.isValidRecord(&r));
  free(r.data);
}

TEST(BAMHandle, CramByContent) {
  qv_test::ScopedTempDir dir;
  // The name ends in .bam, so only the content can give CRAM away.
  std::string path = dir.path() + "/x.bam";
  FILE* f = fopen(path.c_str(), "w");
  static const char bytes[] = "CRAM\3\0 and then enough bytes to pass 26";
  // sizeof counts past the zero byte inside the text, where strlen would stop at 5.
  fwrite(bytes, 1, sizeof bytes, f);
  fclose(f);
  EXPECT_EQ(1, cramlib_is_cram(path.c_str()));
  // Recognised as CRAM, never read as a damaged BAM: without a reference it
  // is refused, with one its bad content is named.
  try {
    delete BAMHandle::open(path, nullptr, true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "cram input needs reference"));
  }
  const char* td = getenv("QV_TESTDATA");
  if (!td) return;
  FAHandle ref(std::string(td) + "/ref.fa");
  try {
    delete BAMHandle::open(path, &ref, true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "Failed to open cram file"));
    EXPECT_NE(nullptr, strstr(e.what(), path.c_str()));
  }
  // Done while ref is still alive, as it is destroyed when the test ends.
  BAMHandle::releaseReference(&ref);
}

// Adjacent windows read on sequentially: no index query, no seek.
TEST(BAMImpl, AdjacentWindowsReadSequentially) {
  const char* td = getenv("QV_TESTDATA");
  std::string path = std::string(td ? td : "") + "/reads.bam";
  ASSERT_EQ(access((path + ".bai").c_str(), R_OK), 0) << "test data file missing: " << path << ".bai";
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, nullptr, true));
  h->getHeader();
  std::unique_ptr<BAMHandle> c(h->clone());
  // Declared after the clone, so it is destroyed before it.
  std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
  long total = 0;
  int64_t seeksAfterFirst = -1;
  // Six half-open windows, starting at 100000 up to 350000: a read at 150000 belongs to the second
  // only.
  for (int from = 100000; from < 400000; from += 50000) {
    fs->fetch(0, from, from + 50000, from);
    while (fs->record) {
      EXPECT_GE(fs->record->pos, from);
      EXPECT_LT(fs->record->pos, from + 50000);
      total++;
      fs->advance();
    }
    // Taken once, after the first window, which may seek; the later five must add nothing.
    if (seeksAfterFirst < 0) seeksAfterFirst = c->stats.seeks;
  }
  // Without this, windows that returned no reads would pass the position checks.
  EXPECT_GT(total, 0);
  EXPECT_EQ(seeksAfterFirst, c->stats.seeks);
  EXPECT_EQ(6, c->stats.fills);

  // Reads without coordinates: none in this file, so no record.
  fs->fetch(-1, 0, 0, 0);
  EXPECT_EQ(nullptr, fs->record);
  EXPECT_EQ(int64_t(h->indexReadCount()), 80000);
}

}  // namespace
