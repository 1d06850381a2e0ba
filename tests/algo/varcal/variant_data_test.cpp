// The rules of the recalibration data layer and of the tranches that decide
// what VarCal writes: variant classes, input filters, INFO values, resource
// flags, priors, the MQ cap, normalisation, tranche cut-offs and the
// tranches file, and the recal record text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/varcal/recal_file.h"
#include "algo/varcal/tranche.h"
#include "algo/varcal/variant_data.h"
#include "base/lcg_random.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Owns the text it parses. The string is a member declared ahead of the line, so the buffer handed
// to parse() stays put while the line is in use and is destroyed after it.
struct ParsedLine {
  std::string text;
  VCFLine line;
  // The string is moved into the member first and parse() gets the member's writable buffer, not
  // the argument's. A bad line is recorded as a failure, but the test carries on with it.
  explicit ParsedLine(std::string t) : text(std::move(t)) { EXPECT_EQ(line.parse(text.data()), 0); }
};

// The process id keeps test processes running at the same time from writing over each other's
// files. Within one process the caller must pick a distinct name and remove the file itself.
std::string tempPath(const char* name) {
  return std::string(::testing::TempDir()) + "/varcal_" + std::to_string(getpid()) + "_" + name;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it. Old content is truncated, so a path can be reused from case to case.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The size check must come first: with a longer tail the unsigned subtraction would wrap around
// and compare() would throw.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The class bits of all ALT alleles are OR-ed together: for REF A, "G,AT" gives 1 | 2 = 3. The
// count covers every comma-separated entry, even one that adds no bit, such as an ALT equal to
// REF, or an empty one: ",G" counts 2.
TEST(VarCalData, VariantTypeBits) {
  struct Case {
    const char *ref, *alt;
    int bits;
    int count;
  } cases[] = {
      {"A", "G", 1, 1},    {"A", ".", 1, 1},  {"A", "*", 1, 1},       {"AT", "GC", 4, 1},
      {"A", "AT", 2, 1},   {"AT", "A", 2, 1}, {"A", "A", 0, 1},       {"A", "G,AT", 3, 2},
      {"AC", "AC,A", 2, 2}, {"A", "G,C,T", 1, 3}, {"A", ",G", 1, 2},  {"A", "<DEL>", 2, 1},
  };
  for (const Case& c : cases) {
    int16_t count = 0;
    EXPECT_EQ(variantTypeBits(c.ref, c.alt, &count), c.bits) << c.ref << " " << c.alt;
    EXPECT_EQ(count, c.count) << c.ref << " " << c.alt;
  }
}

// A record passes only if each of its filter names is in the ignored set, so "LowQual;q10" fails
// when just LowQual is ignored. Ignored names are matched by case, while "pass" is taken like
// "PASS". An empty column, "." and an empty name after a trailing semicolon do not reject the
// record.
TEST(VarCalData, InputFilters) {
  const std::set<std::string> none, lowQual{"LowQual"}, both{"LowQual", "q10"};
  struct Case {
    const char* filter;
    const std::set<std::string>* ignored;
    bool pass;
  } cases[] = {
      {"PASS", &none, true},           {"pass", &none, true},          {".", &none, true},
      {"", &none, true},               {"LowQual", &none, false},      {"LowQual", &lowQual, true},
      {"LowQual;q10", &lowQual, false}, {"LowQual;q10", &both, true},  {"lowqual", &lowQual, false},
      {"PASS;", &none, true},
  };
  for (const Case& c : cases) EXPECT_EQ(passesFilters(c.filter, *c.ignored), c.pass) << c.filter;
}

TEST(VarCalData, FillDatumReadsInfoValues) {
  const ContigMap contigs{{"chr1", 0}, {"chr2", 1}};
  const std::vector<std::string> names{"QD", "MQ", "FS", "SOR", "DB"};
  // One line packs several odd inputs: a QUAL with trailing letters, of which the leading 45.5 is
  // used, a value that is not a number, a repeated key, a flag without a value, and no SOR at all.
  ParsedLine p("chr2\t100\t.\tC\tT\t45.5x\tPASS\tQD=nan;MQ=abc;FS=3.5;FS=7.25;DB;X=1");
  VariantDatum d;
  // The caller fills in typeBits and altCount before fillDatum; this test checks the biallelic and
  // transition flags only on data prepared that way.
  d.typeBits = int16_t(variantTypeBits("C", "T", &d.altCount));
  ASSERT_TRUE(fillDatum(p.line, d, names, contigs, {}));
  EXPECT_EQ(d.contigIndex, 1);
  // POS is 1-based in VCF and the datum's position is 0-based, so 100 becomes 99.
  EXPECT_EQ(d.position, 99);
  EXPECT_EQ(d.refLength, 1);
  EXPECT_DOUBLE_EQ(d.qual, 45.5);
  EXPECT_TRUE(d.biallelicSnp);
  EXPECT_TRUE(d.transition);
  // "nan" is there but no finite number: marked +infinity for the run to
  // count before it treats the value as missing; so are all such values.
  EXPECT_EQ(d.annotations[0], HUGE_VAL);
  // The sign is lost on purpose of the marker: "-inf" and "-1e400" also become +infinity, so one
  // comparison finds them all. "1e400" belongs here because it overflows a double.
  for (const char* odd : {"inf", "-inf", "1e400", "-1e400", "NaN"}) {
    ParsedLine q(std::string("chr2\t100\t.\tC\tT\t1\tPASS\tQD=") + odd);
    VariantDatum e;
    fillDatum(q.line, e, names, contigs, {});
    EXPECT_EQ(e.annotations[0], HUGE_VAL) << odd;
  }
  EXPECT_EQ(d.annotations[1], 0.0);           // not a number: 0
  EXPECT_EQ(d.annotations[2], 7.25);          // the last of a repeated key
  EXPECT_TRUE(std::isnan(d.annotations[3]));  // absent
  EXPECT_TRUE(std::isnan(d.annotations[4]));  // a flag has no value

  // ALT "." still counts as a biallelic SNP but is no transition. A record rejected for its FILTER
  // has its flags filled in all the same. Bases are compared within one case: a to g is a
  // transition, A to g is not.
  struct Case {
    const char* line;
    bool kept, biallelic, transition;
  } cases[] = {
      {"chrX\t5\t.\tA\t.\t.\t.\tQD=1", true, true, false},
      {"chr1\t5\t.\tA\tG,T\t.\t.\tQD=1", true, false, false},
      {"chr1\t5\t.\tA\tC\t.\tLowQual\tQD=1", false, true, false},
      {"chr1\t5\t.\ta\tg\t.\t.\tQD=1", true, true, true},
      {"chr1\t5\t.\tA\tg\t.\t.\tQD=1", true, true, false},
  };
  for (const Case& c : cases) {
    ParsedLine q(c.line);
    VariantDatum e;
    e.typeBits = int16_t(variantTypeBits(q.line.column(VCFLine::kRef), q.line.column(VCFLine::kAlt), &e.altCount));
    EXPECT_EQ(fillDatum(q.line, e, names, contigs, {}), c.kept) << c.line;
    EXPECT_EQ(e.biallelicSnp, c.biallelic) << c.line;
    EXPECT_EQ(e.transition, c.transition) << c.line;
  }
  // A contig that is not in the map gives index -1 instead of an error, and an INFO of "." leaves
  // the annotation NaN, which differs from the 0 given to unreadable text.
  ParsedLine x("chrX\t5\t.\tA\tG\t.\t.\t.");
  VariantDatum e;
  fillDatum(x.line, e, names, contigs, {});
  EXPECT_EQ(e.contigIndex, -1);
  EXPECT_TRUE(std::isnan(e.annotations[0]));
}

TEST(VarCalData, ResourceRecords) {
  TrainingResource truth;
  // Training and truth are set together, so a single expected value per case can check both flags
  // and the prior.
  truth.training = truth.truth = true;
  truth.prior = 12;
  TrainingResource bad;
  bad.bad = true;
  struct Case {
    const char* line;
    const TrainingResource* r;
    bool flags, badFlag;
  } cases[] = {
      {"chr1\t5\t.\tA\tG\t.\tPASS\t.", &truth, true, false},
      {"chr1\t5\t.\tA\tG\t.\t.\t.", &truth, true, false},
      {"chr1\t5\t.\tA\t.\t.\tPASS\t.", &truth, false, false},     // ALT "."
      {"chr1\t5\t.\tA\tG\t.\tLowQual\t.", &truth, false, false},  // failing FILTER
      {"chr1\t5\t.\tA\tAT\t.\tPASS\t.", &truth, false, false},    // other INDEL-ness
      {"chr1\t5\t.\tA\tA\t.\tPASS\t.", &truth, false, false},     // no variant allele
      {"chr1\t5\t.\tA\t.\t.\tPASS\t.", &bad, false, true},        // bad in every case
      {"chr1\t5\t.\tA\tAT\t.\tq\t.", &bad, false, true},
  };
  for (const Case& c : cases) {
    ParsedLine p(c.line);
    // A fresh datum per case starts at the default prior of 2, which is what must remain when the
    // resource does not apply. Its typeBits are left at their default, and the insertion record
    // does not match that.
    VariantDatum d;
    applyResource(*c.r, p.line, d);
    EXPECT_EQ(d.training, c.flags) << c.line;
    EXPECT_EQ(d.truth, c.flags) << c.line;
    EXPECT_EQ(d.prior, c.flags ? 12.0 : 2.0) << c.line;
    EXPECT_EQ(d.bad, c.badFlag) << c.line;
  }
  // The prior only rises.
  ParsedLine p("chr1\t5\t.\tA\tG\t.\tPASS\t.");
  TrainingResource low;
  low.known = true;
  // A prior of 1 lies below the default of 2, so it is ignored, yet the known flag is still set:
  // flags and prior are applied independently.
  low.prior = 1;
  VariantDatum d;
  applyResource(low, p.line, d);
  EXPECT_TRUE(d.known);
  EXPECT_EQ(d.prior, 2.0);
}

// The prior is Phred-scaled: p = 1 - 10^(-Q/10), and the result is log10(p / (1 - p)). For Q = 2,
// p is 0.36904 and the odds are 0.58489, which gives -0.2329. At Q = 10 * log10(2), p is one half
// and the log odds vanish.
TEST(VarCalData, PriorLogOdds) {
  EXPECT_NEAR(priorLogOdds(2.0), -0.23292, 5e-6);
  EXPECT_NEAR(priorLogOdds(12.0), 1.171696, 5e-6);
  EXPECT_NEAR(priorLogOdds(10.0 * std::log10(2.0)), 0.0, 1e-12);
}

TEST(VarCalData, MqCapAndJitter) {
  // The lower-case "mq" shows that the annotation is recognised whatever its case.
  const std::vector<std::string> names{"FS", "mq"};
  std::vector<VariantDatum> data(4);
  // Each row is {FS, MQ}. The FS values 0 and 0.005 get jitter while 0.5 is left as it is. The MQ
  // values lie at the cap, above it and halfway below it, and the last row is missing both.
  const double values[4][2] = {{0.0, 60.0}, {0.5, 70.0}, {0.005, 30.0}, {NAN, NAN}};
  for (int i = 0; i < 4; ++i) data[size_t(i)].annotations.assign(values[i], values[i] + 2);
  // Both generators start from the same seed, so the mirror can replay the draws and the results
  // can be compared exactly. That works only if the mirror draws in the same order as adjustData.
  LcgRandom rng(7), mirror(7);
  testing::internal::CaptureStderr();
  // The return value is the largest raw MQ, 70, although that value is over the cap and is itself
  // turned into NaN.
  const double largest = adjustData(data, names, 60.0, rng);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(largest, 70.0);
  EXPECT_EQ(err, "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n");
  // Draw order: FS jitter of datum 0, then its MQ at the cap, then FS of datum 2.
  const double fs0 = 0.01 * mirror.nextGaussian();
  // The denominator is spelled (60 + 0.01 - 60) and not 0.01, because the two differ by rounding
  // and the result is compared bit for bit below.
  const double mq0 = std::log((60 + 0.01) / (60 + 0.01 - 60)) + 0.05 * mirror.nextGaussian();
  const double fs2 = 0.005 + 0.01 * mirror.nextGaussian();
  EXPECT_EQ(data[0].annotations[0], fs0);
  EXPECT_NEAR(std::log(60.01 / 0.01), 8.69968, 5e-6);
  EXPECT_EQ(data[0].annotations[1], mq0);
  EXPECT_EQ(data[1].annotations[0], 0.5);
  EXPECT_TRUE(std::isnan(data[1].annotations[1]));
  EXPECT_EQ(data[2].annotations[0], fs2);
  // MQ 30 with a cap of 60 gives log(30.01 / 30.01) = 0, and no jitter is added below the cap.
  EXPECT_NEAR(data[2].annotations[1], 0.0, 1e-12);
  // Equal states show that exactly the three replayed draws were made: values over the cap and
  // missing values consume none. An extra draw would shift every random number that follows.
  EXPECT_EQ(rng.state(), mirror.state());
}

namespace {

// The first `training` rows form the training set. The missing flags are derived from the NaNs
// here because normalisation expects them to be set already.
std::vector<VariantDatum> normalisationData(const std::vector<std::vector<double>>& rows, size_t training) {
  std::vector<VariantDatum> data(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    data[i].annotations = rows[i];
    data[i].training = i < training;
    data[i].missing.resize(rows[i].size());
    for (size_t j = 0; j < rows[i].size(); ++j) data[i].missing[j] = std::isnan(rows[i][j]);
  }
  return data;
}

}  // namespace

// Only the two training rows decide. In the first case A is 1 and 1 there, so it is constant even
// though the third row holds 2; in the last case A varies but B is 5 and 5.
TEST(VarCalData, NormalisationErrors) {
  struct Case {
    std::vector<std::vector<double>> rows;
    const char* message;
  } cases[] = {
      {{{1, 5}, {1, 6}, {2, 7}}, "Training data is constant for annotation A for var_tpe snp. Please remove A from annotations"},
      {{{NAN, 5}, {NAN, 6}, {2, 7}}, "There is no training data for annotation A for var_type snp. Please remove A from annotations"},
      {{{1, 5}, {2, 5}, {2, 7}}, "Training data is constant for annotation B for var_tpe snp"},
  };
  for (const Case& c : cases) {
    // Data and names are rebuilt for each case, since normalizeData changes both in place.
    auto data = normalisationData(c.rows, 2);
    std::vector<std::string> names{"A", "B"};
    std::vector<double> means, devs;
    LcgRandom rng(1);
    try {
      normalizeData(data, names, means, devs, 10.0, 0, "snp", rng);
      // Reached only if nothing was thrown; without it a silent return would pass.
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(VarCalData, NormalisationAndReorder) {
  // Keys -|training mean - normalised mean of the others|: B -2, A -1,
  // D 0; C has no value outside training (NaN key) and goes last.
  const double n = NAN;
  auto data = normalisationData({{1, -1, 1, -1}, {3, 1, 3, 1}, {5, 2, n, 0}, {n, 2, n, 0}}, 2);
  std::vector<std::string> names{"A", "B", "C", "D"};
  std::vector<double> means, devs;
  LcgRandom rng(3), mirror(3);
  normalizeData(data, names, means, devs, 1.5, 0, "SNP", rng);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "D", "C"}));
  // Means follow the new order B, A, D, C and come from the first two rows alone: A is (1 + 3) / 2
  // = 2, untouched by the 5 in the third row.
  EXPECT_EQ(means, (std::vector<double>{0, 2, 0, 2}));
  // The divisor is the number of training values: A deviates by -1 and +1, and sqrt(2 / 2) = 1.
  EXPECT_EQ(devs, (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(data[2].annotations[1], 3.0);  // A: (5 - 2) / 1
  EXPECT_TRUE(data[2].outlier);            // 3 > 1.5
  EXPECT_FALSE(data[0].outlier);
  // Missing values are drawn annotation by annotation, data in order (old
  // order A: datum 3; C: data 2, 3), and keep their flags.
  const double a3 = 0.1 * mirror.nextGaussian();
  const double c2 = 0.1 * mirror.nextGaussian();
  const double c3 = 0.1 * mirror.nextGaussian();
  EXPECT_EQ(data[3].annotations[1], a3);
  EXPECT_EQ(data[2].annotations[3], c2);
  EXPECT_EQ(data[3].annotations[3], c3);
  // The missing flags move together with their columns: A is now at index 1 and C at index 3.
  EXPECT_TRUE(data[3].missing[1]);
  EXPECT_TRUE(data[2].missing[3]);
  EXPECT_FALSE(data[2].missing[2]);
  // Means and deviations are already in the new order, so denormalize restores the raw values but
  // not the old columns: the row {3, 1, 3, 1} comes back as B, A, D, C = {1, 3, 1, 3}.
  std::vector<VariantDatum*> ptrs{&data[1]};
  denormalize(ptrs, means, devs);
  EXPECT_EQ(data[1].annotations, (std::vector<double>{1, 3, 1, 3}));
}

namespace {

std::vector<VariantDatum> trancheData() {
  // VQSLOD i for i = 0..9; truth at 1, 3, 5, 7, 9; known at 0..4.
  std::vector<VariantDatum> data(10);
  for (int i = 0; i < 10; ++i) {
    VariantDatum& d = data[size_t(i)];
    d.lod = double(9 - i);  // unsorted input
    d.truth = (9 - i) % 2 == 1;
    d.known = (9 - i) < 5;
    // The datum with score 2 is no biallelic SNP, so it must count among the known sites yet stay
    // out of their Ti/Tv ratio.
    d.biallelicSnp = (9 - i) != 2;
    d.transition = (9 - i) % 3 == 0;
  }
  return data;
}

}  // namespace

TEST(VarCalTranches, Compute) {
  auto data = trancheData();
  std::vector<VariantDatum*> ptrs;
  for (auto& d : data) ptrs.push_back(&d);
  // Targets are given unsorted and with a duplicate: the result is in ascending order and keeps
  // both 60% tranches.
  auto t = computeTranches(ptrs, {100, 60, 90, 60}, 1);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].targetTruthSensitivity, 60);
  // 60%: threshold 0.4; running value reaches 0.4 at sorted index 4 (two of
  // five truths below) -> cut-off 4.
  EXPECT_EQ(t[0].minVQSLod, 4);
  EXPECT_EQ(t[0].callsAtTruthSites, 3);
  EXPECT_EQ(t[0].accessibleTruthSites, 5);
  EXPECT_EQ(t[0].numKnown, 1);  // lod 4
  EXPECT_EQ(t[0].numNovel, 5);
  // One truth site of five lies below index 2, and 0.2 is the first running value to reach 0.1.
  // Four of five truths then pass, so the share reached can be less than the target.
  EXPECT_EQ(t[2].minVQSLod, 2);  // 90%: threshold 0.1 -> index 2
  EXPECT_EQ(t[3].minVQSLod, 0);  // 100%: every datum passes
  EXPECT_EQ(t[3].numKnown + t[3].numNovel, 10);
  EXPECT_EQ(t[3].callsAtTruthSites, 5);
  // Known: lods 0..4, biallelic except 2; transitions 0 and 3 -> 2 / 2.
  EXPECT_EQ(t[3].knownTiTv, 1.0);
  // Novel: lods 5..9, transitions 6 and 9 -> 2 / 3.
  EXPECT_DOUBLE_EQ(t[3].novelTiTv, 2.0 / 3.0);
  // Without truth sites there is no share to aim at, so no tranches are returned; empty input
  // behaves the same way.
  std::vector<VariantDatum> noTruth(3);
  std::vector<VariantDatum*> nt{&noTruth[0], &noTruth[1], &noTruth[2]};
  EXPECT_TRUE(computeTranches(nt, {100, 99}, 1).empty());
  EXPECT_TRUE(computeTranches({}, {100}, 1).empty());
}

// Truth sites that carry a resource's higher prior: the cut is placed on
// their scores without that bonus, so true variants outside the resource
// (prior of a plain site, same likelihoods) pass at the target share.
TEST(VarCalTranches, CutWithoutThePriorBonus) {
  // Both halves have the likelihood ratios 0..9; `bonus` gives the truth
  // half a resource prior of 12 on top of them, else the plain prior.
  auto make = [](bool bonus) {
    std::vector<VariantDatum> data(20);
    for (int i = 0; i < 20; ++i) {
      VariantDatum& d = data[size_t(i)];
      d.truth = i % 2 == 0;
      d.prior = d.truth && bonus ? priorLogOdds(12) : priorLogOdds(2);
      // Integer division pairs each truth site with a plain site of the same ratio, 0 to 9. The
      // prior must be set before this line because the score includes it.
      d.lod = double(i / 2) + d.prior;
    }
    return data;
  };
  auto plainPasses = [](const std::vector<VariantDatum>& data, double cut) {
    int n = 0;
    for (const VariantDatum& d : data) n += !d.truth && d.lod >= cut;
    return n;
  };
  std::vector<VariantDatum> alike = make(false), boosted = make(true);
  std::vector<VariantDatum*> pa, pb;
  for (auto& d : alike) pa.push_back(&d);
  for (auto& d : boosted) pb.push_back(&d);
  auto ta = computeTranches(pa, {50, 100}, 1);
  auto tb = computeTranches(pb, {50, 100}, 1);
  ASSERT_EQ(ta.size(), 2u);
  ASSERT_EQ(tb.size(), 2u);
  // The sites outside the resource pass as they would if the truth sites
  // had no bonus; the truth sites themselves pass more often.
  EXPECT_DOUBLE_EQ(tb[0].minVQSLod, ta[0].minVQSLod);
  EXPECT_EQ(plainPasses(boosted, tb[0].minVQSLod), plainPasses(alike, ta[0].minVQSLod));
  // In the unboosted data both halves are identical, so the truth calls there also give the number
  // of plain sites that should pass.
  EXPECT_EQ(plainPasses(boosted, tb[0].minVQSLod), ta[0].callsAtTruthSites);
  // The bonus is 1.1717 + 0.2329 = 1.4046, which lifts the truth site whose ratio is one below the
  // cut over it as well.
  EXPECT_GT(tb[0].callsAtTruthSites, ta[0].callsAtTruthSites);
  EXPECT_EQ(tb[0].accessibleTruthSites, 10);
  // 100%: the cut is the lowest VQSLOD, every datum passes.
  EXPECT_DOUBLE_EQ(tb[1].minVQSLod, priorLogOdds(2));
  EXPECT_EQ(tb[1].numKnown + tb[1].numNovel, 20);
}

TEST(VarCalTranches, WriteAndReadBack) {
  auto data = trancheData();
  std::vector<VariantDatum*> ptrs;
  for (auto& d : data) ptrs.push_back(&d);
  const std::string path = tempPath("t.tranches");
  // The thresholds for 90 and 99 are both first reached at score 2, so the rows differ only in
  // target and name. Each name spans from the previous target to its own, starting at 0.00, and a
  // repeated target yields 99.00to99.00.
  writeTranchesFile(computeTranches(ptrs, {99, 90, 99}, 2), path, "VarCal");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
            "90.00,3,5,1.0000,0.6667,2.0000,VQSRTrancheINDEL0.00to90.00,INDEL,5,4,0.8000\n"
            "99.00,3,5,1.0000,0.6667,2.0000,VQSRTrancheINDEL90.00to99.00,INDEL,5,4,0.8000\n"
            "99.00,3,5,1.0000,0.6667,2.0000,VQSRTrancheINDEL99.00to99.00,INDEL,5,4,0.8000\n");
  // The reader returns the tranches from the highest target down, the reverse of the order in
  // which they are written.
  auto back = readTranchesFile(path);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].targetTruthSensitivity, 99);
  EXPECT_EQ(back[0].name, "VQSRTrancheINDEL99.00to99.00");  // equal targets: file order, reversed
  EXPECT_EQ(back[1].name, "VQSRTrancheINDEL90.00to99.00");
  EXPECT_EQ(back[2].name, "VQSRTrancheINDEL0.00to90.00");
  EXPECT_EQ(back[2].model, 2);
  EXPECT_EQ(back[2].numNovel, 5);
  EXPECT_EQ(back[2].callsAtTruthSites, 4);
  std::remove(path.c_str());
}

