// The project's one string hash: h = h * 131 + c over signed bytes, unsigned
// 64-bit. Several file formats and tables depend on its exact values.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

inline uint64_t string_hash131(std::string_view s) {
  uint64_t h = 0;
  for (char c : s) h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return h;
}

}  // namespace qv
