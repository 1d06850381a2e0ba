// CRAM writing: read features and mate attachment of encoded records, tag
// lines, the compression header's bytes, failures; every written file is
// read back and compared with what went in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_index_helper.h"
#include "readdata/cram/cram_handle.h"
#include "cram_test_util.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"
#include "readdata/ref/fasta.h"

namespace fs = std::filesystem;

namespace {

// Contig "ctg" of 100 bases: ACGT repeated, with R at position 41 and N at
// 51 (1-based).
std::string ref_bases() {
  // Base i is "ACGT"[i % 4], so R replaces an A at index 40 and N replaces a G at index 50.
  // Expected features below rely on these two places.
  std::string s;
  for (int i = 0; i < 100; ++i) s += "ACGT"[i % 4];
  s[40] = 'R';
  s[50] = 'N';
  return s;
}

// Plain description of one alignment; make() turns it into a BamRecord. The trailing members have
// defaults, so an unpaired record can be given by its first five values.
struct Rec {
  std::string name;
  int flag;
  int pos;  // 0-based
  std::string cigar;
  std::string seq;  // "*" for none
  int mtid = -1, mpos = -1, isize = 0;
  std::vector<uint8_t> aux;
};

// Packs each operation as BAM does, length in the upper 28 bits and the operator's index in
// "MIDNSHP=X" in the lower four. "5M1I" gives 5 << 4 | 0 = 80 and 1 << 4 | 1 = 17.
std::vector<uint32_t> parse_cigar(const std::string& c) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char ch : c) {
    if (ch >= '0' && ch <= '9') {
      n = n * 10 + uint32_t(ch - '0');
    } else {
      out.push_back(n << 4 | uint32_t(strchr("MIDNSHP=X", ch) - "MIDNSHP=X"));
      n = 0;
    }
  }
  return out;
}

// Builds a zeroed record on the heap and fills it through assign(); the caller releases it with
// free_rec(). Records go to target 0, except an unmapped one without a position, which gets -1.
// Sequence "*" becomes length 0 with null qualities.
BamRecord* make(const Rec& r) {
  auto* b = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  const std::vector<uint32_t> cig = parse_cigar(r.cigar);
  const int nseq = r.seq == "*" ? 0 : int(r.seq.size());
  std::vector<uint8_t> q(static_cast<size_t>(nseq));
  // Qualities run from 20 to 39 and then repeat, so a shifted or dropped quality shows up after
  // reading back.
  for (int i = 0; i < nseq; ++i) q[size_t(i)] = uint8_t(20 + i % 20);
  b->assign(r.name.c_str(), int(r.name.size()), uint16_t(r.flag), (r.flag & 4) && r.pos < 0 ? -1 : 0, r.pos,
            r.pos + 1, 30, int(cig.size()), cig.data(), r.mtid, r.mpos, r.isize, nseq, r.seq.c_str(),
            nseq ? q.data() : nullptr, int(r.aux.size()), r.aux.data());
  return b;
}

