#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/tnsv.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "sv_test_util.h"

namespace {

// Reads built by hand over their own storage; the sample index of the read
// group tells tumor (0) from normal (1).
struct Fixture {
  ReadGroup groups[2];
  struct Owned {
    std::string name, bases;
    std::vector<uint32_t> cigar;
    std::unique_ptr<Read> read;
  };
  std::vector<std::unique_ptr<Owned>> store;
  std::vector<Read*> reads;

  Fixture() {
    groups[0].sampleIndex = 0;
    groups[1].sampleIndex = 1;
  }

  Read* add(uint32_t pos, const std::string& cigar, const std::string& bases, bool tumor = true,
            uint16_t flag = 0, uint32_t mpos = 0, int32_t isize = 0, int32_t mtid = 0) {
    auto o = std::make_unique<Owned>();
    o->name = "r" + std::to_string(store.size());
    o->bases = bases;
    uint32_t ref = 0;
    int32_t n = 0;
    for (char c : cigar) {
      if (isdigit(static_cast<unsigned char>(c))) {
        n = n * 10 + (c - '0');
        continue;
      }
      int op = int(std::string("MIDNSHP=X").find(c));
      o->cigar.push_back(uint32_t(n) << 4 | uint32_t(op));
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += uint32_t(n);
      n = 0;
    }
    o->read = std::make_unique<Read>();
    Read& r = *o->read;
    r.name = o->name.data();
    r.bases = o->bases.data();
    r.len = int32_t(o->bases.size());
    r.cigar = o->cigar.data();
    r.cigarCount = int32_t(o->cigar.size());
    r.pos = pos;
    r.end = pos + ref;
    r.tid = 0;
    r.mtid = mtid;
    r.mpos = mpos;
    r.isize = isize;
    r.flag = flag;
    r.mapq = 60;
    r.readGroup = &groups[tumor ? 0 : 1];
    reads.push_back(&r);
    store.push_back(std::move(o));
    return &r;
  }

  // Runs the extraction over region [900, 2000) and returns {clip lines, pair lines}.
  std::pair<std::string, std::string> run(TNsv::OncoSVAlgoParam p = {}) {
    MemOut data, mate;
    TNsv::Engine::extractEvidence("c", 900, 2000, reads, p, 750, 2150, 0, data.f(), mate.f());
    return {data.str(), mate.str()};
  }
};

const std::string G = RandomBases(400, 3);  // the "genome" from position 900
std::string at(uint32_t pos, size_t n) { return G.substr(pos - 900, n); }
const std::string CLIP = RandomBases(20, 9);
// The bases with one changed at offset i.
std::string mutate(std::string b, size_t i) {
  b[i] = b[i] == 'A' ? 'C' : 'A';
  return b;
}

TEST(TNsvExtract, ClipClusterTable) {
  const std::string anchor = at(1000, 40);
  const std::string leadLine = "c\t1001\t*\t*\t*\t*\t*\tend=1002;rct=2;type=L;ref=" + anchor + ";alt=" +
                               CLIP.substr(0, 12) + ";tmapq=120;rd=2\n";
  struct Case {
    const char* what;
    std::function<void(Fixture&)> build;
    std::string want;
  };
  std::vector<Case> cases = {
      {"two identical leading clips",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor); },
       leadLine},
      {"one clip never clusters", [&](Fixture& f) { f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor); }, ""},
      {"a clip of 1.5 x its anchor is refused",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "30S20M", CLIP + CLIP.substr(0, 10) + at(1000, 20)); },
       ""},
      {"a normal read holding the clip vetoes the cluster",
       [&](Fixture& f) {
         for (int i = 0; i < 2; i++) f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor);
         f.add(960, "50M", at(960, 20) + CLIP.substr(0, 12) + at(992, 18), false);
       },
       ""},
      {"an unclipped tumor read across the join supports it",
       [&](Fixture& f) {
         for (int i = 0; i < 2; i++) f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor);
         f.add(988, "52M", CLIP.substr(0, 12) + anchor);
       },
       "c\t1001\t*\t*\t*\t*\t*\tend=1002;rct=3;type=L;ref=" + anchor + ";alt=" + CLIP.substr(0, 12) +
           ";tmapq=180;rd=3\n"},
      {"an insertion before a trailing clip joins the clip",
       [&](Fixture& f) {
         for (int i = 0; i < 2; i++) f.add(1100, "40M3I7S", at(1100, 40) + CLIP.substr(0, 10));
       },
       "c\t1141\t*\t*\t*\t*\t*\tend=1142;rct=2;type=R;ref=" + at(1100, 40) + ";alt=" + CLIP.substr(0, 10) +
           ";tmapq=120;rd=0\n"},  // the depth is taken past the reads' end
      {"a leading clip keeps only the bases after its last N",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "13S40M", "N" + CLIP.substr(0, 12) + anchor); },
       leadLine},
      // Clips shorter than the minimum mutation length never seed a cluster:
      // they only count when a longer clip of the same join seeds one.
      {"clips below min_mut_len alone make no line",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "8S40M", CLIP.substr(4, 8) + anchor); }, ""},
      {"a short clip joins a longer seed",
       [&](Fixture& f) {
         f.add(1000, "8S40M", CLIP.substr(4, 8) + anchor);
         f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor);
       },
       leadLine},
      // Anchors are compared exactly over the 25 bases next to the join: one
      // base error there keeps two reads of the same join apart.
      {"an anchor differing 11 bases from the join keeps the clips apart",
       [&](Fixture& f) {
         f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor);
         f.add(1000, "12S40M", CLIP.substr(0, 12) + mutate(anchor, 11));
       },
       ""},
      {"an anchor differing 30 bases from the join does not",
       [&](Fixture& f) {
         f.add(1000, "12S40M", CLIP.substr(0, 12) + anchor);
         f.add(1000, "12S40M", CLIP.substr(0, 12) + mutate(anchor, 30));
       },
       leadLine},
      // Hard clips hold no bases: a read clipped only that way gives no clip,
      // and a soft clip after a hard one is still the read's leading clip.
      {"hard-clipped reads give no clip",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "12H40M", anchor); }, ""},
      {"a soft clip after a hard clip is leading",
       [&](Fixture& f) { for (int i = 0; i < 2; i++) f.add(1000, "5H12S40M", CLIP.substr(0, 12) + anchor); },
       leadLine},
      // A normal read vetoes a leading cluster with the clip's last
      // min_mut_len bases (those next to the join) found anywhere in it, even
      // away from the join; the clip's far bases alone do not.
      {"a normal read holding the clip's last 10 bases vetoes the cluster",
       [&](Fixture& f) {
         for (int i = 0; i < 2; i++) f.add(1000, "20S40M", CLIP + anchor);
         f.add(1020, "50M", at(1020, 10) + CLIP.substr(10, 10) + at(1040, 30), false);
       },
       ""},
      {"a normal read holding the clip's first 10 bases does not",
       [&](Fixture& f) {
         for (int i = 0; i < 2; i++) f.add(1000, "20S40M", CLIP + anchor);
         f.add(1020, "50M", at(1020, 10) + CLIP.substr(0, 10) + at(1040, 30), false);
       },
       "c\t1001\t*\t*\t*\t*\t*\tend=1002;rct=2;type=L;ref=" + anchor + ";alt=" + CLIP + ";tmapq=120;rd=2\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.build(f);
    EXPECT_EQ(f.run().first, c.want) << c.what;
  }
}

