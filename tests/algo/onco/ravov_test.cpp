// The pileup somatic caller's kernels: the wiggle continuity of joined
// shards, the likelihood models, mate resolution and candidate scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "algo/onco/somatic_stats.h"
#include "algo/onco/ravov.h"
#include "algo/onco/ravov_scoring.h"
#include "readdata/bam/merged_header.h"

namespace {

// Feeds a chain of shards to one tracker the way a writer would: ask `update` about the next
// shard, then store that shard's contig and end. The first contig and position must survive the
// four later updates, so they still read chr1 and 100 at the end.
TEST(WiggleTracker, HeaderNeededOnFirstContigChangeAndGap) {
  struct Step {
    const char* contig;
    int32_t first, next;  // the shard's first line and the position after its last
    bool header;
  };
  const Step steps[] = {
      {"chr1", 100, 200, true},   // the first shard with lines
      {"chr1", 200, 300, false},  // continues the one before
      {"chr1", 350, 400, true},   // a gap
      {"chr2", 400, 500, true},   // another contig at a position equal to the next one
      {"chr2", 500, 510, false},
  };
  WiggleTracker t;
  for (const Step& s : steps) {
    // `update` has to run before the two assignments below, because it judges the new shard
    // against the end of the previous one. For the third step it compares 350 with the stored 300
    // and asks for a header. Stored first, the shard would be compared with its own end, 400.
    EXPECT_EQ(t.update(s.contig, s.first), s.header) << s.contig << ":" << s.first;
    t.contig = s.contig;
    t.nextPos = s.next;
  }
  EXPECT_EQ(t.firstContig, "chr1");
  EXPECT_EQ(t.firstPos, 100u);
}


// ------------------------------------------------------------------ models

TEST(RAvovModels, QualityZeroBaseAddsNothing) {
  // Quality 0 means an error chance of 1, so a matching base would have likelihood 1 - 1 = 0 and a
  // logarithm of minus infinity. Both models must therefore leave the sums alone at this quality,
  // whatever the reference and the base.
  const ravov::VarAlleleDiploidModel plain(0.02);
  const ravov::VarAlleleDiploidModelWithCache cached(0.02);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b) {
      // The models add to the ten sums they are given, so each call needs arrays that start at
      // zero.
      double L1[10] = {}, L2[10] = {};
      plain.addBaseLikelihoods(r, b, 0, L1);
      cached.addBaseLikelihoods(r, b, 0, L2);
      for (int g = 0; g < 10; ++g) {
        EXPECT_NEAR(L1[g], 0.0, 1e-15) << r << b << g;
        EXPECT_NEAR(L2[g], 0.0, 1e-15) << r << b << g;
      }
    }
}

TEST(RAvovModels, OnlyHeterozygotesWithTheReferenceSeeTheFraction) {
  const ravov::VarAlleleDiploidModel a(0.1), b(0.4);
  for (int r = 0; r < 4; ++r)
    for (int base = 0; base < 4; ++base)
      for (int q : {3, 20, 41}) {
        double La[10] = {}, Lb[10] = {};
        a.addBaseLikelihoods(r, base, q, La);
        b.addBaseLikelihoods(r, base, q, Lb);
        for (int g = 0; g < 10; ++g) {
          const int a1 = ravov::baseIndex(ravov::kGenotypeAlleles[g][0]);
          const int a2 = ravov::baseIndex(ravov::kGenotypeAlleles[g][1]);
          // With reference A (r = 0) this picks AC, AG and AT, genotypes 1, 3 and 6. The other
          // seven must give the same value at fractions 0.1 and 0.4, since the fraction has no
          // part in them.
          const bool variable = a1 != a2 && (a1 == r || a2 == r);
          if (!variable) {
            EXPECT_DOUBLE_EQ(La[g], Lb[g]) << r << base << q << g;
          }
        }
      }
}

