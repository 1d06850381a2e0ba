// Reads, the merged input header and the read cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

// Builds a one-off BAM record for the tests and owns its data buffer, which the destructor
// releases. Tags are added afterwards through tagZ, so one constructor serves tagged and untagged
// reads.
struct Rec {
  BamRecord r{};
  Rec(const std::string& name, int32_t tid, int32_t pos, const std::vector<uint32_t>& cigar, int len,
      uint8_t mapq = 60, uint16_t flag = 0, int32_t mtid = -1) {
    // Bases cycle through ACGT from the first position and the qualities are all 30, so the tests
    // can state expected bases by length alone: a length of 6 gives ACGTAC.
    std::string bases(size_t(len), 'A');
    for (int i = 0; i < len; ++i) bases[size_t(i)] = "ACGT"[i % 4];
    std::vector<uint8_t> q(size_t(len), 30);
    int32_t end = pos + 1;
    for (uint32_t c : cigar)
      if (cigarConsumesRef(c)) end += int32_t(c >> 4);
    // EXPECT does not stop the test, so a failed assign shows up here as a failure of its own
    // before the checks that depend on the record.
    EXPECT_EQ(0, r.assign(name.data(), int(name.size()), flag, tid, pos, end, mapq, int(cigar.size()),
                          cigar.data(), mtid, 0, 0, len, bases.data(), q.data(), 0, nullptr));
  }
  ~Rec() { std::free(r.data); }
  // The length passed counts the terminating NUL, as a Z tag is stored with it: "prog" goes in as
  // 5 bytes.
  void tagZ(const char tag[2], const std::string& v) { r.appendTag(tag, 'Z', int(v.size() + 1), v.c_str()); }
};

// Packs a CIGAR match as BAM stores it, with the length above the low four bits and the operation
// in them. The constructor undoes this with c >> 4.
uint32_t M(uint32_t n) { return n << 4 | BAM_CMATCH; }

TEST(Read, FlagStrings) {
  // The longest string checked here has 21 characters, one for each bit from 20 down to 0, and the
  // NUL takes the last byte.
  char buf[22];
  flagString(0x63, buf);
  EXPECT_STREQ("-----1R---Pp", buf);
  // 0x90063 is 0x63 plus bits 16 and 19, which print as M and 0. With neither set, the string
  // above stops at bit 11 and has just 12 characters.
  flagString(0x90063, buf);
  EXPECT_STREQ("-0--M---------1R---Pp", buf);
}

TEST(Read, FromBamExtraFlagsAndEnd) {
  // mapq 0, mate mapped on another contig: badMate and zeromapqual.
  Rec a("a", 0, 10, {M(5)}, 5, 0, BAM_FPAIRED, 1);
  Read r;
  r.fromBam(&a.r);
  EXPECT_EQ(0x09, r.extraFlags);
  // The end is exclusive: position 10 plus 5 matched bases gives 15.
  EXPECT_EQ(15u, r.end);
  Rec b("b", 0, 99, {}, 5, 255);
  // The same Read is filled a second time, so fromBam has to replace the old flags: mapping
  // quality 255 must give 0x04 alone, without the 0x09 left from the first record.
  r.fromBam(&b.r);
  EXPECT_EQ(0x04, r.extraFlags);
  EXPECT_EQ(100u, r.end);  // no CIGAR: one base
  // fromBam does not decode the bases. The tests below obtain them through getBases().
  EXPECT_EQ(nullptr, r.bases);
}

