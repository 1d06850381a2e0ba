// Realignment of clips to haplotypes and the haplotype BAM: mapping
// quality, the two realigned-read constructions, the chunk routine, the
// pending heap and the append of parts across shard borders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "algo/assembler/cigar_utils.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/hap_caller.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "test_tmp.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<uint32_t> words(const char* text) { return parseCigar(text).words(); }

// A read over caller-owned storage.
struct TestRead {
  std::string name, bases;
  std::vector<uint8_t> quals;
  std::vector<uint32_t> cigar;
  Read read;
  TestRead(const char* n, uint32_t pos, const char* cig, const std::string& b, uint8_t mapq = 40) : name(n), bases(b) {
    quals.assign(b.size(), 30);
    cigar = words(cig);
    read.name = name.data();
    read.bases = bases.data();
    read.quals = quals.data();
    read.len = int32_t(bases.size());
    read.mapq = mapq;
    read.tid = 0;
    read.pos = pos;
    read.cigar = cigar.data();
    read.cigarCount = int32_t(cigar.size());
    read.end = pos + uint32_t(parseCigar(cig).getReferenceLength());
  }
};

ReadClip clipOf(Read& r, int32_t qb, int32_t qe, uint32_t rb, uint32_t re) {
  ReadClip c;
  c.read = &r;
  c.qBegin = qb;
  c.qEnd = qe;
  c.refBegin = rb;
  c.refEnd = re;
  return c;
}

std::string cigarText(const Read& r) { return r.cigarString(); }

