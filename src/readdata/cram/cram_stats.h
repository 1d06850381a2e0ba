// Value statistics of one data series of a container being written: every
// value the encoder will store is counted first, and the counts then choose
// the series' codec (EXTERNAL, HUFFMAN or BETA) and feed the codec's
// construction (code lengths, value range).
#pragma once

#include <cstdint>
#include <map>

#include "readdata/cram/cram_structs.h"

struct cram_fd;

struct cram_stats {
  int32_t freqs[1024] = {};
  // Values outside 0-1023; ordered, so codec tables built from it are the
  // same in every run.
  std::map<int32_t, int32_t>* large = nullptr;
  int32_t nsamp = 0;  // values counted
  int32_t nvals = 0;  // distinct values seen by the last choice
};

cram_stats* cram_stats_new();  // null when memory runs out
void cram_stats_count(cram_stats* st, int32_t val);
// Takes back one counted value; a large value never counted is reported
// and changes nothing.
void cram_stats_del(cram_stats* st, int32_t val);
// The codec for the counted values (sets nvals): HUFFMAN for fewer than two
// distinct values, EXTERNAL above 256 values, BETA above 199 distinct
// values, HUFFMAN otherwise. fd may be null (no verbosity).
cram_encoding cram_stats_encoding(const cram_fd* fd, cram_stats* st);
void cram_stats_print(const cram_stats* st);
void cram_stats_release(cram_stats* st);
