// Read filters, their registry, the read-name filter and the name sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/qual_transform.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reads/read_name_filter.h"
#include "readdata/reads/string_set.h"

namespace {

// Checks which reads the filters keep or drop and that bad option text is refused with the
// expected message on stderr. Several tests go through build, which looks a filter up by name and
// creates it from an option string, while the FlagFilter and ReadNameFilter tests call
// parseOptions on an object directly. make_read supplies the reads, and keeps turns the result of
// apply into yes or no. The remaining tests cover the two name stores, one in memory and one in
// LMDB, that ReadNameFilter searches. Temporary paths carry the process id so that test processes
// running side by side do not share files.
uint32_t op(uint32_t n, int code) { return n << 4 | uint32_t(code); }

// A BAMRead over a record built here.
std::unique_ptr<BAMRead> make_read(const std::string& name, std::vector<uint32_t> cigar, int len,
                                   uint8_t mapq = 60, uint16_t flag = 0, uint32_t inputIndex = 0) {
  BamRecord r{};
  std::string bases(size_t(len), 'A');
  std::vector<uint8_t> q(size_t(len), 30);
  int32_t end = 101;
  for (uint32_t c : cigar)
    if (cigarConsumesRef(c)) end += int32_t(c >> 4);
  EXPECT_EQ(0, r.assign(name.data(), int(name.size()), flag, 0, 100, end, mapq, int(cigar.size()), cigar.data(),
                        -1, 0, 0, len, bases.data(), q.data(), 0, nullptr));
  auto read = std::make_unique<BAMRead>(&r, nullptr, false, inputIndex);
  // The record's buffer is released here and r itself ends with this function, so the read handed
  // back must not depend on either.
  std::free(r.data);
  return read;
}

// Null can mean an unknown name or refused options; the tests for bad options tell the two apart
// by also checking the message on stderr.
std::unique_ptr<ReadFilter> build(const char* name, const char* options) {
  ReadFilterBuilder* b = find_read_filter_builder(name);
  if (!b) return nullptr;
  return std::unique_ptr<ReadFilter>(b->create(options));
}

// Accepts null for a dropped read or the same pointer for a kept one. A filter that answers with a
// new read fails the check here, so marking is tested by calling apply directly.
bool keeps(ReadFilter& f, Read* r) {
  Read* out = f.apply(r);
  EXPECT_TRUE(out == nullptr || out == r);
  return out == r;
}

std::string tmp_path(const std::string& leaf) {
  return std::string(testing::TempDir()) + "/filt_" + std::to_string(getpid()) + "_" + leaf;
}

TEST(ReadFilterRegistry, ListedNamesAndHiddenNames) {
  std::vector<std::string> listed;
  for (const auto& [name, b] : read_filter_registry())
    if (b->listed()) listed.push_back(name);
  // The comparison is exact, so adding, removing or renaming a listed filter means updating this
  // list, in the order the registry yields the names.
  EXPECT_EQ((std::vector<std::string>{"MapQualFilter", "OverclippingFilter", "QualCalFilter"}), listed);
  // A name starting with "_" is usable but not listed.
  static TemplateReadFilterBuilder<MapQualFilter> hidden("_HiddenMapQual");
  EXPECT_FALSE(hidden.listed());
  EXPECT_NE(nullptr, build("_HiddenMapQual", nullptr));
  EXPECT_EQ(nullptr, find_read_filter_builder("NoSuchFilter"));
}

TEST(MapQualFilter, DefaultsAndOptions) {
  auto f = build("MapQualFilter", nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ("MapQualFilter", f->name);
  // 9 and 10 sit on either side of the default minimum, which is inclusive. 255, which SAM uses
  // for an unavailable mapping quality, is treated as an ordinary high number.
  const std::pair<int, bool> cases[] = {{9, false}, {10, true}, {0, false}, {255, true}};
  for (auto [mq, kept] : cases) {
    auto r = make_read("r", {op(10, BAM_CMATCH)}, 10, uint8_t(mq));
    EXPECT_EQ(kept, keeps(*f, r.get())) << mq;
  }
  auto g = build("MapQualFilter", "min_map_qual=20");
  ASSERT_TRUE(g);
  auto r19 = make_read("r", {op(10, BAM_CMATCH)}, 10, 19);
  auto r20 = make_read("r", {op(10, BAM_CMATCH)}, 10, 20);
  EXPECT_FALSE(keeps(*g, r19.get()));
  EXPECT_TRUE(keeps(*g, r20.get()));
  testing::internal::CaptureStderr();
  // One unknown key refuses the whole string, even though the key before it is valid.
  EXPECT_EQ(nullptr, build("MapQualFilter", "min_map_qual=20,foo=1"));
  EXPECT_EQ("MapQualFilter: Unknown option foo\n", testing::internal::GetCapturedStderr());
}

TEST(OverclippingFilter, ClipCases) {
  struct Case {
    const char* options;
    std::vector<uint32_t> cigar;
    bool kept;
  };
  const uint32_t S = BAM_CSOFT_CLIP, M = BAM_CMATCH;
  // By default a read is dropped when it has too few aligned bases and clips at both ends:
  // 40S20M40S goes, while 75S25M stays although 25 is below the limit of 30. With
  // count_both_ends=false a clip at one end is enough, so 75S25M goes too. An unclipped 20M stays
  // under either setting, so shortness alone never drops a read here.
  const Case cases[] = {
      {nullptr, {op(40, S), op(20, M), op(40, S)}, false},
      {nullptr, {op(75, S), op(25, M)}, true},
      {"count_both_ends=false", {op(75, S), op(25, M)}, false},
      {"count_both_ends=FALSE", {op(25, M), op(75, S)}, false},
      {nullptr, {op(20, M)}, true},                          // short, unclipped
      {"count_both_ends=false", {op(20, M)}, true},
      {nullptr, {op(35, S), op(30, M), op(35, S)}, true},    // exactly min_align_len
      {"min_align_len=31", {op(35, S), op(30, M), op(35, S)}, false},
      {"min_align_len=0", {op(50, S), op(1, M), op(50, S)}, true},
  };
  for (const Case& c : cases) {
    auto f = build("OverclippingFilter", c.options);
    ASSERT_TRUE(f) << (c.options ? c.options : "");
    int len = 0;
    // The read length is the sum of the operations, 40 + 20 + 40 = 100 for the first case, leaving
    // out hard clips because their bases are not stored. New cases with deletions or skips would
    // need those left out as well.
    for (uint32_t x : c.cigar)
      if ((x & 0xf) != BAM_CHARD_CLIP) len += int(x >> 4);
    auto r = make_read("r", c.cigar, len);
    EXPECT_EQ(c.kept, keeps(*f, r.get())) << (c.options ? c.options : "-") << " len " << len;
  }
}

TEST(OverclippingFilter, BadOptions) {
  // A number out of range, an unknown word for a known key and an unknown key are each refused
  // with one line that starts with the filter's name.
  const std::pair<const char*, const char*> cases[] = {
      {"min_align_len=-1", "OverclippingFilter: min_align_len need be non-negative\n"},
      {"count_both_ends=yes", "OverclippingFilter: Unknown count_both_ends val yes\n"},
      {"bar=2", "OverclippingFilter: Unknown option bar\n"},
  };
  for (auto [opts, msg] : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, build("OverclippingFilter", opts));
    EXPECT_EQ(msg, testing::internal::GetCapturedStderr());
  }
}

TEST(FlagFilter, FoldsAndApplies) {
  struct Case {
    const char* options;
    std::vector<std::pair<uint16_t, bool>> reads;  // flag, kept
  };
  // A drop list rejects a read with any of its bits, so 0x400 or 0x100 alone is enough for
  // DUP+secondary. With drop=all a read needs at least one pass bit: for paired, 0x3 stays because
  // it contains 0x1, while 0x400 and 0 go. A pass list without drop rejects nothing here. Names
  // work in either case, and numbers may be hex or decimal, 1024 being 0x400.
  const Case cases[] = {
      {"drop=DUP+secondary", {{0x400, false}, {0x100, false}, {0x1, true}, {0, true}}},
      {"drop=all,pass=paired", {{0x1, true}, {0x3, true}, {0x400, false}, {0, false}}},
      {"drop=all", {{0, false}, {0x1, false}}},
      {"pass=0x404", {{0x404, true}, {0, true}}},
      {"pass=all", {{0xfff, true}, {0, true}}},
      {"drop=all,pass=PAIRED+PROPER_PAIR", {{0x2, true}, {0x1, true}, {0x10, false}}},
      {"drop=1024", {{0x400, false}, {0x10, true}}},
  };
  for (const Case& c : cases) {
    FlagFilter f;
    ASSERT_TRUE(f.parseOptions(c.options)) << c.options;
    for (auto [flag, kept] : c.reads) {
      auto r = make_read("r", {op(10, BAM_CMATCH)}, 10, 60, flag);
      EXPECT_EQ(kept, keeps(f, r.get())) << c.options << " flag " << flag;
    }
  }
}

TEST(FlagFilter, ForMaskKeepsDuplicatesPassedByItems) {
  FlagFilter f;
  ASSERT_TRUE(f.parseOptions("pass=DUP"));
  // forMask leaves f alone and returns a new filter that the caller owns. It removes the passed
  // bits from the given drop mask: 0x704 without DUP (0x400) is 0x304, so duplicates now stay
  // while 0x100, 0x200 and 0x4 still drop a read.
  std::unique_ptr<FlagFilter> g(f.forMask(0x704));
  EXPECT_TRUE(g->dropMode);
  EXPECT_EQ(0x304u, g->mask);
  for (auto [flag, kept] : std::vector<std::pair<uint16_t, bool>>{{0x100, false}, {0x200, false}, {0x4, false},
                                                                  {0x400, true}, {0, true}}) {
    auto r = make_read("r", {op(10, BAM_CMATCH)}, 10, 60, flag);
    EXPECT_EQ(kept, keeps(*g, r.get())) << flag;
  }
}

TEST(FlagFilter, BadOptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"drop=all+DUP", "FlagFilter: \"all\" cannot be combined with other flags with \"+\"\n"},
      {"drop=NOPE", "FlagFilter: Unknown bam flag value NOPE\n"},
      {"drop=0x80000000", "FlagFilter: Unknown bam flag value 0x80000000\n"},
      {"keep=DUP", "FlagFilter: Unknown option keep\n"},
      {"drop=", "FlagFilter: Empty drop\n"},
  };
  for (auto [opts, msg] : cases) {
    // A new filter for each case, so that nothing left by a refused string can affect the next
    // one.
    FlagFilter f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.parseOptions(opts)) << opts;
    EXPECT_EQ(msg, testing::internal::GetCapturedStderr());
  }
}

