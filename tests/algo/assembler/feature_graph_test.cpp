// The feature-graph assembler on small SAM fixtures: the allele table and
// its filter, soft-clip keys and their placement, scaffolds, colouring and
// the haplotypes that reach the caller's set.
#include "algo/assembler/feature_graph.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/sam_handle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "test_tmp.h"

namespace {

using FGA = FeatureGraphAssembler;

// The window is half-open and 0-based: 100 to 199. Tables with one entry per window position are
// indexed by position minus kStart, so contig position 150 is entry 50. The contig goes on for 100
// bases before the window and 200 after it, which lets a read start early or run past the end.
constexpr uint32_t kStart = 100, kStop = 200, kContigLen = 400;

// Built once by a fixed-seed generator, so each run sees the same bases. The string is not changed
// afterwards, which keeps pointers into it valid for the whole program.
const std::string& contigBases() {
  static const std::string s = [] {
    std::string b;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kContigLen; ++i) {
      // The 32-bit wrap is the generator's modulus. The base is taken from bits 16 and 17 because
      // the lowest bits of such a generator repeat after a few steps.
      x = x * 1103515245u + 12345u;
      b += "ACGT"[(x >> 16) & 3];
    }
    return b;
  }();
  return s;
}
// The pointer runs on to the end of the contig with no terminator at kStop, so it has to travel
// with the window's length.
const char* windowBases() { return contigBases().data() + kStart; }
char refAt(uint32_t p) { return contigBases()[p]; }
// k must be 0 to 2. The three alternatives stand in byte order, so a larger k gives a larger byte:
// for 'C', k = 0, 1, 2 give A, G, T. Tests that expect haplotypes in byte order rely on this.
char otherBase(char b, int k = 0) {
  const char* alts = b == 'A' ? "CGT" : b == 'C' ? "AGT" : b == 'G' ? "ACT" : "ACG";
  return alts[k];
}

// Reads of one window, written as SAM text and read back with the SAM
// reader, cut to clips the way the callers cut them.
class Fixture {
 public:
  // The fixture owns the reads that load() creates. A copy would delete them a second time, so
  // helpers take a Fixture by reference.
  ~Fixture() {
    for (Read* r : reads_) delete r;
  }

  std::string seq(uint32_t pos, uint32_t len) const { return contigBases().substr(pos, len); }

  // One record; pos is 0-based. An empty qual gives 30 everywhere.
  void add(uint16_t flag, uint32_t pos, int mapq, const std::string& cigar, const std::string& bases,
           std::string qual = "", const std::string& rnext = "*", uint32_t pnext = 0, int tlen = 0,
           const std::string& name = "") {
    if (qual.empty()) qual.assign(bases.size(), char(33 + 30));
    char buf[32];
    // The running number gives each record its own name, since records that share a name count as
    // one template in SAM. A test that wants mates passes the same name twice.
    std::snprintf(buf, sizeof buf, "n%04zu", lines_.size());
    // SAM positions are 1-based, hence the + 1. A pnext of 0 is written as 0, which SAM reads as
    // "no mate position", so a mate at 0-based position 0 cannot be expressed here.
    text_ += (name.empty() ? std::string(buf) : name) + "\t" + std::to_string(flag) + "\tchrT\t" +
             std::to_string(pos + 1) + "\t" + std::to_string(mapq) + "\t" + cigar + "\t" + rnext + "\t" +
             std::to_string(pnext ? pnext + 1 : 0) + "\t" + std::to_string(tlen) + "\t" + bases + "\t" + qual + "\n";
    lines_.push_back(cigar);
  }
  // n copies of a plain aligned read.
  void addMatch(int n, uint32_t pos, const std::string& bases, const std::string& qual = "") {
    for (int i = 0; i < n; ++i)
      add(0, pos, 60, std::to_string(bases.size()) + "M", bases, qual);
  }

  // Parses the records and builds the clips of [kStart, kStop).
  const std::vector<ReadClip>& load(int options = 0) {
    // Call load() once, after the last add(). A second call would parse the same text again,
    // append to reads_ and break the count check below. mkstemp writes the final name into tmpl,
    // which is why it gets the mutable buffer.
    std::string tmpl = qv_test::tempRoot() + "/feature_graph_test_XXXXXX";
    const int fd = mkstemp(tmpl.data());
    // chrU has no reads of its own. It is in the header so that a record can name it as its mate's
    // contig.
    const std::string all = "@SQ\tSN:chrT\tLN:" + std::to_string(kContigLen) + "\n@SQ\tSN:chrU\tLN:400\n" + text_;
    EXPECT_EQ(write(fd, all.data(), all.size()), ssize_t(all.size()));
    ::close(fd);
    {
      SAMHandle h(tmpl);
      h.open("r");
      h.readHeader();
      BamRecord* rec = nullptr;
      while (h.readRecord(&rec) == 1) reads_.push_back(BAMRead::create(rec, nullptr, false, 0));
      // One record variable serves the whole loop, so its buffer and the struct are released once,
      // after the last read. The null test covers a loop that left no record behind.
      if (rec) free(rec->data);
      free(rec);
    }
    unlink(tmpl.c_str());
    // A record lost in parsing would otherwise look like a filter result in the tests, so the
    // number read is compared with the number written.
    EXPECT_EQ(reads_.size(), lines_.size());
    // Mates are linked after the cut because the linking works on the finished clips, not on the
    // reads.
    buildReadClips(kStart, kStop, 0, reads_, clips_, options);
    linkOverlappingMates(clips_);
    return clips_;
  }

