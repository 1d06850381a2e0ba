// VCF files on disk: conformance examples through the header and line
// readers, and a written demo file checked by bcftools and a golden copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/gq_block.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"
#include "test_tmp.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

std::string srcDir() { return QV_SRC_DIR; }

// True only when the shell could start bcftools and it exited with 0; a missing program makes the
// shell return nonzero, so both cases end up as false.
bool haveBcftools() { return system("bcftools --version >/dev/null 2>&1") == 0; }

// Collects standard output only, so callers that want messages too add 2>&1 to the command. The
// status is the raw wait status from pclose, fit for comparing with 0 but not an exit code: on
// Linux an exit of 1 shows as 256.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Binary mode keeps carriage returns, which the CRLF test looks for. A file that cannot be opened
// gives an empty string, so callers check for that where it matters.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads one line of any length without its newline; false at the end.
bool readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[4096];
  while (true) {
    // A line longer than the buffer arrives in several pieces, and the loop appends them until one
    // ends with the newline.
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    // A last line without a newline is still handed out; the next call then finds nothing and
    // returns false. A read error ends the lines the same way.
    if (n <= 0) return !line.empty();
    line.append(buf, static_cast<size_t>(n));
    if (line.back() == '\n') {
      line.pop_back();
      // The newline is already gone here, so a blank line is empty by now and back() must not be
      // called on it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
}

struct Loaded {
  VCFHeader header;
  // Refused lines count too, so the number can be held against a plain count of lines outside the
  // header.
  size_t lines = 0;
  std::vector<std::string> rejected;  // data lines the line reader refused
  bool headerFailed = false;
};

// Header and data lines come from the same handle, so the header must be read first. A file that
// cannot be opened is reported as a failed header, and a failed header read does not stop the data
// lines from being tried.
Loaded load(const std::string& path) {
  Loaded r;
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) {
    r.headerFailed = true;
    return r;
  }
  if (r.header.read(in.get()) < 0 || in->error()) r.headerFailed = true;
  std::string line;
  while (readLine(in.get(), line)) {
    if (line.empty() || line[0] == '#') continue;
    ++r.lines;
    VCFLine v;
    // parse takes a writable buffer, so it gets a copy and `line` stays intact for the report
    // below.
    std::string copy = line;
    if (v.parse(copy.data()) != 0) {
      r.rejected.push_back(line.substr(0, 60));
      continue;
    }
    // Every INFO entry and every sample's FORMAT values can be walked.
    for (VCFFieldIterator it(v, -1); it.index != -1; it.next()) {
    }
    // The number of samples comes from the header, not from the data line. The loop bodies are
    // empty because the walk itself is the check: it has to reach index -1.
    for (int s = 0; s < static_cast<int>(r.header.samples.size()); ++s)
      for (VCFFieldIterator it(v, s); it.index != -1; it.next()) {
      }
  }
  return r;
}

// The VCF 4.1 and 4.2 "passed" examples kept with the tests.
std::vector<std::string> conformanceFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const char* version : {"4.1", "4.2"}) {
    fs::path dir = fs::path(srcDir()) / "tests" / "data" / "conformance" / "vcf" / version / "passed";
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. The error_code overloads turn a missing folder into an empty
    // listing instead of an exception.
    EXPECT_TRUE(fs::is_directory(dir, ec)) << "test data folder missing: " << dir;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".vcf") files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting gives the same test order on any machine.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(conformance_vcf, PassedExamplesLoad) {
  std::vector<std::string> files = conformanceFiles();
  ASSERT_FALSE(files.empty());
  ASSERT_TRUE(haveBcftools()) << "bcftools missing (scripts/install-deps.sh)";
  for (const std::string& f : files) {
    Loaded r = load(f);
    EXPECT_FALSE(r.headerFailed) << f;
    EXPECT_TRUE(r.rejected.empty()) << f << ": " << (r.rejected.empty() ? "" : r.rejected[0]);
    int st = 0;
    // grep exits with 1 when the count is 0, so the printed number is used and the status is not
    // checked.
    std::string data = run("grep -vc '^#' '" + f + "'", &st);
    EXPECT_EQ(r.lines, static_cast<size_t>(atol(data.c_str()))) << f;
    // The sample columns agree with an independent reader.
    std::string names = run("bcftools query -l '" + f + "' 2>/dev/null", &st);
    // A file that bcftools itself refuses gives no list to compare with, so only the checks above
    // apply to it.
    if (st == 0) {
      std::string mine;
      for (const std::string& s : r.header.samples) mine += s + "\n";
      EXPECT_EQ(mine, names) << f;
    }
  }
}

