// The tumor-normal caller's option table, its annotation names, its priors
// and the detection-power calculators (against an independent Python
// reference, tests/algo/onco/somatic_power_ref.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotator.h"
#include "algo/onco/somatic_annotators.h"
#include "algo/onco/somatic_caller.h"
#include "algo/onco/somatic_power.h"
#include "readdata/vcf/vcf_header.h"
#include "test_paths.h"

namespace {

// An algorithm built for help (no inputs, nothing parsed), on which option
// maps can be applied.
struct Harness {
  // Declared before algo, which is built with its address: members are destroyed in reverse order,
  // so the context outlives the algorithm.
  DriverContext ctx;
  std::unique_ptr<DAzideduvedu> algo;
  Harness() {
    ctx.mode = kModeHelp;
    // argv needs writable characters, so the name is copied into a local array instead of pointing
    // at a literal.
    char name[] = "DAzideduvedu";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    algo = std::make_unique<DAzideduvedu>(&ctx, 1, argv);
    // The captured text is dropped; the call matters because it ends the capture, and gtest allows
    // one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    // Construction and setDefaults() do not give the same values (max_normal_alt_cnt is 2 before
    // and 1 after), so options are applied on top of the latter.
    algo->param.setDefaults();
  }
  // Applies the options; no positional word, so the run stops at the
  // missing output, after every option was applied.
  std::string apply(const DAzideduvedu::OptionMap& options) {
    try {
      // The last argument decides about unknown option names: true refuses them, false lets them
      // pass.
      algo->applyOptions(options, 0, nullptr, true);
    } catch (const std::exception& e) {
      // Returned as a std::string, so the text is copied before the exception object goes away.
      return e.what();
    }
    return "";
  }
};

// Option values are lists, since one name may be given several times; this wraps a single value as
// a list of one.
DAzideduvedu::OptionMap one(const std::string& k, const std::string& v) { return {{k, {v}}}; }

TEST(SomaticOptions, Defaults) {
  DAzideduvedu::Param p;
  // This is 2.2f widened to double. Comparing with a plain 2.2 would fail.
  EXPECT_EQ(p.min_normal_lod, 2.2000000476837158);
  // Pins the constructor's own value, which setDefaults() below changes to 1.
  EXPECT_EQ(p.max_normal_alt_cnt, 2);
  p.setDefaults();
  EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
  EXPECT_EQ(p.max_normal_alt_cnt, 1);
  EXPECT_EQ(p.pcr_indel_model, 1);
  EXPECT_EQ(p.resample_depth, 10000);
  EXPECT_EQ(p.fg_extend_softclip_thresh, -10);
  EXPECT_EQ(p.min_tumor_allele_frac, 1e-5f);
  EXPECT_EQ(p.min_normal_lod, 2.2000000476837158);
  EXPECT_EQ(p.min_base_qual, 10);
  // Compares the whole mask, so any other filter bit set by default fails here too.
  EXPECT_EQ(p.filter_flags, DAzideduvedu::kFilterStrContraction);
}

// Applies each option map to a new algorithm and inspects the fields it changed. The run ends with
// an exception, but by then the options are stored, so the fields can still be read.
TEST(SomaticOptions, Table) {
  using Check = std::function<void(const DAzideduvedu&)>;
  struct Case {
    DAzideduvedu::OptionMap options;
    Check check;
  };
  // Numbers follow the C prefixes: 0x10 is 16 and 010 is 8. A later value starting with + extends
  // the list, so 15,35 then +45 gives 15, 35, 45. Model names ignore case. For the switches, 2
  // counts as off while 1 and 3 count as on.
  const std::vector<Case> cases = {
      {one("kmer_sizes", "15,35"), [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{15, 35})); }},
      {{{"kmer_sizes", {std::string("15,35"), std::string("+45")}}},
       [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{15, 35, 45})); }},
      {one("kmer_sizes", "0x10"), [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{16})); }},
      {one("kmer_sizes", "010"), [](auto& a) { EXPECT_EQ(a.param.kmer_sizes, (std::vector<int32_t>{8})); }},
      {one("pcr_indel_model", "AgGrEsSiVe"), [](auto& a) { EXPECT_EQ(a.param.pcr_indel_model, 2); }},
      {one("pcr_indel_model", "none"), [](auto& a) { EXPECT_EQ(a.param.pcr_indel_model, 0); }},
      {one("fg_extend_softclip", "2"), [](auto& a) { EXPECT_FALSE(a.param.fg_extend_softclip); }},
      {one("fg_extend_softclip", "1"), [](auto& a) { EXPECT_TRUE(a.param.fg_extend_softclip); }},
      {one("filter_str_contraction", "0"),
       [](auto& a) { EXPECT_EQ(a.param.filter_flags & DAzideduvedu::kFilterStrContraction, 0); }},
      {one("filter_strand_bias", "3"),
       [](auto& a) { EXPECT_NE(a.param.filter_flags & DAzideduvedu::kFilterStrandBias, 0); }},
      {one("filter_strand_bias", "2"),
       [](auto& a) { EXPECT_EQ(a.param.filter_flags & DAzideduvedu::kFilterStrandBias, 0); }},
      {one("min_base_qual", "255"),
       [](auto& a) {
         // One option sets both the calling and the assembly threshold. 255 is the largest value
         // accepted; 256 is refused in RefusedValues.
         EXPECT_EQ(a.param.min_base_qual, 255);
         EXPECT_EQ(a.param.assembly_min_base_qual, 255);
       }},
      {one("min_map_qual", "30"),
       [](auto& a) {
         // One option feeds three separate mapping quality fields, which must stay in step.
         EXPECT_EQ(a.param.min_map_qual, 30);
         EXPECT_EQ(a.param.fg_min_map_qual, 30);
         EXPECT_EQ(a.param.call_min_map_qual, 30);
       }},
      {{{"cosmic", {std::string("a.vcf.gz"), std::string("b.vcf.gz")}}},
       [](auto& a) { EXPECT_EQ(a.cosmicPaths, (std::vector<std::string>{"a.vcf.gz", "b.vcf.gz"})); }},
      {one("min_tumor_lod", "7.5"), [](auto& a) { EXPECT_EQ(a.param.min_tumor_lod, 7.5f); }},
      {one("phasing", "0"), [](auto& a) { EXPECT_FALSE(a.param.phasing); }},
      {one("max_normalAlt_active", "9"), [](auto& a) { EXPECT_EQ(a.param.max_normalAlt_active, 9); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new harness per case keeps one option's effect from reaching the next check.
    Harness h;
    // The missing output message is the sign of success here: a refused option would have stopped
    // the run earlier with its own text.
    EXPECT_EQ(h.apply(cases[i].options), "DAzideduvedu: missing output file") << "case " << i;
    cases[i].check(*h.algo);
  }
}

