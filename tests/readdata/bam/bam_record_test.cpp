/*
 * Tests BamRecord, its tag helpers and BamHeader on records built in memory, with no BAM file
 * involved. Most tests turn a CIGAR string into packed words, let Rec::make assemble a record
 * through assign, then change it and compare the result with values worked out by hand. Tables of
 * cases cover the CIGAR rules, and validate is used after edits to show that the data block is
 * still well formed. Memory is C style: a record's data comes from malloc and must be freed by
 * whoever holds the record.
 */
#include "readdata/bam/bam_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses "5M2B5M" into CIGAR words.
std::vector<uint32_t> parseCigar(const std::string& s) {
  std::vector<uint32_t> out;
  // Digits build up n until a letter closes the operation, which is packed as length << 4 | code.
  // "5M" becomes 5 << 4 | 0 = 80.
  uint32_t n = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
    } else {
      out.push_back(n << 4 | uint32_t(bamCigarCode[int(c)]));
      n = 0;
    }
  }
  return out;
}

// Turns the packed words back into text, the reverse of parseCigar, so that expected CIGARs can be
// written as strings.
std::string cigarText(const BamRecord& r) {
  std::string s;
  for (int i = 0; i < r.cigarCount; i++)
    s += std::to_string(cigarLen(r.cigarAt(i))) + kCigarLetters[cigarOp(r.cigarAt(i))];
  return s;
}

// Owns one record for the length of a test. The record starts zeroed, so data is null until make
// or copyFrom fills it, and free accepts null if that never happens.
struct Rec {
  BamRecord r{};
  ~Rec() { free(r.data); }
  BamRecord* operator->() { return &r; }
  // A record with the given CIGAR, bases and qualities (null: absent).
  void make(const char* name, int32_t pos, const std::string& cigar, const std::string& bases,
            const std::vector<uint8_t>* quals = nullptr, uint16_t flag = 0) {
    auto c = parseCigar(cigar);
    // calcEnd reads the start and the operation count from the record but the words from its
    // argument, so a scratch record with these two fields is enough. An empty CIGAR gets an end of
    // pos + 1.
    BamRecord tmp{};
    tmp.pos = pos;
    tmp.cigarCount = uint16_t(c.size());
    int32_t end = c.empty() ? pos + 1 : tmp.calcEnd(c.data());
    // A failed ASSERT leaves only make, not the calling test, which then goes on with an
    // unfinished record.
    ASSERT_EQ(0, r.assign(name, int(strlen(name)), flag, 0, pos, end, 60, int(c.size()), c.data(), -1,
                          -1, 0, int(bases.size()), bases.c_str(), quals ? quals->data() : nullptr, 0,
                          nullptr));
  }
};

TEST(BamRecord, CalcEndWithBackOps) {
  struct Case {
    const char* cigar;
    int32_t end;
  } cases[] = {
      {"10M", 110}, {"5M2B5M", 108}, {"10M3B", 110}, {"3M5B4M", 104}, {"5S10M2D3M", 115},
      {"4M2I4M", 108}, {"5M10N5M", 120},
  };
  // For 5M2B5M the walk goes 100, 105, 103, 108. In 3M5B4M the step back would pass the start: the
  // expected 104 is 100 + 4, not 98 + 4. A final B does not shorten the end, so 10M3B stays at
  // 110.
  for (auto& c : cases) {
    auto cig = parseCigar(c.cigar);
    BamRecord r{};
    r.pos = 100;
    r.cigarCount = uint16_t(cig.size());
    EXPECT_EQ(c.end, r.calcEnd(cig.data())) << c.cigar;
  }
}

TEST(BamRecord, QueryAndReferenceLength) {
  auto cig = parseCigar("5S10M2D3I4M2H");
  BamRecord r{};
  r.cigarCount = uint16_t(cig.size());
  // The query length adds S, M and I: 5 + 10 + 3 + 4 = 22. The reference length adds M and D: 10 +
  // 2 + 4 = 16. H counts in neither.
  EXPECT_EQ(22, r.queryLength(cig.data()));
  EXPECT_EQ(16, r.referenceLength(cig.data()));
}

