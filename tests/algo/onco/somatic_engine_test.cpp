// The tumor-normal engine's kernels on hand-made reads: the detection of
// active loci and the normal veto, the assembler choice, the PairHMM row
// chunks on a pool (with a failing chunk), the read filter of the
// likelihoods, the error limit, realignment, haplotype events and the area
// information of a region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/assembler/haplotype.h"
#include "algo/onco/somatic_caller.h"
#include "algo/onco/somatic_detect.h"
#include "algo/onco/somatic_stats.h"
#include "base/thread_coop.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

constexpr uint32_t kPos = 1000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

uint32_t op(int32_t n, char c) {
  const std::string codes = "MIDNS";
  return (uint32_t(n) << 4) | uint32_t(codes.find(c));
}

// Reads over caller-owned storage.
struct Reads {
  std::deque<std::string> text;
  std::deque<std::vector<uint8_t>> quals;
  std::deque<std::vector<uint32_t>> cigars;
  std::deque<Read> reads;
  std::vector<Read*> list;

  Read* add(ReadGroup* rg, uint32_t pos, const std::string& seq, std::vector<uint32_t> cigar, uint8_t q = 35,
            uint8_t mapq = 60) {
    text.push_back("r" + std::to_string(reads.size()));
    char* name = text.back().data();
    text.push_back(seq);
    quals.emplace_back(seq.size(), q);
    cigars.push_back(std::move(cigar));
    Read& r = reads.emplace_back();
    r.name = name;
    r.bases = text.back().data();
    r.quals = quals.back().data();
    r.len = int32_t(seq.size());
    r.mapq = mapq;
    r.pos = r.end = pos;
    for (uint32_t w : cigars.back()) {
      const uint32_t o = w & 0xf;
      if (o == 0 || o == 2 || o == 3) r.end += w >> 4;
    }
    r.cigar = cigars.back().data();
    r.cigarCount = int32_t(cigars.back().size());
    r.readGroup = rg;
    list.push_back(&r);
    return &r;
  }
};

// A help-mode algorithm with tumor sample 0 and normal sample 1 (or none),
// and an engine on it.
struct Harness {
  DriverContext ctx;
  WalkerContext walker;
  std::unique_ptr<DAzideduvedu> algo;
  std::unique_ptr<DAzideduvedu::Engine> engine;
  ReadGroup tumor, normal;

  explicit Harness(bool withNormal = true) {
    ctx.mode = kModeHelp;
    char name[] = "DAzideduvedu";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    algo = std::make_unique<DAzideduvedu>(&ctx, 1, argv);
    testing::internal::GetCapturedStderr();
    algo->param.setDefaults();
    algo->tumorIndex = 0;
    algo->normalIndex = withNormal ? 1 : -1;
    buildSomaticBaseTable(algo->baseTable);
    algo->pairHmm = PairHMM::makeTumorNormalModel(1, algo->normalIndex);
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    walker = WalkerContext(ctx);
    engine = std::make_unique<DAzideduvedu::Engine>(&walker, algo.get());
  }
};

std::string reference(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGTTGCAAGCT"[(i * 7 + i / 5) % 12]);
  return s;
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }

TEST(SomaticDetect, BaseTable) {
  SomaticBaseTable t;
  buildSomaticBaseTable(t);
  const auto& r = t.row(30);
  EXPECT_DOUBLE_EQ(r[SomaticBaseTable::kLogCorrect], std::log10(0.999));
  EXPECT_NEAR(r[SomaticBaseTable::kLogHet], std::log10(0.999 / 2 + 0.001 / 6), 1e-4);
  EXPECT_DOUBLE_EQ(r[SomaticBaseTable::kLogError], std::log10(0.001 / 3));
  EXPECT_DOUBLE_EQ(r[SomaticBaseTable::kCorrectThird], 0.999 / 3);
  EXPECT_DOUBLE_EQ(t.errorConst, -4.5);
  EXPECT_NEAR(t.refConst, std::log10(1 - std::pow(10.0, -4.5)), 1e-15);
}

// One locus (index 20 of a 40-base stretch) under the detection steps.
struct LocusCase {
  const char* name;
  int tumorAlt;          // of 30 tumor reads, alternate at the locus
  int normalRef, normalAlt;
  bool withNormal;
  int expectStatus;
};

TEST(SomaticDetect, ActiveAndVetoed) {
  const LocusCase cases[] = {
      {"3 of 30 alt, no normal read", 3, 0, 0, true, 0},
      {"four normal alt reads veto", 3, 0, 4, true, DAzideduvedu::kLocusNormalVeto},
      {"two normal reference reads veto", 3, 2, 0, true, DAzideduvedu::kLocusNormalVeto},
      {"enough normal reference reads", 3, 8, 0, true, 0},
      {"no normal sample, never vetoed", 3, 2, 0, false, 0},
      {"one alt read is too weak", 1, 0, 0, true, DAzideduvedu::kLocusLowLod},
      {"no alt read", 0, 0, 0, true, DAzideduvedu::kLocusLowFrac},
  };
  const std::string ref = reference(40);
  for (const LocusCase& c : cases) {
    Harness h(c.withNormal);
    Reads reads;
    std::string alt = ref;
    alt[20] = other(ref[20]);
    for (int i = 0; i < 30; ++i) reads.add(&h.tumor, kPos, i < c.tumorAlt ? alt : ref, {op(40, 'M')});
    for (int i = 0; i < c.normalRef; ++i) reads.add(&h.normal, kPos, ref, {op(40, 'M')});
    for (int i = 0; i < c.normalAlt; ++i) reads.add(&h.normal, kPos, alt, {op(40, 'M')});
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    EXPECT_EQ(h.engine->status[20], c.expectStatus) << c.name;
    if (c.normalRef == 2 && c.normalAlt == 0 && c.withNormal) {
      EXPECT_NEAR(h.engine->stats[20].normalLod, 0.6, 0.01) << c.name;
    }
    EXPECT_EQ(h.engine->stats[20].depth, 30 + (h.engine->status[20] & DAzideduvedu::kLocusLowLod
                                                  ? 0
                                                  : c.normalRef + c.normalAlt))
        << c.name;
  }
}

