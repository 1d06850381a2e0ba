// The combined caller's merge of SNV/indel and SV calls: the masked span of
// an SV call, which SV lines are kept, the order of the merged lines, index
// sections per contig, refused inputs, and the removal of temporaries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/pelwick.h"
#include "output/cleanup_registry.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_line.h"
#include "test_tmp.h"

namespace {

struct MaskCase {
  const char* pos;
  const char* info;
  int32_t ext;
  int32_t begin, end;
};

TEST(PelwickMerge, SvMaskRange) {
  const MaskCase cases[] = {
      {"1001", "SVTYPE=DEL;END=2000", 1000, 0, 3000},
      {"1001", "SVTYPE=DEL;END=2000", 0, 1000, 2000},
      {"5001", "IMPRECISE;END=6000;CIPOS=-50,20;CIEND=-30,40", 100, 4850, 6140},
      {"5001", "END=6000;CIPOS=-50,20;CIEND=-30,40", 100, 4900, 6100},
      // CIEND= is not END=; without END the line's own end (POS + REF) holds.
      {"5001", "CIEND=-30,40;SVTYPE=BND", 0, 5000, 5001},
      // Intervals reaching below 0 stop there.
      {"11", "IMPRECISE;END=20;CIPOS=-50,0;CIEND=-90,-40", 5, 0, 5},
  };
  for (const MaskCase& c : cases) {
    std::string text = std::string("chr1\t") + c.pos + "\t.\tN\t<DEL>\t.\tPASS\t" + c.info;
    VCFLine line;
    ASSERT_EQ(line.parse(text.data()), 0) << c.info;
    const auto span = svMaskRange(line, c.ext);
    EXPECT_EQ(span.first, c.begin) << c.info << " ext " << c.ext;
    EXPECT_EQ(span.second, c.end) << c.info << " ext " << c.ext;
  }
}

class PelwickMergeFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
    contigs = {{"chr1", 0, 100000}, {"chr2", 0, 100000}, {"chr3", 0, 100000}};
    for (size_t i = 0; i < contigs.size(); ++i) index[contigs[i].name] = int(i);
  }

  std::string write(const std::string& name, const std::string& header, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << header << body;
    return path;
  }
  static std::string header(const char* extra) {
    return std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n##contig=<ID=chr2,length=100000>\n"
                       "##contig=<ID=chr3,length=100000>\n") +
           extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";
  }
  // Merges and returns the data lines of the output (plain text).
  std::string merge(const std::string& snvBody, const std::string& svBody, int32_t ext,
                    const std::string& out = "out.vcf") {
    const std::string snv = write("snv.vcf", header("##FILTER=<ID=t_lod,Description=\"low\">\n"), snvBody);
    const std::string sv = write("sv.vcf", header("##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"t\">\n"), svBody);
    Pelwick::mergeCallSets("Pelwick", snv, sv, dir + "/" + out, contigs, index, ext);
    return out.size() > 3 && out.compare(out.size() - 3, 3, ".gz") == 0 ? "" : dataLines(dir + "/" + out);
  }
  static std::string dataLines(const std::string& path) {
    std::ifstream in(path);
    std::string line, all;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') all += line + "\n";
    return all;
  }
  static std::string snvAt(const char* chrom, int pos) {
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\tDP=1\tGT\t0/1\t0/0\n";
  }

  qv_test::ScopedTempDir scratch;
  std::string dir;
  std::vector<Contig> contigs;
  ContigMap index;
};

TEST_F(PelwickMergeFiles, MaskingAndOrder) {
  const std::string del = "chr1\t1001\tsv1\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=2000\tGT\t0/1\t0/0\n";
  const std::string snvs = snvAt("chr1", 500) + snvAt("chr1", 1001) + snvAt("chr1", 1500) + snvAt("chr1", 3001);
  // With extension 1000 the span is [0, 3000): 500 and 1500 go; 3001 stays.
  // An SNV at the SV's own position comes after it.
  EXPECT_EQ(merge(snvs, del, 1000), del + snvAt("chr1", 3001));
  // Extension 0 turns masking off.
  EXPECT_EQ(merge(snvs, del, 0), snvAt("chr1", 500) + del + snvAt("chr1", 1001) + snvAt("chr1", 1500) +
                                     snvAt("chr1", 3001));
  // A named filter is neither written nor used for masking; "." is kept.
  const std::string q30 = "chr1\t1001\tsv1\tN\t<DEL>\t.\tq30\tSVTYPE=DEL;END=2000\tGT\t0/1\t0/0\n";
  const std::string dot = "chr2\t10\tsv2\tN\t<DEL>\t.\t.\tSVTYPE=DEL;END=20\tGT\t0/1\t0/0\n";
  EXPECT_EQ(merge(snvs, q30 + dot, 1000), snvs + dot);
  // A header-only SV file copies the SNV/indel lines unchanged.
  EXPECT_EQ(merge(snvs, "", 1000), snvs);
  // The SV lines are sorted (stable: equal keys keep their order); SNVs
  // after the last SV line are still masked by the last two written.
  const std::string a = "chr2\t5001\tA\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=6000\tGT\t0/1\t0/0\n";
  const std::string b = "chr2\t5001\tB\tN\t<DUP>\t.\tPASS\tSVTYPE=DUP;END=5100\tGT\t0/1\t0/0\n";
  const std::string c = "chr1\t90001\tC\tN\t<INV>\t.\tPASS\tSVTYPE=INV;END=90100\tGT\t0/1\t0/0\n";
  EXPECT_EQ(merge(snvAt("chr2", 5900) + snvAt("chr2", 7000) + snvAt("chr3", 10), a + b + c, 500),
            c + a + b + snvAt("chr2", 7000) + snvAt("chr3", 10));
}