  const std::vector<ReadClip>& clips() const { return clips_; }

 private:
  std::string text_;
  std::vector<std::string> lines_;
  std::vector<Read*> reads_;
  std::vector<ReadClip> clips_;
};

// table has an entry for each window position, whether or not anything was seen there. features
// and singles are what the filter takes from it: positions with several alleles, and positions
// where one non-reference allele is all there is.
struct Tables {
  std::vector<Feature> table, features, singles;
  std::vector<SoftClipSlot> slots;
};

// Collecting has to come first, since the filter reads the table it fills. The thresholds come
// from p, so a test changes one field to move one limit.
Tables collect(const Fixture& f, const FeatureGraphParams& p = FeatureGraphParams()) {
  Tables t;
  FGA::collectFeatures(kStart, kStop, f.clips(), windowBases(), t.table, t.slots, p.fg_min_base_qual,
                       p.fg_extend_softclip, p.fg_min_clip_length, p.fg_min_map_qual);
  FGA::filterFeatures(t.table, t.features, t.singles, p);
  return t;
}

// Gives text such as "150:A(30)C(2) ", with "-" for the empty allele of a deleted base. Each entry
// ends in a space, so the expected strings do too.
std::string describe(const std::vector<Feature>& fs) {
  std::string s;
  for (const Feature& f : fs) {
    s += std::to_string(f.pos) + ":";
    for (const FeatureAllele& a : f.alleles) s += (a.seq.empty() ? "-" : a.seq) + "(" + std::to_string(a.count) + ")";
    s += " ";
  }
  return s;
}

// Works on its own copy, so calls can be nested to change several bases.
std::string with(std::string s, size_t i, char b) {
  s[i] = b;
  return s;
}

TEST(FeatureGraph, FeatureTable) {
  const uint32_t x = 150;
  const char r = refAt(x), a = otherBase(r), c = otherBase(r, 1);
  const std::string ra(1, r), aa(1, a);
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the builders work out the
    // bases again instead of using r, a and c from above.
    void (*build)(Fixture&);
    std::string features, singles;
  };
  // The fixtures read the bases they need from the test reference.
  const std::vector<Case> cases = {
      {"30 reference, 2 alternate: a feature",
       [](Fixture& f) {
         // Reads start at 130, so index 20 is position 150. Two alternates in 32 reads, about 6%,
         // pass the default limits; the next case has one in 31, about 3%, and does not.
         f.addMatch(30, 130, f.seq(130, 40));
         f.addMatch(2, 130, with(f.seq(130, 40), 20, otherBase(refAt(150))));
       },
       "150:" + ra + "(30)" + aa + "(2) ", ""},
      {"one alternate read: nothing",
       [](Fixture& f) {
         f.addMatch(30, 130, f.seq(130, 40));
         f.addMatch(1, 130, with(f.seq(130, 40), 20, otherBase(refAt(150))));
       },
       "", ""},
      {"every read shows one other base: a single feature",
       [](Fixture& f) { f.addMatch(3, 130, with(f.seq(130, 40), 20, otherBase(refAt(150)))); }, "",
       "150:" + aa + "(3) "},
      {"reference and two alternates",
       [](Fixture& f) {
         // The two alternates tie at 3 reads, and both are kept beside the reference in one
         // feature.
         f.addMatch(10, 130, f.seq(130, 40));
         f.addMatch(3, 130, with(f.seq(130, 40), 20, otherBase(refAt(150))));
         f.addMatch(3, 130, with(f.seq(130, 40), 20, otherBase(refAt(150), 1)));
       },
       "150:" + ra + "(10)" + aa + "(3)" + std::string(1, c) + "(3) ", ""},
  };
  for (const Case& k : cases) {
    Fixture f;
    k.build(f);
    f.load();
    const Tables t = collect(f);
    EXPECT_EQ(describe(t.features), k.features) << k.what;
    EXPECT_EQ(describe(t.singles), k.singles) << k.what;
  }
}

