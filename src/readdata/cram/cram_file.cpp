#include "readdata/cram/cram_file.h"

#include <cstring>

namespace {

// Version 1.x record flags carry nine BAM flag bits, highest first: paired,
// proper pair, unmapped, reverse, first, second, secondary, QC fail,
// duplicate. BAM bits 3 (mate unmapped), 5 (mate reverse) and 11
// (supplementary) have no place there.
constexpr int kV1Bits[9] = {0, 1, 2, 4, 6, 7, 8, 9, 10};  // BAM bit of record bit 8 - i

uint32_t bam_to_v1_flag(uint32_t f) {
  uint32_t out = 0;
  for (int i = 0; i < 9; ++i)
    if (f & (1u << kV1Bits[i])) out |= 1u << (8 - i);
  return out;
}

uint32_t v1_to_bam_flag(uint32_t c) {
  uint32_t out = 0;
  for (int i = 0; i < 9; ++i)
    if (c & (1u << (8 - i))) out |= 1u << kV1Bits[i];
  return out;
}

void fill_base_codes(cram_fd* fd) {
  std::memset(fd->base_code1, 4, sizeof fd->base_code1);
  std::memset(fd->base_code2, 5, sizeof fd->base_code2);
  const char* bases = "ACGTN";
  for (int i = 0; i < 5; ++i)
    for (unsigned char c : {static_cast<unsigned char>(bases[i]), static_cast<unsigned char>(bases[i] | 0x20)}) {
      if (i < 4) fd->base_code1[c] = static_cast<uint8_t>(i);
      fd->base_code2[c] = static_cast<uint8_t>(i);
    }
}

// Indexed by (reference base & 31, read base & 31), so both cases share an
// entry. A row's own base and the columns outside the base letters read 3
// or 4; the other bases of a row are numbered 0-3 in the order of `others`.
void fill_substitution_codes(cram_fd* fd) {
  const char* bases = "ACGTN";
  std::memset(fd->sub_code, 4, sizeof fd->sub_code);
  for (int r = 0; r < 32; ++r)
    for (int i = 0; i < 5; ++i) fd->sub_code[r][bases[i] & 31] = static_cast<uint8_t>(i);
  const char* others = "CGTNAGTNACTNACGNACGT";
  for (int i = 0; i < 5; ++i) {
    uint8_t* row = fd->sub_code[bases[i] & 31];
    std::memset(row, 3, 20);
    for (int k = 0; k < 4; ++k) row[others[4 * i + k] & 31] = static_cast<uint8_t>(k);
  }
}

}  // namespace

void cram_init_tables(cram_fd* fd) {
  if ((fd->version >> 8) == 1) {
    for (uint32_t f = 0; f < 4096; ++f) {
      fd->bam_to_cram_flags[f] = bam_to_v1_flag(f);
      fd->cram_to_bam_flags[f] = f < 512 ? v1_to_bam_flag(f) : 0;
    }
  } else {
    for (uint32_t f = 0; f < 4096; ++f) fd->bam_to_cram_flags[f] = fd->cram_to_bam_flags[f] = f;
  }
  fill_base_codes(fd);
  fill_substitution_codes(fd);
}
