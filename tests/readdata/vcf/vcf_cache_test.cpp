/*
 * Checks VCFCache, which reads the records of a window from a sorted, indexed VCF, against a
 * brute-force search over the same records in memory. makeSites builds the records and makeFile
 * writes and indexes them as plain text, as compressed data, or with the standard tools. Tests
 * then open a cache, set a contig, fetch a window and ask for records inside it, in that order.
 * The rest covers seeking, copies used by several threads, statistics, damaged files, the header
 * and the contig checks.
 */
#include "readdata/vcf/vcf_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "readdata/index/index_vcf.h"
#include "readdata/vcf/vcf_header.h"
#include "test_tmp.h"

namespace fs = std::filesystem;

namespace {

// Gives this suite's folders a prefix of their own; the base class does the rest.
class CacheTempDir : public qv_test::ScopedTempDir {
 public:
  CacheTempDir() : ScopedTempDir("qv_vcf_cache_") {}
};

// The stream closes when the function returns, so the file is complete by the time a caller
// indexes or opens it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// One record in both forms: the coordinates used by the brute-force search, and the exact row
// written to the file, without its newline.
struct Site {
  std::string chrom;
  uint32_t pos, end;  // 0-based, exclusive
  std::string line;
};

// A sorted VCF of two contigs: a site every 7 bases, a 300-base deletion
// every 50 sites, and long INFO texts now and then so lines fill many blocks.
std::vector<Site> makeSites() {
  std::vector<Site> sites;
  for (const char* chrom : {"chr1", "chr2"}) {
    for (int i = 0; i < 3000; ++i) {
      Site s;
      s.chrom = chrom;
      // Sites run from 1 to 1 + 7 * 2999 = 20994, so the windows near 21000 test the end of a
      // contig.
      s.pos = 1 + 7 * static_cast<uint32_t>(i);
      std::string info = "DP=" + std::to_string(i % 40);
      s.end = s.pos + 1;
      if (i % 50 == 0) {
        s.end = s.pos + 300;
        // END counts from 1 and includes its base, which is the same number as the 0-based
        // exclusive end, so it is written unchanged. POS below does need the + 1.
        info += ";END=" + std::to_string(s.end);
      }
      if (i % 97 == 0) info += ";NOTE=" + std::string(200 + i % 300, 'x');
      s.line = s.chrom + "\t" + std::to_string(s.pos + 1) + "\t.\tA\t" +
               (i % 50 == 0 ? "<DEL>" : "C") + "\t50\tPASS\t" + info + "\tGT\t0/1";
      sites.push_back(s);
    }
  }
  return sites;
}

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=30000,assembly=a1>\n"
    "##contig=<ID=chr2,length=25000,assembly=a1>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// The name picks the way the file is made: a "htslib_" prefix means bgzip and tabix, anything else
// goes through indexVcfFile. An empty result means that the tools failed, which callers have to
// check before opening the file.
std::string makeFile(const CacheTempDir& tmp, const std::vector<Site>& sites, const char* name) {
  std::string text = kHeader;
  for (const Site& s : sites) text += s.line + "\n";
  std::string src = tmp.file("src.vcf");
  writeText(src, text);
  std::string out = tmp.file(name);
  if (std::string(name).rfind("htslib_", 0) == 0) {
    // Compressed and indexed by the standard tools instead of our own writer.
    std::string cmd = "bgzip -c '" + src + "' > '" + out + "' && tabix -p vcf '" + out + "'";
    if (system(cmd.c_str()) != 0) return "";
    return out;
  }
  indexVcfFile(src.c_str(), out.c_str());
  return out;
}

// The reference answer: a plain scan for half-open overlap, so a long deletion that starts before
// the window counts as well. Rows are cut to 40 characters, as in got(), which keeps failure
// messages short and still includes the position.
std::vector<std::string> expected(const std::vector<Site>& sites, const std::string& chrom,
                                  uint32_t begin, uint32_t end) {
  std::vector<std::string> r;
  for (const Site& s : sites)
    if (s.chrom == chrom && s.pos < end && s.end > begin) r.push_back(s.line.substr(0, 40));
  return r;
}

// The window asked for must lie within the last one fetched.
std::vector<std::string> got(VCFCache& c, uint32_t begin, uint32_t end) {
  std::vector<VCFLine*> lines;
  c.getRecords(begin, end, lines);
  std::vector<std::string> r;
  for (VCFLine* l : lines) {
    // Rejoin the cut columns to compare with the source text.
    std::string s = std::string(l->text) + "\t" + (l->text + strlen(l->text) + 1);
    for (int k = 0; k < 8; ++k) s += std::string("\t") + l->column(static_cast<VCFLine::Column>(k));
    r.push_back(s.substr(0, 40));
  }
  return r;
}

class VCFCacheFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(VCFCacheFiles, WindowsMatchBruteForce) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, GetParam());
  ASSERT_FALSE(path.empty()) << "bgzip/tabix failed (scripts/install-deps.sh)";
  VCFCache cache(path.c_str());
  for (const char* chrom : {"chr1", "chr2"}) {
    cache.setContig(chrom);
    // Forward steps, small and large, then a step back.
    const uint32_t windows[][2] = {{0, 500},      {400, 1400},    {1000, 2000},  {1500, 2500},
                                   {2400, 2600},  {9000, 11000},  {10500, 10600}, {15000, 21000},
                                   {20990, 21010}, {500, 600},     {950, 1100},   {20950, 40000}};
    for (const auto& w : windows) {
      cache.fetch(w[0], w[1]);
      // The step splits each window into at most three queries: for [0,500) it is 167, giving
      // starts 0, 167 and 334. Each query spans up to 250 bases and is capped at the window's end,
      // so it never asks for more than was fetched.
      for (uint32_t b = w[0]; b < w[1]; b += (w[1] - w[0]) / 3 + 1) {
        uint32_t e = std::min(w[1], b + 250);
        EXPECT_EQ(got(cache, b, e), expected(sites, chrom, b, e))
            << GetParam() << " " << chrom << " [" << b << "," << e << ")";
      }
    }
  }
  // A contig that the file lacks is no error; the fetch simply finds nothing.
  cache.setContig("chrNone");
  cache.fetch(0, 1000);
  EXPECT_TRUE(got(cache, 0, 1000).empty());
}