TEST(FeatureGraph, DeletionAndInsertionAlleles) {
  {
    // A 3-base deletion in 5 reads: the empty allele at each deleted position.
    Fixture f;
    // These reads are 43 bases long so that they end at 173, just as the deleted ones do: 20
    // matched + 3 deleted + 20 matched. Positions 150 to 152 are then covered by all 25 reads.
    f.addMatch(20, 130, f.seq(130, 43));
    for (int i = 0; i < 5; ++i) f.add(0, 130, 60, "20M3D20M", f.seq(130, 20) + f.seq(153, 20));
    f.load();
    const Tables t = collect(f);
    std::string want;
    for (uint32_t p = 150; p < 153; ++p) want += std::to_string(p) + ":" + std::string(1, refAt(p)) + "(20)-(5) ";
    EXPECT_EQ(describe(t.features), want);
  }
  {
    // Two inserted bases before x: a 3-base allele at x, its last base a
    // low-quality one that counts all the same.
    Fixture f;
    f.addMatch(10, 130, f.seq(130, 40));
    std::string q(42, char(33 + 30));
    // Index 22 follows 20 matched and 2 inserted bases, so it is the read's base at 150.
    q[22] = char(33 + 2);
    for (int i = 0; i < 3; ++i) f.add(0, 130, 60, "20M2I20M", f.seq(130, 20) + "TT" + f.seq(150, 20), q);
    f.load();
    const Tables t = collect(f);
    EXPECT_EQ(describe(t.features), "150:" + std::string(1, refAt(150)) + "(10)TT" + std::string(1, refAt(150)) + "(3) ");
    // Three reads fall short of an indel support of 4.
    FeatureGraphParams p;
    // The same fixture passes above and fails here, so the support limit alone makes the
    // difference.
    p.fg_min_indel_support = 4;
    EXPECT_EQ(describe(collect(f, p).features), "");
  }
}

TEST(FeatureGraph, ReadsThatCountNothing) {
  const uint32_t x = 150;
  struct Case {
    const char* what;
    int qual;  // of the base at x
    int mapq;
    int length;
    std::string rnext;
    int depthAtX;
  };
  // The base quality limit is strict, while the other two are inclusive: with the defaults,
  // quality 15 fails and 16 counts, but mapping quality 20 and a length of 10 are enough. A mate
  // on another contig rules the read out whatever its qualities.
  const std::vector<Case> cases = {
      {"quality 16 counts", 16, 60, 40, "*", 5},
      {"quality exactly the threshold does not", 15, 60, 40, "*", 0},
      {"mapping quality 19", 30, 19, 40, "*", 0},
      {"mapping quality 20", 30, 20, 40, "*", 5},
      {"a clip of 9 bases", 30, 60, 9, "*", 0},
      {"a clip of 10 bases", 30, 60, 10, "*", 5},
      {"mate on another contig", 30, 60, 40, "chrU", 0},
  };
  for (const Case& k : cases) {
    Fixture f;
    // Centres the read on x so that short ones still cover it: 9 bases start at 146 and x is index
    // 4, while 40 bases start at 130 and x is index 20.
    const uint32_t pos = x - uint32_t(k.length) / 2;
    std::string q(size_t(k.length), char(33 + 30));
    q[x - pos] = char(33 + k.qual);
    const bool paired = k.rnext != "*";
    for (int i = 0; i < 5; ++i)
      f.add(paired ? 1 : 0, pos, k.mapq, std::to_string(k.length) + "M", f.seq(pos, uint32_t(k.length)), q, k.rnext,
            paired ? 50 : 0);
    f.load();
    const Tables t = collect(f);
    // Looks at the raw table, before the filter, so a depth of 0 means the reads were not counted
    // rather than that the allele was dropped.
    EXPECT_EQ(t.table[x - kStart].depth, k.depthAtX) << k.what;
  }
}

TEST(FeatureGraph, OverlappingMatesThatDisagree) {
  Fixture f;
  const std::string a = f.seq(130, 40);
  // The mates cover 130 to 169 and 140 to 179. Index 10 of the second is position 150, inside the
  // overlap, and there the two disagree.
  const std::string b = with(f.seq(140, 40), 10, otherBase(refAt(150)));
  // Linking needs a real pair: one name, flags 99 and 147 for the first and second read of a
  // proper pair, and positions that point at each other.
  f.add(99, 130, 60, "40M", a, "", "=", 140, 50, "pair");
  f.add(147, 140, 60, "40M", b, "", "=", 130, -50, "pair");
  f.load();
  ASSERT_EQ(f.clips().size(), 2u);
  ASSERT_NE(f.clips()[0].mate, nullptr);
  const Tables t = collect(f);
  EXPECT_EQ(t.table[150 - kStart].depth, 0);  // both bases get quality 0
  // The cap of 20 is still above the default base quality limit of 15, so agreement does not cost
  // the position its depth.
  EXPECT_EQ(t.table[149 - kStart].depth, 2);  // agreeing bases capped at 20 still count
}