TEST(RAvovModels, CachedHalfModelEqualsPlainDiploid) {
  const ravov::VarAlleleDiploidModel plain(0.5);
  const ravov::VarAlleleDiploidModelWithCache cached(0.5);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b)
      for (int q = 0; q < 256; q += 7) {
        double L1[10] = {}, L2[10] = {};
        plain.addBaseLikelihoods(r, b, q, L1);
        cached.addBaseLikelihoods(r, b, q, L2);
        // The comparison is exact, so a cached value has to match the direct computation bit for
        // bit, not just closely.
        for (int g = 0; g < 10; ++g) EXPECT_EQ(L1[g], L2[g]);
      }
  // A base that matches one allele of a heterozygote at quality 30.
  double L[10] = {};
  plain.addBaseLikelihoods(0, 0, 30, L);
  // With reference A, genotype 1 is AC. Half the reads come from A and match with chance 0.999,
  // half from C and show an A by error with chance 0.001 / 3. The sum is about 0.49967, whose
  // logarithm is about -0.3013.
  EXPECT_NEAR(L[1], std::log10(0.5 * (1 - 1e-3) + 0.5 * 1e-3 / 3), 1e-12);
}

TEST(RAvovModels, TumorLodTermVanishesForOtherBasesAndNoFraction) {
  const auto& t = ravov::qualityTables();
  // (Quality 0 would give -inf on both sides.)
  for (int q : {5, 30, 60})
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) {
        if (k == r) continue;
        // Picks the highest base index that is neither r nor k: 3 for the pair 0 and 1, 2 for 3
        // and 0, and 1 for 3 and 2.
        const int other = 3 - ((r == 3 || k == 3) ? (r == 2 || k == 2 ? (r == 1 || k == 1 ? 3 : 2) : 1) : 0);
        if (other != r && other != k) {
          // A base that is neither allele can only be an error under both hypotheses, with the
          // same chance for each. The fraction cancels out, and the difference must be exactly
          // zero.
          EXPECT_EQ(ravov::baseLogLikelihood(r, k, other, q, 0.3) - t.refOnlyLogLik[r][k][other][q], 0.0);
        }
        // At fraction 0 the mixture is the reference alone, so the term vanishes for all four
        // bases, the alternate included. Rounding up to 1e-15 is accepted here.
        for (int b = 0; b < 4; ++b)
          EXPECT_NEAR(ravov::baseLogLikelihood(r, k, b, q, 0.0) - t.refOnlyLogLik[r][k][b][q], 0.0, 1e-15);
      }
}

// Pins the genotype order that the other tests index by number. For allele indices a <= b the
// position is b * (b + 1) / 2 + a, so CG (1 and 2) is 3 + 1 = 4.
TEST(RAvovModels, GenotypeTables) {
  const char* names[10] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};
  for (int g = 0; g < 10; ++g) EXPECT_EQ(std::string(ravov::kGenotypeAlleles[g], 2), names[g]);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(ravov::kGenotypeOfPair[a][b], ravov::kGenotypeOfPair[b][a]);
      const int g = ravov::kGenotypeOfPair[a][b];
      // The names put the lower base index first, so the pair is sorted before the comparison.
      // That lets both orders of a pair be checked against the same name.
      const std::string pair{ravov::kIndexBase[std::min(a, b)], ravov::kIndexBase[std::max(a, b)]};
      EXPECT_EQ(pair, names[g]);
    }
  // Index 4 lies one past the four bases and stands for anything else. Lower-case letters fall
  // there too, so a caller has to pass upper case to get a real base.
  EXPECT_EQ(ravov::baseIndex('a'), 4);
  EXPECT_EQ(ravov::baseIndex('N'), 4);
  EXPECT_DOUBLE_EQ(ravov::log10SumPair(-1.0, -1.0), -1.0 + std::log10(2.0));
}

// An even count averages the middle pair, for the values and again for the deviations: 1, 2, 10,
// 20 gives (2 + 10) / 2 = 6, then deviations 4, 4, 5, 14 give 4.5. An empty list yields -1 for
// both, a value no real distance can take.
TEST(RAvovModels, MedianAndMad) {
  struct Case {
    std::vector<uint64_t> v;
    double median, mad;
  };
  const Case cases[] = {
      {{}, -1, -1},
      {{7}, 7, 0},
      {{9, 1, 4}, 4, 3},            // deviations 3, 0, 5
      {{1, 2, 10, 20}, 6, 4.5},     // deviations 5, 4, 4, 14
      {{16777216, 16777217}, 16777216, 0.5},  // the middle sum in single precision
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> v = c.v;
    const auto [m, d] = medianAndMad(v);
    EXPECT_EQ(m, c.median);
    EXPECT_EQ(d, c.mad);
  }
}