TEST_F(PelwickMergeFiles, IndexSectionsAndLongLines) {
  // SV calls on contigs without SNV calls get their own sections, in
  // reference order; a line far longer than 64 KiB passes byte for byte.
  const std::string longInfo(100000, 'x');
  const std::string longSnv = "chr2\t50\t.\tA\tG\t.\tPASS\tLONG=" + longInfo + "\tGT\t0/1\t0/0\n";
  const std::string sv1 = "chr3\t100\ts\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=400\tGT\t0/1\t0/0\n";
  const std::string sv0 = "chr1\t100\ts\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=400\tGT\t0/1\t0/0\n";
  EXPECT_EQ(merge(longSnv, sv1 + sv0, 0), sv0 + longSnv + sv1);
  merge(longSnv, sv1 + sv0, 0, "out.vcf.gz");
  const std::string out = dir + "/out.vcf.gz";
  ASSERT_EQ(access((out + ".tbi").c_str(), F_OK), 0);
  FILE* p = popen(("tabix -l " + out + " && tabix " + out + " chr3:300-300 | cut -f1,2").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) got += buf;
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got, "chr1\nchr2\nchr3\nchr3\t100\n");
}

TEST_F(PelwickMergeFiles, RefusedInputsLeaveNoOutput) {
  const std::string out = dir + "/out.vcf.gz";
  auto refused = [&](const std::string& snvBody, const std::string& svBody, const std::string& want) {
    try {
      merge(snvBody, svBody, 0, "out.vcf.gz");
      ADD_FAILURE() << "accepted; wanted " << want;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0) << want;
    EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0) << want;
  };
  refused(snvAt("chrZ", 5), "", "Pelwick: contig chrZ of " + dir + "/snv.vcf is not in the reference");
  refused("", snvAt("chrZ", 5), "Pelwick: contig chrZ of " + dir + "/sv.vcf is not in the reference");
  refused(snvAt("chr1", 5) + "chr1\tnotanumber\n", "", "malformed VCF line in " + dir + "/snv.vcf");
  try {
    Pelwick::mergeCallSets("Pelwick", dir + "/none.vcf", dir + "/none.vcf", out, contigs, index, 0);
    ADD_FAILURE() << "missing input accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file " + dir + "/none.vcf, No such file or directory");
  }
}

TEST_F(PelwickMergeFiles, RemoveWithIndexes) {
  // A file the run made (created exclusively and entered as its own), and
  // one someone else put at a name the run derives.
  auto make = [&](const std::string& name) {
    std::ofstream(dir + "/" + name) << "x";
    cleanup::add_made(dir + "/" + name);
  };
  auto plant = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "x"; };
  auto exists = [&](const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; };
  make("a.vcf.gz");
  make("a.vcf.gz.tbi");
  EXPECT_EQ(removeWithIndexes(dir + "/a.vcf.gz"), 0);
  EXPECT_FALSE(exists("a.vcf.gz") || exists("a.vcf.gz.tbi"));
  // The first removal fails: nothing further is tried.
  make("b.vcf.gz.tbi");
  EXPECT_EQ(removeWithIndexes(dir + "/b.vcf.gz"), -1);
  EXPECT_TRUE(exists("b.vcf.gz.tbi"));
  // ".cram" brings both of its index kinds; one the run made and lost is a
  // failure.
  make("c.cram");
  make("c.cram.crai");
  make("c.cram.bai");
  EXPECT_EQ(removeWithIndexes(dir + "/c.cram"), 0);
  EXPECT_FALSE(exists("c.cram") || exists("c.cram.crai") || exists("c.cram.bai"));
  make("d.cram");
  make("d.cram.crai");
  make("d.cram.bai");
  ASSERT_EQ(::unlink((dir + "/d.cram.crai").c_str()), 0);
  EXPECT_EQ(removeWithIndexes(dir + "/d.cram"), -1);
  EXPECT_TRUE(exists("d.cram.bai"));
  // An index name the run never made holds someone else's file: left alone.
  make("e.vcf.gz");
  plant("e.vcf.gz.tbi");
  plant("e.vcf.gz.csi");
  EXPECT_EQ(removeWithIndexes(dir + "/e.vcf.gz"), 0);
  EXPECT_FALSE(exists("e.vcf.gz"));
  EXPECT_TRUE(exists("e.vcf.gz.tbi") && exists("e.vcf.gz.csi"));
  cleanup::keep_all();
}

}  // namespace
