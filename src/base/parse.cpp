/*
 * Turns text into bounded numbers and cuts strings at separators. Apart from parse_decimal, the
 * integer parsers go through convert_signed or convert_unsigned, which report value, overflow and
 * conversion separately; callers test overflow, then conversion, and the range forms clamp last.
 * The floating-point parsers call strtod and apply their own limits. The list splitters share
 * for_each_piece, which finds the pieces and hands them to a callback that stores them.
 */
#include "base/parse.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The base a C literal of the text would have; signs and blanks before the
// digits are skipped for this test only.
int literal_base(const char* text) {
  const char* p = text;
  while (*p == '-' || *p == '+' || std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 16;
  // Octal also applies to "08": conversion reads the 0, stops at the 8 and yields 0.
  if (p[0] == '0') return 8;
  return 10;
}

struct SignedText {
  long long value;
  bool overflow;
  bool converted;
};

SignedText convert_signed(const char* text) {
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would look like a new one.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, literal_base(text));
  return {v, errno == ERANGE, end != text};
}

struct UnsignedText {
  unsigned long long value;
  bool overflow;
  bool converted;
};

UnsignedText convert_unsigned(const char* text) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, literal_base(text));
  return {v, errno == ERANGE, end != text};
}

// Both bounds must fit in T, since the casts do not check.
template <class T>
int clamp_store(long long v, long long lo, long long hi, T* out) {
  if (v < lo) {
    *out = static_cast<T>(lo);
    return ERANGE;
  }
  if (v > hi) {
    *out = static_cast<T>(hi);
    return ERANGE;
  }
  *out = static_cast<T>(v);
  return 0;
}

template <class T>
int clamp_store_unsigned(unsigned long long v, unsigned long long lo, unsigned long long hi,
                         T* out) {
  if (v < lo) {
    *out = static_cast<T>(lo);
    return ERANGE;
  }
  if (v > hi) {
    *out = static_cast<T>(hi);
    return ERANGE;
  }
  *out = static_cast<T>(v);
  return 0;
}

constexpr unsigned long long kHalf = 1ULL << 63;

}  // namespace

int parse_int(const char* text, int* out) { return parse_int_range(text, INT_MIN, INT_MAX, out); }

int parse_int_range(const char* text, const int& min, const int& max, int* out) {
  SignedText t = convert_signed(text);
  // On overflow strtoll returns LLONG_MIN or LLONG_MAX, so the sign of the value tells which bound
  // was passed.
  if (t.overflow) {
    *out = t.value < 0 ? min : max;
    return ERANGE;
  }
  if (!t.converted) return EINVAL;
  return clamp_store(t.value, min, max, out);
}

int parse_uint(const char* text, unsigned* out) {
  return parse_uint_range(text, 0u, UINT_MAX, out);
}

int parse_uint_range(const char* text, const unsigned& min, const unsigned& max, unsigned* out) {
  UnsignedText t = convert_unsigned(text);
  if (t.overflow) {
    *out = max;
    return ERANGE;
  }
  if (!t.converted) return EINVAL;
  return clamp_store_unsigned(t.value, min, max, out);
}

int parse_long(const char* text, long* out) {
  SignedText t = convert_signed(text);
  *out = static_cast<long>(t.value);
  if (t.overflow) return ERANGE;
  if (!t.converted) return EINVAL;
  return 0;
}

int parse_long_range(const char* text, const long& min, const long& max, long* out) {
  SignedText t = convert_signed(text);
  if (t.overflow) {
    *out = t.value < 0 ? min : max;
    return ERANGE;
  }
  // The 0 is stored even when it lies outside min to max, so the return code must be checked
  // before the result is used.
  if (!t.converted) {
    *out = 0;
    return EINVAL;
  }
  return clamp_store(t.value, min, max, out);
}

int parse_ulong(const char* text, unsigned long* out) {
  UnsignedText t = convert_unsigned(text);
  *out = t.value;
  if (t.overflow) return ERANGE;
  if (!t.converted) return EINVAL;
  // What a negative text other than -1 yields: refused, not wrapped.
  if (t.value >= kHalf && t.value != ULLONG_MAX) {
    *out = 0;
    return ERANGE;
  }
  return 0;
}

int parse_ulong_range(const char* text, const unsigned long& min, const unsigned long& max,
                      unsigned long* out) {
  UnsignedText t = convert_unsigned(text);
  if (t.overflow) {
    *out = max;
    return ERANGE;
  }
  if (!t.converted) {
    *out = 0;
    return EINVAL;
  }
  // Here the refused texts give the lower bound: "-5" with bounds 10 to 20 stores 10, while "-1"
  // goes on to the clamp and stores 20.
  if (t.value >= kHalf && t.value != ULLONG_MAX) {
    *out = min;
    return ERANGE;
  }
  return clamp_store_unsigned(t.value, min, max, out);
}

