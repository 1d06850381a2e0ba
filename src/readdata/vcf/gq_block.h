// GVCF reference-confidence blocks: runs of reference positions whose GQ falls
// into one band, and the "#FGQB" text line that carries an open block across
// the border of a partial output file.
#pragma once

#include <cstdint>
#include <vector>

class IOHandle;

// The largest band bound: every band list ends with it.
constexpr int32_t kGQBandTop = 2147483647;

// Fills `bands` from a band text such as "1-60,60-99/10,99" (items
// "start[-stop[/step]]", strictly ascending, first start at least 1); a null
// text gives {kGQBandTop}. Returns false on a malformed text or one asking
// for more than 65536 bands, leaving in `bands` what was appended before the
// fault. Band k is [bands[k-1], bands[k]).
bool parseGQBands(std::vector<int32_t>& bands, const char* text);

// One block. States (unsigned comparisons): begin < end a proper block with
// end - begin entries in each per-position list; begin == end empty;
// begin > end inverted: a variant record occupies [end, begin) and no later
// block may start below begin; begin == end == 4294967295 an engine's "no
// first block yet".
struct GQBlock {
  int32_t gqLow = -1;   // band lower bound, inclusive; -1 without band
  int32_t gqHigh = -1;  // band upper bound, exclusive; -1 without band
  uint32_t begin = 0;   // 0-based first position
  uint32_t end = 0;     // 0-based exclusive end
  std::vector<int32_t> minPL;  // per genotype: smallest PL over the positions
  std::vector<int32_t> gq;     // per position
  std::vector<int32_t> dp;     // per position
  std::vector<char> bases;     // reference base per position
  // On a partial file's trailing line only: where the calls of the file's
  // last shard end on its contig (0: not known). The next file's head
  // records before it repeat calls already made.
  uint32_t bound = 0;

  // Writes the block as one "#FGQB" line (tab-separated: tag, length, band
  // bounds, contig, 1-based begin, run-length bases, DP runs, GQ runs, minPL,
  // then "B" and the bound when it is set).
  // True when the stream reports no error afterwards.
  bool write(IOHandle* out, const char* contig) const;

  // Reads one "#FGQB" line into this block and `contig` (NUL-terminated, at
  // most size - 1 characters). When the stream does not continue with
  // "#FGQB\t" it is put back where it was, the block is made empty (bands -1,
  // begin == end, lists cleared), contig becomes "" and the result is true.
  // False on a malformed block line: the block holds what was read so far and
  // the stream stands inside the line.
  bool read(IOHandle* in, char* contig, int size);
};

// Reads one decimal int32 (optional sign, then digits) from `in`. `look` is a
// one-character look-ahead kept between calls: 0 none, -1 end of stream,
// anything else a character already read. The first non-digit stays in
// `look`. No digits reads 0; a number beyond int32 saturates.
int32_t readInt(IOHandle* in, int32_t& look);

// Reads one run-length field ("v", "vxn" joined by "+", ended by a tab) into
// `list`, which receives exactly `count` values. True when the field ended
// with a tab and held exactly `count` values. `list` grows only with values
// actually read, so a hostile count allocates nothing by itself.
bool readRunLengthInts(IOHandle* in, std::vector<int32_t>& list, uint32_t count);
