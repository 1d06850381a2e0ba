#include "algo/metrics/genotype_class.h"

#include <cstdio>

GenotypeClass genotypeClass(const char* column) {
  if (column[0] == '.' && (column[1] == '/' || column[1] == '|') && column[2] == '.') return kNoCall;
  int a = 0, b = 0;
  char sep = 0;
  if (std::sscanf(column, "%d%c%d", &a, &sep, &b) != 3 || (sep != '/' && sep != '|')) return kNoCall;
  if (a != b) return kHet;
  return a == 0 ? kHomRef : kHomVar;
}
