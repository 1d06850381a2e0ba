// Option values of the copy-number algorithms, checked: text that is not a
// number, or a number out of range, is refused with a message naming the
// algorithm, the option and the value.
#pragma once

#include <cfloat>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/error_format.h"
#include "base/parse.h"
#include "base/strfmt.h"

// One option value with the catalogue's three messages.
struct OptionValue {
  const std::string& algo;
  const char* option;
  const char* text;

  // Out of line: a catalogue entry made inside a header's inline function would
  // sit in a section of another kind than the entries of the file including it.
  [[noreturn]] void invalid() const;
  [[noreturn]] void outOfRange(const std::string& why) const;
  [[noreturn]] void overflow() const;
  int32_t integer() const {
    int v = 0;
    const int rc = parse_int(text, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) overflow();
    return v;
  }
  int32_t integerIn(int lo, int hi) const {
    int v = 0;
    const int rc = parse_int_range(text, lo, hi, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) {
      if (hi == INT_MAX) outOfRange(qv::format("not an integer >= %d", lo));
      if (lo == INT_MIN) outOfRange(qv::format("not an integer <= %d", hi));
      outOfRange(qv::format("out of range [%d, %d]", lo, hi));
    }
    return v;
  }
  double real() const {
    double v = 0;
    const int rc = parse_double(text, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) overflow();
    return v;
  }
  double realIn(double lo, double hi) const {
    double v = 0;
    const int rc = parse_double_range(text, lo, hi, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE)
      outOfRange(hi == DBL_MAX ? qv::format("not a double >= %f", lo) : qv::format("out of range [%f, %f]", lo, hi));
    return v;
  }
};

