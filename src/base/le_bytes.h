#pragma once
// Little-endian loads and stores at any byte offset, for the binary formats
// (BGZF, BAM, indexes), which are all little-endian. memcpy keeps them free of
// alignment and aliasing faults; compilers turn it into a single move.
#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the binary formats are read on little-endian hosts only");

namespace le {

inline uint16_t rd16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t rd64(const uint8_t* p) { uint64_t v; memcpy(&v, p, 8); return v; }
// Stores the low 16 bits of v.
inline void wr16(uint8_t* p, uint32_t v) { uint16_t w = static_cast<uint16_t>(v); memcpy(p, &w, 2); }
inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void wr64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

}  // namespace le