// The normal veto weighs each normal base by its own quality, and a
// heterozygous normal gives an alternate-like base the chance it gives a
// reference-like one, (1 - e)/2 + e/6. Normal reads are reference at Q30 but
// for the listed alternate-like ones; the threshold is 1.0.
TEST(SomaticDetect, NormalVetoWeighsEachBase) {
  struct Case {
    const char* name;
    int normalRef;
    std::vector<uint8_t> altQuals;
    bool thirdLetter;  // the normal's odd bases are neither reference nor the tumor's allele
    double lod;
    bool vetoed;
  };
  const Case cases[] = {
      // 0.912 with 2(1 - e)/3 as the alternate-like term: vetoed.
      {"14 reference, one Q30 alternate", 14, {30}, false, 1.037, false},
      {"13 reference, one Q30 alternate", 13, {30}, false, 0.736, true},
      // 0.736 with the fixed Q30 row: vetoed.
      {"13 reference, one Q20 alternate", 13, {20}, false, 1.738, false},
      {"12 reference, one Q22 base of a third letter", 12, {22}, true, 1.236, false},
      {"12 reference, two Q30 alternates", 12, {30, 30}, false, -2.741, true},
      // A base without qualities (byte 255) takes the fixed Q30 row, not an
      // error rate of 10^-25.5 (a LOD near -25).
      {"13 reference, one alternate without qualities", 13, {255}, false, 0.736, true},
  };
  const std::string ref = reference(40);
  std::string alt = ref, third = ref;
  alt[20] = other(ref[20]);
  third[20] = ref[20] == 'G' ? 'T' : 'G';
  ASSERT_NE(third[20], alt[20]);
  for (const Case& c : cases) {
    Harness h;
    Reads reads;
    for (int i = 0; i < 30; ++i) reads.add(&h.tumor, kPos, i < 10 ? alt : ref, {op(40, 'M')});
    for (int i = 0; i < c.normalRef; ++i) reads.add(&h.normal, kPos, ref, {op(40, 'M')}, 30);
    for (uint8_t q : c.altQuals) reads.add(&h.normal, kPos, c.thirdLetter ? third : alt, {op(40, 'M')}, q);
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    EXPECT_NEAR(h.engine->stats[20].normalLod, c.lod, 0.001) << c.name;
    EXPECT_EQ(h.engine->status[20], c.vetoed ? DAzideduvedu::kLocusNormalVeto : 0) << c.name;
  }
  // The tumor's own steps keep the fixed row: its LOD does not move with the
  // qualities of its bases.
  double lods[2];
  for (int k = 0; k < 2; ++k) {
    Harness h;
    Reads reads;
    for (int i = 0; i < 30; ++i) reads.add(&h.tumor, kPos, i < 10 ? alt : ref, {op(40, 'M')}, k ? 22 : 40);
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    lods[k] = h.engine->stats[20].tumorLod;
  }
  EXPECT_GT(lods[0], 4.0);
  EXPECT_EQ(lods[0], lods[1]);
}

TEST(SomaticDetect, WhatCountsAsAlternate) {
  const std::string ref = reference(40);
  {
    // A reference N is never active.
    Harness h;
    Reads reads;
    std::string r = ref, alt = ref;
    r[20] = 'N';
    alt[20] = other(ref[20]);
    for (int i = 0; i < 30; ++i) reads.add(&h.tumor, kPos, i < 5 ? alt : ref, {op(40, 'M')});
    h.engine->scoreLoci(kPos, 40, r.data(), reads.list);
    EXPECT_EQ(h.engine->status[20], DAzideduvedu::kLocusBadRef);
  }
  {
    // A base at exactly min_base_qual is not counted.
    Harness h;
    Reads reads;
    std::string alt = ref;
    alt[20] = other(ref[20]);
    for (int i = 0; i < 30; ++i) reads.add(&h.tumor, kPos, i < 5 ? alt : ref, {op(40, 'M')}, i < 5 ? 10 : 35);
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    EXPECT_EQ(h.engine->stats[20].tumorAlt, 0);
    EXPECT_EQ(h.engine->stats[20].tumorRef, 25);
    EXPECT_EQ(h.engine->stats[20].depth, 30);
  }
  for (int mbq : {10, 30}) {
    // A deletion is alternate evidence at each deleted base unless the
    // quality floor reaches 30.
    Harness h;
    h.engine->min_base_qual = mbq;
    Reads reads;
    const std::string del = ref.substr(0, 20) + ref.substr(22, 18);
    for (int i = 0; i < 30; ++i)
      if (i < 4)
        reads.add(&h.tumor, kPos, del, {op(20, 'M'), op(2, 'D'), op(18, 'M')});
      else
        reads.add(&h.tumor, kPos, ref, {op(40, 'M')});
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    for (int p : {20, 21}) {
      EXPECT_EQ(h.engine->stats[size_t(p)].tumorAlt, mbq < 30 ? 4 : 0) << mbq;
      EXPECT_EQ(h.engine->stats[size_t(p)].depth, 30) << mbq;
    }
    EXPECT_EQ(h.engine->status[20] == 0, mbq < 30) << mbq;
  }
  {
    // Bases beside an insertion or a soft clip are alternate even when they
    // match the reference.
    Harness h;
    Reads reads;
    const std::string ins = ref.substr(0, 20) + "GG" + ref.substr(20, 18);
    for (int i = 0; i < 4; ++i) reads.add(&h.tumor, kPos, ins, {op(20, 'M'), op(2, 'I'), op(18, 'M')});
    for (int i = 0; i < 4; ++i) reads.add(&h.tumor, kPos + 5, "TTTTT" + ref.substr(5, 30), {op(5, 'S'), op(30, 'M')});
    for (int i = 0; i < 26; ++i) reads.add(&h.tumor, kPos, ref, {op(40, 'M')});
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    EXPECT_EQ(h.engine->stats[19].tumorAlt, 4);
    EXPECT_EQ(h.engine->stats[20].tumorAlt, 4);
    EXPECT_EQ(h.engine->stats[5].tumorAlt, 4);
    EXPECT_EQ(h.engine->stats[6].tumorAlt, 0);
    EXPECT_EQ(h.engine->stats[21].tumorAlt, 0);
  }
}