TEST(VarCalTranches, ReaderErrors) {
  // Only the start of the column line is realistic; the reader accepts it without the other column
  // names.
  const std::string head = "# Variant quality score tranches file\ntargetTruthSensitivity,x\n";
  const std::string path = tempPath("r.tranches");
  // Model names are accepted in any of the cases tried. A row needs all eleven fields, a blank
  // line at the end is refused, a 256-character filter name is too long, and a target may not
  // exceed 100.
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"99.00,1,2,0.5,0.6,-1.5,F,snp,10,9,0.9\n", ""},
      {"99.00,1,2,0.5,0.6,-1.5,F,Both,10,9,0.9\n", ""},
      {"99.00,1,2,0.5,0.6,-1.5,F,MNP,10,9,0.9\n", "Unsupported model=MNP in tranche file " + path},
      {"99.00,1,2,0.5,0.6,-1.5,F,SNP,10,9\n", "Unsupported tranche file " + path},
      {"99.00,1,2,0.5,0.6,-1.5,F,SNP,10,9,0.9\n\n", "Unsupported tranche file " + path},
      {"99.00,1,2,0.5,0.6,-1.5," + std::string(256, 'F') + ",SNP,10,9,0.9\n", "Unsupported tranche file " + path},
      {"120.00,1,2,0.5,0.6,-1.5,F,SNP,10,9,0.9\n", "Target false discovery rate(FDS) is unreasonable 120.000000"},
  };
  for (const Case& c : cases) {
    writeFile(path, head + c.body);
    try {
      auto t = readTranchesFile(path);
      // Getting here means the file was accepted, which is right only for cases with no expected
      // error.
      EXPECT_TRUE(c.error.empty()) << c.body;
      EXPECT_EQ(t.size(), 1u);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.body;
    }
  }
  std::remove(path.c_str());
  try {
    // The file was removed just above, so opening it fails and the system's error text has to
    // appear in the message.
    readTranchesFile(path);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open file " + path + ", No such file or directory");
  }
}

