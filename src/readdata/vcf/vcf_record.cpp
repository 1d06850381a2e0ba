#include "readdata/vcf/vcf_record.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "readdata/vcf/gq_block.h"
#include "readdata/index/index_vcf.h"
#include "readdata/io/iohandle.h"

// Byte i is code i for the named range; the tail stays 0 ("no name").
const char SYMBOLIC_ALLELE_CODES[kSymbolicAlleleCount] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    0, 0, 0, 0, 0, 0};

const char* const SYMBOLIC_ALLELE_NAMES[kSymbolicAlleleCount] = {
    "", "", "", "", "<*:DEL>", "", "", "", "", "", "", "", "", "", "<NON_REF>", "",
    "", "", "", "", "",        "", "", "", "", "", "", "", "", "", "",          ""};

// Constant initialisation: valid before any dynamic initialiser runs.
constinit const Allele NON_REF_ALLELE = {&SYMBOLIC_ALLELE_CODES[kSymbolicNonRef], 1, 0};
constinit const Allele SPAN_DEL_ALLELE = {"*", 1, 0};
constinit const Allele EMPTY_ALLELE = {&SYMBOLIC_ALLELE_CODES[0], 0, 0};
constinit const std::vector<std::string> EMPTY_VALUE_LIST;

const char* lookupSymbolicAllele(const char* text, int length) {
  for (int code = 0; code < kSymbolicAlleleCount; ++code) {
    const char* name = SYMBOLIC_ALLELE_NAMES[code];
    if (name[0] && strncmp(name, text, length) == 0 && name[length] == '\0' &&
        memchr(text, '\0', length) == nullptr)
      return &SYMBOLIC_ALLELE_CODES[code];
  }
  return &SYMBOLIC_ALLELE_CODES[0];
}

namespace {

// REF letters: upper-cased, and anything but A, C, G, T becomes N.
struct RefTable {
  char map[256];
  constexpr RefTable() : map() {
    for (int i = 0; i < 256; ++i) map[i] = 'N';
    map['A'] = map['a'] = 'A';
    map['C'] = map['c'] = 'C';
    map['G'] = map['g'] = 'G';
    map['T'] = map['t'] = 'T';
  }
};
constexpr RefTable kRefTable;

// The text of printf's "%.Nf" into buf (400 bytes), without the sign of a
// negative value that rounds to zero; its length.
size_t formatFixedTo(char* buf, double v, int digits) {
  const std::to_chars_result r = std::to_chars(buf, buf + 400, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) return size_t(std::clamp(std::snprintf(buf, 400, "%.*f", digits, v), 0, 399));
  char* end = r.ptr;
  if (*buf == '-' && std::all_of(buf + 1, end, [](char c) { return c == '0' || c == '.'; })) {
    std::memmove(buf, buf + 1, size_t(end - buf - 1));
    --end;
  }
  return size_t(end - buf);
}

// Appends one formatted value. The few formats that fill nearly every field
// ("%s", "%d", "%u", "%lld", "%.Nf" with N < 10) are written without the
// printf machinery, which costs more than the rest of a record's fields
// together. Same text as printf: to_chars with a precision is specified as
// printf's conversion; values that are not finite are left to printf. Other
// formats get a 64-byte attempt first, then their exact length.
void appendValue(VCFRecord::ValueList& values, const char* fmt, va_list ap) {
  if (fmt[0] == '%') {
    char buf[400];
    size_t n = 0;
    bool done = true;
    va_list copy;
    va_copy(copy, ap);
    if (fmt[1] == 's' && fmt[2] == '\0') {
      const char* s = va_arg(copy, const char*);
      va_end(copy);
      values.emplace_back(s ? s : "(null)");
      return;
    } else if (fmt[1] == 'd' && fmt[2] == '\0') {
      n = size_t(std::to_chars(buf, buf + sizeof buf, va_arg(copy, int)).ptr - buf);
    } else if (fmt[1] == 'u' && fmt[2] == '\0') {
      n = size_t(std::to_chars(buf, buf + sizeof buf, va_arg(copy, unsigned)).ptr - buf);
    } else if (fmt[1] == 'l' && fmt[2] == 'l' && fmt[3] == 'd' && fmt[4] == '\0') {
      n = size_t(std::to_chars(buf, buf + sizeof buf, va_arg(copy, long long)).ptr - buf);
    } else if (fmt[1] == '.' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == 'f' && fmt[4] == '\0') {
      const double v = va_arg(copy, double);
      done = std::isfinite(v);
      if (done) n = formatFixedTo(buf, v, fmt[2] - '0');
    } else {
      done = false;
    }
    va_end(copy);
    if (done) {
      values.emplace_back(buf, n);
      return;
    }
  }
  char small[64];
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) {
    values.emplace_back();
  } else if (n < static_cast<int>(sizeof small)) {
    values.emplace_back(small, size_t(n));
  } else {
    std::string& big = values.emplace_back(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
  }
}

void appendInt(VCFRecord::ValueList& values, int value) {
  char buf[16];
  values.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

std::string formatFixed(double v, int digits) {
  char buf[400];
  return std::string(buf, formatFixedTo(buf, v, digits));
}

namespace {

// Pieces of a line go through a small staging buffer so that single
// characters do not each cost a virtual call; it is flushed whenever it
// fills, so a line of any length is never held whole in memory.
class LineSink {
 public:
  explicit LineSink(IOHandle* out) : out_(out) {}
  ~LineSink() { flush(); }
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void put(const char* s, size_t n) {
    if (n > sizeof buf_ - len_) {
      flush();
      if (n > sizeof buf_) {
        out_->write(s, static_cast<int64_t>(n));
        return;
      }
    }
    memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void flush() {
    if (len_) out_->write(buf_, static_cast<int64_t>(len_));
    len_ = 0;
  }
  // Room for n more bytes, flushing first when needed (n <= buffer size).
  char* reserve(size_t n) {
    if (n > sizeof buf_ - len_) flush();
    return buf_ + len_;
  }
  void commit(char* p) { len_ = static_cast<size_t>(p - buf_); }

 private:
  IOHandle* out_;
  size_t len_ = 0;
  char buf_[1024];
};

void putValues(LineSink& sink, const VCFRecord::ValueList& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) sink.put(',');
    sink.put(values[i]);
  }
}

}  // namespace

void VCFRecord::indexExtent(uint32_t* b, uint32_t* e) const {
  int64_t infoEnd = end;
  const ValueList& v = getInfo("END");
  if (!v.empty()) {
    int64_t x = 0;
    const std::string& t = v.front();
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) infoEnd = std::max(infoEnd, x);
  }
  VcfExtent x = vcf_record_extent(int64_t(pos) + 1, ref.length, infoEnd);
  *b = uint32_t(std::min<int64_t>(x.begin, UINT32_MAX));
  *e = uint32_t(std::min<int64_t>(x.end, UINT32_MAX));
}

