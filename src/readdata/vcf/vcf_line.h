// One data line of an input VCF, cut in place: nothing is copied or converted
// until a caller asks for a column.
#pragma once

#include <cstdint>

struct VCFLine {
  // Column order of `offsets`.
  enum Column { kID, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSamples };

  // The caller's line text (not owned; must outlive the record). The tabs
  // ending the first nine columns are NULs after parse(), so CHROM and each of
  // those columns read as their own strings; the sample columns stay joined
  // by their tabs.
  char* text = nullptr;
  uint32_t pos = 0;  // POS - 1
  // END= of INFO when present (the 1-based inclusive end equals the 0-based
  // exclusive end), else pos + length of REF.
  uint32_t end = 0;
  // From `text` to ID, REF, ALT, QUAL, FILTER, INFO, FORMAT and the first
  // sample column; a missing column points at the terminating NUL.
  uint32_t offsets[8] = {};

  // Splits a writable, NUL-terminated line without its newline. 0, or -1 when
  // the line has fewer than three columns, POS is not a number in 0..2^32-1,
  // or END= is not a number. Allocates nothing.
  int parse(char* line);

  const char* column(Column c) const { return text + offsets[c]; }
};

// Walks the INFO entries (sample < 0) or the FORMAT keys with the values of
// sample column `sample` of a parsed line. Keys and values are given by
// pointer and length (not NUL-terminated):
//   for (VCFFieldIterator it(line, -1); it.index != -1; it.next()) ...
struct VCFFieldIterator {
  const VCFLine* line;
  int32_t sample;
  int32_t index;          // entries passed; -1 at the end
  const char* columnEnd;  // end of the sample's column (FORMAT walks)
  const char* key;
  const char* value;
  int32_t keyLength;
  int32_t valueLength;

  // Positions on the first entry, or index -1 when there is none or the line
  // has no such sample column.
  VCFFieldIterator(const VCFLine& line, int32_t sample);
  // Moves to the next entry; index -1 at the end (and stays there).
  void next();

 private:
  void load(const char* keyStart);
};