TEST(BAMRead, KeepsExistingBDAndAppendsBI) {
  Rec a("a", 0, 10, {M(8)}, 8);
  a.tagZ("BD", "ABCDEFGH");
  a.tagZ("PG", "prog");
  // With true as third argument the BI and BD tags are dealt with during construction. The last
  // argument is the index of the input the read came from.
  BAMRead r(&a.r, nullptr, true, 0);
  EXPECT_STREQ("ABCDEFGH", std::string(r.bdQuals(), 8).c_str());
  // The record has no BI, so one N per base is filled in, while the BD it brought along stays as
  // it was.
  EXPECT_EQ(std::string(8, 'N'), std::string(r.biQuals(), 8));
  EXPECT_EQ("ACGTACGT", std::string(r.getBases(), 8));
  // The length is taken after construction has completed both tags. Calling ensureBIBD twice more
  // must not grow the record, or repeated callers would pile up tags.
  const int32_t len1 = r.record().dataLen;
  r.ensureBIBD();
  r.ensureBIBD();
  EXPECT_EQ(len1, r.record().dataLen);
  // Flag changes reach the output, position changes do not; PG is removed.
  r.flag |= BAM_FDUP;
  r.pos = 500;
  BamRecord out{};
  r.toBam(&out);
  EXPECT_EQ(BAM_FDUP, out.flag & BAM_FDUP);
  EXPECT_EQ(10, out.pos);
  EXPECT_EQ(nullptr, out.findTag("PG"));
  ASSERT_NE(nullptr, out.findTag("BI"));
  // toBam allocates the data of the zeroed record it is given, and the caller frees it.
  std::free(out.data);
}

TEST(BAMRead, EnsureBIBDFindsFieldsInsteadOfDuplicating) {
  Rec a("a", 0, 10, {M(4)}, 4);
  a.tagZ("BI", "WXYZ");
  BAMRead r(&a.r, nullptr, false, 0);
  // The numbering here differs from the record's own tid 0, so a refresh of the fields from the
  // record while adding the tag would show up as 0.
  r.tid = 7;  // merged numbering set by the cache survives
  r.ensureBIBD();
  EXPECT_EQ("WXYZ", std::string(r.biQuals(), 4));
  EXPECT_EQ("NNNN", std::string(r.bdQuals(), 4));
  EXPECT_EQ(7, r.tid);
  std::vector<uint8_t*> tags;
  r.record().listTags(tags);
  // Exactly two tags, the BI that was there and the BD that was added. A third would mean that BI
  // was written again.
  EXPECT_EQ(2u, tags.size());
  // The name is read after the tag was added, so it must still point at valid record data.
  EXPECT_STREQ("a", r.name);
}

// Checks the variant made by create, where adding tags needs more room than the read started with.
// Bases are compared before and after the growth, and the qualities after it, since pointers into
// the old place would no longer do.
TEST(BAMRead, OneAllocationReadGrowsOutOfItsBlock) {
  Rec a("a", 0, 10, {M(6)}, 6);
  a.tagZ("PG", "x");
  Read* r = BAMRead::create(&a.r, nullptr, false, 3);
  EXPECT_EQ(3u, r->inputIndex);
  EXPECT_EQ("ACGTAC", std::string(r->getBases(), 6));
  r->ensureBIBD();
  EXPECT_EQ("NNNNNN", std::string(r->biQuals(), 6));
  EXPECT_EQ("ACGTAC", std::string(r->getBases(), 6));
  EXPECT_EQ(30, r->quals[5]);
  // create hands ownership to the caller, and plain delete must work even after the record has
  // grown.
  delete r;
}

TEST(BAMRead, WrongLengthBIIsAnError) {
  Rec a("a", 0, 10, {M(4)}, 4);
  // Three characters for four bases. With its NUL the tag takes four bytes, so a check that
  // counted the NUL would let it pass.
  a.tagZ("BI", "WXY");
  // The length is checked as soon as the tags are handled: in the constructor when the third
  // argument is true, otherwise on the first call that asks for the values.
  EXPECT_THROW(BAMRead(&a.r, nullptr, true, 0), std::runtime_error);
  BAMRead r(&a.r, nullptr, false, 0);
  EXPECT_THROW(r.biQuals(), std::runtime_error);
}

