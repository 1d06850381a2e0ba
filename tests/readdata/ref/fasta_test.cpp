#include "readdata/ref/fasta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include "test_tmp.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_samtools() { return std::system("samtools --version >/dev/null 2>&1") == 0; }

// Contigs of random bases in lines of `width`, with optional CRLF line ends
// and lower-case stretches (soft-masked repeats).
std::string make_fasta(const std::vector<std::pair<std::string, size_t>>& contigs, size_t width,
                       bool crlf, bool lower, unsigned seed) {
  std::mt19937 rng(seed);
  const char* eol = crlf ? "\r\n" : "\n";
  std::string out;
  for (const auto& [name, len] : contigs) {
    out += ">" + name + " description text" + eol;
    bool masked = false;
    for (size_t i = 0; i < len; ++i) {
      if (lower && rng() % 200 == 0) masked = !masked;
      char c = "ACGTN"[rng() % (rng() % 50 == 0 ? 5 : 4)];
      out += masked ? char(c | 0x20) : c;
      if ((i + 1) % width == 0 || i + 1 == len) out += eol;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(c & 0xDF);
  return s;
}

// Bases of samtools faidx for each region (one call), without headers and
// line ends.
std::vector<std::string> samtools_fetch(const std::string& fa, const std::vector<std::string>& regions) {
  std::string cmd = "samtools faidx '" + fa + "'";
  for (const std::string& r : regions) cmd += " '" + r + "'";
  std::string out = run(cmd + " 2>/dev/null");
  std::vector<std::string> seqs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    if (out[pos] == '>') {
      seqs.emplace_back();
    } else if (!seqs.empty()) {
      for (size_t i = pos; i < nl; ++i)
        if (out[i] != '\r') seqs.back() += out[i];
    }
    pos = nl + 1;
  }
  return seqs;
}

std::string fetch(FAHandle& h, const char* contig, uint32_t b, uint32_t e) {
  std::string buf(e > b ? e - b : 0, '\0');
  int32_t n = h.fetch(contig, b, e, buf.data());
  if (n < 0) return "<fail>";
  buf.resize(size_t(n));
  return buf;
}

class FastaAgainstSamtools : public ::testing::TestWithParam<bool> {};

TEST_P(FastaAgainstSamtools, FetchEqualsSamtoolsFaidx) {
  ASSERT_TRUE(have_samtools()) << "samtools missing (scripts/install-deps.sh)";
  const bool crlfLower = GetParam();
  qv_test::ScopedTempDir td;
  std::string fa = td.file("ref.fa");
  write_file(fa, make_fasta({{"c1", 5000}, {"c2", 1234}, {"c3", 60}}, 60, crlfLower, crlfLower, 7));
  ASSERT_EQ(std::system(("samtools faidx '" + fa + "'").c_str()), 0);
  FAHandle h(fa);
  struct R {
    const char* c;
    uint32_t b, e;
  };
  // Inside a line, across one and several line ends, whole lines, up to and
  // past the contig end.
  std::vector<R> ranges = {{"c1", 0, 1},     {"c1", 3, 40},      {"c1", 55, 65},   {"c1", 59, 61},
                           {"c1", 60, 120},  {"c1", 100, 1000},  {"c1", 4990, 5000}, {"c1", 4990, 6000},
                           {"c2", 0, 1234},  {"c2", 1199, 1201}, {"c2", 1200, 1234}, {"c3", 0, 60},
                           {"c3", 59, 60},   {"c1", 4000, 4100}, {"c1", 0, 5000}};
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) {
    uint32_t b = rng() % 5000, len = 1 + rng() % 400;
    ranges.push_back({"c1", b, b + len});
  }
  std::vector<std::string> regions;
  for (const R& r : ranges)
    regions.push_back(std::string(r.c) + ":" + std::to_string(r.b + 1) + "-" + std::to_string(r.e));
  std::vector<std::string> expect = samtools_fetch(fa, regions);
  ASSERT_EQ(expect.size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(fetch(h, ranges[i].c, ranges[i].b, ranges[i].e), upper(expect[i])) << regions[i];
}

INSTANTIATE_TEST_SUITE_P(LfAndCrlfLower, FastaAgainstSamtools, ::testing::Values(false, true));

TEST(Fasta, FetchEdgeCases) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("ref.fa");
  write_file(fa, ">a\nACGTacgtAC\nGT\n>b\nNNNN\n");
  write_file(fa + ".fai", "a\t12\t3\t10\t11\nb\t4\t20\t4\t5\n");
  FAHandle h(fa);
  char buf[32] = {0};
  EXPECT_EQ(h.fetch("a", 5, 5, buf), 0);
  EXPECT_EQ(h.fetch("a", 12, 20, buf), 0);
  EXPECT_EQ(h.fetch("a", 7, 100, buf), 5);
  EXPECT_EQ(std::string(buf, 5), "TACGT");
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.fetch("zz", 0, 5, buf), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fetch(h, "a", 0, 12), "ACGTACGTACGT");
  EXPECT_EQ(fetch(h, "b", 0, 4), "NNNN");
  // Consecutive windows across the line end.
  EXPECT_EQ(fetch(h, "a", 8, 10), "AC");
  EXPECT_EQ(fetch(h, "a", 10, 12), "GT");
}

