// The fragment rule: which records of a list are the two ends of one
// fragment, and what every pairing built on it (mate extraction, clips with
// mates, overlapping-mate links, duplicate marking's distant mates, the SV
// count's fragments set aside) does with the records it leaves unpaired.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/sv_read_pairs.h"
#include "algo/readproc/mate_info.h"
#include "clip_test_util.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reads/read_pairing.h"
#include "readdata/vcf/vcf_line.h"

using cliptest::makeRead;
using cliptest::OwnedRead;

namespace {

// One record of a case: name, read group (0 none, 1 tumor, 2 normal), input,
// flag.
struct Rec {
  const char* name;
  int group;
  uint32_t input;
  uint16_t flag;
};

struct PairingCase {
  const char* what;
  std::vector<Rec> recs;
  std::vector<int32_t> mates;
  size_t ambiguous;
};

constexpr uint16_t F = 0x41, L = 0x81;  // paired first and last segments

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAmbiguousFragments();
    groups[0].id = "T";
    groups[1].id = "N";
  }
  void TearDown() override { resetAmbiguousFragments(); }

  // Records 10 bases apart from position 100, so list order is position order.
  std::vector<Read*> build(const std::vector<Rec>& recs) {
    owned.clear();
    std::vector<Read*> reads;
    for (size_t i = 0; i < recs.size(); ++i) {
      owned.push_back(makeRead(recs[i].name, uint32_t(100 + 10 * i), "50M"));
      Read& r = owned.back()->r;
      r.flag = recs[i].flag;
      r.readGroup = recs[i].group == 0 ? nullptr : &groups[recs[i].group - 1];
      r.inputIndex = recs[i].input;
      r.tid = r.mtid = 0;
      r.mpos = 100;
      reads.push_back(&r);
    }
    return reads;
  }

  ReadGroup groups[2];
  std::vector<std::unique_ptr<OwnedRead>> owned;
};