TEST(Read, DefaultQualityBufferCoversLongReads) {
  // Taken before the long read asks for 20000 values, so that the last check can tell whether
  // growing the default buffer disturbs pointers already handed out.
  const char* small = defaultQualityBuffer();
  Rec a("long", 0, 10, {M(20000)}, 20000);
  BAMRead r(&a.r, nullptr, false, 0);
  const char* t = r.biQuals();
  for (int i = 0; i < 20000; ++i) ASSERT_EQ('N', t[i]) << i;
  EXPECT_EQ('N', small[4095]);  // an earlier buffer stays valid
}

TEST(Read, ToBamRejectsOverlongNames) {
  Read r;
  // BAM stores the name length with its NUL in one byte, so 254 characters (255 with the NUL) is
  // the longest name that fits and 255 characters is one too many.
  std::string name(255, 'x');
  r.name = name.data();
  r.len = 0;
  BamRecord out{};
  EXPECT_THROW(r.toBam(&out), std::runtime_error);
  name.resize(254);
  // The pointer is set again after the resize because r.name only borrows the string's buffer. The
  // same out record is used again, so the throw above must have left it usable.
  r.name = name.data();
  r.toBam(&out);
  EXPECT_EQ(255, out.qnameLen);
  std::free(out.data);
}

// A handle that only carries a header.
class HeaderHandle : public BAMHandle {
 public:
  // The header text and the contig list are given separately, so a test can have contigs without
  // any @SQ line or let the two differ. The header points into this object's own members, so a
  // handle has to stay where it was built.
  HeaderHandle(const std::string& path, const std::string& text, std::vector<std::pair<std::string, uint32_t>> sq)
      : BAMHandle(path, "BAM"), text_(text), sq_(std::move(sq)) {
    h_.targetCount = int32_t(sq_.size());
    for (auto& s : sq_) {
      // Points into the strings held by sq_, which therefore must not change after this loop.
      names_.push_back(s.first.data());
      lengths_.push_back(s.second);
    }
    // Taken after the loop, since push_back may move the array while it grows.
    h_.targetNames = names_.data();
    h_.targetLengths = lengths_.data();
    h_.text = text_.data();
    h_.textLen = uint32_t(text_.size());
    header = &h_;
  }
  int openFile(const char*) override { return 0; }
  int close() override { return 0; }
  BAMHandle* clone() override { return nullptr; }
  int setThreads(thread_coop*, BlockCallback, void*) override { return 0; }
  FetchState* newFetchState() override { return new FetchState(this); }
  int readHeader() override { return 0; }
  int writeHeader() override { return 0; }
  int rewind() override { return 0; }
  int64_t seekUnmapped() override { return 0; }
  // Returns 0, which a read loop such as the one in SequentialWindowsSeeEveryReadOnce takes as the
  // end of the records.
  int readRecord(BamRecord**) override { return 0; }
  int writeRecord(BamRecord*) override { return 0; }
  int64_t tell() override { return 0; }
  int flush() override { return 0; }
  int eofSize() override { return 0; }
  std::string indexSuffix() override { return ""; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, uint32_t>> sq_;
  std::vector<char*> names_;
  std::vector<uint32_t> lengths_;
  BamHeader h_{};
};

// Ends in a line feed so that further header lines can be appended directly.
const char* kHd = "@HD\tVN:1.6\tSO:coordinate\n";

TEST(MergedHeader, ChecksumsAndIdenticalReadGroups) {
  // Only this input has an M5 for c1. A checksum missing from one side is accepted, unlike the AH
  // tag in the failure cases below.
  HeaderHandle a("a.bam", std::string(kHd) + "@SQ\tSN:c1\tLN:100\tM5:abc\n@RG\tID:A\tSM:s\n@PG\tID:p\n",
                 {{"c1", 100}});
  HeaderHandle b("b.bam", std::string(kHd) + "@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:50\n@RG\tID:A\tSM:s\n@PG\tID:p\n",
                 {{"c1", 100}, {"c2", 50}});
  MergedHeader h;
  mergeInputHeaders(h, {&a, &b});
  // Read groups are kept per input, so the identical @RG lines give two entries, while the line
  // for the output header and the sample appear once.
  EXPECT_EQ(2u, h.readGroups.size());
  EXPECT_EQ(1u, h.rgLines.size());
  EXPECT_EQ(1u, h.pgLines.size());
  EXPECT_EQ(1u, h.samples.size());
  // Read groups point back at the header they belong to, so the header must outlive them and stay
  // in place.
  EXPECT_EQ(&h, h.readGroups[1].header);
  EXPECT_STREQ("A", h.readGroups[1].id);
  // The first index is the input and the second the merged contig.
  EXPECT_EQ(-1, h.inputTidByMerged[0][1]);  // input a lacks c2
  EXPECT_EQ(1, h.getContigIndex("c2"));
  EXPECT_EQ(-1, h.getContigIndex(nullptr));
}

TEST(MergedHeader, FailuresAreAllReported) {
  // The message is searched for within what is printed to stderr, as the exception itself is
  // checked only by its type.
  struct Case {
    const char* what;
    std::string a, b;
    const char* message;
  } cases[] = {
      {"AH differs", std::string(kHd) + "@SQ\tSN:c1\tLN:100\tAH:*\n@RG\tID:A\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:c1\tLN:100\n@RG\tID:B\tSM:s\n", "Inconsistent AH tag in @SQ lines for SN:c1"},
      {"SM differs", std::string(kHd) + "@RG\tID:A\tSM:s\n", std::string(kHd) + "@RG\tID:A\tSM:t\n",
       "Readgroup A with different attributes is present in multiple bam files:  a.bam, b.bam.\n"},
      {"HD without tab", std::string("@HD\n@RG\tID:A\tSM:s\n"), std::string(kHd) + "@RG\tID:B\tSM:s\n",
       "The header line (@HD) is missing in BAM file a.bam"},
      {"empty text", std::string(""), std::string(kHd) + "@RG\tID:B\tSM:s\n",
       "There is no readgroup (@RG) in BAM file a.bam"},
      {"no SM", std::string(kHd) + "@RG\tID:A\n", std::string(kHd) + "@RG\tID:B\tSM:s\n",
       "Readgroup A from BAM file a.bam has no SM tag"},
      {"duplicate ID", std::string(kHd) + "@RG\tID:A\tSM:s\n@RG\tID:A\tSM:s\n", std::string(kHd) + "@RG\tID:B\tSM:s\n",
       "Readgroup A occurred more than once in BAM file a.bam"},
  };
  for (const Case& c : cases) {
    HeaderHandle a("a.bam", c.a, {{"c1", 100}});
    HeaderHandle b("b.bam", c.b, {{"c1", 100}});
    MergedHeader h;
    // Capturing starts anew for each case and is ended right after the merge, since gtest allows
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_THROW(mergeInputHeaders(h, {&a, &b}), std::runtime_error) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(c.message)) << c.what << ": " << err;
  }
  // Neither text has @SQ lines, so the lengths 100 and 99 can only come from the target arrays of
  // the headers.
  HeaderHandle a("a.bam", std::string(kHd) + "@RG\tID:A\tSM:s\n", {{"c1", 100}});
  HeaderHandle b("b.bam", std::string(kHd) + "@RG\tID:B\tSM:s\n", {{"c1", 99}});
  MergedHeader h;
  EXPECT_THROW(mergeInputHeaders(h, {&a, &b}), std::runtime_error) << "length";
}