// END is position + refLength: the 0-based start plus the length equals the 1-based last base, 99
// + 4 = 103. Both training flags may appear together, the negative one first. A culprit of -1 is
// written as NULL, and the score is rounded to four decimals.
TEST(VarCalRecal, RecordText) {
  const std::vector<std::string> names{"QD", "FS"};
  struct Case {
    int pos, refLength;
    bool bad, training;
    double lod;
    int culprit;
    const char* text;
  } cases[] = {
      {99, 1, false, false, 1.0, 0, "END=100;VQSLOD=1.0000;culprit=QD"},
      {99, 4, false, true, -1.23456, 1, "END=103;POSITIVE_TRAIN_SITE;VQSLOD=-1.2346;culprit=FS"},
      {0, 1, true, true, 0.0, -1, "END=1;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=0.0000;culprit=NULL"},
  };
  for (const Case& c : cases) {
    VariantDatum d;
    d.position = c.pos;
    d.refLength = c.refLength;
    d.bad = c.bad;
    d.training = c.training;
    d.lod = c.lod;
    d.culprit = c.culprit;
    EXPECT_EQ(recalInfoText(d, names), c.text);
  }
}

// The whole path is searched, so a directory name can decide. If both hg19 and hg38 occur, hg19
// wins, and a path such as ref.fa with no recognised name falls back to hg19.
TEST(VarCalRecal, AssemblyNames) {
  struct Case {
    const char *path, *name;
  } cases[] = {
      {"/data/GRCh38.fa", "hg19"},          {"/x/hg38/ref.fa", "hg38"},     {"/x/hg19_hg38.fa", "hg19"},
      {"human_g1k_v37.fasta", "b37"},       {"b36.fa", "b36"},              {"hg18.fa", "hg18"},
      {"ref.fa", "hg19"},
  };
  for (const Case& c : cases) EXPECT_STREQ(assemblyName(c.path), c.name) << c.path;
}