TEST(BamRecord, CheckCigar) {
  struct Case {
    const char* cigar;
    int seqLen;
    int want;
  } cases[] = {
      {"", 0, 2},           {"10M", 10, 0},       {"2D8M", 8, 2},      {"8M2D", 8, 2},
      {"4M2I2D4M", 10, 2},  {"2I8M", 10, 0},      {"4M2I2I4M", 12, 2}, {"4M2S4M", 10, 2},
      {"5H2S10M", 12, 0},   {"10M2S5H", 12, 0},   {"5M5H5M", 10, 2},   {"10M", 9, 2},
      {"5S5S", 10, 2},      {"5S2D5M", 10, 2},
  };
  for (auto& c : cases) {
    auto cig = parseCigar(c.cigar);
    BamRecord r{};
    r.cigarCount = uint16_t(cig.size());
    r.seqLen = c.seqLen;
    EXPECT_EQ(c.want, r.checkCigar(cig.data())) << c.cigar;
  }
  // Operation code 11 is unknown and sets bit 1. Only that bit is tested, because seqLen 0 also
  // disagrees with the length 10.
  uint32_t bad[] = {10u << 4 | 11u};
  BamRecord r{};
  r.cigarCount = 1;
  r.seqLen = 0;
  EXPECT_EQ(1, r.checkCigar(bad) & 1);
}

// One walk for several tags finds what findTag finds for each: the first
// field of a repeated tag, null for an absent one.
TEST(BamRecord, FindTagsInOneWalk) {
  Rec rec;
  rec.make("r1", 10, "4M", "ACGT");
  uint8_t one = 1, two = 2;
  rec->appendTag("XN", 'C', 1, &one);
  rec->appendTag("SA", 'Z', 9, "chr1,5,+;");
  rec->appendTag("XN", 'C', 1, &two);
  static const char* const kTags[4] = {"XN", "SA", "MQ", "xn"};
  // Left uninitialized on purpose: findTags has to store null itself for MQ and for "xn", which
  // differs from "XN" in case.
  uint8_t* found[4];
  rec->findTags(kTags, 4, found);
  for (int i = 0; i < 4; i++) EXPECT_EQ(rec->findTag(kTags[i]), found[i]) << kTags[i];
  EXPECT_EQ(1, tagToInt(found[0]));
  EXPECT_EQ(nullptr, found[2]);
}

TEST(BamRecord, AuxFindAppendRemove) {
  Rec rec;
  rec.make("r1", 10, "4M", "ACGT");
  // The size before any tag is added; taking every tag out again has to bring dataLen back to
  // exactly this value.
  int32_t base = rec->dataLen;
  double d = 2.5;
  rec->appendTag("XD", 'd', 8, &d);
  uint8_t nm = 3;
  rec->appendTag("NM", 'C', 1, &nm);
  // The length given for a Z value counts the closing zero byte, so "rg1" takes 4.
  rec->appendTag("RG", 'Z', 4, "rg1");
  uint8_t* p = rec->findTag("NM");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(3, tagToInt(p));
  EXPECT_DOUBLE_EQ(2.5, tagToDouble(rec->findTag("XD")));
  EXPECT_STREQ("rg1", tagToString(rec->findTag("RG")));
  EXPECT_EQ(nullptr, rec->findTag("nm"));  // case-sensitive
  EXPECT_EQ(nullptr, rec->validate());

  std::vector<uint8_t*> tags;
  rec->listTags(tags);
  ASSERT_EQ(3u, tags.size());
  // Entries from listTags point at the two-letter name, whereas findTag returns a pointer to the
  // type byte behind it, which is what the tagTo readers expect.
  EXPECT_EQ(0, memcmp(tags[1], "NM", 2));

  // NM sits between XD and RG, so its removal moves RG. Pointers taken earlier no longer fit,
  // which is why each later use calls findTag again.
  rec->removeTag(rec->findTag("NM"));
  EXPECT_EQ(nullptr, rec->findTag("NM"));
  EXPECT_STREQ("rg1", tagToString(rec->findTag("RG")));
  EXPECT_EQ(nullptr, rec->removePGTag());
  rec->removeTag(rec->findTag("XD"));
  rec->removeTag(rec->findTag("RG"));
  EXPECT_EQ(0, rec->auxLen);
  EXPECT_EQ(base, rec->dataLen);

  rec->appendTag("PG", 'Z', 3, "bw");
  EXPECT_NE(nullptr, rec->removePGTag());
  EXPECT_EQ(base, rec->dataLen);
}