TEST(MergedHeader, CheckReferenceReorders) {
  HeaderHandle a("a.bam", std::string(kHd) + "@RG\tID:A\tSM:s\n", {{"chr2", 50}, {"chr1", 100}});
  MergedHeader h;
  mergeInputHeaders(h, {&a});
  std::vector<Contig> ref = {{"chr0", 0, 10}, {"chr1", 0, 100}, {"chr2", 0, 50}};
  EXPECT_EQ(-1, h.checkReference(ref));  // out of reference order
  ASSERT_EQ(2u, h.contigs.size());
  EXPECT_STREQ("chr1", h.contigs[0].name);  // chr0 is in no input
  EXPECT_EQ(0, h.getContigIndex("chr1"));
  // After the reorder merged contig 0 is chr1, which is contig 1 in the input. This table has to
  // be rearranged together with the contigs, or reads would land on the wrong one.
  EXPECT_EQ(1, h.inputTidByMerged[0][0]);

  HeaderHandle b("b.bam", std::string(kHd) + "@RG\tID:A\tSM:s\n", {{"chr1", 100}, {"chrX", 5}});
  MergedHeader h2;
  mergeInputHeaders(h2, {&b});
  // chrX is not in the reference. The return value is -1 here as well as for the reordered header
  // above, so the contig list is what tells the two outcomes apart.
  EXPECT_EQ(-1, h2.checkReference(ref));
  EXPECT_STREQ("chrX", h2.contigs[1].name);  // unchanged on failure
}

