#include "algo/metrics/genotype_class.h"

#include <cstdio>

namespace {

// Reads up to eight digits at *p; -1 when there is none or more follow.
int smallNumber(const char*& p) {
  int v = 0, n = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++n) {
    if (n == 8) return -1;
    v = v * 10 + (*p - '0');
  }
  return n ? v : -1;
}

}  // namespace

GenotypeClass genotypeClass(const char* column) {
  if (column[0] == '.' && (column[1] == '/' || column[1] == '|') && column[2] == '.') return kNoCall;
  // The common "a/b" or "a|b" with plain digits is read directly: scanning
  // every column of a large call set with sscanf dominated the run time.
  // Anything else (signs, blanks, long numbers) takes the scanf reading.
  const char* p = column;
  const int x = smallNumber(p);
  if (x >= 0 && (*p == '/' || *p == '|')) {
    ++p;
    const int y = smallNumber(p);
    if (y >= 0) return x != y ? kHet : x == 0 ? kHomRef : kHomVar;
  }
  int a = 0, b = 0;
  char sep = 0;
  if (std::sscanf(column, "%d%c%d", &a, &sep, &b) != 3 || (sep != '/' && sep != '|')) return kNoCall;
  if (a != b) return kHet;
  return a == 0 ? kHomRef : kHomVar;
}
