#include "base/malloc_tuning.h"

#include <malloc.h>

void tune_malloc() {
  // Setting either value also stops glibc's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
