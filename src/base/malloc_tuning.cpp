#include "base/malloc_tuning.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

void tune_malloc() {
  // QUORVANE_MALLOC_TUNING=0 keeps glibc's own settings: less memory held
  // between regions, at the price of faulting it in again.
  const char* setting = std::getenv("QUORVANE_MALLOC_TUNING");
  if (setting && std::strcmp(setting, "0") == 0) return;
  // Setting either value also stops glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