// The result is the sum over the comma-separated AC values, so 2,3 gives 5. A text without AC and
// a null pointer both count as zero observations.
TEST(RAvovModels, ObservedInNormals) {
  EXPECT_EQ(observedInNormals("AC=2,3"), 5);
  EXPECT_EQ(observedInNormals("DP=7;AC=1,1,1;AF=0.1"), 3);
  EXPECT_EQ(observedInNormals("DP=7"), 0);
  EXPECT_EQ(observedInNormals(nullptr), 0);
}

// ------------------------------------------------------------------ scoring

// Reads and observations made up for one locus at position 100.
struct Pileup {
  // Observations point into `reads`, and each read points into `names`. A deque keeps its elements
  // in place when it grows at the end, where a vector would move them and leave those pointers
  // dangling. A copied Pileup would still point into the original.
  std::deque<Read> reads;
  std::deque<std::string> names;
  std::vector<RAvovObservation> tumor, normal;
  void add(bool isTumor, const std::string& name, int base, int qual, bool reverse = false, uint8_t mapq = 60,
           uint32_t start = 50) {
    names.push_back(name);
    Read& r = reads.emplace_back();
    r.name = names.back().data();
    r.mapq = mapq;
    // With the default start of 50 a read covers 50 to 150, which puts the locus at 100 in its
    // middle, far from both ends. Tests that want clustered alternates move the start close to
    // 100.
    r.pos = start;
    r.end = start + 100;
    r.flag = reverse ? 0x10 : 0;
    RAvovObservation o;
    o.read = &r;
    // `kCounted` is left unset, because mate resolution is what grants it. Mapping quality 0 drops
    // `kMapped`, and a base quality below 5 drops `kQual`.
    o.flags = (isTumor ? RAvovObservation::kTumor : 0) | (reverse ? RAvovObservation::kReverse : RAvovObservation::kForward) |
              RAvovObservation::kBase | RAvovObservation::kClean | (mapq ? RAvovObservation::kMapped : 0) |
              (qual >= 5 ? RAvovObservation::kQual : 0);
    o.base = uint8_t(base);
    o.qual = uint8_t(qual);
    o.err = std::pow(10.0, qual / -10.0);
    (isTumor ? tumor : normal).push_back(o);
  }
};

// Bundles the models, power tables and parameters that `scoreLocus` reads through `s`. Those are
// pointers to this object's own members, so a copy would go on using the original's. Changes a
// test makes to `param` are seen by the next call.
struct Scoring {
  RAvov::Param param;
  ravov::VarAlleleDiploidModelWithCache diploid{0.5};
  ravov::VarAlleleDiploidModelWithCache contamination{0.02};
  TumorPowerCalculator tumorPower;
  StrandPowerCalculator strandPower;
  NormalPowerCalculator normalPower, dbsnpNormalPower;
  RAvovScoring s;
  explicit Scoring(bool hasNormal = true) {
    // As the algorithm derives it from the single-precision option.
    param.effective_contamination = double(param.contamination_frac);
    tumorPower.build(64, 0.001, 0.02, 6.3, 0.3, true);
    strandPower.build(64, 0.001, 0.0, 2.0, 1.0);
    normalPower.build(64, 0.001, 2.2);
    dbsnpNormalPower.build(64, 0.001, 5.5);
    s.param = &param;
    s.hasNormal = hasNormal;
    s.diploid = &diploid;
    s.contamination = &contamination;
    s.tumorPower = &tumorPower;
    s.strandPower = &strandPower;
    s.normalPower = &normalPower;
    s.dbsnpNormalPower = &dbsnpNormalPower;
  }
  RAvovLocus site(char ref) const {
    RAvovLocus L;
    L.ref = ref;
    // `ref` must be an upper-case A, C, G or T, because `baseIndex` returns 4 for other letters
    // and the result is used as an index here.
    L.state[ravov::baseIndex(ref)] = RAvovLocus::kReference;
    return L;
  }
};