TEST(FeatureGraph, SoftClipKeys) {
  Fixture f;
  // Leading clip: stored reversed, reading outward from the alignment start;
  // the run stops at the first low-quality base.
  std::string q(36, char(33 + 30));
  // Index 1 is the A of GATTAC. Read outward from the alignment the clip is C, A, T, T and then
  // this A, so the key ends as CATT.
  q[1] = char(33 + 5);
  f.add(0, 140, 60, "6S30M", "GATTAC" + f.seq(140, 30), q);
  // The alignment covers 130 to 149, so the trailing clip is keyed at 150, the first position
  // after it. A leading clip is keyed at the first aligned position itself.
  f.add(0, 130, 60, "20M4S", f.seq(130, 20) + "CCGA");
  // Aligned at the window's stop (and beyond): its leading clip would key
  // one past the last slot and is skipped.
  f.add(0, kStop, 60, "10S30M", "ACGTACGTAC" + f.seq(kStop, 30));
  // The 20 clipped bases reach back to 183, so this read still yields a clip of the window
  // although its alignment starts outside. That is why four clips are expected but two keys.
  f.add(0, kStop + 3, 60, "20S30M", "ACGTACGTACACGTACGTAC" + f.seq(kStop + 3, 30));
  f.load();
  ASSERT_EQ(f.clips().size(), 4u);
  Tables t = collect(f);
  ASSERT_EQ(t.slots.size(), size_t(kStop - kStart));
  size_t filled = 0;
  for (const SoftClipSlot& s : t.slots) filled += s.leading.size() + s.trailing.size();
  EXPECT_EQ(filled, 2u);
  ASSERT_EQ(t.slots[140 - kStart].leading.size(), 1u);
  EXPECT_EQ(t.slots[140 - kStart].leading.begin()->first, "CATT");
  ASSERT_EQ(t.slots[150 - kStart].trailing.size(), 1u);
  EXPECT_EQ(t.slots[150 - kStart].trailing.begin()->first, "CCGA");

  FeatureGraphParams off;
  off.fg_extend_softclip = false;
  t = collect(f, off);
  for (const SoftClipSlot& s : t.slots) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
}

TEST(FeatureGraph, ClipKeyOrder) {
  SoftClipMap m;
  // A longer key sorts before its own prefix, so ACGA and ACGT come before AC, unlike plain string
  // order. Bytes compare as unsigned, which puts \xC1 after T; as a signed char it would come
  // first.
  for (const char* k : {"AC", "ACGT", "T", "ACGA", "\xC1"}) m[k];
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ACGA", "ACGT", "AC", "T", "\xC1"}));
}

// Placement of soft clips on hand-made slots.
class SoftClipPlacement : public ::testing::Test {
 protected:
  // An empty fixture gives a table and slots of the right size with nothing counted. Tests also
  // call this by hand, because placing clips adds to the table and a second placement needs a
  // fresh one.
  void SetUp() override {
    Fixture none;
    none.load();
    FGA::collectFeatures(kStart, kStop, none.clips(), windowBases(), table, slots, 15, true, 10, 20);
  }
  // The threshold is an alignment score per base, not a total, so one value suits clips of any
  // length.
  void place(int32_t thresh = -10) {
    FGA::extendSoftClips(kStart, kStop, windowBases(), slots, table, placed, thresh);
  }
  std::string ref(uint32_t p, uint32_t n) const { return contigBases().substr(p, n); }
  static std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

  // The reads have no content. Their addresses stand for different reads, and that is enough to
  // test grouping and counting.
  Read reads[6];
  std::vector<Feature> table;
  std::vector<SoftClipSlot> slots;
  std::vector<PlacedSoftClipSlot> placed;
};

TEST_F(SoftClipPlacement, PrefixJoinsTheLongerGroup) {
  const uint32_t P = 150, i = P - kStart;
  // Leading keys read outward, so the reference bases 146 to 149 are reversed. The two-base prefix
  // used below is then 149 and 148, the bases nearest the alignment.
  const std::string full = reversed(ref(P - 4, 4));
  slots[i].leading[full] = {&reads[0], &reads[1], &reads[2]};
  slots[i].leading[full.substr(0, 2)] = {&reads[3], &reads[4]};
  place();
  ASSERT_EQ(placed[i].leading.size(), 1u);
  const PlacedSoftClip& pc = placed[i].leading[0];
  EXPECT_EQ(pc.seq, full);
  EXPECT_EQ(pc.reads.size(), 5u);
  EXPECT_TRUE(std::is_sorted(pc.reads.begin(), pc.reads.end()));
  EXPECT_TRUE(pc.holds(&reads[4]));
  EXPECT_FALSE(pc.holds(&reads[5]));
  ASSERT_EQ(pc.pairs.size(), 4u);
  // The pairs come back in ascending position although the key runs the other way: pairs[0] is 146
  // and pairs[3] is 149.
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t p = P - 4 + k;
    EXPECT_EQ(pc.pairs[k], std::make_pair(int32_t(p), std::string(1, refAt(p))));
    const Feature& f = table[p - kStart];
    ASSERT_EQ(f.alleles.size(), 1u);
    EXPECT_EQ(f.alleles[0].count, 5);
    // Depth goes up once for the group while the allele count takes in its 3 + 2 reads.
    EXPECT_EQ(f.depth, 1);
  }
}

