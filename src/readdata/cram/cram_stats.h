// Value statistics of one data series of a container being written: every
// value the encoder will store is counted first, and the counts then choose
// the series' codec (EXTERNAL, HUFFMAN or BETA) and feed the codec's
// construction (code lengths, value range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/cram/cram_structs.h"

struct cram_fd;

// Counts of the values outside 0-1023, in an open-addressing table with
// linear probing: series such as the mate positions bring a new value with
// almost every record, and a flat table spares an allocation and a tree walk
// per value. Codec tables read the entries in value order (`sorted`), so they
// are the same in every run.
class CramValueCounts {
 public:
  CramValueCounts() = default;
  CramValueCounts(const CramValueCounts&) = delete;
  CramValueCounts& operator=(const CramValueCounts&) = delete;
  ~CramValueCounts();
  // Count + 1 (a new value enters with 1); false when memory runs out.
  bool add(int32_t v);
  // Count - 1; the value leaves at 0. false when the value is not there.
  bool remove(int32_t v);
  int32_t count(int32_t v) const;  // 0 when absent
  size_t size() const { return used_; }
  // f(value, count) for every entry, in table order.
  template <class F>
  void each(F f) const {
    for (uint32_t i = 0; i < cap_; ++i)
      if (slots_[i].n) f(slots_[i].v, slots_[i].n);
  }
  // (value, count) of every entry in increasing value order.
  std::vector<std::pair<int32_t, int32_t>> sorted() const;

 private:
  struct Slot {
    int32_t v;
    int32_t n;  // 0: the slot is free
  };
  uint32_t home(int32_t v) const { return (uint32_t(v) * 0x9e3779b1u) >> shift_; }
  uint32_t find(int32_t v) const;  // the slot of v, or cap_
  bool grow();
  Slot* slots_ = nullptr;
  uint32_t cap_ = 0;  // 0 or a power of two
  uint32_t shift_ = 32;
  size_t used_ = 0;
};

struct cram_stats {
  int32_t freqs[1024] = {};
  CramValueCounts* large = nullptr;  // made with the first value outside 0-1023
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