// The contamination LOD keeps the first int(n * 0.02) alternate reads.
TEST(RAvovScoring, ReadsToKeepFollowsTheFinalCount) {
  // The two depths sit on either side of the step: 49 * 0.02 = 0.98 keeps no alternate read, 50 *
  // 0.02 = 1 keeps one.
  for (int n : {49, 50}) {
    Scoring sc;
    Pileup pu;
    const int alts = 10;
    for (int i = 0; i < n; ++i) pu.add(true, "t" + std::to_string(i), i < alts ? 1 : 0, 30);
    for (int i = 0; i < 20; ++i) pu.add(false, "n" + std::to_string(i), 0, 30);
    RAvovCall call;
    scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
    // Integer arithmetic gives the expected count without rounding trouble: 98 / 100 = 0 and 100 /
    // 100 = 1.
    const int keep = n * 2 / 100;
    EXPECT_EQ(keep, n == 49 ? 0 : 1);
    double L[10] = {};
    // Rebuilds the expected sums with all n reads. Alternates beyond the kept ones enter as
    // reference bases instead of being left out, so at n = 50 one C and 49 A are added. The LOD is
    // then genotype AC (1) against AA (0).
    for (int i = 0; i < n; ++i) sc.contamination.addBaseLikelihoods(0, i < keep ? 1 : 0, 30, L);
    EXPECT_DOUBLE_EQ(call.cand[1].contaminant_lod, L[1] - L[0]) << n;
  }
}

TEST(RAvovScoring, TwoAlternatesMakeATriallelicSiteAndTheLaterWinsATie) {
  Scoring sc;
  Pileup pu;
  for (int i = 0; i < 20; ++i) pu.add(true, "r" + std::to_string(i), 0, 30, i % 2);
  // Strands alternate and the starts run from 40 to 73 in steps of 3, so the alternates show
  // neither a strand skew nor a shared position in the read. C and G get identical reads, which
  // makes their support equal.
  for (int i = 0; i < 12; ++i) pu.add(true, "c" + std::to_string(i), 1, 30, i % 2, 60, 40 + uint32_t(i) * 3);
  for (int i = 0; i < 12; ++i) pu.add(true, "g" + std::to_string(i), 2, 30, i % 2, 60, 40 + uint32_t(i) * 3);
  for (int i = 0; i < 20; ++i) pu.add(false, "n" + std::to_string(i), 0, 30);
  RAvovCall call;
  const int best = scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
  EXPECT_GE(best, 1);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(call.cand[k].failures & 0x800) << k;
  // An exact tie goes to the later base.
  RAvovCall tie = call;
  // Clearing the marks leaves the LOD and the state to decide. Base 3 has the same LOD of 10 and
  // comes last, but its low-LOD state rules it out, so the tie between 1 and 2 goes to 2. Raising
  // base 1 to 10.5 breaks the tie.
  for (RAvovCandidate& a : tie.cand) a.failures = 0;
  tie.cand[1].init_t_lod = tie.cand[2].init_t_lod = tie.cand[3].init_t_lod = 10;
  tie.cand[3].state = RAvovLocus::kLowLod;
  EXPECT_EQ(chooseCandidate(tie, 0, sc.param), 2);
  tie.cand[1].init_t_lod = 10.5;
  EXPECT_EQ(chooseCandidate(tie, 0, sc.param), 1);
  // One more C read: C has the higher LOD.
  Pileup p2;
  for (int i = 0; i < 20; ++i) p2.add(true, "r" + std::to_string(i), 0, 30, i % 2);
  for (int i = 0; i < 13; ++i) p2.add(true, "c" + std::to_string(i), 1, 30, i % 2, 60, 40 + uint32_t(i) * 3);
  for (int i = 0; i < 12; ++i) p2.add(true, "g" + std::to_string(i), 2, 30, i % 2, 60, 40 + uint32_t(i) * 3);
  for (int i = 0; i < 20; ++i) p2.add(false, "n" + std::to_string(i), 0, 30);
  EXPECT_EQ(scoreLocus(sc.s, 100, sc.site('A'), p2.tumor, p2.normal, call), 1);
  // No candidate choice, so no triallelic mark, with every allele written.
  sc.param.out_all_allele = true;
  // `call` still holds results from the earlier scorings, and the first of them set 0x800 on all
  // four candidates. The check below thus also needs `scoreLocus` to start its marks afresh. The
  // return value here is a marker, not a base index.
  EXPECT_EQ(scoreLocus(sc.s, 100, sc.site('A'), p2.tumor, p2.normal, call), kRAvovAllAlleles);
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(call.cand[k].failures & 0x800);
}

