/*
 * Parses the list of GQ band bounds, and stores and converts blocks of per-position GQ, depth and
 * bases. RunLengthInts keeps numbers as runs coded in bytes, and PackedBases keeps two bases per
 * byte until a character without a code forces one byte each. A GQBlock has two serial forms built
 * on them: pack and unpack use a compact binary string, write and read a tab-separated "#FGQB"
 * text line. In each pair the two sides must agree on field order, which differs between the
 * forms.
 */
#include "readdata/vcf/gq_block.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/io/iohandle.h"

namespace {
// Limits the bounds taken from the text; the closing kGQBandTop is added on top of it.
constexpr size_t kMaxGQBands = 65536;
}

// Items are "a", "a-b" or "a-b/step", with b exclusive: "10,20-40/10" gives 10, 20, 30 and then
// kGQBandTop. A null text gives the top alone, while an empty text or item is refused. After a
// false return, `bands` may hold the items read so far.
bool parseGQBands(std::vector<int32_t>& bands, const char* text) {
  bands.clear();
  if (!text) {
    bands.push_back(kGQBandTop);
    return true;
  }
  int64_t previous = 0;
  const char* item = text;
  while (true) {
    const char* comma = strchr(item, ',');
    std::string part(item, comma ? static_cast<size_t>(comma - item) : strlen(item));
    // Bounds are read as 64-bit so that values near the top cannot wrap while
    // the steps are added; anything reaching kGQBandTop is rejected.
    long long start = 0, stop = 0, step = 1;
    // %n stores how many characters were consumed, so part[used] is the first one not yet parsed,
    // or the terminating NUL.
    int used = 0;
    int got = sscanf(part.c_str(), "%lld%n", &start, &used);
    if (got == 1) {
      stop = start + 1;
      if (part[used] == '-') {
        int more = 0;
        if (sscanf(part.c_str() + used + 1, "%lld%n", &stop, &more) != 1) return false;
        used += 1 + more;
        if (part[used] == '/') {
          if (sscanf(part.c_str() + used + 1, "%lld%n", &step, &more) != 1) return false;
          used += 1 + more;
        }
      }
    }
    // Trailing text after the pattern ("5x", "1-10/2/3") makes the item malformed.
    if (got != 1 || part[used] != '\0') return false;
    // Keeps the whole list strictly increasing across items; as previous starts at 0, the first
    // bound is at least 1.
    if (start <= previous || start >= stop || step <= 0 || stop > kGQBandTop) return false;
    // A text such as "1-2147483647" would otherwise ask for billions of bands.
    if (bands.size() + static_cast<size_t>((stop - start + step - 1) / step) > kMaxGQBands)
      return false;
    for (long long v = start; v < stop; v += step) {
      bands.push_back(static_cast<int32_t>(v));
      previous = v;
    }
    if (!comma) break;
    item = comma + 1;
  }
  bands.push_back(kGQBandTop);
  return true;
}

// ------------------------------------------------------------------ RunLengthInts

void RunLengthInts::clear() {
  bytes_.clear();
  // The first sealed run is coded as a step from 0, which lets front() read it as a plain value.
  sealedValue_ = 0;
  lastCount_ = 0;
  size_ = 0;
}