TEST(SomaticOptions, RefusedValues) {
  // Number text must be used up whole, so 12k is refused. The k-mer message shows the list after
  // its leading + is removed: +10,-3 is reported as 10,-3.
  const std::vector<std::pair<DAzideduvedu::OptionMap, std::string>> cases = {
      {one("min_tumor_lod", "abc"), "DAzideduvedu: Invalid min_tumor_lod value abc"},
      {one("min_tumor_lod", ""), "DAzideduvedu: Invalid min_tumor_lod value "},
      {one("resample_depth", "12k"), "DAzideduvedu: Invalid resample_depth value 12k"},
      {one("kmer_sizes", "10,x"), "DAzideduvedu: kmer size list 10,x"},
      {one("kmer_sizes", "+10,-3"), "DAzideduvedu: kmer size list 10,-3"},
      {one("min_base_qual", "256"), "DAzideduvedu: invalid min_base_qual 256"},
      {one("no_such_option", "1"), "DAzideduvedu: unknown option "},
  };
  for (const auto& [options, message] : cases) {
    Harness h;
    const std::string got = h.apply(options);
    // A substring search, so the expected text may be followed by more, such as after "unknown
    // option ".
    EXPECT_NE(got.find(message), std::string::npos) << got;
  }
  // Records filled by a subclass may carry names of their own.
  Harness h;
  try {
    // Called directly because apply() passes true. With false the unknown name is let through and
    // the run gets as far as the missing output.
    h.algo->applyOptions(one("no_such_option", "1"), 0, nullptr, false);
    // Without this, a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "DAzideduvedu: missing output file");
  }
}

