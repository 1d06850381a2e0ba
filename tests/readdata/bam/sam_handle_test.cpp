/*
 * Writes short SAM texts to temporary files, reads them back through SAMHandle and checks headers,
 * decoded records, return codes and the messages on stderr. SamFile owns the file on disk; Reader
 * opens it and parses the header in its constructor, so a test can go straight to next(). In these
 * tests next() gives 1 for a record, -1 at the end of input and -2 for a line that could not be
 * parsed, after which reading can go on.
 */
#include "readdata/bam/sam_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "test_tmp.h"

namespace {

const char* kHeader =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\n"
    "@SQ\tSN:chr2\tLN:500\n";

struct SamFile {
  std::string path;
  explicit SamFile(const std::string& text) {
    std::string tmpl = qv_test::tempRoot() + "/sam_handle_test_XXXXXX";
    // mkstemp() replaces the X characters in place, so path is copied only after the call.
    int fd = mkstemp(tmpl.data());
    path = tmpl;
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) perror("write");
    ::close(fd);
  }
  ~SamFile() { unlink(path.c_str()); }
};

// The record starts as null and goes to readRecord() by address, so the handle allocates it; the
// destructor releases both parts with free() and needs the null check because a test may read no
// record at all.
struct Reader {
  SAMHandle h;
  BamRecord* rec = nullptr;
  explicit Reader(const std::string& path) : h(path) {
    h.open("r");
    h.readHeader();
  }
  ~Reader() {
    if (rec) free(rec->data);
    free(rec);
  }
  int next() { return h.readRecord(&rec); }
};

TEST(SAMHandle, ParsesHeaderAndRecord) {
  SamFile f(std::string(kHeader) +
            "r1\t99\tchr2\t100\t60\t3S5M1I1M\t=\t300\t250\tACGTACGTAC\tABCDEFGHIJ\tNM:i:1\tRG:Z:g1\n");
  Reader r(f.path);
  BamHeader* h = r.h.getHeader();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(2, h->targetCount);
  EXPECT_STREQ("chr2", h->targetNames[1]);
  EXPECT_EQ(500u, h->targetLengths[1]);
  EXPECT_EQ(strlen(kHeader), h->textLen);
  ASSERT_EQ(1, r.next());
  BamRecord* b = r.rec;
  EXPECT_EQ(nullptr, b->validate());
  EXPECT_EQ(1, b->tid);
  // SAM positions count from 1 and the record's from 0, so 100 becomes 99. The mate's "=" resolves
  // to the read's own reference index.
  EXPECT_EQ(99, b->pos);
  EXPECT_EQ(1, b->mtid);
  EXPECT_EQ(299, b->mpos);
  EXPECT_EQ(250, b->isize);
  EXPECT_EQ(b->dataLen, b->dataCap);
  // The half-open reference range is 99 to 99+6 = 105.
  EXPECT_EQ(bamRegionToBin(99, 105), b->bin);
  std::vector<char> out(b->dumpSize());
  b->dump(out.data(), 2, h->targetNames, h->targetCount);
  EXPECT_STREQ("r1\t99\tchr2\t100\t60\t3S5M1I1M\t=\t300\t250\tACGTACGTAC\tABCDEFGHIJ\tNM:i:1\tRG:Z:g1",
               out.data());
  EXPECT_EQ(-1, r.next());
}

TEST(SAMHandle, AuxIntegerWidthsAndArrays) {
  SamFile f(std::string(kHeader) +
            "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXa:i:-200\tXb:i:300\tXc:i:70000\tXd:i:-5\tXe:i:7\t"
            "XB:B:S,1,2,3\tXf:f:1.5\tXg:A:q\tXh:B:c,-1,0x10\n");
  Reader r(f.path);
  ASSERT_EQ(1, r.next());
  BamRecord* b = r.rec;
  EXPECT_EQ(nullptr, b->validate());
  struct Case {
    const char* tag;
    char type;
    // The stored type is the narrowest that holds the value, signed only for negatives: -200
    // misses the int8 range and becomes 's', while 300 becomes 'S'.
    int value;
  } cases[] = {{"Xa", 's', -200}, {"Xb", 'S', 300}, {"Xc", 'I', 70000}, {"Xd", 'c', -5}, {"Xe", 'C', 7}};
  for (auto& c : cases) {
    uint8_t* v = b->findTag(c.tag);
    ASSERT_NE(nullptr, v) << c.tag;
    EXPECT_EQ(c.type, char(v[0])) << c.tag;
    EXPECT_EQ(c.value, tagToInt(v)) << c.tag;
  }
  uint8_t* arr = b->findTag("XB");
  ASSERT_NE(nullptr, arr);
  EXPECT_EQ('S', char(arr[1]));
  uint32_t count;
  memcpy(&count, arr + 2, 4);
  EXPECT_EQ(3u, count);
  uint16_t third;
  // Array layout: 'B', the element type, a 4-byte count, then the elements from offset 6. The
  // third uint16 lies 2*2 = 4 bytes further on; memcpy copes with an unaligned address.
  memcpy(&third, arr + 6 + 4, 2);
  EXPECT_EQ(3, third);
  EXPECT_FLOAT_EQ(1.5f, float(tagToFloat(b->findTag("Xf"))));
  EXPECT_EQ('q', tagToChar(b->findTag("Xg")));
  uint8_t* h = b->findTag("Xh");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(int8_t(-1), int8_t(h[6]));
  EXPECT_EQ(16, h[7]);
  EXPECT_TRUE(b->flag & BAM_FUNMAP);
  EXPECT_EQ(0, b->seqLen);
}

