// Developer tool for end-to-end checks of the SV record printers.
//
//   sv_tool lines REF.fa OUT.vcf
//       writes, under a minimal header with REF's contigs, one line of each
//       printer: breakend pairs in all four bracket forms (one carrying a
//       5000-base inserted sequence), DEL, DUP, INV and FUS symbolic lines and
//       an insertion, with reference bases fetched from REF.
//
// Exit status 1 with a message when REF cannot be opened or OUT written.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "algo/TNsv/sv_printers.h"
#include "readdata/ref/fasta.h"

namespace {

char Base(FAHandle& fa, const char* contig, uint32_t pos) {
  char b = 'N';
  if (!FetchRefBase(&fa, contig, pos, b)) throw std::runtime_error(std::string("no base at ") + contig);
  return b;
}

int Lines(const char* refPath, const char* outPath) {
  FAHandle fa(refPath);
  FILE* out = std::fopen(outPath, "w");
  if (!out) {
    std::fprintf(stderr, "Error: cannot open %s: %s\n", outPath, std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "##fileformat=VCFv4.1\n");
  for (const std::string& name : fa.index().names)
    std::fprintf(out, "##contig=<ID=%s,length=%u>\n", name.c_str(), fa.index().entries.find(name)->second.length);
  std::fprintf(out,
               "##ALT=<ID=DEL,Description=\"Deletion\">\n"
               "##ALT=<ID=DUP,Description=\"Duplication\">\n"
               "##ALT=<ID=INV,Description=\"Inversion\">\n"
               "##ALT=<ID=FUS,Description=\"Fusion\">\n"
               "##FILTER=<ID=q30,Description=\"Quality below 30\">\n"
               "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
               "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic\">\n"
               "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
               "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS\">\n"
               "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END\">\n"
               "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Length\">\n"
               "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
               "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n");
  hasNormalColumn = true;
  const char* c1 = "chr1";
  const char* c2 = "chr2";
  int32_t counter = 0;
  PrintBNDPair(out, true, true, "AC", "GT", c1, 35, 30, c2, 1000, 2000, Base(fa, c1, 1000),
               Base(fa, c2, 2000), 5, 12, 4, 9);
  PrintBNDPair(out, true, false, "", "", c1, 12.2, 30, c2, 3000, 4000, Base(fa, c1, 3000),
               Base(fa, c2, 4000), 3, 2, 3, 8);
  PrintBNDPair(out, false, true, "TTA", "TAA", c1, 40, 30, c2, 5000, 6000, Base(fa, c1, 5000),
               Base(fa, c2, 6000), 7, 20, 6, 20);
  PrintBNDPair(out, false, false, std::string(5000, 'C'), std::string(5000, 'G'), c1, 50, 30, c2,
               7000, 8000, Base(fa, c1, 7000), Base(fa, c2, 8000), 9, 30, 9, 30);
  // The evidence base 'N' stands in only without a reference.
  SVCandidate del;
  del.contig = c1;
  del.pos1 = 10000;
  del.pos2 = 12000;
  del.orientation = 1;
  del.firstBase = 'N';
  SVCandidate dup = del;
  dup.pos1 = 20000;
  dup.pos2 = 21000;
  dup.orientation = -1;
  PrintDelDupCandidates({del, dup}, out, counter, 50, 1000000, &fa);
  SVCandidate inv = del;
  inv.pos1 = 31000;
  inv.pos2 = 30000;
  PrintInversionCandidates({inv}, out, "INV", counter, 50, 1000000, &fa);
  PrintPairedBreakpointSV(out, c1, c2, 40000, 500, 0, counter, 50, 1000, 'N', &fa);
  const char r = Base(fa, c1, 50000);
  PrintInsertionSV(out, r, c1, 50000, r, 4, 33, 30, 10, 5, 10, counter);
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "Error: cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "lines") == 0) return Lines(argv[2], argv[3]);
    std::fprintf(stderr, "usage: sv_tool lines REF.fa OUT.vcf\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
