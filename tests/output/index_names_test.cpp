#include "output/index_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// The names a commit moves away beside an output: by the output's name, and
// by the index its writer puts beside it whatever the name.
TEST(IndexNames, TakenForByNameAndByWrittenIndex) {
  const struct {
    const char* data;
    Names written;
    Names want;
  } cases[] = {
      {"o.vcf.gz", {".tbi"}, {"o.vcf.gz.tbi", "o.vcf.gz.csi", "o.vcf.gz.idx"}},
      {"o.vcf", {}, {"o.vcf.tbi", "o.vcf.csi", "o.vcf.idx"}},
      {"o.bam", {".bai"}, {"o.bam.bai", "o.bam.csi", "o.bam.crai", "o.bai"}},
      {"o.cram", {".crai", ".bai"}, {"o.cram.bai", "o.cram.csi", "o.cram.crai"}},
      // A tab-separated file indexed as a VCF is (a score file).
      {"s.txt.gz", {".tbi"}, {"s.txt.gz.tbi", "s.txt.gz.csi", "s.txt.gz.idx"}},
      {"s.txt", {".idx"}, {"s.txt.tbi", "s.txt.csi", "s.txt.idx"}},
      {"s.txt.gz", {}, {}},
      // Reads written under another name.
      {"reads", {".bai"}, {"reads.bai", "reads.csi", "reads.crai"}},
      {"o.txt", {".unknown"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, index_names::taken_for(c.data, c.written)) << c.data;
  EXPECT_EQ(index_names::taken_for("o.vcf.gz", {}), index_names::taken_for("o.vcf.gz"));
}

}  // namespace