TEST(SomaticDetect, FisherVeto) {
  // The normal shows 4 alternate reads, but far fewer than the tumor: the
  // count alone vetoes, the one-direction Fisher p-value does not.
  const std::string ref = reference(40);
  for (double pv : {0.0, 0.05}) {
    Harness h;
    h.engine->max_fisher_pv_active = pv;
    Reads reads;
    std::string alt = ref;
    alt[20] = other(ref[20]);
    for (int i = 0; i < 40; ++i) reads.add(&h.tumor, kPos, i < 10 ? alt : ref, {op(40, 'M')});
    for (int i = 0; i < 64; ++i) reads.add(&h.normal, kPos, i < 4 ? alt : ref, {op(40, 'M')});
    h.engine->scoreLoci(kPos, 40, ref.data(), reads.list);
    EXPECT_GT(h.engine->stats[20].normalLod, 1.0);
    EXPECT_EQ(h.engine->status[20], pv > 0 ? 0 : DAzideduvedu::kLocusNormalVeto) << pv;
  }
}

TEST(SomaticRegion, AssemblerChoice) {
  struct Row {
    int32_t mode;
    bool deep, given, kmer, feature;
  };
  const Row rows[] = {
      {0, false, false, true, false}, {0, true, false, true, false},   {1, false, false, true, false},
      {1, true, false, false, true},  {2, false, false, false, true},  {3, true, false, true, true},
      {4, false, false, true, false}, {4, true, false, false, true},   {8, true, false, true, false},
      {12, true, false, false, true}, {2, false, true, true, false},   {5, false, false, false, false},
  };
  for (const Row& r : rows) {
    bool kmer = !r.kmer, feature = !r.feature;
    DAzideduvedu::chooseAssemblers(r.mode, r.deep, r.given, kmer, feature);
    EXPECT_EQ(kmer, r.kmer) << r.mode << " deep " << r.deep;
    EXPECT_EQ(feature, r.feature) << r.mode << " deep " << r.deep;
  }
}

TEST(SomaticLikelihoods, ChunkRows) {
  EXPECT_EQ(DAzideduvedu::chunkRows(10000, 4, 12800), 3200u);
  EXPECT_EQ(DAzideduvedu::chunkRows(10000, 3, 12800), 4267u);
  EXPECT_EQ(DAzideduvedu::chunkRows(3200, 4, 12800), 0u);  // exactly 12800 cells: one piece
  EXPECT_EQ(DAzideduvedu::chunkRows(12801, 1, 12800), 12800u);
  EXPECT_EQ(DAzideduvedu::chunkRows(10000, 4, 0), 0u);
  EXPECT_EQ(DAzideduvedu::chunkRows(10000, 4, -5), 0u);
  EXPECT_EQ(DAzideduvedu::chunkRows(10000, 0, 12800), 0u);
}

// Clips of 60 reads over a 120-base reference, and two haplotypes.
struct Region {
  std::string ref = reference(120);
  std::string hap = ref;
  Reads reads;
  std::vector<ReadClip> clips;
  std::vector<Allele> alleles;
  Region(Harness& h) {
    hap[60] = other(ref[60]);
    for (int i = 0; i < 60; ++i) {
      const uint32_t at = uint32_t(i % 40);
      const std::string& src = i % 3 == 0 ? hap : ref;
      reads.add(i % 2 ? &h.normal : &h.tumor, kPos + at, src.substr(at, 80), {op(80, 'M')});
    }
    buildReadClips(kPos, kPos + 120, 10, reads.list, clips, 0);
    alleles = {{ref.data(), 120, 1}, {hap.data(), 120, 0}};
  }
};

TEST(SomaticLikelihoods, ChunksOnThePoolMatchOnePiece) {
  Harness h;
  Region g(h);
  const Interval span{"chr1", kPos, kPos + 120};
  std::vector<int32_t> status;
  std::vector<double> whole, chunked;
  h.engine->pairhmm(span, span, g.alleles, g.clips, 0, status, whole);
  ASSERT_EQ(whole.size(), g.clips.size() * 2);
  thread_coop pool;
  for (int t = 0; t < 3; ++t) pool.add_thread([] {});
  h.walker.pool = &pool;
  h.engine->phmm_chunk_size = 20;
  testing::internal::CaptureStderr();
  h.engine->pairhmm(span, span, g.alleles, g.clips, 8, status, chunked);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("CHUNK chr1:1000-1120 R60xH2 split into 6 chunks"), std::string::npos) << trace;
  EXPECT_EQ(whole, chunked);
  // A failing chunk reaches the caller only after every chunk has finished
  // writing into the matrix, which is then freed.
  h.engine->failChunkForTest = true;
  for (int round = 0; round < 20; ++round) {
    auto matrix = std::make_unique<std::vector<double>>();
    EXPECT_THROW(h.engine->pairhmm(span, span, g.alleles, g.clips, 0, status, *matrix), std::runtime_error);
  }
  pool.join();
}

TEST(SomaticLikelihoods, WhichClipsTakePart) {
  Harness h;
  Reads reads;
  const std::string ref = reference(40);
  reads.add(&h.normal, kPos, ref.substr(0, 29), {op(29, 'M')});           // too short
  reads.add(&h.normal, kPos, ref.substr(0, 30), {op(30, 'M')}, 35, 0);    // normal: any mapping quality
  reads.add(&h.tumor, kPos, ref.substr(0, 30), {op(30, 'M')}, 35, 19);    // tumor below the floor
  reads.add(&h.tumor, kPos, ref.substr(0, 30), {op(30, 'M')}, 35, 20);    // tumor at the floor
  reads.add(&h.tumor, kPos, ref.substr(0, 30), {op(30, 'M')}, 35, 60)->extraFlags = READ_XBADMATE;
  std::vector<ReadClip> clips;
  for (Read* r : reads.list) {
    ReadClip c;
    c.read = r;
    c.qEnd = r->len;
    c.refBegin = r->pos;
    c.refEnd = r->end;
    clips.push_back(c);
  }
  const std::vector<Allele> alleles = {{ref.data(), 40, 1}};
  std::vector<int32_t> status(clips.size(), 0);
  std::vector<double> lk(clips.size(), 0.0);
  h.engine->markLikelihoodReads(alleles, clips, status, lk);
  const bool pass[] = {false, true, false, true, false};
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ((status[i] & DAzideduvedu::CLIP_PASS_BASE_FILTER) != 0, pass[i]) << i;
    EXPECT_EQ(std::isnan(lk[i]), !pass[i]) << i;
  }
}

