/*
 * Checks how VCFHeader parses header text, changes it through add, remove and merge calls, and
 * prints it again. Input comes from a string through MemIOHandle, and written() returns the output
 * as a string, so whole headers can be compared exactly. Structured ##KEY=<...> entries land in
 * items, grouped by key, while other ## lines land in lines. Steps inside a test often build on
 * one header, so moving one changes what later expectations see.
 */
#include "readdata/vcf/vcf_header.h"

#include <gtest/gtest.h>

#include "readdata/vcf/vcf_mem_handle.h"

namespace {

std::string written(VCFHeader& h) {
  MemIOHandle out;
  h.write(&out);
  return out.data();
}

// The data row after #CHROM shows where reading stops, and the carriage returns must not end up in
// the last sample name or in a stored line.
const char kV41[] =
    "##fileformat=VCFv4.1\r\n"
    "##source=test\r\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth, all reads\">\r\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\r\n"
    "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\r\n";

TEST(VCFHeader, ReadsAndWritesVersion41WithCRLF) {
  MemIOHandle in(kV41);
  VCFHeader h;
  int64_t off = h.read(&in);
  const int64_t dataOffset = std::string(kV41).find("chr1");
  EXPECT_EQ(off, dataOffset);
  // The returned offset and the handle's position agree, so the next read on the handle starts at
  // the first record.
  EXPECT_EQ(in.position(), dataOffset);
  EXPECT_EQ(h.lines, std::vector<std::string>{"source=test"});
  EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
  ASSERT_EQ(h.items.count("INFO"), 1u);
  const VCFHeaderItem& dp = h.items["INFO"].at(0);
  EXPECT_EQ(dp.id, "DP");
  // The quoted Description stays one attribute, comma included.
  EXPECT_EQ(dp.attributes, (std::vector<std::string>{"Number=1", "Type=Integer",
                                                     "Description=\"Total depth, all reads\""}));
  const char *number, *type, *desc;
  ASSERT_TRUE(h.getInfo("DP", &number, &type, &desc));
  EXPECT_STREQ(number, "1");
  EXPECT_STREQ(type, "Integer");
  EXPECT_STREQ(desc, "\"Total depth, all reads\"");
  // The version becomes 4.2, line ends become plain newlines, and the INFO entry moves ahead of
  // the source line that preceded it in the input.
  EXPECT_EQ(written(h),
            "##fileformat=VCFv4.2\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth, all reads\">\n"
            "##source=test\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n");
}

// Sample names start after FORMAT, so eight columns or a bare FORMAT give an empty list, and a
// trailing tab adds no unnamed sample.
TEST(VCFHeader, ChromLineVariants) {
  struct Case {
    const char* chrom;
    std::vector<std::string> samples;
  } cases[] = {
      {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", {}},
      {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", {}},
      {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n", {"A"}},
      {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\t\n", {"A", "B"}},
  };
  for (const Case& c : cases) {
    MemIOHandle in(c.chrom);
    VCFHeader h;
    EXPECT_EQ(h.read(&in), 0);  // header only: the end of the data
    EXPECT_EQ(h.samples, c.samples) << c.chrom;
  }
}

TEST(VCFHeader, LongLinesAreKept) {
  // 4000 samples of ten characters: a #CHROM line of over 40000 characters.
  std::string chrom = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int i = 0; i < 4000; ++i) chrom += "\tSAMPLE" + std::to_string(1000 + i);
  ASSERT_GT(chrom.size(), 40000u);
  std::string longPlain = "##note=" + std::string(5000, 'x');
  // The first record is over 5000 characters long too, and the returned offset must still point at
  // its start.
  std::string data = "chr1\t1\t.\tA\t.\t.\t.\t." + std::string(5000, ';') + "\n";
  std::string text = "##fileformat=VCFv4.2\n" + longPlain + "\n" + chrom + "\n" + data;
  MemIOHandle in(text);
  VCFHeader h;
  EXPECT_EQ(h.read(&in), static_cast<int64_t>(text.size() - data.size()));
  ASSERT_EQ(h.samples.size(), 4000u);
  EXPECT_EQ(h.samples.back(), "SAMPLE4999");
  EXPECT_EQ(h.lines, std::vector<std::string>{longPlain.substr(2)});
  std::string out = written(h);
  EXPECT_NE(out.find(chrom + "\n"), std::string::npos);
}

TEST(VCFHeader, ItemsAndLines) {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addInfo("AF", "A", "Float", "\"Allele frequency\"");
  h.addInfo("AC", "A", "Integer", "\"Allele count\"");
  h.addInfo("DP", "1", "Integer", "\"Depth again\"");  // replaces, keeps its place
  EXPECT_EQ(h.items["INFO"][0].id, "DP");
  EXPECT_EQ(h.items["INFO"][0].attributes.back(), "Description=\"Depth again\"");
  h.addStandardFormat("GT");
  h.addStandardFormat("AD");
  h.addStandardFormat("XX");  // not in the table
  EXPECT_EQ(h.items["FORMAT"].size(), 2u);
  h.addItem("contig", "chr1", "length", "1000", "assembly", "b37", nullptr);
  // The null pointer ends the list of name and value pairs. Orphan has no value before it, so it
  // is dropped and one attribute remains.
  h.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", "Orphan", nullptr);
  EXPECT_EQ(h.items["FILTER"][0].attributes.size(), 1u);
  h.addItem("INFO", "NT", "Number", "0", "Description", "\"no type\"", nullptr);
  const char *number, *type, *desc;
  ASSERT_TRUE(h.getInfo("NT", &number, &type, &desc));
  // An item that lacks an attribute is still found, and the missing one comes back as a null
  // pointer that callers must check.
  EXPECT_EQ(type, nullptr);
  EXPECT_FALSE(h.getInfo("ZZ", &number, &type, &desc));
  ASSERT_TRUE(h.getFormat("AD", &number, &type, &desc));
  EXPECT_STREQ(number, ".");

  h.addLine("source", "unit");
  h.addLine("cmd", std::string(600, 'c').c_str());  // kept whole
  h.addLine("source", "again");
  // pos is a cursor: a hit moves it just past the match. The source lines sit at indexes 0 and 2,
  // so the third search has nothing left to find.
  int pos = 0;
  EXPECT_STREQ(h.findLine("source", pos), "unit");
  EXPECT_STREQ(h.findLine("source", pos), "again");
  EXPECT_EQ(h.findLine("source", pos), nullptr);
  // A null key matches whatever line is at the cursor and returns it whole: the four characters of
  // cmd= plus 600 make 604.
  pos = 1;
  EXPECT_EQ(strlen(h.findLine(nullptr, pos)), 604u);
  EXPECT_EQ(pos, 2);
  h.removeLine("source");
  EXPECT_EQ(h.lines.size(), 1u);

  h.addSample("S1");
  // Groups come out in byte order, capitals before contig, with FORMAT and INFO entries sorted by
  // ID. Plain lines follow, and the added sample brings in the FORMAT column.
  EXPECT_EQ(written(h),
            "##fileformat=VCFv4.2\n"
            "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
            "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and "
            "alt alleles in the order listed\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth again\">\n"
            "##INFO=<ID=NT,Number=0,Description=\"no type\">\n"
            "##contig=<ID=chr1,length=1000,assembly=b37>\n"
            "##cmd=" + std::string(600, 'c') + "\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");

  pos = 0;
  EXPECT_NE(h.findItem("INFO", "AF", pos), nullptr);
  EXPECT_EQ(h.findItem("INFO", "AF", pos), nullptr);
  pos = 0;
  // A null ID matches any item. AC is first now, although DP stood at index 0 before the header
  // was written.
  EXPECT_EQ(h.findItem("INFO", nullptr, pos)->id, "AC");
  EXPECT_EQ(pos, 1);
  h.removeInfo("AF");
  // With a null ID the whole group goes, its map key included.
  h.removeItem("FORMAT", nullptr);
  EXPECT_EQ(h.items.count("FORMAT"), 0u);
  h.removeInfo("NOPE");
  EXPECT_EQ(h.items["INFO"].size(), 3u);
}

TEST(VCFHeader, StructuredLinesWithoutID) {
  MemIOHandle in(
      "##PEDIGREE=<Name_0=G0-ID,Name_1=G1-ID>\n"
      "##plain\n"
      "##ALT=<ID=DEL,Description=\"Deletion\">\n"
      "#comment line\n");
  VCFHeader h;
  h.read(&in);
  EXPECT_EQ(h.items["PEDIGREE"].at(0).id, "");
  // The line with a single # is dropped, ##plain is kept as it is, and the version and #CHROM
  // lines are supplied.
  EXPECT_EQ(written(h),
            "##fileformat=VCFv4.2\n"
            "##ALT=<ID=DEL,Description=\"Deletion\">\n"
            "##PEDIGREE=<Name_0=G0-ID,Name_1=G1-ID>\n"
            "##plain\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
}

TEST(VCFHeader, MergeAndUniquify) {
  VCFHeader a, b;
  a.addSample("B");
  a.addSample("C");
  a.addItem("contig", "chr1", "length", "10", nullptr);
  a.addInfo("DP", "1", "Integer", "\"mine\"");
  a.addLine("source", "a");
  b.addSample("A");
  b.addSample("B");
  b.addItem("contig", "chr1", "length", "10", nullptr);
  b.addInfo("DP", "1", "Integer", "\"theirs\"");
  b.addInfo("MQ", "1", "Float", "\"mq\"");
  b.addLine("source", "a");
  b.addLine("source", "b");
  std::vector<int> map;
  ASSERT_TRUE(a.merge(b, map));
  EXPECT_EQ(a.samples, (std::vector<std::string>{"B", "C", "A", "B"}));
  // map gives, for each sample of b, its index in a after the merge. B is appended as a second
  // column instead of being joined with the existing B, so A goes to 2 and B to 3.
  EXPECT_EQ(map, (std::vector<int>{2, 3}));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"source=a", "source=b"}));
  EXPECT_EQ(a.items["INFO"].size(), 2u);
  // On an ID clash the receiving header keeps its own definition.
  EXPECT_EQ(a.items["INFO"][0].attributes.back(), "Description=\"mine\"");
  EXPECT_TRUE(a.uniquifySamples());
  EXPECT_EQ(a.samples, (std::vector<std::string>{"B", "C", "A", "B:1"}));
  // The result says whether a name was changed, so a second pass over unique names returns false.
  EXPECT_FALSE(a.uniquifySamples());

  VCFHeader extra;
  extra.addItem("contig", "chr2", "length", "5", nullptr);
  // a holds contig chr1 while extra has only chr2, so the merge is refused.
  EXPECT_FALSE(a.merge(extra, map));

  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"S", "S", "S"}, {"S", "S:1", "S:2"}},
      // A given name never collides with a name standing later in the list.
      {{"S", "S", "S:1"}, {"S", "S:2", "S:1"}},
      {{"S", "S:1", "S"}, {"S", "S:1", "S:2"}},
  };
  for (const Case& c : cases) {
    VCFHeader h;
    h.samples = c.in;
    EXPECT_TRUE(h.uniquifySamples());
    EXPECT_EQ(h.samples, c.out);
  }
}

TEST(VCFHeader, ContigsByAssembly) {
  MemIOHandle in(
      "##contig=<ID=chr1,length=248956422,assembly=hg38>\n"
      "##contig=<ID=chrM,assembly=hg38>\n"
      "##contig=<ID=extra,length=7>\n");
  VCFHeader h;
  h.read(&in);
  auto by = h.getContigsByAssembly();
  ASSERT_EQ(by.size(), 2u);
  ASSERT_EQ(by["hg38"].size(), 2u);
  EXPECT_STREQ(by["hg38"][0].name, "chr1");
  EXPECT_EQ(by["hg38"][0].length, 248956422u);
  // chrM gives no length, which is reported as the largest unsigned 32-bit value.
  EXPECT_EQ(by["hg38"][1].length, 4294967295u);
  EXPECT_EQ(by[""].at(0).length, 7u);
  EXPECT_TRUE(VCFHeader().getContigsByAssembly().empty());
}

}  // namespace