TEST(SomaticOptions, DebugRegions) {
  Harness h;
  DAzideduvedu& a = *h.algo;
  // The malformed middle entry is dropped, leaving two regions. The #3 at the end sets one level
  // for the whole list, so chr1 gets it as well.
  DAzideduvedu::parseDebugRegions("chr1:100-200,bad:x-y,chr2#3", nullptr, a.debugRegions, a.debugLevel);
  ASSERT_EQ(a.debugRegions.size(), 2u);
  EXPECT_EQ(a.debugLevel, 3);
  Interval iv;
  iv.contig = "chr1";
  // Region 100-200 is 1-based and inclusive, or [99, 200) 0-based, so [199, 300) overlaps it by
  // exactly one base.
  iv.begin = 199, iv.end = 300;
  EXPECT_EQ(a.debugLevelAt(iv), 3);
  iv.begin = 200;  // half-open: 100-200 ends before 0-based 200
  EXPECT_EQ(a.debugLevelAt(iv), 0);
  // A contig given without a range matches at any position, here still [200, 300).
  iv.contig = "chr2";
  EXPECT_EQ(a.debugLevelAt(iv), 3);
  iv.contig = "chr3";
  EXPECT_EQ(a.debugLevelAt(iv), 0);
  // The star matches every contig, including chr3, which gave 0 just above. Without a # suffix the
  // level becomes 1, replacing the earlier 3.
  DAzideduvedu::parseDebugRegions("*", nullptr, a.debugRegions, a.debugLevel);
  EXPECT_EQ(a.debugLevel, 1);
  EXPECT_EQ(a.debugLevelAt(iv), 1);
}

// ------------------------------------------------------------------ annotators

TEST(SomaticAnnotators, Registered) {
  for (const char* n : {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "RPA",
                        "RU", "STR"})
    EXPECT_NE(findInfoAnnotation(n), nullptr) << n;
  for (const char* n : {"ALT_F1R2", "ALT_F2R1", "FOXOG", "REF_F1R2", "REF_F2R1", "BaseQRankSumPS",
                        "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS", "QSS"})
    EXPECT_NE(findFormatAnnotation(n), nullptr) << n;
  // The depth-per-allele builder is reached only through this function. Comparing builder pointers
  // finds it in a registry under whatever name it might have been added.
  AnnotatorBuilder* depth = somaticDepthPerAlleleBuilder();
  for (const auto& [n, b] : infoAnnotationRegistry()) EXPECT_NE(b, depth) << n;
  for (const auto& [n, b] : formatAnnotationRegistry()) EXPECT_NE(b, depth) << n;
}

TEST(SomaticAnnotators, MedianRawData) {
  std::unique_ptr<Annotator::RawData> raw(findFormatAnnotation("FOXOG")->createRawData("FOXOG"));
  // Added out of order: sorted they are 0.1, 0.3, 0.9, so the median is 0.3, while the mean would
  // be about 0.43.
  for (const char* v : {"0.1", "0.9", "0.3"}) ASSERT_TRUE(raw->accumulate({0, 1}, v, std::strlen(v)));
  std::string key, value;
  ASSERT_TRUE(raw->output(key, value));
  EXPECT_EQ(key, "FOXOG");
  // Parsed back to a number so that the check does not depend on how many digits are printed.
  EXPECT_DOUBLE_EQ(std::stod(value), 0.3);
}