TEST(MergedHeader, FindReadGroup) {
  HeaderHandle a("a.bam", std::string(kHd) + "@RG\tID:A\tSM:s\tPL:ILLUMINA\n", {{"c1", 100}});
  MergedHeader h;
  mergeInputHeaders(h, {&a});
  Rec r("r", 0, 1, {M(2)}, 2);
  // A record without an RG tag is an error, and so is one naming a read group that the input's
  // header lacks.
  EXPECT_THROW(h.findReadGroup(&r.r, 0), std::runtime_error);
  r.tagZ("RG", "Q");
  EXPECT_THROW(h.findReadGroup(&r.r, 0), std::runtime_error);
  // A fresh record, because r already carries the unknown RG.
  Rec s("s", 0, 1, {M(2)}, 2);
  s.tagZ("RG", "A");
  ReadGroup* g = h.findReadGroup(&s.r, 0);
  ASSERT_NE(nullptr, g);
  EXPECT_STREQ("ILLUMINA", g->platform);
  EXPECT_EQ(0, g->sampleIndex);
}

// The cache over the generated test data.
class ReadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("QV_TESTDATA");
    path_ = std::string(d) + "/reads.bam";
    handle_.reset(BAMHandle::open(path_, nullptr, true));
    cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle_.get()});
  }
  void TearDown() override {
    // The cache was built on a raw pointer to the handle, so it goes first.
    cache_.reset();
    handle_.reset();
  }
  std::string path_;
  std::unique_ptr<BAMHandle> handle_;
  std::unique_ptr<ReadCache> cache_;
};

TEST_F(ReadCacheTest, RefillPolicyAndWindows) {
  std::unique_ptr<ReadCache> c(cache_->clone(nullptr));
  ASSERT_NE(nullptr, c->setContig("chr1"));
  c->advance(100000, 100200);
  EXPECT_EQ(100200u, c->loadedEnd);
  // The new window overlaps the old one and reaches further, so loading continues from what is
  // held.
  c->advance(100150, 100300);
  EXPECT_EQ(100300u, c->loadedEnd);
  std::vector<Read*> out;
  const int n = c->getReads(100150, 100300, 0, out);
  EXPECT_GT(n, 0);
  for (Read* r : out) {
    // Windows are half open: a read belongs if it starts before the end and ends after the begin,
    // even when it sticks out on either side.
    EXPECT_LT(r->pos, 100300u);
    EXPECT_GT(r->end, 100150u);
    EXPECT_EQ(0, r->tid);
  }
  // A range before the window or past the loaded end gives nothing.
  out.clear();
  EXPECT_EQ(0, c->getReads(0, 100150, 0, out));
  EXPECT_EQ(0, c->getReads(100300, 100400, 0, out));
  // Backward: starts over.
  c->advance(50, 250);
  EXPECT_EQ(250u, c->loadedEnd);
  EXPECT_EQ(50u, c->windowBegin);
  // Same contig keeps the cache; a non-contig empties it.
  const size_t cached = c->cachedReads().size();
  c->setContig("chr1");
  EXPECT_EQ(cached, c->cachedReads().size());
  EXPECT_EQ(nullptr, c->setContig("NO_COOR"));
  EXPECT_TRUE(c->cachedReads().empty());
  EXPECT_EQ(0, c->fetchUnmapped(0));
  EXPECT_EQ(0, c->fetchUnmapped(100));  // this input has none
}

