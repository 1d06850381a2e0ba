// Rate of VCF record printing: site lines (eight columns) and lines with
// samples, written through a buffered file handle onto /dev/null.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const char kRef[] = "ACGTTGCA";

VCFRecord siteRecord() {
  VCFRecord r;
  // An allele is given as a pointer and a length, so the length of 1 makes REF just the A that
  // starts kRef.
  r.ref = {kRef, 1, 0};
  r.chrom = "chr20";
  r.pos = 1234566;
  r.id = "rs6054257";
  r.alts = {{"G", 1, 0}, {"T", 1, 0}};
  r.qual = 123.456;
  r.addFilter("PASS");
  r.addInfo("AC", 1);
  r.addInfo("AF", 0.5);
  r.addInfo("AN", 2);
  r.addInfo("DP", 31);
  r.addInfo("MQ", 60.0);
  r.addInfo("QD", 3.98);
  return r;
}

void printLines(benchmark::State& state, const VCFRecord& base,
                const std::vector<std::string>& samples) {
  std::unique_ptr<IOHandle> out(IOHandle::create("/dev/null", "w"));
  if (!out) {
    state.SkipWithError("cannot open /dev/null");
    // SkipWithError does not leave the function, so the return keeps the null handle from being
    // used below.
    return;
  }
  // The caller's record is const, and the loop needs one it can move along.
  VCFRecord r = base;
  for (auto _ : state) {
    r.print(out.get(), samples);
    // Each line gets its own position, 1234566 and then 1234567, without rebuilding the record.
    ++r.pos;
  }
  // Timing ends with the loop, so the cost of closing is not counted.
  out->close();
  state.SetItemsProcessed(state.iterations());
}

void BM_PrintSiteLine(benchmark::State& state) { printLines(state, siteRecord(), {}); }
BENCHMARK(BM_PrintSiteLine);

void BM_PrintOneSampleLine(benchmark::State& state) {
  VCFRecord r = siteRecord();
  r.addFormat("NA12878", "GT", "%s", "0/1");
  r.addFormat("NA12878", "AD", "%d,%d", 16, 15);
  r.addFormat("NA12878", "DP", 31);
  r.addFormat("NA12878", "GQ", 99);
  r.addFormat("NA12878", "PL", "%d,%d,%d", 436, 0, 467);
  // The list repeats the name under which the FORMAT values were added.
  printLines(state, r, {"NA12878"});
}
BENCHMARK(BM_PrintOneSampleLine);

}  // namespace