TEST_F(SoftClipPlacement, GroupsAndThresholds) {
  const uint32_t P = 150, i = P - kStart;
  // Two different leading clips of one length: two groups.
  std::string one = reversed(ref(P - 3, 3)), two = with(one, 0, otherBase(one[0]));
  slots[i].leading[one] = {&reads[0]};
  slots[i].leading[two] = {&reads[1]};
  // A trailing clip equal to the reference: one-base reference alleles.
  slots[i].trailing[ref(P, 5)] = {&reads[2], &reads[3]};
  place();
  EXPECT_EQ(placed[i].leading.size(), 2u);
  ASSERT_EQ(placed[i].trailing.size(), 1u);
  const PlacedSoftClip& t = placed[i].trailing[0];
  ASSERT_EQ(t.pairs.size(), 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(t.pairs[k], std::make_pair(int32_t(P + k), std::string(1, refAt(P + k))));
    EXPECT_EQ(table[P + k - kStart].alleles[0].count, 2);
  }

  // Two mismatches in five bases: -25 in all, -5 a base. It passes the
  // default -10 a base and fails 0, where the group stands without pairs.
  for (auto& s : slots) s.trailing.clear(), s.leading.clear();
  std::string bad = ref(P, 5);
  bad[1] = otherBase(bad[1]);
  bad[3] = otherBase(bad[3]);
  slots[i].trailing[bad] = {&reads[4]};
  place(-10);
  ASSERT_EQ(placed[i].trailing.size(), 1u);
  EXPECT_EQ(placed[i].trailing[0].pairs.size(), 5u);
  SetUp();
  slots[i].trailing[bad] = {&reads[4]};
  place(0);
  ASSERT_EQ(placed[i].trailing.size(), 1u);
  EXPECT_TRUE(placed[i].trailing[0].pairs.empty());
  // A group that fails the threshold must leave no trace in the table, at any position. This is
  // why SetUp() ran again after the placement at -10, which had counted the same clip.
  for (const Feature& f : table) EXPECT_EQ(f.depth, 0);
  // At 0 an exact clip still passes.
  SetUp();
  slots[i].trailing[ref(P, 5)] = {&reads[4]};
  place(0);
  EXPECT_EQ(placed[i].trailing[0].pairs.size(), 5u);
}

TEST_F(SoftClipPlacement, InsertedBasesAndListing) {
  const uint32_t P = 150, i = P - kStart;
  // A trailing clip holding 12 bases that are not in the reference, then
  // the reference again: the inserted bases hang on the base before them.
  const std::string ins = "GGGGGGGGGGGG";
  slots[i].trailing[ref(P, 20) + ins + ref(P + 20, 20)] = {&reads[0]};
  place();
  ASSERT_EQ(placed[i].trailing.size(), 1u);
  const auto& pairs = placed[i].trailing[0].pairs;
  bool found = false;
  // The expected allele has 13 bases: the one before the insertion and the 12 inserted. The
  // aligner may shift the insertion when a neighbouring reference base is also G, so a run of ten
  // G in a 13-base allele is accepted too.
  for (const auto& [pos, allele] : pairs)
    if (allele.size() == 13) found = allele.substr(1) == ins || allele.find(ins.substr(0, 10)) != std::string::npos;
  EXPECT_TRUE(found);

  FILE* out = std::tmpfile();
  std::vector<PlacedSoftClipSlot> small(2);
  // The slot index is added to the start of 100, so this one prints as 101. It is filled first but
  // printed second, as the listing follows slot order.
  small[1].leading.push_back({"CA", {&reads[0]}, {{100, "A"}, {101, "CT"}}});
  small[0].trailing.push_back({"G", {&reads[1]}, {}});
  FGA::printPlacedSoftClips(out, "chrT", 100, small);
  std::rewind(out);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "trailing softclip at chrT:100 G generates \n"
            "leading softclip at chrT:101 CA generates 100:A 101:CT \n");
}

TEST(FeatureGraph, ScaffoldKeyOrder) {
  // -1 marks a feature the scaffold does not cover, and it sorts after every allele index. Plain
  // integer order would put it first and bring partly covered scaffolds ahead of complete ones.
  std::vector<std::vector<int32_t>> keys = {{-1, 1}, {0, -1}, {1, 0}, {-1, 0}, {0, 1}, {0, 0}};
  std::sort(keys.begin(), keys.end(), ScaffoldKeyLess());
  EXPECT_EQ(keys, (std::vector<std::vector<int32_t>>{{0, 0}, {0, 1}, {0, -1}, {1, 0}, {-1, 0}, {-1, 1}}));
}

// Two features, at 140 and 170: reads with the reference at 140 and an
// alternate at 170, reads with the opposite, reads that end between the
// two, reads that end before both.
void twoFeatureReads(Fixture& f, int both, int altBoth, int firstOnly, int none) {
  // The span starts at 130, so index 40 is position 170 and index 10 is 140. The 30-base reads
  // from 130 end at 159 and cover the first feature alone; those from 100 end at 129 and cover
  // neither.
  const std::string span = f.seq(130, 50);
  f.addMatch(both, 130, with(span, 40, otherBase(refAt(170))));
  f.addMatch(altBoth, 130, with(span, 10, otherBase(refAt(140))));
  f.addMatch(firstOnly, 130, f.seq(130, 30));
  f.addMatch(none, 100, f.seq(100, 30));
}