TEST(BamRecord, TagReadersTypes) {
  uint8_t c[] = {'c', 0xfe};
  // Values are little-endian: the bytes 00 80 form 0x8000, which is -32768 as a signed 16-bit
  // number. A reader applied to another type, or to null in the case of tagToInt, returns 0 or
  // null instead of failing.
  uint8_t s[] = {'s', 0x00, 0x80};
  uint8_t A[] = {'A', 'x'};
  EXPECT_EQ(-2, tagToInt(c));
  EXPECT_EQ(-32768, tagToInt(s));
  EXPECT_EQ(0, tagToInt(A));
  EXPECT_EQ('x', tagToChar(A));
  EXPECT_EQ(0, tagToChar(c));
  EXPECT_EQ(nullptr, tagToString(A));
  EXPECT_EQ(0, tagToInt(nullptr));
}

TEST(BamRecord, FormatTag) {
  struct Case {
    std::vector<uint8_t> field;
    const char* text;
  } cases[] = {
      {{'N', 'M', 'C', 3}, "NM:i:3"},
      {{'X', 'c', 'c', 0xff}, "Xc:i:-1"},
      {{'X', 'A', 'A', 'q'}, "XA:A:q"},
      {{'R', 'G', 'Z', 'a', 'b', 0}, "RG:Z:ab"},
      {{'X', 'B', 'B', 'C', 2, 0, 0, 0, 1, 2}, "XB:B:-"},
      {{'X', 'F', 'f', 0, 0, 0xc0, 0x3f}, "XF:f:1.500000"},
  };
  char buf[64];
  for (auto& c : cases) {
    // The input starts at the tag name, not the type. All integer types print as "i", array
    // contents are shown as "-", and the float bytes 00 00 c0 3f are 0x3fc00000, or 1.5. The
    // returned length leaves out the closing zero.
    int n = formatTag(buf, sizeof buf, c.field.data());
    EXPECT_STREQ(c.text, buf);
    EXPECT_EQ(int(strlen(c.text)), n);
    char big[64];
    EXPECT_EQ(n, formatTagUnbounded(big, c.field.data()));
    EXPECT_STREQ(c.text, big);
  }
  uint8_t unknown[] = {'X', 'X', 'q', 1};
  EXPECT_EQ(0, formatTagUnbounded(buf, unknown));
  // Truncation reports the full length like snprintf.
  uint8_t z[] = {'R', 'G', 'Z', 'a', 'b', 'c', 'd', 0};
  // The full text "RG:Z:abcd" has 9 characters, but a buffer of 4 has room for three and the
  // closing zero.
  EXPECT_EQ(9, formatTag(buf, 4, z));
  EXPECT_STREQ("RG:", buf);
}

TEST(BamRecord, BaseEncodeDecode) {
  Rec rec;
  // The sixteen letters stand in the order of their 4-bit codes, so every possible code makes the
  // trip once.
  rec.make("r", 0, "16M", "=ACMGRSVTWYHKDBN");
  char out[17] = {};
  rec->getBases(out, false);
  EXPECT_STREQ("=ACMGRSVTWYHKDBN", out);
  rec->getBases(out, true);  // forward read: same as plain
  EXPECT_STREQ("=ACMGRSVTWYHKDBN", out);

  Rec rev;
  rev.make("r", 0, "5M", "ACGTN", nullptr, BAM_FREVERSE);
  char o5[6] = {};
  // With true, a read flagged as reverse comes back as sequenced: the stored ACGTN is reversed and
  // complemented to NACGT.
  rev->getBases(o5, true);
  EXPECT_STREQ("NACGT", o5);
  rev->setBases("NACGT", true);  // round trip through the reverse complement
  rev->getBases(o5, false);
  EXPECT_STREQ("ACGTN", o5);
  rev->setBases("acgtX", false);  // not in the table: code 0
  rev->getBases(o5, false);
  EXPECT_STREQ("=====", o5);
  // Odd length keeps the low nibble of the last byte zero.
  Rec odd;
  odd.make("o", 0, "3M", "ACG");
  // Three bases fill one byte and a half. A stray value in the unused half would make equal reads
  // differ in a byte comparison.
  EXPECT_EQ(0, odd->seq()[1] & 0xf);
}