TEST(SomaticLikelihoods, ErrorLimit) {
  Harness h;
  h.engine->max_error_per_read = 2;
  ReadClip c100, c10;
  c100.qEnd = 100;
  c10.qEnd = 10;
  // One-base haplotypes carry no start term (log10 1 = 0).
  const std::string one = "A";
  const std::vector<Allele> h1(2, Allele{one.data(), 1, 0});
  const double at8[] = {-20, -8.0}, below8[] = {-8.0001, kNaN}, at4[] = {-4.0}, below4[] = {-4.1, kNaN};
  EXPECT_FALSE(h.engine->exceedsErrorLimit(c100, at8, h1));
  EXPECT_TRUE(h.engine->exceedsErrorLimit(c100, below8, h1));
  EXPECT_FALSE(h.engine->exceedsErrorLimit(c10, at4, std::span(h1).first(1)));
  EXPECT_TRUE(h.engine->exceedsErrorLimit(c10, below4, h1));
  EXPECT_TRUE(h.engine->exceedsErrorLimit(c10, at4, std::span(h1).first(0)));
  // Each cell gets its own haplotype's start term back: -9 against a 10-base
  // haplotype is -8, at the limit; -9.5 against a 1-base one stays below.
  const std::string ten(10, 'A');
  const std::vector<Allele> mixed = {{one.data(), 1, 0}, {ten.data(), 10, 1}};
  const double cells[] = {-9.5, -9.0}, swapped[] = {-9.0, -9.5};
  EXPECT_FALSE(h.engine->exceedsErrorLimit(c100, cells, mixed));
  EXPECT_TRUE(h.engine->exceedsErrorLimit(c100, swapped, mixed));
}

// Both error limits on real likelihoods: reads over a 41-base region whose
// haplotype is the reference. The model's poorly-modelled filter drops a read
// when its best cell, start term given back, is below -4 x min(ceil(0.02 L),
// 2) with L the clip length; the calling step's limit (the only one when the
// model filter is off, as in the combined caller's detector) agrees.
TEST(SomaticLikelihoods, ErrorLimitsCountErrorsOnly) {
  const std::string big = reference(220);
  const uint32_t start = kPos - 60;  // big[60, 101) is the region
  const std::string region = big.substr(60, 41);
  struct Case {
    const char* name;
    int readBegin, readLen;                       // in big
    std::vector<std::pair<int, uint8_t>> errors;  // (read position, quality)
    bool dropped;
  };
  const Case cases[] = {
      {"one Q21 mismatch in a 41-base clip", 60, 41, {{20, 21}}, false},
      {"three Q30 mismatches", 60, 41, {{5, 30}, {20, 30}, {35, 30}}, true},
      {"150-base read clipped to 41, a Q30 and a Q21 mismatch", 0, 150, {{70, 30}, {90, 21}}, true},
      {"no mismatch", 60, 41, {}, false},
  };
  for (bool modelFilter : {true, false}) {
    Harness h;
    if (!modelFilter) {
      ASSERT_TRUE(h.algo->pairHmm->setParams({{"filterPoorlyModeledRead", 0.0}}));
    }
    Reads reads;
    for (const Case& c : cases) {
      std::string seq = big.substr(size_t(c.readBegin), size_t(c.readLen));
      for (auto [at, q] : c.errors) seq[size_t(at)] = other(seq[size_t(at)]);
      reads.add(&h.tumor, start + uint32_t(c.readBegin), seq, {op(c.readLen, 'M')}, 30);
      for (auto [at, q] : c.errors) reads.quals.back()[size_t(at)] = q;
    }
    std::vector<ReadClip> clips;
    buildReadClips(kPos, kPos + 41, 10, reads.list, clips, 0);
    ASSERT_EQ(clips.size(), std::size(cases));
    const std::vector<Allele> alleles = {{region.data(), 41, 1}};
    const Interval span{"chr1", kPos, kPos + 41};
    std::vector<int32_t> status;
    std::vector<double> lk;
    h.engine->pairhmm(span, span, alleles, clips, 0, status, lk);
    for (size_t r = 0; r < clips.size(); ++r) {
      const auto k = std::find(reads.list.begin(), reads.list.end(), clips[r].read) - reads.list.begin();
      const Case& c = cases[k];
      EXPECT_EQ(clips[r].qEnd - clips[r].qBegin, 41) << c.name;
      if (modelFilter) {
        EXPECT_EQ(std::isnan(lk[r]), c.dropped) << c.name;
      } else {
        ASSERT_FALSE(std::isnan(lk[r])) << c.name;
        EXPECT_EQ(h.engine->exceedsErrorLimit(clips[r], &lk[r], alleles), c.dropped) << c.name;
      }
    }
  }
}