TEST_F(ReadCacheTest, SequentialWindowsSeeEveryReadOnce) {
  // Windows of 1000 over chr3 count each read once by its start; the total
  // equals the contig's record count from an independent full scan.
  ASSERT_NE(nullptr, cache_->setContig("chr3"));
  long counted = 0;
  std::vector<Read*> out;
  // The last window starts at 16000 and runs past the contig's 16500 bases, which advance has to
  // accept.
  for (uint32_t b = 0; b < 16500; b += 1000) {
    cache_->advance(b, b + 1000);
    out.clear();
    cache_->getReads(b, b + 1000, 0, out);
    // A read crossing a border can come back for both windows. One at 990 that reaches beyond 1000
    // is counted in the first and passed over in the second.
    for (Read* r : out)
      if (r->pos >= b && r->pos < b + 1000) ++counted;
  }
  // A handle of its own keeps this scan from moving the file position the cache uses.
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path_, nullptr, false));
  h->readHeader();
  BamRecord* rec = nullptr;
  long want = 0;
  while (h->readRecord(&rec) > 0)
    if (rec->tid == 2) ++want;
  // The record starts as null and is allocated by readRecord, so it stays null if nothing was
  // read. Its data has to be freed before the record itself.
  if (rec) std::free(rec->data);
  std::free(rec);
  EXPECT_EQ(want, counted);
  // Consecutive windows must not load a record twice, even if it was returned twice.
  EXPECT_EQ(uint64_t(want), cache_->recordsLoaded);
}