TEST(QualCalFilter, Options) {
  // Null options must succeed even without a table; the table is demanded only once an option
  // string is given, as the next build shows.
  auto f = build("QualCalFilter", nullptr);  // what help uses
  ASSERT_TRUE(f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, build("QualCalFilter", "prior=1"));
  EXPECT_EQ("QualCalFilter: missing param table\n", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, build("QualCalFilter", "table=t.txt,levels=10/20/-3"));
  EXPECT_EQ("QualCalFilter: Negative level -3\n", testing::internal::GetCapturedStderr());
  auto g = build("QualCalFilter", "table=t.txt,levels=10/20/30,indel=FALSE,min_qual=0,prior=2.5");
  ASSERT_TRUE(g);
  // The cast holds because build was asked for this very type by name. q only borrows the object,
  // which g keeps alive.
  auto* q = static_cast<QualCalFilter*>(g.get());
  EXPECT_EQ("t.txt", q->tablePath);
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30}), q->levels);
  EXPECT_TRUE(q->noIndel);
  EXPECT_EQ(0, q->minQual);
  EXPECT_DOUBLE_EQ(2.5, q->prior);
  // The table path is found in tablePath alone, whereas min_qual is stored both as a parsed field
  // and in the options map.
  EXPECT_EQ(0u, q->options.count("table"));
  EXPECT_EQ(1u, q->options.count("min_qual"));
  auto r = make_read("r", {op(10, BAM_CMATCH)}, 10);
  // This test creates no t.txt, so neither building the filter nor this apply may depend on
  // opening the table.
  EXPECT_TRUE(keeps(*g, r.get()));
  testing::internal::CaptureStderr();
  // Parsing goes on after a bad value, so a user sees all three complaints in one run.
  EXPECT_EQ(nullptr, build("QualCalFilter", "table=t,indel=maybe,rounding_down=x,zz=1"));
  EXPECT_EQ(
      "QualCalFilter: Unknown indel val maybe\nQualCalFilter: Unknown rounding val x\nQualCalFilter: Unknown "
      "param zz\n",
      testing::internal::GetCapturedStderr());
}

