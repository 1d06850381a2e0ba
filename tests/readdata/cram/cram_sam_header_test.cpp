// The CRAM SAM-header dictionary: round trips of real headers, the exact line
// order of rebuilt text, parse errors and their messages, lookups, program
// chains and tag edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/cram/cram_sam_header.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

// Headers are reference counted, so the smart pointer gives up one hold and does not delete the
// object itself.
struct HeaderDeleter {
  void operator()(CramSamHeader* h) const { cram_header_release(h); }
};
using HeaderPtr = std::unique_ptr<CramSamHeader, HeaderDeleter>;

// Passes the length along, so a NUL inside the text does not end it. A length of 0 means reading
// up to the NUL, which for an empty string comes to the same thing.
HeaderPtr parse(const std::string& text) { return HeaderPtr(cram_header_parse(text.data(), text.size())); }

// Uses the stored length and not the terminator, so bytes after an embedded NUL are compared too.
std::string text_of(const CramSamHeader* h) {
  return std::string(cram_header_text(h), cram_header_text_length(h));
}

// Until this call a parsed header still returns its input text. Rebuilding writes the text anew
// from the stored lines and tags, which is what the round trips check.
std::string rebuilt(CramSamHeader* h) {
  EXPECT_EQ(cram_header_rebuild_text(h), 0);
  return text_of(h);
}

// Splitting drops the newlines, so a missing newline at the end makes no difference to the
// comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Follows the chain of tags in stored order, so the result checks order as well as content.
std::vector<std::string> tags_of(const CramHeaderLine* line) {
  std::vector<std::string> out;
  for (const CramHeaderTag* t = line->tag; t; t = t->next) out.emplace_back(t->text, t->length);
  return out;
}

// A command that cannot be started gives an empty string. One that starts but exits with an error
// fails the test at pclose, and its partial output is still returned.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The header lines at the top of a SAM file.
std::string sam_header(const std::string& path) {
  // Stops at the first line that does not start with '@', so the alignments are not read. Every
  // header line gets a newline, even one that ended the file without it.
  std::ifstream in(path);
  std::string out;
  for (std::string l; std::getline(in, l) && !l.empty() && l[0] == '@';) out += l + "\n";
  return out;
}

struct HeaderCase {
  std::string name, text;
};

// Collects the header of one BAM file and those of the conformance SAM files. The checks for
// missing input sit here, because an empty list would let the round-trip test pass without testing
// anything.
std::vector<HeaderCase> real_headers() {
  std::vector<HeaderCase> out;
  const char* data = getenv("QV_TESTDATA");
  // Without QV_TESTDATA the path becomes "/reads.bam", and the check below names it in its failure
  // message.
  std::string bam = std::string(data ? data : "") + "/reads.bam";
  EXPECT_TRUE(fs::exists(bam)) << bam;
  // Needs samtools on the PATH. Its output serves as an independent reading of the header.
  out.push_back({"reads.bam", command_output("samtools view -H '" + bam + "'")});
  // The source tree as compiled in, so the test finds its files wherever it runs.
  fs::path dir = fs::path(QV_SRC_DIR) / "tests" / "data" / "conformance" / "cram" / "3.0" / "passed";
  std::vector<fs::path> sams;
  // With an error code a missing directory gives an empty listing and no exception, so the failure
  // shows up in the size check below, which prints the directory.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".sam") sams.push_back(e.path());
  // Directory listings come in no fixed order, and sorting keeps the sequence of cases the same
  // between runs.
  std::sort(sams.begin(), sams.end());
  EXPECT_GT(sams.size(), 50u) << dir;
  for (const fs::path& p : sams) out.push_back({p.filename().string(), sam_header(p.string())});
  return out;
}

