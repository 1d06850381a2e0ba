// Broken invariants of the assembly graphs are programming errors: stop with
// the condition's text in every build instead of running on.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void requireInvariant(bool ok, const char* condition) {
  if (ok) return;
  std::fprintf(stderr, "Invariant failed: %s\n", condition);
  std::fflush(stderr);
  std::abort();
}
