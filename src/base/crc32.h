// CRC-32 of the gzip and zlib formats (reflected polynomial 0xEDB88320), with
// faster routines for long buffers where the processor allows them.
#pragma once

#include <cstddef>

// The CRC-32 of buf[0..len) continued from crc, exactly as zlib's
// crc32(crc, buf, len); a new CRC starts from 0. Re-entrant.
unsigned long fast_crc32(unsigned long crc, const unsigned char* buf, size_t len);

// The individual routines behind fast_crc32, exposed so tests can run each one.
// All return the same value as fast_crc32 for the same arguments.
namespace crc32_detail {
// 1 when the carry-less-multiplication fold can run on this processor.
int fold_available();
// Carry-less-multiplication fold of 16-byte lanes; only when fold_available().
unsigned long crc32_fold(unsigned long crc, const unsigned char* buf, size_t len);
// Table-driven routine, eight bytes per step.
unsigned long crc32_table(unsigned long crc, const unsigned char* buf, size_t len);
// zlib's own routine.
unsigned long crc32_zlib(unsigned long crc, const unsigned char* buf, size_t len);
}  // namespace crc32_detail