TEST(TNsvExtract, InsideSoftClipIsReportedAndMakesNoClip) {
  Fixture f;
  for (int i = 0; i < 2; i++) f.add(1000, "10M5S10M", at(1000, 10) + CLIP.substr(0, 5) + at(1010, 10));
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.run().first, "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Read r0 has soft clips in the middle!"), std::string::npos);
}

TEST(TNsvExtract, LocusGapJoinsNearbyClips) {
  // With gap 2, clips at 1000 and 1001 share a locus and cluster after the
  // shift to the common breakpoint; with gap 0 neither locus has two clips.
  for (int gap : {0, 2}) {
    Fixture f;
    f.add(1000, "12S40M", CLIP.substr(0, 12) + at(1000, 40));
    f.add(1001, "13S39M", CLIP.substr(0, 12) + at(1000, 40));
    TNsv::OncoSVAlgoParam p;
    p.max_locus_gap = gap;
    std::string got = f.run(p).first;
    if (gap == 0) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find("rct=2;type=L"), std::string::npos) << got;
  }
}

TEST(TNsvExtract, PairKinds) {
  const std::string b = at(1000, 50);
  struct Case {
    uint16_t flag;
    uint32_t mpos;
    int32_t mtid;
    const char* want;  // the kind, or "" for no line
  };
  const Case cases[] = {
      {0x1 | 0x20, 1300, 0, ""},       // forward, reverse mate 300 downstream: normal
      {0x1 | 0x20, 2000, 0, "AR=0"},   // 1000 downstream: too far
      {0x1 | 0x20, 1300, 1, "AR=0"},   // mate on another contig, whatever the positions say
      {0x1, 1300, 0, "AR=1"},          // both forward
      {0x1 | 0x8, 1000, 0, "AR=2"},    // mate unmapped
      {0x0, 5000, 0, ""},              // not paired
  };
  for (const Case& c : cases) {
    Fixture f;
    f.add(1000, "50M", b, true, c.flag, c.mpos, 0, c.mtid);
    std::string mate = f.run().second;
    if (*c.want == 0) {
      EXPECT_EQ(mate, "") << c.flag << " " << c.mpos;
    } else {
      EXPECT_NE(mate.find(c.want), std::string::npos) << mate;
      EXPECT_NE(mate.find("\tr0\t*\t*\t"), std::string::npos) << mate;
      EXPECT_NE(mate.find(";TN=1;OR=1;"), std::string::npos) << mate;
    }
  }
}

}  // namespace
