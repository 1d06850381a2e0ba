#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/readproc/aligned_read.h"
#include "algo/readproc/realign_matefix.h"
#include "algo/readproc/realigner.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_line.h"

namespace {

std::vector<uint32_t> cigarOps(const char* text) {
  std::vector<uint32_t> ops;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    const char* l = std::strchr(kCigarLetters, *end);
    ops.push_back(uint32_t(n) << 4 | uint32_t(l - kCigarLetters));
    p = end + 1;
  }
  return ops;
}

struct RecordFree {
  void operator()(BamRecord* r) const {
    if (!r) return;
    free(r->data);
    free(r);
  }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordFree>;

struct Spec {
  const char* name = "r";
  uint16_t flag = 0;
  int32_t tid = 0;
  int32_t pos = 0;
  const char* cigar = "";
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  const char* seq = "ACGT";
  uint8_t mapq = 60;
  std::vector<uint8_t> aux;
};

RecordPtr makeRecord(const Spec& s) {
  auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  const std::vector<uint32_t> ops = cigarOps(s.cigar);
  const int n = int(std::strlen(s.seq));
  std::vector<uint8_t> q(size_t(n), 30);
  int32_t end = s.pos + 1;
  if (!ops.empty()) {
    r->cigarCount = 0;
    int64_t len = 0;
    for (uint32_t w : ops)
      if (cigarConsumesRef(cigarOp(w))) len += cigarLen(w);
    end = s.pos + int32_t(len);
  }
  EXPECT_EQ(0, r->assign(s.name, int(std::strlen(s.name)), s.flag, s.tid, s.pos, end, s.mapq, int(ops.size()),
                         ops.data(), s.mtid, s.mpos, s.isize, n, s.seq, q.data(), int(s.aux.size()), s.aux.data()));
  return RecordPtr(r);
}

struct TestRead {
  explicit TestRead(const Spec& s) : rec(makeRecord(s)), read(BAMRead::create(rec.get(), nullptr, false, 0)) {}
  RecordPtr rec;
  std::unique_ptr<BAMRead> read;
};

std::string capture(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// A known-sites line at 0-based pos.
struct Line {
  Line(uint32_t pos, const char* ref, const char* alt) {
    text = "chr1\t" + std::to_string(pos + 1) + "\tid1\t" + ref + "\t" + alt + "\t.\t.\t.";
    EXPECT_EQ(0, line.parse(text.data()));
  }
  std::string text;
  VCFLine line;
};

}  // namespace

TEST(RealignClassify, AlleleCodes) {
  struct Case {
    int refLen;
    std::vector<std::string> alts;
    int code;
  } cases[] = {
      {1, {"<DEL>"}, 5}, {1, {"A[chr2:100["}, 5}, {1, {".A"}, 5}, {1, {"A."}, 5},  {1, {"AT"}, 3},
      {3, {"A"}, 3},     {1, {""}, 3},            {1, {"G"}, 1},  {2, {"GT"}, 2},  {1, {"G", "GT"}, 4},
      {1, {"G", "T"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, classifyAlleles("N", c.refLen, c.alts)) << c.alts[0];
}

TEST(RealignTargets, KnownSiteEvidence) {
  std::vector<LocusEvidence> ev(100);
  TargetScan scan{1000, 1100, ev, 0, 100000};
  Line ins(1010, "A", "AT"), del(1020, "ATG", "A"), sym(1030, "A", "<DEL>"), bnd(1040, "A", "A[chr2:5["),
      snp(1050, "C", "T");
  for (Line* l : {&ins, &del, &sym, &bnd, &snp}) scan.addKnown(l->line);
  EXPECT_EQ(LocusEvidence::kIndel | LocusEvidence::kInsertion | LocusEvidence::kKnown, ev[10].flags);
  EXPECT_EQ(1011, ev[10].farestPos);
  EXPECT_EQ(0u, ev[11].flags);
  for (int k = 20; k < 23; ++k) {
    EXPECT_EQ(LocusEvidence::kIndel | LocusEvidence::kKnown, ev[size_t(k)].flags) << k;
    EXPECT_EQ(1023, ev[size_t(k)].farestPos);
  }
  EXPECT_EQ(0u, ev[23].flags);
  EXPECT_EQ(0u, ev[30].flags);
  EXPECT_EQ(0u, ev[40].flags);
  EXPECT_EQ(uint32_t(LocusEvidence::kPoint), ev[50].flags);
  EXPECT_EQ(-1, ev[50].farestPos);  // a point without reads makes no target

  std::vector<RealignTarget> targets;
  size_t idx = 0;
  scan.makeTargets("chr1", targets, nullptr, &idx);
  ASSERT_EQ(2u, targets.size());
  EXPECT_EQ(1010, targets[0].start);
  EXPECT_EQ(1011, targets[0].stop);
  EXPECT_EQ(1011, targets[0].eventStop);
  EXPECT_EQ(1020, targets[1].eventStart);
  EXPECT_EQ(1022, targets[1].eventStop);
  EXPECT_EQ(1023, targets[1].farestPos);
}

TEST(RealignTargets, ReadEvidence) {
  struct Case {
    Spec spec;
    int32_t first, last;  // positions touched (farestPos set), -1: none
  } cases[] = {
      // Reverse read 100-199, forward mate at 110 (insert -90): from 110 on.
      {{"a", 0x1 | 0x10 | 0x2, 0, 100, "100M", 0, 110, -90, ""}, 110, 199},
      // Forward read 100-199, insert 60, reverse mate at 101: up to 159.
      {{"b", 0x1 | 0x20 | 0x2, 0, 100, "100M", 0, 101, 60, ""}, 100, 159},
      // A normal pair: the whole read.
      {{"c", 0x1 | 0x20, 0, 100, "100M", 0, 300, 300, ""}, 100, 199},
  };
  for (Case& c : cases) {
    std::string seq(100, 'A');
    c.spec.seq = seq.c_str();
    TestRead t(c.spec);
    std::vector<LocusEvidence> ev(400);
    TargetScan scan{0, 400, ev, 0, 400};
    scan.addRead(*t.read);
    int32_t first = -1, last = -1;
    for (int p = 0; p < 400; ++p)
      if (ev[size_t(p)].farestPos != -1) {
        if (first == -1) first = p;
        last = p;
      }
    EXPECT_EQ(c.first, first) << c.spec.name;
    EXPECT_EQ(c.last, last) << c.spec.name;
  }
  // A deletion marks its bases; an insertion marks the base before it.
  std::string seq(60, 'A');
  Spec s{"d", 0, 0, 100, "20M2D20M3I17M", -1, -1, 0, seq.c_str()};
  TestRead t(s);
  std::vector<LocusEvidence> ev(200);
  TargetScan scan{0, 200, ev, 0, 200};
  scan.addRead(*t.read);
  EXPECT_EQ(uint32_t(LocusEvidence::kIndel), ev[120].flags);
  EXPECT_EQ(uint32_t(LocusEvidence::kIndel), ev[121].flags);
  EXPECT_EQ(0u, ev[122].flags);
  EXPECT_EQ(LocusEvidence::kIndel | LocusEvidence::kInsertion, ev[141].flags);
  EXPECT_EQ(int32_t(t.read->end), ev[141].farestPos);
}

TEST(RealignTargets, PointMerge) {
  struct Case {
    int gap;
    int32_t eventStart, eventStop;
  } cases[] = {{9, 100, 109}, {10, -1, -1}};
  for (const Case& c : cases) {
    RealignTarget a("chr1", 100, 100, 300, RealignTarget::kPointType, false);
    RealignTarget b("chr1", 100 + c.gap, 100 + c.gap, 310, RealignTarget::kPointType, false);
    a.merge(b);
    EXPECT_EQ(c.eventStart, a.eventStart) << c.gap;
    EXPECT_EQ(c.eventStop, a.eventStop) << c.gap;
    EXPECT_EQ(2u, a.pointEvents.size());
  }
  // An indel after a point takes over the event span and the reach.
  RealignTarget a("chr1", 100, 100, 300, RealignTarget::kPointType, false);
  a.merge(RealignTarget("chr1", 120, 121, 350, RealignTarget::kIndelType, true));
  EXPECT_EQ(120, a.eventStart);
  EXPECT_EQ(121, a.eventStop);
  EXPECT_EQ(350, a.farestPos);
  EXPECT_TRUE(a.known);
  EXPECT_TRUE(a.reportable());
}

TEST(RealignMateFix, RecordOrder) {
  auto entry = [](const Spec& s) { return std::make_unique<MateFixEntry>(nullptr, makeRecord(s).release()); };
  auto base = Spec{"m", 0x1, 0, 100, "4M", 0, 200, 100};
  std::vector<std::pair<Spec, Spec>> lessPairs;
  {
    Spec a = base, b = base;
    b.tid = -1;  // no contig: last
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    b.pos = 101;
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    b.flag |= 0x10;  // forward before reverse, whatever the name
    a.name = "z";
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    a.name = "a";
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    b.mtid = -1;
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    b.isize = 101;
    lessPairs.push_back({a, b});
  }
  {
    Spec a = base, b = base;
    b.seq = "ACTT";
    lessPairs.push_back({a, b});
  }
  for (auto& [x, y] : lessPairs) {
    auto a = entry(x), b = entry(y);
    EXPECT_LT(compareMateFixEntries(*a, *b), 0) << x.name << " " << y.name;
    EXPECT_GT(compareMateFixEntries(*b, *a), 0);
  }
  auto a = entry(base), b = entry(base);
  EXPECT_EQ(0, compareMateFixEntries(*a, *b));
}

TEST(RealignMateFix, MateWith) {
  // Forward 100 (10M), reverse 150 (20M): 5' ends 100 and 169.
  auto mk = [](const Spec& s) { return std::make_unique<MateFixEntry>(nullptr, makeRecord(s).release()); };
  Spec f{"p", 0x1 | 0x20 | 0x40, 0, 100, "10M", 0, 5, 0, "AAAAAAAAAA", 40};
  Spec r{"p", 0x1 | 0x10 | 0x80, 0, 150, "20M", 0, 7, 0, "AAAAAAAAAAAAAAAAAAAA", 50};
  {
    auto m = mk(f), o = mk(r);
    m->mateWith(*o);
    EXPECT_EQ(150, m->mpos);
    EXPECT_EQ(100, o->mpos);
    EXPECT_EQ(70, m->isize);
    EXPECT_EQ(-70, o->isize);
    EXPECT_EQ("20M", m->mateCigar);
    EXPECT_EQ("10M", o->mateCigar);
    EXPECT_EQ(50, m->mateMapq);
    EXPECT_EQ(40, o->mateMapq);
    EXPECT_EQ(MateFixEntry::kMateFixed, m->mateFlags);
  }
  {
    // Equal 5' ends: +1 / -1 here, 0 from the template-length rule.
    Spec g = f, h = f;
    h.flag = 0x1 | 0x80;
    auto m = mk(g), o = mk(h);
    m->mateWith(*o);
    EXPECT_EQ(1, m->isize);
    EXPECT_EQ(-1, o->isize);
    EXPECT_EQ(0, calcInsertSize(0, g.flag, 100, 110, 0, h.flag, 100, 110));
    EXPECT_EQ(-2, realignInsertSize(5, 4));
  }
  for (int unmappedSide = 0; unmappedSide < 2; ++unmappedSide) {
    Spec u{"p", 0x1 | 0x4 | 0x80, 0, 150, "", 0, 100, 0, "AAAA", 0};
    auto m = mk(unmappedSide ? f : u), o = mk(unmappedSide ? u : f);
    MateFixEntry& U = unmappedSide ? *o : *m;
    MateFixEntry& Mp = unmappedSide ? *m : *o;
    m->mateWith(*o);
    EXPECT_EQ(100, U.pos);
    EXPECT_EQ(100, U.mpos);
    EXPECT_EQ(100, Mp.mpos);
    EXPECT_EQ("10M", U.mateCigar);
    EXPECT_EQ(40, U.mateMapq);
    EXPECT_EQ("", Mp.mateCigar);
    EXPECT_TRUE(Mp.mateFlags & MateFixEntry::kMateNoMapq);
    EXPECT_EQ(0, U.isize);
    EXPECT_EQ(uint16_t(bamRegionToBin(100, 101)), U.bin);
  }
  {
    Spec u1{"p", 0x1 | 0x4 | 0x8, 0, 150, "", 0, 150, 0, "AAAA", 0}, u2 = u1;
    auto m = mk(u1), o = mk(u2);
    m->mateWith(*o);
    EXPECT_EQ(150, m->pos);
    EXPECT_EQ(MateFixEntry::kMateFixed | MateFixEntry::kMateNoMapq, m->mateFlags);
    EXPECT_EQ(MateFixEntry::kMateFixed | MateFixEntry::kMateNoMapq, o->mateFlags);
  }
}

TEST(RealignDump, CigarAndRecords) {
  const std::vector<uint32_t> ops = cigarOps("10M2I");
  EXPECT_EQ("*", capture([&](FILE* f) { printCigar(f, 0, ops.data()); }));
  EXPECT_EQ("10M2I", capture([&](FILE* f) { printCigar(f, 2, ops.data()); }));
  EXPECT_EQ("", capture([&](FILE* f) { printCigar(f, -1, ops.data()); }));

  const uint8_t nm[] = {'N', 'M', 'C', 3};
  Spec s{"q1", 0x63, 0, 99, "2S2M", 0, 199, 104, "ACGT", 60, std::vector<uint8_t>(nm, nm + 4)};
  auto e = std::make_unique<MateFixEntry>(nullptr, makeRecord(s).release());
  EXPECT_EQ("q1\t99\t0\t100\t60\t2S2M\t=\t200\t104\tACGT\t????",
            capture([&](FILE* f) { dumpRecord(f, *e->record); }));
  EXPECT_EQ("q1\t99\t0\t100\t60\t2S2M\t=\t200\t104\tACGT\t????\tNM:i:3",
            capture([&](FILE* f) { dumpRecord(f, *e->record, true); }));
  e->pos = 49;
  e->mpos = 51;
  e->isize = -7;
  e->mtid = 2;
  EXPECT_EQ("q1\t99\t0\t50\t60\t2S2M\t2\t52\t-7\tACGT\t????", capture([&](FILE* f) { dumpEntry(f, *e); }));
}

namespace {

struct Collected {
  std::vector<std::pair<std::string, int32_t>> out;
  static void sink(void* u, BamRecord* r) {
    static_cast<Collected*>(u)->out.emplace_back(r->qname(), r->pos);
  }
};

}  // namespace

TEST(RealignMateFix, ForcedFlushLosesNothing) {
  WalkerContext ctx;
  ctx.shard.contig = "chr1";
  ctx.shard.start = 1000;
  ctx.shard.end = 200000;
  RealignMateFixer fixer(&ctx, nullptr, 3000, 200, 50);
  Collected c;
  fixer.sink = &Collected::sink;
  fixer.sinkUser = &c;
  fixer.reset(0);
  // Pairs 150 apart, one every 7 bases, handed in position order; reads
  // before the shard are handed but never written.
  struct Hand {
    int32_t pos;
    std::string name;
    bool first;
  };
  std::vector<Hand> all;
  for (int i = 0; i < 5000; ++i) {
    const int32_t p = 500 + 7 * i;
    all.push_back({p, "a" + std::to_string(i), true});
    all.push_back({p + 150, "a" + std::to_string(i), false});
  }
  std::stable_sort(all.begin(), all.end(), [](const Hand& x, const Hand& y) { return x.pos < y.pos; });
  size_t inShard = 0;
  for (const Hand& h : all) {
    const int32_t p = h.pos;
    Spec s{h.name.c_str(), uint16_t(0x1 | (h.first ? 0x40 | 0x20 : 0x80 | 0x10)), 0, p, "4M", 0,
           h.first ? p + 150 : p - 150, h.first ? 154 : -154};
    fixer.addRead(new MateFixEntry(nullptr, makeRecord(s).release()), true);
    if (p >= 1000) ++inShard;
  }
  EXPECT_NE(-1, fixer.lastForcedFlush);
  fixer.flush();
  EXPECT_EQ(inShard, c.out.size());
  for (size_t i = 1; i < c.out.size(); ++i) ASSERT_LE(c.out[i - 1].second, c.out[i].second) << i;
}

TEST(RealignMateFix, ReadBehindFrontierInShardIsAnError) {
  WalkerContext ctx;
  ctx.shard.contig = "chr1";
  ctx.shard.start = 0;
  ctx.shard.end = 5000;
  RealignMateFixer fixer(&ctx, nullptr, 3000);
  Collected c;
  fixer.sink = &Collected::sink;
  fixer.sinkUser = &c;
  fixer.reset(1000);
  Spec s{"late", 0, 0, 500, "4M"};
  try {
    fixer.addRead(new MateFixEntry(nullptr, makeRecord(s).release()), true);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("late")) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("chr1:501")) << e.what();
  }
  // Outside the shard it belongs to the neighbour and is dropped quietly.
  ctx.shard.start = 800;
  fixer.addRead(new MateFixEntry(nullptr, makeRecord(s).release()), true);
  fixer.flush();
  EXPECT_TRUE(c.out.empty());
}

// ---------------------------------------------------------------------------
// Cleaning: left alignment, aligned reads, scoring, consensus shapes.

#include "algo/readproc/realign_consensus.h"
#include "base/thread_coop.h"

namespace {

std::string cigarText(const std::vector<uint32_t>& ops) { return cigarToString(int(ops.size()), ops.data()); }

}  // namespace

TEST(RealignLeftAlign, Cases) {
  struct Case {
    const char* ref;
    const char* read;
    const char* cigar;
    const char* want;
  } cases[] = {
      // One deleted T of five moves to the first T.
      {"ACGTTTTTACG", "ACGTTTTACG", "6M1D4M", "3M1D7M"},
      // A run that starts the alignment: the leading match empties and goes.
      {"TTTTTACG", "TTTTACG", "2M1D5M", "1D7M"},
      // An inserted A after a run of A moves to the run's start.
      {"CAAAGT", "CAAAAGT", "4M1I2M", "1M1I5M"},
      // Nothing to shift past: a different base before the indel.
      {"ACGTACGT", "ACGACGT", "3M1D4M", "3M1D4M"},
      // Two indels: unchanged.
      {"ACGTTTTTACG", "ACGTTTACGG", "6M1D1M1I3M", "6M1D1M1I3M"},
  };
  for (const Case& c : cases) {
    const auto out = realign::leftAlignIndel(cigarOps(c.cigar), c.ref, int32_t(std::strlen(c.ref)), c.read,
                                             int32_t(std::strlen(c.read)), 0, 0);
    EXPECT_EQ(c.want, cigarText(out)) << c.cigar;
  }
  // After a leading soft clip the bases that follow the clip are compared:
  // the caller passes the read from its first unclipped base.
  const char* clipped = "GGCAAAAGT";
  EXPECT_EQ("1M1I5M", cigarText(realign::leftAlignIndel(cigarOps("4M1I2M"), "CAAAGT", 6, clipped + 2, 7, 0, 0)));
}

TEST(RealignAlignedRead, SetCigarAndAccept) {
  std::string seq(100, 'A');
  TestRead t(Spec{"a", 0, 0, 1000, "5S45M2D50M", -1, -1, 0, seq.c_str()});
  AlignedRead a(t.read.get(), 5, 0);
  a.setCigar(cigarOps("44M2D51M"));
  EXPECT_EQ("5S44M2D51M", cigarText(a.cigar));
  a.cigar = cigarOps("5S45M2D50M");
  EXPECT_FALSE(a.acceptRealignment(200));  // its own CIGAR
  a.cigar = cigarOps("5S44M2D51M");
  struct Shift {
    int32_t start;
    bool ok;
  } shifts[] = {{800, true}, {1200, true}, {799, false}, {1201, false}};
  for (const Shift& s : shifts) {
    a.start = s.start;
    EXPECT_EQ(s.ok, a.acceptRealignment(200)) << s.start;
  }
  a.start = -1;
  EXPECT_TRUE(a.acceptRealignment(200));
  EXPECT_EQ(1000, a.start);
  a.cigar = cigarOps("44M2D51M");  // misses the clipped bases: never a record
  EXPECT_FALSE(a.acceptRealignment(200));
  a.stripClips();
  EXPECT_EQ("45M2D50M", cigarText(a.cigar));
}

TEST(RealignAlignedRead, EditDistance) {
  // Reference text from position 100: ACGTACGTAC.
  const char* ref = "ACGTACGTAC";
  struct Case {
    const char* seq;
    const char* cigar;
    int32_t start;
    int32_t nm;
  } cases[] = {
      {"ACGTACGTAC", "10M", 100, 0},
      {"ACGAACGTAC", "10M", 100, 1},
      {"ACGTTACGTA", "4M1I5M", 100, 1},
      {"ACGTCGTAC", "4M1D5M", 100, 1},
      {"CGTACGTAC", "1D9M", 100, 0},      // a first D is not counted
      {"ACGTACGTA", "9M1D", 100, 0},      // nor a last one
      {"ACACGT", "2S4M", 102, 4},         // clipped bases skipped, then mismatches
      {"ACGTACGTAC", "10M", 105, 5},      // bases past the text count nothing
  };
  for (const Case& c : cases) {
    TestRead t(Spec{"e", 0, 0, c.start, c.cigar, -1, -1, 0, c.seq});
    AlignedRead a(t.read.get(), 0, 0);
    a.cigar = cigarOps(c.cigar);
    a.start = c.start;
    a.computeNm(ref, 10, 100);
    EXPECT_EQ(c.nm, a.nm) << c.seq << " " << c.cigar;
  }
}

TEST(RealignAlignedRead, Record) {
  const uint8_t aux[] = {'M', 'D', 'Z', '4', 0, 'N', 'M', 'C', 1};
  struct Case {
    int32_t start;
    int32_t nm;
    bool withNm;
    char nmType;
    bool op;
  } cases[] = {{1000, 3, true, 'C', false}, {990, 300, true, 'i', true}, {990, 3, false, 0, true}};
  for (const Case& c : cases) {
    Spec s{"g", 0, 0, 1000, "4M", -1, -1, 0, "ACGT", 60};
    s.aux.assign(aux, aux + (c.withNm ? sizeof aux : 5));
    TestRead t(s);
    AlignedRead a(t.read.get(), 0, 0);
    a.cigar = cigarOps("2M1I1M");
    a.start = c.start;
    a.mapq = 70;
    a.nm = c.nm;
    RecordPtr r(a.getRecord(true));
    EXPECT_EQ(nullptr, a.record);
    EXPECT_EQ(c.start, r->pos);
    EXPECT_EQ(70, r->mapq);
    EXPECT_EQ("2M1I1M", cigarToString(r->cigarCount, r->cigar()));
    uint8_t* oc = r->findTag("OC");
    ASSERT_NE(nullptr, oc);
    EXPECT_STREQ("4M", tagToString(oc));
    EXPECT_EQ(nullptr, r->findTag("MD"));
    uint8_t* op = r->findTag("OP");
    EXPECT_EQ(c.op, op != nullptr);
    if (op) {
      EXPECT_EQ(1001, tagToInt(op));
    }
    uint8_t* nm = r->findTag("NM");
    EXPECT_EQ(c.withNm, nm != nullptr);
    if (nm) {
      EXPECT_EQ(c.nmType, char(nm[0]));
      EXPECT_EQ(c.nm, tagToInt(nm));
    }
    EXPECT_EQ(uint16_t(bamRegionToBin(c.start, c.start + 3)), r->bin);
  }
  // Dump prefix.
  TestRead t(Spec{"g", 0, 0, 1000, "4M", -1, -1, 0, "ACGT", 60});
  AlignedRead a(t.read.get(), 0, 0);
  a.mismatchScore = 12;
  a.alignedScore = 3;
  EXPECT_EQ("ns=1001 mismatchScore=12 alignedScore=3 realignedMappingQual=60\tg\tACGT\t????\t4M\n",
            capture([&](FILE* f) { a.dump(f); }));
}

TEST(RealignScoring, MismatchSums) {
  // Quality 30 everywhere; the text starts at reference position 100.
  TestRead t(Spec{"m", 0, 0, 104, "8M", -1, -1, 0, "ACGTACGT"});
  const std::string text = "GGGGACGTACGT";
  EXPECT_EQ(0, realign::mismatchSumIgnoringCigar(*t.read, text.data(), 12, 100, 0, 0, 0, realign::kNoLimit));
  // Shifted by 2: six mismatches, and the last two bases fall past the text.
  EXPECT_EQ(6 * 30 + 2 * 99,
            realign::mismatchSumIgnoringCigar(*t.read, text.data(), 12, 100, 0, 0, 2, realign::kNoLimit));
  // Offset -4 against GGGGACGT: 3 mismatches in the first four, then 0.
  EXPECT_EQ(90, realign::mismatchSumIgnoringCigar(*t.read, text.data(), 12, 100, 0, 0, -4, realign::kNoLimit));
  // Over the limit after the first four bases: returns there.
  EXPECT_EQ(90, realign::mismatchSumIgnoringCigar(*t.read, text.data(), 12, 100, 0, 0, -4, 60));
  // Checked only every fourth base: one mismatch at base 0 over a limit of 10
  // still runs to base 3.
  EXPECT_EQ(30, realign::mismatchSumIgnoringCigar(*t.read, "TCGTACGT", 8, 104, 0, 0, 0, 10));
  // Clipped bases are not laid; N never counts.
  EXPECT_EQ(0, realign::mismatchSumIgnoringCigar(*t.read, "NNNNACGT", 8, 104, 4, 0, 0, realign::kNoLimit));
  EXPECT_EQ(30 * 2, realign::alignedMismatchSum(*t.read, "GGGGACCTACGA", 12, 100));
}

TEST(RealignScoring, BestConsensus) {
  // Reads at 110 over a reference window from 100. Candidate texts: the
  // first places both reads perfectly two bases left, the second equally
  // well, the third badly.
  const std::string refText = "CCCCCCCCCCACGTACGTACGTCCCCCCCCCC";
  TestRead r1(Spec{"r1", 0, 0, 110, "8M", -1, -1, 0, "GTACGTAC"});
  TestRead r2(Spec{"r2", 0, 0, 110, "8M", -1, -1, 0, "GTACGTAC"});
  std::vector<std::unique_ptr<AlignedRead>> own;
  std::vector<AlignedRead*> alt;
  for (TestRead* t : {&r1, &r2}) {
    own.push_back(std::make_unique<AlignedRead>(t->read.get(), 0, 0));
    own.back()->mismatchScore =
        realign::mismatchSumIgnoringCigar(*t->read, refText.data(), 32, 100, 0, 0, 0, realign::kNoLimit);
    own.back()->alignedScore = own.back()->mismatchScore;
    alt.push_back(own.back().get());
  }
  auto cands = [&] {
    std::vector<Consensus> c(3);
    c[0].text = "CCCCCCCCGTACGTACCCCCCCCCCC";
    c[1].text = "CCCCCCCCGTACGTACAAAAAAAAAA";
    c[2].text = "TTTTTTTTTTTTTTTTTTTTTTTTTT";
    for (auto& k : c) k.start = 0;
    return c;
  };
  auto serialC = cands();
  const ConsensusFit s = realign::findBestConsensus(100, alt, serialC);
  EXPECT_EQ(0, s.best);  // the earlier of two equal candidates
  ASSERT_EQ(2u, s.reads.size());
  EXPECT_EQ(std::make_pair(0, 8), s.reads[0]);
  EXPECT_EQ(0, serialC[0].mismatchSum);
  thread_coop pool;
  auto coopC = cands();
  const ConsensusFit c = realign::findBestConsensusCoop(&pool, 100, alt, coopC, 1);
  EXPECT_EQ(s.best, c.best);
  EXPECT_EQ(s.reads, c.reads);
  // Its own alignment fits better than any placement: raw score, not recorded.
  own[1]->alignedScore = -1;
  auto again = cands();
  const ConsensusFit o = realign::findBestConsensus(100, alt, again);
  ASSERT_EQ(1u, o.reads.size());
  EXPECT_EQ(0, o.reads[0].first);
  EXPECT_EQ(own[1]->mismatchScore, again[0].mismatchSum);
  // Ties between placements keep the current place.
  TestRead r3(Spec{"r3", 0, 0, 100, "4M", -1, -1, 0, "ACGT"});
  AlignedRead a3(r3.read.get(), 0, 0);
  EXPECT_EQ(std::make_pair(0, 0), realign::findBestOffset("ACGTACGT", 100, a3));
}

TEST(RealignConsensus, KnownCandidatesAndUpdates) {
  const std::string ref = "ACGTACGTACGTACGTACGT";  // from position 1000
  Consensus ins = realign::createConsensus(ref, 1000, 1005, 1, "CTT");
  EXPECT_EQ("ACGTACTTGTACGTACGTACGT", ins.text);
  EXPECT_EQ("6M2I14M", cigarText(ins.cigar));
  Consensus del = realign::createConsensus(ref, 1000, 1005, 3, "C");
  EXPECT_EQ("ACGTACACGTACGTACGT", del.text);
  EXPECT_EQ("6M2D12M", cigarText(del.cigar));
  EXPECT_THROW(realign::createConsensus(ref, 1000, 1005, 1, "G"), std::runtime_error);

  // Reads of 10 bases placed at text index b on a consensus with an indel
  // at text index 6 of length 2 (insertion) or a deletion there.
  struct Case {
    bool insertion;
    int32_t b;
    int32_t start;     // -1: unchanged
    const char* cigar; // "": keeps its alignment
  } cases[] = {
      {false, 0, 1000, "6M2D4M"}, {false, 7, -1, ""},        {true, 0, 1000, "6M2I2M"},
      {true, 7, 1006, "1I9M"},    {true, 8, -1, ""},         {true, -3, 997, "9M1I"},
      {false, -5, 995, ""},
  };
  std::string seq(10, 'A');
  for (const Case& c : cases) {
    TestRead t(Spec{"u", 0, 0, 1000, "10M", -1, -1, 0, seq.c_str()});
    AlignedRead a(t.read.get(), 0, 0);
    EXPECT_TRUE(realign::updateReadToConsensus(c.insertion ? ins : del, 1000, a, c.b));
    EXPECT_EQ(c.start, a.start) << c.b;
    EXPECT_EQ(c.cigar, cigarText(a.cigar)) << c.insertion << " " << c.b;
  }
  // Wholly inside a long insertion: one insertion as long as its bases.
  Consensus longIns = realign::createConsensus(ref, 1000, 1005, 1, "C" + std::string(30, 'T'));
  TestRead t(Spec{"w", 0, 0, 1000, "10M", -1, -1, 0, seq.c_str()});
  AlignedRead inside(t.read.get(), 0, 0);
  EXPECT_TRUE(realign::updateReadToConsensus(longIns, 1000, inside, 10));
  EXPECT_EQ("10I", cigarText(inside.cigar));
  // A consensus that does not open with M then I/D (or I then M) fails.
  Consensus bad;
  bad.start = 0;
  bad.cigar = cigarOps("2D10M");
  EXPECT_FALSE(realign::updateReadToConsensus(bad, 1000, inside, 0));
}

TEST(RealignConsensus, MismatchColumns) {
  // One column (105), quality 30 per base: before, base 0 of each read lies
  // there (the others past the text); after, the new CIGAR 4I1M puts base 4
  // there. C marks a mismatch.
  struct Case {
    int before, after, total;
    bool reduces;
  } cases[] = {
      {3, 4, 20, true},   // 3 of 20 = 0.15 is no column: none before
      {4, 1, 20, true},   // after: 1*20 > 0.25*4*20 is false: no column after
      {4, 2, 20, false},  // after: 2*20 > 0.25*4*20: still a column
      {4, 4, 20, true},   // equal mismatch sums: the column is not looked at
  };
  const std::string ref = "AAAAAA";  // positions 100-105
  for (const Case& c : cases) {
    std::vector<std::string> seqs;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> own;
    std::vector<AlignedRead*> alt;
    seqs.reserve(size_t(c.total));
    for (int i = 0; i < c.total; ++i) {
      seqs.push_back(std::string(i < c.before ? "C" : "A") + "AAA" + (i < c.after ? "C" : "A"));
      reads.push_back(std::make_unique<TestRead>(Spec{"c", 0, 0, 105, "5M", -1, -1, 0, seqs.back().c_str()}));
      own.push_back(std::make_unique<AlignedRead>(reads.back()->read.get(), 0, 0));
      own.back()->start = 105;
      own.back()->cigar = cigarOps("4I1M");
      alt.push_back(own.back().get());
    }
    std::string trace = capture([&](FILE* f) {
      EXPECT_EQ(c.reduces, realign::reducesMismatchColumns(alt, ref, 100, f)) << c.before << "/" << c.after;
    });
    EXPECT_EQ(0u, trace.find("nOrgMismatch=")) << trace;
  }
}

TEST(RealignClean, Candidates) {
  // Reference text from position 1000; reads of 20 bases at 1010.
  const std::string ref = "ACGTTGCAAGCTAGGCTTACGATCGATCGGATCCTAGCTAGGCATGCATGACTGA";
  const int32_t h = 1000;
  const std::string base = ref.substr(10, 20);
  // Two reads with the same 2-base deletion after 8 bases, one matching read.
  const std::string delSeq = ref.substr(10, 8) + ref.substr(20, 12);
  TestRead d1(Spec{"d1", 0, 0, 1010, "8M2D12M", -1, -1, 0, delSeq.c_str()});
  TestRead d2(Spec{"d2", 0, 0, 1010, "8M2D12M", -1, -1, 0, delSeq.c_str()});
  TestRead m1(Spec{"m1", 0, 0, 1010, "20M", -1, -1, 0, base.c_str()});
  {
    std::vector<Read*> toClean{d1.read.get(), d2.read.get(), m1.read.get()}, refReads;
    std::vector<AlignedRead*> alt;
    std::set<std::string> texts;
    std::vector<Consensus> cands;
    const int64_t raw = realign::readCandidates(ref, h, toClean, refReads, alt, texts, cands, nullptr);
    EXPECT_EQ(1u, cands.size());  // one text for both reads
    EXPECT_EQ(2u, alt.size());
    EXPECT_EQ(1u, refReads.size());
    EXPECT_EQ(int64_t(alt[0]->mismatchScore) * 2, raw);
    for (AlignedRead* a : alt) delete a;
  }
  {
    // Reads that all match the reference make none.
    std::vector<Read*> toClean{m1.read.get()}, refReads;
    std::vector<AlignedRead*> alt;
    std::set<std::string> texts;
    std::vector<Consensus> cands;
    EXPECT_EQ(0, realign::readCandidates(ref, h, toClean, refReads, alt, texts, cands, nullptr));
    EXPECT_TRUE(cands.empty());
    EXPECT_TRUE(alt.empty());
  }
  {
    // Known insertion (REF A, ALT AC): only where a read to clean covers it.
    std::vector<uint8_t> covered(ref.size(), 0);
    for (size_t i = 10; i < 30; ++i) covered[i] = 1;
    std::string posCovered(1, ref[15]), posBare(1, ref[45]);
    Line in(1015, posCovered.c_str(), (posCovered + "C").c_str());
    Line out(1045, posBare.c_str(), (posBare + "C").c_str());
    std::vector<Read*> toClean{m1.read.get()};
    std::set<std::string> texts;
    std::vector<Consensus> cands;
    realign::knownCandidates(ref, h, 1010, 1030, covered, toClean, {&in.line, &out.line}, texts, cands);
    ASSERT_EQ(1u, cands.size());
    EXPECT_EQ("16M1I39M", cigarText(cands[0].cigar));
    // A record no read to clean overlaps is not even looked at.
    cands.clear();
    texts.clear();
    std::vector<uint8_t> all(ref.size(), 1);
    realign::knownCandidates(ref, h, 1010, 1056, all, toClean, {&out.line}, texts, cands);
    EXPECT_TRUE(cands.empty());
  }
  // Thresholds.
  EXPECT_TRUE(realign::worthRealigning(150, 100));
  EXPECT_FALSE(realign::worthRealigning(149, 100));
  struct Q {
    int32_t in, out;
  } qs[] = {{250, 254}, {255, 255}, {30, 40}, {244, 254}, {0, 10}};
  for (const Q& q : qs) EXPECT_EQ(q.out, realign::realignedMapq(q.in)) << q.in;
}