TEST(HapBam, MappingQuality) {
  const double poor = std::numeric_limits<double>::quiet_NaN();
  const double excluded = -poor;
  struct Case {
    std::vector<double> row;
    uint8_t own, want;
  } cases[] = {
      {{-1.0, -4.04}, 40, 30},      // a lead of 3.04
      {{-4.04, -1.0, -9}, 40, 30},  // the best need not be first
      {{-2.0, -2.0, -5.0}, 40, 0},  // two equal best
      {{poor, 0.0}, 40, 0},         // poorly modelled
      {{excluded, 0.0}, 37, 37},    // left out: its own
      {{0.0, -30.0}, 40, 254},      // held below the "unavailable" value
      {{-1.0}, 40, 254},            // a single haplotype has no second
      {{-kInf, -kInf}, 40, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hapBamMappingQuality(c.row.data(), c.row.size(), c.own), c.want) << c.row[0];
}

TEST(HapBam, RealignedReadFromAlignment) {
  TestRead t("r1", 500, "12M", "AACCGGTTAACC");
  struct Case {
    const char* cigar;
    uint32_t position;
    const char* want;
    uint32_t pos, end;
  } cases[] = {
      {"10M", 100, "10M", 100, 110},
      {"3D10M", 100, "10M", 103, 113},          // a leading deletion moves the start
      {"2I6M2I", 100, "2S6M2S", 100, 106},      // end insertions become clips
      {"4M2D6M", 100, "4M2D6M", 100, 112},
  };
  for (const Case& c : cases) {
    ReadClip clip = clipOf(t.read, 1, 11, 501, 511);
    RealignedRead rr(clip, c.position, parseCigar(c.cigar));
    EXPECT_EQ(cigarText(rr), c.want) << c.cigar;
    EXPECT_EQ(rr.pos, c.pos) << c.cigar;
    EXPECT_EQ(rr.end, c.end) << c.cigar;
    EXPECT_EQ(rr.len, 10);
    EXPECT_EQ(std::string(rr.bases, 10), "ACCGGTTAAC");
    EXPECT_EQ(clip.qBegin, 0);
    EXPECT_EQ(clip.qEnd, 10);
    EXPECT_EQ(clip.refBegin, c.pos);
    EXPECT_EQ(clip.refEnd, c.end);
  }
}

TEST(HapBam, RealignedReadCutToClip) {
  // 4 soft-clipped bases each side of 12 aligned ones at 100..112.
  TestRead t("r2", 100, "4S6M2I4M4S", "GGGGAACCGGTTAACCTTTT");
  struct Case {
    int32_t qb, qe;
    uint32_t rb, re;
    const char* want;
    uint32_t pos, end;
  } cases[] = {
      // The clip reaches over both soft clips: they count as aligned.
      {0, 20, 96, 114, "10M2I8M", 96, 114},
      // Inside the aligned part: cut on the reference window.
      {6, 14, 102, 108, "4M2I2M", 102, 108},
      // The clip ends with the aligned part: the read's own trailing clip
      // stays a clip.
      {4, 20, 100, 110, "6M2I4M4S", 100, 110},
  };
  for (const Case& c : cases) {
    ReadClip clip = clipOf(t.read, c.qb, c.qe, c.rb, c.re);
    const ReadClip before = clip;
    RealignedRead rr(clip);
    EXPECT_EQ(cigarText(rr), c.want) << c.qb << "-" << c.qe;
    EXPECT_EQ(rr.pos, c.pos) << c.qb << "-" << c.qe;
    EXPECT_EQ(rr.end, c.end) << c.qb << "-" << c.qe;
    EXPECT_EQ(rr.len, c.qe - c.qb);
    EXPECT_EQ(clip.qBegin, before.qBegin);
    EXPECT_EQ(clip.refBegin, before.refBegin);
  }
}

// The reference haplotype over 40 bases at 1000 and one haplotype with a
// 2-base insertion after base 20.
struct TwoHaplotypes {
  std::string refBases = "ACGTTGCAAGCTTACGGATCCATGCAATGGCCTAGTACGA";
  std::string altBases;
  Haplotype ref, alt;
  TwoHaplotypes() {
    altBases = refBases.substr(0, 20) + "TT" + refBases.substr(20);
    ref.bases = refBases.data();
    ref.len = refBases.size();
    ref.loc = {0, 1000, 1040, "chr1"};
    ref.isRef = true;
    ref.cigar.add(40, kCigarM);
    alt.bases = altBases.data();
    alt.len = altBases.size();
    alt.loc = ref.loc;
    alt.cigar.add(20, kCigarM);
    alt.cigar.add(2, kCigarI);
    alt.cigar.add(20, kCigarM);
  }
};

TEST(HapBam, RealignChunk) {
  TwoHaplotypes h;
  const std::vector<const Haplotype*> haps{&h.ref, &h.alt};
  // Read 0 carries the insertion; read 1 is reference; read 2 fits both
  // equally (the lower index wins); read 3 was left out.
  TestRead r0("a", 1005, "20M", h.altBases.substr(5, 20));
  TestRead r1("b", 1010, "20M", h.refBases.substr(10, 20));
  TestRead r2("c", 1000, "15M", h.refBases.substr(0, 15));
  TestRead r3("d", 1000, "15M", h.refBases.substr(0, 15));
  std::vector<ReadClip> clips{clipOf(r0.read, 0, 20, 1005, 1023), clipOf(r1.read, 0, 20, 1010, 1030),
                              clipOf(r2.read, 0, 15, 1000, 1015), clipOf(r3.read, 0, 15, 1000, 1015)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> matrix{-9, -1, -1, -9, -2, -2, -nan, 0};
  RealignedClips out;
  out.clips = clips;
  out.best.assign(4, -1);
  out.reads.resize(4);
  realignReadChunk(haps, matrix.data(), h.ref, out, 0, 4, 16);
  EXPECT_EQ(out.best, (std::vector<int32_t>{1, 0, 0, -1}));
  ASSERT_TRUE(out.reads[0]);
  EXPECT_EQ(out.clips[0].read, out.reads[0].get());
  EXPECT_EQ(out.reads[0]->pos, 1005u);
  // The insertion sits left-aligned against the reference haplotype.
  const std::string c0 = cigarText(*out.reads[0]);
  EXPECT_TRUE(c0 == "15M2I3M" || c0 == "13M2I5M" || c0 == "14M2I4M") << c0;
  EXPECT_EQ(cigarText(*out.reads[1]), "20M");
  EXPECT_EQ(out.reads[1]->pos, 1010u);
  EXPECT_EQ(out.clips[3].read, &r3.read);
  EXPECT_FALSE(out.reads[3]);
  // Only its own range is touched.
  RealignedClips part;
  part.clips = clips;
  part.best.assign(4, -1);
  part.reads.resize(4);
  realignReadChunk(haps, matrix.data(), h.ref, part, 1, 2, 0);
  EXPECT_EQ(part.best, (std::vector<int32_t>{-1, 0, -1, -1}));
}

// ------------------------------------------------------------------ writer

BamHeader* makeHeader() {
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  h->targetCount = 2;
  h->targetNames = static_cast<char**>(std::calloc(2, sizeof(char*)));
  h->targetNames[0] = strdup("chr1");
  h->targetNames[1] = strdup("chr2");
  h->targetLengths = static_cast<uint32_t*>(std::calloc(2, sizeof(uint32_t)));
  h->targetLengths[0] = 100000;
  h->targetLengths[1] = 5000;
  h->text = strdup("@HD\tVN:1.6\tSO:coordinate\n");
  h->textLen = uint32_t(std::strlen(h->text));
  return h;
}

// A record named `name` at tid:pos with the ZH tag of region [b, e).
BamRecord* record(const char* name, int tid, int pos, uint32_t b, uint32_t e, uint16_t flag = 0) {
  auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  const uint32_t cigar = 4u << 4;
  r->assign(name, int(std::strlen(name)), flag, tid, pos, pos + 4, 60, 1, &cigar, -1, -1, 0, 4, "ACGT", nullptr, 0,
            nullptr);
  const std::string zh = "A" + std::to_string(b) + "_" + std::to_string(e) + "_H0";
  r->appendTag("ZH", 'Z', int(zh.size() + 1), zh.c_str());
  return r;
}

std::vector<std::string> names(const std::string& path) {
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, nullptr, false));
  h->getHeader();
  std::vector<std::string> out;
  BamRecord* r = nullptr;
  while (h->readRecord(&r) > 0) out.push_back(std::string(r->qname()) + "@" + std::to_string(r->tid) + ":" +
                                              std::to_string(r->pos));
  if (r) {
    std::free(r->data);
    std::free(r);
  }
  h->close();
  return out;
}