TEST(Fasta, TruncatedFileFailsFetch) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("ref.fa");
  // The file is cut short after its index was checked (beyond what the
  // reader has buffered).
  std::string whole = ">a\n";
  for (int i = 0; i < 4000; ++i) whole += std::string(60, "ACGT"[i % 4]) + "\n";
  write_file(fa, whole);
  write_file(fa + ".fai", "a\t240000\t3\t60\t61\n");
  FAHandle h(fa);
  ASSERT_EQ(::truncate(fa.c_str(), 100000), 0);
  char buf[100];
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.fetch("a", 200000, 200100, buf), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Truncated contig a in FASTA file"), std::string::npos);
}

std::string open_error(const std::string& path) {
  try {
    FAHandle h(path);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Fasta, IndexChoiceAndErrors) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("ref.fa");
  // Both indexes below fit the file; only one lists contig b.
  write_file(fa, ">a\nACGTACGTAC\nACGT\n>b\nAC\n");
  // Only ref.fai: used.
  write_file(td.file("ref.fai"), "a\t14\t3\t10\t11\n");
  {
    FAHandle h(fa);
    EXPECT_EQ(h.index().entries.count("b"), 0u);
  }
  // Both: ref.fa.fai wins.
  write_file(fa + ".fai", "a\t14\t3\t10\t11\nb\t2\t22\t2\t3\n");
  {
    FAHandle h(fa);
    EXPECT_EQ(h.index().entries.count("b"), 1u);
  }
  // The start of the file is checked before the index is looked for, so a
  // real index fails as a bad header; an empty one reaches the name check.
  write_file(td.file("empty.fai"), "");
  EXPECT_EQ(open_error(td.file("empty.fai")), "Error: FASTA input " + td.file("empty.fai") + " is an index file\n");
  write_file(td.file("empty.fai.fai"), "");
  EXPECT_EQ(open_error(td.file("empty.fai")), "");

  std::string noext = td.file("refnoext");
  write_file(noext, ">a\nAC\n");
  EXPECT_EQ(open_error(noext), "Error: Failed to find FASTA index file for " + noext + "\n" + noext +
                                   " has no index " + noext + ".fai; create it with: samtools faidx " + noext);
  std::string other = td.file("other.fasta");
  write_file(other, ">a\nAC\n");
  EXPECT_EQ(open_error(other), "Error: Failed to find FASTA index file for " + other + "\n" + other +
                                   " has no index " + other + ".fai; create it with: samtools faidx " + other);
  EXPECT_EQ(open_error(td.file("missing.fa")).rfind("Error: Failed to open FASTA file " + td.file("missing.fa") + ": ", 0), 0u);
}