// Readers sharing one cache, each through its view, get from every call
// exactly what a cache of their own, moved by their own requests alone,
// gives: shards walked in windows with margins of their own (one reader's
// reaches 4000 bases back and ahead, one asks for nothing at the first
// window of a shard), shards that jump ahead, come back below the window or
// change contig, queries below the reader's window and past its loaded end.
TEST_F(ReadCacheTest, EachReaderSeesWhatItsOwnCacheWould) {
  struct Reader {
    uint32_t behind, ahead;  // the margins around a shard
    bool idleFirst;          // asks for nothing at a shard's first window
  };
  const std::vector<Reader> readers = {{0, 0, false}, {4000, 4000, false}, {300, 700, true}, {1200, 600, false}};
  struct ShardSpan {
    const char* contig;
    uint32_t begin, end;
  };
  // In the order one walker takes them.
  const std::vector<ShardSpan> shards = {{"chr2", 0, 20000},       {"chr2", 20000, 41000},   {"chr2", 90000, 90400},
                                         {"chr2", 90600, 91000},   {"chr2", 60000, 70000},   {"chr2", 70000, 70150},
                                         {"chr3", 0, 16500},       {"chr2", 150000, 152500}, {"chr2", 152510, 152700},
                                         {"chr2", 298000, 300000}};
  const uint32_t step = 1000;
  const size_t n = readers.size();
  std::unique_ptr<ReadCache> shared(cache_->clone(nullptr));
  std::vector<std::unique_ptr<ReadCache>> own;
  for (size_t i = 0; i < n; ++i) own.emplace_back(cache_->clone(nullptr));
  // Tells the shared cache how many views to keep. The request list below has one entry per reader
  // in the same order.
  shared->setReaders(n);
  std::vector<ReadCache::Request> requests(n);
  // The caches hold separate Read objects, so reads are compared by name, position and flag
  // instead of by pointer. The order of the results counts too.
  auto names = [](const std::vector<Read*>& v) {
    std::vector<std::string> out;
    for (const Read* r : v) out.push_back(std::string(r->name) + ":" + std::to_string(r->pos) + ":" +
                                          std::to_string(r->flag));
    return out;
  };
  long compared = 0;
  for (const ShardSpan& s : shards) {
    SCOPED_TRACE(std::string(s.contig) + ":" + std::to_string(s.begin));
    const uint32_t length = s.contig[3] == '2' ? 300000 : 16500;
    ASSERT_NE(nullptr, shared->setContig(s.contig));
    for (auto& c : own) ASSERT_NE(nullptr, c->setContig(s.contig));
    std::vector<uint32_t> lo(n);
    // Clamped at 0, as the subtraction is unsigned. For the shard at 20000 the second reader
    // starts at 16000, for the one at 0 it starts at 0.
    for (size_t i = 0; i < n; ++i) lo[i] = s.begin > readers[i].behind ? s.begin - readers[i].behind : 0;
    // Windows end on multiples of 1000 or at the shard's end, so the shard from 152510 to 152700
    // is a single window of 190 bases.
    for (uint32_t pos = s.begin; pos < s.end; pos = (pos / step + 1) * step) {
      const uint32_t wend = std::min(s.end, (pos / step + 1) * step);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t end = std::min(length, wend + readers[i].ahead);
        // A reader that does not move still hands in a request, marked as such, and its own cache
        // is left alone too. Both sides must then keep answering from the previous state.
        const bool moves = !(readers[i].idleFirst && pos == s.begin) && end > lo[i];
        requests[i] = {moves, lo[i], end};
        if (moves) own[i]->advance(lo[i], end);
      }
      shared->advance(requests);
      for (size_t i = 0; i < n; ++i) {
        // The window itself, the range the reader loaded, a range wider than the largest margin of
        // 4000 on both sides, and the whole contig.
        const uint32_t queries[][2] = {{pos, wend},
                                       {lo[i], std::min(length, wend + readers[i].ahead)},
                                       {pos > 5000 ? pos - 5000 : 0, std::min(length, wend + 6000)},
                                       {0, length}};
        for (const auto& q : queries) {
          std::vector<Read*> mine, theirs;
          // Selects whose view the next getReads answers from, so it has to come before the query.
          shared->readAs(int(i));
          shared->getReads(q[0], q[1], 0x400, mine);
          own[i]->getReads(q[0], q[1], 0x400, theirs);
          ASSERT_EQ(names(theirs), names(mine)) << "reader " << i << " [" << q[0] << ", " << q[1] << ")";
          compared += long(theirs.size());
        }
        // The next lower bound trails the window just finished. For the third reader a window
        // ending at 21000 gives 20700.
        lo[i] = wend > readers[i].behind ? wend - readers[i].behind : 0;
      }
      shared->readAs(-1);
    }
  }
  // Guards against a test that passes because both sides returned nothing.
  EXPECT_GT(compared, 10000);
}

