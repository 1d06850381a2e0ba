// Hand-built reads for the CIGAR-geometry tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace cliptest {

inline std::vector<uint32_t> parseCigar(const char* text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      n = n * 10 + uint32_t(*p - '0');
    } else {
      const char* at = std::strchr(kCigarLetters, *p);
      out.push_back(n << 4 | uint32_t(at - kCigarLetters));
      n = 0;
    }
  }
  return out;
}

// A read that owns its storage: name, CIGAR, bases and qualities.
struct OwnedRead {
  std::string nameStore;
  std::vector<uint32_t> cigarStore;
  std::string baseStore;
  std::vector<uint8_t> qualStore;
  Read r;
};

// A read at pos with the given CIGAR; bases default to 'A' per query base,
// qualities to q. `end` follows the CIGAR.
inline std::unique_ptr<OwnedRead> makeRead(const char* name, uint32_t pos, const char* cigar,
                                           const std::string& bases = "", uint8_t q = 30) {
  auto o = std::make_unique<OwnedRead>();
  o->nameStore = name;
  o->cigarStore = parseCigar(cigar);
  int64_t query = 0, ref = 0;
  for (uint32_t w : o->cigarStore) {
    if (cigarConsumesQuery(cigarOp(w))) query += cigarLen(w);
    if (cigarConsumesRef(cigarOp(w))) ref += cigarLen(w);
  }
  o->baseStore = bases.empty() ? std::string(size_t(query), 'A') : bases;
  o->qualStore.assign(o->baseStore.size(), q);
  Read& r = o->r;
  r.name = o->nameStore.data();
  r.cigar = o->cigarStore.data();
  r.cigarCount = int32_t(o->cigarStore.size());
  r.bases = o->baseStore.data();
  r.quals = o->qualStore.data();
  r.len = int32_t(o->baseStore.size());
  r.pos = pos;
  r.end = o->cigarStore.empty() ? pos + 1 : uint32_t(pos + ref);
  r.tid = 0;
  r.mtid = -1;
  r.mpos = 0xFFFFFFFFu;
  r.mapq = 60;
  return o;
}

}  // namespace cliptest