TEST(CramSamHeader, RealHeadersRoundTrip) {
  for (const HeaderCase& c : real_headers()) {
    SCOPED_TRACE(c.name);
    HeaderPtr h = parse(c.text);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> in = lines_of(c.text);
    // The references are the @SQ lines' SN and LN, in order.
    std::vector<std::pair<std::string, int64_t>> want, got;
    std::vector<std::string> sq;
    // The expected references are taken from the raw text with plain string splitting, so they do
    // not depend on the parser under test.
    for (const std::string& l : in) {
      if (l.rfind("@SQ\t", 0) != 0) continue;
      sq.push_back(l);
      std::string sn;
      int64_t ln = 0;
      // Skips the four characters of "@SQ\t", so the loop sees only the fields.
      std::istringstream fields(l.substr(4));
      for (std::string f; std::getline(fields, f, '\t');) {
        if (f.rfind("SN:", 0) == 0) sn = f.substr(3);
        if (f.rfind("LN:", 0) == 0) ln = std::stoll(f.substr(3));
      }
      want.emplace_back(sn, ln);
    }
    for (int32_t i = 0; i < h->ref_count; ++i) got.emplace_back(h->refs[i].name, h->refs[i].length);
    EXPECT_EQ(got, want);
    // The rebuilt text groups lines by type and can differ from the input in order. Sorted copies
    // prove that no line was lost, added or altered, and the order that matters is checked
    // separately.
    std::vector<std::string> out = lines_of(rebuilt(h.get()));
    // Same lines; @HD first; @SQ lines in input order.
    std::vector<std::string> a = in, b = out;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    if (!in.empty() && in[0].rfind("@HD", 0) == 0) {
      EXPECT_EQ(out[0], in[0]);
    }
    std::vector<std::string> out_sq;
    for (const std::string& l : out)
      if (l.rfind("@SQ\t", 0) == 0) out_sq.push_back(l);
    // The position of an @SQ line is the reference's index, so these lines must keep their
    // relative order.
    EXPECT_EQ(out_sq, sq);
  }
}

// The expected texts pin the exact order of types, which follows the hash buckets and not the
// input. With no @HD line, input in the order SQ, CO, PG comes back as PG, SQ, CO.
TEST(CramSamHeader, RebuildOrder) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"HD and SQ only come back unchanged",
       "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:20\tM5:0123\n@SQ\tSN:chrM\tLN:16569\n",
       "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:20\tM5:0123\n@SQ\tSN:chrM\tLN:16569\n"},
      {"types in bucket order, lines in input order, second HD dropped",
       "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@RG\tID:r1\tSM:s\n@SQ\tSN:b\tLN:2\n@PG\tID:p1\tPN:x\n@CO\tfirst\n"
       "@HD\tVN:1.4\n@RG\tID:r2\tSM:s\n@CO\tsecond\n@PG\tID:p2\tPP:p1\n",
       "@HD\tVN:1.6\n@PG\tID:p1\tPN:x\n@PG\tID:p2\tPP:p1\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@CO\tfirst\n"
       "@CO\tsecond\n@RG\tID:r1\tSM:s\n@RG\tID:r2\tSM:s\n"},
      {"no HD: buckets only", "@SQ\tSN:a\tLN:1\n@CO\tc\n@PG\tID:p\n",
       // SQ in bucket 1, CO in 3, PG probes from 3 to 0
       "@PG\tID:p\n@SQ\tSN:a\tLN:1\n@CO\tc\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderPtr h = parse(c.in);
    ASSERT_NE(h, nullptr);
    // Checked before the rebuild, so it also shows that a second @HD line is still in the kept
    // text and disappears only when the text is built anew.
    EXPECT_EQ(text_of(h.get()), c.in);  // parsed text is kept as given
    EXPECT_EQ(rebuilt(h.get()), c.out);
  }
}

// Holds one input and what the parser must print for it. The outcome of the parse is derived from
// whether a message is expected.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;  // empty: the parse succeeds
};

TEST(CramSamHeader, ParseErrors) {
  const ErrorCase cases[] = {
      {"blank instead of tab", "@HD\tVN:1.6\n@SQ SN:a\tLN:1\n", "Missing tab at line 2: \"@SQ SN:a\tLN:1\"\n"},
      {"CO without tab", "@CO comment\n", "Missing tab at line 1: \"@CO comment\"\n"},
      {"field without colon", "@SQ\tSN\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN\tLN:1\"\n"},
      {"empty field", "@SQ\tSN:a\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\tLN:1\"\n"},
      {"trailing tab", "@SQ\tSN:a\t\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\"\n"},
      {"digit in type", "@S1\tSN:a\n", "Header line does not have a two character key at line 1: \"@S1\tSN:a\"\n"},
      {"no @", "SQ\tSN:a\n", "Header line does not start with '@' at line 1: \"SQ\tSN:a\"\n"},
      {"empty line on line 3", "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n\n@SQ\tSN:b\tLN:1\n",
       "Header line does not start with '@' at line 3: \"\"\n"},
      {"ends after @", "@HD\tVN:1.6\n@", "Header line does not have a two character key at line 2: \"@\"\n"},
      {"ends after one letter", "@HD\tVN:1.6\n@S", "Header line does not have a two character key at line 2: \"@S\"\n"},
      {"ends after the type", "@HD\tVN:1.6\n@SQ", ""},
      {"only the type", "@SQ\n@HD\tVN:1.6\n", ""},
      {"no final newline", "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1", ""},
  };
  // Messages carry a line number counted from 1 and quote the offending line in full, so they are
  // compared exactly.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    HeaderPtr h = parse(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    // For input that parses the expected text is empty, so this also demands that success prints
    // nothing.
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(h == nullptr, !c.message.empty());
  }
}

