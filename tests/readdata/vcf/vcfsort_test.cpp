// The external VCF sorter, the sorted-file merger and the RefSeq table.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "output/cleanup_registry.h"
#include "output/output_file.h"
#include "base/thread_coop.h"
#include "readdata/index/genome_index.h"
#include "readdata/ref/refseq.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_sorter.h"
#include "test_tmp.h"

namespace {

// Runs the external sorter, the merger of sorted files and the RefSeq table loader on small files
// written into a scratch directory. The sorter takes its settings first, then input files through
// addFile(), which spills sorted chunks into a temporary directory, and finish() turns the chunks
// into the output and its index. The tests compare the resulting text and also look at which files
// are left, because both success and failure must clear the temporary directory. The RefSeq tests
// build on the same fixture and check what a load keeps, how ranges are matched and what is
// printed for bad lines.
std::string slurpSorted(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes when the function returns, so the text is complete on disk for whoever opens
// the path next.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// With data set, lines that do not start with "#" are returned; otherwise the ones that do. Empty
// lines are left out either way.
std::vector<std::string> lines(const std::string& text, bool data) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty() && (l[0] != '#') == data) out.push_back(l);
  return out;
}

// The order of readdir is not defined, so callers check only the number of entries. A directory
// that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The temporary directory lies inside the scratch directory, so a listing of the latter counts
// "tmp" as an entry. The order of contigs_ is the sort order the tests expect.
class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
  }

  qv_test::ScopedTempDir scratch_;
  std::string dir_, tmp_;
  std::vector<Contig> contigs_{{"chrA", 0, 1000}, {"chrB", 0, 2000}, {"chrC", 0, 500}};
};

TEST_F(SortTest, OrderDropsAndContigHeader) {
  const std::string in = dir_ + "/in.vcf", out = dir_ + "/out.vcf";
  // Two of the eight data lines must vanish: chrX is not in the contig list and one line has no
  // tab. The two records at chrB 100 stand with ALT T before A, so keeping the input order for
  // equal positions would fail the check.
  spit(in,
       "##fileformat=VCFv4.2\n#CHROM\tPOS\n"
       "chrC\t5\t.\tA\tC\t.\t.\t.\n"
       "chrB\t100\t.\tG\tT\t.\t.\t.\n"
       "chrX\t1\t.\tA\tC\t.\t.\t.\n"
       "no tab here\n"
       "chrA\t20\t.\tA\tT\t.\t.\t.\n"
       "chrB\t100\t.\tG\tA\t.\t.\t.\n"
       "chrA\t3\t.\tC\tG\t.\t.\t.\n"
       "chrB\t9\t.\tT\tG\t.\t.\t.");  // last line without newline
  {
    VcfSorter s("S", contigs_, out, 1000000, 256);
    s.setTempDir(tmp_);
    // With more groups than contigs, each contig has a group of its own, and the group count stays
    // at the requested 256.
    EXPECT_EQ(s.groupOf(0), 0);
    EXPECT_EQ(s.groupOf(2), 2);
    EXPECT_EQ(s.groupCount(), 256u);
    s.addFile(in);
    s.finish();
  }
  std::string text = slurpSorted(out);
  // Equal positions are ordered by the rest of the line, so A comes before T. The final record
  // must have gained the newline that its input lacks.
  EXPECT_EQ(lines(text, true), (std::vector<std::string>{
                                   "chrA\t3\t.\tC\tG\t.\t.\t.", "chrA\t20\t.\tA\tT\t.\t.\t.",
                                   "chrB\t9\t.\tT\tG\t.\t.\t.", "chrB\t100\t.\tG\tA\t.\t.\t.",
                                   "chrB\t100\t.\tG\tT\t.\t.\t.", "chrC\t5\t.\tA\tC\t.\t.\t."}));
  // The contig line is built from the contig list passed to the constructor, as the input header
  // has none.
  EXPECT_NE(text.find("##contig=<ID=chrB,length=2000,assembly=unknown>\n"), std::string::npos) << text;
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), IndexOptions()));
  ASSERT_TRUE(idx->load(out.c_str()));
  EXPECT_EQ(idx->totalCount(), 6u);
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(SortTest, GroupsSplitContigsEvenly) {
  std::vector<Contig> five{{"a", 0, 1}, {"b", 0, 1}, {"c", 0, 1}, {"d", 0, 1}, {"e", 0, 1}};
  VcfSorter s("S", five, dir_ + "/o.vcf", 10, 2);
  std::vector<int> g;
  for (int i = 0; i < 5; ++i) g.push_back(s.groupOf(i));
  // Five contigs in two groups split 3 and 2. Neighbours stay together and group numbers do not
  // fall, so writing the groups in order keeps the contig order.
  EXPECT_EQ(g, (std::vector<int>{0, 0, 0, 1, 1}));
}