TEST(BamRecord, SwapEndianTwiceIsIdentity) {
  Rec rec;
  rec.make("r1", 10, "3M1I3M", "ACGTACG");
  int32_t i32 = 123456;
  rec->appendTag("XI", 'i', 4, &i32);
  uint16_t s16 = 513;
  rec->appendTag("XS", 'S', 2, &s16);
  double d = 1.25;
  rec->appendTag("XD", 'd', 8, &d);
  rec->appendTag("XZ", 'Z', 3, "hi");
  // An array of three 16-bit values: subtype, a 4-byte count of 3, then 1, 2 and 3. Count and
  // elements have different widths and must be swapped separately.
  uint8_t arr[] = {'s', 3, 0, 0, 0, 1, 0, 2, 0, 3, 0};
  rec->appendTag("XB", 'B', sizeof arr, arr);
  std::vector<uint8_t> before(rec->data, rec->data + rec->dataLen);
  rec->swapEndian(rec->dataLen, rec->data);
  // Shows that the first call changed something; otherwise a function doing nothing would pass the
  // identity check below.
  EXPECT_NE(before, std::vector<uint8_t>(rec->data, rec->data + rec->dataLen));
  // This call starts from swapped bytes, where the array count 3 reads as 0x03000000 on a
  // little-endian machine until it is turned back.
  rec->swapEndian(rec->dataLen, rec->data);
  EXPECT_EQ(before, std::vector<uint8_t>(rec->data, rec->data + rec->dataLen));
}

TEST(BamRecord, CompareLevels) {
  Rec a, b;
  a.make("r1", 100, "4M", "ACGT");
  b.make("r1", 100, "4M", "ACGT");
  EXPECT_EQ(0, a->compare(&b.r, 5, nullptr, nullptr, false, 0));
  // Core: unplaced after placed; forward before reverse.
  b->tid = -1;
  EXPECT_LT(a->compareCore(&b.r, false, 0), 0);
  // Passing true leaves the reference out of the comparison, so the differing tid no longer
  // counts.
  EXPECT_EQ(0, a->compareCore(&b.r, true, 0));
  b->tid = 0;
  b->flag = BAM_FREVERSE;
  EXPECT_LT(a->compareCore(&b.r, false, 0), 0);
  b->flag = 0;
  b->isize = 7;
  EXPECT_NE(0, a->compareCore(&b.r, false, 0));
  EXPECT_EQ(0, a->compareCore(&b.r, false, BamRecord::kIgnoreIsize));
  b->isize = 0;
  // Level 1 sees bases; level 0 does not.
  b->setBases("ACGA", false);
  EXPECT_EQ(0, a->compare(&b.r, 0, nullptr, nullptr, false, 0));
  EXPECT_NE(0, a->compare(&b.r, 1, nullptr, nullptr, false, 0));
  b->setBases("ACGT", false);
  // Tags: level 1 ignores them, level 2 with a list compares listed ones.
  uint8_t one = 1, two = 2;
  a->appendTag("NM", 'C', 1, &one);
  b->appendTag("NM", 'C', 1, &two);
  a->appendTag("XX", 'Z', 2, "a");
  EXPECT_EQ(0, a->compare(&b.r, 1, nullptr, nullptr, false, 0));
  std::vector<const char*> nm = {"NM"};
  // At levels 2 and 3 the list names the tags to compare. Here NM is 1 against 2, so the first
  // record sorts lower. A listed tag present only in the first record gives 1, and one missing
  // from both gives 0.
  EXPECT_LT(a->compare(&b.r, 2, &nm, nullptr, false, 0), 0);
  std::vector<const char*> xx = {"XX"};
  EXPECT_EQ(1, a->compare(&b.r, 2, &xx, nullptr, false, 0));
  std::vector<const char*> none = {"YY"};
  EXPECT_EQ(0, a->compare(&b.r, 3, &none, nullptr, false, 0));
  // Level 4: unordered tag sets, listed names removed first.
  Rec c, d;
  c.make("r1", 100, "4M", "ACGT");
  d.make("r1", 100, "4M", "ACGT");
  c->appendTag("AA", 'C', 1, &one);
  c->appendTag("BB", 'Z', 2, "x");
  d->appendTag("BB", 'Z', 2, "x");
  // Same value as in c, but with type 'c' instead of 'C' and in the other order. Level 4 treats
  // the two sets as equal; level 5 does not.
  d->appendTag("AA", 'c', 1, &one);
  EXPECT_EQ(0, c->compare(&d.r, 4, nullptr, nullptr, false, 0));
  EXPECT_NE(0, c->compare(&d.r, 5, nullptr, nullptr, false, 0));
  d->appendTag("PG", 'Z', 2, "p");
  EXPECT_LT(c->compare(&d.r, 4, nullptr, nullptr, false, 0), 0);
  std::vector<const char*> pg = {"PG"};
  // At level 4 the list has the opposite role: its tags are ignored, so the extra PG no longer
  // matters.
  EXPECT_EQ(0, c->compare(&d.r, 4, &pg, nullptr, false, 0));
  // Starts at a value the comparison would not produce here, so reading 0 afterwards proves that
  // it was written.
  int core = 99;
  c->compare(&d.r, 4, &pg, &core, false, 0);
  EXPECT_EQ(0, core);
}