TEST(SomaticArea, Examples) {
  Harness h;
  Reads reads;
  const std::string ref = reference(40);
  for (int i = 0; i < 10; ++i) reads.add(i % 2 ? &h.normal : &h.tumor, kPos, ref, {op(40, 'M')});
  std::vector<ReadClip> clips(10);
  for (int i = 0; i < 10; ++i) clips[size_t(i)].read = reads.list[size_t(i)];
  const std::vector<Allele> two = {{ref.data(), 40, 1}, {ref.data(), 40, 0}};
  const std::vector<Allele> three = {{ref.data(), 40, 1}, {ref.data(), 40, 0}, {ref.data(), 40, 0}};
  const int32_t fits = DAzideduvedu::CLIP_FITS_HAPLOTYPES;
  struct Case {
    std::vector<double> row0, row1;  // likelihoods of reads 0-5 and 6-9 (absent rows: NaN)
    int n6, nAll;
  };
  auto run = [&](const std::vector<Allele>& alleles, const std::vector<std::vector<double>>& rows,
                 const std::vector<int32_t>& status, DAzideduvedu::AreaInfo& out) {
    std::vector<double> lk;
    for (const auto& r : rows) lk.insert(lk.end(), r.begin(), r.end());
    std::vector<int32_t> order(alleles.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
    std::vector<ReadClip> cs(clips.begin(), clips.begin() + long(rows.size()));
    return h.engine->calc_area_info(alleles, order, lk, cs, status, out, true, true);
  };
  DAzideduvedu::AreaInfo a;
  // Ten reads on haplotype 0.
  ASSERT_TRUE(run(two, std::vector<std::vector<double>>(10, {-1, -5}), std::vector<int32_t>(10, fits), a));
  EXPECT_EQ(a.totalReads, 10);
  EXPECT_EQ(a.diploidReads, 10);
  EXPECT_EQ(a.poorReads, 0);
  EXPECT_EQ(a.entropy, 0);
  EXPECT_EQ(a.haplotypeCount, 2);
  // Three and three.
  a = {};
  ASSERT_TRUE(run(two, {{-1, -5}, {-1, -5}, {-1, -5}, {-5, -1}, {-5, -1}, {-5, -1}}, std::vector<int32_t>(6, fits), a));
  char text[32];
  std::snprintf(text, sizeof text, "%f", a.entropy);
  EXPECT_STREQ(text, "0.693147");
  // Four on one haplotype, two that none explains.
  a = {};
  ASSERT_TRUE(run(two, std::vector<std::vector<double>>(6, {-1, -5}), {fits, fits, fits, fits, 0, 0}, a));
  EXPECT_EQ(a.poorReads, 2);
  EXPECT_NEAR(a.entropy, -(4.0 / 6) * std::log(4.0 / 6) - 2 * (1.0 / 6) * std::log(1.0 / 6), 1e-12);
  EXPECT_NEAR(a.entropy, 0.868, 0.001);
  // Three haplotypes: the two largest counts are diploid.
  a = {};
  ASSERT_TRUE(run(three, {{-1, -5, -5}, {-1, -5, -5}, {-1, -5, -5}, {-5, -1, -5}, {-5, -1, -5}, {-5, -5, -1}},
                  std::vector<int32_t>(6, fits), a));
  EXPECT_EQ(a.diploidReads, 5);
  // No counted read: no row.
  a = {};
  EXPECT_FALSE(run(two, {{kNaN, 0}, {kNaN, 0}}, {0, 0}, a));
  EXPECT_EQ(a.totalReads, 0);
}

// `ref` made the reference haplotype of `bases`, from kPos on.
void setReference(Haplotype& ref, const std::string& bases) {
  ref.bases = bases.data();
  ref.len = bases.size();
  ref.loc = {0, int32_t(kPos), int32_t(kPos + bases.size()), "chr1"};
  ref.isRef = true;
  ref.cigar.add(int32_t(bases.size()), kCigarM);
}

// A haplotype over `bases` at the reference location of `ref`.
std::unique_ptr<Haplotype> haplotype(const std::string& bases, const Haplotype& ref, bool isRef,
                                     std::vector<uint32_t> cigar) {
  auto h = std::make_unique<Haplotype>();
  h->bases = bases.data();
  h->len = bases.size();
  h->loc = ref.loc;
  h->isRef = isRef;
  for (uint32_t w : cigar) h->cigar.add(int32_t(w >> 4), w & 0xf);
  return h;
}

TEST(SomaticCall, RealignToBestHaplotype) {
  Harness h;
  Region g(h);
  Haplotype ref;
  setReference(ref, g.ref);
  const std::string polyN(30, 'N');
  auto h0 = haplotype(g.ref, ref, true, {op(120, 'M')});
  auto h1 = haplotype(g.hap, ref, false, {op(120, 'M')});
  std::vector<Haplotype*> haps = {h0.get(), h1.get()};
  Reads reads;
  reads.add(&h.tumor, kPos + 10, g.hap.substr(40, 30), {op(30, 'M')});  // placed 30 bases off
  reads.add(&h.tumor, kPos + 10, g.hap.substr(40, 30), {op(30, 'M')});  // NaN row
  reads.add(&h.tumor, kPos + 10, polyN, {op(30, 'M')});                  // aligns nowhere
  std::vector<ReadClip> clips;
  for (Read* r : reads.list) {
    ReadClip c;
    c.read = r;
    c.qEnd = 30;
    c.refBegin = r->pos;
    c.refEnd = r->end;
    clips.push_back(c);
  }
  const std::vector<double> lk = {-9, -1, kNaN, 0, -1, -1.00005};
  std::vector<const Haplotype*> best;
  std::vector<ReadClip> out(clips);
  h.engine->realign(ref, haps, g.alleles, lk, 0x10, best, out);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_NE(out[0].read, clips[0].read);
  EXPECT_EQ(out[0].refBegin, kPos + 40);
  EXPECT_EQ(out[0].refEnd, kPos + 70);
  EXPECT_EQ(out[0].read->cigarString(), "30M");
  EXPECT_EQ(out[0].qBegin, 0);
  EXPECT_EQ(out[1].read, clips[1].read);
  EXPECT_EQ(out[2].read, clips[2].read);
  DAzideduvedu::Engine::freeRealignedReads(out);
  EXPECT_EQ(out[0].read, nullptr);
}

TEST(SomaticCall, HaplotypeEvents) {
  Harness h;
  std::string refBases = reference(60);
  refBases[10] = 'N';
  Haplotype ref;
  setReference(ref, refBases);
  // A substitution over the N (dropped), and a substitution with an
  // insertion after it (one record).
  std::string b1 = refBases;
  b1[10] = 'A';
  b1[30] = other(refBases[30]);
  b1.insert(31, "GG");
  auto h0 = haplotype(refBases, ref, true, {op(60, 'M')});
  auto h1 = haplotype(b1, ref, false, {op(31, 'M'), op(2, 'I'), op(29, 'M')});
  std::vector<Haplotype*> haps = {h0.get(), h1.get()};
  DAzideduvedu::LocusEventMap events;
  std::vector<Allele> alleles;
  h.engine->build_variants(ref, haps, events, alleles, false);
  ASSERT_EQ(alleles.size(), 2u);
  EXPECT_EQ(alleles[0].extra, 1);
  EXPECT_EQ(alleles[1].length, 62);
  EXPECT_EQ(events.count(int32_t(kPos + 10)), 0u);
  ASSERT_EQ(events.size(), 1u);
  const auto& at = events.begin()->second;
  EXPECT_EQ(events.begin()->first, int32_t(kPos + 30));
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0].haplotype, 1);
  EXPECT_GE(at[0].alt.length, 3);
  // With given alleles only their positions keep events.
  DAzideduvedu::LocusEventMap given;
  alleles.clear();
  h.engine->build_variants(ref, haps, given, alleles, true);
  EXPECT_TRUE(given.empty());
}

}  // namespace