VCFRecord::VCFRecord(GQBlock& block, const char* contig, const char* sample) {
  chrom = contig;
  pos = block.begin;
  end = block.end;
  // A block without positions has nothing to describe; it still prints
  // without reading past its lists.
  ref = block.bases.empty() ? Allele{"N", 1, 0} : Allele{PackedBases::stable(block.bases.front()), 1, 0};
  alts.push_back(NON_REF_ALLELE);
  addInfo("END", "%u", block.end);
  if (!block.dp.empty()) {
    // The smallest depth and the upper median, found over the runs sorted
    // by value: a block over a whole contig has few of them.
    std::vector<std::pair<int32_t, size_t>> runs;
    block.dp.forEachRun([&](int32_t v, size_t count) { runs.emplace_back(v, count); });
    std::sort(runs.begin(), runs.end());
    size_t rank = block.dp.size() / 2;
    int32_t median = runs.back().first;
    for (const auto& [v, count] : runs) {
      if (rank < count) {
        median = v;
        break;
      }
      rank -= count;
    }
    addFormat(sample, "MIN_DP", runs.front().first);
    addFormat(sample, "DP", median);
  }
  for (int32_t pl : block.minPL) addFormat(sample, "PL", pl);
  std::string gt;
  for (size_t i = 1; i < block.minPL.size(); ++i) {
    if (i > 1) gt += '/';
    gt += '0';
  }
  int gq = 0;
  if (block.minPL.size() == 1) {
    gq = 99;
  } else if (block.minPL.size() > 1) {
    // PLs are not sorted: the two smallest decide the confidence.
    std::vector<int32_t> pls(block.minPL);
    std::partial_sort(pls.begin(), pls.begin() + 2, pls.end());
    gq = std::min(pls[1] - pls[0], 99);
  }
  addFormat(sample, "GQ", gq);
  // A GT entry exists even when empty, so the FORMAT column starts with GT.
  ValueList& gtValues = format.values(format.addSample(sample), format.addKey("GT"));
  if (!gt.empty()) gtValues.push_back(std::move(gt));
}

void VCFRecord::clear() {
  alts.clear();
  chrom.clear();
  pos = 0;
  end = 0;
  id.clear();
  filters.clear();
  qual = std::nan("");
  info.clear();
  format.clear();
}

bool VCFRecord::hasFilter(const char* name) const {
  for (const std::string& f : filters)
    if (f == name) return true;
  return false;
}

void VCFRecord::vaddInfo(const char* key, const char* fmt, va_list ap) { appendValue(info[key], fmt, ap); }

void VCFRecord::addInfo(const char* key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vaddInfo(key, fmt, ap);
  va_end(ap);
}

void VCFRecord::addInfo(const char* key, int value) { appendInt(info[key], value); }

void VCFRecord::addInfo(const char* key, double value) { addInfo(key, "%.2f", value); }

void VCFRecord::setInfoFlag(const char* key, bool on) {
  if (on)
    info[key].clear();
  else
    info.erase(key);
}

const VCFRecord::ValueList& VCFRecord::getInfo(const char* key) const {
  const ValueList* values = info.find(key);
  return values ? *values : EMPTY_VALUE_LIST;
}