TEST(FeatureGraph, Scaffolds) {
  Fixture f;
  twoFeatureReads(f, 10, 8, 5, 3);
  f.load();
  const Tables t = collect(f);
  ASSERT_EQ(t.features.size(), 2u) << describe(t.features);
  std::vector<PlacedSoftClipSlot> placed;
  ScaffoldMap m;
  FGA::buildScaffolds(kStart, kStop, f.clips(), 15, t.features, placed, m, 0, true, 10, 20);
  // Reads before both features add no scaffold; support 0 removes nothing.
  std::vector<std::pair<std::vector<int32_t>, int32_t>> got(m.begin(), m.end());
  // An allele index is a place in the feature's list, and 0 need not be the reference. At 170 the
  // alternate has 10 reads and index 0, the reference 8 reads and index 1, so the second group of
  // reads becomes {1, 1}.
  EXPECT_EQ(got, (std::vector<std::pair<std::vector<int32_t>, int32_t>>{{{0, 0}, 10}, {{0, -1}, 5}, {{1, 1}, 8}}));
  m.clear();
  // A support of 6 removes {0, -1} with its 5 reads and leaves the scaffolds with 10 and 8.
  FGA::buildScaffolds(kStart, kStop, f.clips(), 15, t.features, placed, m, 6, true, 10, 20);
  EXPECT_EQ(m.size(), 2u);
}

std::vector<FeatureColor> color(const std::vector<std::pair<std::vector<int32_t>, int32_t>>& in, size_t n) {
  // The map puts the scaffolds in key order, so the order in which a case lists them has no
  // effect.
  ScaffoldMap m(in.begin(), in.end());
  std::vector<FeatureColor> c;
  FGA::colorScaffolds(m, n, c);
  return c;
}

std::string describe(const std::vector<FeatureColor>& cs) {
  std::string s;
  for (const FeatureColor& c : cs) {
    for (int32_t a : c.alleles) s += std::to_string(a) + ",";
    s += "=" + std::to_string(int(c.score)) + " ";
  }
  return s;
}

TEST(FeatureGraph, Coloring) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<int32_t>, int32_t>> scaffolds;
    std::string colors;
  };
  // In the first case {0, -1} conflicts with {1, 1} but fits {0, 0}, which rises to 10 + 5 = 15.
  // In the second, {-1, 0} fits both colours at 5; {1, -1} takes it and becomes {1, 0} with 8. In
  // the third, the scaffold shares no feature with either colour and goes to the one at 7, making
  // 9.
  const std::vector<Case> cases = {
      {"10 A/C, 8 G/T, 5 A/-", {{{0, 0}, 10}, {{1, 1}, 8}, {{0, -1}, 5}}, "0,0,=15 1,1,=8 "},
      {"equal scores: the earlier colour takes it", {{{0, -1}, 5}, {{1, -1}, 5}, {{-1, 0}, 3}}, "1,0,=8 0,-1,=5 "},
      {"no shared feature: the highest takes it", {{{0, -1, -1}, 7}, {{1, -1, -1}, 5}, {{-1, -1, 0}, 2}},
       "0,-1,0,=9 1,-1,-1,=5 "},
      {"equal final scores: the later key first", {{{0, 1}, 4}, {{1, 0}, 4}}, "1,0,=4 0,1,=4 "},
      {"nothing to colour", {}, ""},
  };
  for (const Case& k : cases) {
    const size_t n = k.scaffolds.empty() ? 2 : k.scaffolds[0].first.size();
    EXPECT_EQ(describe(color(k.scaffolds, n)), k.colors) << k.what;
  }
}