// Shard patterns over chr2 (300000 bases) as walkers produce them: every
// shard's records are counted by its owner, whichever window loaded them,
// and the sum meets the index once the reference is whole. With the index's
// count off by one, an exact pattern fails at its last shard and one that
// cannot count exactly never compares.
TEST_F(ReadCacheTest, OwnedRecordsMeetTheIndexCount) {
  // One shard as a walker takes it, with the way it moves through it.
  struct Piece {
    int walker;
    uint32_t begin, end;
    uint32_t step;    // window size
    uint32_t margin;  // loaded past each window, and kept before it
    uint32_t gapAt;   // a window start the walker leaps over (0: none)
  };
  struct Case {
    const char* name;
    std::vector<Piece> shards;
    bool exact;
  };
  const uint32_t L = 300000;
  // In the skipping case walker 0 loads up to 120000 through its margin, but those reads are
  // walker 1's to count. Overlapping intervals would count the reads between 100000 and 200000
  // twice, and a partial walk never makes the reference whole.
  const std::vector<Case> cases = {
      {"one walker, shards in order, margins across borders",
       {{0, 0, 100000, 10000, 2000, 0}, {0, 100000, 200000, 10000, 2000, 0}, {0, 200000, L, 10000, 2000, 0}},
       true},
      {"two walkers interleaved",
       {{0, 0, 100000, 7000, 500, 0}, {1, 100000, 200000, 7000, 500, 0}, {0, 200000, L, 7000, 500, 0}},
       true},
      {"one walker, shards backwards",
       {{0, 200000, L, 10000, 2000, 0}, {0, 100000, 200000, 10000, 2000, 0}, {0, 0, 100000, 10000, 2000, 0}},
       true},
      {"one walker skips a shard another takes",
       {{0, 0, 100000, 10000, 20000, 0}, {1, 100000, 200000, 10000, 0, 0}, {0, 200000, L, 10000, 0, 0}},
       true},
      // Its cache already went past these reads (counted for no shard) and
      // does not start over, as the window stays inside what it holds.
      {"a walker comes back below what it read",
       {{1, 0, 95000, 10000, 0, 0}, {0, 100000, 200000, 10000, 100000, 0}, {0, 95000, 100000, 5000, 0, 0},
        {1, 200000, L, 10000, 0, 0}},
       false},
      {"a window leaps past reads", {{0, 0, 150000, 10000, 0, 60000}, {0, 150000, L, 10000, 0, 0}}, false},
      {"overlapping intervals", {{0, 0, 200000, 10000, 0, 0}, {1, 100000, L, 10000, 0, 0}}, false},
      {"part of the reference", {{0, 0, 200000, 10000, 0, 0}}, false},
  };
  BamIndex* idx = dynamic_cast<BamIndex*>(handle_->index);
  ASSERT_NE(nullptr, idx);
  // A reference and not a copy, so the change below reaches the index that the caches consult. Bin
  // list 1 belongs to chr2.
  auto& meta = idx->bins[1][BamIndex::kMetaBin];
  ASSERT_EQ(2u, meta.size());
  for (int off : {0, 1}) {
    meta[1].begin += uint64_t(off);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (off ? ", count off" : ""));
      // Built anew for each case so that counts start from nothing. Both walkers are clones of it,
      // and their counts have to add up across the two.
      ReadCache root(std::vector<BAMHandle*>{handle_.get()});
      std::unique_ptr<ReadCache> walkers[2] = {std::unique_ptr<ReadCache>(root.clone(nullptr)),
                                               std::unique_ptr<ReadCache>(root.clone(nullptr))};
      int failedAt = -1;
      for (size_t k = 0; k < c.shards.size(); ++k) {
        const Piece& p = c.shards[k];
        ReadCache& w = *walkers[p.walker];
        ASSERT_NE(nullptr, w.setContig("chr2"));
        // Opens the count for this shard before its first window is loaded. endOwned closes it
        // after the last one and is where a mismatch is thrown.
        w.beginOwned(p.begin, p.end);
        for (uint32_t at = p.begin; at < p.end; at += p.step) {
          // With a gap at 60000 the windows starting at 60000, 70000 and 80000 are left out and
          // the walk resumes at 90000.
          if (p.gapAt && at >= p.gapAt && at < p.gapAt + 30000) continue;
          const uint32_t lo = at > p.margin ? at - p.margin : 0;
          // The window is cut at the shard's end before the margin is added, so the last window
          // still loads past the border: up to 100500 for a shard ending at 100000 with a margin
          // of 500.
          w.advance(lo, std::min(L, std::min(p.end, at + p.step) + p.margin));
        }
        try {
          w.endOwned();
        } catch (const std::runtime_error& e) {
          failedAt = int(k);
          EXPECT_NE(nullptr, std::strstr(e.what(), "reads.bam: reference chr2: the index says"));
        }
      }
      // The comparison comes with the last shard walked, whatever its position. In the backwards
      // case that is index 2, the shard starting at 0. With the true count, or where exact is
      // false, nothing may fail and the value stays -1.
      EXPECT_EQ(off && c.exact ? int(c.shards.size()) - 1 : -1, failedAt);
    }
    // Puts the count back before the next round.
    meta[1].begin -= uint64_t(off);
  }
}

}  // namespace