TEST(StringHashSet, InsertAndLoad) {
  StringHashSet s;
  EXPECT_FALSE(s.contains("r1"));
  EXPECT_TRUE(s.insert("r1"));
  // True means the name is in the set, not that it is new: the repeated insert also returns true,
  // and only the size shows that nothing was added.
  EXPECT_TRUE(s.insert("r1"));
  EXPECT_EQ(1u, s.size());
  // Enough names to span several pool blocks; each stays findable.
  for (int i = 0; i < 200000; ++i) s.insert("read_" + std::to_string(i) + std::string(20, 'x'));
  // The 200000 generated names plus "r1".
  EXPECT_EQ(200001u, s.size());
  EXPECT_TRUE(s.contains("read_0" + std::string(20, 'x')));
  EXPECT_TRUE(s.contains("read_199999" + std::string(20, 'x')));
  EXPECT_FALSE(s.contains("read_200000" + std::string(20, 'x')));
  // A name longer than a pool block.
  const std::string huge(2 << 20, 'h');
  s.insert(huge);
  EXPECT_TRUE(s.contains(huge));
  EXPECT_TRUE(s.contains("r1"));

  const std::string path = tmp_path("names.txt");
  { std::ofstream(path) << "# comment\n\n  \tr7 \t\nr8\n#r9\n"; }
  StringHashSet t;
  ASSERT_TRUE(t.load(path.c_str()));
  // The three names are "r7" with its surrounding blanks trimmed, "r8" and the empty string from
  // the blank line. Lines starting with "#" are skipped.
  EXPECT_EQ(3u, t.size());
  EXPECT_TRUE(t.contains("r7"));
  EXPECT_TRUE(t.contains("r8"));
  EXPECT_TRUE(t.contains(""));
  EXPECT_FALSE(t.contains("r9"));
  EXPECT_FALSE(t.contains("# comment"));
  EXPECT_FALSE(t.load((path + ".missing").c_str()));
  // A load that cannot open its file leaves the earlier names in place.
  EXPECT_EQ(3u, t.size());
  std::remove(path.c_str());
}