// The variable-length data is an allocation of its own and has to go before the struct that points
// to it. Null is accepted, which the read loop uses when no record was handed out.
void free_rec(BamRecord* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

// Encodes an integer tag as seven bytes: two name letters, type 'i' and the value with its low
// byte first. XA = 5 ends in 5, 0, 0, 0. The cast to unsigned makes the shifts work on the bit
// pattern of negative values too.
std::vector<uint8_t> tag_i(const char* t, int32_t v) {
  std::vector<uint8_t> a = {uint8_t(t[0]), uint8_t(t[1]), 'i'};
  for (int k = 0; k < 4; ++k) a.push_back(uint8_t(uint32_t(v) >> (8 * k)));
  return a;
}
// Encodes a text tag; the closing NUL is part of the value and is what ends it, as there is no
// length field.
std::vector<uint8_t> tag_z(const char* t, const std::string& v, char type = 'Z') {
  std::vector<uint8_t> a = {uint8_t(t[0]), uint8_t(t[1]), uint8_t(type)};
  a.insert(a.end(), v.begin(), v.end());
  a.push_back(0);
  return a;
}
// Joins encoded tags in the order given. That order matters to the tag line tests, where XA before
// XB and XB before XA are different lines.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each aux field of a record as bytes.
std::vector<std::string> fields(const BamRecord* b) {
  // The value size is asked for at the type byte, two bytes past the name, so each string covers 3
  // + n bytes: name, type and value.
  std::vector<uint8_t*> ps;
  b->listTags(ps);
  std::vector<std::string> out;
  for (uint8_t* p : ps) {
    const int64_t n = bamAuxValueSize(p + 2, b->data + b->dataLen);
    out.emplace_back(reinterpret_cast<const char*>(p), size_t(3 + n));
  }
  // Sorting makes two records comparable whatever order their tags are in; tags rebuilt while
  // reading need not return to their old places.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for one write and read cycle: open() prepares the output, encode() leaves an encoded
// container in c_ for the test to inspect, and write_and_read() writes it, closes the file and
// collects the decoded records in back_. That last step also clears c_ and fd_, so a test may
// start the cycle again on the same path, provided it empties back_ itself where it counts
// records.
class CramWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("cram_write_test." + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string s = ref_bases();
    std::ofstream fa((*dir_ / "ref.fa").string()), fai((*dir_ / "ref.fa.fai").string());
    fa << ">ctg\n" << s << "\n";
    // Index columns: name, 100 bases, first base at byte 5 (after ">ctg" and its newline), 100
    // bases per line, 101 bytes per line with the newline.
    fai << "ctg\t100\t5\t100\t101\n";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { fa_ = std::make_unique<FAHandle>((*dir_ / "ref.fa").string()); }
  void TearDown() override {
    // Cleans up what a test left open, including one stopped by a failed assertion. The cached
    // reference of fa_ is dropped last, after the file that was using it is closed.
    if (c_) cram_free_container(c_);
    if (fd_) cram_close(fd_);
    for (BamRecord* b : back_) free_rec(b);
    CramRef::dropReference(fa_.get());
  }

  std::string path() const { return (*dir_ / "t.cram").string(); }

  // Opens a file of `version` with the test header; options as key, value.
  void open(const char* version, std::initializer_list<std::pair<int, int>> opts = {},
            const char* header = "@SQ\tSN:ctg\tLN:100\n@RG\tID:g1\tSM:s\n") {
    // The version and options are set before the header is attached and written, since the file's
    // first bytes already depend on the version. The options passed in come after the default of
    // ten slices per container and so can override it.
    fd_ = cram_open(path().c_str(), "wb");
    ASSERT_NE(fd_, nullptr);
    ASSERT_EQ(cram_set_option(fd_, kCramOptVersion, version), 0);
    ASSERT_EQ(cram_set_option(fd_, kCramOptSlicesPerContainer, 10), 0);
    for (auto [k, v] : opts) ASSERT_EQ(cram_set_option(fd_, k, v), 0);
    CramSamHeader* h = cram_header_parse(header, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cram_fd_attach_header(fd_, h), 0);
    // Puts the reference of fa_ straight into the file's table, so bases come from the test's own
    // FASTA and no lookup by header fields is needed.
    fd_->refs->cache = CramRef::forReference(fa_.get());
    ASSERT_EQ(cram_write_SAM_hdr(fd_, h), 0);
  }

  // Adds the records and encodes their container, which stays for inspection.
  int encode(const std::vector<Rec>& recs) {
    in_.clear();
    for (const Rec& r : recs) {
      BamRecord* b = make(r);
      // Keeps the tags as they went in, before encoding, for comparison with the decoded record.
      // in_ has the same order as recs.
      in_.push_back(fields(b));
      if (cram_add_record(fd_, b) != 0) {
        free_rec(b);
        return -1;
      }
      // The record can be freed right after it is added because the container keeps a copy of its
      // own.
      free_rec(b);
    }
    // Takes the container away from the file: after the clear, c_ belongs to the fixture and the
    // next record added starts a new one. The last slice is usually not full, so it has to be
    // finished by hand before the container is encoded.
    c_ = cramlib_current_container(fd_);
    cramlib_clear_container(fd_);
    if (cramlib_finish_slice(fd_, c_) != 0) return -1;
    return cram_encode_container(fd_, c_);
  }

  // Writes the encoded container, closes the file and reads it back.
  void write_and_read(bool with_ref = true) {
    ASSERT_EQ(cram_write_container(fd_, c_), 0);
    cram_free_container(c_);
    c_ = nullptr;
    ASSERT_EQ(cram_close(fd_), 0);
    fd_ = nullptr;
    write_and_read_file(with_ref);
  }
  void write_and_read_file(bool with_ref = true) {
    // Reads until no record is returned. Running out of records and failing both end the loop, so
    // the error word is checked afterwards to tell them apart.
    cram_fd* rd = cram_open(path().c_str(), "rb");
    ASSERT_NE(rd, nullptr);
    if (with_ref) rd->refs->cache = CramRef::forReference(fa_.get());
    for (;;) {
      BamRecord* b = nullptr;
      if (cramlib_get_record(rd, &b) < 0) {
        free_rec(b);
        break;
      }
      // What remains of the data after cigar (four bytes per operation), name, qualities (one byte
      // per base) and packed bases (two per byte, rounded up) is the tags. A read of 13 bases
      // takes 13 + 7 bytes for the last two.
      b->auxLen = b->dataLen - 4 * b->cigarCount - b->qnameLen - b->seqLen - (b->seqLen + 1) / 2;
      back_.push_back(b);
    }
    EXPECT_EQ(cramlib_error(rd), 0u);
    cram_close(rd);
  }

  // at() throws for a slice that does not exist, so a wrong slice count fails the test instead of
  // reading past the vector.
  cram_enc_slice* slice(size_t k = 0) { return c_->enc->slices.at(k); }
  // Renders a record's features as text, such as "X1:3 ": code, 1-based position in the read and,
  // for X, I, S, b and D, the first value. The features of a slice's records share one array;
  // r.feature is the index of this record's first one.
  std::string features(size_t rec, size_t k = 0) {
    const cram_enc_rec& r = slice(k)->recs.at(rec);
    std::string out;
    for (int32_t i = 0; i < r.nfeature; ++i) {
      const cram_enc_feature& f = slice(k)->feats[size_t(r.feature + i)];
      out += char(f.code);
      out += std::to_string(f.pos);
      if (f.code == 'X' || f.code == 'I' || f.code == 'S' || f.code == 'b' || f.code == 'D') out += ":" + std::to_string(f.v1);
      out += " ";
    }
    return out;
  }
  // Returns the content of the slice's external block with this id, or an empty string if there is
  // none. A compressed block is unpacked in place, so the container itself changes.
  std::string block_text(int id, size_t k = 0) {
    cram_block* b = nullptr;
    for (cram_block* x : slice(k)->blocks)
      if (x->content_id == id && x->content_type == EXTERNAL) b = x;
    if (!b) return "";
    if (b->method != RAW) cram_uncompress_block(b);
    return std::string(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size));
  }

  // Shared by the tests of the suite and created once; the reference files in it are only read,
  // while t.cram is overwritten by each open().
  static fs::path* dir_;
  std::unique_ptr<FAHandle> fa_;
  cram_fd* fd_ = nullptr;
  cram_container* c_ = nullptr;
  // Tags of the records given to the last encode() call, one sorted list per record.
  std::vector<std::vector<std::string>> in_;
  // Decoded records, owned by the fixture until TearDown or until a test frees them and clears the
  // vector.
  std::vector<BamRecord*> back_;
};
fs::path* CramWriteTest::dir_ = nullptr;

// Reference bases from 0-based position at; a read made from them matches the reference exactly at
// that position.
std::string sub(size_t at, size_t n) { return ref_bases().substr(at, n); }

TEST_F(CramWriteTest, ReadFeaturesAgainstTheReference) {
  const std::string r = ref_bases();
  // N over a reference A is still a substitution. The four alternatives to a reference base have
  // codes 0 to 3, N being the last for A, hence "X1:3".
  std::string n_over_a = sub(0, 10);
  n_over_a[0] = 'N';
  // R is not one of A, C, G, T and N, so no substitution code can express it and the base itself
  // is stored, as B at read position 5.
  std::string r_over_a = sub(0, 10);
  r_over_a[4] = 'R';
  // The opposite case: an ambiguous reference base counts as N, whose alternatives start with A,
  // hence "X5:0". Read N over reference N (case nN, 46 + 4 = 50) is stored as a base even though
  // the two are equal.
  std::string a_over_r = sub(36, 10);  // ref R at read position 4
  a_over_r[4] = 'A';
  // Expected features per read. A one-base insertion is i, a longer one I; a deletion has the
  // position of the next read base (D5 after 4M). The last read starts at 95 and has five
  // reference bases left, so its bases 6 to 10 are stored one by one.
  struct Case {
    Rec rec;
    const char* feats;
  } cases[] = {
      {{"ins1", 0, 0, "5M1I5M", sub(0, 5) + "T" + sub(5, 5)}, "i6 "},
      {{"ins2", 0, 0, "5M2I5M", sub(0, 5) + "TT" + sub(5, 5)}, "I6:2 "},
      {{"nA", 0, 0, "10M", n_over_a}, "X1:3 "},
      {{"nN", 0, 46, "10M", sub(46, 10)}, "B5 "},
      {{"rA", 0, 0, "10M", r_over_a}, "B5 "},
      {{"aR", 0, 36, "10M", a_over_r}, "X5:0 "},
      {{"del", 0, 0, "4M2D4M", sub(0, 4) + sub(6, 4)}, "D5:2 "},
      {{"clip", 0, 2, "2S8M", "GG" + sub(2, 8)}, "S1:2 "},
      {{"end", 0, 95, "10M", sub(95, 5) + "ACGTA"}, "B6 B7 B8 B9 B10 "},
  };
  std::vector<Rec> recs;
  for (const Case& c : cases) recs.push_back(c.rec);
  // The cases are grouped by kind, but the records should go in by coordinate. The stable sort
  // keeps cases with the same start in their listed order.
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
  open("3.0");
  ASSERT_EQ(encode(recs), 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    // Sorting broke the match between indexes, so each expectation is looked up by the read's
    // name.
    const Case* c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& x) { return x.rec.name == recs[i].name; });
    EXPECT_EQ(features(i), c->feats) << recs[i].name;
  }
  // Only the two-base insertion lands in this block; the single T of ins1 does not. The length 3
  // is given because the literal holds a NUL that ends the stored bases.
  EXPECT_EQ(block_text(kCramIdIns), std::string("TT\0", 3));
  write_and_read();
  ASSERT_EQ(back_.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    // Reading back goes through the 4-bit base codes, which have letters for R and N as well, so
    // the whole sequence can be compared with the input.
    std::string seq(size_t(back_[i]->seqLen), ' ');
    for (int k = 0; k < back_[i]->seqLen; ++k) seq[size_t(k)] = kBaseLetters[back_[i]->baseCode(k)];
    EXPECT_EQ(seq, recs[i].seq) << recs[i].name;
    EXPECT_EQ(back_[i]->pos, recs[i].pos);
  }
}

