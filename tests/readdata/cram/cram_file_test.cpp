// The code tables of a CRAM file record: flag translation per version, base
// codes and the substitution codes the read features are written with.
#include <gtest/gtest.h>

#include <memory>

#include "readdata/cram/cram_file.h"

namespace {

std::unique_ptr<cram_fd> file_of_version(int32_t version) {
  auto fd = std::make_unique<cram_fd>();
  fd->version = version;
  cram_init_tables(fd.get());
  return fd;
}

TEST(CramFileTables, SubstitutionCodes) {
  auto fd = file_of_version(kCramVersion30);
  struct Case {
    char ref, read;
    int code;
  } cases[] = {
      {'A', 'A', 3}, {'A', 'C', 0}, {'A', 'G', 1}, {'A', 'T', 2}, {'A', 'N', 3},
      {'C', 'A', 0}, {'C', 'C', 3}, {'C', 'G', 1}, {'C', 'T', 2}, {'C', 'N', 3},
      {'G', 'A', 0}, {'G', 'C', 1}, {'G', 'G', 3}, {'G', 'T', 2}, {'G', 'N', 3},
      {'T', 'A', 0}, {'T', 'C', 1}, {'T', 'G', 2}, {'T', 'T', 3}, {'T', 'N', 3},
      {'N', 'A', 0}, {'N', 'C', 1}, {'N', 'G', 2}, {'N', 'T', 3}, {'N', 'N', 3},
      {'a', 'c', 0}, {'t', 'g', 2}, {'N', 'n', 3},
      {'A', 'B', 3},  // other letters below T in the base rows read 3
      {'A', 'Y', 4},  // and above it 4
      {'R', 'A', 0},  // rows of other letters know only the five bases
      {'R', 'N', 4},
      {'R', 'B', 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fd->sub_code[c.ref & 31][c.read & 31], c.code) << c.ref << "->" << c.read;
  for (char ref : {'A', 'C', 'G', 'T', 'N'})
    for (char read : {'A', 'C', 'G', 'T', 'N'})
      EXPECT_EQ(fd->sub_code[ref & 31][(read | 0x20) & 31], fd->sub_code[ref & 31][read & 31]);
  for (int col = 21; col < 32; ++col) EXPECT_EQ(fd->sub_code['A' & 31][col], 4) << col;
}

TEST(CramFileTables, BaseCodes) {
  auto fd = file_of_version(kCramVersion21);
  const char* bases = "ACGTacgt";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fd->base_code1[static_cast<uint8_t>(bases[i])], i % 4);
    EXPECT_EQ(fd->base_code2[static_cast<uint8_t>(bases[i])], i % 4);
  }
  EXPECT_EQ(fd->base_code1['N'], 4);
  EXPECT_EQ(fd->base_code1['*'], 4);
  EXPECT_EQ(fd->base_code2['n'], 4);
  EXPECT_EQ(fd->base_code2['N'], 4);
  EXPECT_EQ(fd->base_code2['*'], 5);
  EXPECT_EQ(fd->base_code2[0], 5);
  EXPECT_EQ(fd->base_code2[255], 5);
}

TEST(CramFileTables, FlagsOfVersionOneCarryNineBits) {
  auto fd = file_of_version(kCramVersion10);
  struct Case {
    uint32_t bam, cram;
  } cases[] = {
      {0x1, 0x100}, {0x2, 0x80}, {0x4, 0x40}, {0x10, 0x20}, {0x40, 0x10},
      {0x80, 0x8},  {0x100, 0x4}, {0x200, 0x2}, {0x400, 0x1},
      {0x8, 0}, {0x20, 0}, {0x800, 0},  // not carried
      {0x1 | 0x8 | 0x40 | 0x800, 0x110},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fd->bam_to_cram_flags[c.bam], c.cram) << std::hex << c.bam;
    EXPECT_EQ(fd->cram_to_bam_flags[c.cram], c.bam & ~0x828u) << std::hex << c.cram;
  }
  // The nine-bit values and the BAM flags without the lost bits map onto each other.
  for (uint32_t c = 0; c < 512; ++c) EXPECT_EQ(fd->bam_to_cram_flags[fd->cram_to_bam_flags[c]], c);
  for (uint32_t f = 0; f < 4096; ++f)
    EXPECT_EQ(fd->cram_to_bam_flags[fd->bam_to_cram_flags[f]], f & ~0x828u) << f;
  for (uint32_t c = 512; c < 4096; ++c) EXPECT_EQ(fd->cram_to_bam_flags[c], 0u);
}

TEST(CramFileTables, FlagsOfLaterVersionsAreTheIdentity) {
  for (int32_t v : {kCramVersion20, kCramVersion21, kCramVersion30}) {
    SCOPED_TRACE(v);
    auto fd = file_of_version(v);
    for (uint32_t f = 0; f < 4096; ++f) {
      ASSERT_EQ(fd->bam_to_cram_flags[f], f);
      ASSERT_EQ(fd->cram_to_bam_flags[f], f);
    }
  }
}

}  // namespace
