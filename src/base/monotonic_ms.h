// Milliseconds of the monotonic clock, for the waits and graces of a run's
// end (a child's grace, a thread's park, a lock's wait): the wall clock may
// be set back or on meanwhile. Async-signal-safe (clock_gettime is).
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t monotonic_ms() noexcept {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