// The text is read only up to the given length, wherever that cuts it; the
// bytes after the cut (present in memory) never reach the dictionary.
TEST(CramSamHeader, ParsesOnlyTheGivenLength) {
  // The first line takes 20 bytes, newline included. A cut at 17 therefore ends in "LN:10" and
  // gives length 10, and a cut at 24 ends right after the tab of "@CO\t".
  const std::string full = "@SQ\tSN:chr1\tLN:1000\n@CO\tsee\tthis\n";
  // A length of 0 stands for no @SQ reference expected. A null comment means no @CO line, while an
  // empty one means a line whose single tag has no text.
  struct Case {
    size_t cut;
    std::string message;  // empty: parses
    int64_t length;
    const char* comment;
  } cases[] = {
      {1, "Header line does not have a two character key at line 1: \"@\"\n", 0, nullptr},
      {3, "", 0, nullptr},  // "@SQ": nothing added
      {4, "Malformed key:value pair at line 1: \"@SQ\t\"\n", 0, nullptr},
      {6, "Malformed key:value pair at line 1: \"@SQ\tSN\"\n", 0, nullptr},
      {17, "", 10, nullptr},  // "LN:10"
      {20, "", 1000, nullptr},
      {23, "", 1000, nullptr},  // "@CO" alone adds nothing
      {24, "", 1000, ""},
      {26, "", 1000, "se"},
      {full.size() - 1, "", 1000, "see\tthis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    // An exact-size heap copy, so reading past the cut is an address error.
    std::unique_ptr<char[]> bytes(new char[c.cut]);
    // No terminator is copied, so the parser has nothing but the length to tell it where to stop.
    memcpy(bytes.get(), full.data(), c.cut);
    testing::internal::CaptureStderr();
    HeaderPtr h(cram_header_parse(bytes.get(), c.cut));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    // A type without fields adds no line, so the cut after "@SQ" parses but leaves the header
    // without references.
    EXPECT_EQ(h->ref_count, c.length ? 1 : 0);
    if (c.length) {
      EXPECT_EQ(h->refs[0].length, c.length);
    }
    CramHeaderLine* co = cram_header_find_line(h.get(), "CO", nullptr, nullptr);
    if (c.comment) {
      ASSERT_NE(co, nullptr);
      EXPECT_EQ(tags_of(co), std::vector<std::string>{c.comment});
    } else {
      EXPECT_EQ(co, nullptr);
    }
  }
}

TEST(CramSamHeader, OddBytesStayInsideTheirTags) {
  // A NUL inside a value and a carriage return at a line's end are ordinary
  // bytes of the last tag.
  std::string text("@SQ\tSN:a\0b\tLN:5\r\n@CO\tx\ty\n", 25);
  // The string was built with an explicit size of 25, since a plain literal would end at the NUL.
  // The helper hands that size to the parser.
  HeaderPtr h = parse(text);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->ref_count, 1);
  EXPECT_EQ(tags_of(h->refs[0].line), (std::vector<std::string>{std::string("SN:a\0b", 6), "LN:5\r"}));
  // The name is compared as a C string and so ends at the NUL, although the tag keeps all six
  // bytes of "SN:a\0b".
  EXPECT_STREQ(h->refs[0].name, "a");
  // The number ends at the carriage return, so the stored "5\r" still gives 5.
  EXPECT_EQ(h->refs[0].length, 5);
  EXPECT_EQ(rebuilt(h.get()), text);
}