TEST_P(VCFCacheFiles, ReadsOnWithoutSeeking) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, GetParam());
  ASSERT_FALSE(path.empty()) << "bgzip/tabix failed (scripts/install-deps.sh)";
  VCFCache cache(path.c_str());
  cache.setContig("chr1");
  cache.fetch(1000, 2000);
  int64_t seeks = cache.stats().seeks;
  EXPECT_GE(seeks, 1);
  cache.fetch(1500, 2500);
  // The new window starts after the old one did and overlaps it, so reading goes on from where it
  // stopped and the seek count must not change.
  EXPECT_EQ(cache.stats().seeks, seeks);
  cache.fetch(500, 600);  // backward: restart through the index
  EXPECT_GT(cache.stats().seeks, seeks);
  // A deletion at 0-based 700 (END 1001) overlaps a window that starts after it.
  cache.fetch(950, 1100);
  EXPECT_EQ(got(cache, 1000, 1100), expected(sites, "chr1", 1000, 1100));
  // Site 100 is this deletion: it begins at 1 + 7 * 100 = 701, written as POS 702, and ends at
  // 1001, so it covers base 1000.
  EXPECT_EQ(got(cache, 1000, 1100).front().substr(0, 8), "chr1\t702");
}

TEST_P(VCFCacheFiles, CopiesReadIndependently) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, GetParam());
  ASSERT_FALSE(path.empty()) << "bgzip/tabix failed (scripts/install-deps.sh)";
  VCFCache cache(path.c_str());
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> would pack the flags into shared words, and the
  // writes would race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread copies the shared cache for itself and then sets contig and window on the
      // copy, so no position is shared between threads.
      VCFCache copy(cache);
      copy.setContig(t % 2 ? "chr2" : "chr1");
      bool all = true;
      // Each thread moves by a different step: thread 0 reads adjoining windows, while thread 3
      // moves by 1300 and leaves gaps of 300 bases.
      for (uint32_t b = 0; b < 21000; b += 1000 + 100 * t) {
        copy.fetch(b, b + 1000);
        all = all && got(copy, b, b + 1000) == expected(sites, t % 2 ? "chr2" : "chr1", b, b + 1000);
      }
      ok[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VCFCacheFiles, ::testing::Values("data.vcf", "data.vcf.gz",
                                                            "htslib_data.vcf.gz"));

