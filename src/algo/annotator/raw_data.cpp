/*
 * Combines the text values of one annotation from several records into a sum, a median, sums per
 * allele or value histograms per allele. A caller gets an accumulator from a makeRawData function,
 * feeds it one text per record through accumulate and reads the merged text with output; reset
 * readies it for another round. The per-allele kinds use the allele map to pick each allele's
 * piece of the text. Sum and median keep a digit flag, which lets whole numbers print without
 * decimals.
 */
#include "algo/annotator/raw_data.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <cstring>
#include <type_traits>

#include "readdata/vcf/vcf_record.h"

namespace {

// Raw texts are slices of input lines, not NUL-terminated: parse a copy.
struct Field {
  // Texts of up to 63 bytes fit here with their NUL. c may point into the object itself, so a
  // copied Field would still point at the original's buffer.
  char small[64];
  std::string big;
  const char* c;
  Field(const char* text, size_t len) {
    if (len < sizeof small) {
      std::memcpy(small, text, len);
      small[len] = 0;
      c = small;
    } else {
      big.assign(text, len);
      c = big.c_str();
    }
  }
};

// Succeeds only if strtod consumes the whole text, so 12x fails; an empty text passes as 0. out is
// written even on failure.
bool parseReal(const char* text, size_t len, double& out) {
  Field f(text, len);
  char* end = nullptr;
  out = std::strtod(f.c, &end);
  return end == f.c + len;
}

// Base 10, the whole field; an empty field reads 0.
bool parseInt(std::string_view s, long& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  Field f(s.data(), s.size());
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it.
  errno = 0;
  out = std::strtol(f.c, &end, 10);
  return end == f.c + s.size() && errno != ERANGE;
}

bool parseField(std::string_view s, int& out) {
  long v;
  if (!parseInt(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = int(v);
  return true;
}

bool parseField(std::string_view s, double& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  return parseReal(s.data(), s.size(), out);
}

// Pieces up to each separator; a trailing separator adds an empty piece; an
// empty text has none.
void split(std::string_view text, char sep, std::vector<std::string_view>& out) {
  // The pieces are views into text and last no longer than it does. a|b| gives a, b and an empty
  // piece.
  out.clear();
  if (text.empty()) return;
  size_t b = 0;
  for (;;) {
    size_t e = text.find(sep, b);
    if (e == std::string_view::npos) {
      out.push_back(text.substr(b));
      return;
    }
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
}

// The all-digit flag: 1 while every text seen was all digits.
void updateDigitFlag(int32_t& flag, const char* text, size_t len) {
  // Zero is final, and an empty text leaves the flag as it was. Signs and points are not digits,
  // so -5 and 1.0 both clear it.
  if (flag == 0 || len == 0) return;
  flag = 1;
  for (size_t i = len; i-- > 0;) {
    if (text[i] < '0' || text[i] > '9') {
      flag = 0;
      return;
    }
  }
}

// The integer part in 64 bits (a summed depth may pass 2^31), saturated.
std::string integerText(double v) {
  long long i;
  // Converting NaN or a value beyond 64 bits is undefined in C++, so those cases are settled
  // first. The rest truncates toward zero, 2.9 to 2.
  if (std::isnan(v)) i = 0;
  else if (v >= 9.2e18) i = LLONG_MAX;
  else if (v <= -9.2e18) i = LLONG_MIN;
  else i = static_cast<long long>(v);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", i);
  return buf;
}

std::string realText(double v) { return formatFixed(v, 3); }

void appendValue(std::string& s, int v) { s += std::to_string(long(v)); }
void appendValue(std::string& s, double v) { s += realText(v); }

}  // namespace

// A flag of -1 means no non-empty text has been seen, which output tests for.
void SumRawData::reset() {
  flag_ = -1;
  sum_ = 0;
}

bool SumRawData::accumulate(const std::vector<int32_t>&, const char* text, size_t len) {
  double v;
  if (!parseReal(text, len, v)) return false;
  sum_ += v;
  updateDigitFlag(flag_, text, len);
  return true;
}

bool SumRawData::output(std::string& key, std::string& value) {
  if (flag_ == -1) return false;
  key = name_;
  // 10 and 5 give 15; 10 and 2.5 give 12.500.
  value = flag_ == 1 ? integerText(sum_) : realText(sum_);
  return true;
}

void MedianRawData::reset() {
  flag_ = -1;
  values_.clear();
}

bool MedianRawData::accumulate(const std::vector<int32_t>&, const char* text, size_t len) {
  double v;
  if (!parseReal(text, len, v)) return false;
  values_.push_back(v);
  updateDigitFlag(flag_, text, len);
  return true;
}

bool MedianRawData::output(std::string& key, std::string& value) {
  if (values_.empty()) return false;
  std::vector<double> sorted(values_);
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  const double m = sorted[sorted.size() / 2];
  key = name_;
  value = flag_ != 0 ? integerText(m) : realText(m);
  return true;
}

// values_ is flat, with dim_ numbers per combined allele. With dim_ 2, the text 10,12|3,4|5,6 and
// the map {0, 2} add 10, 12, 5, 6. A negative map entry adds nothing to its allele. Numbers added
// before a failure stay added.
template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) {
  std::vector<std::string_view> pieces, fields;
  split(std::string_view(text, len), '|', pieces);
  const size_t need = size_t(dim_) * amap.size();
  for (size_t i = 0; i < amap.size(); ++i) {
    if (amap[i] < 0) continue;
    if (values_.empty()) values_.assign(need, T(0));
    if (values_.size() != need) {
      // The allele map changed size between resets: a caller bug.
      std::fprintf(stderr, "%s: allele map of %zu alleles for %zu values\n", name_.c_str(), amap.size(),
                   values_.size());
      std::abort();
    }
    if (size_t(amap[i]) >= pieces.size()) return false;
    split(pieces[size_t(amap[i])], ',', fields);
    // An empty piece splits into no fields, so it is refused here even when dim_ is 1.
    if (fields.size() != size_t(dim_)) return false;
    for (int k = 0; k < dim_; ++k) {
      T v;
      if (!parseField(fields[size_t(k)], v)) return false;
      T& slot = values_[i * size_t(dim_) + size_t(k)];
      if constexpr (std::is_same_v<T, int>)
        slot = int(uint32_t(slot) + uint32_t(v));  // wraps like the 32-bit sum it is
      else
        slot += v;
    }
  }
  return true;
}

template <class T>
bool ASSumRawData<T>::output(std::string& key, std::string& value) {
  if (values_.empty()) return false;
  std::string s;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) s += i % size_t(dim_) == 0 ? '|' : ',';
    appendValue(s, values_[i]);
  }
  key = name_;
  value = std::move(s);
  return true;
}