TEST_F(SortTest, SmallChunksSpillAndAreRemoved) {
  const std::string in = dir_ + "/in.vcf", out = dir_ + "/out.vcf.gz";
  std::string text;
  // Positions run backwards, so the input is in the worst order for a sorter. With a limit of 10
  // records per chunk, 35 records give chunks of 10, 10, 10 and 5.
  for (int p = 35; p >= 1; --p) text += "chrB\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
  spit(in, text);
  thread_coop pool;
  pool.add_thread([] {});
  {
    VcfSorter s("S", contigs_, out, 10, 256);
    s.setTempDir(tmp_);
    s.setPool(&pool);
    s.addFile(in);
    // The records are on chrB, contig 1, which is also group 1 here. The fatal check protects the
    // indexed accesses that follow.
    ASSERT_EQ(s.chunks(1).size(), 4u);
    EXPECT_EQ(s.chunks(1)[3].records, 5);
    // A chunk's name ends in the group number and then the chunk number within that group, both
    // counted from 0.
    EXPECT_NE(s.chunks(1)[2].path.find("out.vcf.gz_tmp_1_2"), std::string::npos) << s.chunks(1)[2].path;
    // Four files for four chunks also shows that groups without records create no file.
    EXPECT_EQ(listDir(tmp_).size(), 4u);
    s.finish();
  }
  pool.join();
  // The listing after << is evaluated only when the check fails, so [0] is not read from an empty
  // list.
  EXPECT_TRUE(listDir(tmp_).empty()) << listDir(tmp_)[0];
  EXPECT_EQ(access((out + ".tbi").c_str(), F_OK), 0);
  EXPECT_EQ(listDir(dir_).size(), 4u);  // in.vcf, tmp, out.vcf.gz, out.vcf.gz.tbi
}