TEST(StringMdbSet, WriteGrowReopen) {
  const std::string path = tmp_path("set.db");
  // Removes any leftover file, because the checks below expect the set to start empty.
  std::remove(path.c_str());
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back("SRR000000." + std::to_string(i) + "/readname_padding");
  {
    // A map far too small for the names must grow and keep every one.
    StringMdbSet s(path, "w", 65536);
    s.open();
    EXPECT_FALSE(s.contains("x"));
    EXPECT_EQ(0u, s.size());
    EXPECT_TRUE(s.insert("x"));
    EXPECT_TRUE(s.insert("x"));
    EXPECT_EQ(1u, s.size());
    // The names take close to 3 MB against a 64 KiB map. LMDB fails a write once its map is full,
    // so the set has to enlarge mapSize and write again without losing names.
    EXPECT_TRUE(s.insertMany(names));
    EXPECT_GT(s.mapSize, 65536u);
    for (int i = 0; i < 2000; ++i) s.insert("single" + std::to_string(i));  // growth inside insert
    // 2001 is the 2000 "single" names plus "x", whose second insert did not count.
    EXPECT_EQ(names.size() + 2001, s.size());
  }
  // The writer went out of scope first because LMDB must not have the same file open twice in one
  // process. Reading everything back then shows that the names reached the disk.
  StringMdbSet r(path, "r", 10485760);
  r.open();
  EXPECT_EQ(names.size() + 2001, r.size());
  for (const std::string& n : names) ASSERT_TRUE(r.contains(n)) << n;
  EXPECT_TRUE(r.contains("single1999"));
  // One past the last index written, which was 99999.
  EXPECT_FALSE(r.contains("SRR000000.100000/readname_padding"));
  std::remove(path.c_str());
}