// Counts go to zero while maps and keys stay for reuse; output skips zero counts.
template <class K, class V>
void ASKVRawData<K, V>::reset() {
  for (auto& m : maps_)
    for (auto& kv : m) kv.second = 0;
}

// Each piece lists keys and counts in turn: 20,3,30,1 adds 3 to key 20 and 1 to key 30. Repeated
// keys add up, and an empty piece is valid and adds nothing.
template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int32_t>& amap, const char* text, size_t len) {
  std::vector<std::string_view> pieces, fields;
  split(std::string_view(text, len), '|', pieces);
  for (size_t i = 0; i < amap.size(); ++i) {
    if (amap[i] < 0) continue;
    if (maps_.size() < amap.size()) maps_.resize(amap.size());
    if (size_t(amap[i]) >= pieces.size()) return false;
    split(pieces[size_t(amap[i])], ',', fields);
    if (fields.size() % 2 != 0) return false;
    for (size_t f = 0; f < fields.size(); f += 2) {
      int k, c;
      if (!parseField(fields[f], k) || !parseField(fields[f + 1], c)) return false;
      V& slot = maps_[i][K(k)];
      slot = V(uint32_t(slot) + uint32_t(c));
    }
  }
  return true;
}

// Empty maps still get their bar, so position keeps telling the allele: {20: 3}, {}, {25: 2} gives
// 20,3||25,2.
template <class K, class V>
bool ASKVRawData<K, V>::output(std::string& key, std::string& value) {
  if (maps_.empty()) return false;
  std::string s;
  for (size_t m = 0; m < maps_.size(); ++m) {
    if (m > 0) s += '|';
    bool first = true;
    for (const auto& kv : maps_[m]) {
      if (kv.second == 0) continue;
      if (!first) s += ',';
      first = false;
      s += std::to_string(long(kv.first));
      s += ',';
      s += std::to_string(long(kv.second));
    }
  }
  key = name_;
  value = std::move(s);
  return true;
}

// The template bodies above are visible only in this file, so a type used elsewhere must be
// instantiated here to link.
template class ASSumRawData<int>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;

Annotator::RawData* newMedianRawData(const char* name) { return new MedianRawData(name); }

Annotator::RawData* CoverageAnnotator::makeRawData(const char* name) {
  if (std::strcmp(name, "DP") == 0 || std::strcmp(name, "RAW_MQ") == 0) return new SumRawData(name);
  if (std::strcmp(name, "AS_RAW_MQ") == 0) return new ASSumRawData<double>(name, 1);
  return newMedianRawData(name);
}

Annotator::RawData* RankSumAnnotator::makeRawData(const char* name) {
  if (std::strncmp(name, "AS_RAW_", 7) == 0) return new ASKVRawData<int, int>(name);
  return newMedianRawData(name);
}

Annotator::RawData* StrandBiasAnnotator::makeRawData(const char* name) {
  // Two integers per allele, summed separately.
  if (std::strcmp(name, "AS_SB_TABLE") == 0) return new ASSumRawData<int>(name, 2);
  return newMedianRawData(name);
}
