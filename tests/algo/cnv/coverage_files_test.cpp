/*
 * Checks that coverage tables survive loading and writing, that malformed ones are refused with a
 * message naming the place, and that tangent-normal output can be read back. Each test writes a
 * small table to a temporary path, loads it with loadTargetWeightMatrix() and inspects the matrix.
 * The second argument says whether starts in the file are 1-based; the optional third one asks for
 * read counts. Written outputs are taken out of the cleanup registry with drop_path() and removed
 * by the test itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "algo/cnv/coverage_files.h"
#include "algo/cnv/panel_of_normals.h"
#include "output/cleanup_registry.h"

namespace {

std::string scratch(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qv_cnvfiles_" + std::to_string(getpid()) + "_" + name)).string();
}

std::string write(const std::string& name, const std::string& text) {
  const std::string p = scratch(name);
  std::ofstream(p) << text;
  return p;
}

// A file that cannot be opened comes back as an empty string, so a missing output shows up as a
// failed comparison.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// These lines must come back byte for byte, including the uneven spacing around the equals signs.
const char kTitle[] = "##fileFormat  = tsv\n##title= Read counts per target and sample\n";

TEST(CoverageFiles, ReadCountTableRoundTrip) {
  const std::string p = write("in.tsv", std::string(kTitle) +
                                            "contig\tstart\tstop\tname\tS1\tS2\n"
                                            "chr1\t100\t200\tT1\t12\t7\n"
                                            "chr1\t010\t300\tT2\t1234567\t0.5\n");
  auto m = loadTargetWeightMatrix(p.c_str(), false);
  ASSERT_EQ(m->matrix->rows, 2);
  ASSERT_EQ(m->matrix->cols, 2);
  EXPECT_STREQ(m->matrix->sampleNames[1], "S2");
  // Decimal, never octal.
  EXPECT_EQ(m->matrix->targets[1]->begin, 10u);
  // Seven digits on purpose: "%g" keeps six and would write 1.23457e+06, so the round trip fails
  // unless whole counts are written in full.
  EXPECT_EQ(m->matrix->get(1, 0), 1234567.0);
  const std::string out = scratch("out.tsv");
  m->matrix->writeReadCounts(out.c_str());
  cleanup::drop_path(out);
  // Counts exactly, derived values as "%g".
  EXPECT_EQ(slurp(out), std::string(kTitle) +
                            "contig\tstart\tstop\tname\tS1\tS2\n"
                            "chr1\t100\t200\tT1\t12\t7\n"
                            "chr1\t10\t300\tT2\t1234567\t0.5\n");
  std::remove(p.c_str());
  std::remove(out.c_str());
}

TEST(CoverageFiles, MalformedTables) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"chr1\t100\t200\tT1\t3\n", "Ill-constructed input data file."},
      {"contig\tstart\tstop\tname\n", "Incomplete header in the input file."},
      {"# only a comment\ncontig\tstart\tstop\tname\tS1\n", "Incorrect input target weights file."},
      {"contig\tstart\tstop\tname\tS1\tS2\nchr1\t100\t200\tT1\t3\n", "Ill-constructed input data file. ("},
      {"contig\tstart\tstop\tname\tS1\nchr1\t0x10\t200\tT1\t3\n", "Ill-constructed input data file. ("},
      {"contig\tstart\tstop\tname\tS1\nchr1\t-1\t200\tT1\t3\n", "Ill-constructed input data file. ("},
      {"contig\tstart\tstop\tname\tS1\nchr1\t4294967296\t200\tT1\t3\n", "Ill-constructed input data file. ("},
  };
  // The last case is 2^32, one past the largest 32-bit start; it must be refused and not wrap to
  // 0. Messages ending in "(" go on with the place of the error, so only the beginning is
  // compared.
  for (const Case& c : cases) {
    const std::string p = write("bad.tsv", c.text);
    try {
      loadTargetWeightMatrix(p.c_str(), false);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.text << " -> " << e.what();
    }
    std::remove(p.c_str());
  }
  // Values: a read count is a whole decimal number of 0 or more; a
  // tangent-normal value may be negative. Named by file, line and column.
  struct ValueCase {
    const char* value;
    // Chooses the stricter rule: -5 is refused as a read count but accepted as a plain number.
    bool counts;
    const char* what;  // null: accepted
  } values[] = {
      {"abc", true, "a read count, a number of 0 or more"}, {"12x", true, "a read count, a number of 0 or more"},
      {"-5", true, "a read count, a number of 0 or more"},  {"-0", true, "a read count, a number of 0 or more"},
      {"inf", true, "a read count, a number of 0 or more"},
      {"0x10", true, "a read count, a number of 0 or more"}, {"1e", true, "a read count, a number of 0 or more"},
      {"abc", false, "a number"},                           {"-5", false, nullptr},
      {"12", true, nullptr},                                {"0.5", true, nullptr},
      {"1.5e2", true, nullptr},                             {"-1.25E-1", false, nullptr},
  };
  for (const ValueCase& c : values) {
    const std::string p = write("value.tsv", std::string("contig\tstart\tstop\tname\tS1\tS2\nchr1\t100\t200\tT1\t3\t") +
                                                 c.value + "\n");
    try {
      auto in = loadTargetWeightMatrix(p.c_str(), false, c.counts);
      // Reached only when the value was accepted, so a case that expects a message fails here.
      EXPECT_EQ(c.what, nullptr) << "accepted: " << c.value;
      EXPECT_EQ(in->matrix->get(0, 1), std::strtod(c.value, nullptr)) << c.value;
    } catch (const std::invalid_argument& e) {
      const std::string want = c.what ? "Ill-constructed input data file. (" + p + " line 2 column 6: \"" + c.value +
                                            "\" is not " + c.what + ")"
                                      : "accepted";
      EXPECT_EQ(std::string(e.what()), want) << c.value;
    }
    std::remove(p.c_str());
  }
  // The short line is named by file and line.
  const std::string p = write("short.tsv", "contig\tstart\tstop\tname\tS1\tS2\nchr1\t1\t2\tT1\t3\t4\nchr1\t5\t9\tT2\t3\n");
  try {
    loadTargetWeightMatrix(p.c_str(), false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(p + " line 3"), std::string::npos) << e.what();
  }
  std::remove(p.c_str());
  EXPECT_THROW(loadTargetWeightMatrix(scratch("missing.tsv").c_str(), false), std::invalid_argument);
  // A 1-based start of 0 cannot be made 0-based.
  const std::string z = write("zero.tsv", "contig\tstart\tstop\tname\tS1\nchr1\t0\t200\tT1\t3\n");
  // Start 0 minus 1 would leave the unsigned range. The same file is valid when its starts are
  // taken as 0-based.
  EXPECT_THROW(loadTargetWeightMatrix(z.c_str(), true), std::invalid_argument);
  EXPECT_NO_THROW(loadTargetWeightMatrix(z.c_str(), false));
  std::remove(z.c_str());
}

TEST(CoverageFiles, TangentNormalFileNamesEverySample) {
  const std::string p = write("tw.tsv", std::string(kTitle) +
                                            "contig\tstart\tstop\tname\tA\tB\n"
                                            "chr1\t100\t200\tT1\t1\t2\n"
                                            "chr2\t300\t400\tT2\t3\t4\n");
  auto in = loadTargetWeightMatrix(p.c_str(), false);
  TangentNormalResult r;
  r.input = in->matrix->clone().release();
  r.tangentNormal = new RowMajorMatrix(2, 2);
  // Fills in -0.5, -0.25, 0 and 0.25. These are exact in binary, so both the text and the values
  // read back can be compared without a tolerance.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.tangentNormal->set(i, j, 0.25 * (i * 2 + j) - 0.5);
  const std::string prefix = scratch("case");
  r.write(prefix.c_str());
  const std::string tn = prefix + ".tn.tsv";
  cleanup::drop_path(tn);
  // Starts are written 1-based, so 100 becomes 101 while the end stays 200. The title lines of the
  // input are not carried over.
  EXPECT_EQ(slurp(tn), "contig\tstart\tstop\tname\tA\tB\nchr1\t101\t200\tT1\t-0.5\t-0.25\nchr2\t301\t400\tT2\t0\t0.25\n");
  // Read back with 1-based starts: the same targets, both samples.
  auto back = loadTargetWeightMatrix(tn.c_str(), true);
  ASSERT_EQ(back->matrix->cols, 2);
  // The file says 301; the true flag on loading takes the 1 off again.
  EXPECT_EQ(back->matrix->targets[1]->begin, 300u);
  EXPECT_EQ(back->matrix->get(1, 1), 0.25);
  std::remove(p.c_str());
  std::remove(tn.c_str());
}

}  // namespace