TEST(Fasta, HeaderCheck) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("r.fa");
  // The index of each file that opens points at its bases.
  write_file(fa + ".fai", "a\t2\t16\t2\t3\n");
  write_file(fa, "\n\n\r\n;comment\n>a\nAC\n");
  EXPECT_EQ(open_error(fa), "");

  write_file(fa, " >a\nAC\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_error(fa), "Error: Invalid input file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: FASTA: Invalid header at line 1 in " + fa + "\n");

  write_file(fa, ";" + std::string(11251, 'x') + "\n>a\nAC\n");  // 11253 with the line feed
  write_file(fa + ".fai", "a\t2\t11256\t2\t3\n");
  EXPECT_EQ(open_error(fa), "");
  write_file(fa, ";" + std::string(11252, 'x') + "\n>a\nAC\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_error(fa), "Error: Invalid input file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: FASTA: Comment too long at line 1 in " + fa + "\n");

  write_file(fa, "");
  write_file(fa + ".fai", "");
  EXPECT_EQ(open_error(fa), "");
}

// An index kept when its FASTA was rewritten addresses other bytes: every
// entry's first base must follow a line end, its first and last lines end
// where the index says (with "\r" before the "\n" when the line width says
// so), and the next contig or the end of the file follow its last line.
TEST(Fasta, IndexMustFitTheFile) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("r.fa");
  struct Case {
    std::string fasta, fai;
    bool fits;
  } cases[] = {
      {">a\nACGT\nAC\n>b\nGG\n", "a\t6\t3\t4\t5\nb\t2\t14\t2\t3\n", true},
      // Rewrapped at three bases a line, the old index kept.
      {">a\nACG\nTAC\n>b\nGG\n", "a\t6\t3\t4\t5\nb\t2\t16\t2\t3\n", false},
      // A contig moved by one byte.
      {">a\nACGT\nAC\n>bb\nGG\n", "a\t6\t3\t4\t5\nbb\t2\t14\t2\t3\n", false},
      // Windows line ends: width = bases + 2, "\r" where the bases end.
      {">a\r\nACGT\r\nAC\r\n", "a\t6\t4\t4\t6\n", true},
      {">a\r\nACGT\r\nAC\r\n", "a\t6\t4\t4\t5\n", false},
      // The last line without a line end, and a contig shorter than a line.
      {">a\nACGT\nAC", "a\t6\t3\t4\t5\n", true},
      {">a\nAC", "a\t2\t3\t60\t61\n", true},
      {">a\nACG\n", "a\t2\t3\t60\t61\n", false},
      // An empty contig has no bytes to check.
      {">a\n>b\nAC\n", "a\t0\t3\t0\t0\nb\t2\t6\t2\t3\n", true},
      // The last contig changed in length, its first line kept: grown by a
      // line, grown within its last line, shrunk by bases and by a line.
      {">a\nACGT\nAC\n>b\nGGGG\nGG\nGG\n", "a\t6\t3\t4\t5\nb\t6\t14\t4\t5\n", false},
      {">a\nACGT\nAC\n>b\nGGGG\nGGG\n", "a\t6\t3\t4\t5\nb\t6\t14\t4\t5\n", false},
      {">a\nACGT\nAC\n>b\nGGGG\nG\n", "a\t6\t3\t4\t5\nb\t6\t14\t4\t5\n", false},
      {">a\nACGT\nAC\n>b\nGGGG\n", "a\t6\t3\t4\t5\nb\t6\t14\t4\t5\n", false},
      {">a\nACGT\nAC\n>b\nGGGG\nGG\n", "a\t6\t3\t4\t5\nb\t6\t14\t4\t5\n", true},
      // A first contig that lost its last line, the next one moved up.
      {">a\nACGT\n>b\nGG\n", "a\t6\t3\t4\t5\n", false},
      // Blank lines after the last contig.
      {">a\nACGT\nAC\n\n", "a\t6\t3\t4\t5\n", true},
      {">a\r\nACGT\r\nAC\r\n\r\n", "a\t6\t4\t4\t6\n", true},
  };
  for (const Case& c : cases) {
    write_file(fa, c.fasta);
    write_file(fa + ".fai", c.fai);
    const std::string error = open_error(fa);
    if (c.fits) {
      EXPECT_EQ(error, "") << c.fasta;
    } else {
      EXPECT_EQ(error.rfind("Error: Invalid input file " + fa + ".fai\nthe .fai does not match " + fa +
                                "; recreate it with: samtools faidx " + fa + " (",
                            0),
                0u)
          << c.fasta << " gave " << error;
    }
  }
}