// A missing, empty, zero, negative or unreadable setting gives the default of 16777216. Suffixes
// K, M and G work in either case with powers of 1024, so 3M is 3 * 1048576 = 3145728. Too large a
// value is cut to 1073741824, as 99G shows.
TEST(VCFCache, MaxRecordSizeSetting) {
  struct Case {
    const char* text;
    int64_t size;
  } cases[] = {
      {nullptr, 16777216}, {"", 16777216},     {"0", 16777216},    {"64X", 16777216},
      {"64K", 65536},      {"64k", 65536},     {"3M", 3145728},    {"1g", 1073741824},
      {"100000", 100000},  {"-5", 16777216},   {"99G", 1073741824},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseMaxVcfRecordSize(c.text), c.size) << (c.text ? c.text : "null");
}

// The settings are read once per process, so the check runs in a fresh one.
TEST(VCFCache, CopiesAddTheirStatisticsIntoTheirSource) {
  // This style runs the test binary anew for the child, so the variable set below is in place
  // before anything there reads it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, "data.vcf.gz");
  EXPECT_EXIT(
      {
        setenv("VCFCACHE_DUMPSTAT", "1", 1);
        {
          VCFCache source(path.c_str());
          for (int i = 0; i < 2; ++i) {
            VCFCache copy(source);
            copy.setContig("chr1");
            copy.fetch(0, 100);
            std::vector<VCFLine*> lines;
            copy.getRecords(0, 100, lines);
          }
        }
        fflush(stderr);
        // The child runs the test from its start with a folder of its own,
        // and _exit skips the destructor that would remove it.
        std::error_code ec;
        fs::remove_all(tmp.path(), ec);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^stat: total 2/2 fills/seeks [0-9]+/0/[0-9]+/30 records/skipped/dropped/fetched .*data.vcf.gz\n$");
}

TEST(VCFCache, OpenErrors) {
  CacheTempDir tmp;
  // The rows get further and further into opening: no data, a wrong version, a first line that is
  // not the format line, and finally a good header with no index beside the file.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Empty vcf file "},
      {"##fileformat=VCFv3.3\n", "Unsupported format v3.3 for vcf file "},
      {"##source=x\n##fileformat=VCFv4.2\n", "Unrecognized format for vcf file "},
      {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
       "Failed to load index for "},
  };
  for (const Case& c : cases) {
    std::string path = tmp.file("bad.vcf");
    writeText(path, c.text);
    try {
      VCFCache cache(path.c_str());
      ADD_FAILURE() << "opened: " << c.text;
    } catch (const std::runtime_error& e) {
      std::string want = std::string("Error: ") + c.message + path + "\n";
      // A missing index also says how to make one.
      if (std::strstr(c.message, "index"))
        want += path + " is not compressed; compress and index it with: bgzip " + path + " && tabix -p vcf " + path + ".gz";
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  EXPECT_THROW(VCFCache(tmp.file("missing.vcf").c_str()), std::runtime_error);
}

TEST(VCFCache, CorruptDataIsReported) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, "data.vcf");
  std::string text;
  {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  // The site at POS 1402 lies inside the fetched window. The first change makes its contig
  // disagree with the index; the second replaces two tabs so that the columns no longer split.
  struct Case {
    std::string from, to;
    const char* message;
  } cases[] = {
      // Same lengths, so the index offsets still hold.
      {"chr1\t1402\t", "chrX\t1402\t", "Error: Corrupted index for "},
      {"chr1\t1402\t.\t", "chr1\t1402___", "Error: Corrupted vcf file "},
  };
  for (const Case& c : cases) {
    // Damage is done to a fresh copy of the good text, so the cases do not add up.
    std::string broken = text;
    size_t at = broken.find(c.from);
    ASSERT_NE(at, std::string::npos);
    broken.replace(at, c.from.size(), c.to);
    writeText(path, broken);
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    try {
      // Opening the file and setting the contig both succeed; the damage is found when the record
      // is read.
      cache.fetch(1000, 2000);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message + path + "\n");
    }
  }
  // The data ends inside a line: the final newline becomes another byte, so
  // the file keeps the size its index recorded.
  std::string cut = text;
  cut.back() = '1';
  writeText(path, cut);
  VCFCache cache(path.c_str());
  // The last line of the file belongs to chr2 at 20994, so the window has to reach that far to
  // meet the missing newline.
  cache.setContig("chr2");
  try {
    cache.fetch(20000, 21000);
    ADD_FAILURE() << "truncated";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Truncated vcf file " + path);
  }
}

TEST(VCFCache, LongLinesGrowTheBlocks) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  sites.resize(10);
  // The long row is the fifth of ten. The comparison covers the rows after it too, so reading has
  // to carry on correctly past the 40000 added bytes.
  sites[4].line += ";" + std::string(40000, 'y');
  std::string path = makeFile(tmp, sites, "long.vcf.gz");
  VCFCache cache(path.c_str());
  cache.setContig("chr1");
  cache.fetch(0, 100);
  EXPECT_EQ(got(cache, 0, 100), expected(sites, "chr1", 0, 100));
}