namespace {

// A given MNP is carried by a haplotype as adjacent substitutions: they make
// one event of the given allele's span at the given position, so the reads
// of that haplotype count for it (not for the reference).
TEST(SomaticCall, GivenMnpIsOneAllele) {
  Harness h;
  const std::string refBases = reference(60);
  Haplotype ref;
  setReference(ref, refBases);
  const uint32_t at = kPos + 20;
  std::string mnp = refBases;
  mnp[20] = other(refBases[20]);
  mnp[21] = other(refBases[21]);
  // A lone SNP further on stays an event of its own (and is not given).
  mnp[40] = other(refBases[40]);
  const std::string givenRef = refBases.substr(20, 2), givenAlt = mnp.substr(20, 2);
  GivenAlleleMap given;
  ASSERT_TRUE(addGivenRecord(at, givenRef.c_str(), givenAlt.c_str(), kPos + 60, given));
  DAzideduvedu::LocusEventMap events;
  ASSERT_TRUE(DAzideduvedu::addGivenEvents(given, events));
  auto h0 = haplotype(refBases, ref, true, {op(60, 'M')});
  auto h1 = haplotype(mnp, ref, false, {op(60, 'M')});
  std::vector<Haplotype*> haps = {h0.get(), h1.get()};
  std::vector<Allele> alleles;
  h.engine->build_variants(ref, haps, events, alleles, true);
  ASSERT_EQ(events.size(), 1u);
  const auto& list = events.at(int32_t(at));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].haplotype, 1);
  EXPECT_EQ(std::string(list[1].ref.bases, size_t(list[1].ref.length)), givenRef);
  EXPECT_EQ(std::string(list[1].alt.bases, size_t(list[1].alt.length)), givenAlt);
}

TEST(SomaticCall, GivenAllelesKeepTheirAnchor) {
  Harness h;
  const std::string refBases = reference(60);
  Haplotype ref;
  setReference(ref, refBases);
  const uint32_t ins = kPos + 20, del = kPos + 40;
  const std::string a(1, refBases[20]), att = refBases.substr(40, 3);
  GivenAlleleMap given;
  // A -> AT and ATT -> A (as REF and ALT of a VCF record, one base of
  // context on each side added to be trimmed away), a symbolic and a
  // non-base alternate.
  ASSERT_TRUE(addGivenRecord(ins, (a + refBases[21]).c_str(), (a + "T" + refBases[21]).c_str(), kPos + 60, given));
  ASSERT_TRUE(addGivenRecord(del, att.c_str(), att.substr(0, 1).c_str(), kPos + 60, given));
  // The last two only mark their sites: they become no event.
  addGivenRecord(kPos + 50, "A", "<DEL>", kPos + 60, given);
  addGivenRecord(kPos + 51, "A", "R", kPos + 60, given);
  DAzideduvedu::LocusEventMap events;
  ASSERT_TRUE(DAzideduvedu::addGivenEvents(given, events));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events.count(int32_t(ins)), 1u);
  ASSERT_EQ(events.count(int32_t(del)), 1u);
  const auto& e = events[int32_t(ins)][0];
  EXPECT_EQ(e.haplotype, -1);
  EXPECT_EQ(std::string(e.ref.bases, size_t(e.ref.length)), a);
  EXPECT_EQ(std::string(e.alt.bases, size_t(e.alt.length)), a + "T");
  EXPECT_EQ(e.alt.extra, DAzideduvedu::kIndelEvent);
  const auto& d = events[int32_t(del)][0];
  EXPECT_EQ(std::string(d.alt.bases, size_t(d.alt.length)), att.substr(0, 1));
  // The haplotypes of the given alleles: their events start at the given
  // keys, so build_variants keeps them.
  GivenHaplotypes haps;
  buildGivenHaplotypes(ref, given, haps);
  ASSERT_EQ(haps.haplotypes.size(), 2u);
  std::vector<Allele> alleles;
  h.engine->build_variants(ref, haps.haplotypes, events, alleles, true);
  EXPECT_EQ(events[int32_t(ins)].size(), 2u);
  EXPECT_EQ(events[int32_t(del)].size(), 2u);
  EXPECT_EQ(events.size(), 2u);
  // Sites given without alternate make no event.
  GivenAlleleMap none;
  ASSERT_TRUE(addGivenRecord(kPos + 5, "A", ".", kPos + 60, none));
  DAzideduvedu::LocusEventMap empty;
  EXPECT_FALSE(DAzideduvedu::addGivenEvents(none, empty));
}

}  // namespace

namespace {

using Engine = DAzideduvedu::Engine;

TEST(SomaticStats, BestAndSecond) {
  int32_t b, s;
  const double tie[] = {-1.0, -1.0 + 5e-7, -3.0};
  bestAndSecondIndex(tie, 3, b, s);
  EXPECT_EQ(b, 0);  // a near-tie keeps the earlier index
  EXPECT_EQ(s, 1);
  const double withNan[] = {-2.0, kNaN, -1.0};
  bestAndSecondIndex(withNan, 3, b, s);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(informativeAllele(tie, 3), -1);
  const double clear[] = {-3.0, -1.0};
  EXPECT_EQ(informativeAllele(clear, 2), 1);
  EXPECT_EQ(informativeAllele(clear, 1), -1);  // one column: nothing to tell apart
  const auto w = bestAndSecondIndexWithin(clear, 2, 2e-6);
  EXPECT_EQ(w.first, 1);
  EXPECT_EQ(w.second, 0);
  EXPECT_EQ(contaminationScore({40, 10}, 50), 10);
  EXPECT_EQ(contaminationScore({40, 5}, 45), 5);
  EXPECT_EQ(contaminationScore({7}, 7), 7);
  // The seeded draw stays in range for any count (no signed overflow).
  EXPECT_LT(downsampleHash(70000u * 32719u + 3u, 70000u), 70000u);
}

TEST(SomaticStats, MedianAndMad) {
  struct Case {
    std::vector<uint64_t> values;
    double median, mad;
  } cases[] = {
      {{}, -1, -1},
      {{7, 1, 3}, 3, 2},
      {{1, 2, 4, 10}, 3, 1.5},
      // The middle pair's sum passes through single precision.
      {{16777217, 16777217}, 16777216.0, 1.0},
  };
  for (Case& c : cases) {
    const auto [m, d] = medianAndMad(c.values);
    EXPECT_DOUBLE_EQ(m, c.median);
    EXPECT_DOUBLE_EQ(d, c.mad);
  }
  EXPECT_EQ(minimalRepeatUnitLength("CACA", 4), 2);
  EXPECT_EQ(minimalRepeatUnitLength("AAA", 3), 1);
  EXPECT_EQ(minimalRepeatUnitLength("ACG", 3), 3);
}

TEST(SomaticStats, TandemRepeats) {
  struct Case {
    const char *ref, *alt, *after;
    int32_t unitLength;
    std::string unit;
    int32_t rpaRef, rpaAlt;
  } cases[] = {
      {"A", "ACA", "CACACAG", 2, "CA", 3, 4},  // CA inserted after A before CACACA
      {"AAT", "A", "ATATATG", 2, "AT", 3, 2},  // one AT unit deleted from ATATAT
      {"A", "AT", "GCC", 0, "", 0, 1},         // T before G: no repeat
      {"C", "G", "AAA", 0, "", 0, 0},          // a substitution
  };
  for (const Case& c : cases) {
    const Allele ref{c.ref, int32_t(std::strlen(c.ref)), 0}, alt{c.alt, int32_t(std::strlen(c.alt)), 0};
    const TandemRepeat t = tandemRepeat(ref, alt, c.after, int32_t(std::strlen(c.after)));
    EXPECT_EQ(t.unitLength, c.unitLength) << c.alt;
    EXPECT_EQ(t.unit, c.unit) << c.alt;
    EXPECT_EQ(t.rpaRef, c.rpaRef) << c.alt;
    EXPECT_EQ(t.rpaAlt, c.rpaAlt) << c.alt;
  }
}

// One locus of hand-made events and likelihoods on a harness engine.
struct Locus {
  Harness h;
  Reads reads;
  std::string refBases = reference(60);
  std::vector<ReadClip> clips;
  std::vector<int32_t> status;
  std::vector<double> hapLik;  // clips x haplotypes
  std::vector<Allele> haplotypes;
  DAzideduvedu::LocusEventMap events;
  std::vector<uint8_t> bits;
  const Allele* locusRef = nullptr;
  Engine::AlleleNames names;
  int32_t L = 0;
  std::vector<std::vector<int>> lists{1};

