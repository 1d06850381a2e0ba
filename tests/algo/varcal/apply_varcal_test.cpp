// The record rules of ApplyVarCal: FILTER values by tranche and cut-off,
// how a computed value joins the input's FILTER list, the rewritten record
// text, header IDs and the model parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/varcal/apply_varcal.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Sets just the three fields these tests rely on; the other fields of Tranche keep their defaults.
Tranche tranche(const char* name, double target, double lod) {
  Tranche t;
  t.name = name;
  t.targetTruthSensitivity = target;
  t.minVQSLod = lod;
  return t;
}

}  // namespace

// Tranches run from the lowest minVQSLod to the highest, and each lower bound is inclusive. With
// sensitivity 99 the T99 bound of 0.5 is the pass mark, so 0.4999 drops to T99.9, -2 still belongs
// there and -2.0001 falls to T100. Anything under -5 gets "T100+".
TEST(ApplyVarCal, FilterValues) {
  RecalModel m;
  m.sensitivity = 99;
  m.tranches = {tranche("T100", 100, -5), tranche("T99.9", 99.9, -2), tranche("T99", 99, 0.5)};
  struct Case {
    double x;
    const char* filter;
  } cases[] = {{0.5, "PASS"}, {7, "PASS"}, {0.4999, "T99.9"}, {-2, "T99.9"}, {-2.0001, "T100"},
               {-5, "T100"},  {-5.0001, "T100+"}, {NAN, "T100+"}};
  for (const Case& c : cases) EXPECT_EQ(m.filterFor(c.x), c.filter) << c.x;
  // Leaving sensitivity unset selects cut-off mode even though tranches are present. NaN then
  // passes, whereas tranche mode puts it in "T100+".
  RecalModel cut;
  cut.cutoff = 0.0;
  cut.tranches = m.tranches;  // no sensitivity: cut-off mode
  EXPECT_FALSE(cut.trancheMode());
  EXPECT_EQ(cut.filterFor(-0.0001), "LOW_VQSLOD");
  EXPECT_EQ(cut.filterFor(0.0), "PASS");
  EXPECT_EQ(cut.filterFor(NAN), "PASS");
  // T99 passes at this sensitivity, so it gets no line of its own. A tranche's upper bound in the
  // text is the next tranche's minVQSLod, here -2 for T100.
  auto lines = m.filterLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second,
            "##FILTER=<ID=T100,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: -5.000000 <= x < "
            "-2.000000\">\n");
  EXPECT_EQ(lines[2].first, "T100+");
  EXPECT_EQ(lines[3].first, "PASS");
}

TEST(ApplyVarCal, AddFilter) {
  struct Case {
    std::vector<std::string> before;
    const char* value;
    std::vector<std::string> after;
  } cases[] = {
      {{}, "A", {"A"}},
      {{"PASS"}, "A", {"A"}},
      {{"pass"}, "A", {"A"}},
      {{"."}, "A", {"A"}},
      {{""}, "A", {"A"}},
      {{"LowQual"}, "A", {"LowQual", "A"}},
      {{"LowQual", "A"}, "A", {"LowQual", "A"}},
      {{"A"}, "A", {"A"}},
  };
  // An existing PASS in either case, "." or an empty string is a placeholder that the new value
  // replaces. Real filters stay in front, and a value already listed is not added twice.
  for (const Case& c : cases) {
    RecordView r;
    r.filters = c.before;
    r.addFilter(c.value);
    EXPECT_EQ(r.filters, c.after);
  }
}

TEST(ApplyVarCal, RecordText) {
  std::string text = "chr1\t100\trs1\tA\tG\t30\tLowQual\tZ=1;DP=5;END=100;F\tGT\t0/1\t1/1";
  VCFLine line;
  ASSERT_EQ(line.parse(text.data()), 0);
  RecordView r;
  r.load(line);
  EXPECT_EQ(r.typeMask, 1);
  // INFO is written back in key order, so Z moves from first to last, and the flag F is printed
  // without "=".
  r.info.erase("END");
  r.info["VQSLOD"] = "1.5000";
  // PASS gets no special treatment as an added value: it is appended after LowQual.
  r.addFilter("PASS");
  EXPECT_EQ(r.text(), "chr1\t100\trs1\tA\tG\t30\tLowQual;PASS\tDP=5;F;VQSLOD=1.5000;Z=1\tGT\t0/1\t1/1\n");
  // Passing true yields the record as loaded, ignoring the edits above.
  EXPECT_EQ(r.text(true), "chr1\t100\trs1\tA\tG\t30\tLowQual\tZ=1;DP=5;END=100;F\tGT\t0/1\t1/1\n");
  std::string bare = "chr1\t5\t.\tA\tA\t.\t.\t.";
  ASSERT_EQ(line.parse(bare.data()), 0);
  // Reusing r checks that load() clears the filters and INFO of the previous record.
  r.load(line);
  EXPECT_EQ(r.typeMask, 0);
  EXPECT_TRUE(r.info.empty());
  EXPECT_EQ(r.text(), "chr1\t5\t.\tA\tA\t.\t.\t.\n");
}

TEST(ApplyVarCal, HeaderIds) {
  struct Case {
    const char *line, *id;
  } cases[] = {
      {"##INFO=<ID=DP,Number=1>\n", "DP"},
      {"##FILTER=<Description=\"a, ID=x\",ID=LowQual>\n", "LowQual"},
      {"##FILTER=<Description=\"say \\\"hi, ID=y\\\"\",ID=Q>", "Q"},
      {"##FILTER=<ID=>\n", ""},
      {"##fileformat=VCFv4.2\n", ""},
      {"##INFO=<Number=1>\n", ""},
  };
  // An "ID=" inside a quoted description must be skipped, even after an escaped quote. Lines
  // without an ID give an empty string.
  for (const Case& c : cases) EXPECT_EQ(headerId(c.line), c.id) << c.line;
}

TEST(ApplyVarCal, ModelParameters) {
  struct Case {
    std::map<std::string, std::string> map;
    bool ok;
    const char* message;  // part of what is printed
  } cases[] = {
      {{{"var_type", "indel"}, {"recal", "r"}, {"tranches_file", "t"}, {"sensitivity", "99.5"}}, true, ""},
      {{{"var_type", "SNP"}, {"recal", "r"}, {"tranches_file", "t"}, {"sensitivity", "101"}},
       false, "m: sensitivity val 101 is out of range [0.000000, 100.000000]"},
      {{{"var_type", "SNP"}, {"recal", "r"}, {"tranches_file", "t"}, {"vqslod_cutoff", "x"}},
       false, "m: Invalid vqslod_cutoff value x"},
      {{{"var_type", "SNP"}, {"recal", "r"}, {"tranches_file", "t"}, {"colour", "red"}}, false, "m: Unknown param colour"},
      {{{"var_type", "SNP"}}, false, "m: Missing param recal\nError: m: Missing param tranches_file"},
  };
  for (const Case& c : cases) {
    RecalModel m;
    m.name = "m";
    // Capture has to start before parseParams, which reports its errors on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.parseParams(c.map), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    // For the accepted case the message is empty, which find() matches at 0, so stderr goes
    // unchecked there. The last case shows that one call reports both missing parameters.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.ok) {
      // These values belong to the only accepted case, where "indel" maps to 2.
      EXPECT_EQ(m.varType, 2);
      EXPECT_EQ(m.sensitivity, 99.5);
      EXPECT_EQ(m.recalPath, "r");
    }
  }
}