TEST_F(CramWriteTest, WithoutReference) {
  const std::vector<Rec> recs = {{"a", 0, 0, "3S5M1I4M", "GGG" + sub(3, 5) + "T" + sub(8, 4)}};
  // Both versions write to the same path; the second pass can open it because write_and_read() has
  // closed the first file.
  for (const char* v : {"3.0", "2.1"}) {
    SCOPED_TRACE(v);
    open(v, {{kCramOptNoRef, 1}});
    ASSERT_EQ(encode(recs), 0);
    const cram_enc_rec& r = slice()->recs[0];
    if (std::string(v) == "3.0") {
      // Matched stretches become b features, one per run. The number after b is not the run's
      // length (5 and 4) but agrees with its start counted from 0: 3 and 9.
      EXPECT_EQ(features(0), "S1:3 b4:3 i9 Q9 b10:9 ");
      EXPECT_EQ(r.cram_flags & 1, 1);
    } else {
      // Version 2.1 stores each base as a B feature, which brings its quality along; the clipped
      // and inserted bases get a Q each. That covers all 13 qualities, so the flag for a separate
      // quality array (bit 1) is clear here and set in 3.0.
      EXPECT_EQ(features(0), "S1:3 Q1 Q2 Q3 B4 B5 B6 B7 B8 i9 Q9 B10 B11 B12 B13 ");
      EXPECT_EQ(r.cram_flags & 1, 0);
    }
    // Read back without a reference as well, to show that the file needs none.
    write_and_read(false);
    ASSERT_EQ(back_.size(), 1u);
    EXPECT_EQ(back_[0]->seqLen, 13);
    // The last base's quality follows make()'s rule, 20 + i % 20, here with i = 12.
    EXPECT_EQ(back_[0]->qual()[12], 20 + 12);
    for (BamRecord* b : back_) free_rec(b);
    back_.clear();
  }
}

