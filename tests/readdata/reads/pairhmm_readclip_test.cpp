// The clip form of pairhmmReadChunk against the span form fed by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm_readclip.h"
#include "clip_test_util.h"

using cliptest::makeRead;

namespace {

// A read with its own BI/BD text.
struct TaggedRead : Read {
  // The overrides hand out pointers into these strings, so they must not change while such a
  // pointer is in use.
  std::string bi, bd;
  const char* biQuals() override { return bi.c_str(); }
  const char* bdQuals() override { return bd.c_str(); }
};

// Scores the same four reads twice, from linked clips and from inputs built field by field, so
// what the clip form works out itself is repeated by hand below.
TEST(PairHmmReadClip, MatchesSpanForm) {
  const std::string ref = "TTGACCTAGGCATCGATCGGATCCATGCAAGTCGATCGGGATCCTTAGCAT";
  const std::string alt = ref.substr(0, 20) + "G" + ref.substr(21);
  auto a = makeRead("p", 1005, "3S20M", "GGG" + ref.substr(5, 20), 30);
  // The A replaces the T at ref index 21, so inside the overlap from 1015 to 1025 this read
  // disagrees with its mate a at 1021.
  auto b = makeRead("p", 1015, "22M", ref.substr(15, 6) + "A" + ref.substr(22, 15), 25);
  auto c = makeRead("q", 1002, "25M", ref.substr(2, 25), 35);
  c->qualStore[4] = 7;
  TaggedRead t;
  auto tsrc = makeRead("t", 1010, "18M", alt.substr(10, 18), 32);
  // Assigns only the Read part, which leaves t's own strings and overrides in place.
  static_cast<Read&>(t) = tsrc->r;
  t.bi = std::string(18, '5');
  t.bd = std::string(18, '7');
  a->r.mpos = 1015;
  b->r.mpos = 1005;
  a->r.flag = 0x41;
  b->r.flag = 0x81;

  std::vector<ReadClip> clips;
  buildReadClips(1000, 1050, 0, {&a->r, &b->r, &c->r, &t}, clips, 0);
  ASSERT_EQ(clips.size(), 4u);
  linkOverlappingMates(clips);
  int linked = 0;
  for (auto& cl : clips) linked += cl.mate != nullptr;
  // One pair counts twice, since each end points at the other; c and t share no name and stay
  // unlinked.
  ASSERT_EQ(linked, 2);

  const std::vector<Allele> haps = {{ref.data() + 0, int32_t(ref.size()), 1},
                                    {alt.data() + 0, int32_t(alt.size()), 0}};
  auto hmm = PairHMM::makeIndelModel(45, 10);
  const size_t nHap = haps.size();
  std::vector<double> viaClips(clips.size() * nHap, 0.0);
  pairhmmReadChunk(*hmm, clips, haps, viaClips.data(), 0, unsigned(clips.size()), 0);

  std::vector<PairHMM::ReadInput> in;
  // Growing the outer vector moves the inner ones without moving their heap data, so clipQuals
  // pointers taken earlier stay valid.
  std::vector<std::vector<uint8_t>> bufs;
  for (auto& cl : clips) {
    PairHMM::ReadInput x;
    x.name = cl.read->name;
    x.bases = cl.read->getBases() + cl.qBegin;
    x.quals = cl.read->quals + cl.qBegin;
    x.length = cl.qEnd - cl.qBegin;
    x.mapQual = cl.read->mapq;
    if (cl.mate) {
      bufs.emplace_back(size_t(x.length));
      x.clipQuals = cl.getQuals(bufs.back().data());
    }
    // The tag strings cover the whole read, so they are shifted by qBegin like the bases.
    if (cl.read == &t) {
      x.insQuals = t.bi.c_str() + cl.qBegin;
      x.delQuals = t.bd.c_str() + cl.qBegin;
    }
    in.push_back(x);
  }
  std::vector<PairHMM::Haplotype> hv;
  for (auto& h : haps) hv.push_back({h.bases, h.length, h.extra});
  std::vector<double> viaSpan(viaClips.size(), 0.0);
  pairhmmReadChunk(*hmm, std::span<const PairHMM::ReadInput>(in), std::span<const PairHMM::Haplotype>(hv),
                   viaSpan.data(), 0, unsigned(in.size()), 0);
  EXPECT_EQ(0, std::memcmp(viaClips.data(), viaSpan.data(), viaSpan.size() * sizeof(double)));

  // The mate rule and the tags matter: dropping them changes some cell.
  in[0].clipQuals = nullptr;
  for (auto& x : in) x.insQuals = x.delQuals = nullptr;
  std::vector<double> plain(viaClips.size(), 0.0);
  pairhmmReadChunk(*hmm, std::span<const PairHMM::ReadInput>(in), std::span<const PairHMM::Haplotype>(hv),
                   plain.data(), 0, unsigned(in.size()), 0);
  EXPECT_NE(0, std::memcmp(viaClips.data(), plain.data(), plain.size() * sizeof(double)));

  // A chunk touches only its own rows.
  std::vector<double> part(viaClips.size(), -1.0);
  // With two haplotypes, rows 1 and 2 are cells 2 to 5; cells 0, 1, 6 and 7 must keep -1.0. The
  // output pointer is the start of the whole table, not of the chunk.
  pairhmmReadChunk(*hmm, clips, haps, part.data(), 1, 3, 0);
  for (size_t r = 0; r < clips.size(); ++r)
    for (size_t h = 0; h < nHap; ++h) {
      if (r >= 1 && r < 3) EXPECT_EQ(part[r * nHap + h], viaClips[r * nHap + h]);
      else EXPECT_EQ(part[r * nHap + h], -1.0);
    }
}

}  // namespace