TEST(BamRecord, CompareCorruptQualityTag) {
  Rec a, b;
  a.make("r1", 100, "8M", "ACGTACGT");
  b.make("r1", 100, "8M", "ACGTACGT");
  // BI is expected to carry one character per base. This one has 2 for a read of 8, while the
  // other record's has all 8, so the error must name the first file.
  a->appendTag("BI", 'Z', 3, "AB");  // shorter than the read
  b->appendTag("BI", 'Z', 9, "ABCDEFGH");
  std::vector<const char*> bi = {"BI"};
  try {
    a->compare(&b.r, 2, &bi, nullptr, false, 0);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "Corrupted aux data for tag BI in the first bam file, read name r1"));
  }
}

TEST(BamRecord, InsertSize) {
  // Forward read at 100, reverse mate covering 300-400.
  EXPECT_EQ(300, calcInsertSize(0, 0, 100, 150, 0, BAM_FREVERSE, 300, 400));
  // The size runs between the 5' ends, which is the start of a forward read and the end of a
  // reverse one: 100 - 400 = -300. Two forward reads starting at the same place give 0, as do an
  // unmapped read and mates on different references.
  EXPECT_EQ(-300, calcInsertSize(0, BAM_FREVERSE, 300, 400, 0, 0, 100, 150));
  EXPECT_EQ(0, calcInsertSize(0, 0, 100, 150, 0, 0, 100, 120));
  EXPECT_EQ(0, calcInsertSize(0, BAM_FUNMAP, 100, 150, 0, 0, 300, 400));
  EXPECT_EQ(0, calcInsertSize(0, 0, 100, 150, 1, 0, 300, 400));
  Rec a, b;
  a.make("p", 100, "50M", std::string(50, 'A'));
  b.make("p", 300, "100M", std::string(100, 'A'), nullptr, BAM_FREVERSE);
  EXPECT_EQ(300, a->insertSizeTo(&b.r));
  EXPECT_EQ(-300, b->insertSizeTo(&a.r));
}

TEST(BamRecord, SyncMateFlags) {
  uint16_t f1 = BAM_FUNMAP | BAM_FPAIRED, f2 = BAM_FREVERSE | BAM_FMUNMAP | BAM_FPAIRED;
  // f2's mate-unmapped follows f1 (set), f1's mate-unmapped follows f2 (clear).
  f2 &= ~BAM_FMUNMAP;
  // f2's mate-unmapped bit was cleared just above, so only this call can have set it when it is
  // checked.
  syncMateFlags(&f1, &f2);
  EXPECT_TRUE(f2 & BAM_FMUNMAP);
  EXPECT_FALSE(f1 & BAM_FMUNMAP);
  EXPECT_TRUE(f1 & BAM_FMREVERSE);
  EXPECT_FALSE(f2 & BAM_FMREVERSE);
}