TEST_F(CramWriteTest, MateAttachment) {
  // TLEN decides for the first two pairs. For p, 20 + 10 - 0 = 30 is what is stored. For d, 12 +
  // 10 - 10 = 12, but the record says 7. Pair s would fit (25 + 10 - 15 = 20) and is detached only
  // because of its supplementary flag 0x800.
  const std::string s = sub(0, 10);
  // A consistent pair with one record between, a pair whose TLEN a reader
  // would not rebuild (bwa-style), a supplementary mate, and a pair split
  // over two slices.
  std::vector<Rec> recs = {
      {"p", 0x63, 0, "10M", s, 0, 20, 30},  {"x", 0, 5, "10M", sub(5, 10)},
      {"d", 0x63, 10, "10M", sub(10, 10), 0, 12, 7}, {"d", 0x93, 12, "10M", sub(12, 10), 0, 10, -7},
      {"s", 0x63, 15, "10M", sub(15, 10), 0, 25, 20}, {"p", 0x93, 20, "10M", sub(20, 10), 0, 0, -30},
      {"s", 0x893, 25, "10M", sub(25, 10), 0, 15, -20}, {"q", 0x63, 30, "10M", sub(30, 10), 0, 40, 20},
      {"q", 0x93, 40, "10M", sub(40, 10), 0, 30, -20},
  };
  // With eight reads per slice the first q is record 7 of slice 0 and the second is record 0 of
  // slice 1, out of reach of a link within one slice.
  open("3.0", {{kCramOptReadsPerSlice, 8}});
  ASSERT_EQ(encode(recs), 0);
  // Bit 2 marks a detached record, which carries its mate data itself; bit 4 says the mate follows
  // later in the slice. The mask 6 checks both at once.
  const auto& rs = slice(0)->recs;
  EXPECT_EQ(rs[0].cram_flags & 6, 4);  // p: mate downstream
  EXPECT_EQ(rs[0].mate_line, 4);       // records between p and its mate
  EXPECT_EQ(rs[5].cram_flags & 6, 0);  // p's mate: attached
  EXPECT_EQ(rs[2].cram_flags & 2, 2);  // d: detached (dovetailed, stored TLEN kept)
  EXPECT_EQ(rs[3].cram_flags & 2, 2);
  EXPECT_EQ(rs[4].cram_flags & 2, 2);  // s: supplementary mate
  EXPECT_EQ(rs[6].cram_flags & 2, 2);
  EXPECT_EQ(rs[7].cram_flags & 2, 2);  // q: mates in different slices
  EXPECT_EQ(slice(1)->recs[0].cram_flags & 2, 2);
  write_and_read();
  ASSERT_EQ(back_.size(), recs.size());
  // Attached and detached pairs have to look the same after reading. For p the mate fields are
  // worked out from the other record, for the rest they come from the file.
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].name);
    EXPECT_EQ(back_[i]->flag, recs[i].flag);
    EXPECT_EQ(back_[i]->mpos, recs[i].mpos);
    EXPECT_EQ(back_[i]->isize, recs[i].isize);
    EXPECT_EQ(back_[i]->mtid, recs[i].mtid);
  }
}

// A container of at most 256 records whose mates lie at more than 199
// distinct places stores the mate positions with BETA, its range taken from
// the values (the short last container of a contig, for example).
TEST_F(CramWriteTest, FewRecordsWithManyMatePositions) {
  std::vector<Rec> recs;
  // Integer division keeps the starts sorted and between 0 and 79, so reads end within the contig.
  // Mate positions run from 400 to 400 + 37 * 219 = 8503 without repeats, giving 220 distinct
  // values in 220 records.
  for (int i = 0; i < 220; ++i)
    recs.push_back({"r" + std::to_string(i), 0x61, i * 80 / 220, "10M", sub(size_t(i * 80 / 220), 10), 0,
                    400 + 37 * i, 0});
  open("3.0");
  ASSERT_EQ(encode(recs), 0);
  write_and_read();
  ASSERT_EQ(back_.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].name);
    EXPECT_EQ(back_[i]->mpos, recs[i].mpos);
    EXPECT_EQ(back_[i]->flag, recs[i].flag);
  }
}

// Each full slice is described as soon as its records are in, so a
// container holds record copies of one slice at most; the slices' checksums
// and the records still come out whole.
TEST_F(CramWriteTest, ContainerKeepsOneSliceOfRecordCopies) {
  std::vector<Rec> recs;
  // 23 records at five per slice make four full slices and a last one of three.
  for (int i = 0; i < 23; ++i) recs.push_back({"r" + std::to_string(i), 0, i * 3, "10M", sub(size_t(i * 3), 10)});
  open("3.0", {{kCramOptReadsPerSlice, 5}});
  // The steps of encode() are done by hand here, because the number of held copies has to be
  // looked at after each record.
  for (const Rec& r : recs) {
    BamRecord* b = make(r);
    ASSERT_EQ(cram_add_record(fd_, b), 0);
    free_rec(b);
    EXPECT_LE(cramlib_current_container(fd_)->enc->recs.size(), 5u) << r.name;
  }
  c_ = cramlib_current_container(fd_);
  cramlib_clear_container(fd_);
  // The last three records are still waiting at this point; finishing the slice turns them into
  // the fifth.
  EXPECT_EQ(c_->enc->slices.size(), 4u);
  ASSERT_EQ(cramlib_finish_slice(fd_, c_), 0);
  ASSERT_EQ(cram_encode_container(fd_, c_), 0);
  ASSERT_EQ(c_->enc->slices.size(), 5u);
  EXPECT_EQ(c_->enc->slices[4]->hdr.num_records, 3);
  write_and_read();
  ASSERT_EQ(back_.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string seq(size_t(back_[i]->seqLen), ' ');
    for (int k = 0; k < back_[i]->seqLen; ++k) seq[size_t(k)] = kBaseLetters[back_[i]->baseCode(k)];
    EXPECT_EQ(seq, recs[i].seq) << recs[i].name;
    EXPECT_EQ(back_[i]->pos, recs[i].pos) << recs[i].name;
  }
}