TEST(FeatureGraph, DefaultAlleles) {
  Feature a, b;
  a.addAllele("A", 5);
  a.addAllele("C", 3);  // the last allele with a count: the default, not the reference
  b.addAllele("G", 4);
  // Unset entries are filled and set ones stay. The first colour gets 1 for a and 0 for b; the
  // second keeps its 0 for a although the default there is 1.
  std::vector<FeatureColor> cs = {{{-1, -1}, 3}, {{0, -1}, 2}};
  FGA::fillDefaultAlleles({a, b}, cs);
  EXPECT_EQ(cs[0].alleles, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(cs[1].alleles, (std::vector<int32_t>{0, 0}));
}

void makeRef(Haplotype& h) {
  h.bases = windowBases();
  h.len = kStop - kStart;
  h.loc = {0, int32_t(kStart), int32_t(kStop), "chrT"};
  h.isRef = true;
  h.cigar.add(int32_t(kStop - kStart), kCigarM);
}

std::vector<std::string> run(const Fixture& f, const FeatureGraphParams& p, int debug, AssemblyResultSet& out,
                             std::string* err = nullptr) {
  Haplotype ref;
  makeRef(ref);
  // The reference goes in first when the set is empty, so tests find assembled haplotypes from
  // index 1 on. A set filled beforehand is left as it is.
  if (out.getHaplotypeCount() == 0) out.add(&ref);
  FGA fg(&p, debug);
  if (err) testing::internal::CaptureStderr();
  fg.assemble(ref, f.clips(), out);
  if (err) *err = testing::internal::GetCapturedStderr();
  std::vector<std::string> got;
  for (const Haplotype* h : out.haplotypes) {
    // Holds for each haplotype in the set: its CIGAR uses up all its bases and spans the whole
    // 100-base window, however many bases were inserted or deleted.
    EXPECT_EQ(h->cigar.getReadLength(), int64_t(h->len));
    EXPECT_EQ(h->cigar.getReferenceLength(), int64_t(kStop - kStart));
    got.push_back(std::string(h->bases, h->len));
  }
  return got;
}

std::string refWith(std::vector<std::pair<uint32_t, std::string>> edits) {
  std::string s = contigBases().substr(kStart, kStop - kStart);
  std::sort(edits.begin(), edits.end());
  // Edits are applied from right to left because a replacement may change the length. Going the
  // other way, an insertion at 140 would shift the base meant by an edit at 170. An empty string
  // deletes the base.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) s.replace(it->first - kStart, 1, it->second);
  return s;
}

TEST(FeatureGraph, AssembleTwoFeatures) {
  Fixture f;
  twoFeatureReads(f, 10, 8, 5, 0);
  f.load();
  AssemblyResultSet out;
  std::string err;
  const auto got = run(f, FeatureGraphParams(), 4, out, &err);
  const std::string refAlt = refWith({{170, std::string(1, otherBase(refAt(170)))}});
  const std::string altRef = refWith({{140, std::string(1, otherBase(refAt(140)))}});
  ASSERT_EQ(got.size(), 3u);
  // New haplotypes come out in byte order, not by score. Which of the two is smaller depends on
  // the generated bases, hence min and max.
  EXPECT_EQ(got[1], std::min(refAlt, altRef));
  EXPECT_EQ(got[2], std::max(refAlt, altRef));
  EXPECT_NE(err.find("Features at chrT:140("), std::string::npos);
  EXPECT_NE(err.find("haplotype: "), std::string::npos);
  EXPECT_NE(err.find("2 features, 3 scaffolds, 2 colors"), std::string::npos);
  EXPECT_NE(err.find("Features covered by color:"), std::string::npos);

  // No colour allowed, or no scaffold left: nothing but the reference. The
  // INFO text reports 0 colours only under debug bit 4.
  FeatureGraphParams p;
  p.fg_max_haplotype = 0;
  AssemblyResultSet none;
  EXPECT_EQ(run(f, p, 4, none, &err).size(), 1u);
  EXPECT_NE(err.find("2 features, 3 scaffolds, 0 colors"), std::string::npos);
  AssemblyResultSet quiet;
  run(f, p, 0, quiet, &err);
  EXPECT_EQ(err.find("colors"), std::string::npos);
  p = FeatureGraphParams();
  // The best scaffold here has 10 reads, so a limit of 1000 leaves nothing to colour.
  p.fg_min_scaffold_support = 1000;
  AssemblyResultSet unsupported;
  EXPECT_EQ(run(f, p, 0, unsupported).size(), 1u);

  // Bases already in `out` are skipped.
  AssemblyResultSet pre;
  Haplotype ref;
  makeRef(ref);
  pre.add(&ref);
  Haplotype have;
  // refAlt owns these bases, so it has to outlive the set. Its one substitution keeps the length
  // at 100, which is why a plain match CIGAR fits.
  have.bases = refAlt.c_str();
  have.len = refAlt.size();
  have.cigar.add(int32_t(refAlt.size()), kCigarM);
  pre.add(&have);
  const auto again = run(f, FeatureGraphParams(), 0, pre);
  ASSERT_EQ(again.size(), 3u);
  // refAlt keeps its place and is not added again; altRef is appended after it even if it is
  // smaller in byte order, since the sorting covers just the new ones.
  EXPECT_EQ(again[1], refAlt);
  EXPECT_EQ(again[2], altRef);
}

TEST(FeatureGraph, AssembleOneFeatureAndSingles) {
  {
    // Reference and two other alleles: three built, the reference dropped.
    Fixture f;
    f.addMatch(10, 130, f.seq(130, 40));
    // The larger base is added first and both have 3 reads, so neither read order nor counts could
    // produce the byte order expected below.
    f.addMatch(3, 130, with(f.seq(130, 40), 20, otherBase(refAt(150), 2)));
    f.addMatch(3, 130, with(f.seq(130, 40), 20, otherBase(refAt(150), 0)));
    f.load();
    AssemblyResultSet out;
    const auto got = run(f, FeatureGraphParams(), 0, out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], refWith({{150, std::string(1, otherBase(refAt(150), 0))}}));  // byte order
    EXPECT_EQ(got[2], refWith({{150, std::string(1, otherBase(refAt(150), 2))}}));
  }
  {
    // Only single features: one haplotype with all of them.
    Fixture f;
    // Indexes 5 and 30 are positions 135 and 160. No read shows the reference at either, so both
    // become single features and there is nothing to colour.
    f.addMatch(4, 130, with(with(f.seq(130, 40), 5, otherBase(refAt(135))), 30, otherBase(refAt(160))));
    f.load();
    AssemblyResultSet out;
    const auto got = run(f, FeatureGraphParams(), 0, out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], refWith({{135, std::string(1, otherBase(refAt(135)))}, {160, std::string(1, otherBase(refAt(160)))}}));
  }
}