TEST(VCFCache, HeaderFirstLineAndContigs) {
  CacheTempDir tmp;
  std::vector<Site> sites = makeSites();
  std::string path = makeFile(tmp, sites, "data.vcf.gz");
  VCFCache cache(path.c_str());
  VCFHeader header;
  std::vector<char> buffer;
  VCFLine* first = cache.readFirstLine(header, buffer);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->text, "chr1");
  // The row says POS 2; the parsed position counts from 0.
  EXPECT_EQ(first->pos, 1u);
  EXPECT_EQ(header.samples, std::vector<std::string>{"S1"});
  const std::vector<Contig>& contigs = cache.getContigs();
  ASSERT_EQ(contigs.size(), 2u);
  EXPECT_STREQ(contigs[1].name, "chr2");
  EXPECT_EQ(contigs[1].length, 25000u);

  // chr2 is one base longer here than in the file's header. A difference in length is printed but
  // does not fail the check, which returns 0.
  std::vector<Contig> ref = {{"chr1", 0, 30000}, {"chr2", 0, 25001}};
  ContigMap map = {{"chr1", 0}, {"chr2", 1}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.checkContigs(ref, map, false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Contig chr2 has a different size in the vcf file " + path + " than in the reference\n");
  // The list and the map describe the same reference, so both lose chr2 together.
  ref.pop_back();
  map.erase("chr2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.checkContigs(ref, map, false), 1);
  // One capture spans both calls and holds a single message, so passing true must accept the
  // missing contig silently.
  EXPECT_EQ(cache.checkContigs(ref, map, true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Contig chr2 from the vcf file " + path + " is not present in the reference\n");
  // When no contig is shared, one general warning replaces the message per contig.
  std::vector<Contig> other = {{"x", 0, 5}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache.checkContigs(other, {{"x", 0}}, false), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Contigs in the vcf file " + path + " do not match any contigs in the reference\n");
  EXPECT_EQ(checkVcfContigs(nullptr, path.c_str(), true), 1);

  {
    // A file with a header and no records can still be indexed and opened; the null result is how
    // a caller learns that there is no first line.
    std::vector<Site> none;
    std::string made = makeFile(tmp, none, "empty.vcf.gz");
    VCFCache c(made.c_str());
    EXPECT_EQ(c.readFirstLine(header, buffer), nullptr);
  }
}

}  // namespace