TEST(VarCalRecal, HeaderLines) {
  VCFHeader h;
  addRecalHeaderInfo(h);
  addCommandLineHeader(h, "VarCal", "driver -t 2 --algo VarCal x");
  const std::string path = tempPath("h.vcf");
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  h.write(out.get());
  // The file must be closed before it is read back, so that buffered output has reached it.
  out->close();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(lines[1].rfind("##INFO=<ID=END,", 0), 0u);
  EXPECT_EQ(lines[5].rfind("##INFO=<ID=culprit,Number=1,Type=String,", 0), 0u);
  const std::string cl = lines[6];
  EXPECT_EQ(cl.rfind("##QuorvaneCommandLine.VarCal=<ID=VarCal,Version=\"quorvane-genomics-201711.01\",Date=\"", 0), 0u);
  // The date changes from run to run, so only the text before it and the text after it are
  // compared.
  EXPECT_TRUE(endsWith(cl, "Z\",CommandLine=\"driver -t 2 --algo VarCal x\">")) << cl;
  const std::string line = commandLineHeaderLine("ApplyVarCal", "a b");
  EXPECT_EQ(line.rfind("##QuorvaneCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=", 0), 0u);
  // The function's own result ends in a newline; the line checked above lost its newline to
  // getline.
  EXPECT_TRUE(endsWith(line, "Z\",CommandLine=\"a b\">\n")) << line;
  std::remove(path.c_str());
}

TEST(VarCalRecal, SeedReadFailure) {
  int32_t seed = 1;
  int err = 0;
  testing::internal::CaptureStderr();
  // Opening a directory for reading succeeds, so the failure comes from the read itself and
  // reports EISDIR.
  EXPECT_FALSE(readSeed("/", &seed, &err));  // a directory: the read fails
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, EISDIR);
  // The seed was 1 before, so a 0 afterwards shows that the bytes read were really stored.
  EXPECT_TRUE(readSeed("/dev/zero", &seed, &err));
  EXPECT_EQ(seed, 0);
}