TEST(RAvovScoring, NormalGenotypeNearTiesGoToTheLaterOne) {
  // Index 4 lies 1e-8 below the maximum at index 2 and still wins, because a later genotype
  // replaces an earlier one on a near tie. Lowered to -1.1 it is 0.1 away and loses. Ten equal
  // values end at the last index, 9.
  double L[10] = {-5, -1, -1 + 5e-9, -3, -1 - 5e-9, -9, -9, -9, -9, -9};
  EXPECT_EQ(bestGenotype(L), 4);
  L[4] = -1.1;
  EXPECT_EQ(bestGenotype(L), 2);
  double flat[10] = {};
  EXPECT_EQ(bestGenotype(flat), 9);
}

TEST(RAvovScoring, StrandCountsTakeBothMatesOtherCountsOne) {
  Scoring sc;
  Pileup pu;
  for (int i = 0; i < 20; ++i) pu.add(true, "r" + std::to_string(i), 0, 30, i % 2);
  // Eight alternate pairs whose mates overlap the locus on both strands.
  for (int i = 0; i < 8; ++i) {
    pu.add(true, "p" + std::to_string(i), 1, 30, false, 60, 40 + uint32_t(i) * 3);
    // 0x41 marks a paired read that is first of its pair and 0x81 one that is second. Together
    // with the shared name they make the two reads mates. The bits are added with |= so that the
    // reverse bit set by `add` stays.
    pu.reads.back().flag |= 0x41;
    pu.add(true, "p" + std::to_string(i), 1, 30, true, 60, 60 + uint32_t(i) * 3);
    pu.reads.back().flag |= 0x81;
  }
  for (int i = 0; i < 20; ++i) pu.add(false, "n" + std::to_string(i), 0, 30);
  RAvovCall call;
  scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
  const RAvovCandidate& c = call.cand[1];
  // The 16 alternate reads are 8 fragments, so the allele count is 8. The strand table takes both
  // mates and holds 8 on each strand. The 20 reference reads have no mates, so both ways of
  // counting give 20.
  EXPECT_EQ(c.t_alt_count, 8);
  EXPECT_EQ(c.t_ref_count, 20);
  EXPECT_EQ(c.strand_bias_counts[0] + c.strand_bias_counts[1], 20);
  EXPECT_EQ(c.strand_bias_counts[2], 8);
  EXPECT_EQ(c.strand_bias_counts[3], 8);
}

TEST(RAvovScoring, NoAlternateReadPositionsMeansNoClusteringTest) {
  Scoring sc;
  // G has no read here and thus a fraction of 0, which a floor of 0 does not exclude.
  sc.param.min_tumor_allele_frac = 0;
  sc.param.out_all_locus = true;
  Pileup pu;
  for (int i = 0; i < 20; ++i) pu.add(true, "r" + std::to_string(i), 0, 30, i % 2);
  for (int i = 0; i < 10; ++i) pu.add(false, "n" + std::to_string(i), 0, 30);
  RAvovCall call;
  scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
  const RAvovCandidate& c = call.cand[2];
  // -1 is what the median gives for an empty list. It must not be taken for a very short distance
  // to the read end, which would set the clustering mark 0x40.
  EXPECT_EQ(c.tumor_alt_fpir_median, -1);
  EXPECT_EQ(c.tumor_alt_rpir_mad, -1);
  EXPECT_FALSE(c.failures & 0x40);
  // Alternate reads all starting at the locus are clustered.
  Pileup p2;
  for (int i = 0; i < 20; ++i) p2.add(true, "r" + std::to_string(i), 0, 30, i % 2);
  for (int i = 0; i < 10; ++i) p2.add(true, "a" + std::to_string(i), 2, 30, i % 2, 60, 98);
  for (int i = 0; i < 10; ++i) p2.add(false, "n" + std::to_string(i), 0, 30);
  scoreLocus(sc.s, 100, sc.site('A'), p2.tumor, p2.normal, call);
  // Every alternate read starts at 98, so its distance to the locus is 100 - 98 = 2, and so is the
  // median.
  EXPECT_EQ(call.cand[2].tumor_alt_fpir_median, 2);
  EXPECT_TRUE(call.cand[2].failures & 0x40);
}

