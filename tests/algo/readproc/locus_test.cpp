#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/readproc/mate_info.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

namespace {

// Owns the text of parsed score-info lines.
struct Lines {
  std::vector<std::string> text;
  std::vector<VCFLine> lines;
  // id: the writer's read group ("*": not recorded).
  void add(const std::string& chrom, uint32_t pos1, const std::string& info, const std::string& id = "*") {
    text.push_back(chrom + "\t" + std::to_string(pos1) + "\t" + id + "\t*\t*\t*\t*\t" + info);
  }
  const std::vector<VCFLine>& parse() {
    lines.assign(text.size(), VCFLine());
    for (size_t i = 0; i < text.size(); i++) EXPECT_EQ(lines[i].parse(text[i].data()), 0) << text[i];
    return lines;
  }
};

std::string info(int five, int end, int score, int flag, int ord, const std::string& name) {
  return std::to_string(five) + ";" + std::to_string(end) + ";" + std::to_string(score) + ";" +
         std::to_string(flag) + ";" + std::to_string(ord) + ";" + name;
}

Read makeRead(const char* name, uint32_t pos, uint16_t flag, ReadGroup* group = nullptr) {
  Read r;
  r.name = const_cast<char*>(name);
  r.pos = pos;
  r.flag = flag;
  r.readGroup = group;
  return r;
}

}  // namespace

TEST(MateInfoKey, HashIsH131OverSignedBytesModulo32) {
  EXPECT_EQ(mateNameHash(""), 0u);
  EXPECT_EQ(mateNameHash("ab"), 97u * 131u + 98u);
  // A byte above 127 counts as negative.
  EXPECT_EQ(mateNameHash("a\xff"), 97u * 131u - 1u);
  uint32_t h = 0;
  const char* longName = "a_rather_long_read_name:1234:5678:9012";
  for (const char* p = longName; *p; p++) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
  EXPECT_EQ(mateNameHash(longName), h);
  EXPECT_EQ(mateKeyTag("ab", 0), int32_t(2u * (97u * 131u + 98u)));
  EXPECT_EQ(mateKeyTag("ab", 1), int32_t(2u * (97u * 131u + 98u) + 1u));
}

TEST(MateInfoKey, OrderIsPositionThenSignedTagThenName) {
  MateKey a{10, -5, "b"}, b{10, 3, "a"}, c{11, -100, "a"}, d{10, 3, "b"};
  EXPECT_TRUE(a < b);  // signed tag
  EXPECT_TRUE(b < c);  // position first
  EXPECT_TRUE(b < d);  // name last
  EXPECT_FALSE(d < b);
  MateKey big{0x80000000u, 0, "a"}, small{1, 0, "a"};
  EXPECT_TRUE(small < big);  // unsigned position
}

TEST(MateInfoByVcf, ReadFindsTheLineWrittenForItsMate) {
  // Pair "q": first read at 1000 (forward), second at 5000 (reverse). The
  // collector writes the first read's line at the second's position and
  // vice versa.
  Lines l;
  l.add("chr1", 5001, info(1000, 1100, 3000, 0x1 | 0x40 | 0x20, 4, "q"));
  l.add("chr1", 1001, info(5099, 5100, 2500, 0x1 | 0x80 | 0x10, 9, "q"));
  MateInfoByVcf table;
  table.load(l.parse());
  ASSERT_EQ(table.size(), 2u);

  Read second = makeRead("q", 5000, 0x1 | 0x80 | 0x10);
  const MateRecord* m = table.lookup(second);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->end, 1100);
  EXPECT_EQ(m->fivePrime, 1000);
  EXPECT_EQ(m->flagWord, 0x1 | 0x40 | 0x20);
  EXPECT_EQ(m->score, 3000);
  EXPECT_EQ(m->ordinal, 4);

  Read first = makeRead("q", 1000, 0x1 | 0x40 | 0x20);
  m = table.lookup(first);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, 5099);
  EXPECT_EQ(m->ordinal, 9);

  // Never the line written for the read itself: same position and name as
  // the mate's line would have, but the own pair bit.
  Lines self;
  self.add("chr1", 1001, info(1000, 1100, 3000, 0x1 | 0x40, 4, "r"));
  table.load(self.parse());
  EXPECT_EQ(table.lookup(makeRead("r", 1000, 0x1 | 0x40)), nullptr);
  EXPECT_NE(table.lookup(makeRead("r", 1000, 0x1 | 0x80)), nullptr);
  // Wrong position or name: nothing.
  EXPECT_EQ(table.lookup(makeRead("r", 1001, 0x1 | 0x80)), nullptr);
  EXPECT_EQ(table.lookup(makeRead("rr", 1000, 0x1 | 0x80)), nullptr);
}