TEST(BamRecord, RemoveBackOps) {
  struct Case {
    const char* cigar;
    const char* bases;
    std::vector<uint8_t> quals;
    int result;
    const char* newCigar;
    const char* newBases;
    std::vector<uint8_t> newQuals;
  } cases[] = {
      // Overlap agrees: qualities take the larger value.
      {"5M2B5M", "ACGTATACCC", {10, 10, 10, 30, 5, 20, 40, 1, 1, 1}, 0, "8M", "ACGTACCC",
       {10, 10, 10, 30, 40, 1, 1, 1}},
      // Overlap differs: the higher-quality base wins, quality is the difference.
      {"4M1B2M", "ACGTCA", {9, 9, 9, 10, 30, 7}, 0, "5M", "ACGCA", {9, 9, 9, 20, 7}},
      // Trailing B is dropped.
      {"10M3B", "ACGTACGTAC", {}, 0, "10M", "ACGTACGTAC", {}},
      // No B: untouched.
      {"4M", "ACGT", {}, 0, "4M", "ACGT", {}},
  };
  // In 5M2B5M the bases TA are read twice, with qualities 30, 5 and then 20, 40, which merge to
  // 30, 40. In 4M1B2M, T with 10 meets C with 30, leaving C with 30 - 10 = 20.
  for (auto& c : cases) {
    Rec r;
    r.make("b", 100, c.cigar, c.bases, c.quals.empty() ? nullptr : &c.quals);
    uint8_t nm = 1;
    r->appendTag("NM", 'C', 1, &nm);
    EXPECT_EQ(c.result, r->removeBackOps()) << c.cigar;
    EXPECT_EQ(c.newCigar, cigarText(r.r)) << c.cigar;
    std::string got(size_t(r->seqLen), ' ');
    r->getBases(got.data(), false);
    EXPECT_EQ(c.newBases, got) << c.cigar;
    if (!c.newQuals.empty()) {
      EXPECT_EQ(c.newQuals, std::vector<uint8_t>(r->qual(), r->qual() + r->seqLen)) << c.cigar;
    }
    // Shrinking the CIGAR, bases and qualities moves the tags that follow them, so NM must still
    // be found with its value.
    EXPECT_EQ(1, tagToInt(r->findTag("NM"))) << c.cigar;
    EXPECT_EQ(nullptr, r->validate()) << c.cigar;
  }
  Rec lead;
  // A B operation with nothing before it cannot be resolved: the call returns -1 and marks the
  // read unmapped.
  lead.make("b", 100, "2B4M", "ACGT");
  EXPECT_EQ(-1, lead->removeBackOps());
  EXPECT_TRUE(lead->flag & BAM_FUNMAP);
  Rec tooFar;
  // Steps back 5 when only 2 bases have been placed, which fails in the same way.
  tooFar.make("b", 100, "2M5B4M", "ACGTAC");
  EXPECT_EQ(-1, tooFar->removeBackOps());
  EXPECT_TRUE(tooFar->flag & BAM_FUNMAP);
}

TEST(BamRecord, DupCopyAndDump) {
  Rec a;
  std::vector<uint8_t> q = {30, 31, 32, 33};
  a.make("read1", 99, "2S2M", "ACGT", &q, BAM_FPAIRED | BAM_FREVERSE);
  a->mtid = 0;
  a->mpos = 199;
  a->isize = -150;
  uint8_t nm = 0;
  a->appendTag("NM", 'C', 1, &nm);
  BamRecord* d = a->dup();
  // The copy is allocated to the exact size, without spare room. Both its data and the record
  // itself belong to the caller, hence the two calls to free below.
  EXPECT_EQ(d->dataLen, d->dataCap);
  EXPECT_EQ(0, a->compare(d, 5, nullptr, nullptr, false, 0));
  Rec c;
  c->copyFrom(d);
  EXPECT_EQ(0, c->compare(d, 5, nullptr, nullptr, false, 0));
  free(d->data);
  free(d);

  char* names[] = {const_cast<char*>("chr1")};
  std::vector<char> buf(a->dumpSize());
  a->dump(buf.data(), 1, names, 1);
  // Positions are stored from 0 and printed from 1, so 99 becomes 100. The flag is 1 + 16 = 17,
  // and quality 30 prints as character 63, "?".
  EXPECT_STREQ("read1\t17\tchr1\t100\t60\t2S2M\t=\t200\t-150\tACGT\t?@AB", buf.data());
  a->dump(buf.data(), 2, names, 1);
  EXPECT_STREQ("read1\t17\tchr1\t100\t60\t2S2M\t=\t200\t-150\tACGT\t?@AB\tNM:i:0", buf.data());
  a->dump(buf.data(), 0, names, 1);
  // Mode 0 adds one to the end as well: 2S2M covers two reference bases, 99 + 2 = 101, shown as
  // 102.
  EXPECT_STREQ("chr1 100 102 17 read1 60 chr1 200 -150", buf.data());
  // Bin 1 contradicts the position, whose proper bin is 4681, and dump points this out with "(!)".
  a->bin = 1;
  a->dump(buf.data(), 2, names, 1);
  EXPECT_NE(nullptr, strstr(buf.data(), "\tbin=1(!)"));
  char hdr[128];
  BamRecord::dumpHeaderLine(hdr, 0);
  EXPECT_STREQ("#tid pos end flag qname qual mtid mpos isize", hdr);
}