// The demo header: what a GVCF-writing caller declares.
VCFHeader demoHeader() {
  // Description values carry their own quotes, and the closing nullptr ends each key and value
  // list. The order of addSample calls sets the column order, S1 before S2.
  VCFHeader h;
  h.addItem("contig", "chr1", "length", "1000", nullptr);
  h.addItem("contig", "chr2", "length", "500", nullptr);
  h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  h.addInfo("DP", "1", "Integer", "\"Approximate read depth; some reads may have been filtered\"");
  h.addInfo("AF", "A", "Float", "\"Allele Frequency, for each ALT allele, in the same order as listed\"");
  h.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(id);
  h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
  h.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  h.addItem("ALT", "NON_REF", "Description",
            "\"Represents any possible alternative allele at this location\"", nullptr);
  h.addLine("fileDate", "20261212");
  h.addLine("source", "quorvane vcf demo");
  h.addSample("S1");
  h.addSample("S2");
  return h;
}

// Writes the header and four records, which match the four rows expected from bcftools. The handle
// stays open, so the caller must close it before the file is read.
void writeDemo(IOHandle* out) {
  VCFHeader h = demoHeader();
  h.write(out);
  const std::vector<std::string>& samples = h.samples;

  static const char kRef1[] = "A";
  VCFRecord r;
  r.ref = {kRef1, 1, 0};
  r.chrom = "chr1";
  // Positions count from 0 in the record and from 1 in the file: 99 is written as 100.
  r.pos = 99;
  r.alts = {{"C", 1, 0}, NON_REF_ALLELE};
  r.qual = 45.678;
  r.addInfo("DP", 23);
  // AF is declared with one value for each ALT, so it is added twice: 0.5 for C and 0.0 for
  // NON_REF.
  r.addInfo("AF", 0.5);
  r.addInfo("AF", 0.0);
  for (const char* s : {"S1", "S2"}) {
    r.addFormat(s, "GT", "%s", s[1] == '1' ? "0/1" : "1/1");
    // One depth for each allele, REF first. PL below needs one value for each genotype, and three
    // alleles make 3 * 4 / 2 = 6.
    for (int v : {5, 6, 0}) r.addFormat(s, "AD", v);
    r.addFormat(s, "DP", 11);
    r.addFormat(s, "GQ", 40);
    for (int v : {90, 0, 120, 300, 320, 330}) r.addFormat(s, "PL", v);
  }
  r.print(out, samples);

  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  // The range is half-open and counts from 0, so 100 to 140 covers 40 positions, and bases, dp and
  // gq must hold 40 entries each.
  b.begin = 100;
  b.end = 140;
  b.bases.assign(40, 'c');
  std::vector<int32_t> dp(40, 9);
  // One shallower position makes the lowest depth differ from the usual 9.
  dp[3] = 4;
  b.dp = dp;
  b.gq.assign(40, 25);
  b.minPL = {0, 24, 360};
  // The block belongs to S1 alone, so S2 has no genotype in this row and shows as ./.
  VCFRecord block(b, "chr1", "S1");
  block.print(out, samples);

  static const char kRef3[] = "TAC";
  r.clear();
  r.ref = {kRef3, 3, 0};
  r.chrom = "chr1";
  r.pos = 199;
  // The third number says how many bases from the end of REF follow the allele's own text: "G"
  // plus the last two of TAC gives GAC.
  r.alts = {SPAN_DEL_ALLELE, {"G", 1, 2}, {"T", 1, 0}};  // "*", "GAC", "T"
  r.qual = 3.0;
  r.addFilter("LowQual");
  r.setInfoFlag("DB", true);
  r.addFormat("S1", "GT", "%s", "1/2");
  r.addFormat("S2", "DP", 2);
  r.print(out, samples);

  static const char kRef4[] = "gattaca";
  // Without this, the quality, the filter and the sample values of the record before would be
  // carried into this one, whose row must show dots.
  r.clear();
  r.ref = {kRef4, 7, 0};
  r.chrom = "chr2";
  r.pos = 9;
  r.id = "rs42";
  r.alts = {{"G", 1, 0}};
  r.print(out, samples);
}

// Drops the date line from both sides of the golden comparison, so the day of writing does not
// matter. Lines are rebuilt with "\n", which also evens out a missing final newline.
std::string withoutDate(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("##fileDate=", 0) != 0) out += line + "\n";
  return out;
}

