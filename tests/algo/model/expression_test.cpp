/*
 * Pins how arithmetic expressions over variant fields are parsed, bound to a header and evaluated,
 * and how the feature helpers read a line. The first tests go through evalRaw, which works on the
 * parsed line itself, and evalRecord, which first converts the line to a VCFRecord; each call
 * builds a new VariantExpression, so no state passes between cases. Errors at construction are
 * compared as text through constructionError. The last two tests leave expressions aside and check
 * type codes, comma splitting, record conversion and number reading, with strtod as the reference.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/model/model_test_util.h"
#include "algo/model/variant_expression.h"
#include "algo/model/variant_features.h"
#include "readdata/vcf/vcf_record.h"

namespace {

using model_test::Line;
using model_test::testHeader;

// The expected values below come from this line: QUAL/DP is 30/10 = 3, DP4 without a subscript is
// the sum 1+2+3+4 = 10, and AD<0>[1]/AD<0> is 7/(3+7) = 0.7. The second sample has "." for AD and
// 4 for DP.
const char* kLine =
    "chr1\t100\t.\tA\tC\t30\t.\tDP=10;MQ=55.5;DP4=1,2,3,4;AF=0.5;X=7,8\tGT:AD:DP\t0/1:3,7:10\t0/0:.:4";

// Evaluates the texts against the line without building a record. The result holds one value per
// text, in the order of the texts. A line that fails to parse is reported, but evaluation still
// goes on because EXPECT_TRUE does not return.
std::vector<double> evalRaw(const VCFHeader& h, const std::vector<std::string>& texts, const std::string& text) {
  VariantExpression e(h, texts);
  Line l(text);
  EXPECT_TRUE(l.ok);
  std::vector<double> out;
  e.evaluate(l.line, out);
  return out;
}

// Same contract as evalRaw, but by way of recordFromLine. The conversion turns a "." in QUAL into
// 0, so a caller who wants a missing QUAL must ask for it with qualMissing, which overwrites the
// field after the conversion.
std::vector<double> evalRecord(const VCFHeader& h, const std::vector<std::string>& texts, const std::string& text,
                               bool qualMissing = false) {
  VariantExpression e(h, texts);
  Line l(text);
  VCFRecord r;
  recordFromLine(h.samples, l.line, r);
  if (qualMissing) r.qual = std::nan("");
  std::vector<double> out;
  e.evaluate(r, out);
  return out;
}

// Returns the message of the exception thrown while the expression is built, or an empty string
// when construction succeeds. A case that expects "" therefore states that its texts are accepted.
std::string constructionError(const std::vector<std::string>& texts) {
  const VCFHeader h = testHeader();
  try {
    VariantExpression e(h, texts);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// NaN is unequal to itself, so a plain comparison would fail each case whose expected value is
// NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(VariantExpression, ValuesOfBothEvaluatorsAgree) {
  const VCFHeader h = testHeader();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Operators of equal rank group from the left: 1 - 2 - 3 is -4, not 2, and 8 / 4 / 2 is 1, not
  // 4. The remainder keeps the sign of its left operand, so -7.5 % 2 is -1.5. A zero divisor gives
  // 0.5 for both / and %.
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1 - 2 - 3", -4},
      {"8 / 4 / 2", 1},
      {"2*-3", -6},
      {"2*-DP", -20},
      {"7 % 3", 1},
      {"-7.5 % 2", -1.5},
      {"5 % 0", 0.5},
      {"nan", nan},
      {"INF", std::numeric_limits<double>::infinity()},
      {"QUAL/DP", 3},
      {"DP4[2]+DP4[3]", 7},
      {"DP4", 10},
      {"AD<0>[1]/AD<0>", 0.7},
      {"AD <0> [1]", 7},
      {"-(QUAL/DP)", -3},
      {"DP<1>", 4},
      {"AD<1>", 0},           // "." reads 0
      {"AF[1]", nan},          // Number=A, one ALT allele
      {"X[1] * (1 + 1)", 16},
      {"MQ", 55.5},
      {"DP/0", 0.5},
      {"Z", nan},              // never in the line
      {"Z/0", 0.5},            // x/0 is 0.5 even for NaN x
      {"0/Z", nan},
      {"((((DP))))", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto raw = evalRaw(h, {c.text}, kLine);
    const auto rec = evalRecord(h, {c.text}, kLine);
    // The sizes are asserted before element 0 is read, so an evaluator that returns nothing ends
    // the test instead of reading past the end.
    ASSERT_EQ(raw.size(), 1u);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_TRUE(same(raw[0], c.expected)) << raw[0];
    EXPECT_TRUE(same(rec[0], c.expected)) << rec[0];
  }
}

TEST(VariantExpression, LongSumAndDeepNesting) {
  const VCFHeader h = testHeader();
  std::string sum = "1", nested = "1";
  // Starts at 1 because the text already holds one term, which makes 300 ones in all. The nested
  // text wraps its first 1 in 200 additions and so gives 201.
  for (int i = 1; i < 300; ++i) sum += " + 1";
  for (int i = 0; i < 200; ++i) nested = "(1 + " + nested + ")";
  EXPECT_EQ(evalRaw(h, {sum}, kLine)[0], 300);
  EXPECT_EQ(evalRaw(h, {nested}, kLine)[0], 201);
  // Right-nested texts need a deep stack; it is sized from the code.
  std::string right = "DP";
  // Two wraps cancel out, since 1 - (1 - x) is x. An even count such as 400 therefore gives back
  // DP, which is 10 in kLine; an odd count would give -9.
  for (int i = 0; i < 400; ++i) right = "1 - (" + right + ")";
  EXPECT_EQ(evalRecord(h, {right}, kLine)[0], 10);
}

TEST(VariantExpression, QualDotIsNaNParsedAndZeroRaw) {
  const VCFHeader h = testHeader();
  const std::string dotQual = "chr1\t100\t.\tA\tC\t.\t.\tDP=4\tGT\t0/1";
  // The raw path reads the dot as 0, and 0/4 is 0. The record path is given NaN for QUAL, and
  // NaN/4 stays NaN.
  EXPECT_EQ(evalRaw(h, {"QUAL/DP"}, dotQual)[0], 0);
  EXPECT_TRUE(std::isnan(evalRecord(h, {"QUAL/DP"}, dotQual, true)[0]));
}

TEST(VariantExpression, RawLinesWithoutSamplesOrWithSurplusValues) {
  const VCFHeader h = testHeader();
  // No FORMAT column: FORMAT-bound variables stay NaN.
  EXPECT_TRUE(std::isnan(evalRaw(h, {"AD<0>"}, "chr1\t100\t.\tA\tC\t30\t.\tDP=1")[0]));
  // A value beyond the keys and a third sample column are ignored.
  const auto v = evalRaw(h, {"DP<0>", "DP<1>"}, "chr1\t100\t.\tA\tC\t30\t.\tDP=1\tAD:DP\t1,2:5:99\t3:\t4:4");
  // The keys AD:DP pair with "1,2" and "5", which leaves 99 without a key.
  EXPECT_EQ(v[0], 5);
  // The second sample is "3:", so its DP is present but empty and reads 0. That differs from a
  // value that is absent altogether, which gives NaN in the next check.
  EXPECT_EQ(v[1], 0);
  // A sample with fewer values than keys: the missing key is NaN.
  EXPECT_TRUE(std::isnan(evalRaw(h, {"DP<0>"}, "chr1\t100\t.\tA\tC\t30\t.\tDP=1\tAD:DP\t1,2")[0]));
  // A flag named like a bound field and a repeated key (the later one wins).
  EXPECT_EQ(evalRaw(h, {"DP"}, "chr1\t100\t.\tA\tC\t30\t.\tDP;DP=3;DP=8")[0], 8);
}

// The cases cover syntax failures, unknown or non-numeric fields, and subscripts or sample indexes
// that do not fit. When several texts are bad, a syntax error wins over an unknown field, even if
// the unknown field comes earlier in the list. The last case shows that AF[9] and QUAL[3] are
// accepted here, while X[2] is refused.
TEST(VariantExpression, ConstructionErrors) {
  struct Case {
    std::vector<std::string> texts;
    const char* message;
  } cases[] = {
      {{"INFO"}, "Failed to parse expression INFO"},
      {{"3x"}, "Failed to parse expression 3x"},
      {{"a b"}, "Failed to parse expression a b"},
      {{""}, "Failed to parse expression "},
      {{"1x"}, "Failed to parse expression 1x"},
      {{"AD[1]<0>"}, "Failed to parse expression AD[1]<0>"},
      {{"2*--DP"}, "boost::spirit::qi::expectation_failure"},
      {{"(DP"}, "boost::spirit::qi::expectation_failure"},
      {{"AD<>"}, "boost::spirit::qi::expectation_failure"},
      {{"_x"}, "Unknown info field _x"},
      {{"ZZ"}, "Unknown info field ZZ"},
      {{"S"}, "Non-numeric field S"},
      {{"F"}, "Non-numeric field F"},
      {{"NT"}, "Non-numeric field NT"},
      {{"DP[0]"}, "Subscript for scalar field DP"},
      {{"X[2]"}, "Subscript out of bound for array field X"},
      {{"ZZ<0>"}, "Unknown genotype field ZZ"},
      {{"AD<5>"}, "Invalid sample index 5"},
      // Every text is parsed and compiled before anything is bound.
      {{"ZZ", "DP", "3x", "a b"}, "Failed to parse expression 3x"},
      {{"DP", "X[1]", "AF[9]", "QUAL[3]"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[0]);
    EXPECT_EQ(constructionError(c.texts), c.message);
  }
}

TEST(VariantExpression, OneSlotPerVariable) {
  const VCFHeader h = testHeader();
  // The five texts use three distinct variables: DP, AD<0>[1] and AD<0>. A subscripted field and
  // the same field without a subscript count as different variables, while repeated uses share one
  // slot.
  BoostSpiritEvaluator e(h, {"DP", "DP + 1", "AD<0>[1]", "AD<0>", "AD<0>[1] * 2"});
  EXPECT_EQ(e.variables().size(), 3u);
  EXPECT_EQ(e.entries().size(), 5u);
  // QUAL/DP: push QUAL, push DP, divide, end.
  BoostSpiritEvaluator q(h, {"QUAL/DP"});
  // Word 7 is followed by the slot to push, so six words hold four instructions: 7 0, 7 1, 4 and
  // 8. Renumbering the instructions breaks this check.
  EXPECT_EQ(q.code(), (std::vector<uint32_t>{7, 0, 7, 1, 4, 8}));
  BoostSpiritEvaluator empty(h, {});
  // Starts with a stale element, so the vector can only end up empty if evaluate clears it when
  // there are no expressions.
  std::vector<double> out{1};
  Line l(kLine);
  empty.evaluate(l.line, out);
  EXPECT_TRUE(out.empty());
}

TEST(VariantFeatures, TypesSplitsAndConversion) {
  const VCFHeader h = testHeader();
  Line multi("chr1\t5\t.\tA\tC,T\t1\t.\t.");
  Line dot("chr1\t5\t.\tA\t.\t1\t.\t.");
  VCFRecord r;
  // The line function and the record function give different codes for the same text, and both are
  // pinned: "C,T" gives 2 from the line but 1 from the record, and a "." ALT gives 1 from the line
  // but 2 from the record. A code from one cannot stand in for a code from the other.
  EXPECT_EQ(variantTypeOfLine(multi.line), 2);
  recordFromLine(h.samples, multi.line, r);
  EXPECT_EQ(variantTypeOfRecord(r), 1);
  EXPECT_EQ(variantTypeOfLine(dot.line), 1);
  recordFromLine(h.samples, dot.line, r);
  EXPECT_EQ(variantTypeOfRecord(r), 2);

  // Empty pieces between commas are kept, but an empty piece after the last comma is dropped. So
  // "a,,b" has three pieces, "a,b," has two and "," has one.
  EXPECT_EQ(splitAtComma("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitAtComma("a,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitAtComma("").empty());
  EXPECT_EQ(splitAtComma(","), (std::vector<std::string>{""}));

  // Packs the edge cases of conversion into one line: PASS leaves no filters, an INFO entry with
  // an empty value keeps its "=" in the key, and "1,2" stays one string. The first sample has no
  // value for DP, and the second has a surplus 9 that is dropped.
  Line full("chr1\t5\tid1\tA\tC\t.\tPASS\tFL;K=1,2;P=5%;E=\tGT:AD:DP\t0/1:1,2\t1/1:3,4:5:9\textra");
  recordFromLine(h.samples, full.line, r);
  EXPECT_TRUE(r.filters.empty());
  EXPECT_EQ(r.qual, 0);
  EXPECT_EQ(r.id, "id1");
  EXPECT_TRUE(r.info.count("FL") && r.getInfo("FL").empty());
  EXPECT_TRUE(r.info.count("E=") && r.getInfo("E=").empty());
  EXPECT_EQ(r.getInfo("K"), (std::vector<std::string>{"1,2"}));
  EXPECT_EQ(r.getInfo("P"), (std::vector<std::string>{"5%"}));
  EXPECT_EQ(r.getFormat("s0", "AD"), (std::vector<std::string>{"1,2"}));
  EXPECT_TRUE(r.getFormat("s0", "DP").empty());
  EXPECT_EQ(r.getFormat("s1", "DP"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(r.format.size(), 2u);

  // Reuses the record filled from the line above, so the empty info map also shows that a
  // conversion clears what an earlier one left behind.
  Line filtered("chr1\t5\t.\tA\tC\t7.5\tq10;LowQual\t.");
  recordFromLine(h.samples, filtered.line, r);
  EXPECT_EQ(r.filters, (std::vector<std::string>{"q10", "LowQual"}));
  EXPECT_EQ(r.qual, 7.5);
  EXPECT_TRUE(r.info.empty());
}

// Feature values and QUAL are read as strtod reads the text (cut at 63
// bytes), bit for bit: plain decimals the short way, the rest by strtod.
TEST(VariantFeatures, NumbersReadAsStrtodReadsThem) {
  const std::string longDigits(70, '7');
  for (const std::string& text :
       {std::string("0"), std::string("12"), std::string("-3.25"), std::string(".5"), std::string("-.5"),
        std::string("5."), std::string("1e3"), std::string("1.5E-7"), std::string("2.5e"), std::string("0.1"),
        std::string("123456789.123456789012345"), std::string("1e400"), std::string("-1e400"),
        std::string("1e-400"), std::string("4.9e-324"), std::string("2.2250738585072011e-308"),
        std::string("0x1A"), std::string("inf"), std::string("-Infinity"), std::string("nan"), std::string("+2"),
        std::string(" 2"), std::string("1.5abc"), std::string("-"), std::string("."), std::string("-."),
        std::string(""), std::string("abc"), std::string("007"), std::string("1,2"), longDigits,
        "0." + longDigits}) {
    SCOPED_TRACE(text);
    // Mirrors the 63-byte limit on feature values. Of "0." and 70 sevens, 61 sevens remain, and
    // this shortened text is what strtod must be given to obtain the same double.
    const std::string cut = text.substr(0, 63);
    const double expected = std::strtod(cut.c_str(), nullptr);
    const double got = readNumber(text);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      // Compares bytes rather than values, so a result of 0 in place of -0 would also be caught.
      // NaN is handled apart above, because its bits need not match.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " " << expected;
    }
  }
  // QUAL reads its whole column, however long.
  const VCFHeader h = testHeader();
  Line longQual("chr1\t5\t.\tA\tC\t" + longDigits + "\t.\t.");
  VCFRecord r;
  recordFromLine(h.samples, longQual.line, r);
  // The expected value uses all 70 digits. Applying the 63-byte cut to this column would make the
  // number smaller by a factor of about ten million.
  EXPECT_EQ(r.qual, std::strtod(longDigits.c_str(), nullptr));
}

}  // namespace