TEST(BamRecord, TargetNameAndBin) {
  char* names[] = {const_cast<char*>("chr1"), const_cast<char*>("chr2")};
  EXPECT_STREQ("*", targetName(names, 2, -1));
  EXPECT_STREQ("INVALID_TID", targetName(names, 2, 2));
  EXPECT_STREQ("chr2", targetName(names, 2, 1));
  EXPECT_EQ(4681, bamRegionToBin(0, 1));
  // An unplaced read has start -1, which shifts to window -1 and so gives 4681 - 1 = 4680.
  EXPECT_EQ(4680, bamRegionToBin(-1, 0));
  // 16000 to 17000 crosses the window border at 16384, so no smallest bin holds it and the next
  // level, which starts at 585, is used.
  EXPECT_EQ(585, bamRegionToBin(16000, 17000));
  EXPECT_EQ(0, bamRegionToBin(0, 1 << 29));
}

TEST(BamRecord, ValidateRejectsBrokenLayouts) {
  Rec r;
  r.make("abc", 0, "4M", "ACGT");
  EXPECT_EQ(nullptr, r->validate());
  r->data[1] = 0;  // zero byte inside the name
  EXPECT_NE(nullptr, r->validate());
  // Each break is undone before the next one, so that every rejection has a single cause.
  r->data[1] = 'b';
  r->cigarCount = 100;  // CIGAR past the block
  EXPECT_NE(nullptr, r->validate());
  r->cigarCount = 1;
  // The count reads as 0x0fffffff, about 268 million 4-byte values, far beyond the end of the
  // block.
  uint8_t arr[] = {'i', 0xff, 0xff, 0xff, 0x0f};  // huge B count
  r->appendTag("XB", 'B', sizeof arr, arr);
  EXPECT_NE(nullptr, r->validate());
  EXPECT_EQ(nullptr, r->findTag("ZZ"));  // the walk stops, no overrun
}

// As samtools reads: every op one of "MIDNSHP=X", and with a stored
// sequence the CIGAR's query length equals it.
TEST(BamRecord, ValidateChecksCigarOpsAndQueryLength) {
  struct Case {
    const char* cigar;
    const char* bases;
    bool ok;
  } cases[] = {
      {"2S3M1I2=1X3H", "ACGTACGTA", true},
      {"4M2D3N2P", "ACGT", true},
      {"4M", "", true},            // no sequence stored: nothing to compare
      {"3M", "ACGT", false},       // one base short
      {"4M1I", "ACGT", false},     // one base too many
      {"2M2B2M", "ACGT", false},   // B is no op a file may hold
  };
  // With a stored sequence the query length must match: 2S3M1I2=1X3H gives 2 + 3 + 1 + 2 + 1 = 9
  // for nine bases, H not counting.
  for (const Case& c : cases) {
    Rec r;
    r.make("q", 10, c.cigar, c.bases);
    EXPECT_EQ(c.ok, r->validate() == nullptr) << c.cigar << " " << (r->validate() ? r->validate() : "");
  }
  Rec r;
  r.make("q", 10, "4M", "ACGT");
  // The length stays 4, so the operation code is the only thing wrong.
  r->cigar()[0] = 4 << 4 | 12;  // op code 12
  EXPECT_STREQ("invalid CIGAR operation", r->validate());
}

TEST(BamHeader, DupCompareDestroy) {
  // Built with calloc and strdup because destroy releases the members with the C allocator. It
  // does not release the struct itself, so h and d are freed separately at the end.
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  h->targetCount = 2;
  h->targetNames = static_cast<char**>(calloc(2, sizeof(char*)));
  h->targetNames[0] = strdup("chr1");
  h->targetNames[1] = strdup("chr2");
  h->targetLengths = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
  h->targetLengths[0] = 1000;
  h->targetLengths[1] = 500;
  h->text = strdup("@HD\tVN:1.6\n");
  h->textLen = uint32_t(strlen(h->text));
  BamHeader* d = BamHeader::dup(h);
  EXPECT_EQ(0, BamHeader::compare(h, d));
  d->targetLengths[1] = 400;
  EXPECT_GT(BamHeader::compare(h, d), 0);
  BamHeader empty{};
  EXPECT_LT(BamHeader::compare(&empty, h), 0);
  EXPECT_EQ(nullptr, BamHeader::dup(nullptr));
  BamHeader::destroy(h);
  BamHeader::destroy(d);
  BamHeader::destroy(nullptr);
  free(h);
  free(d);
}

}  // namespace