TEST(MateInfoByVcf, TwoLinesForOneEndPairNeither) {
  // Two records claim to be the first end of "dup": which one is the mate
  // cannot be told, so neither is, and the fragment is noted for the
  // warning. The same line from two score files is one line.
  resetAmbiguousFragments();
  Lines l;
  l.add("chr1", 200, info(1, 2, 3, 0x41, 5, "dup"));
  l.add("chr1", 200, info(7, 8, 9, 0x41, 6, "dup"));
  l.add("chr1", 300, info(1, 2, 3, 0x41, 5, "twice"));
  l.add("chr1", 300, info(1, 2, 3, 0x41, 5, "twice"));
  MateInfoByVcf table;
  table.load(l.parse());
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.lookup(makeRead("dup", 199, 0x81)), nullptr);
  EXPECT_EQ(ambiguousFragmentCount(), 1u);
  const MateRecord* m = table.lookup(makeRead("twice", 299, 0x81));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ordinal, 5);
  resetAmbiguousFragments();
}

TEST(MateInfoByVcf, ReadGroupsTellNamesakesApart) {
  // Read names recur across samples: the tumor's and the normal's "q" both
  // have a distant mate starting at 1000. Each read finds its own group's
  // line; a line without a recorded group (older files) serves any group,
  // unless a second line qualifies too.
  ReadGroup tumor, normal, other;
  tumor.id = "T";
  normal.id = "N";
  other.id = "X";
  Lines l;
  l.add("chr1", 1001, info(11, 12, 13, 0x41, 1, "q"), "T");
  l.add("chr1", 1001, info(21, 22, 23, 0x41, 2, "q"), "N");
  l.add("chr1", 2001, info(31, 32, 33, 0x41, 3, "old"));
  MateInfoByVcf table;
  table.load(l.parse());
  const MateRecord* m = table.lookup(makeRead("q", 1000, 0x81, &tumor));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, 11);
  m = table.lookup(makeRead("q", 1000, 0x81, &normal));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, 21);
  EXPECT_EQ(table.lookup(makeRead("q", 1000, 0x81, &other)), nullptr);
  EXPECT_EQ(table.lookup(makeRead("q", 1000, 0x81)), nullptr);
  m = table.lookup(makeRead("old", 2000, 0x81, &normal));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, 31);
  // Secondary and supplementary records, and reads that are no end of a
  // pair, have no mate line.
  EXPECT_EQ(table.lookup(makeRead("q", 1000, 0x81 | 0x100, &tumor)), nullptr);
  EXPECT_EQ(table.lookup(makeRead("q", 1000, 0x81 | 0x800, &tumor)), nullptr);
  EXPECT_EQ(table.lookup(makeRead("q", 1000, 0x1, &tumor)), nullptr);
  resetAmbiguousFragments();
}

TEST(MateInfoByVcf, CollidingHashesAreToldApartByName) {
  // 'A'*131 + 'a' == 'B'*131 + (signed char)0xDE
  ASSERT_EQ(mateNameHash("Aa"), mateNameHash("B\xde"));
  Lines l;
  l.add("chr1", 50, info(1, 0, 0, 0x41, 1, "Aa"));
  l.add("chr1", 50, info(2, 0, 0, 0x41, 2, "B\xde"));
  MateInfoByVcf table;
  table.load(l.parse());
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.lookup(makeRead("Aa", 49, 0x81))->fivePrime, 1);
  EXPECT_EQ(table.lookup(makeRead("B\xde", 49, 0x81))->fivePrime, 2);
}

TEST(MateInfoByVcf, LoadReplacesThePreviousWindow) {
  Lines a, b;
  a.add("chr1", 10, info(1, 2, 3, 0x41, 1, "old"));
  b.add("chr1", 20, info(4, 5, 6, 0x41, 1, "new"));
  MateInfoByVcf table;
  table.load(a.parse());
  ASSERT_NE(table.lookup(makeRead("old", 9, 0x81)), nullptr);
  table.load(b.parse());
  EXPECT_EQ(table.lookup(makeRead("old", 9, 0x81)), nullptr);
  EXPECT_NE(table.lookup(makeRead("new", 19, 0x81)), nullptr);
  table.load(std::vector<VCFLine>());
  EXPECT_EQ(table.size(), 0u);
}