TEST(RAvovScoring, PanelModeJudgesOnlyTheTumorLod) {
  Scoring sc(false);
  sc.param.detect_pon = true;
  Pileup pu;
  for (int i = 0; i < 20; ++i) pu.add(true, "r" + std::to_string(i), 0, 30, false);
  // Forward-only alternates at low mapping quality: a strand artifact and a
  // poor mapping region outside panel mode.
  for (int i = 0; i < 10; ++i) pu.add(true, "a" + std::to_string(i), 3, 30, false, 10, 98);
  RAvovCall call;
  const int best = scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
  ASSERT_EQ(best, 3);
  EXPECT_EQ(call.cand[3].failures, 0u);
  // The same reads are scored again with panel mode off, so the marks that appear come from the
  // mode alone. 0x40 is the clustering mark: all ten alternates start two bases before the locus.
  sc.param.detect_pon = false;
  scoreLocus(sc.s, 100, sc.site('A'), pu.tumor, pu.normal, call);
  EXPECT_TRUE(call.cand[3].failures & 0x200);
  EXPECT_TRUE(call.cand[3].failures & 0x40);
}

// ------------------------------------------------------------------ mates

TEST(RAvovMates, DedupeOverlappingMates) {
  struct Case {
    const char* what;
    bool pon;
    int base1, qual1, base2, qual2;  // base -1: a deletion
    bool counted1, counted2;
  };
  const Case cases[] = {
      {"agree, second better", false, 1, 20, 1, 30, false, true},
      {"agree, tie keeps first", false, 1, 30, 1, 30, true, false},
      {"disagree outside panel mode", false, 0, 30, 1, 30, false, false},
      {"disagree, later non-reference wins", true, 0, 30, 1, 30, false, true},
      {"disagree, later reference loses", true, 1, 30, 0, 30, true, false},
      {"deletion against base", false, -1, 60, 1, 30, false, false},
      {"two deletions", false, -1, 60, -1, 60, true, false},
  };
  for (const Case& c : cases) {
    Pileup pu;
    // A deletion's -1 would turn into 255 as an unsigned byte, so base 0 is stored instead. What
    // makes the observation a deletion is the `kBase` flag cleared below, not its base value.
    pu.add(true, "x", std::max(c.base1, 0), c.qual1);
    pu.add(true, "x", std::max(c.base2, 0), c.qual2);
    pu.reads[0].flag |= 0x41;
    pu.reads[1].flag |= 0x81;
    if (c.base1 < 0) pu.tumor[0].flags &= ~RAvovObservation::kBase;
    if (c.base2 < 0) pu.tumor[1].flags &= ~RAvovObservation::kBase;
    // The 0 is the reference base index, which panel mode needs to settle a disagreement in favour
    // of the alternate. Mates that agree are settled by quality, and the first is kept on a tie.
    dedupeOverlappingMates(pu.tumor, 0, c.pon);
    EXPECT_EQ(pu.tumor[0].has(RAvovObservation::kCounted), c.counted1) << c.what;
    EXPECT_EQ(pu.tumor[1].has(RAvovObservation::kCounted), c.counted2) << c.what;
  }
  // A third read of a name leaves the fragment's ends unknown: no two of
  // them are taken for mates, and all three count.
  Pileup pu;
  pu.add(true, "x", 0, 30);
  pu.add(true, "x", 1, 30);
  pu.add(true, "x", 2, 30);
  pu.reads[0].flag |= 0x41;
  pu.reads[1].flag |= 0x81;
  pu.reads[2].flag |= 0x81;
  dedupeOverlappingMates(pu.tumor, 0, false);
  // The bases all differ, so any two reads taken for mates would disagree and lose their count.
  // All three being counted shows that no pair was formed.
  for (const RAvovObservation& o : pu.tumor) EXPECT_TRUE(o.has(RAvovObservation::kCounted));
  // Namesakes of two samples are two fragments: a tumor and a normal read
  // are never one pair, however the observations are listed.
  Pileup two;
  ReadGroup tumor, normal;
  two.add(true, "y", 0, 30);
  two.add(true, "y", 1, 30);
  two.reads[0].flag |= 0x41;
  two.reads[1].flag |= 0x81;
  // Both reads sit in the same list and carry mate flags, so the read group is what keeps them
  // apart. Their bases disagree, and as a pair neither would count.
  two.reads[0].readGroup = &tumor;
  two.reads[1].readGroup = &normal;
  dedupeOverlappingMates(two.tumor, 0, false);
  for (const RAvovObservation& o : two.tumor) EXPECT_TRUE(o.has(RAvovObservation::kCounted));
}