TEST(VCFDemo, WrittenFileMatchesGoldenAndBcftools) {
  qv_test::ScopedTempDir tmp;
  for (const char* name : {"demo.vcf", "demo.vcf.gz"}) {
    std::string path = tmp.file(name);
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    ASSERT_TRUE(out) << path;
    writeDemo(out.get());
    ASSERT_EQ(out->close(), 0);
  }
  std::string golden = slurp(srcDir() + "/tests/data/vcf/demo.vcf");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(withoutDate(slurp(tmp.file("demo.vcf"))), withoutDate(golden));

  // Reading our own output back gives the same header text.
  std::unique_ptr<IOHandle> in(IOHandle::create(tmp.file("demo.vcf.gz").c_str(), "r"));
  ASSERT_TRUE(in);
  VCFHeader back;
  ASSERT_GT(back.read(in.get()), 0);
  qv_test::ScopedTempDir again;
  std::string rewritten = again.file("h.vcf");
  {
    std::unique_ptr<IOHandle> out(IOHandle::create(rewritten.c_str(), "w"));
    back.write(out.get());
    ASSERT_EQ(out->close(), 0);
  }
  // The second header is written without having been read from a file, so any difference in the
  // texts comes from the round trip.
  VCFHeader demo = demoHeader();
  std::unique_ptr<IOHandle> sink(IOHandle::create((again.file("d.vcf")).c_str(), "w"));
  demo.write(sink.get());
  sink->close();
  EXPECT_EQ(slurp(rewritten), slurp(again.file("d.vcf")));

  ASSERT_TRUE(haveBcftools()) << "bcftools missing (scripts/install-deps.sh)";
  for (const char* name : {"demo.vcf", "demo.vcf.gz"}) {
    // Accepted without a warning, with the sites and samples as written.
    int st = 0;
    // The converted output goes to /dev/null, which leaves only messages in the captured text; a
    // single warning makes it non-empty.
    std::string err = run("bcftools view -Ov -o /dev/null '" + tmp.file(name) + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << err;
    EXPECT_EQ(err, "") << name;
    std::string sites = run(
        "bcftools query -f '%CHROM %POS %ID %REF %ALT %QUAL %FILTER %INFO/END[ %GT]\\n' '" +
            tmp.file(name) + "' 2>&1",
        &st);
    EXPECT_EQ(st, 0) << sites;
    // The block's END is 140 unchanged, since an exclusive end counted from 0 equals an inclusive
    // end counted from 1. Lower-case reference bases come out in upper case.
    EXPECT_EQ(sites,
              "chr1 100 . A C,<NON_REF> 45.68 . . 0/1 1/1\n"
              "chr1 101 . C <NON_REF> . . 140 0/0 ./.\n"
              "chr1 200 . TAC *,GAC,T 3 LowQual . 1/2 ./.\n"
              "chr2 10 rs42 GATTACA G . . . ./. ./.\n")
        << name;
  }
}

// The IDs bcftools lists for the structured lines of `path`, one "key:ID" per line.
std::set<std::string> headerIds(const std::string& text) {
  std::set<std::string> ids;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find("=<ID=");
    if (line.rfind("##", 0) != 0 || eq == std::string::npos) continue;
    // For "##INFO=<ID=DP,Number=1" eq is 6, the ID starts at 11 and the comma is at 13, which
    // gives "INFO:DP".
    size_t end = line.find_first_of(",>", eq + 5);
    ids.insert(line.substr(2, eq - 2) + ":" + line.substr(eq + 5, end - eq - 5));
  }
  return ids;
}

TEST(VCFHeaderFile, Version41WithCRLFThroughBcftools) {
  ASSERT_TRUE(haveBcftools()) << "bcftools missing (scripts/install-deps.sh)";
  qv_test::ScopedTempDir tmp;
  std::string input = tmp.file("in.vcf");
  {
    std::ofstream f(input, std::ios::binary);
    // Binary mode keeps the line ends exactly as spelled. The comma inside the quoted DP
    // description must not be taken for a separator between keys.
    f << "##fileformat=VCFv4.1\r\n"
         "##source=test\r\n"
         "##contig=<ID=chr1,length=1000>\r\n"
         "##FILTER=<ID=q10,Description=\"Quality below 10\">\r\n"
         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth, all reads\">\r\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\r\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\r\n"
         "chr1\t5\t.\tA\tC\t.\t.\tDP=3\tGT\t0/1\t1/1\r\n";
  }
  std::unique_ptr<IOHandle> in(IOHandle::create(input.c_str(), "r"));
  VCFHeader h;
  ASSERT_GT(h.read(in.get()), 0);
  std::string output = tmp.file("out.vcf");
  {
    std::unique_ptr<IOHandle> out(IOHandle::create(output.c_str(), "w"));
    h.write(out.get());
    ASSERT_EQ(out->close(), 0);
  }
  std::string text = slurp(output);
  // The input declares 4.1, but the writer puts out its own version line.
  EXPECT_EQ(text.rfind("##fileformat=VCFv4.2\n", 0), 0u);
  EXPECT_NE(text.find("Description=\"Total depth, all reads\">\n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  int st = 0;
  std::string listed = run("bcftools view -h '" + output + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << listed;
  std::set<std::string> ids = headerIds(listed);
  ids.erase("FILTER:PASS");  // bcftools declares PASS itself
  EXPECT_EQ(ids, headerIds(text));
  EXPECT_NE(listed.find("\tS1\tS2\n"), std::string::npos);
}

}  // namespace