TEST_F(Pairing, Table) {
  const std::vector<PairingCase> cases = {
      {"first and last of one group", {{"q", 1, 0, F}, {"q", 1, 0, L}}, {1, 0}, 0},
      {"two samples sharing names pair within each sample",
       {{"q", 1, 0, F}, {"q", 2, 0, F}, {"q", 1, 0, L}, {"q", 2, 0, L}},
       {2, 3, 0, 1},
       0},
      {"a tumor end and a normal end are no pair", {{"q", 1, 0, F}, {"q", 2, 0, L}}, {-1, -1}, 0},
      {"one group in two inputs is two fragments", {{"q", 1, 0, F}, {"q", 1, 1, L}}, {-1, -1}, 0},
      {"a read and its own duplicate copy", {{"q", 1, 0, F}, {"q", 1, 0, F}}, {-1, -1}, 1},
      {"a copy of one end blocks the pair", {{"q", 1, 0, F}, {"q", 1, 0, F | 0x400}, {"q", 1, 0, L}}, {-1, -1, -1}, 1},
      {"supplementary and secondary records take no part",
       {{"q", 1, 0, F}, {"q", 1, 0, F | 0x800}, {"q", 1, 0, L | 0x100}, {"q", 1, 0, L}},
       {3, -1, -1, 0},
       0},
      {"three records of one name", {{"q", 1, 0, F}, {"q", 1, 0, L}, {"q", 1, 0, L}}, {-1, -1, -1}, 1},
      {"single-end reads sharing a name", {{"q", 1, 0, 0}, {"q", 1, 0, 0}}, {-1, -1}, 0},
      {"both segment bits: a middle segment", {{"q", 1, 0, 0xC1}, {"q", 1, 0, L}}, {-1, -1}, 0},
      {"no read group: input and name decide", {{"q", 0, 0, F}, {"p", 0, 0, L}, {"q", 0, 0, L}}, {2, -1, 0}, 0},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.what);
    resetAmbiguousFragments();
    std::vector<Read*> reads = build(c.recs);
    std::vector<int32_t> mates;
    EXPECT_EQ(pairFragments(reads, mates), c.ambiguous);
    EXPECT_EQ(mates, c.mates);
    EXPECT_EQ(ambiguousFragmentCount(), c.ambiguous);

    // Every pairing of the system follows the same table.
    std::vector<Read*> left = reads, pairs;
    extractMatePairs(left, pairs, 0);
    std::vector<Read*> want;
    for (size_t i = 0; i < reads.size(); ++i)
      if (c.mates[i] >= 0 && size_t(c.mates[i]) < i) want.insert(want.end(), {reads[size_t(c.mates[i])], reads[i]});
    EXPECT_EQ(pairs, want);
    EXPECT_EQ(left.size() + pairs.size(), reads.size());

    std::vector<ReadClip> clips;
    std::vector<int32_t> clipMates;
    buildReadClipsWithMates(0, 1000, reads, clips, clipMates);
    ASSERT_EQ(clips.size(), reads.size());  // position order: clip i is read i
    EXPECT_EQ(clipMates, c.mates);

    linkOverlappingMates(clips);
    for (size_t i = 0; i < clips.size(); ++i)
      EXPECT_EQ(clips[i].mate, c.mates[i] < 0 ? nullptr : &clips[size_t(c.mates[i])]) << i;

    // Duplicate marking's distant mates: every record left the score-info
    // line the collector writes at its mate's start (one start for all
    // here, so every record looks every line up), and a record whose end has
    // a second record in its window looks nothing up. The line names the
    // read group, not the input: a group split over two inputs pairs there.
    std::vector<int32_t> distant(reads.size(), -1);
    {
      std::vector<std::string> text;
      for (size_t j = 0; j < reads.size(); ++j) {
        const Rec& r = c.recs[j];
        text.push_back(std::string("chr1\t101\t") + (r.group ? groups[r.group - 1].id : "*") +
                       "\t*\t*\t*\t*\t0;50;0;" + std::to_string(r.flag) + ";" + std::to_string(j + 1) + ";" + r.name);
      }
      std::vector<VCFLine> lines(text.size());
      for (size_t j = 0; j < text.size(); ++j) ASSERT_EQ(lines[j].parse(text[j].data()), 0);
      MateInfoByVcf table;
      table.load(lines);
      const std::vector<bool> twice = endsSeenTwice(reads);
      for (size_t i = 0; i < reads.size(); ++i) {
        Read looker = *reads[i];
        looker.pos = 100;
        const MateRecord* m = twice[i] ? nullptr : table.lookup(looker);
        distant[i] = m ? m->ordinal - 1 : -1;
      }
    }
    const bool splitGroup = std::string(c.what) == "one group in two inputs is two fragments";
    EXPECT_EQ(distant, splitGroup ? std::vector<int32_t>({1, 0}) : c.mates);

    // Fragments set aside by the SV read-pair count: the first record's
    // fragment is its name, group and input, never a namesake's.
    FilteredNames filtered;
    filtered.emplace(FragmentId(FragmentKey(*reads[0])), FILTEDREADFLAG(1));
    for (size_t i = 0; i < reads.size(); ++i) {
      const Rec &a = c.recs[i], &b = c.recs[0];
      const bool same = std::string(a.name) == b.name && a.group == b.group && a.input == b.input;
      EXPECT_EQ(filtered.count(FragmentKey(*reads[i])) != 0, same) << i;
    }
  }
}

TEST_F(Pairing, WarningCountsEachFragmentOnce) {
  // The same ambiguous fragment seen by two windows counts once; another
  // group's namesake is another fragment.
  std::vector<Read*> reads = build({{"q", 1, 0, F}, {"q", 1, 0, F}, {"q", 2, 0, L}, {"q", 2, 0, L}});
  std::vector<int32_t> mates;
  EXPECT_EQ(pairFragments(reads, mates), 2u);
  EXPECT_EQ(pairFragments(reads, mates), 2u);
  EXPECT_EQ(ambiguousFragmentCount(), 2u);
}

TEST_F(Pairing, RegistryStaysBounded) {
  // Every name of a genome recurring in one read group must not grow the
  // registry without end: past the cap it stops, and a fragment already kept
  // still counts once.
  ReadGroup group;
  const size_t n = kMaxAmbiguousNoted + 1000;
  std::vector<std::string> names(n);
  for (size_t i = 0; i < n; ++i) {
    names[i] = "frag" + std::to_string(i);
    noteAmbiguousFragment(FragmentKey(names[i], &group, 0));
  }
  noteAmbiguousFragment(FragmentKey(names[0], &group, 0));
  EXPECT_EQ(ambiguousFragmentCount(), kMaxAmbiguousNoted);
}

}  // namespace