TEST_F(SortTest, FailedGroupTaskEndsWithErrorNotHang) {
  const std::string in = dir_ + "/in.vcf", out = dir_ + "/out.vcf";
  std::string text;
  for (int p = 1; p <= 30; ++p)
    for (const char* c : {"chrA", "chrB", "chrC"}) text += std::string(c) + "\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
  spit(in, text);
  thread_coop pool;
  pool.add_thread([] {});
  pool.add_thread([] {});
  // The sort runs in a second thread so that this one can wait with a time limit and report a
  // hang.
  auto run = std::async(std::launch::async, [&] {
    VcfSorter s("S", contigs_, out, 1000000, 256);
    s.setTempDir(tmp_);
    s.setPool(&pool);
    s.addFile(in);
    // Group 0's chunk disappears: its task fails before its turn while the
    // later groups wait for that turn.
    ::unlink(s.chunks(0)[0].path.c_str());
    try {
      s.finish();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // Reached only if finish() did not throw; the text then fails the search for the expected
    // message below.
    return std::string("no error");
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "sort hangs";
  EXPECT_NE(run.get().find("Cannot not open file"), std::string::npos);
  pool.join();
  // The sorter was destroyed before the lambda's result became available, so its cleanup is over
  // when these files are checked.
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "failed sort left an output";
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(SortTest, UnwritableTempDirIsAnError) {
  VcfSorter s("S", contigs_, dir_ + "/o.vcf", 10, 256);
  // Setting the directory is not expected to fail. The error has to come from addFile(), which is
  // the first call that writes a chunk there.
  s.setTempDir(dir_ + "/missing");
  std::string in = dir_ + "/in.vcf";
  spit(in, "chrA\t1\t.\tA\tC\t.\t.\t.\n");
  EXPECT_THROW(s.addFile(in), std::runtime_error);
}

TEST_F(SortTest, MergerKeepsFirstHeaderAndLongLines) {
  const std::string a = dir_ + "/a.vcf", b = dir_ + "/b.vcf", out = dir_ + "/m.vcf.gz";
  // One INFO value of 1.5 million characters checks that neither the merger nor the sorter cuts or
  // splits a long line.
  const std::string big(1500000, 'X');
  spit(a, "##fileformat=VCFv4.2\n##source=first\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
          "chrA\t5\t.\tA\tC\t.\t.\tLONG=" + big + "\nchrB\t1\t.\tA\tC\t.\t.\t.\n");
  spit(b, "##fileformat=VCFv4.2\n##source=second\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
          "chrA\t2\t.\tAC\tC\t.\t.\t.\nchrA\t5\t.\tA\tG\t.\t.\t.\nchrC\t1\t.\tA\tC\t.\t.\t.\n");
  // The constructor does the whole merge, so the unnamed object is enough and the output is
  // complete after this statement.
  VcfFileMerger("M", contigs_, {a, b}, out, nullptr);
  // Decompressing needs the bgzip program on the PATH.
  std::string cmd = "bgzip -dc " + out + " > " + dir_ + "/m.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = slurpSorted(dir_ + "/m.txt");
  EXPECT_NE(text.find("##source=first"), std::string::npos);
  EXPECT_EQ(text.find("##source=second"), std::string::npos);
  auto data = lines(text, true);
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0], "chrA\t2\t.\tAC\tC\t.\t.\t.");
  EXPECT_EQ(data[1], "chrA\t5\t.\tA\tC\t.\t.\tLONG=" + big);
  EXPECT_EQ(data[2], "chrA\t5\t.\tA\tG\t.\t.\t.");
  EXPECT_EQ(data[4], "chrC\t1\t.\tA\tC\t.\t.\t.");
  EXPECT_EQ(access((out + ".tbi").c_str(), F_OK), 0);

  // The same long line through the sorter's chunk sort.
  const std::string sorted = dir_ + "/s.vcf";
  {
    // With two records per chunk, the three chrA records need more than one chunk, so the long
    // line also passes through the merging of chunks.
    VcfSorter s("S", contigs_, sorted, 2, 256);
    s.setTempDir(tmp_);
    // File b goes in before a. The record with ALT C from a must still come before the one with
    // ALT G from b, so content decides between equal positions, not the order of the files.
    s.addFile(b);
    s.addFile(a);
    s.finish();
  }
  auto sdata = lines(slurpSorted(sorted), true);
  ASSERT_EQ(sdata.size(), 5u);
  EXPECT_EQ(sdata[1], "chrA\t5\t.\tA\tC\t.\t.\tLONG=" + big);
}

// A group file's index is a name the run derives: with staging on, a link
// someone planted there first fails the merge, naming the index, and the
// file it points at is left as it was.
TEST_F(SortTest, MergerNeverWritesAnIndexThroughAPlantedLink) {
  const std::string a = dir_ + "/a.vcf", victim = dir_ + "/victim";
  std::string group = outputs::temp_template(tmp_, "g_", ".gz");
  spit(a, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t2\t.\tA\tC\t.\t.\t.\n");
  spit(victim, "theirs\n");
  // The 3 is the length of the ".gz" suffix, which has to stay at the end of the name. The call
  // fills in the rest of the name in place, so the link below must be made after it.
  const int fd = cleanup::make_temp(group, 3);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(symlink(victim.c_str(), (group + ".tbi").c_str()), 0);
  // Staging stays on for the rest of a process: the merge runs in a child.
  EXPECT_EXIT(
      {
        outputs::enable();
        std::string what;
        try {
          // The merge is expected to throw because the index name already exists as a link.
          VcfFileMerger("M", contigs_, {a}, group, nullptr);
        } catch (const std::exception& e) {
          // If nothing is thrown, the text stays empty, the search for the group path fails and
          // the child exits with 1. Printing the text to stderr lets the parent match it against
          // the pattern.
          what = e.what();
        }
        std::fputs(what.c_str(), stderr);
        std::_Exit(what.find(group) != std::string::npos && slurpSorted(victim) == "theirs\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "tabix file .*\\.gz\\.tbi: File exists");
  EXPECT_EQ(slurpSorted(victim), "theirs\n");
  cleanup::keep_all();
}

// With keepHeaderText the first input's header lines come out byte for byte
// (version line, order, duplicates); without it the header model rewrites
// them, as before.
TEST_F(SortTest, KeepHeaderTextVerbatim) {
  // The version is 4.1 and INFO Z stands before A, so a header that had been rewritten or
  // reordered would differ from this text.
  const std::string head =
      "##fileformat=VCFv4.1\n##INFO=<ID=Z,Number=1,Type=Integer,Description=\"z\">\n"
      "##INFO=<ID=A,Number=0,Type=Flag,Description=\"a\">\n##source=x\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const std::string in = dir_ + "/h.vcf";
  spit(in, head + "chrB\t7\t.\tA\tC\t.\t.\tA\nchrA\t9\t.\tA\tC\t.\t.\tZ=1\n");
  for (bool gz : {false, true}) {
    const std::string kept = dir_ + (gz ? "/k.vcf.gz" : "/k.vcf"), plain = dir_ + "/p.vcf";
    // The last argument switches on keeping the header text; the second call leaves it out and
    // gets the default.
    sortVcfFiles("S", contigs_, {in}, kept, tmp_, nullptr, nullptr, true);
    std::string text;
    if (gz) {
      ASSERT_EQ(std::system(("bgzip -dc " + kept + " > " + dir_ + "/k.txt").c_str()), 0);
      text = slurpSorted(dir_ + "/k.txt");
      EXPECT_EQ(access((kept + ".tbi").c_str(), F_OK), 0);
    } else {
      text = slurpSorted(kept);
    }
    // The whole file is compared, so the kept header must be followed directly by the sorted
    // records with nothing added between them.
    EXPECT_EQ(text, head + "chrA\t9\t.\tA\tC\t.\t.\tZ=1\nchrB\t7\t.\tA\tC\t.\t.\tA\n");
    sortVcfFiles("S", contigs_, {in}, plain, tmp_, nullptr, nullptr);
    // The rewritten header starts with version 4.2 although the input says 4.1, which tells the
    // two modes apart.
    EXPECT_EQ(slurpSorted(plain).rfind("##fileformat=VCFv4.2\n", 0), 0u);
  }
  EXPECT_EQ(readVcfHeaderText(in), head);
  // The missing newline is added on reading, so a record written after this header cannot end up
  // on the header's last line.
  spit(in, "##a=1\n#CHROM");  // a last header line without newline
  EXPECT_EQ(readVcfHeaderText(in), "##a=1\n#CHROM\n");
  EXPECT_TRUE(listDir(tmp_).empty());
}

// ------------------------------------------------------------------ RefSeq

std::string row(const std::string& name, const std::string& chrom, int txs, int txe, int cdss, int cdse, int n,
                const std::string& starts, const std::string& ends, const std::string& gene,
                const std::string& stat = "cmpl", const std::string& frames = "") {
  std::string f = frames.empty() ? std::string() : frames;
  // Without given frames, one "0," is written per exon, so n = 2 gives "0,0," and the frame count
  // agrees with the exon count.
  if (f.empty())
    for (int i = 0; i < n; ++i) f += "0,";
  // The line has 16 tab-separated columns, the least the loader accepts. The same status is used
  // for both status columns.
  return "0\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txs) + "\t" + std::to_string(txe) + "\t" +
         std::to_string(cdss) + "\t" + std::to_string(cdse) + "\t" + std::to_string(n) + "\t" + starts + "\t" +
         ends + "\t0\t" + gene + "\t" + stat + "\t" + stat + "\t" + f + "\n";
}

class RefSeqTest : public SortTest {
 protected:
  // Each call overwrites the same file and captures what the loader prints, so a test can compare
  // messages without them reaching the console.
  bool load(const std::string& text, RefSeqTable& t, std::string* err = nullptr) {
    const std::string p = dir_ + "/refgene.txt";
    spit(p, text);
    testing::internal::CaptureStderr();
    bool ok = t.load(p.c_str());
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
  }
};

TEST_F(RefSeqTest, LoadQueriesAndGenes) {
  // Three of the five rows count. NR_3 has an empty coding range, 500 to 500, and NM_4 has status
  // "unk"; neither they nor their genes are kept. The exon total is 2 + 2 + 1 = 5. NM_2's lists
  // have no closing comma and must load as well.
  std::string text = "#bin\tname\n" + row("NM_1", "chr1", 100, 1000, 150, 900, 2, "100,500,", "200,600,", "G1") +
                     row("NM_2", "chr1", 150, 700, 160, 650, 2, "150,550", "250,700", "G1") +
                     row("NR_3", "chr1", 100, 1000, 500, 500, 1, "100,", "1000,", "NC") +
                     row("NM_4", "chr1", 0, 50, 0, 40, 1, "0,", "50,", "G2", "unk") +
                     row("NM_5", "chr2", 10, 90, 20, 80, 1, "10,", "90,", "G3");
  RefSeqTable t;
  ASSERT_TRUE(load(text, t));
  EXPECT_EQ(t.transcriptCount, 3);
  EXPECT_EQ(t.exonCount, 5);
  ASSERT_EQ(t.genes.size(), 2u);
  EXPECT_EQ(t.genes[0]->name, "G1");
  EXPECT_EQ(t.genes[1]->name, "G3");
  // Gene numbers follow the kept genes: G1 is 0 and G3 is 1, with no gap for the skipped ones.
  EXPECT_EQ(t.genes[1]->id, 1);
  EXPECT_EQ(t.genesByName.count("NC"), 0u);
  EXPECT_EQ(t.genesByName.count("G2"), 0u);
  const RefSeqTranscript* nm1 = t.transcriptsByContig["chr1"][0];
  EXPECT_EQ(nm1->exonStarts, (std::vector<int32_t>{100, 500}));
  EXPECT_STREQ(nm1->contig, "chr1");

  std::vector<const RefSeqTranscript*> ts;
  // The range 300 to 400 is inside both chr1 transcripts but between their exons, so matching goes
  // by exons, not by transcript bounds.
  EXPECT_FALSE(t.findTranscripts("chr1", 300, 400, ts)) << "intron only";
  EXPECT_TRUE(ts.empty());
  // Ranges are half-open: 50 to 100 stops just before the exon that starts at 100.
  EXPECT_FALSE(t.findTranscripts("chr1", 50, 100, ts)) << "ends at an exon start";
  EXPECT_TRUE(t.findTranscripts("chr1", 180, 190, ts));
  EXPECT_EQ(ts.size(), 2u);

  std::vector<const RefSeqGene*> gs;
  // Both transcripts hit here belong to G1. With false the gene is listed once; with true it is
  // listed once per transcript, so the same pointer appears twice.
  EXPECT_TRUE(t.getGenes("chr1", 180, 190, gs, false));
  EXPECT_EQ(gs.size(), 1u);
  EXPECT_TRUE(t.getGenes("chr1", 180, 190, gs, true));
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0], gs[1]);
  // An unknown contig also empties the list, which still held two entries from the call before.
  EXPECT_FALSE(t.getGenes("chrZ", 0, 100, gs, true));
  EXPECT_TRUE(gs.empty());
}

TEST_F(RefSeqTest, TrailingCommaAndCountMismatch) {
  RefSeqTable t;
  // exonCount 3 with "100,200,": the empty last piece reads as 0.
  ASSERT_TRUE(load(row("NM_1", "chr1", 0, 1000, 10, 900, 3, "100,200,", "150,250,", "G", "cmpl", "0,0,0"), t));
  EXPECT_EQ(t.transcriptsByContig["chr1"][0]->exonStarts, (std::vector<int32_t>{100, 200, 0}));
  RefSeqTable u;
  std::string err;
  // Here the starts have no closing comma, so they give two pieces for three exons and the load
  // fails. The ends are unchanged from the case above.
  EXPECT_FALSE(load(row("NM_1", "chr1", 0, 1000, 10, 900, 3, "100,200", "150,250,", "G", "cmpl", "0,0,0"), u, &err));
  EXPECT_NE(err.find("Exon starts or ends or frames count does not match exonCount at line \"0\tNM_1"),
            std::string::npos)
      << err;
}

TEST_F(RefSeqTest, Errors) {
  RefSeqTable t;
  std::string err;
  // The frames column is left out. A valid row goes before this line so that the test can tell
  // what is kept when a load stops halfway.
  std::string shortLine = "0\tNM\tchr1\t+\t1\t2\t3\t4\t1\t1,\t2,\t0\tG\tcmpl\tcmpl\n";  // 15 columns
  EXPECT_FALSE(load(row("NM_0", "chr1", 0, 10, 1, 9, 1, "0,", "10,", "G0") + shortLine, t, &err));
  EXPECT_NE(err.find("Failed to parse transcripts in RefSeq file "), std::string::npos) << err;
  EXPECT_NE(err.find(", expecting at least 16 columns\n"), std::string::npos);
  EXPECT_EQ(err.find("Error:"), std::string::npos);
  EXPECT_EQ(t.transcriptCount, 0) << "counts are set at the end of the file only";
  EXPECT_EQ(t.genesByName.size(), 1u) << "what was read before the error stays";

  RefSeqTable u;
  // "cmpl" and "unk" are known status words, "done" is not. An unknown word fails the load, while
  // "unk" only skips the row.
  EXPECT_FALSE(load(row("NM_1", "chr1", 0, 10, 1, 9, 1, "0,", "10,", "G", "done"), u, &err));
  EXPECT_NE(err.find("Unknown cds stat descr at line \"0\tNM_1"), std::string::npos) << err;

  RefSeqTable v;
  EXPECT_FALSE(v.load((dir_ + "/absent.txt").c_str()));
}

}  // namespace