TEST(Fasta, IndexErrors) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("r.fa");
  write_file(fa, ">a\nAC\n");
  struct Case {
    std::string fai, printed;
  } cases[] = {
      {"a\t2\t3\t2\t3\na\t2\t3\t2\t3\n", "Error: FASTA: Duplicate index entry at line 2\n"},
      {"a\t2\t3\t2\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"a\t2\t3\t2\t3\n\n", "Error: FASTA: Malformed index entry at line 2\n"},
      {"a 2 3 2 3\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"a\t2\t3\t0\t0\n", "Error: FASTA: Malformed index entry at line 1\n"},
  };
  for (const Case& c : cases) {
    write_file(fa + ".fai", c.fai);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_error(fa), "Error: Invalid input file " + fa + ".fai") << c.fai;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.fai;
  }
  // A name followed by a description keeps only the name.
  write_file(fa + ".fai", "a desc\t2\t3\t2\t3\textra\n");
  FAHandle h(fa);
  EXPECT_EQ(fetch(h, "a", 0, 2), "AC");
}

TEST(Fasta, GetContigsSkipsKnownNames) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("r.fa");
  write_file(fa, ">a\nAC\n>b\nACG\n>c\nA\n");
  write_file(fa + ".fai", "a\t2\t3\t2\t3\nb\t3\t9\t3\t4\nc\t1\t16\t1\t2\n");
  FAHandle h(fa);
  std::vector<Contig> contigs;
  ContigMap map{{"b", 7}};
  h.getContigs(contigs, map);
  ASSERT_EQ(contigs.size(), 2u);
  EXPECT_STREQ(contigs[0].name, "a");
  EXPECT_STREQ(contigs[1].name, "c");
  EXPECT_EQ(contigs[1].length, 1u);
  EXPECT_EQ(contigs[1].begin, 0);
  EXPECT_EQ(map.at("c"), 1);
  EXPECT_EQ(map.at("b"), 7);
}

TEST(Fasta, CopiesReadConcurrently) {
  qv_test::ScopedTempDir td;
  std::string fa = td.file("ref.fa");
  write_file(fa, make_fasta({{"c1", 200000}, {"c2", 50000}}, 70, false, true, 11));
  write_file(fa + ".fai", "c1\t200000\t" + std::to_string(std::string(">c1 description text\n").size()) +
                              "\t70\t71\n");
  FAHandle h(fa);
  std::string expect = fetch(h, "c1", 0, 200000);
  ASSERT_EQ(expect.size(), 200000u);
  std::vector<std::string> got(8);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        FAHandle copy(h);
        std::mt19937 rng(t);
        std::string& out = got[t];
        out.assign(200000, '\0');
        // Alternate random jumps and consecutive windows.
        for (int i = 0; i < 300; ++i) {
          uint32_t b = rng() % 199000, e = b + 1 + rng() % 1000;
          copy.fetch("c1", b, e, &out[b]);
        }
        for (uint32_t b = 0; b < 200000; b += 1000) copy.fetch("c1", b, b + 1000, &out[b]);
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], expect) << "thread " << t;
}

}  // namespace