TEST(MateInfoByVcf, FormatErrors) {
  struct Case {
    const char* info;
    const char* message;  // null: loads
  } cases[] = {
      {"1;2;3;4;name", "Dedup: score_info format changed. Please rerun algo LocusCollector."},
      {"1;2;3;name", "Dedup: score info fie is in incorrect format or corrupted"},
      {"1;2;3;4;5;6;name", "Dedup: score info fie is in incorrect format or corrupted"},
      {".", "Dedup: score info fie is in incorrect format or corrupted"},
      {"x;y;z;w;v;name", nullptr},  // non-numbers read as 0
  };
  for (const Case& c : cases) {
    Lines l;
    l.add("chr1", 1, c.info);
    MateInfoByVcf table;
    if (c.message) {
      try {
        table.load(l.parse());
        ADD_FAILURE() << c.info;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.info;
      }
    } else {
      table.load(l.parse());
      // Flag word 0 names no end of a pair: loaded without complaint, and
      // no read's mate.
      EXPECT_EQ(table.lookup(makeRead("name", 0, 0x41)), nullptr);
      EXPECT_EQ(table.lookup(makeRead("name", 0, 0x81)), nullptr);
    }
  }
}

TEST(MateInfoByVcf, OverlongInfoDoesNotOverrun) {
  // Far beyond the working buffer: cut, never read or written past it.
  std::string name(6000, 'n');
  Lines l;
  l.add("chr1", 1, info(1, 2, 3, 0x41, 4, name));
  MateInfoByVcf table;
  table.load(l.parse());
  EXPECT_EQ(table.size(), 1u);
}

TEST(MateInfoByVcf, ManyNamesSpanSeveralBlocks) {
  // About 3 MiB of names: later blocks must not invalidate earlier keys.
  Lines l;
  const int n = 12000;
  for (int i = 0; i < n; i++) l.add("chr1", uint32_t(i + 1), info(i, 0, 0, 0x41, 1, std::string(250, 'a') + std::to_string(i)));
  MateInfoByVcf table;
  table.load(l.parse());
  ASSERT_EQ(table.size(), size_t(n));
  for (int i = 0; i < n; i += 997) {
    std::string nm = std::string(250, 'a') + std::to_string(i);
    const MateRecord* m = table.lookup(makeRead(nm.c_str(), uint32_t(i), 0x81));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, i);
  }
}

#include <unistd.h>

#include <cstdio>

#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_sorter.h"
#include "test_tmp.h"

// The way the duplicate marker reads the file: sorted and indexed by the
// sorter (as the collector's finish does), queried per window through the
// indexed reader, loaded and looked up.
TEST(MateInfoByVcf, ReadsASortedIndexedScoreInfoFile) {
  qv_test::ScopedTempDir dir("qv_locus_test_");
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  for (const char* out : {"score.txt.gz", "score.txt"}) {
    std::vector<Contig> contigs = {{"chr1", 0, 100000}, {"chr2", 0, 50000}};
    const std::string part = d + "/part.txt", path = d + "/" + out;
    FILE* f = fopen(part.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Unsorted, two contigs; the pair "x" has its mates on chr1 and chr2.
    fprintf(f, "chr2\t30001\t*\t*\t*\t*\t*\t%s\n", info(500, 600, 1000, 0x1 | 0x40, 3, "x").c_str());
    fprintf(f, "chr1\t5001\t*\t*\t*\t*\t*\t%s\n", info(1, 2, 3, 0x41, 1, "y").c_str());
    fprintf(f, "chr1\t501\t*\t*\t*\t*\t*\t%s\n", info(30099, 30100, 900, 0x1 | 0x80 | 0x10, 7, "x").c_str());
    fclose(f);
    {
      VcfSorter sorter("LocusCollector", contigs, path, 1000000, 256);
      sorter.setTempDir(d);
      sorter.addFile(part);
      sorter.finish();
    }
    VCFCache reader(path.c_str());
    reader.setContig("chr1");
    reader.fetch(0, 10000);
    std::vector<VCFLine*> lines;
    reader.getRecords(0, 10000, lines);
    ASSERT_EQ(lines.size(), 2u) << out;
    MateInfoByVcf table;
    table.load(lines);
    // The first read of "x" (chr1:500) finds its second mate's line.
    const MateRecord* m = table.lookup(makeRead("x", 500, 0x1 | 0x40));
    ASSERT_NE(m, nullptr) << out;
    EXPECT_EQ(m->fivePrime, 30099);
    EXPECT_EQ(m->ordinal, 7);
    EXPECT_EQ(table.lookup(makeRead("x", 500, 0x1 | 0x80)), nullptr);
    reader.setContig("chr2");
    reader.fetch(29000, 31000);
    lines.clear();
    reader.getRecords(29000, 31000, lines);
    table.load(lines);
    m = table.lookup(makeRead("x", 30000, 0x1 | 0x80 | 0x10));
    ASSERT_NE(m, nullptr) << out;
    EXPECT_EQ(m->fivePrime, 500);
    EXPECT_EQ(table.lookup(makeRead("x", 500, 0x1 | 0x40)), nullptr);  // previous window gone
    unlink(part.c_str());
  }
}
