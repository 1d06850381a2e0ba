// GVCF reference-confidence blocks: runs of reference positions whose GQ falls
// into one band, and the "#FGQB" text line that carries an open block across
// the border of a partial output file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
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

// A list of int32 values kept as runs of equal values, each run two varints
// (the zigzag step from the previous run's value, then the length) in one byte
// array. A block's GQ and DP columns change rarely along a stretch, and a
// block carried across shard borders may span a whole contig: its memory then
// follows the number of runs, not of positions. Only forward walks and edits
// at the ends are needed, so there is no random access by index.
class RunLengthInts {
 public:
  RunLengthInts() = default;
  RunLengthInts(std::initializer_list<int32_t> values) {
    for (int32_t v : values) push_back(v);
  }
  RunLengthInts(const std::vector<int32_t>& values) {  // NOLINT: a list converts
    for (int32_t v : values) push_back(v);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Appends n copies of v.
  void push_back(int32_t v, size_t n = 1) {
    if (n == 0) return;
    if (size_ > 0 && v == lastValue_) {
      lastCount_ += n;
    } else {
      if (size_ > 0) seal();
      lastValue_ = v;
      lastCount_ = n;
    }
    size_ += n;
  }
  void assign(size_t n, int32_t v) {
    clear();
    push_back(v, n);
  }
  // Keeps the first n values (grows with zeros).
  void resize(size_t n);
  // Drops the first n values (all of them when n >= size).
  void eraseFront(size_t n);
  // Appends the values of src from index skip on.
  void append(const RunLengthInts& src, size_t skip = 0);
  int32_t front() const;
  // Calls f(value, count) for each run in order.
  template <class F>
  void forEachRun(F&& f) const {
    if (size_ == 0) return;
    const uint8_t* p = bytes_.data();
    const uint8_t* const end = p + bytes_.size();
    int32_t v = 0;
    while (p < end) {
      v = int32_t(uint32_t(v) + uint32_t(unzigzag(readVarint(p))));
      f(v, size_t(readVarint(p)));
    }
    f(lastValue_, lastCount_);
  }
  std::vector<int32_t> values() const;
  // Heap bytes held.
  size_t memoryBytes() const { return bytes_.capacity(); }
  // Equal values in equal order (runs are always maximal).
  bool operator==(const RunLengthInts& o) const {
    return size_ == o.size_ && (size_ == 0 || (lastValue_ == o.lastValue_ && lastCount_ == o.lastCount_ &&
                                               bytes_ == o.bytes_));
  }

 private:
  static uint64_t readVarint(const uint8_t*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  static int32_t unzigzag(uint64_t z) { return int32_t(uint32_t(z >> 1) ^ -uint32_t(z & 1)); }
  // Moves the open last run into the byte array.
  void seal();

  std::vector<uint8_t> bytes_;  // sealed runs
  int32_t sealedValue_ = 0;     // value of the last sealed run (0 before any)
  int32_t lastValue_ = 0;       // the open last run, present when size_ > 0
  size_t lastCount_ = 0;
  size_t size_ = 0;
};

// The reference bases of a block, two to a byte for the letters references
// mostly hold (A, C, G, T, N in either case and the IUPAC codes R, Y, K, M, S,
// W), one to a byte once any other character arrives.
class PackedBases {
 public:
  PackedBases() = default;
  PackedBases(std::initializer_list<char> bases) {
    for (char c : bases) push_back(c);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  void push_back(char c) {
    const int8_t code = kCodes[static_cast<unsigned char>(c)];
    if (wide_ || code < 0) return push_back(c, 1);
    if (size_ & 1) raw_.back() = uint8_t(raw_.back() | (code << 4));
    else raw_.push_back(uint8_t(code));
    ++size_;
  }
  void push_back(char c, size_t n);
  void assign(size_t n, char c) {
    clear();
    push_back(c, n);
  }
  char operator[](size_t i) const {
    if (wide_) return char(raw_[i]);
    return kAlphabet[(raw_[i >> 1] >> ((i & 1) * 4)) & 15];
  }
  char front() const { return (*this)[0]; }
  // Keeps the first n bases (grows with 'N').
  void resize(size_t n);
  void eraseFront(size_t n);
  void append(const PackedBases& src, size_t skip = 0);
  std::string str() const;
  size_t memoryBytes() const { return raw_.capacity(); }
  bool operator==(const PackedBases& o) const { return size_ == o.size_ && str() == o.str(); }

  // A NUL-free view of one base that lives as long as the process: a record
  // made from a block points its REF here.
  static const char* stable(char c);

 private:
  static constexpr char kAlphabet[17] = "ACGTNacgtnRYKMSW";
  // Code of each character in the alphabet, -1 for the others.
  static constexpr std::array<int8_t, 256> kCodes = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 16; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  void widen();

  std::vector<uint8_t> raw_;
  size_t size_ = 0;
  bool wide_ = false;
};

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
  RunLengthInts gq;            // per position
  RunLengthInts dp;            // per position
  PackedBases bases;           // reference base per position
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

  // Appends the block, in any state (no band, empty, inverted, unset), to
  // `out` in a compact binary form that unpack reads back exactly: a block
  // held in memory for long costs a few bytes per run, not the lists' room.
  void pack(std::string& out) const;
  // Reads back a block that pack wrote at `p` and moves `p` past it.
  void unpack(const char*& p);

  // Heap bytes of the per-position lists and minPL.
  size_t memoryBytes() const {
    return gq.memoryBytes() + dp.memoryBytes() + bases.memoryBytes() + minPL.capacity() * sizeof(int32_t);
  }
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
bool readRunLengthInts(IOHandle* in, RunLengthInts& list, uint32_t count);
