#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/hap_caller.h"
#include "algo/vcall/hap_ref_confidence.h"
#include "readdata/reads/clip_test_util.h"
#include "readdata/reads/read_clip.h"

namespace {

using cliptest::makeRead;
using cliptest::OwnedRead;

// A reference without short repeats, so that shifted alignments mismatch.
std::string randomBases(size_t n) {
  std::string s(n, 'A');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// Evidence arrays over [0, length) of one diploid sample.
struct Model {
  RefLikelihoodTable table;
  std::string ref;
  std::vector<double> lk;
  std::vector<uint32_t> depth;
  std::vector<int32_t> indel;
  RefModel m;
  std::vector<std::unique_ptr<OwnedRead>> owned;
  std::vector<ReadClip> clips;

  explicit Model(uint32_t length, uint32_t limit, int32_t ploidy = 2) : ref(randomBases(length)) {
    buildRefLikelihoodTable(table, ploidy);
    lk.assign(size_t(length) * size_t(ploidy + 1), 0.0);
    depth.assign(length, 0);
    indel.assign(length, 0);
    m.table = &table;
    m.ploidy = ploidy;
    m.origin = 0;
    m.length = length;
    m.reference = ref.data();
    m.limit = limit;
    m.likelihoods = lk.data();
    m.depths = depth.data();
    m.indelCounts = indel.data();
  }
  // A read at pos whose bases are the reference's along its CIGAR.
  void add(uint32_t pos, const char* cigar, uint8_t q = 30) {
    auto r = makeRead("r", pos, cigar, "", q);
    std::string& b = r->baseStore;
    b.clear();
    uint32_t x = pos;
    for (uint32_t w : r->cigarStore) {
      const uint32_t op = cigarOp(w), l = cigarLen(w);
      if (cigarConsumesQuery(op)) b += ref.substr(x, l);
      if (cigarConsumesRef(op)) x += l;
    }
    r->r.bases = b.data();
    ReadClip c;
    c.read = &r->r;
    c.qBegin = 0;
    c.qEnd = r->r.len;
    c.refBegin = r->r.pos;
    c.refEnd = r->r.end;
    clips.push_back(c);
    owned.push_back(std::move(r));
  }
  const double* at(uint32_t x) const { return lk.data() + size_t(x) * size_t(m.ploidy + 1); }
  std::vector<double> row(int32_t q, bool reversed) const {
    std::vector<double> r = table.row(q);
    if (reversed) std::reverse(r.begin(), r.end());
    return r;
  }
  std::vector<double> values(uint32_t x) const { return std::vector<double>(at(x), at(x) + m.ploidy + 1); }
};

TEST(HapRefModel, MismatchQualSuffixSums) {
  const char* R = "ACGTACGTAC";
  const uint8_t Q[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const char* F = "ACCTACGAAC";  // differs from R at 2 and 7
  struct Case {
    int64_t ra, re, fa, fl, n;
    std::vector<int32_t> want;
  } cases[] = {
      {0, 10, 0, 10, 10, {29, 29, 29, 17, 17, 17, 17, 17, 0, 0}},
      {0, 10, 0, 10, 4, {29, 29, 29, 17}},
      // The reference ends first: A = 6, later positions 0.
      {0, 10, 0, 6, 8, {12, 12, 12, 0, 0, 0, 0, 0}},
      // Read shifted by one against the reference.
      {1, 10, 0, 10, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The direct sum for comparison, from the definition.
    std::vector<int32_t> out(size_t(c.n), -7);
    mismatchQualSuffixSums(R, Q, c.ra, c.re, F, c.fa, c.fl, c.n, out.data());
    const int64_t A = std::min(c.re - c.ra, c.fl - c.fa);
    for (int64_t j = 0; j < c.n; ++j) {
      int32_t s = 0;
      for (int64_t m = j; m < A; ++m) s += R[c.ra + m] != F[c.fa + m] ? Q[c.ra + m] : 0;
      EXPECT_EQ(out[size_t(j)], j < A ? s : 0) << c.ra << " " << c.fl << " j=" << j;
    }
    if (c.ra == 0) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(HapRefModel, IndelInformativePositions) {
  const std::string ref = randomBases(100);
  std::vector<uint8_t> q(100, 30);
  std::vector<int32_t> out(40);
  // A matching read over 40 positions with 60 comparable bases: all but the
  // positions within 10 of the end are informative.
  indelInformativePositions(ref.data(), q.data(), 0, 60, ref.data(), 0, 60, 40, out.data());
  for (int j = 0; j < 40; ++j) EXPECT_GE(out[size_t(j)], 0) << j;
  std::fill(out.begin(), out.end(), 0);
  indelInformativePositions(ref.data(), q.data(), 0, 45, ref.data(), 0, 100, 40, out.data());
  for (int j = 0; j < 40; ++j) EXPECT_EQ(out[size_t(j)] >= 0, j < 35) << j;
  // Fewer than 11 comparable bases: nothing.
  std::fill(out.begin(), out.end(), 0);
  indelInformativePositions(ref.data(), q.data(), 0, 10, ref.data(), 0, 100, 5, out.data());
  for (int j = 0; j < 5; ++j) EXPECT_EQ(out[size_t(j)], -1);
  // A homopolymer: a shifted alignment does as well, so nothing.
  const std::string poly(60, 'A');
  indelInformativePositions(poly.data(), q.data(), 0, 60, poly.data(), 0, 60, 20, out.data());
  for (int j = 0; j < 20; ++j) EXPECT_EQ(out[size_t(j)], -1);
}

// The test from its definition: the suffix sums of the unshifted alignment
// against those of every shift.
std::vector<int32_t> informativeByDefinition(const char* R, const uint8_t* Q, int64_t r0, int64_t re, const char* F,
                                             int64_t f0, int64_t fl, int64_t n) {
  std::vector<int32_t> out(size_t(n), -1);
  const int64_t E = std::min(re - r0, fl - f0);
  if (E < 11) return out;
  const int64_t m = std::min(n, E - 10);
  mismatchQualSuffixSums(R, Q, r0, re, F, f0, fl, m, out.data());
  std::vector<int32_t> s(static_cast<size_t>(m), 0);
  for (int t = 1; t <= 10; ++t) {
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0) mismatchQualSuffixSums(R, Q, r0 + t, re, F, f0, fl, m, s.data());
      else mismatchQualSuffixSums(R, Q, r0, re, F, f0 + t, fl, m, s.data());
      for (int64_t j = 0; j < m; ++j)
        if (out[size_t(j)] >= s[size_t(j)]) out[size_t(j)] = -1;
    }
  }
  return out;
}

TEST(HapRefModel, IndelInformativeMatchesDefinition) {
  // Reads with sequencing errors and short repeats against a reference with
  // the same repeats, at many offsets and limits.
  uint32_t x = 99;
  auto next = [&x]() {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    std::string ref(120, 'A');
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = (next() % 4 == 0 && i > 0) ? ref[i - 1] : "ACGT"[next() % 4];
    std::string read = ref;
    std::vector<uint8_t> q(read.size());
    for (size_t i = 0; i < read.size(); ++i) {
      q[i] = uint8_t(next() % 41);
      if (next() % 25 == 0) read[i] = "ACGT"[next() % 4];
    }
    const int64_t r0 = next() % 30, re = 40 + next() % 80, f0 = next() % 30, fl = 40 + next() % 80;
    const int64_t n = next() % 60;
    std::vector<int32_t> got(size_t(n), 5);
    indelInformativePositions(read.data(), q.data(), r0, re, ref.data(), f0, fl, n, got.data());
    ASSERT_EQ(got, informativeByDefinition(read.data(), q.data(), r0, re, ref.data(), f0, fl, n))
        << "round " << round << " r0=" << r0 << " re=" << re << " f0=" << f0 << " fl=" << fl << " n=" << n;
  }
}

TEST(HapRefModel, MatchingReadAndLowQualities) {
  Model md(200, 200);
  md.add(50, "60M");
  md.add(120, "40M", 6);  // qualities up to 6 carry nothing
  md.m.addEvidence(0, 200, md.clips);
  EXPECT_EQ(md.values(60), md.row(30, false));
  EXPECT_EQ(md.depth[60], 1u);
  EXPECT_EQ(md.indel[60], 1);
  EXPECT_EQ(md.indel[105], 0);  // within 10 bases of the read end
  EXPECT_EQ(md.depth[130], 0u);
  EXPECT_EQ(md.values(130), std::vector<double>(3, 0.0));
  md.m.finalise(0, 200);
  // One informative read keeps its evidence; none makes the position
  // uninformative.
  EXPECT_EQ(md.values(60), md.row(30, false));
  EXPECT_EQ(md.values(105), std::vector<double>(3, 0.0));
  EXPECT_EQ(md.depth[105], 1u);
}

TEST(HapRefModel, DeletionAndItsFlanks) {
  Model md(200, 200);
  md.add(10, "20M3D30M", 25);
  md.m.addEvidence(0, 200, md.clips);
  for (uint32_t x = 30; x < 33; ++x) {
    EXPECT_EQ(md.values(x), md.row(30, true)) << x;
    EXPECT_EQ(md.depth[x], 1u) << x;
  }
  // The bases on both sides of the deletion count as mismatches.
  EXPECT_EQ(md.values(29), md.row(25, true));
  EXPECT_EQ(md.values(33), md.row(25, true));
  EXPECT_EQ(md.values(34), md.row(25, false));
  EXPECT_EQ(md.indel[29], 0);  // the last base before an indel is not counted
}

TEST(HapRefModel, IndelCapAndReferenceLimit) {
  Model md(200, 105);
  for (int i = 0; i < 50; ++i) md.add(50, "60M");
  md.m.addReads(50, 105, md.clips);
  const std::vector<double>& I = md.table.row(256);
  EXPECT_EQ(md.indel[60], 50);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(md.at(60)[k], I[size_t(k)] * 40) << k;
  EXPECT_EQ(md.depth[60], 50u);
  // Within 10 bases of the reference limit no read is informative.
  EXPECT_EQ(md.indel[94], 50);
  EXPECT_EQ(md.indel[95], 0);
  EXPECT_EQ(md.values(100), std::vector<double>(3, 0.0));
  EXPECT_EQ(md.depth[100], 50u);
}

TEST(HapRefModel, SoftClipsStandInForTheReference) {
  Model md(200, 200);
  md.add(40, "10S40M");  // bases of the clip placed on [30, 40)
  md.clips.back().refBegin = 30;
  md.m.addEvidence(0, 200, md.clips);
  EXPECT_EQ(md.depth[29], 0u);
  EXPECT_EQ(md.depth[30], 1u);
  EXPECT_EQ(md.depth[39], 1u);
}

}  // namespace