// Appends the open run to bytes_ as two varints, the step from the last sealed value and then the
// count. After 30, a run of 200 times 28 has step -2, zigzag 3, and gives the bytes 03 C8 01. The
// open run's fields are left as they are, so the caller must start a new run next; a second call
// would write the same run again.
void RunLengthInts::seal() {
  // Zigzag: small steps either way take one byte.
  const int32_t step = int32_t(uint32_t(lastValue_) - uint32_t(sealedValue_));
  // The shift by 31 gives all ones for a negative step and zero otherwise, folding the sign into
  // the lowest bit.
  const uint64_t z = uint32_t(uint32_t(step) << 1) ^ uint32_t(step >> 31);
  for (uint64_t v : {z, uint64_t(lastCount_)}) {
    while (v >= 0x80) {
      bytes_.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(uint8_t(v));
  }
  sealedValue_ = lastValue_;
}

void RunLengthInts::resize(size_t n) {
  if (n >= size_) {
    push_back(0, n - size_);
    return;
  }
  // Steps build on the values before them, so a shorter list is made by replaying runs from the
  // start. Once `left` is 0, the remaining runs are pushed with a count of 0, which must add
  // nothing.
  RunLengthInts kept;
  size_t left = n;
  forEachRun([&](int32_t v, size_t count) {
    const size_t take = std::min(count, left);
    kept.push_back(v, take);
    left -= take;
  });
  *this = std::move(kept);
}

void RunLengthInts::eraseFront(size_t n) {
  if (n == 0) return;
  RunLengthInts kept;
  // With n at or past the size, append adds nothing and the list ends up empty.
  kept.append(*this, n);
  *this = std::move(kept);
}

void RunLengthInts::append(const RunLengthInts& src, size_t skip) {
  if (skip >= src.size_) return;
  if (&src == this) {
    // Pushing changes the very bytes forEachRun is walking, so appending a list to itself reads
    // from a copy.
    const RunLengthInts copy(src);
    append(copy, skip);
    return;
  }
  src.forEachRun([&](int32_t v, size_t count) {
    // Uses up `skip` run by run: skipping 4 of 5x3, 7x4 drops the whole first run and one of the
    // second, leaving 7x3.
    const size_t drop = std::min(count, skip);
    skip -= drop;
    push_back(v, count - drop);
  });
}

int32_t RunLengthInts::front() const {
  // With nothing sealed, the only run is the open one. The list must not be empty.
  if (bytes_.empty()) return lastValue_;
  const uint8_t* p = bytes_.data();
  return unzigzag(readVarint(p));
}

std::vector<int32_t> RunLengthInts::values() const {
  std::vector<int32_t> out;
  out.reserve(size_);
  forEachRun([&](int32_t v, size_t count) { out.insert(out.end(), count, v); });
  return out;
}

// ------------------------------------------------------------------ PackedBases

const char* PackedBases::stable(char c) {
  // Packed bases have no char in memory to point at, so this hands out the address of an equal
  // char in a static table, valid however the bases change later.
  static const auto chars = [] {
    std::array<char, 256> t;
    for (int i = 0; i < 256; ++i) t[size_t(i)] = char(i);
    return t;
  }();
  return &chars[static_cast<unsigned char>(c)];
}

void PackedBases::clear() {
  raw_.clear();
  size_ = 0;
  wide_ = false;
}

void PackedBases::widen() {
  std::vector<uint8_t> wide(size_);
  // operator[] must still decode half bytes here, so raw_ and wide_ change only after the loop.
  for (size_t i = 0; i < size_; ++i) wide[i] = uint8_t((*this)[i]);
  raw_ = std::move(wide);
  wide_ = true;
}

void PackedBases::push_back(char c, size_t n) {
  if (n == 0) return;
  const int8_t code = kCodes[static_cast<unsigned char>(c)];
  // A negative code marks a character that does not fit a half byte; from then on the sequence
  // stays wide, through resize too, until it is cleared or rebuilt.
  if (!wide_ && code < 0) widen();
  if (wide_) {
    raw_.insert(raw_.end(), n, uint8_t(c));
    size_ += n;
    return;
  }
  // Fill the open half byte, then whole bytes, then the last half.
  if (size_ & 1) {
    // Even positions use the low half, odd ones the high half. The OR relies on the open high half
    // being zero.
    raw_.back() = uint8_t(raw_.back() | (code << 4));
    ++size_;
    --n;
  }
  raw_.insert(raw_.end(), n / 2, uint8_t(code | (code << 4)));
  size_ += n / 2 * 2;
  if (n & 1) {
    raw_.push_back(uint8_t(code));
    ++size_;
  }
}

void PackedBases::resize(size_t n) {
  if (n >= size_) {
    push_back('N', n - size_);
    return;
  }
  size_ = n;
  if (wide_) {
    raw_.resize(n);
  } else {
    raw_.resize((n + 1) / 2);
    // Clears the half after the new end, since a later push_back ORs into it. For n = 3, two bytes
    // remain and the second keeps its low half.
    if (n & 1) raw_.back() &= 0x0f;
  }
}

void PackedBases::eraseFront(size_t n) {
  if (n == 0) return;
  PackedBases kept;
  // Removing an odd number of bases would shift every half byte, so the rest is appended to a
  // fresh object, which also starts out packed again.
  kept.append(*this, n);
  *this = std::move(kept);
}

void PackedBases::append(const PackedBases& src, size_t skip) {
  if (&src == this) {
    // Without the copy, the loop below would chase its own growing size_ and never end.
    const PackedBases copy(src);
    append(copy, skip);
    return;
  }
  for (size_t i = skip; i < src.size_;) {
    size_t j = i + 1;
    while (j < src.size_ && src[j] == src[i]) ++j;
    push_back(src[i], j - i);
    i = j;
  }
}

std::string PackedBases::str() const {
  std::string s(size_, '\0');
  for (size_t i = 0; i < size_; ++i) s[i] = (*this)[i];
  return s;
}

namespace {

// Appends a run-length list: "v" for a run of one, "vxn" for n > 1, joined by "+".
void appendRuns(std::string& s, const RunLengthInts& list) {
  char buf[48];
  bool firstRun = true;
  list.forEachRun([&](int32_t v, size_t count) {
    if (!firstRun) s += '+';
    firstRun = false;
    int n = count == 1 ? snprintf(buf, sizeof buf, "%d", v) : snprintf(buf, sizeof buf, "%dx%zu", v, count);
    s.append(buf, size_t(n));
  });
}

// Next byte of the stream as the look-ahead convention: -1 at the end (or on
// an error, which the stream keeps).
int32_t nextByte(IOHandle* in) {
  unsigned char c;
  return in->read(&c, 1) == 1 ? c : -1;
}

// Reads an optional sign and decimal digits; the first other character is
// left in `look`. Returns the number of digits; `value` saturates at 2^40 so
// that callers can range-check without overflow.
int readDecimal(IOHandle* in, int32_t& look, int64_t& value) {
  // 0 in `look` means that no byte is held; any other value is a byte already taken from the
  // stream and not yet used.
  if (look == 0) look = nextByte(in);
  bool negative = false;
  if (look == '+' || look == '-') {
    negative = look == '-';
    look = nextByte(in);
  }
  int64_t v = 0;
  int digits = 0;
  while (look >= '0' && look <= '9') {
    // Further digits are consumed but no longer added. v stays below 1.1 * 10^13, far from
    // overflow yet beyond every 32-bit limit the callers test.
    if (v < (int64_t(1) << 40)) v = v * 10 + (look - '0');
    ++digits;
    look = nextByte(in);
  }
  value = negative ? -v : v;
  return digits;
}

// A field ended by a tab: the look-ahead holds the consumed tab. Clears it.
bool endsWithTab(int32_t& look) {
  if (look != '\t') return false;
  // A tab left here would make the next readDecimal see a field without digits.
  look = 0;
  return true;
}

}  // namespace

// Clamps to the 32-bit range. Text without digits gives 0, and the caller is not told.
int32_t readInt(IOHandle* in, int32_t& look) {
  int64_t v;
  readDecimal(in, look, v);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Reads one field and its closing tab: "30x3+28" with a count of 4 gives 30, 30, 30, 28. The runs
// must add up to exactly `count`, and an empty field is accepted only for a count of 0.
bool readRunLengthInts(IOHandle* in, RunLengthInts& list, uint32_t count) {
  list.clear();
  int32_t look = nextByte(in);
  if (look == '\t') return count == 0;
  while (true) {
    int32_t value = readInt(in, look);
    int64_t run = 1;
    if (look == 'x') {
      look = 0;
      if (readDecimal(in, look, run) == 0) return false;
    }
    // Keeps the list from outgrowing `count`, so the unsigned subtraction cannot wrap on the next
    // run.
    if (run < 1 || run > static_cast<int64_t>(count - list.size())) return false;
    list.push_back(value, static_cast<size_t>(run));
    if (look != '+') break;
    // The '+' joins runs; it must not be taken as the next value's sign.
    look = 0;
  }
  return look == '\t' && list.size() == count;
}

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
// becomes AC 02.
void packUnsigned(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(uint8_t(v));
}

void packSigned(std::string& out, int32_t v) { packUnsigned(out, (uint32_t(v) << 1) ^ uint32_t(v >> 31)); }

// Moves `p` past the number. No end is passed in, so `p` must stand at the start of a complete
// packed number.
uint64_t unpackUnsigned(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = uint8_t(*p++);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

int32_t unpackSigned(const char*& p) {
  const uint32_t z = uint32_t(unpackUnsigned(p));
  // Undoes the zigzag: 3 gives 1 ^ 0xffffffff, which is -2.
  return int32_t((z >> 1) ^ -(z & 1));
}

void packRuns(std::string& out, const RunLengthInts& list) {
  // The number of runs goes first but is known only after the walk, so the runs are gathered
  // separately.
  std::string runs;
  uint64_t count = 0;
  list.forEachRun([&](int32_t v, size_t n) {
    packSigned(runs, v);
    packUnsigned(runs, n);
    ++count;
  });
  packUnsigned(out, count);
  out += runs;
}

void unpackRuns(const char*& p, RunLengthInts& list) {
  list.clear();
  for (uint64_t k = unpackUnsigned(p); k > 0; --k) {
    // Read in its own statement because the order in which call arguments are evaluated is
    // unspecified, and the value precedes its count.
    const int32_t v = unpackSigned(p);
    list.push_back(v, size_t(unpackUnsigned(p)));
  }
}

}  // namespace

// Appends to `out` without tags or a total length, so unpack must read the same fields in the same
// order. Lists carry their element or run count in front.
void GQBlock::pack(std::string& out) const {
  packSigned(out, gqLow);
  packSigned(out, gqHigh);
  packUnsigned(out, begin);
  packUnsigned(out, end);
  packUnsigned(out, bound);
  packUnsigned(out, minPL.size());
  for (int32_t v : minPL) packSigned(out, v);
  packRuns(out, gq);
  packRuns(out, dp);
  packUnsigned(out, bases.size());
  for (size_t i = 0; i < bases.size(); ++i) out += bases[i];
}

// Overwrites each field that pack writes and leaves `p` just after the block, where another one
// may follow.
void GQBlock::unpack(const char*& p) {
  gqLow = unpackSigned(p);
  gqHigh = unpackSigned(p);
  begin = uint32_t(unpackUnsigned(p));
  end = uint32_t(unpackUnsigned(p));
  bound = uint32_t(unpackUnsigned(p));
  minPL.resize(size_t(unpackUnsigned(p)));
  for (int32_t& v : minPL) v = unpackSigned(p);
  unpackRuns(p, gq);
  unpackRuns(p, dp);
  bases.clear();
  for (uint64_t n = unpackUnsigned(p); n > 0; --n) bases.push_back(*p++);
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
  std::string line;
  line.reserve(64 + strlen(contig) + bases.size() + 8 * minPL.size());
  char buf[96];
  int n = snprintf(buf, sizeof buf, "#FGQB\t%d\t%d\t%d\t", static_cast<int32_t>(end - begin), gqLow,
                   gqHigh);
  line.append(buf, n);
  line += contig;
  n = snprintf(buf, sizeof buf, "\t%u\t", begin + 1);
  line.append(buf, n);
  for (size_t i = 0; i < bases.size();) {
    size_t j = i + 1;
    while (j < bases.size() && bases[j] == bases[i]) ++j;
    line += bases[i];
    // The number counts the repeats after the first base: AAAC is written as "A2C".
    if (j - i > 1) line += std::to_string(j - i - 1);
    i = j;
  }
  line += '\t';
  appendRuns(line, dp);
  line += '\t';
  appendRuns(line, gq);
  line += '\t';
  for (size_t i = 0; i < minPL.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(minPL[i]);
  }
  // The field is left out for 0, which read restores when it finds none.
  if (bound > 0) line += "\tB" + std::to_string(bound);
  line += '\n';
  out->write(line.data(), static_cast<int64_t>(line.size()));
  return out->error() == 0;
}

// Returns true in two cases: a block was read, or the line is no block, in which case the stream
// is moved back and the block emptied with gqLow and gqHigh at -1. False means a malformed block
// line, with the fields partly filled. The stream must be able to seek.
bool GQBlock::read(IOHandle* in, char* contig, int size) {
  int64_t mark = in->seek(0, SEEK_CUR);
  char tag[6];
  int64_t n = in->read_until(tag, sizeof tag, '\t');
  if (n != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
    // Not a block line: the caller goes on reading ordinary lines from here.
    in->seek(mark, SEEK_SET);
    gqLow = gqHigh = -1;
    begin = end = 0;
    bound = 0;
    minPL.clear();
    gq.clear();
    dp.clear();
    bases.clear();
    if (size > 0) contig[0] = '\0';
    return true;
  }
  bound = 0;
  int32_t look = 0;
  int64_t length, low, high;
  if (!readDecimal(in, look, length) || !endsWithTab(look)) return false;
  if (!readDecimal(in, look, low) || !endsWithTab(look)) return false;
  if (!readDecimal(in, look, high) || !endsWithTab(look)) return false;
  if (length < INT32_MIN || length > INT32_MAX || low < INT32_MIN || low > INT32_MAX ||
      high < INT32_MIN || high > INT32_MAX)
    return false;
  gqLow = static_cast<int32_t>(low);
  gqHigh = static_cast<int32_t>(high);

  if (size < 2) return false;
  n = in->read_until(contig, size - 1, '\t');
  // The name must end in its tab, which then becomes the NUL; without one, the field was cut off
  // or did not fit.
  if (n <= 0 || contig[n - 1] != '\t') return false;
  contig[n - 1] = '\0';

  int64_t first;
  if (!readDecimal(in, look, first) || !endsWithTab(look)) return false;
  // Positions are unsigned 32-bit; a block must not wrap around them.
  if (first < 1 || first > UINT32_MAX || first - 1 + length < 0 || first - 1 + length > UINT32_MAX)
    return false;
  // The text is 1-based: 101 with length 50 gives [100, 150).
  begin = static_cast<uint32_t>(first - 1);
  end = static_cast<uint32_t>(first - 1 + length);
  // write prints a negative length when end lies before begin; such a block is accepted, with
  // empty lists.
  uint32_t count = length > 0 ? static_cast<uint32_t>(length) : 0;

  // Lists grow with what the line holds, never to a declared length up front.
  bases.clear();
  look = nextByte(in);
  while (look != '\t') {
    if (look < 0 || look == '\n') return false;
    char base = static_cast<char>(look);
    look = 0;
    int64_t more;
    readDecimal(in, look, more);
    // No digits leave `more` at 0, a single base. Checking against the space left also keeps count
    // - bases.size() from wrapping.
    if (more < 0 || more + 1 > static_cast<int64_t>(count - bases.size())) return false;
    bases.push_back(base, static_cast<size_t>(more + 1));
  }
  if (bases.size() != count) return false;

  if (!readRunLengthInts(in, dp, count)) return false;
  if (!readRunLengthInts(in, gq, count)) return false;

  minPL.clear();
  look = nextByte(in);
  // write leaves this field empty when minPL is, so the newline may follow at once.
  if (look == '\n') return true;
  if (look < 0) return false;
  while (look != '\t') {
    int64_t v;
    if (!readDecimal(in, look, v) || v < INT32_MIN || v > INT32_MAX) return false;
    minPL.push_back(static_cast<int32_t>(v));
    if (look != ',') break;
    look = 0;
  }
  if (look == '\t') {
    // The optional bound field.
    if (nextByte(in) != 'B') return false;
    look = 0;
    int64_t v;
    if (!readDecimal(in, look, v) || v < 1 || v > UINT32_MAX) return false;
    bound = static_cast<uint32_t>(v);
  }
  // The newline is consumed, so the next read starts at the following line.
  return look == '\n';
}