TEST(CramSamHeader, TypeOnlyLineAddsNothing) {
  HeaderPtr h = parse("@SQ\n@CO\tkept\n@RG\n");
  ASSERT_NE(h, nullptr);
  // Only CO is registered as a type. The bare @SQ and @RG lines do not leave an empty entry
  // behind, so the rebuilt text does not contain them.
  EXPECT_EQ(h->types.size, 1u);
  EXPECT_EQ(h->ref_count, 0);
  EXPECT_EQ(h->rg_count, 0);
  EXPECT_EQ(rebuilt(h.get()), "@CO\tkept\n");
  // Null text with a nonzero length is refused, whereas null with length 0 counts as empty text
  // when a header is parsed.
  EXPECT_EQ(cram_header_add_text(h.get(), nullptr, 5), -1);
}

TEST(CramSamHeader, FailedLineAddsNothing) {
  HeaderPtr h(cram_header_new());
  ASSERT_NE(h, nullptr);
  testing::internal::CaptureStderr();
  // The length 0 makes the call read up to the terminating NUL. The first line is stored before
  // the second one fails, and it stays.
  EXPECT_EQ(cram_header_add_text(h.get(), "@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN\n", 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed key:value pair at line 2: \"@SQ\tSN:b\tLN\"\n");
  EXPECT_EQ(h->ref_count, 1);
  CramHeaderLine* sq = cram_header_find_line(h.get(), "SQ", nullptr, nullptr);
  ASSERT_NE(sq, nullptr);
  // Lines of one type form a ring, so a single line is its own successor. A half-added second line
  // would show up in this link.
  EXPECT_EQ(sq->next, sq);
  // Still usable: more text parses, numbered from its own first line.
  EXPECT_EQ(cram_header_add_text(h.get(), "@SQ\tSN:c\tLN:3\n", 0), 0);
  EXPECT_EQ(h->ref_count, 2);
  EXPECT_EQ(rebuilt(h.get()), "@SQ\tSN:a\tLN:1\n@SQ\tSN:c\tLN:3\n");
}

TEST(CramSamHeader, LineAndTagStructure) {
  HeaderPtr h = parse("@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:1000\n@CO\ta comment\twith a tab\n");
  ASSERT_NE(h, nullptr);
  CramHeaderLine* hd = cram_header_find_line(h.get(), "HD", nullptr, nullptr);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(tags_of(hd), std::vector<std::string>{"VN:1.4"});
  ASSERT_EQ(h->ref_count, 1);
  EXPECT_EQ(tags_of(h->refs[0].line), (std::vector<std::string>{"SN:chr1", "LN:1000"}));
  EXPECT_STREQ(h->refs[0].name, "chr1");
  EXPECT_EQ(h->refs[0].length, 1000);
  CramHeaderLine* co = cram_header_find_line(h.get(), "CO", nullptr, nullptr);
  ASSERT_NE(co, nullptr);
  // A comment is one tag without a key, and its tabs are not separators, so it is not split into
  // fields.
  EXPECT_EQ(tags_of(co), std::vector<std::string>{"a comment\twith a tab"});
  // Starts from a value that is neither null nor a real tag and is never dereferenced, so the
  // checks notice if a lookup leaves the argument unset.
  CramHeaderTag* prev = reinterpret_cast<CramHeaderTag*>(1);
  CramHeaderTag* ln = cram_header_find_tag(h.get(), h->refs[0].line, "LN", &prev);
  ASSERT_NE(ln, nullptr);
  // The predecessor lets a caller relink the chain. For LN it is the SN tag, and for the first tag
  // it is null.
  EXPECT_EQ(prev, h->refs[0].line->tag);
  EXPECT_EQ(cram_header_find_tag(h.get(), h->refs[0].line, "SN", &prev), h->refs[0].line->tag);
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(cram_header_find_tag(h.get(), h->refs[0].line, "M5", &prev), nullptr);
  EXPECT_EQ(prev, ln);  // the last tag, where a new one would go
}

// Covers repeated names, a line without SN and searches by other keys. Lookups by name and by
// other keys settle duplicates in opposite ways.
TEST(CramSamHeader, LookupsByName) {
  HeaderPtr h = parse(
      "@SQ\tSN:x\tLN:5\n@SQ\tSN:y\tLN:7\n@SQ\tSN:x\tLN:9\n@SQ\tLN:7\tAS:g\n"
      "@RG\tID:r1\tSM:a\n@RG\tID:r2\tSM:b\n");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->ref_count, 4);  // a line without SN still counts
  EXPECT_EQ(h->refs[3].name, nullptr);
  EXPECT_EQ(cram_header_ref_index(h.get(), "x"), 2);
  EXPECT_EQ(cram_header_ref_index(h.get(), "y"), 1);
  EXPECT_EQ(cram_header_ref_index(h.get(), "z"), -1);
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", "SN", "x"), h->refs[2].line);
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", "SN", "z"), nullptr);
  // Another key walks the lines in order.
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", "LN", "7"), h->refs[1].line);
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", "AS", "g"), h->refs[3].line);
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", "LN", "8"), nullptr);
  // Without a key the first line of the type is returned, which is how the other tests fetch a
  // type they expect once.
  EXPECT_EQ(cram_header_find_line(h.get(), "SQ", nullptr, nullptr), h->refs[0].line);
  EXPECT_EQ(cram_header_find_line(h.get(), "PG", nullptr, nullptr), nullptr);
  CramHeaderReadGroup* r2 = cram_header_find_read_group(h.get(), "r2");
  ASSERT_NE(r2, nullptr);
  // The index counts @RG lines alone, so the @SQ lines before them do not shift it.
  EXPECT_EQ(r2->index, 1);
  EXPECT_EQ(r2->name_length, 2);
  EXPECT_EQ(cram_header_find_line(h.get(), "RG", "ID", "r2"), r2->line);
  EXPECT_EQ(cram_header_find_line(h.get(), "RG", "SM", "a"), h->read_groups[0].line);
  EXPECT_EQ(cram_header_find_read_group(h.get(), "r3"), nullptr);
}