  explicit Locus(size_t nHaplotypes, bool withNormal = true) : h(withNormal) {
    for (size_t k = 0; k < nHaplotypes; ++k) haplotypes.push_back({refBases.data(), 60, k == 0 ? 1 : 0});
    bits.assign(nHaplotypes, 0);
  }
  const char* at(int32_t p) const { return refBases.data() + (p - int32_t(kPos)); }
  void clip(bool tumor, uint32_t b, uint32_t e, std::vector<double> row, int32_t st = 0x3) {
    Read* r = reads.add(tumor ? &h.tumor : &h.normal, b, std::string(e - b, 'A'), {op(int32_t(e - b), 'M')});
    ReadClip c;
    c.read = r;
    c.qBegin = 0;
    c.qEnd = r->len;
    c.refBegin = b;
    c.refEnd = e;
    clips.push_back(c);
    status.push_back(st);
    hapLik.insert(hapLik.end(), row.begin(), row.end());
  }
  bool run(int32_t p) {
    const Interval span{"chr1", kPos, kPos + 60};
    h.engine->alleleBuffer.assign(size_t(h.engine->alleleBufferSize(span, events)), 0);
    h.engine->alleleCursor = 0;
    return h.engine->alleleLikelihoods(p, clips, haplotypes, events[p], 0, hapLik, status, bits, locusRef, names, L,
                                       lists);
  }
};

TEST(SomaticCall, AllelePaddingAndHaplotypeLists) {
  Locus x(5);
  const int32_t p = int32_t(kPos) + 10;
  const char base = x.at(p)[0] == 'G' ? 'T' : 'G';
  std::string alt(1, base);
  auto& ev = x.events[p];
  ev.push_back({1, {x.at(p), 1, 0}, {alt.data(), 1, 0}});
  ev.push_back({2, {x.at(p), 3, 0}, {x.at(p), 1, DAzideduvedu::kIndelEvent}});
  ev.push_back({4, {x.at(p), 1, 0}, {alt.data(), 1, 0}});
  // Clips: one over the locus, one ending a base before it, one two bases
  // before it.
  x.clip(true, kPos, kPos + 30, {-1, -5, -3, -2, -4});
  x.clip(true, kPos, uint32_t(p) - 1, {-1, -1, -1, -1, -1});
  x.clip(true, kPos, uint32_t(p) - 2, {-1, -1, -1, -1, -1});
  ASSERT_TRUE(x.run(p));
  EXPECT_EQ(x.L, 3);
  ASSERT_EQ(x.h.engine->locusAlleles.size(), 2u);
  const Allele& s = x.h.engine->locusAlleles[0];
  EXPECT_EQ(std::string(s.bases, size_t(s.length)), alt + std::string(x.at(p) + 1, 2));
  EXPECT_EQ(s.extra, 2);
  const Allele& d = x.h.engine->locusAlleles[1];
  EXPECT_EQ(std::string(d.bases, size_t(d.length)), std::string(x.at(p), 1));
  EXPECT_EQ(d.extra, 0);
  ASSERT_EQ(x.lists.size(), 3u);
  EXPECT_EQ(x.lists[0], (std::vector<int>{0, 3}));
  EXPECT_EQ(x.lists[1], (std::vector<int>{1, 4}));
  EXPECT_EQ(x.lists[2], (std::vector<int>{2}));
  EXPECT_EQ(x.names[0].second, 0);
  EXPECT_EQ(x.names[0].first, std::string(x.at(p), 3));
  EXPECT_TRUE(x.status[0] & DAzideduvedu::CLIP_OVERLAPS_LOCUS);
  EXPECT_TRUE(x.status[1] & DAzideduvedu::CLIP_OVERLAPS_LOCUS);
  EXPECT_FALSE(x.status[2] & DAzideduvedu::CLIP_OVERLAPS_LOCUS);
  const auto& m = x.h.engine->alleleMatrix;
  EXPECT_DOUBLE_EQ(m[0], -1);  // reference: haplotypes 0 and 3
  EXPECT_DOUBLE_EQ(m[1], -4);  // the substitution: best of 1 and 4
  EXPECT_DOUBLE_EQ(m[2], -3);
  EXPECT_TRUE(std::isnan(m[6]));  // a clip that does not reach the locus

  // An insertion whose REF already has the locus length keeps its bases,
  // now led by the REF base.
  Locus y(2);
  std::string insAlt = "TAT";
  y.events[p].push_back({1, {y.at(p), 1, 0}, {insAlt.data(), 3, DAzideduvedu::kIndelEvent}});
  y.clip(true, kPos, kPos + 30, {-1, -2});
  ASSERT_TRUE(y.run(p));
  const Allele& i = y.h.engine->locusAlleles[0];
  EXPECT_EQ(std::string(i.bases, size_t(i.length)), std::string(1, y.at(p)[0]) + "AT");
  EXPECT_EQ(i.extra, 0);
}

// ref + alt clips of one sample, every fifth supporting the alternate; all
// pass the earlier steps.
void contaminationLocus(Locus& x, int32_t ref, int32_t alt, bool tumor = true) {
  auto& e = *x.h.engine;
  e.locusAlleles.assign(1, Allele{"C", 1, 0});
  for (int32_t k = 0; k < ref + alt; ++k) {
    x.clip(tumor, kPos, kPos + 30, {}, 0x7);
    const bool isAlt = k % 5 == 4;  // every fifth read
    e.alleleMatrix.push_back(isAlt ? -5.0 : 0.0);
    e.alleleMatrix.push_back(isAlt ? 0.0 : -5.0);
  }
}

std::vector<int32_t> removed(const Locus& x) {
  std::vector<int32_t> out;
  for (size_t r = 0; r < x.status.size(); ++r)
    if (!(x.status[r] & DAzideduvedu::CLIP_PASS_CONTAMINATION)) out.push_back(int32_t(r));
  return out;
}

TEST(SomaticCall, ContaminationDownsampling) {
  const Engine::AlleleNames names = {{"A", 0}, {"C", 1}};
  for (int mode : {0, 1}) {
    Locus x(1);
    contaminationLocus(x, 40, 10);
    x.h.engine->contamination_downsample_mode = mode;
    x.h.engine->tumor_contamination_frac = 0.1;
    x.h.engine->filterContamination(x.clips, names, 0, x.status);
    const std::vector<int32_t> gone = removed(x);
    ASSERT_EQ(gone.size(), 5u) << mode;
    for (int32_t r : gone) EXPECT_EQ(r % 5, 4) << "only alt reads go";
    if (mode == 0) {
      EXPECT_EQ(gone, (std::vector<int32_t>{4, 9, 14, 19, 24}));
    }
    // A rerun removes the same reads.
    for (int32_t& s : x.status) s &= 0x7;
    x.h.engine->filterContamination(x.clips, names, 0, x.status);
    EXPECT_EQ(removed(x), gone);
  }
  // Fraction 0 marks every clip; the normal is untouched by the tumor's
  // fraction.
  Locus z(1);
  contaminationLocus(z, 8, 2, false);
  z.h.engine->tumor_contamination_frac = 0.5;
  z.h.engine->filterContamination(z.clips, names, 0, z.status);
  EXPECT_TRUE(removed(z).empty());
  // One allele column: no read is informative and none is removed.
  Locus one(1);
  one.clip(true, kPos, kPos + 30, {}, 0x7);
  one.h.engine->locusAlleles.clear();
  one.h.engine->alleleMatrix = {-1.0};
  one.h.engine->tumor_contamination_frac = 0.5;
  one.h.engine->filterContamination(one.clips, {{"A", 0}}, 0, one.status);
  EXPECT_TRUE(removed(one).empty());
}

TEST(SomaticCall, OverlappingMatesCountOnce) {
  struct Case {
    bool tumor;
    double first[2], second[2];
    bool keepFirst, keepSecond;
  } cases[] = {
      {true, {0, -5}, {-5, 0}, false, false},  // a tumor pair that disagrees: neither
      {false, {-5, 0}, {0, -5}, true, false},  // normal, earlier read alt: the earlier
      {false, {0, -5}, {-5, 0}, false, true},  // normal, earlier read ref: the later
      {true, {-1, -5}, {-0.5, -5}, false, true},  // agreeing: the likelier read
  };
  for (const Case& c : cases) {
    Locus x(1);
    auto& e = *x.h.engine;
    e.locusAlleles.assign(1, Allele{"C", 1, 0});
    x.clip(c.tumor, kPos, kPos + 30, {}, 0xf);
    x.clip(c.tumor, kPos + 5, kPos + 35, {}, 0xf);
    e.alleleMatrix = {c.first[0], c.first[1], c.second[0], c.second[1]};
    std::vector<int32_t> mates = {1, 0};
    e.call_region_removeOverlap(int32_t(kPos) + 10, x.clips, 0, mates, x.status);
    EXPECT_EQ(bool(x.status[0] & DAzideduvedu::CLIP_ALLELE_PASS_OVERLAP), c.keepFirst);
    EXPECT_EQ(bool(x.status[1] & DAzideduvedu::CLIP_ALLELE_PASS_OVERLAP), c.keepSecond);
    EXPECT_EQ(mates, (std::vector<int32_t>{1, 0}));
  }
}

TEST(SomaticCall, RegionCountsAndFilters) {
  struct Case {
    std::vector<uint32_t> positions;
    bool detectPon;
    std::string minEd, maxEd, filter;
  } cases[] = {
      {{100}, false, ".", ".", "PASS"},
      {{100, 101}, false, "1", "1", "PASS"},
      {{100, 105, 110}, false, "5", "10", "clustered_events;homologous_mapping_event"},
      {{100, 105, 110}, true, "5", "10", "PASS"},
      {{100, 140}, false, "40", "40", "clustered_events"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.engine->detect_pon = c.detectPon;
    std::vector<VCFRecord> records(c.positions.size());
    std::vector<Engine::SomaticCallInfo> infos(c.positions.size());
    for (size_t k = 0; k < records.size(); ++k) records[k].pos = c.positions[k];
    h.engine->regionFilters(records, infos);
    for (const VCFRecord& r : records) {
      EXPECT_EQ(r.getInfo("ECNT").at(0), std::to_string(records.size()));
      EXPECT_EQ(r.getInfo("MIN_ED").at(0), c.minEd);
      EXPECT_EQ(r.getInfo("MAX_ED").at(0), c.maxEd);
      std::string f;
      for (const std::string& x : r.filters) f += (f.empty() ? "" : ";") + x;
      EXPECT_EQ(f, c.filter) << c.positions.size();
    }
  }
  // A normal alt read turns the multi-event filter into the normal one.
  Harness h;
  std::vector<VCFRecord> records(2);
  std::vector<Engine::SomaticCallInfo> infos(2);
  records[1].pos = 1;
  infos[0].normalAltCount = 1;
  h.engine->regionFilters(records, infos);
  EXPECT_EQ(records[0].filters, (std::vector<std::string>{"multi_event_alt_allele_in_normal"}));
  EXPECT_EQ(records[1].filters, (std::vector<std::string>{"PASS"}));
}

}  // namespace