TEST(FeatureGraph, HaplotypeCigars) {
  Feature ins, del, single;
  ins.pos = 150;
  ins.refBase = refAt(150);
  ins.addAllele(std::string(1, refAt(150)));
  ins.addAllele("TT" + std::string(1, refAt(150)));
  del = ins;
  del.pos = 160;
  del.refBase = refAt(160);
  del.alleles[1].seq.clear();
  single.pos = 120;
  single.refBase = refAt(120);
  single.addAllele(std::string(1, otherBase(refAt(120))));
  struct Case {
    std::vector<int32_t> entries;
    bool withSingle;
    const char* cigar;
    bool isRef;
  };
  // An entry is an allele index per feature, or -1 to leave the reference base. The insertion
  // stands before base 150, which gives 50M2I50M; the deletion takes one base after 60, and 60 + 1
  // + 39 = 100. The last case keeps a plain 100M but is not the reference, so isRef has to depend
  // on the bases and not on the CIGAR.
  const std::vector<Case> cases = {
      {{1, 0}, false, "50M2I50M", false},
      {{0, 1}, false, "60M1D39M", false},
      {{-1, 0}, false, "100M", true},
      {{0, 0}, true, "100M", false},
  };
  for (const Case& k : cases) {
    std::unique_ptr<Haplotype> h(FGA::buildFeatureHaplotype(
        {ins, del}, k.entries, k.withSingle ? std::vector<Feature>{single} : std::vector<Feature>{}, kStart, kStop,
        windowBases(), false));
    std::string c;
    // The string lists the operations in the order of their BAM codes, so the code serves as the
    // index.
    for (int i = 0; i < h->cigar.numCigarElements(); ++i)
      c += std::to_string(h->cigar.length(i)) + "MIDNSHP=X"[h->cigar.op(i)];
    EXPECT_EQ(c, k.cigar);
    EXPECT_EQ(h->isRef, k.isRef) << k.cigar;
    EXPECT_EQ(h->cigar.getReadLength(), int64_t(h->len));
  }
  // Both lists at one position is an inconsistency.
  Feature clash = single;
  clash.pos = 150;
  // The delete is there for the case where no exception comes: the returned haplotype belongs to
  // the caller.
  EXPECT_THROW(delete FGA::buildFeatureHaplotype({ins, del}, {1, 0}, {clash}, kStart, kStop, windowBases(), false),
               std::runtime_error);

  // A long insertion right at the window's end: whatever the alignment
  // answers, the CIGAR kept fits the bases and the window.
  for (uint32_t pos : {kStop - 1, kStop - 2, kStart}) {
    Feature longIns;
    longIns.pos = pos;
    longIns.refBase = refAt(pos);
    longIns.addAllele(std::string(1, refAt(pos)));
    // The allele is 61 bases long against one reference base, so the CIGAR has to place 60 extra
    // bases with little or no reference after them, or at the very start of the window.
    longIns.addAllele(std::string(1, refAt(pos)) + std::string(60, 'G'));
    std::unique_ptr<Haplotype> h(FGA::buildFeatureHaplotype({longIns}, {1}, {}, kStart, kStop, windowBases(), true));
    EXPECT_EQ(h->cigar.getReadLength(), int64_t(h->len)) << pos;
    EXPECT_EQ(h->cigar.getReferenceLength(), int64_t(kStop - kStart)) << pos;
  }
}

TEST(FeatureGraph, Options) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  // Base quality takes 0 to 255 and rejects values outside it as well as text. fg_max_haplotype
  // does accept -1, and the softclip switch accepts 2, though not as "on".
  const std::vector<Case> cases = {
      {"fg_min_base_qual", "255", true}, {"fg_min_base_qual", "256", false}, {"fg_min_base_qual", "-1", false},
      {"fg_min_base_qual", "x", false},  {"fg_min_snp_ratio", "0.5", true}, {"fg_min_indel_ratio", "a", false},
      {"fg_extend_softclip", "2", true}, {"fg_max_haplotype", "-1", true},
  };
  for (const Case& k : cases) {
    FeatureGraphParams p;
    if (k.ok) {
      EXPECT_TRUE(setFeatureGraphOption(p, k.name, k.value, "Caller")) << k.name << " " << k.value;
    } else {
      try {
        setFeatureGraphOption(p, k.name, k.value, "Caller");
        ADD_FAILURE() << k.name << " " << k.value;
      } catch (const std::invalid_argument& e) {
        // The exception type alone would not show which option was refused, so the message must
        // contain the option's name right after ": invalid ".
        EXPECT_NE(std::string(e.what()).find(std::string(": invalid ") + k.name + " "), std::string::npos);
      }
    }
  }
  FeatureGraphParams p;
  // A name without the prefix is not an error: the function returns false, which lets a caller
  // tell an unknown option from a bad value.
  EXPECT_FALSE(setFeatureGraphOption(p, "min_base_qual", "3", "Caller"));
  setFeatureGraphOption(p, "fg_extend_softclip", "2", "Caller");
  // A value of 2 switches the option off. It is on by default, so this is a real change, and the 1
  // that follows has to turn it back on.
  EXPECT_FALSE(p.fg_extend_softclip);
  setFeatureGraphOption(p, "fg_extend_softclip", "1", "Caller");
  EXPECT_TRUE(p.fg_extend_softclip);
}

}  // namespace