void writePart(HapBamWriter& part, const std::string& path, const std::vector<BamRecord*>& records) {
  part.open(path.c_str());
  for (BamRecord* r : records) part.add(r);
  part.close();
}

TEST(HapBam, PendingHeapOrder) {
  qv_test::ScopedTempDir d;
  HapBamWriter final(makeHeader(), {});
  HapBamWriter part(final);
  const std::string path = d.path() + "/p.bam";
  part.open(path.c_str());
  // Position, then forward before reverse, then name, then flag.
  part.add(record("z", 0, 20, 0, 50));
  part.add(record("b", 0, 10, 0, 50, 0x10));
  part.add(record("c", 0, 10, 0, 50));
  part.add(record("a", 0, 10, 0, 50, 0x10));
  part.add(record("c", 0, 10, 0, 50, 0x40));
  part.add(record("y", 0, 5, 0, 50));
  part.flushBefore(10);
  EXPECT_EQ(part.pendingCount(), 5u);
  part.close();
  EXPECT_EQ(names(path), (std::vector<std::string>{"y@0:5", "c@0:10", "c@0:10", "a@0:10", "b@0:10", "z@0:20"}));
}

// Records equal in every key but their data (the haplotypes of a region:
// same name, place, flag and mate) still have one order, so the heap's
// history (shard borders, thread count) cannot change the output.
TEST(HapBam, TiedRecordsOrderedByTheirBytes) {
  BamRecord* h0 = record("HAPLOTYPE", 0, 10, 0, 50);
  BamRecord* h1 = record("HAPLOTYPE", 0, 10, 0, 51);
  BamRecord* same = record("HAPLOTYPE", 0, 10, 0, 50);
  EXPECT_NE(HapBamWriter::before(h0, h1), HapBamWriter::before(h1, h0));
  EXPECT_TRUE(HapBamWriter::before(h0, h1)) << "\"A0_50\" sorts before \"A0_51\"";
  EXPECT_FALSE(HapBamWriter::before(h0, same));
  EXPECT_FALSE(HapBamWriter::before(same, h0));
  for (BamRecord* r : {h0, h1, same}) {
    std::free(r->data);
    std::free(r);
  }
}

TEST(HapBam, MergeAcrossShardBorders) {
  qv_test::ScopedTempDir d;
  HapBamWriter final(makeHeader(), {});
  const std::string out = d.path() + "/out.bam";
  final.open(out.c_str());
  HapBamWriter part(final);
  // Shard 1 ends with region [100, 200).
  writePart(part, d.path() + "/p1", {record("r1", 0, 100, 100, 200), record("r2", 0, 150, 100, 200)});
  // Shard 2 called that region again ([120, 200) by its own cut), then a
  // later region whose records come before the rest of the repeated one.
  writePart(part, d.path() + "/p2",
            {record("dup1", 0, 120, 120, 200), record("later", 0, 190, 200, 300), record("dup2", 0, 195, 120, 200)});
  // Shard 3 starts on another contig: appended whole.
  writePart(part, d.path() + "/p3", {record("other", 1, 10, 0, 100)});
  final.merge((d.path() + "/p1").c_str());
  final.merge((d.path() + "/p2").c_str());
  final.merge((d.path() + "/p3").c_str());
  final.close();
  EXPECT_EQ(names(out), (std::vector<std::string>{"r1@0:100", "r2@0:150", "later@0:190", "dup2@0:195", "other@1:10"}));
  EXPECT_EQ(access((out + ".bai").c_str(), F_OK), 0);
  EXPECT_NE(access((d.path() + "/p1").c_str(), F_OK), 0) << "a merged part is removed";
}

TEST(HapBam, MergeKeepsOrderWhenPartsInterleave) {
  qv_test::ScopedTempDir d;
  HapBamWriter final(makeHeader(), {});
  const std::string out = d.path() + "/out.bam";
  final.open(out.c_str());
  HapBamWriter part(final);
  // The earlier shard's last reads reach past the later shard's first
  // region.
  writePart(part, d.path() + "/p1", {record("a", 0, 100, 100, 200), record("c", 0, 260, 100, 200)});
  writePart(part, d.path() + "/p2", {record("b", 0, 250, 200, 300), record("d", 0, 270, 200, 300)});
  final.merge((d.path() + "/p1").c_str());
  final.merge((d.path() + "/p2").c_str());
  final.close();
  EXPECT_EQ(names(out), (std::vector<std::string>{"a@0:100", "b@0:250", "c@0:260", "d@0:270"}));
}

TEST(HapBam, RegionTags) {
  uint32_t b = 0, e = 0;
  EXPECT_TRUE(HapBamWriter::parseRegionTag("A752_793_H-1_R4", b, e));
  EXPECT_EQ(b, 752u);
  EXPECT_EQ(e, 793u);
  EXPECT_FALSE(HapBamWriter::parseRegionTag("752_793_H0", b, e));
  EXPECT_FALSE(HapBamWriter::parseRegionTag("A_793", b, e));
}

}  // namespace
