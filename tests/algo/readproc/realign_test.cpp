#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/readproc/aligned_read.h"
#include "algo/readproc/realign_matefix.h"
#include "algo/readproc/realigner.h"
#include "readdata/bam/bam_record.h"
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