TEST(StringMdbSet, NotAnLmdbFileFails) {
  const std::string path = tmp_path("bogus.db");
  { std::ofstream(path) << std::string(10000, 'z'); }
  for (const char* mode : {"r", "w"}) {
    StringMdbSet s(path, mode, 10485760);
    testing::internal::CaptureStderr();
    EXPECT_THROW(s.open(), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the part naming the failed LMDB call is matched, so the rest of the message may vary.
    EXPECT_NE(std::string::npos, err.find("mdb_env_open(env, filename.c_str()")) << err;
  }
  StringMdbSet missing(path + ".none.db", "r", 10485760);
  testing::internal::CaptureStderr();
  EXPECT_THROW(missing.open(), std::runtime_error);
  // The text is discarded, but the capture still has to be ended, since googletest allows only one
  // stderr capture at a time.
  testing::internal::GetCapturedStderr();
  std::remove(path.c_str());
}

TEST(ReadNameFilter, IncludeExcludeMark) {
  // The input index 3 differs from the default 0 so that the marking case below can tell whether a
  // copy carries it over.
  auto r1 = make_read("r1", {op(10, BAM_CMATCH)}, 10, 60, 0, 3);
  auto r2 = make_read("r2", {op(10, BAM_CMATCH)}, 10);
  auto r3 = make_read("r3", {op(10, BAM_CMATCH)}, 10);
  {
    ReadNameFilter f;
    ASSERT_TRUE(f.parseOptions("read_name=r1|r2"));
    EXPECT_TRUE(keeps(f, r1.get()));
    EXPECT_TRUE(keeps(f, r2.get()));
    EXPECT_FALSE(keeps(f, r3.get()));
  }
  {
    ReadNameFilter f;
    ASSERT_TRUE(f.parseOptions("read_name=r1|r2,exclude=true"));
    EXPECT_FALSE(keeps(f, r1.get()));
    EXPECT_TRUE(keeps(f, r3.get()));
  }
  {
    ReadNameFilter f;  // both keys: "include" decides
    ASSERT_TRUE(f.parseOptions("read_name=r1,include=true,exclude=true"));
    EXPECT_EQ(1u, f.includeSets.size());
    EXPECT_TRUE(f.excludeSets.empty());
  }
  {
    ReadNameFilter f;  // groups share the in-memory include set; exclusion wins
    // Semicolons separate groups, each with its own include or exclude choice. r1 and r2 land in
    // one include set and r2 in the exclude set as well, so r2 is dropped. r3 is in neither, and
    // is dropped because an include set exists.
    ASSERT_TRUE(f.parseOptions("read_name=r1,include=true;read_name=r2;read_name=r2,include=false"));
    EXPECT_EQ(1u, f.includeSets.size());
    EXPECT_EQ(1u, f.excludeSets.size());
    EXPECT_TRUE(keeps(f, r1.get()));
    EXPECT_FALSE(keeps(f, r2.get()));
    EXPECT_FALSE(keeps(f, r3.get()));
  }
  {
    ReadNameFilter f;
    ASSERT_TRUE(f.parseOptions("read_name=r1,exclude=true,mark_dup=false"));
    EXPECT_EQ(0x400, f.markFlag);
    // Here a matching read is neither dropped nor passed through: apply returns a new read with
    // the 0x400 bit set, which the caller must delete, and leaves the input's flag unchanged. A
    // read that does not match comes back as the same pointer.
    Read* out = f.apply(r1.get());
    ASSERT_NE(nullptr, out);
    ASSERT_NE(r1.get(), out);
    std::unique_ptr<Read> copy(out);
    EXPECT_STREQ("r1", copy->name);
    EXPECT_EQ(0x400, copy->flag & 0x400);
    EXPECT_EQ(3u, copy->inputIndex);  // the read's own input index survives
    EXPECT_EQ(0, r1->flag & 0x400);
    EXPECT_TRUE(keeps(f, r2.get()));
  }
}

TEST(ReadNameFilter, FilesAndErrors) {
  const std::string txt = tmp_path("n.txt");
  const std::string db = tmp_path("n.db");
  { std::ofstream(txt) << "r2\n"; }
  std::remove(db.c_str());
  {
    // The enclosing block closes the writer before the filter opens the same database.
    StringMdbSet w(db, "w", 10485760);
    w.open();
    w.insert("r3");
  }
  auto r1 = make_read("r1", {op(10, BAM_CMATCH)}, 10);
  auto r2 = make_read("r2", {op(10, BAM_CMATCH)}, 10);
  auto r3 = make_read("r3", {op(10, BAM_CMATCH)}, 10);
  {
    ReadNameFilter f;
    // Paths joined by "|" may mix text files and databases. Names from the text file and from
    // read_name share the in-memory set, so three sources end up as two sets.
    ASSERT_TRUE(f.parseOptions(("read_name_file=" + txt + "|" + db + ";read_name=r1").c_str()));
    EXPECT_EQ(2u, f.includeSets.size());  // one in-memory set, one LMDB set
    EXPECT_TRUE(keeps(f, r1.get()));
    EXPECT_TRUE(keeps(f, r2.get()));
    EXPECT_TRUE(keeps(f, r3.get()));
  }
  const std::pair<std::string, std::string> bad[] = {
      {"read_name_file=" + txt + ".missing|" + txt,
       "Error: ReadNameFilter: Failed to open file " + txt + ".missing, No such file or directory\n"},
      {"read_name=", "Error: ReadNameFilter: Empty read_name param\n"},
      {"include=perhaps,read_name=r1", "Error: ReadNameFilter: Invalid include value perhaps\n"},
      {"names=r1", "Error: ReadNameFilter: Unknown option names\n"},
  };
  for (const auto& [opts, msg] : bad) {
    // Each string must fail with exactly one message, even where a valid read_name follows the bad
    // key.
    ReadNameFilter f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.parseOptions(opts.c_str())) << opts;
    EXPECT_EQ(msg, testing::internal::GetCapturedStderr());
    if (opts.find(".missing|") != std::string::npos) {
      // The rest of that key's paths is not loaded.
      ASSERT_EQ(1u, f.includeSets.size());
      // The in-memory set exists before its file is read, so a failed open leaves it present but
      // empty; r2 from the second path must not appear in it.
      EXPECT_EQ(0u, f.includeSets[0]->size());
    }
  }
  std::remove(txt.c_str());
  std::remove(db.c_str());
}

}  // namespace
