#include "algo/assembler/read_sequence.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace GRAPH {

const char kUnnamedSample[] = "XXX_UNNAMED_XXX";
const char kNoSample[] = "";

namespace {

// The first position at or after p, below length, whose usability is
// `usable` (a base other than 'N' with quality >= minQ); length when none.
// Sixteen positions a step: a region's reads are scanned once per k-mer
// size, and nearly every base is usable.
int32_t findUsability(const char* bases, const uint8_t* quals, int32_t p, int32_t length, uint8_t minQ,
                      bool usable) {
#if defined(__SSE2__)
  const __m128i n = _mm_set1_epi8('N');
  const __m128i m = _mm_set1_epi8(char(minQ));
  const uint32_t want = usable ? 0u : 0xffffu;  // the mask when no position qualifies
  for (; p + 16 <= length; p += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + p));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + p));
    // Unsigned q >= minQ as max(q, minQ) == q.
    const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(b, n), _mm_cmpeq_epi8(_mm_max_epu8(q, m), q));
    const uint32_t bits = uint32_t(_mm_movemask_epi8(ok));
    if (bits != want) return p + __builtin_ctz(usable ? bits : ~bits);
  }
#endif
  for (; p < length; ++p)
    if ((bases[p] != 'N' && quals[p] >= minQ) == usable) return p;
  return length;
}

}  // namespace

void ReadSequenceList::addSplit(const char* sample, const char* name, const char* bases, const uint8_t* quals,
                                int32_t length) {
  int32_t i = 0;
  while (i < length) {
    const int32_t s = findUsability(bases, quals, i, length, minBaseQual, true);
    if (s >= length) return;
    const int32_t e = findUsability(bases, quals, s + 1, length, minBaseQual, false);
    if (e - s >= minKmerSize) {
      sequences.push_back({sample, name, bases, s, e, 1, false});
      ++readCount;
      totalReadLength += e - s;
      maxReadLength = std::max(maxReadLength, e - s);
    }
    i = e + 1;
  }
}

}  // namespace GRAPH