// A data series' block statistics last as long as the file's stream of
// containers (one shard's part, in a parallel run): a later container goes
// on with the method its predecessor's trials chose, and another file starts
// with trials of its own.
TEST_F(CramWriteTest, BlockStatisticsRunOnThroughTheContainersOfOneFile) {
  // Records over the same places, so every container has the same series.
  auto recs = [](const char* prefix, int n) {
    std::vector<Rec> out;
    for (int i = 0; i < n; ++i) {
      // Starts depend on i alone, and the flag is 16 for each third record. Two calls with
      // different prefixes therefore differ only in their names.
      const int pos = (i * 7) % 80;
      out.push_back({prefix + std::to_string(i), i % 3 ? 0 : 16, pos, "10M", sub(size_t(pos), 10)});
    }
    return out;
  };
  // Looks the statistics up anew at each call, since fd_ is another file after the second open().
  auto stream = [&] { return fd_->enc_stream->metrics; };
  open("3.0", {{kCramOptReadsPerSlice, 5}});
  // Two slices: each series' two trial blocks, then its method is chosen.
  ASSERT_EQ(encode(recs("a", 10)), 0);
  ASSERT_NE(fd_->enc_stream, nullptr);
  std::map<int, int32_t> chosen;
  for (int id = 1; id < kCramBlockEntries; ++id)
    if (const cram_metrics* m = stream()[id]) {
      // Two trials left and no method means the series never had data to try, so there is nothing
      // to check for it or to follow into the next container.
      if (m->trials_left == 2 && m->method == 0) continue;  // its blocks were empty
      EXPECT_EQ(m->trials_left, 0) << id;
      EXPECT_EQ(m->next_trial, 50) << id;
      EXPECT_NE(m->method, 0) << id;
      chosen[id] = m->method;
    }
  ASSERT_GE(chosen.size(), 3u);  // names, qualities, mate data at least
  // Written by hand rather than with write_and_read(), which would close the file and end the
  // stream the next container has to continue.
  ASSERT_EQ(cram_write_container(fd_, c_), 0);
  cram_free_container(c_);
  c_ = nullptr;

  // The next container's two slices: every block compressed once, with the
  // method already chosen, the countdown to the next trials running on.
  ASSERT_EQ(encode(recs("b", 10)), 0);
  for (auto [id, method] : chosen) {
    const cram_metrics* m = stream()[id];
    ASSERT_NE(m, nullptr) << id;
    EXPECT_EQ(m->trials_left, 0) << id;
    // Each of the two slices has used up one block of the countdown: 50 - 2 = 48.
    EXPECT_EQ(m->next_trial, 48) << id;
    EXPECT_EQ(m->method, method) << id;
    for (const cram_block* b : slice()->blocks) {
      // Empty blocks are passed over, as nothing in them could be compressed with the chosen
      // method.
      if (b->content_type != EXTERNAL || b->content_id != id || b->uncomp_size == 0) continue;
      EXPECT_EQ(int32_t(b->method), method == 10 ? int32_t(RANS) : method) << id;  // RANS1 is stored as RANS
    }
  }
  // Writes only the second container, but the file holds both, so 20 records come back: the a
  // names first, then the b names.
  write_and_read();
  ASSERT_EQ(back_.size(), 20u);
  for (size_t i = 0; i < back_.size(); ++i)
    EXPECT_EQ(back_[i]->qname(), (i < 10 ? "a" : "b") + std::to_string(i % 10));

  // Another file, another stream: trials again from its first block.
  open("3.0", {{kCramOptReadsPerSlice, 5}});
  // Its two slices are the two trial blocks (carried on, the countdown
  // would stand at 46).
  ASSERT_EQ(encode(recs("c", 10)), 0);
  // The same series are filled by the c records, so each of them must have run its own two trials
  // and set the countdown back to 50.
  for (auto [id, method] : chosen) {
    const cram_metrics* m = stream()[id];
    ASSERT_NE(m, nullptr) << id;
    EXPECT_EQ(m->trials_left, 0) << id;
    EXPECT_EQ(m->next_trial, 50) << id;
  }
}

TEST_F(CramWriteTest, TagLinesAndRegeneratedTags) {
  const std::string s = sub(0, 10);
  std::string mm = s;
  mm[2] = 'A';  // one mismatch at ref G: MD 2G7, NM 1
  // ab and ab2 have the same tags with different values, ba the same tags in another order. gen
  // carries MD, NM and RG that agree with bases and header; in kept, MD and NM contradict the
  // mismatch and the read group is not in the header.
  const std::vector<Rec> recs = {
      {"none", 0, 0, "10M", s},
      {"ab", 0, 0, "10M", s, -1, -1, 0, cat({tag_i("XA", 1), tag_i("XB", 2)})},
      {"ab2", 0, 0, "10M", s, -1, -1, 0, cat({tag_i("XA", 3), tag_i("XB", 4)})},
      {"ba", 0, 0, "10M", s, -1, -1, 0, cat({tag_i("XB", 1), tag_i("XA", 2)})},
      {"gen", 0, 0, "10M", mm, -1, -1, 0, cat({tag_z("MD", "2G7"), tag_i("NM", 1), tag_z("RG", "g1")})},
      {"kept", 0, 0, "10M", mm, -1, -1, 0, cat({tag_z("MD", "10"), tag_i("NM", 0), tag_z("RG", "nogroup")})},
  };
  open("3.0");
  ASSERT_EQ(encode(recs), 0);
  const auto& rs = slice()->recs;
  const std::string& td = c_->enc->td;
  auto line = [&](int32_t n) {
    size_t at = 0;
    for (int32_t k = 0; k < n; ++k) at = td.find('\0', at) + 1;
    return td.substr(at, td.find('\0', at) - at);
  };
  EXPECT_EQ(line(rs[0].tl), "");
  // Lines are shared by names, types and order; values play no part.
  EXPECT_EQ(rs[1].tl, rs[2].tl);
  EXPECT_NE(rs[1].tl, rs[3].tl);
  EXPECT_EQ(line(rs[1].tl), "XAiXBi");
  EXPECT_EQ(line(rs[4].tl), "");  // MD, NM and RG all rebuilt by readers
  // Read groups are stored as an index into the header's list, so g1 is 0. A group that is not
  // listed gets -1 and keeps its RG tag in the line.
  EXPECT_EQ(rs[4].rg, 0);
  EXPECT_EQ(line(rs[5].tl), "MDZNMiRGZ");
  EXPECT_EQ(rs[5].rg, -1);
  write_and_read();
  ASSERT_EQ(back_.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    std::vector<std::string> got = fields(back_[i]);
    // Readers add MD and NM to the first four records, which were written without them, so these
    // are removed before comparing. gen and kept are compared whole, byte for byte, so a rebuilt
    // NM must also return with its type 'i'.
    if (i < 4) {  // generated MD and NM of records that had none
      got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& f) { return f.compare(0, 2, "MD") == 0 || f.compare(0, 2, "NM") == 0; }),
                got.end());
    }
    EXPECT_EQ(got, in_[i]) << recs[i].name;
  }
}