TEST(SomaticAnnotators, HeaderDefinitions) {
  Harness h;
  DAzideduvedu& a = *h.algo;
  // A definition from elsewhere gives way to the table's.
  a.header.addFormat("QSS", "1", "Float", "\"something else\"");
  // Must follow the addFormat above, as the point is that an existing QSS definition is replaced.
  a.addHeaderLines();
  a.initAnnotators();
  // Every definition as "KEY ID attr attr ..." lines.
  std::string text;
  for (const char* key : {"FORMAT", "INFO"}) {
    int pos = 0;
    // findItem moves pos past the item it returns and gives null at the end, so pos has to restart
    // at 0 for each key.
    while (const VCFHeaderItem* item = static_cast<const VCFHeader&>(a.header).findItem(key, nullptr, pos)) {
      text += std::string(key) + " " + item->id;
      // Attributes are separated by spaces with none after the last, so a search such as "
      // Type=Integer " also requires another attribute to follow.
      for (const std::string& v : item->attributes) text += " " + v;
      text += "\n";
    }
  }
  EXPECT_NE(text.find("FORMAT QSS "), std::string::npos) << text;
  // Cuts out the QSS line alone; otherwise another definition's Number or Type could satisfy the
  // checks below.
  const std::string qss = text.substr(text.find("FORMAT QSS "), text.find('\n', text.find("FORMAT QSS ")) - text.find("FORMAT QSS "));
  EXPECT_NE(qss.find(" Number=. "), std::string::npos) << qss;
  EXPECT_NE(qss.find(" Type=Integer "), std::string::npos) << qss;
  EXPECT_NE(qss.find("\"Sum of base quality scores for each allele\""), std::string::npos) << qss;
  EXPECT_EQ(text.find("something else"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO STR Number=0 Type=Flag "), std::string::npos) << text;
  // Being registered does not put an annotation in the header: this one is found by
  // findFormatAnnotation but is not defined under the default options.
  EXPECT_EQ(text.find("BaseQRankSumPS"), std::string::npos);
}

// ------------------------------------------------------------------ priors

TEST(SomaticPriors, Compute) {
  // Entry i > 0 gets heterozygosity / i, here 0.001 and 0.0005, and entry 0 the remaining 1 -
  // 0.0015. All are stored as log10, and the returned value equals entry 0.
  std::vector<double> p(3);
  EXPECT_DOUBLE_EQ(DAzideduvedu::computePriors(p, nullptr, 0.001), std::log10(1 - 0.0015));
  EXPECT_DOUBLE_EQ(p[1], std::log10(0.001));
  EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
  // Given priors fill entries 1 and 2, so the list is one shorter than p; entry 0 becomes 1 - 0.2
  // - 0.3 = 0.5.
  const std::vector<double> given = {0.2, 0.3};
  DAzideduvedu::computePriors(p, &given, 0.001);
  EXPECT_DOUBLE_EQ(p[0], std::log10(0.5));
  EXPECT_DOUBLE_EQ(p[2], std::log10(0.3));

  const std::vector<double> wrong = {0.1};
  testing::internal::CaptureStderr();
  try {
    DAzideduvedu::computePriors(p, &wrong, 0.001);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid input priors");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input priors length != #chromosomes\n");
  testing::internal::CaptureStderr();
  try {
    // 0.9 + 0.45 = 1.35 exceeds 1, which leaves no probability for entry 0.
    DAzideduvedu::computePriors(p, nullptr, 0.9);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid sum of priors");
  }
  // rfind with position 0 returns 0 only if the message starts with this text.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("The heterozygosity value is set too high", 0), 0u);
}

// ------------------------------------------------------------------ power

TEST(SomaticPower, Edges) {
  const double e = double(0.001f);
  TumorPowerCalculator tumor;
  tumor.build(1024, e, 0.02, 6.3, 0.3, true);
  StrandPowerCalculator strand;
  strand.build(1024, e, 0.0, 2.0, 0.0);
  EXPECT_EQ(tumor.power(0), 0.0);
  EXPECT_EQ(strand.power(0, 0.3), 0.0);
  EXPECT_EQ(normalPower(0, e, 2.2), 0.0);
  // A first member of -1 means that no alternate read count reaches the threshold.
  EXPECT_EQ(minAltReadsForLod(0, e, 0.0, 2.0).first, -1);
  // A threshold met with no alternate read: the plain tail, no interpolation.
  EXPECT_DOUBLE_EQ(altReadPower(20, 0, e, 0.3, 0.7, 1.0), 1.0);
  // No count reaches the threshold: no power.
  EXPECT_EQ(minAltReadsForLod(3, e, 0.0, 50.0).first, -1);
  TumorPowerCalculator never;
  // The same unreachable threshold through a calculator: the -1 has to turn into zero power and
  // not be used as a count.
  never.build(4, e, 0.0, 50.0, 0.3, true);
  EXPECT_EQ(never.power(3), 0.0);
  // The memoised path gives what the direct computation gives.
  const auto [k, f] = minAltReadsForLod(2000, e, 0.0, 2.0);
  // Depth 2000 lies beyond the 1024 given to build. Equality is exact, so both paths must do the
  // same arithmetic on k and the interpolation fraction f.
  EXPECT_EQ(strand.power(2000, 0.2), altReadPower(2000, k, e, 0.2, f, 0.0));
  EXPECT_EQ(strand.power(2000, 0.2), strand.power(2000, 0.2));
}

TEST(SomaticPower, MatchesReference) {
  const std::string cmd = std::string("/usr/bin/python3 ") + QV_SRC_DIR + "/tests/algo/onco/somatic_power_ref.py";
  FILE* p = popen(cmd.c_str(), "r");
  // popen fails only if the shell cannot be started; a missing script shows up in the exit status
  // and line count at the end.
  ASSERT_NE(p, nullptr);
  const double e = double(0.001f);
  TumorPowerCalculator tumor;
  // The parameters are floats widened to double. 0.02 and 0.02f differ by about 2e-8 relative, far
  // more than the tolerance used below.
  tumor.build(1024, e, double(0.02f), double(6.3f), double(0.3f), true);
  StrandPowerCalculator strand1, strand0;
  strand1.build(1024, e, 0.0, double(2.0f), 1.0);
  strand0.build(1024, e, 0.0, double(2.0f), 0.0);
  NormalPowerCalculator normal22, normal55;
  normal22.build(1024, e, double(2.2f));
  normal55.build(1024, e, double(5.5f));
  // Keyed by the first word of each reference line. The lambdas hold references, so the
  // calculators must outlive this map.
  const std::map<std::string, std::function<double(int)>> ours = {
      {"tumor", [&](int n) { return tumor.power(n); }},
      {"strand1_0.3", [&](int n) { return strand1.power(n, 0.3); }},
      {"strand1_0.1", [&](int n) { return strand1.power(n, 0.1); }},
      {"strand0_0.3", [&](int n) { return strand0.power(n, 0.3); }},
      {"strand0_0.1", [&](int n) { return strand0.power(n, 0.1); }},
      {"normal22", [&](int n) { return normal22.power(n); }},
      {"normal55", [&](int n) { return normal55.power(n); }},
  };
  char kind[64];
  int n = 0;
  double want = 0;
  int lines = 0;
  // The width 63 leaves room for the terminator in kind. A malformed line ends the loop just as
  // the end of output does, and the line count then tells them apart.
  while (std::fscanf(p, "%63s %d %lf", kind, &n, &want) == 3) {
    ++lines;
    auto it = ours.find(kind);
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(it, ours.end()) << kind;
    const double got = it->second(n);
    // Deep sums carry the rounding of log-factorials near 10^4 (both here
    // and in the reference's lgamma): a few 1e-12 at depth 3000.
    const double tol = (n > 1024 ? 1e-11 : 1e-12) * std::max(std::fabs(want), 1e-300);
    EXPECT_NEAR(got, want, tol) << kind << " depth " << n;
  }
  EXPECT_EQ(pclose(p), 0);
  // Seven series with seven lines each; without this check, empty output would pass with nothing
  // compared.
  EXPECT_EQ(lines, 7 * 7);
}

}  // namespace