void VCFRecord::removeInfo(const char* key) { info.erase(key); }

void VCFRecord::vaddFormat(const char* sample, const char* key, const char* fmt, va_list ap) {
  const int32_t s = format.addSample(sample);
  appendValue(format.values(s, format.addKey(key)), fmt, ap);
}

void VCFRecord::addFormat(const char* sample, const char* key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vaddFormat(sample, key, fmt, ap);
  va_end(ap);
}

void VCFRecord::addFormat(const char* sample, const char* key, int value) {
  format.add(format.addSample(sample), format.addKey(key), value);
}

const VCFRecord::ValueList& VCFRecord::getFormat(const char* sample, const char* key) const {
  const ValueList* values = format.find(format.sampleIndex(sample), format.keyIndex(key));
  return values ? *values : EMPTY_VALUE_LIST;
}

void VCFRecord::removeFormat(const char* sample, const char* key) {
  format.erase(format.sampleIndex(sample), format.keyIndex(key));
}

void VCFRecord::print(IOHandle* out, const std::vector<std::string>& samples) const {
  LineSink sink(out);
  if (chrom.empty())
    sink.put('.');
  else
    sink.put(chrom);
  sink.put('\t');
  {
    char* p = sink.reserve(16);
    // Printed unsigned: positions beyond 2^31 stay positive.
    p = std::to_chars(p, p + 12, static_cast<uint32_t>(pos + 1u)).ptr;
    *p++ = '\t';
    sink.commit(p);
  }
  if (id.empty())
    sink.put('.');
  else
    sink.put(id);
  sink.put('\t');

  for (int32_t i = 0; i < ref.length; ++i)
    sink.put(kRefTable.map[static_cast<unsigned char>(ref.bases[i])]);
  sink.put('\t');

  if (alts.empty()) {
    sink.put('.');
  } else {
    for (size_t a = 0; a < alts.size(); ++a) {
      const Allele& alt = alts[a];
      if (a) sink.put(',');
      if (isSymbolicAllele(alt)) {
        const char* name = SYMBOLIC_ALLELE_NAMES[static_cast<unsigned char>(alt.bases[0])];
        // A code without a name would otherwise put a control byte into the
        // text file; it prints as the missing value.
        sink.put(std::string_view(name[0] ? name : "."));
      } else if (alt.length > 0) {
        sink.put(alt.bases, static_cast<size_t>(alt.length));
      }
      if (alt.extra != 0 && alt.extra < ref.length)
        sink.put(ref.bases + (ref.length - alt.extra), static_cast<size_t>(alt.extra));
    }
  }
  sink.put('\t');

  if (std::isnan(qual)) {
    sink.put(".\t", 2);
  } else {
    // "%4.2f": fixed with two decimals, right-aligned in four columns.
    char buf[400];
    char* e = std::to_chars(buf, buf + sizeof buf, qual, std::chars_format::fixed, 2).ptr;
    size_t n = static_cast<size_t>(e - buf);
    for (size_t pad = n; pad < 4; ++pad) sink.put(' ');
    sink.put(buf, n);
    sink.put('\t');
  }

  if (filters.empty()) {
    sink.put('.');
  } else {
    for (size_t i = 0; i < filters.size(); ++i) {
      if (i) sink.put(';');
      sink.put(filters[i]);
    }
  }
  sink.put('\t');

  if (info.empty()) {
    sink.put('.');
  } else {
    bool first = true;
    info.forEach([&](const std::string& key, const ValueList& values) {
      if (!first) sink.put(';');
      first = false;
      sink.put(key);
      if (!values.empty()) {
        sink.put('=');
        putValues(sink, values);
      }
    });
  }

  if (samples.empty()) {
    sink.put('\n');
    return;
  }

  // The FORMAT column: every key of every sample of the record, GT first.
  int32_t small[32];
  std::vector<int32_t> large;
  int32_t* keys = small;
  const size_t room = format.keyTableSize() + 1;
  if (room > std::size(small)) {
    large.resize(room);
    keys = large.data();
  }
  const size_t nKeys = format.columnKeys(keys, room);
  static const std::string kGT = "GT";
  sink.put('\t');
  for (size_t k = 0; k < nKeys; ++k) {
    if (k) sink.put(':');
    sink.put(keys[k] == FormatFields::kMissingGT ? kGT : format.keyName(keys[k]));
  }

  for (size_t i = 0; i < samples.size(); ++i) {
    sink.put('\t');
    // Records are filled in the order of the header's samples: the i-th
    // listed sample is nearly always the i-th of the record.
    const int32_t s = format.sampleIndex(samples[i], int32_t(i));
    if (format.keyCount(s) == 0) {
      sink.put("./.", 3);
      continue;
    }
    for (size_t k = 0; k < nKeys; ++k) {
      if (k) sink.put(':');
      const ValueList* values = format.find(s, keys[k]);
      if (!values || values->empty())
        sink.put(k == 0 ? "./." : ".", k == 0 ? 3 : 1);
      else
        putValues(sink, *values);
    }
  }
  sink.put('\n');
}