int parse_double(const char* text, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  const bool range = errno == ERANGE;
  *out = v;
  if (end == text) return EINVAL;
  if (std::isinf(v)) {
    *out = std::copysign(DBL_MAX, v);
    return ERANGE;
  }
  // ERANGE with a nonzero value can mean a subnormal result, which is kept and counted as success.
  if (range && v == 0) return ERANGE;
  return 0;
}

int parse_double_range(const char* text, const double& min, const double& max, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  const bool range = errno == ERANGE;
  *out = v;
  // An underflow to 0 is ERANGE even when 0 lies within the bounds. With bounds 0.5 to 2, "1e-400"
  // reads as 0 and stores 0.5.
  if (range && (v == HUGE_VAL || v == 0)) {
    if (v < min) *out = min;
    else if (v > max) *out = max;
    return ERANGE;
  }
  if (end == text) return EINVAL;
  // NaN fails both comparisons, so it is stored and returned as success whatever the bounds.
  if (v < min) {
    *out = min;
    return ERANGE;
  }
  if (v > max) {
    *out = max;
    return ERANGE;
  }
  return 0;
}

int parse_bool(const char* text, bool* out) {
  if (strcasecmp(text, "true") == 0) {
    *out = true;
    return 0;
  }
  if (strcasecmp(text, "false") == 0) {
    *out = false;
    return 0;
  }
  return EINVAL;
}

bool parse_decimal(const char* text, long long min, long long max, long long* out) {
  const char* p = text;
  if (*p == '-' || *p == '+') ++p;
  if (!*p) return false;
  // strtoll would skip leading blanks and stop quietly at other characters; this scan refuses both
  // first. The base below is fixed at 10, so "010" gives 10.
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

namespace {

// Calls piece(begin, length) for every piece of the text.
template <class F>
void for_each_piece(const char* text, const char* sep, F piece) {
  const size_t n = std::strlen(sep);
  const char* p = text;
  // strstr finds an empty separator at once without advancing, so the loop would never end; the
  // whole text becomes one piece instead.
  if (n == 0) {
    if (*p) piece(p, std::strlen(p));
    return;
  }
  for (;;) {
    const char* q = std::strstr(p, sep);
    if (!q) break;
    // q is found before the callback runs and the search resumes after the separator, so a
    // callback may overwrite the separator, as split_inplace does. For "a,,b" the calls get
    // lengths 1, 0 and 1.
    piece(p, size_t(q - p));
    p = q + n;
  }
  if (*p) piece(p, std::strlen(p));
}

}  // namespace

void split_inplace(char* text, const char* sep, std::vector<char*>& out) {
  for_each_piece(text, sep, [&](const char* p, size_t len) {
    char* piece = text + (p - text);
    if (piece[len]) piece[len] = '\0';
    out.push_back(piece);
  });
}

void split_string(const char* text, const char* sep, std::vector<std::string>& out) {
  for_each_piece(text, sep, [&](const char* p, size_t len) { out.emplace_back(p, len); });
}

// The text must not point into head, which is rewritten before tail is copied.
void split_first(const char* text, const char* sep, std::string& head, std::string& tail) {
  const char* q = *sep ? std::strstr(text, sep) : nullptr;
  if (!q) {
    head = text;
    tail.clear();
    return;
  }
  head.assign(text, size_t(q - text));
  tail = q + std::strlen(sep);
}

int split_first_inplace(char* text, const char* sep, char** head, char** tail) {
  *head = text;
  char* q = *sep ? std::strstr(text, sep) : nullptr;
  if (!q) {
    *tail = nullptr;
    return 0;
  }
  const int n = int(std::strlen(sep));
  *q = '\0';
  *tail = q + n;
  return n;
}

void split_pairs(const char* text, const char* sep, const char* kv_sep,
                 std::vector<std::pair<std::string, std::string>>& out) {
  for_each_piece(text, sep, [&](const char* p, size_t len) {
    std::string k, v;
    // The piece does not end in a NUL at its length, so it is copied; the temporary lives until
    // split_first returns. A piece without kv_sep gets an empty value.
    split_first(std::string(p, len).c_str(), kv_sep, k, v);
    out.emplace_back(std::move(k), std::move(v));
  });
}

void split_map(const char* text, const char* sep, const char* kv_sep,
               std::map<std::string, std::string>& out) {
  for_each_piece(text, sep, [&](const char* p, size_t len) {
    std::string k, v;
    split_first(std::string(p, len).c_str(), kv_sep, k, v);
    out[k] = std::move(v);
  });
}