TEST_F(CramWriteTest, ReadGroupUnknownStaysStored) {
  // Readers take a trailing "UNKNOWN" read group for none at all.
  open("3.0", {}, "@SQ\tSN:ctg\tLN:100\n@RG\tID:g1\tSM:s\n@RG\tID:UNKNOWN\tSM:u\n");
  // UNKNOWN is the last read group in this header, so its index would be 1. It is expected as -1
  // with the RG tag stored, while g1 keeps its index 0.
  ASSERT_EQ(encode({{"u", 0, 0, "10M", sub(0, 10), -1, -1, 0, tag_z("RG", "UNKNOWN")},
                    {"g", 0, 0, "10M", sub(0, 10), -1, -1, 0, tag_z("RG", "g1")}}),
            0);
  EXPECT_EQ(slice()->recs[0].rg, -1);
  EXPECT_EQ(slice()->recs[1].rg, 0);
  write_and_read();
  ASSERT_EQ(back_.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // findTag() points at the type byte, so the text starts one byte further on.
    const uint8_t* rg = back_[size_t(i)]->findTag("RG");
    ASSERT_NE(rg, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(rg + 1), i == 0 ? "UNKNOWN" : "g1");
  }
}

TEST_F(CramWriteTest, CompressionHeaderBytes) {
  const std::string s = sub(0, 10);
  // Array tag: subtype 'S', a count of 1 in four bytes, low byte first, then the single 16-bit
  // value 7.
  std::vector<uint8_t> fz = {'F', 'Z', 'B', 'S', 1, 0, 0, 0, 7, 0};
  const std::vector<Rec> recs = {
      {"a", 0, 0, "10M", s, -1, -1, 0,
       cat({tag_i("XI", 5), {'X', 'A', 'A', 'x'}, fz, tag_z("OQ", std::string(10, 'I')), tag_z("XY", "v")})},
  };
  // Keys expected in the preservation map, in file order. RR appears only when no reference is to
  // be used, in which case its value is 0.
  struct Want {
    const char* version;
    int no_ref;
    const char* keys;
  } wants[] = {{"3.0", 0, "TD SM RN AP "}, {"3.0", 1, "TD RR SM RN AP "}, {"2.1", 0, "TD SM RN AP "}};
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.version) + (w.no_ref ? " no_ref" : ""));
    open(w.version, {{kCramOptNoRef, w.no_ref}});
    ASSERT_EQ(encode(recs), 0);
    cram_block* b = c_->comp_hdr_block;
    const unsigned char* p = b->data;
    const unsigned char* end = p + b->uncomp_size;
    int32_t size = 0, n = 0;
    p += itf8_get(p, end, &size);
    // The size does not include its own bytes but does include the entry count read next, so the
    // end is fixed before the count is taken.
    const unsigned char* map_end = p + size;
    p += itf8_get(p, end, &n);
    std::string keys;
    for (int32_t i = 0; i < n; ++i) {
      const std::string k(reinterpret_cast<const char*>(p), 2);
      keys += k + " ";
      p += 2;
      // Entries have no common length field: TD starts with its length, SM is always five bytes
      // and the others are one byte. An unexpected key of another size would throw the walk off
      // and fail the map_end check below.
      if (k == "TD") {
        int32_t len = 0;
        p += itf8_get(p, end, &len);
        p += len;
      } else if (k == "SM") {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 5), std::string(5, '\x1b'));
        p += 5;
      } else {
        if (k == "AP") {
          EXPECT_EQ(*p, 1);
        }
        if (k == "RR") {
          EXPECT_EQ(*p, 0);
        }
        p += 1;
      }
    }
    EXPECT_EQ(p, map_end);
    EXPECT_EQ(keys, w.keys);
    // The data-series map names BB only in 3.0.
    p += itf8_get(p, end, &size);
    // The map is searched as raw bytes, which is enough to tell whether the series name BB occurs.
    // The parser then skips the map by its size.
    const std::string ds(reinterpret_cast<const char*>(p), size_t(size));
    EXPECT_EQ(ds.find("BB") != std::string::npos, std::string(w.version) == "3.0");
    p += size;
    // The tag map, entry by key.
    p += itf8_get(p, end, &size);
    const unsigned char* tags_end = p + size;
    p += itf8_get(p, end, &n);
    std::map<std::string, std::vector<uint8_t>> enc;
    // Keeps each encoding with its codec number and parameter length, which is why start is taken
    // before these two are read.
    for (int32_t i = 0; i < n; ++i) {
      int32_t key = 0;
      p += itf8_get(p, end, &key);
      const unsigned char* start = p;
      int32_t codec = 0, len = 0;
      p += itf8_get(p, end, &codec);
      p += itf8_get(p, end, &len);
      p += len;
      // A key packs the two name letters and the type into one integer, the type in the low byte:
      // 'X' << 16 | 'I' << 8 | 'i' becomes "XI:i".
      const std::string name = {char(key >> 16), char(key >> 8), ':', char(key)};
      enc[name] = std::vector<uint8_t>(start, p);
    }
    EXPECT_EQ(p, tags_end);
    // The second byte is the length of what follows, here nine bytes. XI and XA differ in a single
    // byte, the size of the value: 4 for type i, 1 for type A.
    EXPECT_EQ(enc["XI:i"], (std::vector<uint8_t>{4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1}));
    EXPECT_EQ(enc["XA:A"], (std::vector<uint8_t>{4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(enc["FZ:B"], (std::vector<uint8_t>{4, 6, 1, 1, 6, 1, 1, 6}));
    EXPECT_EQ(enc["OQ:Z"], (std::vector<uint8_t>{5, 2, 9, 2}));
    EXPECT_EQ(enc["XY:Z"], (std::vector<uint8_t>{5, 2, 9, 9}));
    // The whole header decodes into codecs of the same kinds.
    cram_comp_header* h = cram_comp_header_decode(fd_, b);
    ASSERT_NE(h, nullptr);
    // Codecs are compared by kind, and a series without an encoder must have no decoder either.
    for (int ds = 0; ds < DS_END; ++ds) {
      cram_coder* e = c_->enc->codecs[ds];
      EXPECT_EQ(h->codecs[ds] != nullptr, e != nullptr) << ds;
      if (e && h->codecs[ds]) {
        EXPECT_EQ(h->codecs[ds]->codec, e->codec) << ds;
      }
    }
    EXPECT_EQ(h->nTL, c_->enc->ntl);
    cram_free_comp_header(h);
    write_and_read(!w.no_ref);
    ASSERT_EQ(back_.size(), 1u);
    // Emptied in each round, because the next one expects exactly one record again.
    for (BamRecord* x : back_) free_rec(x);
    back_.clear();
  }
}

TEST_F(CramWriteTest, RecordsThatCannotBeEncoded) {
  // The element count and data are well formed; only the subtype 'x' is not one an array can have.
  std::vector<uint8_t> bad_b = {'X', 'B', 'B', 'x', 1, 0, 0, 0, 7};
  struct Case {
    std::vector<uint8_t> aux;
    const char* message;
  } cases[] = {
      {tag_z("NM", "3"), "Unhandled type code for NM tag\n"},
      {bad_b, "Unknown sub-type 'x' for aux type 'B'\n"},
  };
  for (const Case& c : cases) {
    open("3.0");
    // The reason for a failure is printed to stderr, so it is captured just around encode() and
    // compared with the expected message.
    testing::internal::CaptureStderr();
    const int rc = encode({{"a", 0, 0, "10M", sub(0, 10), -1, -1, 0, c.aux}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    cram_free_container(c_);
    // Container and file are both released within the loop, so the pointers are cleared to keep
    // TearDown from releasing them again.
    c_ = nullptr;
    // The file's error word keeps the failure: closing writes no end.
    fd_->err |= kCramErrFormat;
    EXPECT_EQ(cram_close(fd_), -1);
    fd_ = nullptr;
  }
}

TEST_F(CramWriteTest, PartsCopiedIntoOneFile) {
  // Two containers written apart as slice data only, then copied into one
  // file whose record counter already stands at 100.
  const std::string part_path = (*dir_ / "part.bin").string();
  std::vector<Rec> recs;
  // Two containers of 12 records at five per slice have slices of 5, 5 and 2 records each.
  for (int i = 0; i < 24; ++i) recs.push_back({"r" + std::to_string(i), 0, i, "10M", sub(size_t(i), 10)});
  cram_fd* part = cram_open(part_path.c_str(), "wb");
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(cram_set_option(part, kCramOptVersion, "3.0"), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptReadsPerSlice, 5), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptSlicesPerContainer, 10), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptMultiRefPerSlice, 0), 0);  // short slices stay single-reference
  // The header is attached, as encoding needs it, but never written, so the part starts directly
  // with the first container's slices.
  ASSERT_EQ(cram_fd_attach_header(part, cram_header_parse("@SQ\tSN:ctg\tLN:100\n", 0)), 0);
  part->refs->cache = CramRef::forReference(fa_.get());
  std::vector<cram_container*> cs;
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 12; ++i) {
      BamRecord* b = make(recs[size_t(half * 12 + i)]);
      ASSERT_EQ(cram_add_record(part, b), 0);
      free_rec(b);
    }
    cram_container* c = cramlib_current_container(part);
    cramlib_clear_container(part);
    ASSERT_EQ(cramlib_finish_slice(part, c), 0);
    ASSERT_EQ(cramlib_encode_container(part, c), 0);
    ASSERT_EQ(cramlib_write_container(part, c, 0), 0);
    // The containers are kept after writing, since the copy takes their description from memory
    // and only the slice data from the part file.
    cs.push_back(c);
  }
  ASSERT_EQ(cram_close(part), 0);

  open("3.0");
  fd_->record_counter = 100;
  FILE* in = fopen(part_path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // The first copy starts at offset 0; -1 for the second means to go on where the first stopped
  // reading, so the containers must be copied in the order they were written.
  EXPECT_EQ(cramlib_copy_container(fd_, cs[0], 0, in), 0);
  EXPECT_EQ(cramlib_copy_container(fd_, cs[1], -1, in), 0);
  fclose(in);
  // 100 + 24 records; the counter moves on by the records of both copied containers.
  EXPECT_EQ(fd_->record_counter, 124);
  // Index values of an encoded container's slices.
  int refid = 0, start0 = 0, span = 0, off = 0, size = 0;
  // Slice 2 of the second container holds records 22 and 23, covering 0-based 22 to 32: start 22,
  // span 11. As the last slice it reaches to the end of the container. Index 3 is one past the
  // last slice and is refused.
  ASSERT_EQ(cramlib_slice_info(fd_, cs[1], 2, &refid, &start0, &span, &off, &size), 0);
  EXPECT_EQ(refid, 0);
  EXPECT_EQ(start0, 22);
  EXPECT_EQ(span, 11);
  EXPECT_EQ(off, cs[1]->landmark[2]);
  EXPECT_EQ(size, cs[1]->length - cs[1]->landmark[2]);
  EXPECT_EQ(cramlib_slice_info(fd_, cs[1], 3, &refid, &start0, &span, &off, &size), -1);
  for (cram_container* c : cs) cram_free_container(c);
  ASSERT_EQ(cram_close(fd_), 0);
  fd_ = nullptr;

  cram_fd* rd = cram_open(path().c_str(), "rb");
  ASSERT_NE(rd, nullptr);
  std::vector<int64_t> counters;
  // Goes through containers and slices directly, as the record counters are in the slice headers
  // and not in decoded records.
  while (cram_container* c = cram_read_container(rd)) {
    if (cram_container_is_eof(c)) {
      cram_free_container(c);
      break;
    }
    // The compression header stands before the slices in the stream, so it has to be read first.
    ASSERT_EQ(cram_read_comp_header(rd, c), 0);
    for (int32_t k = 0; k < c->num_landmarks; ++k) {
      cram_slice* sl = cram_read_slice(rd, -1);
      ASSERT_NE(sl, nullptr);
      counters.push_back(sl->hdr->record_counter);
      cram_free_slice(sl);
    }
    cram_free_container(c);
  }
  cram_close(rd);
  // Counters were rewritten to start at 100: slices of 5, 5 and 2 give 100, 105 and 110, and the
  // second container continues at 112.
  EXPECT_EQ(counters, (std::vector<int64_t>{100, 105, 110, 112, 117, 122}));
  write_and_read_file();
  ASSERT_EQ(back_.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(back_[i]->qname(), recs[i].name);
}

TEST_F(CramWriteTest, HandleCopiesPartsAndIndexesThem) {
  // A part's two containers copied through the handle, with the index
  // entries fed to the index outputs: the ".crai" equals the one built by
  // reading the finished file.
  const std::string part_path = (*dir_ / "hpart.bin").string();
  const std::string out = (*dir_ / "h.cram").string();
  cram_fd* part = cram_open(part_path.c_str(), "wb");
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(cram_set_option(part, kCramOptVersion, "3.0"), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptReadsPerSlice, 4), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptSlicesPerContainer, 10), 0);
  ASSERT_EQ(cram_set_option(part, kCramOptMultiRefPerSlice, 0), 0);
  ASSERT_EQ(cram_fd_attach_header(part, cram_header_parse("@SQ\tSN:ctg\tLN:100\n", 0)), 0);
  part->refs->cache = CramRef::forReference(fa_.get());
  std::vector<cram_container*> cs;
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 10; ++i) {
      // Ten records per container, starting at 0 to 9 and at 40 to 49. At four per slice that
      // makes slices of 4, 4 and 2.
      BamRecord* b = make({"h" + std::to_string(half * 10 + i), 0, half * 40 + i, "10M", sub(size_t(half * 40 + i), 10)});
      ASSERT_EQ(cram_add_record(part, b), 0);
      free_rec(b);
    }
    cram_container* c = cramlib_current_container(part);
    cramlib_clear_container(part);
    ASSERT_EQ(cramlib_finish_slice(part, c), 0);
    ASSERT_EQ(cramlib_encode_container(part, c), 0);
    ASSERT_EQ(cramlib_write_container(part, c, 0), 0);
    cs.push_back(c);
  }
  ASSERT_EQ(cram_close(part), 0);

  // The strings and arrays are allocated one by one because BamHeader::destroy() frees them; the
  // struct itself is freed separately after it.
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  const char* text = "@SQ\tSN:ctg\tLN:100\n";
  h->text = strdup(text);
  h->textLen = uint32_t(strlen(text));
  h->targetCount = 1;
  h->targetNames = static_cast<char**>(calloc(2, sizeof(char*)));
  h->targetNames[0] = strdup("ctg");
  h->targetLengths = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
  h->targetLengths[0] = 100;
  {
    // The writer lives in its own block and is closed there, so the file is complete before it is
    // opened again for reading.
    CRAMImpl w(out);
    w.openFile("w");
    w.setReference(fa_.get());
    w.setOptions({{"version", "3.0"}});
    w.setHeader(h);
    ASSERT_EQ(w.writeHeader(), 0);
    CramIndexHelper idx(out.c_str(), 1, (out + ".ours.crai").c_str());
    FILE* in = fopen(part_path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::deque<CraiEntry> before;
    // One entry per slice, three for this container, obtained before any of it has been copied.
    w.collectIndexEntries(cs[0], before);
    EXPECT_EQ(before.size(), 3u);
    EXPECT_EQ(w.copyContainer(cs[0], 0, in, &idx), 0);
    EXPECT_EQ(w.copyContainer(cs[1], -1, in, &idx), 0);
    fclose(in);
    // The index has to be closed before it is compared, so that everything collected has reached
    // the file.
    idx.close();
    w.close();
  }
  for (cram_container* c : cs) cram_free_container(c);
  BamHeader::destroy(h);
  free(h);

  CRAMImpl r(out);
  r.openFile("r");
  r.setReference(fa_.get());
  // Builds the index independently by scanning the finished file, which gives the expected content
  // for the entries collected while copying.
  EXPECT_EQ(r.buildIndex(), 1);
  r.close();
  // The unpacked text is compared, so differences in how the two files were compressed do not
  // matter.
  const std::string built = cram_test::read_gzip(out + ".crai");
  EXPECT_EQ(cram_test::read_gzip(out + ".ours.crai"), built);
  // One line per slice, two containers with three each. This also rules out that the two indexes
  // agree only because both are empty.
  EXPECT_EQ(std::count(built.begin(), built.end(), '\n'), 6);
}

}  // namespace