// The previous entry of a program is the index of the one its PP names, or -1, and the ends are
// the programs that no PP points to. For the two chains that gives previous -1, 0, -1, 2 and ends
// 1 and 3.
TEST(CramSamHeader, ProgramChains) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int32_t> previous, ends;
    int link;  // result of linking again
  } cases[] = {
      {"PP after its target", "@PG\tID:a\n@PG\tID:b\tPP:a\n", {-1, 0}, {1}, 0},
      {"PP before its target", "@PG\tID:b\tPP:a\n@PG\tID:a\n", {1, -1}, {0}, 0},
      {"two chains", "@PG\tID:a\n@PG\tID:b\tPP:a\n@PG\tID:c\n@PG\tID:d\tPP:c\n", {-1, 0, -1, 2}, {1, 3}, 0},
      {"PP naming nothing", "@PG\tID:a\n@PG\tID:b\tPP:zz\n", {-1, -1}, {0, 1}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderPtr h = parse(c.text);
    ASSERT_NE(h, nullptr);
    // The first pass sees the links made by the parse and the second those made by linking again,
    // so a repeated call must not add ends twice or lose a link.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<int32_t> prev, ends;
      for (int32_t i = 0; i < h->pg_count; ++i) prev.push_back(h->programs[i].previous);
      ends.assign(h->pg_ends, h->pg_ends + h->pg_end_count);
      EXPECT_EQ(prev, c.previous);
      EXPECT_EQ(ends, c.ends);
      // A PP that names no program gives -1 here although the parse itself succeeded, and the
      // links and ends stay the same.
      EXPECT_EQ(cram_header_link_programs(h.get()), c.link);
    }
  }
}

TEST(CramSamHeader, UniqueProgramIds) {
  HeaderPtr h = parse("@PG\tID:bwa\n@PG\tID:bwa.1\tPP:bwa\n");
  ASSERT_NE(h, nullptr);
  // An ID that is not in use comes back as it is, without a suffix.
  EXPECT_STREQ(cram_header_unique_program_id(h.get(), "quorvane"), "quorvane");
  // bwa.1 is taken: the counter moves past it.
  EXPECT_STREQ(cram_header_unique_program_id(h.get(), "bwa"), "bwa.2");
  // The counter belongs to the header and not to the name: it goes on to 3 here and gives 4 for a
  // different base below.
  EXPECT_STREQ(cram_header_unique_program_id(h.get(), "bwa"), "bwa.3");
  EXPECT_STREQ(cram_header_unique_program_id(h.get(), "bwa.1"), "bwa.1.4");
}