TEST(SAMHandle, WarningsAndErrors) {
  SamFile f(std::string(kHeader) +
            "z\t0\tchr1\t0\t60\t4M\t*\t0\t0\tACGT\t*\n"          // zero coordinate
            "u\t0\tchrX\t5\t60\t4M\t*\t0\t0\tACGT\t*\n"          // unknown contig
            "c\t0\tchr1\t5\t60\t4Q\t*\t0\t0\tACGT\t*\n"          // bad operator
            "l\t0\tchr1\t5\t60\t5M\t*\t0\t0\tACGT\t*\n"          // CIGAR vs SEQ
            "q\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\tAB\n"         // SEQ vs QUAL
            "t\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t*\tXX:Z\n"    // short aux
            "y\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t*\tXX:Q:1\n"  // aux type
            "m\t0\tchr1\n"                                      // missing fields
            "ok\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t*\n"
            "e\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t*");           // no EOL
  Reader r(f.path);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, r.next());
  EXPECT_EQ(-1, r.rec->tid);
  EXPECT_TRUE(r.rec->flag & BAM_FUNMAP);
  EXPECT_EQ(1, r.next());
  EXPECT_EQ(-1, r.rec->tid);
  // The lines c, l, q, t, y and m each fail alone; the record must stay usable, as the next call
  // gets it again.
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(-2, r.next()) << i;
    EXPECT_GE(r.rec->auxLen, 0);
  }
  EXPECT_EQ(1, r.next());
  EXPECT_STREQ("ok", r.rec->qname());
  // The last line has all its fields but is still rejected for lacking a newline.
  EXPECT_EQ(-2, r.next());
  EXPECT_EQ(-1, r.next());
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* want :
       {"SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped",
        "SAM parsing warning: Unrecognized reference name; treated as unmapped",
        "SAM parsing error: Unrecognized CIGAR operator, at line starting as \"c\"",
        "SAM parsing error: CIGAR and query sequence are of different length",
        "SAM parsing error: SEQ and QUAL are of different length",
        "SAM parsing error: Incomplete aux field", "SAM parsing error: Unrecognized type",
        "SAM parsing error, at line starting as \"m\"",
        "SAM parsing error: Incomplete line (without EOL), at line starting as \"e\""}) {
    EXPECT_NE(std::string::npos, err.find(want)) << want << "\n" << err;
  }
}

TEST(SAMHandle, ConcatenatedFiles) {
  std::string rec1 = "a\t0\tchr1\t5\t60\t4M\t*\t0\t0\tACGT\t*\n";
  std::string rec2 = "b\t0\tchr2\t5\t60\t4M\t*\t0\t0\tACGT\t*\n";
  {
    // Identical headers: one stream.
    SamFile f(std::string(kHeader) + rec1 + kHeader + rec2);
    Reader r(f.path);
    ASSERT_EQ(1, r.next());
    ASSERT_EQ(1, r.next());
    EXPECT_STREQ("b", r.rec->qname());
    EXPECT_EQ(-1, r.next());
  }
  {
    // Same references, other text: the second header ends the first part.
    std::string other = std::string(kHeader) + "@RG\tID:x\n";
    SamFile f(std::string(kHeader) + rec1 + other + rec2);
    Reader r(f.path);
    ASSERT_EQ(1, r.next());
    int len;
    // A null line marks the end of the first part; by then getHeader() already shows the second
    // header, and reading carries on with record b.
    EXPECT_EQ(nullptr, r.h.readLine(&len));
    EXPECT_NE(nullptr, strstr(r.h.getHeader()->text, "@RG\tID:x"));
    ASSERT_EQ(1, r.next());
    EXPECT_STREQ("b", r.rec->qname());
  }
  {
    // Other references: refused.
    std::string other = "@HD\tVN:1.6\n@SQ\tSN:chr9\tLN:10\n";
    SamFile f(std::string(kHeader) + rec1 + other + rec2);
    Reader r(f.path);
    ASSERT_EQ(1, r.next());
    EXPECT_THROW(r.next(), std::runtime_error);
  }
}

TEST(SAMHandle, HeaderProblems) {
  {
    SamFile f("@HD\tVN:1.6\n@SQ\tSN:c1\tLN:10\n@SQ\tSN:c1\tLN:20\n@SQ\tSN:c2\tLN:5\n");
    // Capture has to start before Reader, whose constructor already parses the header.
    testing::internal::CaptureStderr();
    Reader r(f.path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("SAM header: duplicated sequence 'c1'"));
    ASSERT_EQ(2, r.h.getHeader()->targetCount);
    // The first c1 wins, so its length stays 10 and two targets remain.
    EXPECT_EQ(10u, r.h.getHeader()->targetLengths[0]);
  }
  for (const char* bad : {"@SQ SN:c1\tLN:10\n", "@SQ\tSN:c1\n", "@SQ\tLN:5\n", "@SQ\tSN:c\tLN:-3\n"}) {
    // A bare SAMHandle is used because Reader's constructor would throw outside the EXPECT_THROW.
    SamFile f(bad);
    SAMHandle h(f.path);
    h.open("r");
    EXPECT_THROW(h.readHeader(), std::runtime_error) << bad;
  }
  SAMHandle missing("/nonexistent/x.sam");
  EXPECT_THROW(missing.open("r"), std::invalid_argument);
}

}  // namespace