TEST(RAvovMates, NoisyReads) {
  // Reference 0..99 all "A"; a read at 10 of 20 bases.
  const std::string ref(100, 'A');
  struct Case {
    const char* what;
    std::vector<uint32_t> cigar;  // BAM words
    int mismatches;               // bases made "C", at quality 30 (the last at 11)
    bool noisy;
  };
  // A BAM cigar word holds the length above the low four bits and the operation in them. Code 0 is
  // an aligned stretch and 4 a soft clip, so op(6, 4) is 6 * 16 + 4 = 100.
  auto op = [](uint32_t n, uint32_t code) { return n << 4 | code; };
  const Case cases[] = {
      {"clean", {op(20, 0)}, 0, false},
      {"clip share at the limit", {op(6, 4), op(14, 0)}, 0, true},  // 6 of 20 = 0.3
      {"clip share below", {op(5, 4), op(15, 0)}, 0, false},
      {"mismatch sum 100", {op(20, 0)}, 4, false},  // 3 x 30 + 10
      {"mismatch sum 101", {op(20, 0)}, 5, true},   // 3 x 30 + 11
  };
  for (const Case& c : cases) {
    std::string bases(20, 'A');
    std::vector<uint8_t> quals(20, 30);
    // Any nonzero value changes the same four bases, 0 to 2 and 19. The number just selects the
    // last quality: 90 + 10 = 100 is still accepted, 90 + 11 = 101 is noisy.
    if (c.mismatches) {
      for (int i = 0; i < 3; ++i) bases[size_t(i)] = 'C';
      bases[19] = 'C';
      quals[19] = uint8_t(c.mismatches == 4 ? 10 : 11);
    }
    std::vector<uint32_t> cigar = c.cigar;
    // The read borrows the name, bases, qualities and cigar from these locals, so they have to
    // outlive the call to `isNoisyRead`.
    Read r;
    std::string name = "r";
    r.name = name.data();
    r.bases = bases.data();
    r.quals = quals.data();
    r.len = 20;
    r.cigar = cigar.data();
    r.cigarCount = int32_t(cigar.size());
    r.pos = 10;
    uint32_t refLen = 0;
    // Clipped bases take up no reference, so only the aligned stretch moves the end: 6 clipped and
    // 14 aligned bases from 10 end at 24, not 30.
    for (uint32_t w : cigar)
      if ((w & 0xf) == 0) refLen += w >> 4;
    r.end = r.pos + refLen;
    // The two limits behave differently at equality: a clip share of 0.3 is already noisy, a
    // mismatch sum of 100 is not. 0.3f is slightly above 0.3, so 6 of 20 reaches it only when the
    // share is worked out in single precision.
    EXPECT_EQ(isNoisyRead(r, ref.data(), 0, 100, 0.3f, 100), c.noisy) << c.what;
  }
}

}  // namespace