TEST(CramSamHeader, SetTagsAppendsOrReplaces) {
  HeaderPtr h = parse("@HD\tVN:1.6\n@SQ\tSN:a\tLN:10\n@SQ\tSN:b\tM5:old\tLN:20\n");
  ASSERT_NE(h, nullptr);
  // These line pointers are kept across the edits below and must stay valid, since tags are
  // changed inside the line.
  CramHeaderLine* a = cram_header_find_line(h.get(), "SQ", "SN", "a");
  CramHeaderLine* b = cram_header_find_line(h.get(), "SQ", "SN", "b");
  ASSERT_EQ(cram_header_set_tags(h.get(), a, {{"M5", "0123456789abcdef0123456789abcdef"}}), 0);
  // M5 exists and is replaced where it stands, between SN and LN. UR is new and goes to the end.
  ASSERT_EQ(cram_header_set_tags(h.get(), b, {{"M5", "new"}, {"UR", "file:/r.fa"}}), 0);
  EXPECT_EQ(tags_of(a), (std::vector<std::string>{"SN:a", "LN:10", "M5:0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(tags_of(b), (std::vector<std::string>{"SN:b", "M5:new", "LN:20", "UR:file:/r.fa"}));
  EXPECT_EQ(rebuilt(h.get()),
            "@HD\tVN:1.6\n@SQ\tSN:a\tLN:10\tM5:0123456789abcdef0123456789abcdef\n"
            "@SQ\tSN:b\tM5:new\tLN:20\tUR:file:/r.fa\n");
  // A line without tags gets its first.
  ASSERT_EQ(cram_header_add_line(h.get(), "CO", {}), 0);
  CramHeaderLine* co = cram_header_find_line(h.get(), "CO", nullptr, nullptr);
  ASSERT_NE(co, nullptr);
  // A line may exist with no tag at all, so the edit below has no last tag to append to and must
  // set the start of the chain.
  EXPECT_EQ(co->tag, nullptr);
  ASSERT_EQ(cram_header_set_tags(h.get(), co, {{"XY", "z"}}), 0);
  EXPECT_EQ(tags_of(co), std::vector<std::string>{"XY:z"});
}

TEST(CramSamHeader, AddLineKeepsTextCurrent) {
  HeaderPtr h = parse("@HD\tVN:1.6\n@RG\tID:rg1\tSM:s1\n");
  ASSERT_NE(h, nullptr);
  // The result is the index of the new line among those of its type: 1 for the second @RG line,
  // and 0 for the first @SQ line further down.
  EXPECT_EQ(cram_header_add_line(h.get(), "RG", {{"ID", "UNKNOWN"}, {"SM", "UNKNOWN"}}), 1);
  // No rebuild is called here, so adding the line must itself append it to the text.
  EXPECT_EQ(text_of(h.get()), "@HD\tVN:1.6\n@RG\tID:rg1\tSM:s1\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
  CramHeaderReadGroup* rg = cram_header_find_read_group(h.get(), "UNKNOWN");
  // The new group has to be in the lookup table at once and not just in the text.
  ASSERT_NE(rg, nullptr);
  EXPECT_EQ(rg->index, 1);
  EXPECT_EQ(tags_of(rg->line), (std::vector<std::string>{"ID:UNKNOWN", "SM:UNKNOWN"}));
  EXPECT_EQ(cram_header_add_line(h.get(), "SQ", {{"SN", "c"}, {"LN", "77"}}), 0);
  EXPECT_EQ(cram_header_ref_index(h.get(), "c"), 0);
  EXPECT_EQ(h->refs[0].length, 77);
  // The rebuild puts @SQ before @RG, although the @SQ line was added last.
  EXPECT_EQ(rebuilt(h.get()), "@HD\tVN:1.6\n@SQ\tSN:c\tLN:77\n@RG\tID:rg1\tSM:s1\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
}

TEST(CramSamHeader, ReleasedByItsLastHolder) {
  // Length 0 lets the parser measure the text itself. The test uses a raw pointer because it
  // counts the holds by hand.
  CramSamHeader* h = cram_header_parse("@SQ\tSN:a\tLN:1\n", 0);
  ASSERT_NE(h, nullptr);
  // There are two holds now, the one from the parse and this one, so two releases are needed.
  cram_header_retain(h);
  cram_header_release(h);
  // Still held once: usable (a freed header is an address error here).
  EXPECT_EQ(cram_header_ref_index(h, "a"), 0);
  EXPECT_EQ(text_of(h), "@SQ\tSN:a\tLN:1\n");
  cram_header_release(h);  // freed now; a leak would fail the sanitizer build
  cram_header_release(nullptr);
  // Null with length 0 gives a usable empty header and not a failure. Its text is an empty string
  // and never null, so callers can print it directly.
  HeaderPtr empty(cram_header_parse(nullptr, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(cram_header_text_length(empty.get()), 0);
  EXPECT_STREQ(cram_header_text(empty.get()), "");
}

}  // namespace
